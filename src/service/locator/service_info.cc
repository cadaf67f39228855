/*
 * Holds the process-wide resolver and random-number hooks behind one mutex, the fail-over index
 * order over a server list, and the endpoint records' setters and XML parsing. Resolve and
 * NextRandom copy the installed function under the mutex and call it outside, so a slow hook never
 * holds the lock; an empty function falls back to the system lookup or the C library generator.
 * CRandomServerMgr keeps copies of a null-terminated endpoint list and steps through them with its
 * own FailoverWalk.
 */
#include "service/locator/service_info.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/net_tool.h"
#include "base/xml.h"

namespace qeb::service {
namespace {

std::mutex g_seamMutex;
Resolver g_resolver;
RandomSource g_random;

}  // namespace

Resolver SetResolver(Resolver resolver) {
  std::lock_guard<std::mutex> lock(g_seamMutex);
  Resolver old = std::move(g_resolver);
  g_resolver = std::move(resolver);
  return old;
}

bool Resolve(const char* host, std::uint32_t* addr) {
  if (host == nullptr || *host == '\0' || addr == nullptr) return false;
  Resolver r;
  {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    r = g_resolver;
  }
  if (r) return r(host, addr);
  unsigned int a = 0;
  if (CNetTool::_HostaddrByName(host, &a) != 0) return false;
  *addr = a;
  return true;
}

RandomSource SetRandomSource(RandomSource source) {
  std::lock_guard<std::mutex> lock(g_seamMutex);
  RandomSource old = std::move(g_random);
  g_random = std::move(source);
  return old;
}

unsigned NextRandom() {
  RandomSource r;
  {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    r = g_random;
  }
  if (r) return r();
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  return static_cast<unsigned>(std::rand());
}

// Worked order for n = 5 with NextRandom returning 7: primary 1, start 2 + 7 % 3 = 3, then 4, wrap
// to 2, back at 3 so the default 0, then -1 for good. With n = 1 the order is 0, -1; with n = 2 it
// is 1, 0, -1.
int FailoverWalk::Next(int n) {
  if (n <= 0 || m_current == 0) return -1;
  if (m_current < 0) {
    m_current = n >= 2 ? 1 : 0;
    return m_current;
  }
  if (m_current == 1) {
    if (n >= 3) {
      m_start = 2 + static_cast<int>(NextRandom() % static_cast<unsigned>(n - 2));
      m_current = m_start;
    } else {
      m_current = 0;
    }
    return m_current;
  }
  // Inside the secondaries: wrap from the last back to the first; coming
  // round to the start again means every secondary has been tried.
  if (m_start < 2 || m_start >= n) return -1;
  int next = (m_current + 1) % n;
  if (next == 0) next = 2;
  if (next == m_start) {
    m_current = 0;
    m_start = -1;
    return 0;
  }
  m_current = next;
  return next;
}

}  // namespace qeb::service

namespace {

// snprintf cuts the text to size - 1 characters and always terminates it; a null source gives an
// empty text.
void CopyCut(char* dst, std::size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// Leading decimal digits as atoi reads them, without its overflow trap.
bool ParseLong(const char* text, long long* out) {
  if (text == nullptr) return false;
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  // An out-of-range number is pinned to the long long limit of its sign; text without digits reads
  // as 0 and still succeeds, so only a null attribute fails.
  if (errno == ERANGE) v = v < 0 ? LLONG_MIN : LLONG_MAX;
  *out = v;
  return true;
}

}  // namespace

void CServiceInfo::SetServiceInfo(const char* n, const char* s, const char* u, std::uint16_t p,
                                  std::uint32_t a) {
  CopyCut(name, sizeof name, n);
  CopyCut(server, sizeof server, s);
  CopyCut(url, sizeof url, u);
  port = p;
  address = a;
  // A server text with no address is resolved now; when the lookup fails, the address stays 0.
  if (address == 0 && server[0] != '\0') qeb::service::Resolve(server, &address);
}

bool CServiceInfo::SetServiceInfo(const _ServiceInfo* record) {
  if (record == nullptr) return false;
  SetServiceInfo(record->name, record->server, record->url, record->port, record->address);
  return true;
}

bool CServiceInfo::ParseInfo(CXmlNode* node) {
  if (node == nullptr) return false;
  const char* s = node->GetAttribute("server");
  if (s == nullptr) return false;
  const char* p = node->GetAttribute("port");
  long long portValue = 0;
  if (!ParseLong(p, &portValue)) return false;
  const char* u = node->GetAttribute("url");
  CopyCut(server, sizeof server, s);
  port = static_cast<std::uint16_t>(portValue);
  CopyCut(url, sizeof url, u);
  // The address is cleared before the lookup, so a failed lookup leaves 0 rather than the previous
  // server's address.
  address = 0;
  qeb::service::Resolve(server, &address);
  return true;
}

bool CChannelServiceInfo::ParseInfo(CXmlNode* node) {
  if (!CServiceInfo::ParseInfo(node)) return false;
  // "word:/static;word:/dynamic"
  std::string u(url);
  // With url "a:/static;b:/dynamic", p1 = 1 and p2 = 9 give "/static", and the colon at 11 gives
  // "/dynamic"; without both a colon and a later semicolon, the paths keep their earlier values.
  std::size_t p1 = u.find(':');
  std::size_t p2 = p1 == std::string::npos ? std::string::npos : u.find(';', p1);
  if (p1 != std::string::npos && p2 != std::string::npos) {
    m_staticUrl = u.substr(p1 + 1, p2 - p1 - 1);
    std::size_t p3 = u.find(':', p2);
    if (p3 != std::string::npos) m_dynamicUrl = u.substr(p3 + 1);
  }
  long long r = 0;
  // Absent or out-of-range values keep the current interval, which is 300000 unless set before.
  if (ParseLong(node->GetAttribute("refreshsubscrib"), &r) && r >= 1 && r <= 2147483646) {
    m_refreshSubscribe = static_cast<std::uint32_t>(r);
  }
  return true;
}

void CChannelServiceInfo::SetServiceInfoEx(const std::string& staticPath, const std::string& dynamicPath) {
  m_staticUrl = staticPath;
  m_dynamicUrl = dynamicPath;
}

CServiceInfo* CServiceConfigT::GetSecondary(int i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= secondaries.size()) return nullptr;
  return secondaries[static_cast<std::size_t>(i)].get();
}

bool CRandomServerMgr::InitRandomServer(_ServiceInfo* const* list) {
  if (list == nullptr) return false;
  bool added = false;
  for (; *list != nullptr; ++list) {
    CServiceInfo copy;
    copy.SetServiceInfo(*list);  // resolves when the address is 0
    m_servers.push_back(copy);
    added = true;
  }
  return added;
}

// The returned pointer points into m_servers, so it lasts only until InitRandomServer grows the
// vector again.
const CServiceInfo* CRandomServerMgr::GetNextServer() {
  int i = m_walk.Next(static_cast<int>(m_servers.size()));
  return i < 0 ? nullptr : &m_servers[static_cast<std::size_t>(i)];
}
