/*
 * Lists the link-layer addresses that getifaddrs reports and picks the first usable Ethernet
 * address from any such list, so the picker also works on a list built elsewhere.
 */
#include "stream/bridge/link_address.h"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>

namespace qeb {

std::vector<LinkAddress> ListLinkAddresses() {
  std::vector<LinkAddress> out;
  ifaddrs* list = nullptr;
  // On failure the empty list is returned and there is nothing to free.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    LinkAddress a;
    a.name = p->ifa_name != nullptr ? p->ifa_name : "";
    a.hatype = ll->sll_hatype;
    // The reported length is clamped to the size of sll_addr, so a larger sll_halen cannot read
    // past the array.
    std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
    a.addr.assign(ll->sll_addr, ll->sll_addr + n);
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

bool FirstEthernetAddress(const std::vector<LinkAddress>& list, std::array<std::uint8_t, 6>* out) {
  for (const auto& a : list) {
    if (a.hatype != ARPHRD_ETHER || a.addr.size() != 6) continue;
    // All-zero addresses are skipped, so a later interface can be chosen instead.
    if (std::all_of(a.addr.begin(), a.addr.end(), [](std::uint8_t b) { return b == 0; })) continue;
    std::copy(a.addr.begin(), a.addr.end(), out->begin());
    return true;
  }
  return false;
}

}  // namespace qeb
