// Sign-in and the account requests against the fake service over HTTPS:
// what goes on the wire (checked by the fake and by openssl), what comes
// back, certificate checks and fail-over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "service/account/request_break.h"
#include "service/account/ssl_requesters.h"
#include "service/account/user.h"
#include "service_fake_client.h"

namespace {

using qeb::test::RunCommand;
using qeb::test::ScopedSettings;
using qeb::test::ServiceFake;
using qeb::test::TempDir;
using qeb::test::WriteFile;

const char kKeyN[] = "69437FF37CEDD4AA711CF74FDA65956F284CA7DFD65875C98BAECBE7C97DAB42";

CAppInfo App() {
  CAppInfo app;
  app.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
  return app;
}

// Certificates checked against the fake's own certificate.
std::string TrustFake(const ServiceFake& fake) { return "[tls]\nca_file = " + fake.CertPath() + "\n"; }

_ServiceInfo Endpoint(const ServiceFake& fake, const char* path) {
  _ServiceInfo e{};
  std::snprintf(e.server, sizeof e.server, "%s", fake.host().c_str());
  e.port = static_cast<std::uint16_t>(fake.httpsPort());
  std::snprintf(e.url, sizeof e.url, "%s", path);
  return e;
}

const char kUsers[] = R"({"users": {"accounts": {
  "ann": {"password": "a&<\"+%b", "USERID": "1AB", "ALIAS": "Ann \"A\"", "TOKEN": "tok", "PVR": "T",
          "U1": 3, "U2": 0, "T": "tt"},
  "bob": {"password": "pw", "USERID": "12x"},
  "big": {"password": "pw", "USERID": "8000000000000000"}},
  "message": "Invalid user name or password"}})";

}  // namespace

TEST(SignIn, AgainstTheFakeService) {
  ServiceFake fake(kUsers);
  ScopedSettings settings(TrustFake(fake));
  CAppInfo app = App();
  _ServiceInfo e = Endpoint(fake, "/users");
  _ServiceInfo* list[] = {&e, nullptr};
  CUser user;
  user.Initialize();
  ASSERT_EQ(user.SetUserServiceInfo(list), 0);

  // A password with the characters XML and form decoding would change.
  ASSERT_EQ(user.Login("ann", "a&<\"+%b", &app), 0);
  EXPECT_EQ(user.GetUserID(), 427u);
  EXPECT_EQ(user.GetUserStrID(), "1AB");
  EXPECT_EQ(user.GetAlias(), "Ann \"A\"");
  EXPECT_EQ(user.GetToken(), "tok");
  EXPECT_TRUE(user.IsRecordingFlagSet());
  EXPECT_EQ(user.GetU1(), 3);
  EXPECT_EQ(user.GetU2Code(), 3);
  EXPECT_EQ(user.GetUserName(), "ann");
  EXPECT_EQ(user.GetPassword(), "a&<\"+%b");
  auto log = fake.Route("users");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].scheme, "https");
  EXPECT_EQ(log[0].password, "a&<\"+%b");
  EXPECT_TRUE(log[0].problems.empty()) << log[0].problems.front();
  EXPECT_EQ(log[0].body,
            "xmltext=<X_RD_LOGIN event=\"rdLoginRequest\" docver=\"2.0\">\t\t\t\t\t\t  <USERNAME>ann</USERNAME>"
            "<PASSWORD>a%26amp;%26lt;%26quot;%2B%25b</PASSWORD><AFF>1200</AFF></X_RD_LOGIN>");

  // Refusals keep the account as it was.
  struct Case {
    const char* name;
    const char* password;
    const char* scenario;  // null: the accounts above
    int result;
    unsigned long long id;
  };
  const Case cases[] = {
      {"ann", "wrong", nullptr, 10, 427},
      {"nobody", "pw", R"({"users": {"accounts": {}, "message": null}})", 11, 427},
      {"ann", "pw", R"({"users": {"root": "OTHER_RESPONSE"}})", 9, 427},
      {"ann", "pw", R"({"users": {"result": "later"}})", 9, 427},
      {"ann", "pw", R"({"users": {"xml": "<<<"}})", -1, 427},
      // A success that names no usable user: refused like the rest.
      {"big", "pw", nullptr, 11, 427},  // 2^63
      {"bob", "pw", nullptr, 11, 427},  // "12x" ends in no hex digit: id 0
  };
  for (const Case& c : cases) {
    fake.SetScenario(c.scenario != nullptr ? c.scenario : kUsers);
    EXPECT_EQ(user.Login(c.name, c.password, &app), c.result) << c.name << " " << c.password;
    EXPECT_EQ(user.GetUserID(), c.id) << c.name;
    if (c.result != 0) {
      EXPECT_EQ(user.GetAlias(), "Ann \"A\"") << c.name;
      EXPECT_EQ(user.GetUserName(), "ann") << c.name;
      EXPECT_EQ(user.GetPassword(), "a&<\"+%b") << c.name;
    }
    if (c.result > 0) {
      EXPECT_EQ(user.GetErrorCode(), c.result) << c.name;
    }
  }
  EXPECT_EQ(user.GetUserStrID(), "1AB");
  EXPECT_EQ(user.GetUserName(), "ann");
  for (const auto& entry : fake.Route("users")) EXPECT_TRUE(entry.problems.empty()) << entry.problems.front();
}

TEST(SignIn, CertificatesAreCheckedUnlessTheSettingsSayOtherwise) {
  ServiceFake fake(kUsers);
  CAppInfo app = App();
  _ServiceInfo e = Endpoint(fake, "/users");
  _ServiceInfo* list[] = {&e, nullptr};
  std::string url = "https://127.0.0.1:" + std::to_string(fake.httpsPort()) + "/users";
  // The fake's certificate really is unverifiable without its own file.
  EXPECT_NE(RunCommand("curl -s -o /dev/null --data xmltext= " + url), 0);
  EXPECT_EQ(RunCommand("curl -s -k -o /dev/null --data xmltext= " + url), 0);
  EXPECT_EQ(RunCommand("curl -s -o /dev/null --cacert " + fake.CertPath() + " --data xmltext= " + url), 0);

  const std::size_t before = fake.Route("users").size();
  struct Case {
    std::string ini;
    int result;
  };
  const Case cases[] = {
      {"", -1},
      {"[tls]\nverify_peer = false\n", 0},
      {TrustFake(fake), 0},
  };
  for (const Case& c : cases) {
    ScopedSettings settings(c.ini);
    CUser user;
    user.Initialize();
    ASSERT_EQ(user.SetUserServiceInfo(list), 0);
    EXPECT_EQ(user.Login("ann", "a&<\"+%b", &app), c.result) << c.ini;
  }
  // With verification on, the refused handshake sent no password.
  EXPECT_EQ(fake.Route("users").size() - before, 2u);
}

TEST(SignIn, FailsOverAndKeepsTheServerThatAnswered) {
  ServiceFake good(kUsers);
  ServiceFake dead(R"({"ports": {"https": {"accept_fault": "close"}}})");
  ScopedSettings settings(TrustFake(good));
  CAppInfo app = App();
  _ServiceInfo def = Endpoint(dead, "/users");
  _ServiceInfo primary = Endpoint(dead, "/users");
  _ServiceInfo secondary = Endpoint(good, "/users");
  _ServiceInfo* list[] = {&def, &primary, &secondary, nullptr};
  CUser user;
  user.Initialize();
  ASSERT_EQ(user.SetUserServiceInfo(list), 0);
  ASSERT_EQ(user.Login("ann", "a&<\"+%b", &app), 0);
  ASSERT_NE(user.GetCurrentServer(), nullptr);
  EXPECT_EQ(user.GetCurrentServer()->port, good.httpsPort());
  // The next sign-in goes straight to the server that answered.
  ASSERT_EQ(user.Login("ann", "a&<\"+%b", &app), 0);
  EXPECT_EQ(good.Route("users").size(), 2u);

  // Nobody answers: -1, the account stays.
  CUser lonely;
  lonely.Initialize();
  _ServiceInfo* deadOnly[] = {&def, &primary, nullptr};
  ASSERT_EQ(lonely.SetUserServiceInfo(deadOnly), 0);
  EXPECT_EQ(lonely.Login("ann", "a&<\"+%b", &app), -1);
  EXPECT_EQ(lonely.GetUserID(), 0u);
}

namespace {

const char kAccounts[] = R"({"transfer": {
  "X_SSB_FIND_PLAN": {"MODE": 2, "ASSETS": [{"id": "A1", "NAME": "Sports", "DESC": "d",
      "ITEMS": [{"ITEM_CODE": "CH", "ITEM_ID": "18", "NAME": "One"}, {"ITEM_CODE": "FE", "ITEM_ID": "3"}],
      "PLANS": [{"id": "P1", "NAME": "M", "D": "1", "DU": 2, "DP": "$9.99", "P": 1, "PD": "7", "PDU": 4,
                 "PDP": "0", "AR": 1}]}]},
  "X_SSB_CHECK": {"USER_ASSET": {"ASSET_ID": "A1", "PLAN_ID": "P1", "PLAN_ST": "2010-07-01"}},
  "X_GET_CC": {"CC_NUM": "XXXX1111"},
  "X_CREATE_ACCOUNT": {"result": "failure", "ERRORS": [{"id": 4, "text": "Name taken"}]},
  "X_REGISTER_CC": {"result": "failure", "ERRORS": [12, {"id": 13, "text": "Card declined"}]},
  "X_SSB_SUBSCRIBE": {}}})";

// The deciphered request, by openssl from the hex the fake logged.
std::string Decipher(const std::string& hex) {
  TempDir dir;
  auto bytes = qeb::test::FromHex(hex);
  WriteFile(dir.file("cipher"), std::string(bytes.begin(), bytes.end()));
  std::string out;
  int rc = RunCommand("openssl enc -d -aes-256-cbc -in " + dir.file("cipher") + " -K " + std::string(kKeyN) +
                          " -iv 00000000000000000000000000000000",
                      &out);
  return rc == 0 ? out : "openssl failed";
}

}  // namespace

TEST(AccountExchange, EveryRequestAgainstTheFakeService) {
  ServiceFake fake(kAccounts);
  ScopedSettings settings(TrustFake(fake));
  CAppInfo app = App();
  _ServiceInfo e = Endpoint(fake, "/svc/ssb/TransferServlet");
  _ServiceInfo* list[] = {&e, nullptr};
  CSSLRequester base;
  ASSERT_EQ(base.SetUserServiceInfo(list), 0);

  CSSLFindPlanRequester plan(&base);
  ASSERT_TRUE(plan.Request(18, &app));
  EXPECT_EQ(plan.GetMode(), 2);
  EXPECT_EQ(plan.GetDefaultAsset(), "Sports( Channel:18 Feature:3 )");
  EXPECT_EQ(plan.GetDefaultPrice(),
            "$9.99 per 1 Month(s)\n7 Day(s) FREE trial, for first time subscription.");

  CSSLSubCheckRequester check(&base);
  ASSERT_TRUE(check.Request("42", 18, &app));
  EXPECT_EQ(check.GetPlanStart(), "2010-07-01");

  CSSLGetCCRequester cc(&base);
  ASSERT_TRUE(cc.Request("42", &app));
  EXPECT_EQ(cc.GetCardNumber(), "XXXX1111");

  CSSLCreateAccountRequester create(&base);
  EXPECT_FALSE(create.Request("ann@example.org", "A&B", "p<w>\"&", 1, "1980", true, &app));
  EXPECT_EQ(create.GetStatus(), SSL_STATUS_FAILURE);
  ASSERT_EQ(create.GetErrors().size(), 1u);
  EXPECT_EQ(create.GetErrors()[0].key, "IDS_CREATE_ACCOUNT_EC4");
  EXPECT_EQ(create.GetErrors()[0].text, "Name taken");

  CSSLRegisterCCRequester reg(&base);
  EXPECT_FALSE(reg.Request("42", "Ann", "O'Neil & Co", "VISA", "4111111111111111", "2030", "07", "123",
                           "1 <Main> St", "US", "Town", "CA", "90000", "", &app));
  ASSERT_EQ(reg.GetErrors().size(), 2u);
  EXPECT_EQ(reg.GetErrors()[0].code, 12);
  EXPECT_EQ(reg.GetErrors()[1].text, "Card declined");

  CSSLConfirmRequester sub(&base);
  EXPECT_TRUE(sub.Request("42", "A1", "P1", &app));

  // What went on the wire: enciphered under key N, and exactly the texts
  // the requests are made of, as openssl reads them.
  CSSLRegisterCCRequester::Card card{"42", "Ann", "O'Neil & Co", "VISA", "4111111111111111", "2030", "07",
                                     "123", "1 <Main> St", "US", "Town", "CA", "90000", ""};
  const std::vector<std::string> expected = {
      CSSLFindPlanRequester::BuildRequest(18, 1200),
      CSSLSubCheckRequester::BuildRequest("42", 18, 1200),
      CSSLGetCCRequester::BuildRequest("42", 1200),
      CSSLCreateAccountRequester::BuildRequest("ann@example.org", "A&B", "p<w>\"&", 1, "1980", true),
      CSSLRegisterCCRequester::BuildRequest(card, 1200),
      CSSLConfirmRequester::BuildRequest("42", "A1", "P1", 1200),
  };
  auto log = fake.Route("transfer");
  ASSERT_EQ(log.size(), expected.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].scheme, "https");
    EXPECT_EQ(log[i].body, "xmltext=" + log[i].requestHex);
    EXPECT_EQ(Decipher(log[i].requestHex), expected[i]) << i;
    EXPECT_TRUE(log[i].problems.empty()) << i << ": " << log[i].problems.front();
  }
}

TEST(AccountExchange, UnansweredAndUnexpectedAnswersAreFailures) {
  ServiceFake fake(R"({"transfer": {"X_SSB_SUBSCRIBE": {"turns": [{"fault": "close"}, {"xml": "not xml"},
                        {"root": "X_GET_CC_RESPONSE"}, {"status": 500, "body_text": "oops"}]}}})");
  ScopedSettings settings(TrustFake(fake));
  CAppInfo app = App();
  _ServiceInfo e = Endpoint(fake, "/svc/ssb/TransferServlet");
  _ServiceInfo* list[] = {&e, nullptr};
  CSSLRequester base;
  ASSERT_EQ(base.SetUserServiceInfo(list), 0);
  for (int turn = 0; turn < 4; ++turn) {
    CSSLConfirmRequester sub(&base);
    EXPECT_FALSE(sub.Request("42", "A1", "P1", &app)) << turn;
    EXPECT_EQ(sub.GetStatus(), SSL_STATUS_UNEXPECTED) << turn;
  }
  // A base requester made with the default constructor starts at success;
  // a request nobody answers still reports failure.
  ServiceFake dead(R"({"ports": {"https": {"accept_fault": "close"}}})");
  _ServiceInfo d = Endpoint(dead, "/svc/ssb/TransferServlet");
  _ServiceInfo* deadList[] = {&d, nullptr};
  CSSLRequester lonely;
  ASSERT_EQ(lonely.SetUserServiceInfo(deadList), 0);
  std::string body = "xmltext=00";
  EXPECT_FALSE(lonely.SendRequest(body, &app));
  EXPECT_EQ(lonely.GetStatus(), SSL_STATUS_UNEXPECTED);
}

// A server that sends its answer a byte at a time keeps the transfer above
// the stall limit; the overall deadline still ends the request, which runs
// on the front end's thread.
TEST(AccountExchange, ADribblingServerIsGivenUpAtTheDeadline) {
  ServiceFake fake(R"({"transfer": {"X_SSB_FIND_PLAN": {"MODE": 2, "dribble": {"bytes": 1, "ms": 100}},
                                    "X_SSB_CHECK": {}}})");
  ScopedSettings settings(TrustFake(fake) + "[http]\ntotal_timeout = 1\n");
  CAppInfo app = App();
  _ServiceInfo e = Endpoint(fake, "/svc/ssb/TransferServlet");
  _ServiceInfo* list[] = {&e, nullptr};
  CSSLRequester base;
  ASSERT_EQ(base.SetUserServiceInfo(list), 0);
  CSSLFindPlanRequester plan(&base);
  EXPECT_FALSE(plan.Request(18, &app));
  EXPECT_EQ(plan.GetStatus(), SSL_STATUS_UNEXPECTED);
  // The same server answers a request it does not dribble.
  CSSLSubCheckRequester check(&base);
  EXPECT_TRUE(check.Request("42", 18, &app));
}

// Requesters made one after another over the process-wide base share one
// fail-over walk: each starts at the server that answered last, and only a
// failure moves the walk on. List: default, primary, secondaries 2 and 3;
// the random start among the secondaries is 3.
TEST(AccountExchange, SharingRequestersWalkTheServersAcrossRequests) {
  const std::string up = R"({"transfer": {"X_SSB_SUBSCRIBE": {}}})";
  const std::string down = R"({"ports": {"https": {"accept_fault": "close"}}})";
  const char* kTransfer = "/svc/ssb/TransferServlet";
  ServiceFake def(down), primary(down), second(up), third(up);
  ScopedSettings settings("[tls]\nverify_peer = false\n");
  auto oldRandom = qeb::service::SetRandomSource([] { return 1u; });  // 2 + 1 % 2
  CAppInfo app = App();
  _ServiceInfo e[] = {Endpoint(def, kTransfer), Endpoint(primary, kTransfer), Endpoint(second, kTransfer),
                     Endpoint(third, kTransfer)};
  _ServiceInfo* list[] = {&e[0], &e[1], &e[2], &e[3], nullptr};
  CSSLRequester base;
  ASSERT_EQ(base.SetUserServiceInfo(list), 0);
  ServiceFake* fakes[] = {&def, &primary, &second, &third};

  struct Step {
    const char* what;
    int downNow;    // a server that goes down before the request (-1 none)
    int upNow;      // a server that comes back before the request (-1 none)
    bool answered;
    std::vector<std::size_t> tried;  // requests each server saw in this step
  };
  const Step steps[] = {
      {"primary down, the walk reaches secondary 3", -1, -1, true, {0, 1, 0, 1}},
      {"straight to secondary 3", -1, -1, true, {0, 0, 0, 1}},
      {"and again", -1, -1, true, {0, 0, 0, 1}},
      {"secondary 3 fails: on to secondary 2", 3, -1, true, {0, 0, 1, 1}},
      {"straight to secondary 2", -1, -1, true, {0, 0, 1, 0}},
      {"secondary 2 fails too: the default, then nothing", 2, -1, false, {1, 0, 1, 0}},
      {"walk exhausted: only the last server that answered", -1, -1, false, {0, 0, 1, 0}},
      {"it is back", -1, 2, true, {0, 0, 1, 0}},
  };
  std::vector<std::size_t> before(4, 0);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.downNow >= 0) fakes[step.downNow]->SetScenario(down);
    if (step.upNow >= 0) fakes[step.upNow]->SetScenario(up);
    CSSLConfirmRequester sub(&base);
    EXPECT_EQ(sub.Request("42", "A1", "P1", &app), step.answered);
    std::vector<std::size_t> tried;
    for (int i = 0; i < 4; ++i) {
      std::size_t now = fakes[i]->Log().size();
      tried.push_back(now - before[static_cast<std::size_t>(i)]);
      before[static_cast<std::size_t>(i)] = now;
    }
    EXPECT_EQ(tried, step.tried);
  }
  qeb::service::SetRandomSource(oldRandom);
}

// The process is ending while a sign-in or an account request waits on a
// server that accepts and never answers: once the requests are broken off
// the one running gives up without trying the next server of its list
// (which would answer), and a new one sends nothing at all. Without the
// break each would wait out the time-out here and then reach the second
// server.
TEST(AccountExchange, BrokenOffRequestsTryNoFurtherServer) {
  struct Case {
    const char* what;
    const char* silent;
    std::string answering;
    const char* path;
    const char* route;
    std::function<bool(_ServiceInfo**, CAppInfo&)> request;  // true: answered
  };
  const Case cases[] = {
      {"sign-in", R"({"users": {"fault": "silent"}})", kUsers, "/users", "users",
       [](_ServiceInfo** list, CAppInfo& app) {
         CUser user;
         user.Initialize();
         EXPECT_EQ(user.SetUserServiceInfo(list), 0);
         const bool answered = user.Login("ann", "a&<\"+%b", &app) == 0;
         EXPECT_EQ(user.GetUserID(), 0u);
         return answered;
       }},
      {"plan request", R"({"transfer": {"X_SSB_FIND_PLAN": {"fault": "silent"}}})", kAccounts,
       "/svc/ssb/TransferServlet", "transfer", [](_ServiceInfo** list, CAppInfo& app) {
         CSSLRequester base;
         EXPECT_EQ(base.SetUserServiceInfo(list), 0);
         CSSLFindPlanRequester plan(&base);
         return plan.Request(18, &app);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceFake silent(c.silent), answering(c.answering);
    ScopedSettings settings("[tls]\nverify_peer = false\n[http]\ntotal_timeout = 60\n");
    CAppInfo app = App();
    // The default entry answers; the primary, asked first, is silent.
    _ServiceInfo e[] = {Endpoint(answering, c.path), Endpoint(silent, c.path)};
    _ServiceInfo* list[] = {&e[0], &e[1], nullptr};
    std::thread breaker([&silent, &c] {
      for (int i = 0; i < 3000 && silent.Route(c.route).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      qeb::account::BreakOffRequests();
    });
    EXPECT_FALSE(c.request(list, app));
    breaker.join();
    EXPECT_EQ(silent.Route(c.route).size(), 1u);
    EXPECT_TRUE(answering.Route(c.route).empty());
    // Broken off for good: the next one sends nothing.
    EXPECT_FALSE(c.request(list, app));
    EXPECT_EQ(silent.Route(c.route).size(), 1u);
    EXPECT_TRUE(answering.Route(c.route).empty());
    qeb::account::ResumeRequests();
  }
}

TEST(AccountTool, SignsInWithThePasswordFromStandardInputAndListsPlans) {
  std::string scenario = kUsers;
  scenario.pop_back();  // the closing brace: the account answers join in
  scenario += std::string(",") + (kAccounts + 1);
  ServiceFake fake(scenario);
  std::string host = "127.0.0.1:" + std::to_string(fake.httpsPort());
  ScopedSettings settings(TrustFake(fake) + "[service]\nlocator_host = 127.0.0.1:1\nuser_host = " + host +
                          "\nsubscribe_host = " + host + "\n");
  const std::string tool = std::string(QEB_BINARY_DIR) + "/tools/qeb-service/qeb-service";
  TempDir dir;
  WriteFile(dir.file("right"), "a&<\"+%b\n");
  WriteFile(dir.file("wrong"), "nope\n");
  std::string out;
  EXPECT_EQ(RunCommand(tool + " login ann < " + dir.file("right") + " 2>/dev/null", &out), 0);
  EXPECT_EQ(out, "LOGIN 0 USERID 427 ALIAS \"Ann \\\"A\\\"\"\n");
  EXPECT_NE(RunCommand(tool + " login ann < " + dir.file("wrong") + " 2>/dev/null", &out), 0);
  EXPECT_EQ(out, "LOGIN 10 USERID 0 ALIAS \"\"\n");
  // The password is nowhere in what the tool wrote.
  std::string all;
  RunCommand(tool + " login ann < " + dir.file("right") + " 2>&1", &all);
  EXPECT_EQ(all.find("a&<"), std::string::npos) << all;
  EXPECT_EQ(all.find("%26amp"), std::string::npos) << all;

  EXPECT_EQ(RunCommand(tool + " plans 18 2>/dev/null", &out), 0);
  EXPECT_EQ(out,
            "PLAN A1 P1 \"Sports( Channel:18 Feature:3 )\" \"$9.99 per 1 Month(s)\\n7 Day(s) FREE trial, for "
            "first time subscription.\"\n");
  EXPECT_NE(RunCommand(tool + " plans x 2>/dev/null", &out), 0);
}
