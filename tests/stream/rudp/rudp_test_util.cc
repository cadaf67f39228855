/*
 * Builds the fixtures the reliable-UDP tests share. MakeHost turns HostOptions into an
 * ENetPlusHost whose clock, random source and send path are replaceable functions; with a Capture,
 * each outgoing datagram is recorded and can be failed or swallowed before the real sendmsg. Pump
 * and ImpairedLink::step both run doOneCircle on each host and then move the FakeClock.
 * ImpairedLink feeds sends into an impairment model and hands due datagrams to the host whose
 * bound address matches. ImpairProxy runs the udp-impair binary as a child, reading its port and
 * later reports from its output.
 */
#include "stream/rudp/rudp_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace qeb::rudp::test {

// Swapping under the lock hands each datagram out once, while the capture seam keeps appending to
// a fresh vector.
std::vector<SentDatagram> Capture::take() {
  std::lock_guard<std::mutex> g(m);
  std::vector<SentDatagram> out;
  out.swap(sent);
  return out;
}

// The datagram a host hands to sendmsg: where to, and its pieces joined.
static SentDatagram Gather(const msghdr* msg) {
  SentDatagram d;
  // msg_name is taken as an IPv4 sockaddr_in; the port is turned to host order so it compares with
  // Failure::port and ENetPlusAddress ports.
  const auto* sa = static_cast<const sockaddr_in*>(msg->msg_name);
  d.to = {sa->sin_addr.s_addr, ntohs(sa->sin_port)};
  // Scatter pieces are joined in iov order, so a header and payload in separate iovecs become one
  // byte vector.
  for (std::size_t i = 0; i < msg->msg_iovlen; ++i) {
    const auto* b = static_cast<const std::uint8_t*>(msg->msg_iov[i].iov_base);
    d.bytes.insert(d.bytes.end(), b, b + msg->msg_iov[i].iov_len);
  }
  return d;
}

std::unique_ptr<ENetPlusHost> MakeHost(const HostOptions& o) {
  ENetPlusSeams seams;
  seams.now = o.now;
  seams.random = o.random;
  seams.sendmsg = o.sendmsg;
  // A capture's seam replaces o.sendmsg outright, so capturing and an ImpairedLink seam cannot be
  // combined on one host.
  if (Capture* cap = o.capture) {
    seams.sendmsg = [cap](int fd, const msghdr* msg, int flags) -> ssize_t {
      SentDatagram d = Gather(msg);
      {
        std::lock_guard<std::mutex> g(cap->m);
        // The first entry for the port with remaining != 0 wins. Example: remaining 2 fails two
        // sends with f.error, then stops matching; -1 matches forever. A failed send is not
        // recorded in sent.
        for (auto& f : cap->failures) {
          if (f.port == d.to.port && f.remaining != 0) {
            if (f.remaining > 0) --f.remaining;
            errno = f.error;
            return -1;
          }
        }
        // Recorded before the drop check, so swallowed datagrams still show up in take().
        cap->sent.push_back(d);
        if (cap->drop && cap->drop(d)) {
          // Returning the full iov length makes the host treat the swallowed datagram as sent.
          ssize_t total = 0;
          for (std::size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
          return total;
        }
      }
      // The real send runs outside the lock, so take() never waits on the socket.
      return ::sendmsg(fd, msg, flags);
    };
  }
  // The subnets are copied into the lambda, so the HostOptions need not outlive the host.
  seams.localSubnets = [subnets = o.localSubnets] { return subnets; };
  auto host = std::make_unique<ENetPlusHost>(seams, o.limits);
  // The port is 0 here, so callers learn the real one from boundAddress(); a nonzero result yields
  // nullptr, which callers must check.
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
  // until is checked before each cycle and once after the last, so a condition already true costs
  // no cycle; a null until makes the result true.
  for (int i = 0; i < cycles; ++i) {
    if (until && until()) return true;
    for (ENetPlusHost* h : hosts) h->doOneCircle();
    // The clock moves after all hosts ran, so every host in a cycle sees the same time; stepMs 0
    // keeps it standing.
    if (clock) clock->advance(stepMs);
  }
  return until ? until() : true;
}

ENetPlusPacketPtr MakePattern(std::uint32_t length, std::uint32_t seed) {
  auto p = std::make_shared<ENetPlusPacket>(nullptr, length);
  // The seed is multiplied in first so nearby seeds such as 1, 2 or 100+i start apart; each byte
  // is bits 16 to 23 of a linear congruential state.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint32_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    p->data[i] = static_cast<std::uint8_t>(x >> 16);
  }
  return p;
}

bool IsPattern(const ENetPlusPacket& p, std::uint32_t length, std::uint32_t seed) {
  // Comparing lengths first keeps memcmp within both buffers; the reference is regenerated from
  // the seed.
  if (p.dataLength != length) return false;
  auto ref = MakePattern(length, seed);
  return std::memcmp(ref->data.get(), p.data.get(), length) == 0;
}

std::vector<std::uint8_t> Hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  // Anything but a hex digit is skipped, so blanks are free; a trailing odd digit is dropped, e.g.
  // "0 1f" gives {0x01}.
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

ImpairedLink::ImpairedLink(const qeb::impair::ImpairSettings& settings, std::uint64_t seed,
                           FakeClock* clock)
    : model_(settings, seed), clock_(clock) {}

std::function<ssize_t(int, const msghdr*, int)> ImpairedLink::sendSeam() {
  return [this](int fd, const msghdr* msg, int) { return send(fd, msg); };
}

// A host on the link gets nothing through its socket, so each cycle's
// socket wait would sleep its full 5 ms of real time. A socket shut for
// reading never makes that wait sleep, and reading it finds nothing; it is
// first tied to the host's own address, which sends nothing, since only a
// connected socket can be shut down. The host's sends go through the seam
// and never reach the socket.
void ImpairedLink::attach(ENetPlusHost* host, int dir) {
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = host->boundAddress().host;
  self.sin_port = htons(host->boundAddress().port);
  const int fd = host->socketFd();
  if (connect(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      shutdown(fd, SHUT_RD) != 0) {
    ADD_FAILURE() << "cannot shut the host's socket for reading: " << std::strerror(errno);
  }
  hosts_.push_back({host, dir});
}

ssize_t ImpairedLink::send(int fd, const msghdr* msg) {
  SentDatagram sent = Gather(msg);
  Datagram d{{}, sent.to, std::move(sent.bytes)};
  // The seam gets only fd and msghdr, so the sender is found by its socket; its bound address
  // becomes the datagram's source.
  const auto sender = std::find_if(hosts_.begin(), hosts_.end(),
                                   [fd](const Attached& h) { return h.host->socketFd() == fd; });
  if (sender == hosts_.end()) {
    ADD_FAILURE() << "a host that is not on the link sent a datagram";
    errno = EHOSTUNREACH;
    return -1;
  }
  d.from = sender->host->boundAddress();
  const auto length = static_cast<ssize_t>(d.bytes.size());
  // The model runs in microseconds (ms × 1000) and dir selects the loss rate; the full length is
  // returned even if the model later drops it.
  model_.admit(sender->dir, std::move(d), clock_->now.load() * 1000ull);
  return length;
}

void ImpairedLink::step(std::uint32_t stepMs) {
  // Hosts send at the old time, then the clock moves, held datagrams past their limit are
  // released, and every due one is delivered; one addressed to no attached host is taken and
  // discarded.
  for (const Attached& h : hosts_) h.host->doOneCircle();
  clock_->advance(stepMs);
  const std::uint64_t nowUs = clock_->now.load() * 1000ull;
  model_.releaseStale(nowUs);
  while (auto d = model_.takeDue(nowUs)) {
    for (const Attached& h : hosts_) {
      if (h.host->boundAddress() == d->to) {
        h.host->refreshTime();
        h.host->Handle_IncomingCommands(d->bytes.data(), d->bytes.size(), d->from);
        break;
      }
    }
  }
}

bool ImpairedLink::run(int steps, std::uint32_t stepMs, const std::function<bool()>& until) {
  for (int i = 0; i < steps; ++i) {
    if (until && until()) return true;
    step(stepMs);
  }
  return until ? until() : true;
}

ImpairProxy::ImpairProxy(std::uint16_t targetPort, const std::vector<std::string>& args) {
#ifdef QEB_UDP_IMPAIR
  int fds[2];
  // Any early return leaves port_ at 0, so ok() reports failure; without QEB_UDP_IMPAIR that is
  // always the case.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv = {QEB_UDP_IMPAIR, "--target",
                                   "127.0.0.1:" + std::to_string(targetPort)};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  // In the child, dup2 puts the pipe on standard output, which survives exec; _exit(127) ends a
  // child whose exec failed without running the parent's exit handlers.
  if (pid_ == 0) {
    dup2(fds[1], 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  // Closing the parent's write end lets read see end of file once the proxy exits.
  close(fds[1]);
  out_ = fds[0];
  std::string line;
  // rfind at 0 is a prefix test; the text after "PORT " is the proxy's port, waited for up to 10 s
  // of real time.
  if (readLine(&line, std::chrono::steady_clock::now() + std::chrono::seconds(10)) &&
      line.rfind("PORT ", 0) == 0) {
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
#else
  (void)targetPort;
  (void)args;
#endif
}

// SIGTERM then waitpid reaps the child so none is left behind.
ImpairProxy::~ImpairProxy() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (out_ >= 0) close(out_);
}

bool ImpairProxy::readLine(std::string* line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Lines left from an earlier read are served first without polling.
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line->assign(pending_, 0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    // The remaining time is recomputed each round, so several reads together still end at the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{out_, POLLIN, 0};
    if (out_ < 0 || left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char buf[256];
    const ssize_t r = read(out_, buf, sizeof buf);
    // A read of 0 is end of file: the proxy closed its output.
    if (r <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(r));
  }
}

bool ImpairProxy::waitForLine(const std::string& line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string got;
  // Lines that do not match are consumed and dropped; one deadline covers the whole wait.
  while (readLine(&got, deadline)) {
    if (got == line) return true;
  }
  return false;
}

void ImpairProxy::toggleBlackhole() {
  if (pid_ > 0) kill(pid_, SIGUSR1);
}

}  // namespace qeb::rudp::test
