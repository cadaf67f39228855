#include "base/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/host_lookup_internal.h"
#include "base/startup_break.h"

namespace qeb {

namespace {

std::atomic<bool> g_abandoned{false};
std::atomic<lookup_internal::Resolver> g_resolver{nullptr};

// How often a waiting caller looks whether the answer is still wanted.
constexpr std::chrono::milliseconds kLook{50};

bool GivenUp() { return g_abandoned.load() || qeb::startup::BrokenOff(); }

std::vector<std::uint32_t> SystemResolve(const std::string& name, std::size_t capacity) {
  std::vector<std::uint32_t> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type, so each address is listed once rather than per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return out;
  for (addrinfo* p = res; p != nullptr && out.size() < capacity; p = p->ai_next) {
    if (p->ai_family != AF_INET || p->ai_addrlen < sizeof(sockaddr_in)) continue;
    out.push_back(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
  }
  freeaddrinfo(res);
  return out;
}

// What the lookup thread and its caller share; the last of the two to let
// go frees it, so a caller that walked away leaves nothing dangling.
struct Pending {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<std::uint32_t> addresses;
};

}  // namespace

std::vector<std::uint32_t> LookupIPv4(const char* name, std::size_t capacity) {
  if (name == nullptr || name[0] == '\0' || capacity == 0 || GivenUp()) return {};
  lookup_internal::Resolver resolve = g_resolver.load();
  if (resolve == nullptr) resolve = &SystemResolve;
  auto pending = std::make_shared<Pending>();
  try {
    // The thread touches nothing but its own copies: it may outlive its
    // caller, and be still running while the process exits.
    std::thread([pending, host = std::string(name), capacity, resolve] {
      std::vector<std::uint32_t> found = resolve(host, capacity);
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->addresses = std::move(found);
      pending->done = true;
      pending->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return resolve(name, capacity);  // no thread to spare: wait as before
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  while (!pending->done) {
    if (GivenUp()) return {};
    pending->done_cv.wait_for(lock, kLook);
  }
  return std::move(pending->addresses);
}

bool HostToIPv4(const char* host, std::uint32_t* addr) {
  if (host == nullptr || addr == nullptr || host[0] == '\0') return false;

  in_addr a{};
  if (inet_pton(AF_INET, host, &a) == 1) {
    *addr = a.s_addr;
    return true;
  }
  // All digits and dots but not a valid address: the resolver would read
  // it with the old inet_aton rules ("1.2.3" as 1.2.0.3), which is never
  // what the caller meant.
  if (std::strspn(host, "0123456789.") == std::strlen(host)) return false;

  const std::vector<std::uint32_t> found = LookupIPv4(host, 1);
  if (found.empty()) return false;
  *addr = found.front();
  return true;
}

void AbandonLookups() { g_abandoned.store(true); }
void ResumeLookups() { g_abandoned.store(false); }

namespace lookup_internal {
Resolver SetResolverForTests(Resolver resolver) { return g_resolver.exchange(resolver); }
}  // namespace lookup_internal

}  // namespace qeb
