// The signed-in service account, held in memory for the whole process.
//
// The front end gives it the "User Service" endpoints at start-up, signs
// the user in with Login and out with Logout, and reads the account's
// fields. Sign-in is one XML request posted over HTTPS (certificates are
// checked unless the [tls] settings say otherwise); the answer is an XML
// record of the account.
//
// Threads: one thread at a time per record. The front end signs in on a
// record of its request thread and hands the outcome to the process-wide
// record on the main thread: the whole account after a sign-in that
// succeeded (CopyAccount), only the error code after one that did not. The
// post takes the HTTP client's process-wide mutex, so a sign-in waits while
// another interruptible transfer of the process runs.
#pragma once

#include <cstdint>
#include <string>

#include "service/app_info.h"
#include "service/locator/service_info.h"

// Login results beyond 0 (signed in) and -1 (not sent, or no usable
// answer); also kept as the error code.
enum UserError : int {
  USER_ERROR_NONE = 0,
  USER_ERROR_NO_SERVICE = 8,  // no "User Service" endpoint was given
  USER_ERROR_NOT_LOGIN = 9,   // not a sign-in answer
  USER_ERROR_MESSAGE = 10,    // refused, with a MESSAGE
  USER_ERROR_REFUSED = 11,    // refused without MESSAGE, or no usable USERID
};

class CUser {
 public:
  // The whole sign-in body is kept below this many characters.
  static constexpr std::size_t kMaxBody = 500;

  CUser() = default;
  ~CUser();
  CUser(const CUser&) = delete;
  CUser& operator=(const CUser&) = delete;

  int Initialize();
  void InitialInstance();
  int UnInitialize() { return 0; }

  // 8 for a null list or a null first entry; -1 when the fail-over list
  // refuses the list; 0 otherwise.
  int SetUserServiceInfo(_ServiceInfo** endpoints);

  // 0 signed in; -1 when the name or the password is empty, the identity is
  // missing, the body would not fit, the HTTP client cannot be set up, no
  // server answered or the answer is not XML; else 9, 10 or 11.
  int Login(std::string userName, std::string password, CAppInfo* appInfo, bool unused = false);
  int Logout();

  // Reads a sign-in answer into the account (0, -1, 9, 10 or 11). Only 0
  // changes the account, and only with a user id other than 0; a refusal
  // changes the error code alone. Public for the tests and the fuzz
  // target; Login calls it.
  int ParseLoginResult(const char* content, unsigned length);

  unsigned long long GetUserID() const { return m_userId; }
  std::string GetUserStrID() const { return m_userIdText; }
  std::string GetUserName() const { return m_userName; }
  std::string GetPassword() const { return m_password; }
  std::string GetToken() const { return m_token; }
  std::string GetAlias() const { return m_alias; }
  std::string GetT() const { return m_tText; }
  int GetErrorCode() const { return m_errorCode; }
  int GetU1() const { return m_u1; }
  int GetU2Code() const { return m_u2Code; }
  bool IsRecordingFlagSet() const { return m_recording; }
  // Recording is offered to every account, whatever the service says.
  bool IsPVRAllowed() const { return true; }
  // The server the next Login starts with (null before the first).
  const _ServiceInfo* GetCurrentServer() const { return m_current; }

  void SetUserID(unsigned long long id) { m_userId = id; }
  void SetUserStrID(std::string id) { m_userIdText = std::move(id); }
  // The guide page's hand-over names the user without a sign-in here.
  void SetAlias(std::string alias) { m_alias = std::move(alias); }
  void SetUserName(std::string name) { m_userName = std::move(name); }
  // The error code of a sign-in made on another record.
  void SetErrorCode(int code) { m_errorCode = code; }
  // Takes over every field of `other`'s account (not its servers): a
  // sign-in run on another record reaches this one so.
  void CopyAccount(const CUser& other);
  // The guide page's hand-over names a user signed in elsewhere: id and id
  // text become that user's. Another user than the one whose fields the
  // account holds starts from none of them (token, alias, name, password,
  // T, U1, U2, recording flag): nothing of one user goes to another.
  void TakeOverUser(unsigned long long id, const std::string& idText);

  // The body Login posts for these arguments; empty when it would not fit.
  static std::string BuildLoginBody(const std::string& userName, const std::string& password,
                                    int affiliate);

 private:
  int m_errorCode = 0;
  _ServiceInfo m_own{};                    // copy of the first endpoint
  const _ServiceInfo* m_current = nullptr;  // m_own or an entry of m_failover
  CRandomServerMgr m_failover;
  unsigned long long m_userId = 0;
  std::string m_token;
  std::string m_alias;
  std::string m_userName;
  std::string m_password;
  std::string m_userIdText;
  bool m_recording = false;
  std::string m_spare;
  std::string m_tText;
  int m_u1 = 0;
  int m_u2Code = 1;
  // The user the fields above came from (id and id text); kept by Logout
  // (which keeps the token and the T text), so that a sign-in of the same
  // user may keep them and one of another user starts afresh.
  unsigned long long m_fieldsOfId = 0;
  std::string m_fieldsOf;

  // Empties the fields that belong to one user (not the error code, the
  // servers or the user id).
  void ForgetUserFields();
  // Starts the fields afresh unless they are this user's.
  void FieldsFor(unsigned long long id, const std::string& idText);
};
