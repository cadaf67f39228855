// Endpoint records of the service's servers and the fail-over walk over a
// server list.
//
// A server list is a null-terminated array of _ServiceInfo pointers:
// element 0 the built-in default, 1 the primary, then the secondaries. The
// walk tries the primary, every secondary once starting from a random one
// and wrapping, the default, and then nothing for good.
//
// No locks here: the locator writes its records during start-up and only
// reads them afterwards; each CRandomServerMgr belongs to one requester.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CXmlNode;

struct _ServiceInfo {
  char name[64] = {};
  char server[128] = {};
  std::uint32_t address = 0;  // IPv4, network order; 0 = not resolved
  std::uint16_t port = 0;
  char url[256] = {};
};

enum _ServiceConfigType { SERVICE_CONFIG_DEFAULT = 0, SERVICE_CONFIG_PRIMARY = 1, SERVICE_CONFIG_SECONDARY = 2 };

namespace qeb::service {

// Host text to IPv4 address (network order); false when it names none.
// Tests install their own so that no name ever goes to DNS.
using Resolver = std::function<bool(const char* host, std::uint32_t* addr)>;
// Returns the previous resolver; an empty function restores the default.
Resolver SetResolver(Resolver resolver);
bool Resolve(const char* host, std::uint32_t* addr);

// Random numbers for the fail-over start. The default seeds the C
// library's generator with the time and draws from it.
using RandomSource = std::function<unsigned()>;
RandomSource SetRandomSource(RandomSource source);
unsigned NextRandom();

// The fail-over order over n entries (0 default, 1 primary, 2.. n-1
// secondaries), shared by every walker of a server list.
class FailoverWalk {
 public:
  // The next index, or -1 when the order is exhausted.
  int Next(int n);
  int current() const { return m_current; }
  int start() const { return m_start; }

 private:
  int m_current = -1;  // -1 before the first call, 0 once exhausted
  int m_start = -1;    // random start among the secondaries, -1 when none
};

}  // namespace qeb::service

class CServiceInfo : public _ServiceInfo {
 public:
  CServiceInfo() = default;
  virtual ~CServiceInfo() = default;
  CServiceInfo(const CServiceInfo&) = default;
  CServiceInfo& operator=(const CServiceInfo&) = default;

  // Copies the texts (cut to fit), the port and the address; an address of
  // 0 with a server text is resolved (a blocking lookup for names).
  void SetServiceInfo(const char* name, const char* server, const char* url, std::uint16_t port,
                      std::uint32_t address);
  bool SetServiceInfo(const _ServiceInfo* record);
  const _ServiceInfo& GetServiceInfo() const { return *this; }

  // Attributes "server" and "port" (required) and "url"; the name stays.
  virtual bool ParseInfo(CXmlNode* node);
};

class CChannelServiceInfo : public CServiceInfo {
 public:
  static constexpr std::uint32_t kDefaultRefresh = 300000;

  CChannelServiceInfo() = default;
  CChannelServiceInfo(const CChannelServiceInfo&) = default;
  CChannelServiceInfo& operator=(const CChannelServiceInfo&) = default;

  // The base fields, then the static and dynamic paths split out of the
  // url ("word:/static;word:/dynamic") and "refreshsubscrib".
  bool ParseInfo(CXmlNode* node) override;
  void SetServiceInfoEx(const std::string& staticPath, const std::string& dynamicPath);
  const std::string& GetStaticUrl() const { return m_staticUrl; }
  const std::string& GetDynamicUrl() const { return m_dynamicUrl; }
  std::uint32_t GetSubscribeRefreshTime() const { return m_refreshSubscribe; }

 private:
  std::uint32_t m_refreshSubscribe = kDefaultRefresh;
  std::string m_staticUrl = "/list/all";
  std::string m_dynamicUrl = "/list/live";
};

// One service's endpoints; owns them all.
class CServiceConfigT {
 public:
  std::uint32_t refresh = 0;  // from the locator's answer; nothing reads it
  std::unique_ptr<CServiceInfo> defaultInfo;
  std::unique_ptr<CServiceInfo> primary;
  std::vector<std::unique_ptr<CServiceInfo>> secondaries;

  CServiceInfo* GetSecondary(int i) const;
  void RemoveAll() { secondaries.clear(); }
};

class CRandomServerMgr {
 public:
  // Appends a copy of every endpoint of a null-terminated list (resolving
  // copies whose address is 0); false for a null list or when none was
  // added.
  bool InitRandomServer(_ServiceInfo* const* list);
  // The next endpoint in fail-over order, null once exhausted.
  const CServiceInfo* GetNextServer();

 private:
  std::vector<CServiceInfo> m_servers;
  qeb::service::FailoverWalk m_walk;
};
