// The common base of the account requests to the "Subscribe Service".
//
// A request is an XML text enciphered with AES-256-CBC under key 'N' (zero
// IV), sent as "xmltext=" and upper-case hexadecimal by an HTTPS POST to the
// first server of the fail-over list that answers; the answer is plain XML
// whose root is named after the request and carries a result attribute.
// Refusals may list error ids, which become message keys for the front
// end's string table.
//
// The front end keeps one requester made with the default constructor for
// the whole process (it owns the server record and the fail-over list) and
// makes one sharing requester per request over it.
//
// Threads: requests run on the front end's main thread and block it; they
// use a plain HTTP client, so they do not wait for the process-wide mutex
// of the interruptible client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/xml.h"
#include "service/app_info.h"
#include "service/locator/service_info.h"

enum SSLRequesterStatus : int {
  SSL_STATUS_SUCCESS = 0,
  SSL_STATUS_NO_SERVER = 1,   // no server list was given
  SSL_STATUS_UNEXPECTED = 2,  // no answer, or not the expected answer
  SSL_STATUS_FAILURE = 3,     // the service answered "failure"
};

struct ResponseError {
  int code = 0;      // the id attribute as a decimal number
  std::string key;   // error-key prefix + the id text
  std::string text;  // the ERROR element's text
};

class CSSLRequester {
 public:
  CSSLRequester();
  // Shares `shared`'s server record and fail-over list and starts from its
  // current server; the server that answers becomes `shared`'s current
  // server, so the next requester goes straight to it. `shared` must
  // outlive this requester. Without one, owns its own like the default
  // constructor.
  explicit CSSLRequester(CSSLRequester* shared);
  virtual ~CSSLRequester();
  CSSLRequester(const CSSLRequester&) = delete;
  CSSLRequester& operator=(const CSSLRequester&) = delete;

  // 0; -1 when the fail-over list refuses the list; 1 (and status 1) for a
  // null list or a null first entry.
  int SetUserServiceInfo(_ServiceInfo** endpoints);

  // Replaces the text by the upper-case hexadecimal of its ciphertext; left
  // as it was when enciphering fails.
  static void EncryptMessage(std::string& text);

  // Posts the body and parses the answer with ParseResult; true when the
  // status is 0 afterwards. The status is "unexpected" until an answer says
  // otherwise, so a request nobody answered never reports success.
  bool SendRequest(std::string& body, CAppInfo* appInfo);

  // -1 when the content is not XML (status unchanged), else the new status.
  int ParseHeader(const char* content, unsigned length, std::string root);
  void ParseErrorCode();
  std::unique_ptr<CXmlNode> GetRoot() { return m_answer.GetRoot(); }

  virtual int ParseResult(const char* content, unsigned length);

  int GetStatus() const { return m_status; }
  const std::vector<ResponseError>& GetErrors() const { return m_errors; }
  // The server the next request starts with (null before the first).
  const _ServiceInfo* GetCurrentServer() const { return m_current; }

 protected:
  CXml m_answer;
  int m_status = SSL_STATUS_SUCCESS;
  std::vector<ResponseError> m_errors;
  std::string m_prefix;

 private:
  void Init();

  _ServiceInfo* m_server = nullptr;          // the first endpoint's copy
  const _ServiceInfo* m_current = nullptr;   // *m_server or an entry of *m_failover
  CRandomServerMgr* m_failover = nullptr;
  CSSLRequester* m_shared = nullptr;         // told the server that answered
  // Set only for a requester that owns its server state.
  std::unique_ptr<_ServiceInfo> m_ownServer;
  std::unique_ptr<CRandomServerMgr> m_ownFailover;
};
