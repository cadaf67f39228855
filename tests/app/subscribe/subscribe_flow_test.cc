#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "app/subscribe/subscribe_flow.h"
#include "common/test_util.h"
#include "subscribe_fakes_util.h"

namespace qeb::subscribe {
namespace {

using namespace test;

int Count(const Log& log, const std::string& line) {
  return static_cast<int>(std::count(log.begin(), log.end(), line));
}

bool Has(const Log& log, const std::string& line) { return Count(log, line) > 0; }

// A play view with channel 12, a plan for it, nobody signed in, and codes
// drawn from a counter.
class Flow : public ::testing::Test {
 protected:
  Flow() {
    view.channels[12] = {12, "News One", "All the news"};
    view.playId = 12;
    view.account = &account;
    services.plan = PlanChoice{"A7", "Monthly news", "P3", "$4.99 per 1 Month"};
  }

  void SignedIn(const std::string& card) {
    account.id = 0x2A;
    account.idText = "2A";
    account.alias = "Ann";
    account.name = "ann@example.com";
    view.logon = true;
    services.card = card;
  }

  // Picks the offered plan and goes on, as a user does; the requests
  // that follow run to their end.
  void ChoosePlanAndGoOn() {
    flow.SelectSubScribePlain(12);
    runner.RunAll();
    flow.onDoSubSubscriptInfoView();
    runner.RunAll();
  }

  // Opens the card view the way a user gets there.
  void OpenCardView() {
    SignedIn("");
    ChoosePlanAndGoOn();
    ASSERT_EQ(flow.State(), kStateCard);
    log.clear();
  }

  Log log;
  QueuedRunner runner;
  FakeForm form{log};
  FakeView view{log, runner};
  FakeAccount account{log};
  std::shared_ptr<FakeServices> servicesRef = std::make_shared<FakeServices>();
  FakeServices& services = *servicesRef;
  FakeLocalizer localizer;
  unsigned counter = 0;
  SubscribeFlow flow{form, view, account, servicesRef, runner, localizer, [this] { return counter++; }};
};

TEST_F(Flow, PlanViewSignedOutAndSignedIn) {
  flow.SelectSubScribePlain(12);
  runner.RunAll();
  EXPECT_EQ(flow.State(), kStatePlan);
  EXPECT_EQ(form.shown, std::vector<int>{kStatePlan});
  EXPECT_EQ(form.plan.title, "12   News One");
  EXPECT_EQ(form.plan.channelInfo, "All the news");
  EXPECT_EQ(form.plan.planInfo, "Monthly news");
  EXPECT_EQ(form.plan.planPrice, "$4.99 per 1 Month");
  EXPECT_EQ(form.plan.userState, "If you are already subscribed,please sign in");
  EXPECT_EQ(form.plan.signButton, "Sign In");
  EXPECT_EQ(flow.Subscriber().channelId, 12);
  EXPECT_EQ(flow.Subscriber().assetId, "A7");
  EXPECT_EQ(flow.Subscriber().planId, "P3");

  SignedIn("");
  flow.SelectSubScribePlain(12);  // closes the open one first
  EXPECT_TRUE(form.shown.empty());
  runner.RunAll();
  EXPECT_EQ(form.shown, std::vector<int>{kStatePlan});
  EXPECT_EQ(form.plan.userState, "Ann");
  EXPECT_EQ(form.plan.signButton, "Sign Out");
}

TEST_F(Flow, PlanViewNotOpened) {
  // No plan: the message only (the fallback title without a table entry).
  services.plan.reset();
  flow.SelectSubScribePlain(12);
  runner.RunAll();
  EXPECT_EQ(flow.State(), kStateNone);
  EXPECT_TRUE(form.shown.empty());
  EXPECT_EQ(form.infoTitle, "Infomation");
  EXPECT_EQ(form.infoText, "Failed to get any plan!");
  localizer.table["Error"] = "Fehler";
  flow.SelectSubScribePlain(12);
  runner.RunAll();
  EXPECT_EQ(form.infoTitle, "Fehler");

  // An unknown channel or no parent view: nothing at all, no request.
  services.plan = PlanChoice{"A", "B", "C", "D"};
  services.calls.clear();
  form.infoShown = false;
  flow.SelectSubScribePlain(99);
  runner.RunAll();
  form.superview = false;
  flow.SelectSubScribePlain(12);
  runner.RunAll();
  EXPECT_EQ(flow.State(), kStateNone);
  EXPECT_TRUE(services.calls.empty());
  EXPECT_FALSE(form.infoShown);
}

TEST_F(Flow, SubscribeButtonLeadsByAccountAndCard) {
  const struct {
    bool signedIn;
    const char* card;
    int state;
  } cases[] = {
      {false, "", kStateCreateAccount},
      {true, "", kStateCard},
      {true, "12", kStateCard},  // two characters are no card
      {true, "XXXX1234", kStateOrder},
  };
  for (const auto& c : cases) {
    if (c.signedIn) {
      SignedIn(c.card);
    } else {
      account.Logout();
      view.logon = false;
    }
    ChoosePlanAndGoOn();
    EXPECT_EQ(flow.State(), c.state) << c.card;
    EXPECT_EQ(form.shown, std::vector<int>{c.state}) << c.card;
  }
  EXPECT_EQ(form.orderPlan, "Monthly news");
  EXPECT_EQ(form.orderPrice, "$4.99 per 1 Month");
  EXPECT_EQ(form.orderSentence,
            "We charged your credit card ending in 1234 and send you an email confirmation to ann@example.com");
}

TEST_F(Flow, SignOutFromPlanViewSignsOutEverywhere) {
  SignedIn("");
  view.streamUser = 0x2A;
  flow.SelectSubScribePlain(12);
  runner.RunAll();
  log.clear();
  flow.onDoSubSubscriptSignIn();
  runner.RunAll();

  EXPECT_EQ(Count(log, "page 9"), 1);
  EXPECT_TRUE(Has(log, "logout"));
  EXPECT_TRUE(Has(log, "logon 0 0 0"));
  EXPECT_EQ(view.streamUser, 0u);
  EXPECT_EQ(account.id, 0u);
  EXPECT_EQ(account.idText, "0");
  EXPECT_FALSE(view.logon);
  // The page hears of it only after the user is out everywhere.
  auto at = [&](const std::string& l) { return std::find(log.begin(), log.end(), l) - log.begin(); };
  EXPECT_LT(at("stream 0"), at("page 9"));
  EXPECT_LT(at("logout"), at("page 9"));
  // The plan view opens again, signed out.
  EXPECT_EQ(flow.State(), kStatePlan);
  EXPECT_EQ(form.plan.userState, "If you are already subscribed,please sign in");
  EXPECT_EQ(form.plan.signButton, "Sign In");

  // Signed out, the same button opens the sign-in view with empty fields.
  log.clear();
  flow.onDoSubSubscriptSignIn();
  runner.RunAll();
  EXPECT_EQ(flow.State(), kStateSignIn);
  EXPECT_TRUE(Has(log, "clear sign-in"));
  EXPECT_FALSE(Has(log, "page 9"));
}

TEST_F(Flow, SignInChecks) {
  localizer.table["Invalid Email ID."] = "E-Mail ungültig.";
  const struct {
    const char* email;
    const char* password;
    const char* title;
    const char* text;
  } cases[] = {
      {"", "secret1", "Error", "Email ID can not be empty."},
      {"a@b.c", "", "Error", "User password can not be empty."},
      {"ann@example", "secret1", "Error", "E-Mail ungültig."},  // at sign, no dot
      {"ann @x.com", "secret1", "Error", "E-Mail ungültig."},   // a blank
      {"ann@x.com", "12345", "Error", "Invalid password length."},
  };
  for (const auto& c : cases) {
    flow.SignIn();
    log.clear();
    flow.onDoSignIn(c.email, c.password);
    runner.RunAll();
    EXPECT_EQ(form.infoTitle, c.title) << c.email;
    EXPECT_EQ(form.infoText, c.text) << c.email;
    // The view is down while the message shows and comes back after it.
    EXPECT_TRUE(form.shown.empty());
    EXPECT_EQ(flow.State(), kStateSignIn);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.rfind("signin", 0) == 0; }), 0);
    flow.onCloseInformatioView();
    EXPECT_EQ(form.shown, std::vector<int>{kStateSignIn});
    EXPECT_FALSE(form.infoShown);
  }

  view.signInResult = 11;
  flow.onDoSignIn("ann@x.com", "wrong12");
  runner.RunAll();
  EXPECT_EQ(form.infoTitle, "Login Error");
  EXPECT_EQ(form.infoText, "Email ID or  password error.");
  EXPECT_EQ(flow.State(), kStateSignIn);
}

TEST_F(Flow, SignInLeadsOnByCardAndSubscription) {
  // No card: the card view.
  flow.SignIn();
  flow.onDoSignIn("ann@x.com", "secret1");
  runner.RunAll();
  EXPECT_TRUE(Has(log, "page 8"));
  EXPECT_EQ(flow.State(), kStateCard);

  // A card and a subscription: the channel plays, no dialog.
  services.card = "XXXX4321";
  services.subscribed = true;
  flow.SignIn();
  log.clear();
  flow.onDoSignIn("ann@x.com", "secret1");
  runner.RunAll();
  EXPECT_EQ(flow.State(), kStateNone);
  EXPECT_TRUE(form.shown.empty());
  EXPECT_EQ(log.back(), "remove 2");
  EXPECT_TRUE(Has(log, "refresh"));
  EXPECT_TRUE(Has(log, "replay"));
  EXPECT_FALSE(form.infoShown);  // asked without the message
  EXPECT_EQ(services.calls.back(), "check 2A 12");

  // A card and no subscription: the order view.
  services.subscribed = false;
  flow.SignIn();
  flow.onDoSignIn("ann@x.com", "secret1");
  runner.RunAll();
  EXPECT_EQ(flow.State(), kStateOrder);
  EXPECT_NE(form.orderSentence.find("ending in 4321 "), std::string::npos);
}

TEST_F(Flow, HeldSubscriptionMessageIsLocalized) {
  localizer.table["Asset has already been subscribed, and will take effect on %s."] =
      "Gilt ab %s (%d).";
  SignedIn("");
  services.subscribed = true;
  flow.OnNeedSubscription(12);
  runner.RunAll();
  EXPECT_EQ(form.infoTitle, "Infomation");
  EXPECT_EQ(form.infoText, "Gilt ab 2027-01-01 (%d).");
}

TEST_F(Flow, SubscriptionChannelPlayed) {
  // Nobody signed in: the plan view, without asking the service.
  services.subscribed = true;
  flow.OnNeedSubscription(12);
  runner.RunAll();
  EXPECT_EQ(flow.State(), kStatePlan);
  EXPECT_EQ(std::count_if(services.calls.begin(), services.calls.end(),
                          [](auto& c) { return c.rfind("check", 0) == 0; }),
            0);

  // Signed in and subscribed: the information view only.
  flow.ClearSubScribeState();
  SignedIn("");
  flow.OnNeedSubscription(12);
  runner.RunAll();
  EXPECT_EQ(flow.State(), kStateNone);
  EXPECT_TRUE(form.shown.empty());
  EXPECT_TRUE(form.infoShown);
  EXPECT_EQ(form.infoText, "Asset has already been subscribed, and will take effect on 2027-01-01.");
  EXPECT_EQ(services.calls.back(), "check 2A 12");

  // Signed in without a subscription: the plan view.
  services.subscribed = false;
  form.infoShown = false;
  flow.OnNeedSubscription(12);
  runner.RunAll();
  EXPECT_EQ(flow.State(), kStatePlan);
  EXPECT_FALSE(form.infoShown);
}

TEST_F(Flow, ForgottenPasswordOpensTheBrowser) {
  flow.SignIn();
  flow.onDoSignIn_ForgetPassword();
  EXPECT_EQ(flow.State(), kStateNone);
  EXPECT_EQ(log.back(), "browser http://user.example.test/accounts/viewRemindPasswd.do");
  flow.onDoSignIn_CreateAccount();
  EXPECT_EQ(flow.State(), kStateCreateAccount);
}

CreateAccountInput GoodAccount(const std::string& code) {
  CreateAccountInput in;
  in.email = "bob@example.com";
  in.nickname = "bob";
  in.password = "secret12";
  in.rePassword = "secret12";
  in.typedCode = code;
  in.gender = 1;
  in.year = "1980";
  in.receiveMail = true;
  return in;
}

TEST_F(Flow, CreateAccountChecks) {
  flow.CreateAccount();
  EXPECT_EQ(flow.Code(), "abcd");  // indices 0..3
  EXPECT_EQ(form.code, "abcd");
  EXPECT_TRUE(Has(log, "clear create-account"));

  const struct {
    void (*edit)(CreateAccountInput&);
    const char* text;
  } cases[] = {
      {[](CreateAccountInput& in) { in.email = ""; }, "Email ID length error."},
      {[](CreateAccountInput& in) { in.email = std::string(90, 'b') + "@example.c"; }, "Email ID length error."},
      {[](CreateAccountInput& in) { in.nickname = ""; }, "Nickname length error."},
      {[](CreateAccountInput& in) { in.nickname = std::string(50, 'n'); }, "Nickname length error."},
      {[](CreateAccountInput& in) { in.password = in.rePassword = "12345"; },
       "User password length error. User password length is 6~32 ."},
      {[](CreateAccountInput& in) { in.password = in.rePassword = std::string(33, 'p'); },
       "User password length error. User password length is 6~32 ."},
      {[](CreateAccountInput& in) { in.email = "bob@examplecom"; }, "Invalid Email ID."},
      {[](CreateAccountInput& in) { in.email = "bob @example.com"; }, "Invalid Email ID."},
      {[](CreateAccountInput& in) { in.rePassword = "secret13"; }, "Please verify your password again!!!!"},
  };
  for (const auto& c : cases) {
    CreateAccountInput in = GoodAccount(flow.Code());
    c.edit(in);
    log.clear();
    flow.onContinueCreateAccountView(in);
    runner.RunAll();
    EXPECT_EQ(form.infoTitle, "Error") << c.text;
    EXPECT_EQ(form.infoText, c.text);
    EXPECT_EQ(flow.State(), kStateCreateAccount);
    EXPECT_EQ(Has(log, "clear passwords"), std::string(c.text) == "Please verify your password again!!!!");
    flow.onCloseInformatioView();
  }
  EXPECT_TRUE(services.calls.empty());
  EXPECT_EQ(flow.Code(), "abcd");

  // A wrong code: a new code is shown.
  CreateAccountInput in = GoodAccount("abce");
  flow.onContinueCreateAccountView(in);
  runner.RunAll();
  EXPECT_EQ(form.infoText, "Type code check error !!!");
  EXPECT_EQ(flow.Code(), "efgh");
  EXPECT_EQ(form.code, "efgh");
  // The old code no longer passes, and case counts.
  flow.onContinueCreateAccountView(GoodAccount("abcd"));
  runner.RunAll();
  EXPECT_EQ(form.infoText, "Type code check error !!!");
  flow.onContinueCreateAccountView(GoodAccount("IJKM"));
  runner.RunAll();
  EXPECT_EQ(form.infoText, "Type code check error !!!");
  EXPECT_TRUE(services.calls.empty());
}

TEST_F(Flow, CreateAccountRequest) {
  flow.CreateAccount();
  services.createResult = {false, {"IDS_CREATE_ACCOUNT_EC2001"}};
  localizer.table["IDS_CREATE_ACCOUNT_EC2001"] = "This e-mail is taken.";
  flow.onContinueCreateAccountView(GoodAccount(flow.Code()));
  runner.RunAll();
  EXPECT_EQ(form.infoTitle, "Create Account Error");
  EXPECT_EQ(form.infoText, "This e-mail is taken.");
  EXPECT_EQ(flow.State(), kStateCreateAccount);
  EXPECT_EQ(services.lastAccount.email, "bob@example.com");
  EXPECT_EQ(services.lastAccount.nickname, "bob");
  EXPECT_EQ(services.lastAccount.password, "secret12");
  EXPECT_EQ(services.lastAccount.gender, 1);
  EXPECT_EQ(services.lastAccount.year, "1980");
  EXPECT_TRUE(services.lastAccount.receiveMail);
  flow.onCloseInformatioView();

  // An error without a key shows nothing; the view stays.
  form.infoShown = false;
  services.createResult = {false, {""}};
  flow.onContinueCreateAccountView(GoodAccount(flow.Code()));
  runner.RunAll();
  EXPECT_FALSE(form.infoShown);
  EXPECT_EQ(flow.State(), kStateCreateAccount);

  services.createResult = {false, {}};
  flow.onContinueCreateAccountView(GoodAccount(flow.Code()));
  runner.RunAll();
  EXPECT_EQ(form.infoTitle, "Create Account Error");  // fallback of "Create Account Failed"
  EXPECT_EQ(form.infoText, "Can not reach server.");
  flow.onCloseInformatioView();

  services.createResult = {true, {}};
  log.clear();
  flow.onContinueCreateAccountView(GoodAccount(flow.Code()));
  runner.RunAll();
  EXPECT_TRUE(Has(log, "signin bob@example.com secret12"));
  EXPECT_EQ(flow.State(), kStateCard);

  // A failed sign-in after creation still leads to the card view.
  view.signInResult = -1;
  flow.CreateAccount();
  flow.onContinueCreateAccountView(GoodAccount(flow.Code()));
  runner.RunAll();
  EXPECT_EQ(flow.State(), kStateCard);
}

CardInput GoodCard() {
  CardInput in;
  in.firstName = "Ann";
  in.lastName = "Lee";
  in.cardType = "Visa";
  in.cardNumber = "4111 1111 1111 1234";
  in.year = "2030";
  in.monthIndex = 0;
  in.cvv = "123";
  in.address = "1 Main St";
  in.countryIndex = 54;
  in.city = "Berlin";
  in.state = "BE";
  in.zip = "10115";
  in.phone = "+49 30 1234";
  return in;
}

TEST_F(Flow, CardChecks) {
  OpenCardView();
  EXPECT_EQ(Count(services.calls, "register"), 0);
  localizer.table["Create Credit Card Error"] = "Kartenfehler";
  const std::string cce = "Kartenfehler";
  const struct {
    void (*edit)(CardInput&);
    std::string title;
    const char* text;
  } cases[] = {
      {[](CardInput& in) { in.firstName = ""; }, "Error", "First name length error. First name length is 1~25 ."},
      {[](CardInput& in) { in.firstName = std::string(26, 'f'); }, "Error",
       "First name length error. First name length is 1~25 ."},
      {[](CardInput& in) { in.lastName = ""; }, cce, "Last name length error. First name length is 1~25 ."},
      {[](CardInput& in) { in.lastName = std::string(26, 'l'); }, cce,
       "Last name length error. First name length is 1~25 ."},
      {[](CardInput& in) { in.cardNumber = ""; }, cce, "Credit card number length error."},
      {[](CardInput& in) { in.cardNumber = std::string(41, '4'); }, cce, "Credit card number length error."},
      {[](CardInput& in) { in.cvv = "12"; }, cce, "Credit card CVV length error. CVV length is 3~5 ."},
      {[](CardInput& in) { in.cvv = "123456"; }, cce, "Credit card CVV length error. CVV length is 3~5 ."},
      {[](CardInput& in) { in.address = ""; }, cce, "Billing address length error. Billing address length is 1~100."},
      {[](CardInput& in) { in.address = std::string(101, 'a'); }, cce,
       "Billing address length error. Billing address length is 1~100."},
      {[](CardInput& in) { in.city = ""; }, cce, "City length error. City length is 1~40 ."},
      {[](CardInput& in) { in.city = std::string(41, 'c'); }, cce, "City length error. City length is 1~40 ."},
      {[](CardInput& in) { in.state = ""; }, cce, "State length error. State length is 1~40 ."},
      {[](CardInput& in) { in.state = std::string(41, 's'); }, cce, "State length error. State length is 1~40 ."},
      {[](CardInput& in) { in.zip = ""; }, cce, "Zip length error. Zip length is 1~20 ."},
      {[](CardInput& in) { in.zip = std::string(21, '1'); }, cce, "Zip length error. Zip length is 1~20 ."},
      // Without a table entry the telephone message has its own fallback.
      {[](CardInput& in) { in.phone = ""; }, cce, "Phone number  length error. Phone number length is 1~20 ."},
      {[](CardInput& in) { in.phone = std::string(21, '1'); }, cce,
       "Phone number  length error. Phone number length is 1~20 ."},
  };
  for (const auto& c : cases) {
    CardInput in = GoodCard();
    c.edit(in);
    flow.onContinueCCView(in);
    runner.RunAll();
    EXPECT_EQ(form.infoTitle, c.title) << c.text;
    EXPECT_EQ(form.infoText, c.text);
    EXPECT_EQ(flow.State(), kStateCard);
    flow.onCloseInformatioView();
  }
  EXPECT_EQ(Count(services.calls, "register"), 0);

  // The longest values and a four-digit code pass.
  CardInput in = GoodCard();
  in.firstName = std::string(25, 'f');
  in.cardNumber = std::string(40, '4');
  in.cvv = "1234";
  in.address = std::string(100, 'a');
  in.phone = std::string(20, '1');
  flow.onContinueCCView(in);
  runner.RunAll();
  EXPECT_EQ(Count(services.calls, "register"), 1);

  localizer.table["Phone number length error. Phone number length is 1~20 ."] = "Telefon 1 bis 20.";
  in = GoodCard();
  in.phone = "";
  OpenCardView();
  flow.onContinueCCView(in);
  runner.RunAll();
  EXPECT_EQ(form.infoText, "Telefon 1 bis 20.");
}

TEST_F(Flow, RegisterCardRequestAndOutcome) {
  OpenCardView();
  services.registerResult = {true, {}};
  services.card = "XXXXXXXXXXXX1234";
  flow.onContinueCCView(GoodCard());
  runner.RunAll();
  const CardDetails& c = services.lastCard;
  EXPECT_EQ(c.userId, "2A");
  EXPECT_EQ(c.firstName, "Ann");
  EXPECT_EQ(c.lastName, "Lee");
  EXPECT_EQ(c.cardType, "Visa");
  EXPECT_EQ(c.cardNumber, "4111 1111 1111 1234");
  EXPECT_EQ(c.expiryYear, "2030");
  EXPECT_EQ(c.expiryMonth, "01");
  EXPECT_EQ(c.cvv, "123");
  EXPECT_EQ(c.address, "1 Main St");
  EXPECT_EQ(c.country, "DE");
  EXPECT_EQ(c.city, "Berlin");
  EXPECT_EQ(c.state, "BE");
  EXPECT_EQ(c.zip, "10115");
  EXPECT_EQ(c.phone, "+49 30 1234");
  EXPECT_EQ(flow.State(), kStateOrder);
  EXPECT_EQ(form.orderSentence,
            "We charged your credit card ending in 1234 and send you an email confirmation to ann@example.com");

  // December and the first country.
  OpenCardView();
  CardInput in = GoodCard();
  in.monthIndex = 11;
  in.countryIndex = 0;
  services.card = "";
  flow.onContinueCCView(in);
  runner.RunAll();
  EXPECT_EQ(services.lastCard.expiryMonth, "12");
  EXPECT_EQ(services.lastCard.country, "AD");
  EXPECT_EQ(flow.State(), kStateNone);  // registered, but no card text came back
  EXPECT_TRUE(form.shown.empty());

  OpenCardView();
  services.registerResult = {false, {"IDS_REGISTER_CC_EC3001", "IDS_REGISTER_CC_EC3002"}};
  flow.onContinueCCView(GoodCard());
  runner.RunAll();
  EXPECT_EQ(form.infoTitle, "Create Credit Card Error");
  EXPECT_EQ(form.infoText, "IDS_REGISTER_CC_EC3001");  // no table entry: the key itself
  EXPECT_EQ(flow.State(), kStateCard);
  flow.onCloseInformatioView();

  services.registerResult = {false, {}};
  flow.onContinueCCView(GoodCard());
  runner.RunAll();
  EXPECT_EQ(form.infoTitle, "Create Credit Card Error");  // fallback of "Create Credit Card failed"
  EXPECT_EQ(form.infoText, "Can not reach server.");
  EXPECT_EQ(flow.State(), kStateCard);
}

TEST_F(Flow, ConfirmOrder) {
  SignedIn("XXXX9876");
  ChoosePlanAndGoOn();
  ASSERT_EQ(flow.State(), kStateOrder);

  services.confirmResult = {false, {}};
  flow.onConfirmOrderConfView();
  runner.RunAll();
  EXPECT_EQ(form.infoTitle, "Create Account Error");  // fallback of "Order Confirmation Failed"
  EXPECT_EQ(form.infoText, "Can not reach server.");
  flow.onCloseInformatioView();
  EXPECT_EQ(form.shown, std::vector<int>{kStateOrder});

  // Another refusal: back to the order view.
  services.confirmResult = {false, {"IDS_CONFIRM_SUB_EC10001"}};
  flow.onConfirmOrderConfView();
  runner.RunAll();
  EXPECT_EQ(form.infoTitle, "Order Confirmation Error");
  EXPECT_EQ(flow.State(), kStateOrder);
  flow.onCloseInformatioView();

  services.confirmResult = {true, {}};
  log.clear();
  flow.onConfirmOrderConfView();
  runner.RunAll();
  EXPECT_EQ(services.calls.back(), "confirm 2A A7 P3");
  EXPECT_EQ(log, (Log{"working 5", "idle 5", "refresh", "replay", "remove 5"}));
  EXPECT_EQ(flow.State(), kStateNone);
}

TEST_F(Flow, RefusedCardGoesBackToTheCardView) {
  localizer.table["IDS_CONFIRM_SUB_EC10008"] = "The card has expired.";
  for (const char* key : {"IDS_CONFIRM_SUB_EC10006", "IDS_CONFIRM_SUB_EC10008"}) {
    OpenCardView();
    services.registerResult = {true, {}};
    services.card = "XXXX1111";
    flow.onContinueCCView(GoodCard());
    runner.RunAll();
    ASSERT_EQ(flow.State(), kStateOrder);
    services.confirmResult = {false, {key}};
    log.clear();
    flow.onConfirmOrderConfView();
    runner.RunAll();
    EXPECT_EQ(form.infoTitle, "Order Confirmation Error");
    EXPECT_EQ(form.infoText, std::string(key) == "IDS_CONFIRM_SUB_EC10008" ? "The card has expired." : key);
    EXPECT_EQ(flow.State(), kStateCard);
    EXPECT_TRUE(form.shown.empty());
    flow.onCloseInformatioView();
    EXPECT_EQ(form.shown, std::vector<int>{kStateCard});
    EXPECT_FALSE(Has(log, "replay"));
    flow.ClearSubScribeState();
    EXPECT_TRUE(form.shown.empty());
  }
}

TEST_F(Flow, CardFiltersPutTextBack) {
  // Outside the card view nothing is filtered.
  flow.CreateCC_InputCheck(CardField::kNumber, "abc");
  EXPECT_TRUE(form.putBack.empty());

  OpenCardView();
  // The put-back text changes the field again; that change must not be
  // filtered as the user's (it would be remembered or put back again).
  int reentered = 0;
  form.onChange = [&](CardField f, const std::string& t) {
    ++reentered;
    flow.CreateCC_InputCheck(f, t);
  };
  flow.CreateCC_InputCheck(CardField::kNumber, "4111");
  flow.CreateCC_InputCheck(CardField::kNumber, "4111x");
  EXPECT_EQ(form.putBack[CardField::kNumber], "4111");
  EXPECT_EQ(reentered, 1);
  flow.CreateCC_InputCheck(CardField::kNumber, std::string(41, '4'));
  EXPECT_EQ(form.putBack[CardField::kNumber], "4111");

  flow.CreateCC_InputCheck(CardField::kCvv, "987");
  flow.CreateCC_InputCheck(CardField::kZip, "10115");
  flow.CreateCC_InputCheck(CardField::kPhone, "+49");
  flow.CreateCC_InputCheck(CardField::kCvv, "98a");
  flow.CreateCC_InputCheck(CardField::kZip, "1011x");
  flow.CreateCC_InputCheck(CardField::kPhone, "+49.");
  EXPECT_EQ(form.putBack[CardField::kCvv], "987");
  EXPECT_EQ(form.putBack[CardField::kZip], "10115");
  EXPECT_EQ(form.putBack[CardField::kPhone], "+49");

  // A new card view starts from empty texts: the last card is not shown.
  flow.ClearSubScribeState();
  flow.CreateCC();
  EXPECT_TRUE(Has(log, "clear card"));
  flow.CreateCC_InputCheck(CardField::kNumber, "x");
  flow.CreateCC_InputCheck(CardField::kCvv, "x");
  EXPECT_EQ(form.putBack[CardField::kNumber], "");
  EXPECT_EQ(form.putBack[CardField::kCvv], "");
}

TEST_F(Flow, GuideHandOverChangesOnlyTheSignIn) {
  qeb::test::ScopedSettings settings;
  flow.SelectSubScribePlain(12);
  runner.RunAll();
  log.clear();

  flow.setTVGuideUrl(OpensslEncipherK("<R><L>1</L><F>255</F><N>Ann</N><U3>ann@example.com</U3></R>"));
  EXPECT_EQ(account.id, 255u);
  EXPECT_EQ(account.idText, "FF");
  EXPECT_EQ(account.alias, "Ann");
  EXPECT_EQ(account.name, "ann@example.com");
  EXPECT_EQ(view.streamUser, 255u);
  // The account takes the user over (it alone knows whose fields it
  // holds); no page callback, no dialog change.
  EXPECT_EQ(log, (Log{"takeover 255 FF", "logon 1 255 FF", "stream 255"}));
  EXPECT_EQ(flow.State(), kStatePlan);

  // Without N and U3 the hand-over sets no alias and no name.
  log.clear();
  flow.setTVGuideUrl(OpensslEncipherK("<R><L>1</L><F>16</F></R>"));
  EXPECT_EQ(log, (Log{"takeover 16 10", "logon 1 16 10", "stream 16"}));
  EXPECT_EQ(account.idText, "10");
  EXPECT_EQ(account.alias, "Ann");

  // Ignored texts change nothing.
  log.clear();
  for (const std::string& hex : {std::string("nothex"), OpensslEncipherK("<R><L>1</L></R>"),
                                 OpensslEncipherK("not xml")}) {
    flow.setTVGuideUrl(hex);
  }
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(account.id, 16u);

  flow.setTVGuideUrl(OpensslEncipherK("<R><L>0</L></R>"));
  EXPECT_EQ(account.id, 0u);
  EXPECT_EQ(account.idText, "0");
  EXPECT_EQ(view.streamUser, 0u);
  EXPECT_EQ(log, (Log{"logon 0 0 0", "stream 0"}));
  EXPECT_EQ(flow.State(), kStatePlan);
}

// Every request leaves the calling thread at once; while it runs the dialog
// shows it is working and its buttons do nothing, and the outcome comes
// back once the request has run.
TEST_F(Flow, RequestsRunLaterAndTheDialogWaits) {
  flow.SignIn();
  log.clear();
  flow.onDoSignIn("ann@x.com", "secret1");
  EXPECT_EQ(log, (Log{"working 2", "signin ann@x.com secret1"}));
  EXPECT_TRUE(flow.Working());
  EXPECT_EQ(flow.State(), kStateSignIn);
  // Pressed again, and the dialog's other buttons: nothing more is asked.
  flow.onDoSignIn("ann@x.com", "secret1");
  flow.onDoSignIn_ForgetPassword();
  flow.onDoSignIn_CreateAccount();  // opens no other dialog while working
  EXPECT_EQ(Count(log, "signin ann@x.com secret1"), 1);
  EXPECT_EQ(runner.Pending(), 1u);

  // The sign-in's outcome, then the card request it leads to.
  ASSERT_TRUE(runner.RunOne());
  EXPECT_TRUE(Has(log, "page 8"));
  EXPECT_TRUE(flow.Working());
  EXPECT_EQ(flow.State(), kStateSignIn);
  ASSERT_TRUE(runner.RunOne());
  EXPECT_FALSE(flow.Working());
  EXPECT_FALSE(form.working[kStateSignIn]);
  EXPECT_EQ(flow.State(), kStateCard);
  EXPECT_EQ(runner.Pending(), 0u);

  // A plan asked for by Play shows nothing until it comes.
  flow.ClearSubScribeState();
  log.clear();
  flow.SelectSubScribePlain(12);
  EXPECT_EQ(log, (Log{"working 0"}));
  EXPECT_TRUE(form.shown.empty());
  runner.RunAll();
  EXPECT_EQ(form.shown, std::vector<int>{kStatePlan});
}

// Leaving the road (Stop, another Play, a close button) drops an outcome
// still on its way; so does the flow's end.
TEST_F(Flow, OutcomesOfALeftRoadAreDropped) {
  SignedIn("XXXX9876");
  services.subscribed = true;
  const struct {
    const char* what;
    std::function<void(SubscribeFlow&)> leave;
  } cases[] = {
      {"stop", [](SubscribeFlow& f) { f.ClearSubScribeState(); }},
      {"another play", [](SubscribeFlow& f) {
         f.ClearSubScribeState();
         f.SignIn();
       }},
  };
  for (const auto& c : cases) {
    flow.ClearSubScribeState();
    form.infoShown = false;
    flow.OnNeedSubscription(12);
    c.leave(flow);
    runner.RunAll();
    EXPECT_FALSE(form.infoShown) << c.what;
    EXPECT_FALSE(flow.Working()) << c.what;
  }
  EXPECT_EQ(flow.State(), kStateSignIn);  // the second case's own dialog stays

  // Two Plays of subscription channels: only the second one's outcome.
  services.subscribed = false;
  flow.ClearSubScribeState();
  view.channels[13] = {13, "Films", "Films all day"};
  flow.OnNeedSubscription(12);
  flow.ClearSubScribeState();
  flow.OnNeedSubscription(13);
  runner.RunAll();
  EXPECT_EQ(form.plan.title, "13   Films");
  EXPECT_EQ(Count(log, "plan view"), 1);

  // The order view closed while its confirmation runs: nothing plays.
  flow.ClearSubScribeState();
  ChoosePlanAndGoOn();
  ASSERT_EQ(flow.State(), kStateOrder);
  services.confirmResult = {true, {}};
  flow.onConfirmOrderConfView();
  flow.ClearSubScribeState();
  log.clear();
  runner.RunAll();
  EXPECT_FALSE(Has(log, "replay"));
  EXPECT_TRUE(Has(services.calls, "confirm 2A A7 P3"));  // it was sent, only its outcome is dropped

  // A flow gone before its request ran: the request still runs on the
  // shared services, its outcome reaches nothing.
  auto gone = std::make_unique<SubscribeFlow>(form, view, account, servicesRef, runner, localizer);
  gone->SelectSubScribePlain(12);
  gone.reset();
  log.clear();
  EXPECT_EQ(runner.RunAll(), 1);
  EXPECT_FALSE(Has(log, "plan view"));
}

TEST(DialogPlacement, CentredOnThePlayerView) {
  EXPECT_EQ(CentreDialog(640, 480, 400, 300).x, 120);
  EXPECT_EQ(CentreDialog(640, 480, 400, 300).y, 90);
  // A dialog larger than the view hangs over both sides evenly.
  EXPECT_EQ(CentreDialog(300, 200, 400, 300).x, -50);
  EXPECT_EQ(CentreDialog(300, 200, 400, 300).y, -50);
}

}  // namespace
}  // namespace qeb::subscribe
