#include "stream/rudp/rudp_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qeb::rudp::test {

static std::uint64_t MonotonicUs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ScaledClock::ScaledClock(std::uint32_t s) : scale(s), startUs(MonotonicUs()) {}

std::uint32_t ScaledClock::now() const {
  return 1000000u + static_cast<std::uint32_t>((MonotonicUs() - startUs) * scale / 1000u);
}

std::vector<SentDatagram> Capture::take() {
  std::lock_guard<std::mutex> g(m);
  std::vector<SentDatagram> out;
  out.swap(sent);
  return out;
}

std::unique_ptr<ENetPlusHost> MakeHost(const HostOptions& o) {
  ENetPlusSeams seams;
  seams.now = o.now;
  seams.random = o.random;
  if (Capture* cap = o.capture) {
    seams.sendmsg = [cap](int fd, const msghdr* msg, int flags) -> ssize_t {
      SentDatagram d;
      const auto* sa = static_cast<const sockaddr_in*>(msg->msg_name);
      d.to = {sa->sin_addr.s_addr, ntohs(sa->sin_port)};
      for (std::size_t i = 0; i < msg->msg_iovlen; ++i) {
        const auto* b = static_cast<const std::uint8_t*>(msg->msg_iov[i].iov_base);
        d.bytes.insert(d.bytes.end(), b, b + msg->msg_iov[i].iov_len);
      }
      {
        std::lock_guard<std::mutex> g(cap->m);
        for (auto& f : cap->failures) {
          if (f.port == d.to.port && f.remaining != 0) {
            if (f.remaining > 0) --f.remaining;
            errno = f.error;
            return -1;
          }
        }
        cap->sent.push_back(d);
        if (cap->drop && cap->drop(d)) {
          ssize_t total = 0;
          for (std::size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
          return total;
        }
      }
      return ::sendmsg(fd, msg, flags);
    };
  }
  seams.localSubnets = [subnets = o.localSubnets] { return subnets; };
  auto host = std::make_unique<ENetPlusHost>(seams, o.limits);
  if (host->ENetPlus_Host_Create({o.bindHost, 0}, o.peers) != 0) return nullptr;
  return host;
}

ENetPlusAddress Loopback(std::uint16_t port) { return AddressOf("127.0.0.1", port); }

ENetPlusAddress AddressOf(const char* dotted, std::uint16_t port) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return {a.s_addr, port};
}

bool Pump(const std::vector<ENetPlusHost*>& hosts, int cycles, const std::function<bool()>& until,
          FakeClock* clock, std::uint32_t stepMs) {
  for (int i = 0; i < cycles; ++i) {
    if (until && until()) return true;
    for (ENetPlusHost* h : hosts) h->doOneCircle();
    if (clock) clock->advance(stepMs);
  }
  return until ? until() : true;
}

ENetPlusPacketPtr MakePattern(std::uint32_t length, std::uint32_t seed) {
  auto p = std::make_shared<ENetPlusPacket>(nullptr, length);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint32_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    p->data[i] = static_cast<std::uint8_t>(x >> 16);
  }
  return p;
}

bool IsPattern(const ENetPlusPacket& p, std::uint32_t length, std::uint32_t seed) {
  if (p.dataLength != length) return false;
  auto ref = MakePattern(length, seed);
  return std::memcmp(ref->data.get(), p.data.get(), length) == 0;
}

std::vector<std::uint8_t> Hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

ImpairProxy::ImpairProxy(std::uint16_t targetPort, const std::vector<std::string>& args) {
#ifdef QEB_UDP_IMPAIR
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv = {QEB_UDP_IMPAIR, "--target",
                                   "127.0.0.1:" + std::to_string(targetPort)};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  pollfd pfd{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
    char buf[64];
    ssize_t r = read(fds[0], buf, sizeof buf);
    if (r <= 0) break;
    line.append(buf, static_cast<std::size_t>(r));
  }
  close(fds[0]);
  if (line.rfind("PORT ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
#else
  (void)targetPort;
  (void)args;
#endif
}

ImpairProxy::~ImpairProxy() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
}

void ImpairProxy::toggleBlackhole() {
  if (pid_ > 0) kill(pid_, SIGUSR1);
}

}  // namespace qeb::rudp::test
