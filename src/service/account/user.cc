#include "service/account/user.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/http_object.h"
#include "base/xml.h"
#include "service/account/account_text.h"
#include "service/account/request_break.h"

namespace {

constexpr unsigned long kRecvKb = 512;

// The service's user ids are the hexadecimal run that ends the USERID
// text; false when that run is 2^63 or more.
bool ReadUserId(const char* text, unsigned long long* id) {
  std::size_t end = std::strlen(text);
  std::size_t start = end;
  while (start > 0 && std::isxdigit(static_cast<unsigned char>(text[start - 1])) != 0) --start;
  unsigned long long value = 0;
  for (std::size_t i = start; i < end; ++i) {
    // One more digit would reach 2^63.
    if ((value >> 59) != 0) return false;
    char c = text[i];
    unsigned d = std::isdigit(static_cast<unsigned char>(c)) != 0
                     ? static_cast<unsigned>(c - '0')
                     : static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    value = value * 16 + d;
  }
  *id = value;
  return true;
}

std::string TextOf(CXmlNode* root, const char* name) {
  auto child = root->GetChild(name);
  const char* v = child ? child->GetValue() : nullptr;
  return v != nullptr ? v : "";
}

}  // namespace

CUser::~CUser() {
  qeb::account::Wipe(m_password);
  qeb::account::Wipe(m_token);
}

void CUser::ForgetUserFields() {
  qeb::account::Wipe(m_token);
  m_alias.clear();
  m_userName.clear();
  qeb::account::Wipe(m_password);
  m_spare.clear();
  m_tText.clear();
  m_u1 = 0;
  m_u2Code = 1;
  m_recording = false;
  m_fieldsOfId = 0;
  m_fieldsOf.clear();
}

void CUser::FieldsFor(unsigned long long id, const std::string& idText) {
  // One user by its id (the guide page spells the text in upper case,
  // the service may not), or by its text when it gives no id.
  const bool same = id != 0 ? id == m_fieldsOfId : idText == m_fieldsOf;
  if (same) return;
  ForgetUserFields();
  m_fieldsOfId = id;
  m_fieldsOf = idText;
}

void CUser::InitialInstance() {
  m_errorCode = USER_ERROR_NONE;
  m_current = nullptr;
  ForgetUserFields();
}

void CUser::TakeOverUser(unsigned long long id, const std::string& idText) {
  FieldsFor(id, idText);
  m_userId = id;
  m_userIdText = idText;
}

int CUser::Initialize() {
  InitialInstance();
  m_userId = 0;
  return 0;
}

int CUser::SetUserServiceInfo(_ServiceInfo** endpoints) {
  if (endpoints == nullptr || endpoints[0] == nullptr) {
    m_errorCode = USER_ERROR_NO_SERVICE;
    return USER_ERROR_NO_SERVICE;
  }
  const _ServiceInfo& first = *endpoints[0];
  m_own = _ServiceInfo{};
  std::snprintf(m_own.name, sizeof m_own.name, "%s", first.name);
  std::snprintf(m_own.server, sizeof m_own.server, "%s", first.server);
  std::snprintf(m_own.url, sizeof m_own.url, "%s", first.url);
  m_own.address = first.address;
  m_own.port = first.port;
  m_current = nullptr;
  // A new list starts a new walk; the old entries go with it.
  m_failover = CRandomServerMgr();
  return m_failover.InitRandomServer(endpoints) ? 0 : -1;
}

std::string CUser::BuildLoginBody(const std::string& userName, const std::string& password, int affiliate) {
  // Values are escaped for the XML and then for the form decoding the
  // server applies to the body; the rest of the body goes as it is.
  // The body grows without leaving copies of the password behind.
  std::string body = "xmltext=<X_RD_LOGIN event=\"rdLoginRequest\" docver=\"2.0\">\t\t\t\t\t\t  <USERNAME>";
  qeb::account::AppendFormValue(body, userName);
  qeb::account::AppendWiped(body, "</USERNAME><PASSWORD>");
  qeb::account::AppendFormValue(body, password);
  qeb::account::AppendWiped(body, "</PASSWORD><AFF>" + std::to_string(affiliate) + "</AFF></X_RD_LOGIN>");
  // A cut body would not be a document: refuse it rather than send it.
  if (body.size() >= kMaxBody) {
    qeb::account::Wipe(body);
    return {};
  }
  return body;
}

int CUser::Login(std::string userName, std::string password, CAppInfo* appInfo, bool) {
  if (userName.empty() || password.empty() || appInfo == nullptr) {
    qeb::account::Wipe(password);
    return -1;
  }
  std::string body = BuildLoginBody(userName, password, appInfo->affiliate);
  if (body.empty()) {
    qeb::account::Wipe(password);
    return -1;
  }
  if (m_current == nullptr) {
    m_current = m_failover.GetNextServer();
    if (m_current == nullptr) m_current = &m_own;
  }
  auto http = std::make_unique<CHttpObjectEx>();
  http->SetBreakCheck(&qeb::account::RequestsBrokenOff);
  int result = -1;
  while (m_current != nullptr) {
    if (qeb::account::RequestsBrokenOff()) break;  // the process is ending
    // Without a host there is nothing to post to.
    if (m_current->server[0] != '\0') {
      if (http->Initialize(nullptr, kRecvKb) != 0) {
        result = -1;
        break;
      }
      http->SetUserAgent(appInfo->userAgent);
      http->SetPostFields(body.c_str());
      char url[512];
      std::snprintf(url, sizeof url, "https://%s:%d%s", m_current->server, m_current->port, m_current->url);
      if (http->DoPost(url, VERIFY_PEER_AND_HOST) == 0) {
        result = ParseLoginResult(http->GetContent(), http->GetContentLen());
        if (result == 0) {
          m_userName = userName;
          qeb::account::Wipe(m_password);
          m_password = password;
        }
        break;
      }
    }
    m_current = m_failover.GetNextServer();
  }
  http.reset();
  qeb::account::Wipe(body);
  qeb::account::Wipe(password);
  return result;
}

int CUser::ParseLoginResult(const char* content, unsigned length) {
  CXml xml;
  if (content == nullptr || !xml.LoadXml(content, length)) return -1;
  auto root = xml.GetRoot();
  const char* result = root ? root->GetAttribute("result") : nullptr;
  if (result == nullptr || std::strcmp(root->GetName(), "X_RD_LOGIN_RESPONSE") != 0) {
    m_errorCode = USER_ERROR_NOT_LOGIN;
    return m_errorCode;
  }
  if (std::strcmp(result, "failure") == 0) {
    m_errorCode = root->GetChild("MESSAGE") ? USER_ERROR_MESSAGE : USER_ERROR_REFUSED;
    return m_errorCode;
  }
  if (std::strcmp(result, "success") != 0) {
    m_errorCode = USER_ERROR_NOT_LOGIN;
    return m_errorCode;
  }
  auto idNode = root->GetChild("USERID");
  unsigned long long id = 0;
  const char* idText = idNode ? idNode->GetValue() : nullptr;
  // A text of value 0 (empty, "0", no hex digit at the end) names nobody:
  // taken, the account would name no user while the channel list and the
  // stream still name the one signed in. Like any refusal it changes only
  // the error code.
  if (!idNode || !ReadUserId(idText != nullptr ? idText : "", &id) || id == 0) {
    m_errorCode = USER_ERROR_REFUSED;
    return m_errorCode;
  }
  m_userIdText = idText != nullptr ? idText : "";
  m_userId = id;
  // The answer carries only some fields: another user's must not fill the
  // rest.
  FieldsFor(m_userId, m_userIdText);
  if (root->GetChild("ALIAS")) m_alias = TextOf(root.get(), "ALIAS");
  if (root->GetChild("TOKEN")) {
    qeb::account::Wipe(m_token);
    m_token = TextOf(root.get(), "TOKEN");
  }
  m_recording = TextOf(root.get(), "PVR") == "T";
  if (auto u1 = root->GetChild("U1"); u1 && u1->GetValue() != nullptr) {
    m_u1 = qeb::account::Decimal(u1->GetValue());
  }
  if (auto u2 = root->GetChild("U2"); u2 && u2->GetValue() != nullptr) {
    int v = qeb::account::Decimal(u2->GetValue());
    m_u2Code = v == 0 ? 3 : v == 1 ? 2 : 6;
  }
  if (root->GetChild("T")) m_tText = TextOf(root.get(), "T");
  return 0;
}

void CUser::CopyAccount(const CUser& o) {
  if (&o == this) return;
  m_errorCode = o.m_errorCode;
  m_userId = o.m_userId;
  qeb::account::Wipe(m_token);
  m_token = o.m_token;
  m_alias = o.m_alias;
  m_userName = o.m_userName;
  qeb::account::Wipe(m_password);
  m_password = o.m_password;
  m_userIdText = o.m_userIdText;
  m_recording = o.m_recording;
  m_spare = o.m_spare;
  m_tText = o.m_tText;
  m_u1 = o.m_u1;
  m_u2Code = o.m_u2Code;
  m_fieldsOfId = o.m_fieldsOfId;
  m_fieldsOf = o.m_fieldsOf;
}

int CUser::Logout() {
  m_userName.clear();
  qeb::account::Wipe(m_password);
  m_alias.clear();
  m_userIdText.assign(1, '0');  // GCC 12 at -O3 warns falsely on assigning a literal
  m_userId = 0;
  m_spare.clear();
  return 0;
}
