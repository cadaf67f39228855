// Flow arithmetic (round-trip time, time-outs, window) and the address
// rule of relays.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "base/diag.h"
#include "stream/rudp/rudp_host.h"
#include "stream/rudp/rudp_host_internal.h"

using namespace qeb::rudp;
using namespace qeb::rudp::detail;

// ---------------------------------------------------------------------------
// Protocol arithmetic

void ENetPlus_Update_RTT(std::uint32_t* rtt, std::uint32_t* variance, std::uint32_t r) {
  if (r <= *rtt) {
    std::uint32_t d = *rtt - r;
    *variance = *variance - (*variance >> 5) + (d >> 5);
    *rtt = *rtt - (d >> 3);
  } else {
    std::uint32_t d = r - *rtt;
    *variance = *variance - (*variance >> 2) + (d >> 2);
    *rtt = *rtt + (d >> 3);
  }
}

std::uint32_t ENetPlus_Initial_RTO(std::uint32_t rtt, std::uint32_t variance) {
  return variance <= ENET_PLUS_RTO_STEADY_VARIANCE ? rtt + ENET_PLUS_RTO_STEADY_MARGIN
                                                   : rtt + 4 * variance;
}

void ENetPlus_Window_Acknowledged(std::uint32_t* window, std::uint32_t threshold,
                                  std::uint16_t mtu) {
  std::uint32_t s = mtu - ENET_PLUS_WINDOW_OVERHEAD;
  if (*window >= threshold) {
    *window += s * s / (*window ? *window : 1);
  } else {
    *window += s;
  }
}

void ENetPlus_Window_Timeout(std::uint32_t* window, std::uint32_t* threshold, std::uint16_t mtu) {
  std::uint32_t s = mtu - ENET_PLUS_WINDOW_OVERHEAD;
  *threshold = std::max(2 * s, *window / 2);
  *window = s;
}

namespace {

struct Range {
  std::uint32_t net;  // host order
  int bits;
  bool contains(std::uint32_t h) const {
    std::uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
    return (h & mask) == net;
  }
};

// Never a datagram's destination, whoever asks.
constexpr Range kNeverRanges[] = {
    {0x00000000u, 8},   // "this network"
    {0xA9FE0000u, 16},  // link-local
    {0xC0000000u, 24},  // protocol assignments
    {0xC0000200u, 24},  // documentation
    {0xC6120000u, 15},  // benchmarking
    {0xC6336400u, 24},  // documentation
    {0xCB007100u, 24},  // documentation
    {0xE0000000u, 4},   // multicast
    {0xF0000000u, 4},   // reserved and the limited broadcast
};
// Reached only when one of the host's own interfaces is on that subnet.
constexpr Range kPrivateRanges[] = {
    {0x0A000000u, 8},
    {0x64400000u, 10},  // carrier-grade NAT space
    {0xAC100000u, 12},
    {0xC0A80000u, 16},
};

}  // namespace

bool ENetPlus_Address_Allowed(const ENetPlusAddress& a, bool hostOnLoopback,
                              const std::vector<ENetPlusSubnet>& localSubnets) {
  if (a.port == 0) return false;
  const std::uint32_t h = ntohl(a.host);
  if ((h >> 24) == 127) return hostOnLoopback;
  for (const Range& r : kNeverRanges) {
    if (r.contains(h)) return false;
  }
  // A local subnet's broadcast address is as bad as the limited one.
  for (const ENetPlusSubnet& n : localSubnets) {
    const std::uint32_t mask = ntohl(n.mask);
    if (mask != 0 && mask != ~0u && (h & mask) == (ntohl(n.address) & mask) &&
        (h | mask) == ~0u) {
      return false;
    }
  }
  for (const Range& r : kPrivateRanges) {
    if (!r.contains(h)) continue;
    for (const ENetPlusSubnet& n : localSubnets) {
      const std::uint32_t mask = ntohl(n.mask);
      if (mask != 0 && (h & mask) == (ntohl(n.address) & mask)) return true;
    }
    return false;
  }
  return true;
}
