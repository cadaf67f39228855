/*
 * Implements the test fakes: the form, view and account append each call to a shared log and keep
 * what they were given, and the services fake records its calls and returns preset answers.
 * QueuedRunner holds each request with its outcome until the test runs them, so the test decides
 * when a request finishes. FakeView::SignIn goes through that runner, so its effect on the account
 * appears only when the queue runs. OpensslEncipher passes text through the openssl command by way
 * of temporary files and returns upper-case hex.
 */
#include "subscribe_fakes_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/key_mgr.h"
#include "common/test_util.h"

namespace qeb::subscribe::test {

void FakeForm::AddDialog(int state) {
  log_.push_back("add " + std::to_string(state));
  shown.push_back(state);
}

void FakeForm::RemoveDialog(int state) {
  log_.push_back("remove " + std::to_string(state));
  // The erase-remove drops every copy of the state, so a dialog added twice is gone after a single
  // removal.
  shown.erase(std::remove(shown.begin(), shown.end(), state), shown.end());
}

void FakeForm::ShowInformation(const std::string& title, const std::string& text) {
  log_.push_back("info " + title + " | " + text);
  infoShown = true;
  infoTitle = title;
  infoText = text;
}

void FakeForm::HideInformation() {
  log_.push_back("hide info");
  infoShown = false;
}

void FakeForm::SetWorking(int state, bool on) {
  log_.push_back((on ? "working " : "idle ") + std::to_string(state));
  working[state] = on;
}

void QueuedRunner::Run(std::function<void()> request, std::function<void()> done) {
  jobs_.emplace_back(std::move(request), std::move(done));
}

// The job is moved out and popped before it runs, so an outcome that queues a further job appends
// to the deque without touching the job being run.
bool QueuedRunner::RunOne() {
  if (jobs_.empty()) return false;
  auto job = std::move(jobs_.front());
  jobs_.pop_front();
  job.first();
  job.second();
  return true;
}

// Jobs queued by outcomes during the loop are run and counted too; for example, a sign-in whose
// outcome asks for the card gives 2.
int QueuedRunner::RunAll() {
  int n = 0;
  while (RunOne()) ++n;
  return n;
}

void FakeForm::FillPlanView(const PlanFields& fields) {
  log_.push_back("plan view");
  plan = fields;
}

void FakeForm::FillOrderView(const std::string& p, const std::string& price, const std::string& s) {
  orderPlan = p;
  orderPrice = price;
  orderSentence = s;
}

void FakeForm::SetCardFieldText(CardField field, const std::string& text) {
  putBack[field] = text;
  // The text is stored before onChange fires, so a handler that calls back into the flow already
  // sees it in putBack.
  if (onChange) onChange(field, text);
}

bool FakeView::FindChannel(int id, ChannelInfo* out) {
  auto it = channels.find(id);
  if (it == channels.end()) return false;
  *out = it->second;
  return true;
}

void FakeView::SetLogonStatus(bool on, unsigned long long id, const std::string& text) {
  logon = on;
  log_.push_back("logon " + std::to_string(on) + " " + std::to_string(id) + " " + text);
}

void FakeView::SetStreamUserID(unsigned long long id) {
  streamUser = id;
  log_.push_back("stream " + std::to_string(id));
}

void FakeView::SignIn(const std::string& email, const std::string& password, std::function<void(int)> done) {
  log_.push_back("signin " + email + " " + password);
  // The result is taken at call time, so changing signInResult later does not change this
  // sign-in's outcome.
  const int result = signInResult;
  // The request itself is empty and all the work happens in the outcome. On success "page 8" is
  // logged before done runs, so whatever the callback logs follows it.
  runner_.Run([] {}, [this, email, result, done = std::move(done)] {
    if (result == 0) {
      logon = true;
      // With no account set, a successful sign-in still sets logon but leaves the account fields
      // as they were.
      if (account != nullptr) {
        account->SetUserID(0x2A);
        account->SetUserStrID("2A");
        account->SetUserName(email);
      }
      log_.push_back("page 8");
    }
    done(result);
  });
}

void FakeAccount::TakeOverUser(unsigned long long v, const std::string& text) {
  log_.push_back("takeover " + std::to_string(v) + " " + text);
  id = v;
  idText = text;
}

void FakeAccount::Logout() {
  log_.push_back("logout");
  id = 0;
  // "0" is the same text a new FakeAccount starts with, so a logged-out account compares equal to
  // a fresh one.
  idText = "0";
  alias.clear();
  name.clear();
}

std::optional<PlanChoice> FakeServices::FindPlan(int channelId) {
  calls.push_back("findplan " + std::to_string(channelId));
  return plan;
}

bool FakeServices::CheckSubscribe(const std::string& userIdText, int channelId, std::string* start) {
  calls.push_back("check " + userIdText + " " + std::to_string(channelId));
  // `start` is written only when subscribed; otherwise the caller's string keeps its value.
  if (subscribed) *start = planStart;
  return subscribed;
}

std::string FakeServices::GetCCNumber(const std::string& userIdText) {
  calls.push_back("getcc " + userIdText);
  return card;
}

RequestResult FakeServices::CreateAccount(const NewAccount& a) {
  calls.push_back("create");
  lastAccount.email = a.email;
  lastAccount.nickname = a.nickname;
  lastAccount.password = a.password;
  lastAccount.gender = a.gender;
  lastAccount.year = a.year;
  lastAccount.receiveMail = a.receiveMail;
  return createResult;
}

RequestResult FakeServices::RegisterCC(const CardDetails& c) {
  calls.push_back("register");
  lastCard.userId = c.userId;
  lastCard.firstName = c.firstName;
  lastCard.lastName = c.lastName;
  lastCard.cardType = c.cardType;
  lastCard.cardNumber = c.cardNumber;
  lastCard.expiryYear = c.expiryYear;
  lastCard.expiryMonth = c.expiryMonth;
  lastCard.cvv = c.cvv;
  lastCard.address = c.address;
  lastCard.country = c.country;
  lastCard.city = c.city;
  lastCard.state = c.state;
  lastCard.zip = c.zip;
  lastCard.phone = c.phone;
  return registerResult;
}

RequestResult FakeServices::Confirm(const std::string& userIdText, const std::string& assetId,
                                    const std::string& planId) {
  calls.push_back("confirm " + userIdText + " " + assetId + " " + planId);
  return confirmResult;
}

std::optional<std::string> FakeLocalizer::Find(const std::string& key) {
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string OpensslEncipher(const std::string& plain, const unsigned char* key) {
  qeb::test::TempDir dir;
  qeb::test::WriteFile(dir.file("plain"), plain);
  // With -nosalt, an explicit -K and a zero IV, the output depends only on the key and the text,
  // so the same input always gives the same hex. ToHex reads exactly 32 bytes of the key.
  const std::string cmd = "openssl enc -aes-256-cbc -nosalt -K " + qeb::test::ToHex(key, 32) +
                          " -iv 00000000000000000000000000000000 -in " + dir.file("plain") + " -out " +
                          dir.file("cipher");
  // A failing command is reported as a test failure, but the function goes on and reads whatever
  // the cipher file holds.
  EXPECT_EQ(qeb::test::RunCommand(cmd), 0) << cmd;
  const std::string cipher = qeb::test::ReadFile(dir.file("cipher"));
  std::string hex = qeb::test::ToHex(cipher.data(), cipher.size());
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  return hex;
}

std::string OpensslEncipherK(const std::string& plain) {
  unsigned char key[32];
  // The key comes from the key manager, so it follows whatever settings the test has in force,
  // such as a ScopedSettings key.
  EXPECT_EQ(CKeyMgr::GetInstance()->GetKeyByTag('K', key, sizeof key), 0);
  return OpensslEncipher(plain, key);
}

}  // namespace qeb::subscribe::test
