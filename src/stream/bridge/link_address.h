// Hardware (link-layer) addresses of this computer's interfaces, kept
// apart so that tests can hand the peer id a list of their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qeb {

struct LinkAddress {
  std::string name;
  unsigned short hatype = 0;  // ARPHRD_* of the interface
  std::vector<std::uint8_t> addr;
};

using LinkAddressLister = std::function<std::vector<LinkAddress>()>;

// The AF_PACKET entries of getifaddrs, in the system's order.
std::vector<LinkAddress> ListLinkAddresses();

// The first Ethernet interface (ARPHRD_ETHER, 6 bytes) whose address is not
// all zero. False when there is none.
bool FirstEthernetAddress(const std::vector<LinkAddress>& list, std::array<std::uint8_t, 6>* out);

}  // namespace qeb
