#include "base/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace qeb {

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

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool ok = false;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
      *addr = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      ok = true;
      break;
    }
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace qeb
