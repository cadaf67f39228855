// Sign-in and account answers read from text, request texts written by
// hand, and the price and asset texts. No network here; the exchanges with
// the fake service are in account_exchange_test.cc.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/freed_secrets.h"
#include "common/test_util.h"
#include "service/account/account_text.h"
#include "service/account/ssl_requesters.h"
#include "service/account/user.h"

using qeb::test::RunCommand;
using qeb::test::ScopedSettings;
using qeb::test::TempDir;
using qeb::test::WriteFile;

namespace {

// The length is passed explicitly, so the empty answer reaches the parser as 0 bytes rather than
// relying on a terminator.
int Parse(CUser& user, const std::string& xml) {
  return user.ParseLoginResult(xml.data(), static_cast<unsigned>(xml.size()));
}

std::string Success(const std::string& children) {
  return "<X_RD_LOGIN_RESPONSE result=\"success\">" + children + "</X_RD_LOGIN_RESPONSE>";
}

// The separator every request builder puts between elements: eight tabs and three spaces, compared
// byte for byte in RequestTexts.
const char kTabs8[] = "\t\t\t\t\t\t\t\t   ";

}  // namespace

TEST(UserAnswer, ResultsAndUserIds) {
  struct Case {
    const char* answer;
    int result;
    unsigned long long id;
    const char* idText;
  };
  // The id is the hex number in USERID: 1AB and 1ab are 0x1AB = 427, x12 keeps only its trailing
  // run 12 = 18, and 24 digits, mostly leading zeros, still give 0x42 = 66. Refusals return 11 for
  // no usable id or a failure without MESSAGE, 10 for a failure with MESSAGE, 9 for another result
  // value or root, and -1 when the text is not XML.
  const Case cases[] = {
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><USERID>1AB</USERID></X_RD_LOGIN_RESPONSE>", 0, 427, "1AB"},
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><USERID>1ab</USERID></X_RD_LOGIN_RESPONSE>", 0, 427, "1ab"},
      // The run of hex digits that ends the text counts.
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><USERID>x12</USERID></X_RD_LOGIN_RESPONSE>", 0, 18, "x12"},
      // 2^63 - 1 is the largest id; leading zeros do not overflow.
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><USERID>7FFFFFFFFFFFFFFF</USERID></X_RD_LOGIN_RESPONSE>", 0,
       0x7FFFFFFFFFFFFFFFull, "7FFFFFFFFFFFFFFF"},
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><USERID>000000000000000000000042</USERID></X_RD_LOGIN_RESPONSE>",
       0, 0x42, "000000000000000000000042"},
      // No usable id: a success that names nobody (missing, empty, 0, no
      // hex digits at the end) or 2^63 and beyond is refused, and the user
      // signed in stays as it was.
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><ALIAS>a</ALIAS></X_RD_LOGIN_RESPONSE>", 11, 5, "5"},
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><USERID></USERID><ALIAS>a</ALIAS></X_RD_LOGIN_RESPONSE>", 11, 5,
       "5"},
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><USERID/></X_RD_LOGIN_RESPONSE>", 11, 5, "5"},
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><USERID>0</USERID></X_RD_LOGIN_RESPONSE>", 11, 5, "5"},
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><USERID>0000</USERID></X_RD_LOGIN_RESPONSE>", 11, 5, "5"},
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><USERID>xyz</USERID></X_RD_LOGIN_RESPONSE>", 11, 5, "5"},
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><USERID>12x</USERID></X_RD_LOGIN_RESPONSE>", 11, 5, "5"},
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><USERID>8000000000000000</USERID></X_RD_LOGIN_RESPONSE>", 11, 5,
       "5"},
      {"<X_RD_LOGIN_RESPONSE result=\"success\"><USERID>1FFFFFFFFFFFFFFFF</USERID></X_RD_LOGIN_RESPONSE>", 11, 5,
       "5"},
      {"<X_RD_LOGIN_RESPONSE result=\"failure\"><MESSAGE>bad</MESSAGE></X_RD_LOGIN_RESPONSE>", 10, 5, "5"},
      {"<X_RD_LOGIN_RESPONSE result=\"failure\"/>", 11, 5, "5"},
      {"<X_RD_LOGIN_RESPONSE result=\"maybe\"><USERID>1</USERID></X_RD_LOGIN_RESPONSE>", 9, 5, "5"},
      {"<X_RD_LOGIN_RESPONSE><USERID>1</USERID></X_RD_LOGIN_RESPONSE>", 9, 5, "5"},
      {"<X_RD_LOGIN result=\"success\"><USERID>1</USERID></X_RD_LOGIN>", 9, 5, "5"},
      {"not xml", -1, 5, "5"},
      {"", -1, 5, "5"},
  };
  for (const Case& c : cases) {
    CUser user;
    user.Initialize();
    // Seeding id 5 and text "5" shows that every refused answer leaves both exactly as they were.
    user.SetUserID(5);
    user.SetUserStrID("5");
    EXPECT_EQ(Parse(user, c.answer), c.result) << c.answer;
    EXPECT_EQ(user.GetUserID(), c.id) << c.answer;
    EXPECT_EQ(user.GetUserStrID(), c.idText) << c.answer;
    // Only positive results are stored as the error code; success and -1 leave it at 0.
    EXPECT_EQ(user.GetErrorCode(), c.result > 0 ? c.result : 0) << c.answer;
  }
}

TEST(UserAnswer, FieldsKeptOnRefusalAndLogout) {
  CUser user;
  user.Initialize();
  // A freshly initialised account has U2 code 1 before any answer.
  EXPECT_EQ(user.GetU2Code(), 1);
  ASSERT_EQ(Parse(user, Success("<USERID>2A</USERID><ALIAS>Ann</ALIAS><TOKEN>tok</TOKEN><PVR>T</PVR>"
                                "<U1>17</U1><U2>1</U2><T>tt</T>")),
            0);
  EXPECT_EQ(user.GetAlias(), "Ann");
  EXPECT_EQ(user.GetToken(), "tok");
  EXPECT_TRUE(user.IsRecordingFlagSet());
  EXPECT_EQ(user.GetU1(), 17);
  // U2 "1" maps to code 2; the mapping is checked below.
  EXPECT_EQ(user.GetU2Code(), 2);
  EXPECT_EQ(user.GetT(), "tt");

  // A refusal changes nothing but the error code; so does a success that
  // names no user, whatever other fields it carries.
  for (const std::string& refusal :
       {std::string("<X_RD_LOGIN_RESPONSE result=\"failure\"><MESSAGE>no</MESSAGE></X_RD_LOGIN_RESPONSE>"),
        Success("<USERID></USERID><ALIAS>Cy</ALIAS><TOKEN>tokC</TOKEN><T>tC</T><U1>5</U1><U2>0</U2>")}) {
    SCOPED_TRACE(refusal);
    // Both refusals return a positive code, and every field afterward still holds Ann's values
    // from the answer above.
    EXPECT_GT(Parse(user, refusal), 0);
    EXPECT_EQ(user.GetUserID(), 0x2Au);
    EXPECT_EQ(user.GetUserStrID(), "2A");
    EXPECT_EQ(user.GetAlias(), "Ann");
    EXPECT_EQ(user.GetToken(), "tok");
    EXPECT_EQ(user.GetT(), "tt");
    EXPECT_EQ(user.GetU1(), 17);
    EXPECT_EQ(user.GetU2Code(), 2);
    EXPECT_TRUE(user.IsRecordingFlagSet());
  }

  // U2 mapping; U1 and U2 only when they have text; PVR other than T is off.
  struct U2Case {
    const char* u2;
    int code;
  };
  // U2 "0" maps to 3, "1" to 2, and any other value, -1 included, to 6; an empty U2 below gives 6
  // as well.
  for (const U2Case& c : {U2Case{"0", 3}, U2Case{"1", 2}, U2Case{"5", 6}, U2Case{"-1", 6}}) {
    // <U1/> has no text, so U1 keeps 17; PVR "t" in lower case does not switch recording on.
    ASSERT_EQ(Parse(user, Success("<USERID>2A</USERID><U2>" + std::string(c.u2) + "</U2><PVR>t</PVR><U1/>")), 0);
    EXPECT_EQ(user.GetU2Code(), c.code) << c.u2;
    EXPECT_FALSE(user.IsRecordingFlagSet());
    EXPECT_EQ(user.GetU1(), 17);
  }
  ASSERT_EQ(Parse(user, Success("<USERID>2A</USERID><U2/><U1>99999999999</U1>")), 0);
  EXPECT_EQ(user.GetU2Code(), 6);
  // 99999999999 does not fit an int, so U1 is clamped to 2147483647, INT_MAX.
  EXPECT_EQ(user.GetU1(), 2147483647);

  // Logout resets the id to 0 and its text to "0" and empties alias and name, but keeps token, T
  // and what IsPVRAllowed reports.
  EXPECT_EQ(user.Logout(), 0);
  EXPECT_EQ(user.GetUserID(), 0u);
  EXPECT_EQ(user.GetUserStrID(), "0");
  EXPECT_EQ(user.GetAlias(), "");
  EXPECT_EQ(user.GetUserName(), "");
  EXPECT_EQ(user.GetToken(), "tok");  // kept
  EXPECT_EQ(user.GetT(), "tt");
  EXPECT_TRUE(user.IsPVRAllowed());
}

// An answer fills only the fields it carries: the rest may be the same
// user's from before (also after a sign-out, which keeps the token and
// the T text), never another user's. The guide page's hand-over of a user
// and a sign-in made on a copy of the account follow the same rule.
TEST(UserAnswer, NothingOfOneUserGoesToAnother) {
  const std::string fullA = Success("<USERID>1AB</USERID><ALIAS>Ann</ALIAS><TOKEN>tokA</TOKEN><PVR>T</PVR>"
                                    "<U1>17</U1><U2>1</U2><T>tA</T>");
  struct Fields {
    std::string alias, token, t, name;
    int u1, u2;
    bool pvr;
  };
  // U2 "1" in fullA gives code 2, and PVR "T" sets recording.
  const Fields ofA{"Ann", "tokA", "tA", "ann@example.com", 17, 2, true};
  // An answer without PVR turns recording off; a sign-out empties the
  // alias (and the name, set again as Login does).
  const Fields ofAAgain{"Ann", "tokA", "tA", "ann@example.com", 17, 2, false};
  const Fields ofASignedOut{"", "tokA", "tA", "ann@example.com", 17, 2, false};
  // What Initialize leaves: empty texts, U1 0, U2 code 1, recording off.
  const Fields none{"", "", "", "", 0, 1, false};
  struct Case {
    const char* what;
    std::function<void(CUser&)> then;
    const char* idText;
    Fields expected;
  };
  // An answer or hand-over whose id equals A's keeps A's fields, and one naming another id resets
  // every field to none; "1ab" equals 0x1AB and so counts as A.
  const Case cases[] = {
      {"A again, an answer with the id alone", [](CUser& u) { Parse(u, Success("<USERID>1AB</USERID>")); },
       "1AB", ofAAgain},
      {"A again after a sign-out",
       [](CUser& u) {
         u.Logout();
         // Logout emptied the name, so it is set again here as Login would before the answer
         // arrives.
         u.SetUserName("ann@example.com");  // as Login sets it
         Parse(u, Success("<USERID>1AB</USERID>"));
       },
       "1AB", ofASignedOut},
      {"B over A", [](CUser& u) { Parse(u, Success("<USERID>2CD</USERID>")); }, "2CD", none},
      {"B after A signed out",
       [](CUser& u) {
         u.Logout();
         Parse(u, Success("<USERID>2CD</USERID>"));
       },
       "2CD", none},
      {"B on a copy of A's account",
       [](CUser& u) {
         CUser copy;
         // The answer for B is parsed on the copy and the result copied back, which must leave no
         // field of A in either account.
         copy.CopyAccount(u);
         Parse(copy, Success("<USERID>2CD</USERID>"));
         u.CopyAccount(copy);
       },
       "2CD", none},
      {"the guide page hands over B", [](CUser& u) { u.TakeOverUser(0x2CD, "2CD"); }, "2CD", none},
      {"the guide page hands over A", [](CUser& u) { u.TakeOverUser(0x1AB, "1AB"); }, "1AB", ofA},
      {"A again, its id spelled in lower case", [](CUser& u) { Parse(u, Success("<USERID>1ab</USERID>")); },
       "1ab", ofAAgain},
      {"the guide page hands over B after A signed out",
       [](CUser& u) {
         u.Logout();
         u.TakeOverUser(0x2CD, "2CD");
       },
       "2CD", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CUser user;
    user.Initialize();
    // Every case starts from a full sign-in of A with the name set, as Login sets it.
    ASSERT_EQ(Parse(user, fullA), 0);
    user.SetUserName("ann@example.com");
    c.then(user);
    EXPECT_EQ(user.GetUserStrID(), c.idText);
    EXPECT_EQ(user.GetAlias(), c.expected.alias);
    EXPECT_EQ(user.GetToken(), c.expected.token);
    EXPECT_EQ(user.GetT(), c.expected.t);
    EXPECT_EQ(user.GetUserName(), c.expected.name);
    EXPECT_EQ(user.GetU1(), c.expected.u1);
    EXPECT_EQ(user.GetU2Code(), c.expected.u2);
    EXPECT_EQ(user.IsRecordingFlagSet(), c.expected.pvr);
  }
}

TEST(UserLogin, RefusedBeforeSending) {
  ScopedSettings settings;
  CUser user;
  user.Initialize();
  // A null list and a list holding only the terminating null both return 8 and record 8 as the
  // error code.
  EXPECT_EQ(user.SetUserServiceInfo(nullptr), 8);
  EXPECT_EQ(user.GetErrorCode(), 8);
  _ServiceInfo* none[] = {nullptr};
  EXPECT_EQ(user.SetUserServiceInfo(none), 8);
  CAppInfo app;
  app.Set("QEBPlayer", "agent", "1.0", 7);
  // An empty password or user name, or a null app, returns -1 before any endpoint is needed.
  EXPECT_EQ(user.Login("ann", "", &app), -1);
  EXPECT_EQ(user.Login("", "pw", &app), -1);
  EXPECT_EQ(user.Login("ann", "pw", nullptr), -1);
  // No endpoint at all: nothing to post to.
  EXPECT_EQ(user.Login("ann", "pw", &app), -1);
  // A body that would not fit is refused rather than cut.
  EXPECT_EQ(CUser::BuildLoginBody("ann", std::string(500, 'p'), 1), "");
}

TEST(UserLogin, BodyLayoutAndEscaping) {
  // The tabs and spaces after the opening tag belong to the body; AFF carries the third argument.
  // In FormValue's example & becomes &amp; and then %26amp;, + becomes %2B and % becomes %25,
  // while space and = stay.
  EXPECT_EQ(CUser::BuildLoginBody("ann", "pw", 1200),
            "xmltext=<X_RD_LOGIN event=\"rdLoginRequest\" docver=\"2.0\">\t\t\t\t\t\t  "
            "<USERNAME>ann</USERNAME><PASSWORD>pw</PASSWORD><AFF>1200</AFF></X_RD_LOGIN>");
  // XML first, then what form decoding would change.
  EXPECT_EQ(qeb::account::FormValue("a&<\"+%b>c d=e"), "a%26amp;%26lt;%26quot;%2B%25b%26gt;c d=e");
}

// Every copy of a password, card number or CVV made on the way to the wire
// (escaped values, request texts that grew) is wiped before it is freed.
TEST(AccountSecrets, CopiesMadeForTheWireAreWipedBeforeTheyAreFreed) {
  // The watch relies on a sanitizer's free hook to inspect each block as it is freed; without one
  // nothing can be observed.
  if (!qeb::test::FreedSecretWatch::Available()) GTEST_SKIP() << "needs a sanitizer's free hook";
  // Long enough to live on the heap, with characters the escaping changes.
  const std::string password = "S3cretPassw0rd&<\"+%-and-then-some-more";
  const std::string card = "4111111111111111";
  CAppInfo app;
  app.Set("QEBPlayer", "agent", "1.0", 1200);
  // It has no server list, so the requests below return false after building and enciphering their
  // texts.
  CSSLRequester noServer;  // requests are built, enciphered and not sent
  struct Case {
    const char* what;
    std::vector<std::string> secrets;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"sign-in body", {"S3cretPassw0rd"},
       [&] {
         std::string body = CUser::BuildLoginBody("ann", password, 1200);
         // Wipe must clear the body before its destructor frees it; otherwise the watch finds the
         // password in the freed block.
         qeb::account::Wipe(body);
       }},
      {"create-account text", {"S3cretPassw0rd"},
       [&] {
         std::string text = CSSLCreateAccountRequester::BuildRequest("ann@example.org", "Ann", password, 1,
                                                                     "1980", true);
         qeb::account::Wipe(text);
       }},
      {"register-card text", {card, "<CVV>987"},
       [&] {
         // "<CVV>987" is watched with its tag so that only the CVV as placed in the request text
         // matches.
         CSSLRegisterCCRequester::Card c{"42", "Ann", "O'Neil & Co", "VISA", card, "2030", "07", "987",
                                         "1 <Main> St", "US", "Town", "CA", "90000", "555 0100"};
         std::string text = CSSLRegisterCCRequester::BuildRequest(c, 1200);
         qeb::account::Wipe(text);
         // The Card holds its own copy of the card number, so that copy is wiped too before c goes
         // out of scope.
         qeb::account::Wipe(c.cardNumber);
       }},
      {"create-account request", {"S3cretPassw0rd"},
       [&] {
         CSSLCreateAccountRequester r(&noServer);
         EXPECT_FALSE(r.Request("ann@example.org", "Ann", password, 1, "1980", true, &app));
       }},
      {"register-card request", {card, "<CVV>987"},
       [&] {
         CSSLRegisterCCRequester r(&noServer);
         EXPECT_FALSE(r.Request("42", "Ann", "O'Neil & Co", "VISA", card, "2030", "07", "987", "1 <Main> St",
                                "US", "Town", "CA", "90000", "555 0100", &app));
       }},
  };
  {
    qeb::test::FreedSecretWatch watch({"S3cretPassw0rd"});
    { std::string copy = password; }  // the watch sees a copy dropped as it is
    // A plain copy dropped without wiping must be found exactly once, which shows the watch works
    // before the cases below rely on an empty result.
    ASSERT_EQ(watch.Found().size(), 1u);
  }
  for (const Case& c : cases) {
    qeb::test::FreedSecretWatch watch(c.secrets);
    c.run();
    // An empty list means no freed block held any of the watched texts.
    EXPECT_EQ(watch.Found(), std::vector<std::string>{}) << c.what;
  }
}

TEST(AccountRequests, RequestTexts) {
  const std::string sep = kTabs8;
  EXPECT_EQ(CSSLFindPlanRequester::BuildRequest(18, 1200),
            "<X_SSB_FIND_PLAN event=\"findPlan\" docver=\"1.0\" affid=\"1200\">" + sep +
                "<ITEM_CODE>CH</ITEM_CODE>" + sep + "<ITEM_ID>18</ITEM_ID>" + sep + "<MODE>1</MODE>" + sep +
                "</X_SSB_FIND_PLAN>");
  EXPECT_EQ(CSSLSubCheckRequester::BuildRequest("42", 7, 3),
            "<X_SSB_CHECK event=\"check\" docver=\"1.0\" affid=\"3\">" + sep + "<USER_ID>42</USER_ID>" + sep +
                "<ITEM_CODE>CH</ITEM_CODE>" + sep + "<ITEM_ID>7</ITEM_ID>" + sep + "</X_SSB_CHECK>");
  EXPECT_EQ(CSSLGetCCRequester::BuildRequest("42", 3),
            "<X_GET_CC event=\"getCc\" docver=\"1.0\" affid=\"3\">" + sep + "<USER_ID>42</USER_ID>" + sep +
                "</X_GET_CC>");
  // Unlike the other texts, the create-account root carries no docver or affid; nickname and
  // password are XML-escaped and true is written TRUE.
  EXPECT_EQ(CSSLCreateAccountRequester::BuildRequest("ann", "A<n>", "p&w\"", 2, "1980", true),
            "<X_CREATE_ACCOUNT event=\"createAccount\">" + sep + "<USERNAME>ann</USERNAME>" + sep +
                "<NICKNAME>A&lt;n&gt;</NICKNAME>" + sep + "<PASSWORD>p&amp;w&quot;</PASSWORD>" + sep +
                "<GENDER>2</GENDER>" + sep + "<YEAR_OF_BIRTH>1980</YEAR_OF_BIRTH>" + sep +
                "<RECEIVE_MAIL>TRUE</RECEIVE_MAIL>" + sep + "</X_CREATE_ACCOUNT>");
  // The Card fields are in the order their elements appear in the text.
  CSSLRegisterCCRequester::Card card{"42", "Ann", "Lee", "VISA", "4111", "2030", "07", "123", "1 Road",
                                     "US",  "City", "CA", "90000", "555"};
  EXPECT_EQ(CSSLRegisterCCRequester::BuildRequest(card, 3),
            "<X_REGISTER_CC event=\"registerCc\" docver=\"1.0\" affid=\"3\">" + sep + "<USER_ID>42</USER_ID>" + sep +
                "<FIRST_NAME>Ann</FIRST_NAME>" + sep + "<LAST_NAME>Lee</LAST_NAME>" + sep +
                "<CARD_TYPE>VISA</CARD_TYPE>" + sep + "<CARD_NUM>4111</CARD_NUM>" + sep +
                "<EXP_YYYY>2030</EXP_YYYY>" + sep + "<EXP_MM>07</EXP_MM>" + sep + "<CVV>123</CVV>" + sep +
                "<ADDRESS>1 Road</ADDRESS>" + sep + "<COUNTRY>US</COUNTRY>" + sep + "<CITY>City</CITY>" + sep +
                "<STATE>CA</STATE>" + sep + "<ZIPCODE>90000</ZIPCODE>" + sep + "<PHONE>555</PHONE>" + sep +
                "</X_REGISTER_CC>");
  EXPECT_EQ(CSSLConfirmRequester::BuildRequest("42", "A1", "P2", 3),
            "<X_SSB_SUBSCRIBE event=\"subscribe\" docver=\"1.0\" affid=\"3\">" + sep + "<USER_ID>42</USER_ID>" +
                sep + "<ASSET_ID>A1</ASSET_ID>" + sep + "<PLAN_ID>P2</PLAN_ID>" + sep + "</X_SSB_SUBSCRIBE>");
}

TEST(AccountRequests, MissingArgumentsSendNothing) {
  ScopedSettings settings;
  CSSLRequester base;  // no server list: anything sent would fail anyway
  CAppInfo app;
  CSSLFindPlanRequester plan(&base);
  // Each call lacks one required value (null app, empty user id, nickname, user name, CVV or asset
  // id) and returns false without sending.
  EXPECT_FALSE(plan.Request(1, nullptr));
  CSSLSubCheckRequester check(&base);
  EXPECT_FALSE(check.Request("1", 1, nullptr));
  CSSLGetCCRequester cc(&base);
  EXPECT_FALSE(cc.Request("", &app));
  CSSLCreateAccountRequester create(&base);
  EXPECT_FALSE(create.Request("ann", "", "pw", 0, "1990", false, &app));
  EXPECT_FALSE(create.Request("", "A", "pw", 0, "1990", false, &app));
  CSSLRegisterCCRequester reg(&base);
  EXPECT_FALSE(reg.Request("1", "Ann", "Lee", "VISA", "4111", "2030", "07", "", "a", "US", "c", "s", "z", "p", &app));
  CSSLConfirmRequester sub(&base);
  EXPECT_FALSE(sub.Request("1", "", "P", &app));
  // With nothing answered, no requester reports success.
  for (CSSLRequester* r : std::initializer_list<CSSLRequester*>{&plan, &check, &cc, &create, &reg, &sub}) {
    EXPECT_NE(r->GetStatus(), SSL_STATUS_SUCCESS);
  }
  std::string body = "xmltext=00";
  EXPECT_FALSE(base.SendRequest(body, &app));
  // With no server list SendRequest fails and sets SSL_STATUS_NO_SERVER.
  EXPECT_EQ(base.GetStatus(), SSL_STATUS_NO_SERVER);
}

TEST(AccountRequests, EncryptMessageMatchesOpenssl) {
  ScopedSettings settings;
  TempDir dir;
  for (const std::string& text : {std::string("hello"), std::string("0123456789abcdef"),
                                  std::string(100, 'x') + "<&>"}) {
    std::string hex = text;
    // EncryptMessage replaces its argument in place with the hex of the ciphertext.
    CSSLRequester::EncryptMessage(hex);
    // Padding always adds at least one byte, so n bytes fill n / 16 + 1 blocks: "hello" gives 1
    // block (32 hex), the 16-byte text 2 (64) and the 103-byte one 7 (224).
    std::size_t blocks = text.size() / 16 + 1;
    ASSERT_EQ(hex.size(), blocks * 32) << text;
    for (char c : hex) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
    WriteFile(dir.file("plain"), text);
    std::string out;
    // od and tr turn openssl's ciphertext into one upper-case hex string, the form EncryptMessage
    // returns.
    ASSERT_EQ(RunCommand("openssl enc -aes-256-cbc -K "
                         "69437FF37CEDD4AA711CF74FDA65956F284CA7DFD65875C98BAECBE7C97DAB42 "
                         "-iv 00000000000000000000000000000000 -in " +
                             dir.file("plain") + " | od -An -tx1 | tr -d ' \\n' | tr a-f A-F",
                         &out),
              0);
    EXPECT_EQ(hex, out) << text;
  }
}

namespace {

int Answer(CSSLRequester& r, const std::string& xml) {
  return r.ParseResult(xml.data(), static_cast<unsigned>(xml.size()));
}

}  // namespace

TEST(AccountAnswers, HeaderStatusesAndErrors) {
  CSSLRequester base;
  struct Case {
    const char* answer;
    int status;
  };
  // Status 3 for result failure, 0 for success, and 2 when the root is another request's or result
  // is missing or unknown.
  const Case cases[] = {
      {"<X_SSB_CHECK_RESPONSE result=\"failure\"/>", 3},
      {"<X_SSB_CHECK_RESPONSE result=\"success\"/>", 0},
      {"<X_GET_CC_RESPONSE result=\"success\"/>", 2},
      {"<X_SSB_CHECK_RESPONSE/>", 2},
      {"<X_SSB_CHECK_RESPONSE result=\"ok\"/>", 2},
  };
  for (const Case& c : cases) {
    CSSLSubCheckRequester check(&base);
    EXPECT_EQ(Answer(check, c.answer), c.status) << c.answer;
    EXPECT_EQ(check.GetStatus(), c.status) << c.answer;
  }
  // Not XML: -1 from the header check, the status stays.
  CSSLSubCheckRequester check(&base);
  // ParseHeader is given the expected root name; text that is not XML returns -1 and leaves the
  // status at SSL_STATUS_UNEXPECTED.
  EXPECT_EQ(check.ParseHeader("<<", 2, "X_SSB_CHECK_RESPONSE"), -1);
  EXPECT_EQ(check.GetStatus(), SSL_STATUS_UNEXPECTED);

  // Only ERROR elements with an id are kept: NOTE and the ERROR without id are skipped, and id 7
  // with no text is kept with empty text.
  const std::string errors =
      "<ERRORS><ERROR id=\"12\">Card refused</ERROR><NOTE id=\"1\"/><ERROR>no id</ERROR><ERROR id=\"7\"/>"
      "</ERRORS>";
  CSSLRegisterCCRequester reg(&base);
  EXPECT_EQ(Answer(reg, "<X_REGISTER_CC_RESPONSE result=\"failure\">" + errors + "</X_REGISTER_CC_RESPONSE>"), 3);
  ASSERT_EQ(reg.GetErrors().size(), 2u);
  EXPECT_EQ(reg.GetErrors()[0].code, 12);
  // The key is the requester's prefix followed by the error id.
  EXPECT_EQ(reg.GetErrors()[0].key, "IDS_REGISTERCC_EC12");
  EXPECT_EQ(reg.GetErrors()[0].text, "Card refused");
  EXPECT_EQ(reg.GetErrors()[1].key, "IDS_REGISTERCC_EC7");
  EXPECT_EQ(reg.GetErrors()[1].text, "");

  CSSLCreateAccountRequester create(&base);
  EXPECT_EQ(Answer(create, "<X_CREATE_ACCOUNT_RESPONSE result=\"failure\">" + errors + "</X_CREATE_ACCOUNT_RESPONSE>"),
            3);
  ASSERT_EQ(create.GetErrors().size(), 2u);
  EXPECT_EQ(create.GetErrors()[0].key, "IDS_CREATE_ACCOUNT_EC12");
  CSSLConfirmRequester sub(&base);
  EXPECT_EQ(Answer(sub, "<X_SSB_SUBSCRIBE_RESPONSE result=\"failure\">" + errors + "</X_SSB_SUBSCRIBE_RESPONSE>"), 3);
  EXPECT_EQ(sub.GetErrors()[0].key, "IDS_CONFIRM_SUB_EC12");
  EXPECT_EQ(Answer(sub, "<X_SSB_SUBSCRIBE_RESPONSE result=\"success\"/>"), 0);

  // Without a prefix no error list is kept.
  CSSLFindPlanRequester plan(&base);
  EXPECT_EQ(Answer(plan, "<X_SSB_FIND_PLAN_RESPONSE result=\"failure\">" + errors + "</X_SSB_FIND_PLAN_RESPONSE>"), 3);
  // Calling ParseErrorCode explicitly still keeps nothing, since find-plan has no key prefix.
  plan.ParseErrorCode();
  EXPECT_TRUE(plan.GetErrors().empty());
}

TEST(AccountAnswers, CheckAndCard) {
  CSSLRequester base;
  CSSLSubCheckRequester check(&base);
  EXPECT_EQ(Answer(check, "<X_SSB_CHECK_RESPONSE result=\"success\"><USER_ASSET><ASSET_ID>A1</ASSET_ID>"
                          "<PLAN_ID>P2</PLAN_ID><PLAN_ST>2010-07-01</PLAN_ST></USER_ASSET></X_SSB_CHECK_RESPONSE>"),
            0);
  EXPECT_EQ(check.GetAssetId(), "A1");
  EXPECT_EQ(check.GetPlanId(), "P2");
  EXPECT_EQ(check.GetPlanStart(), "2010-07-01");
  // HoldsAsset follows the asset id: present here, absent after the empty answer below, and
  // present again without a start date.
  EXPECT_TRUE(check.HoldsAsset());
  // No subscription: success with empty texts, and no asset held.
  EXPECT_EQ(Answer(check, "<X_SSB_CHECK_RESPONSE result=\"success\"/>"), 0);
  // The empty success clears the texts left by the previous answer.
  EXPECT_EQ(check.GetAssetId(), "");
  EXPECT_EQ(check.GetPlanStart(), "");
  EXPECT_FALSE(check.HoldsAsset());
  // An asset without a start date is still held.
  EXPECT_EQ(Answer(check, "<X_SSB_CHECK_RESPONSE result=\"success\"><USER_ASSET><ASSET_ID>A1</ASSET_ID>"
                          "</USER_ASSET></X_SSB_CHECK_RESPONSE>"),
            0);
  EXPECT_TRUE(check.HoldsAsset());

  CSSLGetCCRequester cc(&base);
  EXPECT_EQ(Answer(cc, "<X_GET_CC_RESPONSE result=\"success\"><CC_NUM>XXXX1111</CC_NUM></X_GET_CC_RESPONSE>"), 0);
  EXPECT_EQ(cc.GetCardNumber(), "XXXX1111");
  // Success without CC_NUM becomes status 3 and clears the previous card number.
  EXPECT_EQ(Answer(cc, "<X_GET_CC_RESPONSE result=\"success\"/>"), 3);
  EXPECT_EQ(cc.GetCardNumber(), "");
  EXPECT_EQ(cc.GetStatus(), 3);
}

TEST(AccountAnswers, PlansAssetsAndPriceTexts) {
  CSSLRequester base;
  CSSLFindPlanRequester plan(&base);
  const std::string answer =
      "<X_SSB_FIND_PLAN_RESPONSE result=\"success\"><MODE>-1</MODE><ASSETS>"
      "<ASSET id=\"A1\"><NAME>Sports</NAME><DESC>d</DESC>"
      "<ITEMS><ITEM><ITEM_CODE>CH</ITEM_CODE><ITEM_ID>18</ITEM_ID></ITEM><ITEM><ITEM_CODE>XX</ITEM_CODE>"
      "<ITEM_ID>9</ITEM_ID></ITEM><ITEM><ITEM_CODE>FE</ITEM_CODE><ITEM_ID>3</ITEM_ID></ITEM></ITEMS>"
      "<PLANS><PLAN id=\"P1\"><NAME>Monthly</NAME><D>1</D><DU>2</DU><DP>$9.99</DP><AR>1</AR><P>-1</P>"
      "<PDU>-1</PDU><PDP>0</PDP></PLAN><PLAN id=\"P2\"/></PLANS></ASSET>"
      "<OTHER/><ASSET id=\"A2\"><NAME>News</NAME></ASSET></ASSETS></X_SSB_FIND_PLAN_RESPONSE>";
  ASSERT_EQ(Answer(plan, answer), 0);
  // MODE -1 is reported as 1, while MODE 4 below stays 4.
  EXPECT_EQ(plan.GetMode(), 1);
  // The OTHER element between assets is ignored, leaving two.
  ASSERT_EQ(plan.GetAssets().size(), 2u);
  const auto& a = plan.GetAssets()[0];
  ASSERT_EQ(a.plans.size(), 2u);
  // P and PDU of -1 are read as 0, and PDP "0" becomes "FREE".
  EXPECT_EQ(a.plans[0].p, 0);
  EXPECT_EQ(a.plans[0].pdu, 0);
  EXPECT_EQ(a.plans[0].pdp, "FREE");
  EXPECT_EQ(a.plans[1].du, 0);  // missing
  // The default asset text is the first asset's name with its CH and FE items; the XX item is left
  // out, and an asset without items is its name alone.
  EXPECT_EQ(plan.GetDefaultAsset(), "Sports( Channel:18 Feature:3 )");
  EXPECT_EQ(plan.GetAssets()[1].GetAssetContent(), "News");
  // P1 has AR 1, giving "per", and P 0 (read from -1), giving no trial line.
  EXPECT_EQ(plan.GetDefaultPrice(), "$9.99 per 1 Month(s)");
  std::string assetId, assetText, planId, price;
  // ChoosePlan takes the first plan of the first asset.
  ASSERT_TRUE(plan.ChoosePlan(assetId, assetText, planId, price));
  EXPECT_EQ(assetId, "A1");
  EXPECT_EQ(planId, "P1");
  EXPECT_EQ(price, "$9.99 per 1 Month(s)");
  // A second answer is added to the list, not put in its place.
  ASSERT_EQ(Answer(plan, answer), 0);
  EXPECT_EQ(plan.GetAssets().size(), 4u);

  // The first asset without plans: nothing to choose, even with a later one.
  CSSLFindPlanRequester none(&base);
  ASSERT_EQ(Answer(none, "<X_SSB_FIND_PLAN_RESPONSE result=\"success\"><MODE>4</MODE><ASSETS><ASSET id=\"A\"/>"
                         "<ASSET id=\"B\"><PLANS><PLAN id=\"P\"/></PLANS></ASSET></ASSETS>"
                         "</X_SSB_FIND_PLAN_RESPONSE>"),
            0);
  EXPECT_EQ(none.GetMode(), 4);
  EXPECT_FALSE(none.ChoosePlan(assetId, assetText, planId, price));
  // The default price also comes from the first asset, so it is empty here.
  EXPECT_EQ(none.GetDefaultPrice(), "");
  CSSLFindPlanRequester empty(&base);
  EXPECT_FALSE(empty.ChoosePlan(assetId, assetText, planId, price));
  EXPECT_EQ(empty.GetDefaultAsset(), "");

  using Plan = CSSLFindPlanRequester::Plan;
  // DU 2 reads as Month(s) and PDU 4 as Day(s); ar and p switch the per or for wording and the
  // trial line.
  auto monthly = [](int ar, int p, const std::string& pdp) {
    Plan x;
    x.dp = "$9.99";
    x.d = "1";
    x.du = 2;
    x.ar = ar;
    x.p = p;
    x.pd = "7";
    x.pdu = 4;
    x.pdp = pdp;
    return x;
  };
  Plan dated;
  dated.dp = "$2.99";
  dated.st = "2010-07-01";
  dated.et = "2010-08-01";
  Plan odd = monthly(0, 0, "");
  odd.du = 9;
  Plan repeat;
  repeat.dp = "PPPP";  // a price that looks like the pattern is not replaced again
  repeat.d = "DDDD";
  struct PriceCase {
    Plan plan;
    const char* text;
  };
  // AR 1 writes "per" and 0 "for"; P 1 adds the trial line, FREE or "for only" the PDP; start and
  // end dates follow the price; DU 9 and an unset 0 give "N/A".
  const PriceCase prices[] = {
      {monthly(1, 0, ""), "$9.99 per 1 Month(s)"},
      {monthly(0, 0, ""), "$9.99 for 1 Month(s)"},
      {monthly(1, 1, "FREE"), "$9.99 per 1 Month(s)\n7 Day(s) FREE trial, for first time subscription."},
      {monthly(1, 1, "$1.00"), "$9.99 per 1 Month(s)\n7 Day(s) trial for only $1.00, for first time subscription."},
      {dated, "$2.99\n(2010-07-01 ~ 2010-08-01)GMT"},
      {odd, "$9.99 for 1 N/A(s)"},
      {repeat, "PPPP for DDDD N/A(s)"},
  };
  for (const PriceCase& c : prices) EXPECT_EQ(c.plan.GetPrice(), c.text);
}

TEST(AccountAnswers, SharingKeepsServerStateOfTheBase) {
  ScopedSettings settings;
  CSSLRequester base;
  _ServiceInfo a{}, b{};
  std::strcpy(a.server, "127.0.0.1");
  a.port = 1;
  std::strcpy(a.url, "/x");
  std::strcpy(b.server, "127.0.0.1");
  b.port = 2;
  _ServiceInfo* list[] = {&a, &b, nullptr};
  ASSERT_EQ(base.SetUserServiceInfo(list), 0);
  // Setting the list makes no server current yet.
  EXPECT_EQ(base.GetCurrentServer(), nullptr);
  _ServiceInfo* none[] = {nullptr};
  CSSLRequester other;
  // An empty list returns 1 here, where CUser returns 8, and sets SSL_STATUS_NO_SERVER.
  EXPECT_EQ(other.SetUserServiceInfo(none), 1);
  EXPECT_EQ(other.GetStatus(), SSL_STATUS_NO_SERVER);
}
