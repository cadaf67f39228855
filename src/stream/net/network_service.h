// The network service: the peer listening port (TCP and reliable UDP on
// the same port number), its network manager and packet key, and the
// detection of how this computer is reachable from outside (link type,
// external and internal address) with probes to the NAT-assist servers
// (reliable UDP) and the time servers (TCP).
//
// Open, close and reinit_na run on their caller's thread and are not
// guarded against each other: the bridge opens and closes once, the
// engine re-runs the detection on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/net/control_port.h"
#include "stream/net/network_mng.h"
#include "stream/net/psocket.h"

// Link types found by the detection.
enum NetLinkType : int {
  NET_LINK_UDP_OPEN = 0x720,         // reliable UDP, no address translation
  NET_LINK_UDP_SHARED_PORT = 0x120,  // reliable UDP, one external port for both probes
  NET_LINK_UDP_PER_DEST = 0x220,     // reliable UDP, a different external port each
  NET_LINK_TCP_OPEN = 0x710,         // TCP only, no address translation
  NET_LINK_TCP_NAT = 0x210,          // TCP only, behind address translation
  NET_LINK_NONE = 0x10,              // no probe succeeded
};

// Results of open_server_network / open_control_port.
enum NetServiceResult : int {
  NET_SERVICE_NO_MANAGER = -1,
  NET_SERVICE_TCP_PORT = -513,
  NET_SERVICE_UDP_PORT = -514,
  NET_SERVICE_NO_PORT = -515,
};

struct NetworkServer {
  NetWorkMng* mng = nullptr;
  NetPeerTcp* tcp = nullptr;
  NetPeerUdp* udp = nullptr;
  std::uint16_t open = 0;
  std::uint16_t port = 0;
  std::uint32_t external = 0;  // network order
  std::uint32_t internal = 0;  // network order
  std::uint32_t linkType = 0;
};

// 1 once a probe succeeded only through its fallback ports: brokers are
// then reached on port 80.
extern std::atomic<int> port80only;

// 0, -1 (no manager), -513 (the given port cannot be listened on for
// TCP), -514 (the reliable-UDP host cannot bind the given port), -515 (no
// free port). Port 0 searches 80, 443, 8080, 8443, then upward from a
// random start in 3900..13899. 0 at once when already open.
int open_server_network(std::uint16_t port, const char* localAddress);
void close_server_network();
// The packet key becomes the 8 bytes of `id` repeated four times.
void set_private_key(const unsigned char* id);
int set_priority_number(int queue, std::uint32_t number);

NetWorkMng* get_server_phost();
NetPeerTcp* get_server_tcp_socket();
NetPeerUdp* get_server_udp_socket();
std::uint16_t get_server_listen_port();
std::uint32_t get_server_external_ip();
std::uint32_t get_server_internal_ip();
std::uint32_t get_server_link_type();

// Runs the detection again on the stored port and internal address and
// stores the new link type. -1 when the service is not open.
int reinit_na();

// The internal address (and port): the first address of the host's own
// name, replaced by the local end of a datagram socket pointed outward
// when that can be set up. 0, or -1 when neither gave an address.
int speer_localname(std::uint32_t* address, std::uint16_t* port);

// The detection: the reliable-UDP probe, then the TCP probe; the link type.
int devicelib_na_init(std::uint32_t* external, std::uint32_t* internal, std::uint16_t port,
                      std::uint32_t local);
int devicelib_linktype_udp(std::uint32_t* external, std::uint32_t* internal, std::uint16_t port,
                           std::uint32_t local);
int devicelib_linktype_udp_sub(NetWorkMng* manager, std::uint32_t server, std::uint16_t portA,
                               std::uint16_t portB, std::uint32_t* external,
                               std::uint32_t* internal);
int devicelib_linktype_tcp(std::uint32_t* external, std::uint32_t* internal,
                           std::uint32_t local);
int devicelib_linktype_tcp_sub(NetWorkMng* manager, std::uint32_t server, std::uint16_t port,
                               std::uint32_t* external, std::uint32_t* internal);

namespace qeb::net {

// Probe ports.
constexpr std::uint16_t kNatPortA = 3951;
constexpr std::uint16_t kNatPortB = 3952;
constexpr std::uint16_t kNatFallbackA = 80;
constexpr std::uint16_t kNatFallbackB = 443;
constexpr std::uint16_t kTcpProbePort = 3950;
constexpr std::uint16_t kTcpProbeFallback = 80;
constexpr int kTcpProbeSize = 24;
constexpr std::uint8_t kTcpProbeType = 0x47;

// The NAT-assist servers in the order tried: setting [network]
// nat_servers, a comma-separated list of host names or IPv4 addresses.
std::vector<std::string> NatServers();

// Builds the 24-byte TCP probe request.
void BuildTcpProbe(std::uint32_t internal, std::uint16_t internalPort,
                   std::uint8_t out[kTcpProbeSize]);

// Test seams. Where the random start of the port search comes from
// (nullptr: the C library's generator seeded with the time), and the
// probes' poll interval and count (defaults 20 ms, 200 times).
void SetServerPortRandom(int (*random)());
void SetProbeTiming(int stepMs, int tries);

}  // namespace qeb::net
