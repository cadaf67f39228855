// The process-wide directory of the service's servers.
//
// Sixteen named services, each with a default endpoint (from settings),
// and, after one enciphered exchange with the locator server, a primary
// and secondaries; clients take null-terminated server lists from here.
// Everything that changes the locator runs on one thread during start-up;
// afterwards its lists are only read (from any thread).
//
// Settings, section [service] (each host may carry ":port"):
//   locator_host (locator.ostrilon.net), locator_path (/svc/sl), and one
//   <role>_host per default server, see kDefaults in the source. An empty
//   <role>_host leaves its services without a built-in endpoint (their
//   lists then exist only once the locator names a primary); an empty
//   locator_host leaves the locator unasked.
// The locator key is [keys] program_key.
//
// [tls] account_host_suffixes (comma-separated; default: the domains, last
// two labels, of the default "User Service", "Subscribe Service" and
// "Pullout Signin" hosts, addresses giving none; empty: any host): sign-in
// and account endpoints of the locator's answer outside these are refused,
// so those services keep their defaults.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/evp_encrypt.h"
#include "base/http_object.h"
#include "service/app_info.h"
#include "service/locator/service_info.h"

struct _LocaleInfo {
  std::string country;
  std::string language = "en-us";
  char localeS[40] = {};  // nothing fills these two
  char localeC[40] = {};
};

class CServiceLocator {
 public:
  static constexpr int kServiceCount = 16;
  static const char* const kServiceNames[kServiceCount];

  CServiceLocator();
  ~CServiceLocator();
  CServiceLocator(const CServiceLocator&) = delete;
  CServiceLocator& operator=(const CServiceLocator&) = delete;

  bool Initialize(const _ServiceInfo* locator, const CAppInfo* app);
  // One exchange with the locator server; true when an answer was applied.
  bool Update();

  _ServiceInfo** GetServiceInfoList(const char* name);
  CServiceConfigT* GetServiceCfg(const char* name);
  CServiceInfo* GetServiceInfo(const char* name, int type);
  int GetRandomSencodary(const CServiceConfigT* cfg) const;
  const _LocaleInfo& GetLocaleInfo() const { return m_locale; }
  const _ServiceInfo& GetLocatorInfo() const { return m_locator; }
  bool SetLocator(const char* server, std::uint16_t port, const char* url);
  bool AddServicefInfo(std::unique_ptr<CServiceInfo> endpoint, int type);
  int CreateServiceInfoList(const char* name);
  void RemoveAll();

  // The two halves of Update, public for tests and fuzzing.
  int RequstSLInfo(const _ServiceInfo* locator);
  int UpdateServerInfo(const char* text, int length);

  // Index of a service name, -1 when it is not one of the sixteen.
  static int IndexOf(const char* name);

  // The host of a service's built-in endpoint: its [service] <role>_host
  // setting without the port, or the built-in default when the setting is
  // absent; empty for an empty setting or an unknown name.
  static std::string DefaultHost(const char* name);

  // Whether sign-in and account requests may go to this host.
  bool IsAccountHost(const char* host) const;

  // The request text of the last RequstSLInfo (plain), for tests.
  const std::string& LastRequestText() const { return m_lastRequest; }

 private:
  bool ParseServiceInfo(CXmlNode* service);

  const CAppInfo* m_app = nullptr;
  _LocaleInfo m_locale;
  std::vector<std::string> m_names;
  CServiceInfo m_locator;
  std::map<int, std::unique_ptr<CServiceConfigT>> m_configs;
  std::map<int, std::vector<_ServiceInfo*>> m_lists;
  CHttpObjectEx m_http;
  unsigned char m_key[32] = {};
  CEvpEncrypt m_cipher;
  std::string m_lastRequest;
  std::vector<std::string> m_accountSuffixes;  // lower case; empty: any host
};
