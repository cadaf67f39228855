// Fakes of the toolkit layer, the account and the requests, recording what
// the subscription flow does to them; and the guide hand-over enciphered by
// the openssl command.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/subscribe/subscribe_flow.h"

namespace qeb::subscribe::test {

// Each call of the form, view and account as one line, in order.
using Log = std::vector<std::string>;

// Keeps the requests until the test lets them run: RunOne runs the oldest
// request and then its outcome (as the request thread and the main loop
// would, in that order); RunAll also runs what the outcomes ask for next.
class QueuedRunner : public RequestRunner {
 public:
  void Run(std::function<void()> request, std::function<void()> done) override;
  bool RunOne();
  int RunAll();
  std::size_t Pending() const { return jobs_.size(); }

 private:
  std::deque<std::pair<std::function<void()>, std::function<void()>>> jobs_;
};

class FakeForm : public SubscribeForm {
 public:
  explicit FakeForm(Log& log) : log_(log) {}
  bool superview = true;
  std::vector<int> shown;  // dialogs currently added
  bool infoShown = false;
  std::string infoTitle, infoText;
  PlanFields plan;
  std::string code;
  std::string orderPlan, orderPrice, orderSentence;
  std::map<CardField, std::string> putBack;
  // Called from SetCardFieldText, as a toolkit's change signal would be.
  std::function<void(CardField, const std::string&)> onChange;

  bool HasSuperview() override { return superview; }
  void AddDialog(int state) override;
  void RemoveDialog(int state) override;
  void ShowInformation(const std::string& title, const std::string& text) override;
  void HideInformation() override;
  // Logged as "working <state>" and "idle <state>".
  void SetWorking(int state, bool working) override;
  std::map<int, bool> working;
  void FillPlanView(const PlanFields& fields) override;
  void ClearSignInFields() override { log_.push_back("clear sign-in"); }
  void ClearCreateAccountFields() override { log_.push_back("clear create-account"); }
  void ShowVerificationCode(const std::string& c) override { code = c; }
  void ClearCreateAccountPasswords() override { log_.push_back("clear passwords"); }
  void ClearCardFields() override { log_.push_back("clear card"); }
  void FillOrderView(const std::string& p, const std::string& price, const std::string& s) override;
  void SetCardFieldText(CardField field, const std::string& text) override;

 private:
  Log& log_;
};

class FakeView : public SubscribeView {
 public:
  // Its sign-ins go through `runner` like the view's.
  FakeView(Log& log, RequestRunner& runner) : log_(log), runner_(runner) {}
  std::map<int, ChannelInfo> channels;
  bool logon = false;
  int signInResult = 0;
  int playId = 0;
  std::string userHost = "user.example.test";
  unsigned long long streamUser = 77;
  // What a successful SignIn does to the account.
  SubscribeAccount* account = nullptr;

  bool FindChannel(int id, ChannelInfo* out) override;
  bool GetLogonStatus() override { return logon; }
  void SetLogonStatus(bool on, unsigned long long id, const std::string& text) override;
  void SetStreamUserID(unsigned long long id) override;
  void RefreshSubscribe() override { log_.push_back("refresh"); }
  void RePlay() override { log_.push_back("replay"); }
  void CallPage(int code) override { log_.push_back("page " + std::to_string(code)); }
  void SignIn(const std::string& email, const std::string& password, std::function<void(int)> done) override;
  int PlayId() override { return playId; }
  std::string UserHost() override { return userHost; }
  void OpenBrowser(const std::string& url) override { log_.push_back("browser " + url); }

 private:
  Log& log_;
  RequestRunner& runner_;
};

class FakeAccount : public SubscribeAccount {
 public:
  explicit FakeAccount(Log& log) : log_(log) {}
  unsigned long long id = 0;
  std::string idText = "0", alias, name;

  unsigned long long GetUserID() override { return id; }
  std::string GetUserStrID() override { return idText; }
  std::string GetAlias() override { return alias; }
  std::string GetUserName() override { return name; }
  void SetUserID(unsigned long long v) override { id = v; }
  void SetUserStrID(const std::string& v) override { idText = v; }
  // Logged; what the account keeps of whom is the account's own test.
  void TakeOverUser(unsigned long long v, const std::string& text) override;
  void SetAlias(const std::string& v) override { alias = v; }
  void SetUserName(const std::string& v) override { name = v; }
  void Logout() override;

 private:
  Log& log_;
};

class FakeServices : public SubscribeServices {
 public:
  std::optional<PlanChoice> plan;
  bool subscribed = false;
  std::string planStart = "2027-01-01";
  std::string card;  // GetCCNumber's answer
  RequestResult createResult, registerResult, confirmResult;
  // Arguments seen, copied out for the checks.
  std::vector<std::string> calls;
  NewAccount lastAccount;
  CardDetails lastCard;

  std::optional<PlanChoice> FindPlan(int channelId) override;
  bool CheckSubscribe(const std::string& userIdText, int channelId, std::string* start) override;
  std::string GetCCNumber(const std::string& userIdText) override;
  RequestResult CreateAccount(const NewAccount& account) override;
  RequestResult RegisterCC(const CardDetails& card) override;
  RequestResult Confirm(const std::string& userIdText, const std::string& assetId,
                        const std::string& planId) override;
};

class FakeLocalizer : public Localizer {
 public:
  std::map<std::string, std::string> table;
  std::optional<std::string> Find(const std::string& key) override;
};

// The upper-case hex of `plain` enciphered by `openssl enc -aes-256-cbc`
// under the 32-byte key (zero IV, PKCS#7 padding).
std::string OpensslEncipher(const std::string& plain, const unsigned char* key);
// The same under key 'K' as the key manager gives it now.
std::string OpensslEncipherK(const std::string& plain);

}  // namespace qeb::subscribe::test
