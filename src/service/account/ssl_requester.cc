/*
 * Posts an enciphered request to one server after another of the fail-over list until a POST
 * completes, then hands the answer to the virtual ParseResult. A sharing requester works on its
 * owner's server record and list, and writes back the server that answered, so the owner's next
 * sharing requester starts there. ParseHeader sets the status from the answer's root.
 * ParseErrorCode turns ERROR ids into message keys for requesters that have a prefix.
 */
#include "service/account/ssl_requester.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/evp_encrypt.h"
#include "base/http_object.h"
#include "base/key_mgr.h"
#include "base/string_tool.h"
#include "service/account/account_text.h"
#include "service/account/request_break.h"

namespace {
constexpr unsigned long kRecvKb = 512;
}  // namespace

CSSLRequester::CSSLRequester() { Init(); }

// A sharing requester starts as unexpected and owns nothing; it uses only the owner's record and
// list.
CSSLRequester::CSSLRequester(CSSLRequester* shared) {
  if (shared == nullptr) {
    Init();
    return;
  }
  m_shared = shared;
  m_server = shared->m_server;
  m_current = shared->m_current;
  m_failover = shared->m_failover;
  m_status = SSL_STATUS_UNEXPECTED;
}

CSSLRequester::~CSSLRequester() = default;

void CSSLRequester::Init() {
  m_ownServer = std::make_unique<_ServiceInfo>();
  m_ownFailover = std::make_unique<CRandomServerMgr>();
  m_server = m_ownServer.get();
  m_failover = m_ownFailover.get();
  m_current = nullptr;
  m_status = SSL_STATUS_SUCCESS;
}

// For a sharing requester this rewrites the owner's record and list, which every other requester
// sharing that owner also uses.
int CSSLRequester::SetUserServiceInfo(_ServiceInfo** endpoints) {
  if (endpoints == nullptr || endpoints[0] == nullptr) {
    m_status = SSL_STATUS_NO_SERVER;
    return 1;
  }
  const _ServiceInfo& first = *endpoints[0];
  *m_server = _ServiceInfo{};
  std::snprintf(m_server->name, sizeof m_server->name, "%s", first.name);
  std::snprintf(m_server->server, sizeof m_server->server, "%s", first.server);
  std::snprintf(m_server->url, sizeof m_server->url, "%s", first.url);
  m_server->address = first.address;
  m_server->port = first.port;
  // With no current server, the next SendRequest starts over from the new list's first pick.
  m_current = nullptr;
  // A new list starts a new walk.
  *m_failover = CRandomServerMgr();
  return m_failover->InitRandomServer(endpoints) ? 0 : -1;
}

void CSSLRequester::EncryptMessage(std::string& text) {
  unsigned char key[CKeyMgr::kKeySize];
  // Without key 'N' the text stays as it was, and that is how callers tell that enciphering
  // failed.
  if (CKeyMgr::GetInstance()->GetKeyByTag('N', key, sizeof key) != 0) return;
  std::vector<unsigned char> cipher(text.size() * 2 + 128);
  CEvpEncrypt evp;
  int n = -1;
  if (evp.Initialize("aes-256-cbc", key, sizeof key, 1) == 0) {
    n = evp.CryptData(text.data(), static_cast<int>(text.size()), cipher.data());
  }
  OPENSSL_cleanse(key, sizeof key);
  if (n <= 0) return;
  // Two hex digits per cipher byte, plus one spare byte that is cut off after the conversion.
  std::string hex(static_cast<std::size_t>(n) * 2 + 1, '\0');
  CStringTool::StringToHEX(reinterpret_cast<const char*>(cipher.data()), hex.data(), static_cast<unsigned>(n));
  hex.resize(static_cast<std::size_t>(n) * 2);
  OPENSSL_cleanse(text.data(), text.size());
  text = std::move(hex);
}

bool CSSLRequester::SendRequest(std::string& body, CAppInfo* appInfo) {
  // Failure until an answer says otherwise.
  m_status = SSL_STATUS_UNEXPECTED;
  if (appInfo == nullptr) return false;
  // Only a requester without a current server picks one. An empty pick falls back to the copy of
  // the first endpoint.
  if (m_current == nullptr) {
    m_current = m_failover->GetNextServer();
    if (m_current == nullptr) m_current = m_server;
  }
  CHttpObject http;
  if (http.Initialize(nullptr, kRecvKb) != 0) return false;
  http.SetBreakCheck(&qeb::account::RequestsBrokenOff);
  // A failed POST or a record without a host moves on to the next server. The loop ends on a
  // completed POST, on a break-off, or when the list gives no more servers.
  while (m_current != nullptr) {
    if (qeb::account::RequestsBrokenOff()) return false;  // the process is ending
    // A record that names no host has nothing to post to.
    if (m_current->server[0] != '\0') {
      http.SetUserAgent(appInfo->userAgent);
      http.SetPostFields(body.c_str());
      char url[512];
      std::snprintf(url, sizeof url, "https://%s:%d%s", m_current->server, m_current->port, m_current->url);
      // A completed POST ends the walk even when the answer is a refusal; ParseResult then decides
      // whether it is a success.
      if (http.DoPost(url, VERIFY_PEER_AND_HOST) == 0) {
        // Later requesters start here instead of moving the shared walk on
        // past a server that works.
        if (m_shared != nullptr) m_shared->m_current = m_current;
        ParseResult(http.GetContent(), http.GetContentLen());
        return m_status == SSL_STATUS_SUCCESS;
      }
    }
    m_current = m_failover->GetNextServer();
  }
  // Nobody answered; without any server it was never sent.
  if (m_server->server[0] == '\0') m_status = SSL_STATUS_NO_SERVER;
  return false;
}

int CSSLRequester::ParseHeader(const char* content, unsigned length, std::string root) {
  // Example: with root "X_GET_CC_RESPONSE", <X_GET_CC_RESPONSE result="success"> gives 0; a
  // different root name or result value gives 2.
  if (content == nullptr || !m_answer.LoadXml(content, length)) return -1;
  auto node = m_answer.GetRoot();
  const char* result = node ? node->GetAttribute("result") : nullptr;
  if (result != nullptr && root == node->GetName()) {
    if (std::strcmp(result, "failure") == 0) {
      m_status = SSL_STATUS_FAILURE;
      return m_status;
    }
    if (std::strcmp(result, "success") == 0) {
      m_status = SSL_STATUS_SUCCESS;
      return m_status;
    }
  }
  m_status = SSL_STATUS_UNEXPECTED;
  return m_status;
}

void CSSLRequester::ParseErrorCode() {
  m_errors.clear();
  if (m_prefix.empty()) return;
  auto root = m_answer.GetRoot();
  auto errors = root ? root->GetChild("ERRORS") : nullptr;
  if (!errors) return;
  auto kids = errors->GetChildren();
  // Example: prefix "IDS_CREATE_ACCOUNT_EC" and <ERROR id="12">Taken</ERROR> give code 12, key
  // "IDS_CREATE_ACCOUNT_EC12" and text "Taken". Children not named ERROR, or without an id, are
  // skipped.
  for (unsigned i = 0; kids && i < kids->GetCount(); ++i) {
    auto e = kids->GetItem(i);
    if (!e || std::strcmp(e->GetName(), "ERROR") != 0) continue;
    const char* id = e->GetAttribute("id");
    if (id == nullptr) continue;
    ResponseError r;
    r.code = qeb::account::Decimal(id);
    r.key = m_prefix + id;
    const char* text = e->GetValue();
    r.text = text != nullptr ? text : "";
    m_errors.push_back(std::move(r));
  }
}

// The base keeps the status SendRequest set (unexpected), so only an override can report success.
int CSSLRequester::ParseResult(const char*, unsigned) { return m_status; }
