// Reliable-UDP front of a TCP fake: makes a fake that speaks only TCP
// reachable over our reliable UDP, one TCP connection per reliable-UDP peer.
//
// Usage: rudp_front ADDRESS UDP_PORT BACKEND_TCP_PORT
// Binds a reliable-UDP host on ADDRESS:UDP_PORT (loopback only) and prints
// "ready" on its own line once bound. For every peer that connects it opens
// a TCP connection to 127.0.0.1:BACKEND_TCP_PORT, sends the line
// "PEER <ip> <port>\n" (the peer's address as the host sees it) and then
// relays in both directions: each reliable packet of the peer becomes a
// frame on the TCP side (4-byte big-endian length, then the packet's bytes)
// and each frame read from the TCP side goes to the peer as one reliable
// packet. When either side ends, the other is closed, after what was
// already taken has been passed on. Runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stream/rudp/rudp_host.h"

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// A frame can hold any message the peers exchange: a message's length
// field is 16 bits.
constexpr std::uint32_t kMaxFrame = 65535;
// Backlog bounds: past them the side that fills the backlog is not read
// until it shrinks, so a slow reader holds back its writer.
constexpr std::size_t kMaxTcpBacklog = 1 << 20;
constexpr std::uint32_t kMaxPeerBacklog = 1 << 20;
// How long a closing side may take to pass on what it was given.
constexpr auto kDrainLimit = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

bool ParsePort(const char* text, std::uint16_t* out, bool allowZero) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < (allowZero ? 0 : 1) || v > 65535) {
    return false;
  }
  *out = static_cast<std::uint16_t>(v);
  return true;
}

std::string AddressText(const ENetPlusAddress& a) {
  in_addr in{};
  in.s_addr = a.host;
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

// One relayed connection: a reliable-UDP peer and its TCP connection.
struct Session {
  ENetPlusPeer* peer = nullptr;
  std::uint32_t generation = 0;
  int fd = -1;
  bool connecting = true;      // TCP connect still in progress
  bool peerGone = false;       // no more packets will come from the peer
  bool tcpGone = false;        // no more bytes will come from the TCP side
  bool finished = false;       // both sides done: remove
  Clock::time_point closingSince{};
  std::vector<std::uint8_t> toTcp;    // bytes not yet written to the TCP side
  std::size_t toTcpSent = 0;
  std::vector<std::uint8_t> fromTcp;  // bytes read, not yet whole frames

  ~Session() {
    if (fd >= 0) close(fd);
  }
};

class Front {
 public:
  Front(ENetPlusHost* host, std::uint16_t backendPort) : host_(host), backendPort_(backendPort) {}

  void Run() {
    while (!g_stop.load()) {
      host_->doOneCircle();
      AcceptPeers();
      for (auto& s : sessions_) PumpPeer(*s);
      PollTcp();
      for (auto& s : sessions_) Settle(*s);
      std::erase_if(sessions_, [](const std::unique_ptr<Session>& s) { return s->finished; });
    }
    for (auto& s : sessions_) s->peer->closePeer(s->generation);
    // A few cycles so the disconnects go out before the host is destroyed.
    for (int i = 0; i < 20; ++i) host_->doOneCircle();
  }

 private:
  void AcceptPeers() {
    std::uint32_t gen = 0;
    while (ENetPlusPeer* p = host_->acceptNormal(&gen)) {
      auto s = std::make_unique<Session>();
      s->peer = p;
      s->generation = gen;
      ENetPlusAddress from = p->remoteAddress();
      s->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (s->fd < 0) {
        std::fprintf(stderr, "rudp_front: socket: %s\n", std::strerror(errno));
        p->closePeer(gen);
        continue;
      }
      sockaddr_in backend{};
      backend.sin_family = AF_INET;
      backend.sin_port = htons(backendPort_);
      backend.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s->fd, reinterpret_cast<sockaddr*>(&backend), sizeof backend) == 0) {
        s->connecting = false;
      } else if (errno != EINPROGRESS) {
        std::fprintf(stderr, "rudp_front: connect to the backend: %s\n", std::strerror(errno));
        p->closePeer(gen);
        continue;
      }
      std::string line = "PEER " + AddressText(from) + " " + std::to_string(from.port) + "\n";
      s->toTcp.assign(line.begin(), line.end());
      sessions_.push_back(std::move(s));
    }
  }

  // Packets of the peer become frames for the TCP side.
  void PumpPeer(Session& s) {
    while (!s.peerGone && s.toTcp.size() - s.toTcpSent < kMaxTcpBacklog) {
      bool gone = false;
      ENetPlusPacketPtr p = s.peer->recvPacket(&gone, s.generation);
      if (!p) {
        if (gone || s.peer->stateFor(s.generation) == ENET_PLUS_PEER_STATE_DISCONNECTED) {
          s.peerGone = true;
        }
        break;
      }
      if (p->dataLength == 0 || p->dataLength > kMaxFrame) {
        std::fprintf(stderr, "rudp_front: a %u-byte packet from the peer; closing\n",
                     p->dataLength);
        Abort(s);
        return;
      }
      std::uint32_t n = htonl(p->dataLength);
      const auto* len = reinterpret_cast<const std::uint8_t*>(&n);
      s.toTcp.insert(s.toTcp.end(), len, len + 4);
      s.toTcp.insert(s.toTcp.end(), p->data.get(), p->data.get() + p->dataLength);
    }
  }

  void PollTcp() {
    std::vector<pollfd> fds;
    fds.reserve(sessions_.size());
    for (auto& s : sessions_) {
      short ev = 0;
      if (!s->finished) {
        if (s->connecting || s->toTcpSent < s->toTcp.size()) ev |= POLLOUT;
        if (!s->connecting && !s->tcpGone && s->peer->nInMsgList.load() < kMaxPeerBacklog) {
          ev |= POLLIN;
        }
      }
      fds.push_back({s->finished ? -1 : s->fd, ev, 0});
    }
    if (fds.empty()) return;
    if (poll(fds.data(), fds.size(), 0) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Session& s = *sessions_[i];
      short re = fds[i].revents;
      if (re == 0 || s.finished) continue;
      if (s.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
          std::fprintf(stderr, "rudp_front: connect to the backend: %s\n",
                       std::strerror(err ? err : errno));
          Abort(s);
          continue;
        }
        s.connecting = false;
      }
      if ((re & (POLLOUT | POLLERR | POLLHUP)) && s.toTcpSent < s.toTcp.size()) WriteTcp(s);
      if (!s.finished && (re & (POLLIN | POLLHUP | POLLERR)) && !s.tcpGone) ReadTcp(s);
    }
  }

  void WriteTcp(Session& s) {
    while (s.toTcpSent < s.toTcp.size()) {
      ssize_t n = send(s.fd, s.toTcp.data() + s.toTcpSent, s.toTcp.size() - s.toTcpSent,
                       MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        Abort(s);  // the backend is gone; nothing more can reach it
        return;
      }
      s.toTcpSent += static_cast<std::size_t>(n);
    }
    s.toTcp.clear();
    s.toTcpSent = 0;
  }

  void ReadTcp(Session& s) {
    std::uint8_t buf[16384];
    ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
      s.tcpGone = true;
    } else if (n == 0) {
      s.tcpGone = true;
    } else {
      s.fromTcp.insert(s.fromTcp.end(), buf, buf + n);
    }
    // Every whole frame goes to the peer; a part left at the end of the
    // stream is dropped with it.
    std::size_t at = 0;
    while (s.fromTcp.size() - at >= 4) {
      std::uint32_t len = 0;
      std::memcpy(&len, s.fromTcp.data() + at, 4);
      len = ntohl(len);
      if (len == 0 || len > kMaxFrame) {
        std::fprintf(stderr, "rudp_front: a %u-byte frame from the backend; closing\n", len);
        Abort(s);
        return;
      }
      if (s.fromTcp.size() - at - 4 < len) break;
      auto packet = std::make_shared<ENetPlusPacket>(s.fromTcp.data() + at + 4, len);
      if (!s.peer->sendPacket(std::move(packet), s.generation)) {
        s.peerGone = true;  // the slot went to another connection
      }
      at += 4 + len;
    }
    s.fromTcp.erase(s.fromTcp.begin(), s.fromTcp.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Ends a session whose one side is gone, once what the other side must
  // still get has left (or after kDrainLimit).
  void Settle(Session& s) {
    if (s.finished || (!s.peerGone && !s.tcpGone)) return;
    if (s.closingSince == Clock::time_point{}) s.closingSince = Clock::now();
    bool late = Clock::now() - s.closingSince > kDrainLimit;
    if (s.peerGone) {
      // What the peer sent before it left still goes to the backend.
      if (s.toTcpSent < s.toTcp.size() && !late) return;
      Finish(s);
      return;
    }
    // The backend closed: the peer gets the frames already taken, then the
    // disconnect (which would otherwise overtake them).
    ENetPlusPeer* p = s.peer;
    bool drained = p->nInMsgList.load() == 0 && p->nInOutgoing.load() == 0 &&
                   p->nInTransit.load() == 0;
    if (!drained && !late && p->stateFor(s.generation) != ENET_PLUS_PEER_STATE_DISCONNECTED) {
      return;
    }
    Finish(s);
  }

  void Abort(Session& s) { Finish(s); }

  void Finish(Session& s) {
    s.peer->closePeer(s.generation);
    if (s.fd >= 0) {
      close(s.fd);
      s.fd = -1;
    }
    s.finished = true;
  }

  ENetPlusHost* host_;
  std::uint16_t backendPort_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDRESS UDP_PORT BACKEND_TCP_PORT\n", argv[0]);
    return 2;
  }
  in_addr a{};
  std::uint16_t udpPort = 0;
  std::uint16_t backendPort = 0;
  if (inet_pton(AF_INET, argv[1], &a) != 1 || !ParsePort(argv[2], &udpPort, true) ||
      !ParsePort(argv[3], &backendPort, false)) {
    std::fprintf(stderr, "usage: %s ADDRESS UDP_PORT BACKEND_TCP_PORT\n", argv[0]);
    return 2;
  }
  if ((ntohl(a.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "%s is not a loopback address; the fakes stay on 127.0.0.0/8\n",
                 argv[1]);
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ENetPlusHost host;
  if (host.ENetPlus_Host_Create(ENetPlusAddress{a.s_addr, udpPort}, ENET_PLUS_MAX_PEERS) != 0) {
    std::fprintf(stderr, "cannot bind %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  Front(&host, backendPort).Run();
  return 0;
}
