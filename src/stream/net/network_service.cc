/*
 * Opens the process-wide peer listening port and works out how this computer is reachable from
 * outside. open_server_network builds a NetWorkMng and searches for a port where both a TCP
 * listener and the reliable-UDP host can bind. It then adds an optional reliable-UDP listener and
 * stores everything in one file-local NetworkServer. Finally it runs devicelib_na_init, which
 * probes the NAT-assist servers over reliable UDP and falls back to a TCP probe against the time
 * servers. close_server_network tears that state down and clears it, reinit_na re-runs the
 * detection on the stored port and address, and a static object's destructor closes the control
 * port and then the service at process end.
 */
#include "stream/net/network_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/settings.h"
#include "base/startup_break.h"
#include "stream/sys/sys_util.h"
#include "stream/sys/time_client.h"
#include "base/diag.h"

std::atomic<int> port80only{0};

namespace {

NetworkServer gNetworkServer;

// Test seams read at each use. A null generator means std::rand seeded with the time, and the
// defaults give each probe phase up to 200 pauses of 20 ms, about 4 seconds.
std::atomic<int (*)()> g_portRandom{nullptr};
std::atomic<int> g_probeStepMs{20};
std::atomic<int> g_probeTries{200};

// The same two tags as the time request; servers do not interpret them.
constexpr char kProbeTags[8] = {'Q', 'E', 'B', 'T', 'S', 'Y', 'N', 'C'};

// Peer slots of the reliable-UDP host, within the 1..4095 the manager's bind accepts.
constexpr int kPeerSlots = 128;

sockaddr_in MakeAddress(std::uint32_t host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = host;
  a.sin_port = htons(port);
  return a;
}

const sockaddr* AsSockaddr(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

// A TCP listening socket on the manager (it becomes the manager's TCP
// listener), or null.
std::unique_ptr<NetPeerTcp> server_listen_tcp(NetWorkMng* mng, std::uint32_t address,
                                              std::uint16_t port) {
  auto s = std::make_unique<NetPeerTcp>();
  if (s->socket(mng, AF_INET, SOCK_STREAM, 0) == nullptr) {
    qeb::diag::Out("socket error\n");
    return nullptr;
  }
  sockaddr_in a = MakeAddress(address, port);
  // Any bind or listen failure closes the socket before the unique_ptr destroys it, so the caller
  // just moves on to the next port.
  if (s->bind(AsSockaddr(a), sizeof a) != 0 || s->listen(10) != 0) {
    s->close();
    return nullptr;
  }
  return s;
}

// TCP listener and reliable-UDP host on one port; false leaves neither.
bool ListenBoth(NetWorkMng* mng, std::uint32_t address, std::uint16_t port,
                std::unique_ptr<NetPeerTcp>* tcp, int* failure) {
  *tcp = server_listen_tcp(mng, address, port);
  if (!*tcp) {
    *failure = NET_SERVICE_TCP_PORT;
    return false;
  }
  sockaddr_in a = MakeAddress(address, port);
  // The TCP listener is bound first. If the host cannot take the same port number, the listener is
  // dropped so that the next port tried starts with neither.
  if (mng->bind(AsSockaddr(a), sizeof a, kPeerSlots) != 0) {
    tcp->reset();
    *failure = NET_SERVICE_UDP_PORT;
    return false;
  }
  return true;
}

void Sleep(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

// A probe round's pause; false when the start-up has been broken off
// (the probe then ends as one that got no answer).
bool ProbePause(int ms) {
  // Checked both before and after the sleep, so a break-off during the pause ends the probe
  // without another round.
  if (qeb::startup::BrokenOff()) return false;
  Sleep(ms);
  return !qeb::startup::BrokenOff();
}

}  // namespace

namespace qeb::net {

std::vector<std::string> NatServers() {
  // Three names, then three numeric addresses for when name lookup is
  // broken. Deployments set their own list.
  return settings::GetList("network", "nat_servers",
                           "nat1.ostrilon.net,nat2.ostrilon.net,nat3.ostrilon.net,"
                           "203.0.113.41,203.0.113.42,203.0.113.43");
}

void BuildTcpProbe(std::uint32_t internal, std::uint16_t internalPort,
                   std::uint8_t out[kTcpProbeSize]) {
  // Layout: bytes 0-1 hold the big-endian length 24, 2-9 the tags, 10 is 1, 11 is the probe type,
  // 12-17 stay zero, and 18-21 and 22-23 take the address and port as given.
  std::memset(out, 0, kTcpProbeSize);
  out[0] = 0;
  out[1] = kTcpProbeSize;
  std::memcpy(out + 2, kProbeTags, sizeof kProbeTags);
  out[10] = 1;
  out[11] = kTcpProbeType;
  std::memcpy(out + 18, &internal, 4);      // already network order
  std::memcpy(out + 22, &internalPort, 2);  // already network order
}

void SetServerPortRandom(int (*random)()) { g_portRandom.store(random); }

void SetProbeTiming(int stepMs, int tries) {
  // Non-positive values restore the defaults rather than disabling the probes.
  g_probeStepMs = stepMs > 0 ? stepMs : 20;
  g_probeTries = tries > 0 ? tries : 200;
}

}  // namespace qeb::net

int speer_localname(std::uint32_t* address, std::uint16_t* port) {
  std::uint32_t ips[8] = {};
  std::uint32_t a = 0;
  std::uint16_t p = 0;
  // The first address from getips is only a starting point; a non-zero address from qeb_localname
  // replaces it, and only then is the port set.
  if (getips(ips, 8) > 0) a = ips[0];
  std::uint32_t la = 0;
  std::uint16_t lp = 0;
  if (qeb_localname(&la, &lp) == 0 && la != 0) {
    a = la;
    p = lp;
  }
  if (address) *address = a;
  if (port) *port = p;
  return a != 0 ? 0 : -1;
}

// Connects two reliable-UDP peers to the same server on two ports and compares the external ports
// the server reports. Returns -1 for no host or a failed first connect, -2 for a failed second
// one, and -3 unless both connect.
int devicelib_linktype_udp_sub(NetWorkMng* manager, std::uint32_t server, std::uint16_t portA,
                               std::uint16_t portB, std::uint32_t* external,
                               std::uint32_t* internal) {
  if (!manager || !manager->host()) return -1;
  auto s1 = std::make_unique<NetPeerUdp>();
  auto s2 = std::make_unique<NetPeerUdp>();
  sockaddr_in a = MakeAddress(server, portA);
  sockaddr_in b = MakeAddress(server, portB);
  if (!s1->socket(manager) || s1->connect(AsSockaddr(a), sizeof a) != 0) return -1;
  if (!s2->socket(manager) || s2->connect(AsSockaddr(b), sizeof b) != 0) return -2;

  int ret1 = 0, ret2 = 0;
  const int step = g_probeStepMs.load(), tries = g_probeTries.load();
  for (int i = 0; i < tries; ++i) {
    if (!ProbePause(step)) break;
    ret1 = s1->connect_last_state();
    ret2 = s2->connect_last_state();
    // Stops once each connection is either ready (1) or gone (-1). Otherwise it polls until the
    // tries run out, leaving a 0 state that counts as failure.
    if (ret1 != 0 && ret2 != 0) break;
  }
  qeb::diag::Out("ret1=%d ret2=%d\n", ret1, ret2);

  sockaddr_in e1{}, e2{};
  socklen_t l1 = sizeof e1, l2 = sizeof e2;
  // Example: external equals internal gives 0x720. Otherwise external ports 50000 and 50000 give
  // SHARED_PORT, while 50000 and 50001 give PER_DEST.
  if (ret1 == 1 && ret2 == 1) {
    s1->getexternalname(reinterpret_cast<sockaddr*>(&e1), &l1);
    s2->getexternalname(reinterpret_cast<sockaddr*>(&e2), &l2);
    *external = e1.sin_addr.s_addr;
    const std::uint16_t port1 = ntohs(e1.sin_port), port2 = ntohs(e2.sin_port);
    // The external ports were already copied, so the sockets can go before the host's bound port
    // is read for the log line.
    s1.reset();
    s2.reset();
    int type;
    if (*external == *internal) {
      type = NET_LINK_UDP_OPEN;
    } else if (port1 == port2) {
      type = NET_LINK_UDP_SHARED_PORT;
    } else {
      type = NET_LINK_UDP_PER_DEST;
    }
    const int portLocal = manager->host()->boundAddress().port;
    qeb::diag::Out(
        "udp ipExternal:%x  Internal:%x  portLocal:%d    portExternal1:%d    External2:%d  "
        "linkType:%x\n",
        ntohl(*external), ntohl(*internal), portLocal, port1, port2, type);
    return type;
  }
  // With one probe through, the external address is still recorded, but -3 makes the caller try
  // the fallback ports or the next server.
  if (ret1 == 1) {
    s1->getexternalname(reinterpret_cast<sockaddr*>(&e1), &l1);
    *external = e1.sin_addr.s_addr;
  } else if (ret2 == 1) {
    s2->getexternalname(reinterpret_cast<sockaddr*>(&e2), &l2);
    *external = e2.sin_addr.s_addr;
  }
  return -3;
}

int devicelib_linktype_udp(std::uint32_t* external, std::uint32_t* internal, std::uint16_t,
                           std::uint32_t local) {
  if (!external || !internal) return -1;
  // A non-zero bind address is taken as the internal address; otherwise it is looked up.
  if (local != 0) {
    *internal = local;
  } else {
    speer_localname(internal, nullptr);
  }
  NetWorkMng* mng = gNetworkServer.mng;
  int result = -1;
  for (const std::string& name : qeb::net::NatServers()) {
    std::uint32_t server = 0;
    if (qeb::startup::BrokenOff()) break;
    // A zero return from _gethostaddr means the name did not resolve, and that server is skipped.
    // result stays -1 if no name resolves.
    if (_gethostaddr(name.c_str(), &server) == 0) continue;
    result = devicelib_linktype_udp_sub(mng, server, qeb::net::kNatPortA, qeb::net::kNatPortB,
                                        external, internal);
    // Ports 3951/3952 first, then 80/443. Success only on the fallback pair sets port80only.
    if (result > 0) break;
    result = devicelib_linktype_udp_sub(mng, server, qeb::net::kNatFallbackA,
                                        qeb::net::kNatFallbackB, external, internal);
    if (result > 0) {
      port80only = 1;
      break;
    }
  }
  qeb::diag::Out("udp LinkType(guess):%x\n", static_cast<unsigned>(result));
  return result;
}

int devicelib_linktype_tcp_sub(NetWorkMng* manager, std::uint32_t server, std::uint16_t port,
                               std::uint32_t* external, std::uint32_t* internal) {
  auto s = std::make_unique<NetPeerTcp>();
  if (!s->socket(manager, AF_INET, SOCK_STREAM, 0)) return -1;
  sockaddr_in a = MakeAddress(server, port);
  // The connect result is ignored because the socket is non-blocking; the send loop below waits
  // until the connection accepts the request.
  s->connect(AsSockaddr(a), sizeof a);

  std::uint32_t localAddr = 0;
  std::uint16_t localPort = 0;
  speer_localname(&localAddr, &localPort);
  std::uint8_t request[qeb::net::kTcpProbeSize];
  qeb::net::BuildTcpProbe(localAddr, localPort, request);

  const int step = g_probeStepMs.load(), tries = g_probeTries.load();
  bool sent = false;
  for (int i = 0; i < tries && !sent; ++i) {
    std::uint8_t copy[qeb::net::kTcpProbeSize];
    // sendpacket takes a writable buffer, so each attempt sends a fresh copy of the request.
    std::memcpy(copy, request, sizeof copy);
    if (s->sendpacket(copy, sizeof copy, 0, qeb::net::kProtectNone, nullptr) > 0) {
      sent = true;
    } else if (!ProbePause(step)) {
      break;
    }
  }
  if (!sent) return -2;

  for (int i = 0; i < tries; ++i) {
    NetMessage answer;
    int mode = 0;
    // A negative return means nothing whole has arrived yet, so the loop pauses and polls again,
    // up to the same number of tries.
    int n = s->recvpacket(&answer, 2, nullptr, &mode);
    if (n < 0) {
      if (!ProbePause(step)) break;
      continue;
    }
    // The answer's length comes from the wire: anything shorter than the
    // request's layout is no answer.
    if (n < qeb::net::kTcpProbeSize) return -3;
    // The answer carries the external address at 12-15, its port at 16-17, and the internal
    // address and port at 18-23. The server's view of the internal address overwrites the
    // caller's. Example: bytes 22 and 23 of 0x0F and 0xA0 give port 4000.
    std::memcpy(external, answer.get() + 12, 4);
    std::memcpy(internal, answer.get() + 18, 4);
    qeb::diag::Out("ipExteran=%x:  ipInternal=%x\n", ntohl(*external), ntohl(*internal));
    const int type = *external == *internal ? NET_LINK_TCP_OPEN : NET_LINK_TCP_NAT;
    const int portLocal = (answer[22] << 8) | answer[23];
    const int portExternal = (answer[16] << 8) | answer[17];
    qeb::diag::Out(
        "tcp ipExternal:%x  Internal:%x  portLocal:%d    portExternal1:%d        linkType:%x\n",
        ntohl(*external), ntohl(*internal), portLocal, portExternal, type);
    return type;
  }
  // Reached when every poll came up empty or the start-up was broken off.
  return -3;
}

int devicelib_linktype_tcp(std::uint32_t* external, std::uint32_t* internal, std::uint32_t) {
  if (!external || !internal) return -1;
  NetWorkMng* mng = gNetworkServer.mng;
  int result = -1;
  // The TCP probe goes to the time servers, on port 3950 and then on port 80.
  for (const std::string& name : qeb::TimeServers()) {
    std::uint32_t server = 0;
    if (qeb::startup::BrokenOff()) break;
    if (_gethostaddr(name.c_str(), &server) == 0) continue;
    result = devicelib_linktype_tcp_sub(mng, server, qeb::net::kTcpProbePort, external, internal);
    if (result > 0) break;
    result =
        devicelib_linktype_tcp_sub(mng, server, qeb::net::kTcpProbeFallback, external, internal);
    if (result > 0) {
      port80only = 1;
      break;
    }
  }
  qeb::diag::Out("tcp linkType=%x\n", static_cast<unsigned>(result));
  return result;
}

int devicelib_na_init(std::uint32_t* external, std::uint32_t* internal, std::uint16_t port,
                      std::uint32_t local) {
  int r = devicelib_linktype_udp(external, internal, port, local);
  // Every link type is positive, so a result of 0 or more means the UDP probe succeeded. If both
  // probes fail the result is NET_LINK_NONE (0x10).
  if (r >= 0) return r;
  r = devicelib_linktype_tcp(external, internal, local);
  return r < 0 ? NET_LINK_NONE : r;
}

int open_server_network(std::uint16_t port, const char* localAddress) {
  // A second open changes nothing, not even the port.
  if (gNetworkServer.open) return 0;
  int (*random)() = g_portRandom.load();
  if (random == nullptr) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    random = std::rand;
  }
  auto mng = std::make_unique<NetWorkMng>();
  std::uint32_t address = 0;
  // A null or unresolvable local address falls back to listening on all addresses.
  if (localAddress == nullptr || _gethostaddr(localAddress, &address) == 0) {
    address = htonl(INADDR_ANY);
  }

  std::unique_ptr<NetPeerTcp> tcp;
  std::uint16_t found = 0;
  int failure = 0;
  // An explicit port gets one try, and its failure code (-513 or -514) is returned as is.
  if (port != 0) {
    if (!ListenBoth(mng.get(), address, port, &tcp, &failure)) {
      mng->close();
      return failure;
    }
    found = port;
  } else {
    static constexpr std::uint16_t kFixed[] = {80, 443, 8080, 8443};
    for (std::uint16_t p : kFixed) {
      if (ListenBoth(mng.get(), address, p, &tcp, &failure)) {
        found = p;
        break;
      }
    }
    if (found == 0) {
      // Example: random() returning 12345 gives 12345 % 10000 = 2345, so the search runs from 6245
      // up to 65535. Ports below the start are never tried.
      const unsigned start = 3900u + static_cast<unsigned>(random()) % 10000u;
      for (unsigned p = start; p <= 65535u; ++p) {
        if (ListenBoth(mng.get(), address, static_cast<std::uint16_t>(p), &tcp, &failure)) {
          found = static_cast<std::uint16_t>(p);
          break;
        }
      }
    }
    if (found == 0) {
      mng->close();
      return NET_SERVICE_NO_PORT;
    }
  }

  // The reliable-UDP listener is optional: if it fails, udp stays null and the service still
  // opens.
  auto udp = std::make_unique<NetPeerUdp>();
  sockaddr_in a = MakeAddress(address, found);
  if (udp->socket(mng.get()) == nullptr) {
    qeb::diag::Out("socket error\n");
    udp.reset();
  } else if (udp->bind(AsSockaddr(a), sizeof a) != 0 || udp->listen(8) != 0) {
    udp.reset();
  }

  // Ownership passes to the raw pointers here; close_server_network closes and deletes them.
  gNetworkServer.mng = mng.release();
  gNetworkServer.tcp = tcp.release();
  gNetworkServer.udp = udp.release();
  gNetworkServer.port = found;
  // With INADDR_ANY this is 0, so the detection looks up the internal address instead of taking
  // the bind address.
  gNetworkServer.internal = address;
  gNetworkServer.linkType = static_cast<std::uint32_t>(devicelib_na_init(
      &gNetworkServer.external, &gNetworkServer.internal, found, address));
  gNetworkServer.open = 1;
  return 0;
}

void close_server_network() {
  if (!gNetworkServer.open) return;
  // The manager is closed before the sockets, which stops its network thread first. It is deleted
  // after them because they were created on it.
  if (gNetworkServer.mng) gNetworkServer.mng->close();
  if (gNetworkServer.tcp) {
    gNetworkServer.tcp->close();
    delete gNetworkServer.tcp;
  }
  if (gNetworkServer.udp) {
    gNetworkServer.udp->close();
    delete gNetworkServer.udp;
  }
  delete gNetworkServer.mng;
  // Resetting clears open, so open_server_network can run again.
  gNetworkServer = NetworkServer{};
}

void set_private_key(const unsigned char* id) {
  if (!gNetworkServer.mng || !id) return;
  std::uint8_t key[qeb::net::kKeySize];
  // Fills 32 bytes with id's 8 bytes four times: id[0..7] goes to key[0..7], key[8..15],
  // key[16..23] and key[24..31]. setCryptKey keeps only a key of exactly 32 bytes.
  for (int i = 0; i < 4; ++i) std::memcpy(key + 8 * i, id, 8);
  gNetworkServer.mng->setCryptKey(key, sizeof key);
}

int set_priority_number(int queue, std::uint32_t number) {
  // -2 before the service is open; the manager's own result is not passed on.
  if (!gNetworkServer.mng) return -2;
  gNetworkServer.mng->setPriorityNumber(queue, number);
  return 0;
}

NetWorkMng* get_server_phost() { return gNetworkServer.mng; }
NetPeerTcp* get_server_tcp_socket() { return gNetworkServer.tcp; }
NetPeerUdp* get_server_udp_socket() { return gNetworkServer.udp; }
std::uint16_t get_server_listen_port() { return gNetworkServer.port; }
std::uint32_t get_server_external_ip() { return gNetworkServer.external; }
std::uint32_t get_server_internal_ip() { return gNetworkServer.internal; }
std::uint32_t get_server_link_type() { return gNetworkServer.linkType; }

int reinit_na() {
  if (!gNetworkServer.open) return -1;
  // The current internal address is passed as the local one, so it is kept unless a probe answer
  // replaces it.
  std::uint32_t local = gNetworkServer.internal;
  gNetworkServer.linkType = static_cast<std::uint32_t>(devicelib_na_init(
      &gNetworkServer.external, &gNetworkServer.internal, gNetworkServer.port, local));
  return 0;
}

namespace {
// Closes what is still open when the process ends.
struct NetworkServerCleaner {
  // The control port is closed before the network service.
  ~NetworkServerCleaner() {
    close_control_port();
    close_server_network();
  }
} gNetworkServerCleaner;
}  // namespace
