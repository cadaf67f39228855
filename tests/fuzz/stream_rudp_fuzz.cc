// Feeds datagrams to the reliable-UDP datagram reader and to a host's
// receive rules. The input is a series of datagrams, each preceded by one
// byte choosing the source address and a 16-bit length. The host lives
// across inputs (so connections made by one input meet the data of the
// next) and is made anew now and then; nothing is ever sent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "stream/rudp/rudp_host.h"
#include "stream/rudp/rudp_wire.h"

namespace {

std::unique_ptr<ENetPlusHost> g_host;
int g_uses = 0;
std::uint32_t g_now = 5000000;

ENetPlusHost* Host() {
  if (!g_host || ++g_uses > 2000) {
    ENetPlusSeams seams;
    seams.now = [] { return g_now; };
    seams.random = [] { return 0x01020304u; };
    seams.sendmsg = [](int, const msghdr* msg, int) -> ssize_t {
      ssize_t n = 0;
      for (std::size_t i = 0; i < msg->msg_iovlen; ++i) n += msg->msg_iov[i].iov_len;
      return n;
    };
    // A fixed LAN of our own, whatever the machine's interfaces.
    seams.localSubnets = [] {
      return std::vector<ENetPlusSubnet>{{0x0101A8C0u, 0x00FFFFFFu}};  // 192.168.1.1/24
    };
    g_host = std::make_unique<ENetPlusHost>(seams, ENetPlusLimits{});
    g_host->ENetPlus_Host_Create({0x0100007F, 0}, 4);
    g_uses = 0;
  }
  return g_host.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qeb::rudp::DatagramView view;
  qeb::rudp::ParseDatagram(data, size, &view);
  for (const auto& c : view.commands) qeb::rudp::CommandLongEnough(c);

  ENetPlusHost* host = Host();
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    std::uint8_t who = data[pos];
    std::size_t len = (std::size_t(data[pos + 1]) << 8) | data[pos + 2];
    pos += 3;
    if (len > size - pos) len = size - pos;
    g_now += who & 0x0F;
    host->refreshTime();
    ENetPlusAddress from{0x0100007F, static_cast<std::uint16_t>(40000 + (who >> 4))};
    host->Handle_IncomingCommands(data + pos, len, from);
    pos += len;
  }
  return 0;
}
