/*
 * Builds, sends and reads the six account requests. Each Request checks its arguments and builds
 * the XML with BuildRequest: an opening tag from Open, with fields escaped by Compose. It hands
 * the XML to Send, which enciphers it, posts it through SendRequest and wipes every plain copy.
 * SendRequest then calls the subclass's ParseResult, which checks the response root with
 * ParseHeader and reads its fields or, for refusals, the error ids. The find-plan requester also
 * turns the plans it read into display texts.
 */
#include "service/account/ssl_requesters.h"

#include <openssl/crypto.h>

#include <cstring>
#include <initializer_list>
#include <utility>

#include "service/account/account_text.h"

namespace {

// What stands between the opening tag, each element and the closing tag.
constexpr char kSeparator[] = "\t\t\t\t\t\t\t\t   ";

using Field = std::pair<const char*, const std::string*>;

// The opening tag, then each element with its value escaped (so no value
// can change the document), then the closing tag. Values may be passwords
// or cards: the text grows without leaving copies behind.
std::string Compose(const std::string& open, const char* root, std::initializer_list<Field> fields) {
  using qeb::account::AppendWiped;
  // Example: open "<X_GET_CC ...>", root "X_GET_CC" and field USER_ID = "a&b" give the open tag,
  // separator, <USER_ID>a&amp;b</USER_ID>, separator and </X_GET_CC>. Only values are escaped;
  // element names and tags go in as given.
  std::string text = open;
  for (const auto& [name, value] : fields) {
    AppendWiped(text, kSeparator);
    AppendWiped(text, "<");
    AppendWiped(text, name);
    AppendWiped(text, ">");
    qeb::account::AppendEscapedWiped(text, *value);
    AppendWiped(text, "</");
    AppendWiped(text, name);
    AppendWiped(text, ">");
  }
  AppendWiped(text, kSeparator);
  AppendWiped(text, "</");
  AppendWiped(text, root);
  AppendWiped(text, ">");
  return text;
}

// Example: root "X_SSB_CHECK", event "check" and affiliate 7 give <X_SSB_CHECK event="check"
// docver="1.0" affid="7">. The arguments go in without escaping.
std::string Open(const char* root, const char* event, int affiliate) {
  return std::string("<") + root + " event=\"" + event + "\" docver=\"1.0\" affid=\"" + std::to_string(affiliate) +
         "\">";
}

// Enciphers and sends one request. A text that could not be enciphered is
// not sent at all: it may carry a password or a card.
bool Send(CSSLRequester& requester, std::string xml, CAppInfo* appInfo) {
  // EncryptMessage leaves the text as it was on failure, so comparing it with a copy tells whether
  // it was enciphered. The copy is wiped either way.
  std::string plain = xml;
  CSSLRequester::EncryptMessage(xml);
  bool enciphered = xml != plain;
  qeb::account::Wipe(plain);
  if (!enciphered) {
    qeb::account::Wipe(xml);
    return false;
  }
  // The body is wiped after the post, whatever the outcome.
  std::string body = "xmltext=" + xml;
  bool ok = requester.SendRequest(body, appInfo);
  qeb::account::Wipe(body);
  return ok;
}

// A missing child, or one without a value, gives an empty text.
std::string Text(CXmlNode* parent, const char* name) {
  auto child = parent->GetChild(name);
  const char* v = child ? child->GetValue() : nullptr;
  return v != nullptr ? v : "";
}

// A count or flag of a plan: missing or -1 gives 0.
int Count(CXmlNode* parent, const char* name) {
  // Example: "3" gives 3, while "-1", a missing element, or text without digits (through Decimal)
  // gives 0.
  auto child = parent->GetChild(name);
  const char* v = child ? child->GetValue() : nullptr;
  if (v == nullptr) return 0;
  int n = qeb::account::Decimal(v);
  return n == -1 ? 0 : n;
}

// Only the exact text "0" becomes "FREE"; "0.00" is kept as it is.
std::string Price(CXmlNode* parent, const char* name) {
  std::string p = Text(parent, name);
  return p == "0" ? "FREE" : p;
}

bool Named(CXmlNode& node, const char* name) { return std::strcmp(node.GetName(), name) == 0; }

// Each child of `parent`'s child `list` that is named `item`.
template <typename F>
void EachChild(CXmlNode* parent, const char* list, const char* item, F f) {
  // A missing list element calls f for nothing. Children with other names are skipped.
  auto holder = parent->GetChild(list);
  if (!holder) return;
  auto kids = holder->GetChildren();
  for (unsigned i = 0; kids && i < kids->GetCount(); ++i) {
    auto node = kids->GetItem(i);
    if (node && Named(*node, item)) f(node.get());
  }
}

std::string Attribute(CXmlNode* node, const char* name) {
  const char* v = node->GetAttribute(name);
  return v != nullptr ? v : "";
}

}  // namespace

// ---- find plan ----

const char* CSSLFindPlanRequester::UnitName(int index) {
  // Indexes 1 to 6 name a period; any other index, negative ones included, gives "N/A".
  static const char* const kUnits[] = {"N/A", "Year", "Month", "Week", "Day", "Hour", "Minute"};
  return index >= 0 && index <= 6 ? kUnits[index] : kUnits[0];
}

// The search resumes after each inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends.
void CSSLFindPlanRequester::Plan::replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string CSSLFindPlanRequester::Plan::GetPrice() const {
  // Units above 6 become 0 here. Negative ones are left for UnitName to turn into "N/A".
  int unit = du > 6 ? 0 : du;
  int trialUnit = pdu > 6 ? 0 : pdu;
  std::string text;
  // A plan with an end time is shown as its price and time span; otherwise as a recurring or
  // one-off period. Example: dp "9.99", ar 1, d "1" and du 2 give "9.99 per 1 Month(s)". Any ar
  // other than 1 says "for".
  if (!et.empty()) {
    text = dp + "\n(" + st + " ~ " + et + ")GMT";
  } else {
    text = "PPPP AAAA DDDD UUUU(s)";
    replace_all(text, "PPPP", dp);
    replace_all(text, "AAAA", ar == 1 ? "per" : "for");
    replace_all(text, "DDDD", d);
    replace_all(text, "UUUU", UnitName(unit));
  }
  // Any non-zero P adds the trial line. Example: pd "7", pdu 4 and pdp "FREE" give "7 Day(s) FREE
  // trial, for first time subscription.".
  if (p != 0) {
    std::string trial = "DDDD UUUU(s) TTTT, for first time subscription.";
    replace_all(trial, "DDDD", pd);
    replace_all(trial, "UUUU", UnitName(trialUnit));
    replace_all(trial, "TTTT", pdp == "FREE" ? std::string("FREE trial") : "trial for only " + pdp);
    text += "\n" + trial;
  }
  return text;
}

// Example: name "Gold" with items CH 5 and FE 9 gives "Gold( Channel:5 Feature:9 )". Items with
// other codes add nothing, but the parentheses still appear.
std::string CSSLFindPlanRequester::Asset::GetAssetContent() const {
  std::string text = name;
  if (items.empty()) return text;
  text += "(";
  for (const Item& item : items) {
    if (item.code == "CH") {
      text += " Channel:" + item.id;
    } else if (item.code == "FE") {
      text += " Feature:" + item.id;
    }
  }
  text += " )";
  return text;
}

std::string CSSLFindPlanRequester::Asset::GetDefaultPrice() const {
  return plans.empty() ? std::string() : plans.front().GetPrice();
}

// Asks for the plans of one channel, with item code CH and mode 1.
std::string CSSLFindPlanRequester::BuildRequest(unsigned channelId, int affiliate) {
  const std::string code = "CH", id = std::to_string(channelId), mode = "1";
  return Compose(Open("X_SSB_FIND_PLAN", "findPlan", affiliate), "X_SSB_FIND_PLAN",
                 {{"ITEM_CODE", &code}, {"ITEM_ID", &id}, {"MODE", &mode}});
}

bool CSSLFindPlanRequester::Request(unsigned channelId, CAppInfo* appInfo) {
  if (appInfo == nullptr) return false;
  return Send(*this, BuildRequest(channelId, appInfo->affiliate), appInfo);
}

// A header that is not a success returns before anything is read. A missing MODE, or a MODE of -1,
// gives mode 1. Each ASSET is appended to m_assets with its ITEM and PLAN children in document
// order. The first plan of the first asset is therefore what ChoosePlan and the defaults show.
int CSSLFindPlanRequester::ParseResult(const char* content, unsigned length) {
  if (ParseHeader(content, length, "X_SSB_FIND_PLAN_RESPONSE") != SSL_STATUS_SUCCESS) return m_status;
  auto root = GetRoot();
  auto mode = root->GetChild("MODE");
  const char* modeText = mode ? mode->GetValue() : nullptr;
  m_mode = modeText != nullptr ? qeb::account::Decimal(modeText) : -1;
  if (m_mode == -1) m_mode = 1;
  EachChild(root.get(), "ASSETS", "ASSET", [this](CXmlNode* a) {
    Asset asset;
    asset.id = Attribute(a, "id");
    asset.name = Text(a, "NAME");
    asset.desc = Text(a, "DESC");
    EachChild(a, "ITEMS", "ITEM", [&asset](CXmlNode* i) {
      asset.items.push_back(Item{Text(i, "ITEM_CODE"), Text(i, "ITEM_ID"), Text(i, "NAME")});
    });
    EachChild(a, "PLANS", "PLAN", [&asset](CXmlNode* p) {
      Plan plan;
      plan.id = Attribute(p, "id");
      plan.name = Text(p, "NAME");
      plan.st = Text(p, "ST");
      plan.et = Text(p, "ET");
      plan.d = Text(p, "D");
      plan.du = Count(p, "DU");
      plan.dp = Price(p, "DP");
      plan.p = Count(p, "P");
      plan.pd = Text(p, "PD");
      plan.pdu = Count(p, "PDU");
      plan.pdp = Price(p, "PDP");
      plan.ar = Count(p, "AR");
      asset.plans.push_back(std::move(plan));
    });
    m_assets.push_back(std::move(asset));
  });
  return m_status;
}

// True only when the first asset has at least one plan; later assets are not looked at.
bool CSSLFindPlanRequester::VerifyPlan() const { return !m_assets.empty() && !m_assets.front().plans.empty(); }

// The outputs are left untouched when false is returned.
bool CSSLFindPlanRequester::ChoosePlan(std::string& assetId, std::string& assetText, std::string& planId,
                                       std::string& priceText) const {
  if (!VerifyPlan()) return false;
  const Asset& asset = m_assets.front();
  assetId = asset.id;
  assetText = asset.GetAssetContent();
  planId = asset.plans.front().id;
  priceText = asset.plans.front().GetPrice();
  return true;
}

std::string CSSLFindPlanRequester::GetDefaultAsset() const {
  return m_assets.empty() ? std::string() : m_assets.front().GetAssetContent();
}

std::string CSSLFindPlanRequester::GetDefaultPrice() const {
  return m_assets.empty() ? std::string() : m_assets.front().GetDefaultPrice();
}

// ---- subscription check ----

std::string CSSLSubCheckRequester::BuildRequest(const std::string& userId, unsigned channelId, int affiliate) {
  // Asks whether the user holds an asset for the channel.
  const std::string code = "CH", id = std::to_string(channelId);
  return Compose(Open("X_SSB_CHECK", "check", affiliate), "X_SSB_CHECK",
                 {{"USER_ID", &userId}, {"ITEM_CODE", &code}, {"ITEM_ID", &id}});
}

bool CSSLSubCheckRequester::Request(std::string userId, unsigned channelId, CAppInfo* appInfo) {
  if (appInfo == nullptr) return false;
  return Send(*this, BuildRequest(userId, channelId, appInfo->affiliate), appInfo);
}

// Earlier results are cleared only once the header is a success, so a failed check keeps the last
// ones. A USER_ASSET element alone sets m_holdsAsset, even with none of its three children.
int CSSLSubCheckRequester::ParseResult(const char* content, unsigned length) {
  if (ParseHeader(content, length, "X_SSB_CHECK_RESPONSE") != SSL_STATUS_SUCCESS) return m_status;
  m_assetId.clear();
  m_planId.clear();
  m_planStart.clear();
  m_holdsAsset = false;
  auto root = GetRoot();
  if (auto ua = root->GetChild("USER_ASSET")) {
    m_holdsAsset = true;
    if (ua->GetChild("ASSET_ID")) m_assetId = Text(ua.get(), "ASSET_ID");
    if (ua->GetChild("PLAN_ID")) m_planId = Text(ua.get(), "PLAN_ID");
    if (ua->GetChild("PLAN_ST")) m_planStart = Text(ua.get(), "PLAN_ST");
  }
  return m_status;
}

// ---- registered card ----

CSSLGetCCRequester::~CSSLGetCCRequester() { qeb::account::Wipe(m_cardNumber); }

std::string CSSLGetCCRequester::BuildRequest(const std::string& userId, int affiliate) {
  return Compose(Open("X_GET_CC", "getCc", affiliate), "X_GET_CC", {{"USER_ID", &userId}});
}

// Nothing is sent for an empty user id or a null app info.
bool CSSLGetCCRequester::Request(std::string userId, CAppInfo* appInfo) {
  if (userId.empty() || appInfo == nullptr) return false;
  return Send(*this, BuildRequest(userId, appInfo->affiliate), appInfo);
}

// The previous number is wiped before the new one is read. A success answer without CC_NUM is
// turned into a failure.
int CSSLGetCCRequester::ParseResult(const char* content, unsigned length) {
  if (ParseHeader(content, length, "X_GET_CC_RESPONSE") != SSL_STATUS_SUCCESS) return m_status;
  auto root = GetRoot();
  qeb::account::Wipe(m_cardNumber);
  if (root->GetChild("CC_NUM")) {
    m_cardNumber = Text(root.get(), "CC_NUM");
  } else {
    m_status = SSL_STATUS_FAILURE;
  }
  return m_status;
}

// ---- create account ----

CSSLCreateAccountRequester::CSSLCreateAccountRequester(CSSLRequester* shared) : CSSLRequester(shared) {
  // Refusal error ids become keys with this prefix; for example, id 3 gives
  // "IDS_CREATE_ACCOUNT_EC3".
  m_prefix = "IDS_CREATE_ACCOUNT_EC";
}

// Unlike the other requests, this opening tag carries no docver or affid. Gender goes as a decimal
// number and the mail choice as TRUE or FALSE.
std::string CSSLCreateAccountRequester::BuildRequest(const std::string& userName, const std::string& nickname,
                                                     const std::string& password, int gender,
                                                     const std::string& yearOfBirth, bool receiveMail) {
  const std::string g = std::to_string(gender), mail = receiveMail ? "TRUE" : "FALSE";
  return Compose("<X_CREATE_ACCOUNT event=\"createAccount\">", "X_CREATE_ACCOUNT",
                 {{"USERNAME", &userName},
                  {"NICKNAME", &nickname},
                  {"PASSWORD", &password},
                  {"GENDER", &g},
                  {"YEAR_OF_BIRTH", &yearOfBirth},
                  {"RECEIVE_MAIL", &mail}});
}

// The user name and nickname must be non-empty; the password may be empty. The by-value password
// is wiped whether or not it was sent, and Send wipes the plain copies of the built XML.
bool CSSLCreateAccountRequester::Request(std::string userName, std::string nickname, std::string password,
                                         int gender, std::string yearOfBirth, bool receiveMail,
                                         CAppInfo* appInfo) {
  bool ok = false;
  if (!userName.empty() && !nickname.empty() && appInfo != nullptr) {
    ok = Send(*this, BuildRequest(userName, nickname, password, gender, yearOfBirth, receiveMail), appInfo);
  }
  qeb::account::Wipe(password);
  return ok;
}

// Error ids are read only from a "failure" answer.
int CSSLCreateAccountRequester::ParseResult(const char* content, unsigned length) {
  if (ParseHeader(content, length, "X_CREATE_ACCOUNT_RESPONSE") == SSL_STATUS_FAILURE) ParseErrorCode();
  return m_status;
}

// ---- register card ----

CSSLRegisterCCRequester::CSSLRegisterCCRequester(CSSLRequester* shared) : CSSLRequester(shared) {
  // Refusal error ids become keys such as "IDS_REGISTERCC_EC" followed by the id text.
  m_prefix = "IDS_REGISTERCC_EC";
}

// Every card field, the card number and CVV included, goes in as escaped XML inside the text that
// Send enciphers.
std::string CSSLRegisterCCRequester::BuildRequest(const Card& c, int affiliate) {
  return Compose(Open("X_REGISTER_CC", "registerCc", affiliate), "X_REGISTER_CC",
                 {{"USER_ID", &c.userId},
                  {"FIRST_NAME", &c.firstName},
                  {"LAST_NAME", &c.lastName},
                  {"CARD_TYPE", &c.cardType},
                  {"CARD_NUM", &c.cardNumber},
                  {"EXP_YYYY", &c.expiryYear},
                  {"EXP_MM", &c.expiryMonth},
                  {"CVV", &c.cvv},
                  {"ADDRESS", &c.address},
                  {"COUNTRY", &c.country},
                  {"CITY", &c.city},
                  {"STATE", &c.state},
                  {"ZIPCODE", &c.zipCode},
                  {"PHONE", &c.phone}});
}

// The arguments are moved into one Card so that the secrets sit in a single place to wipe. Twelve
// fields must be non-empty; the user id and phone may be empty. The card number and CVV are wiped
// afterwards, whether or not anything was sent.
bool CSSLRegisterCCRequester::Request(std::string userId, std::string firstName, std::string lastName,
                                      std::string cardType, std::string cardNumber, std::string expiryYear,
                                      std::string expiryMonth, std::string cvv, std::string address,
                                      std::string country, std::string city, std::string state,
                                      std::string zipCode, std::string phone, CAppInfo* appInfo) {
  Card card{std::move(userId), std::move(firstName), std::move(lastName), std::move(cardType),
            std::move(cardNumber), std::move(expiryYear), std::move(expiryMonth), std::move(cvv),
            std::move(address), std::move(country), std::move(city), std::move(state),
            std::move(zipCode), std::move(phone)};
  bool complete = true;
  for (const std::string* s : {&card.firstName, &card.lastName, &card.cardType, &card.cardNumber,
                               &card.expiryYear, &card.expiryMonth, &card.cvv, &card.address, &card.country,
                               &card.city, &card.state, &card.zipCode}) {
    if (s->empty()) complete = false;
  }
  bool ok = complete && appInfo != nullptr && Send(*this, BuildRequest(card, appInfo->affiliate), appInfo);
  qeb::account::Wipe(card.cardNumber);
  qeb::account::Wipe(card.cvv);
  return ok;
}

int CSSLRegisterCCRequester::ParseResult(const char* content, unsigned length) {
  if (ParseHeader(content, length, "X_REGISTER_CC_RESPONSE") == SSL_STATUS_FAILURE) ParseErrorCode();
  return m_status;
}

// ---- subscribe ----

CSSLConfirmRequester::CSSLConfirmRequester(CSSLRequester* shared) : CSSLRequester(shared) {
  // Refusal error ids become keys such as "IDS_CONFIRM_SUB_EC" followed by the id text.
  m_prefix = "IDS_CONFIRM_SUB_EC";
}

std::string CSSLConfirmRequester::BuildRequest(const std::string& userId, const std::string& assetId,
                                               const std::string& planId, int affiliate) {
  return Compose(Open("X_SSB_SUBSCRIBE", "subscribe", affiliate), "X_SSB_SUBSCRIBE",
                 {{"USER_ID", &userId}, {"ASSET_ID", &assetId}, {"PLAN_ID", &planId}});
}

// All three ids must be non-empty, or nothing is sent.
bool CSSLConfirmRequester::Request(std::string userId, std::string assetId, std::string planId,
                                   CAppInfo* appInfo) {
  if (userId.empty() || assetId.empty() || planId.empty() || appInfo == nullptr) return false;
  return Send(*this, BuildRequest(userId, assetId, planId, appInfo->affiliate), appInfo);
}

// As with the other refusals, error ids are collected only when the answer's result is "failure".
int CSSLConfirmRequester::ParseResult(const char* content, unsigned length) {
  if (ParseHeader(content, length, "X_SSB_SUBSCRIBE_RESPONSE") == SSL_STATUS_FAILURE) ParseErrorCode();
  return m_status;
}
