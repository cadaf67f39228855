// udp-impair: a UDP proxy on loopback that spoils traffic on purpose, for
// testing the reliable-UDP transport. Datagrams from any client to the
// proxy's port go to the target from a socket of that client's own, and
// the target's answers come back the same way. Each direction can lose,
// duplicate, reorder and delay datagrams; a blackhole swallows everything
// while it is on (SIGUSR1 toggles it, or the presence of a control file).
//
// The first line on standard output is "PORT <n>"; after it comes
// "BLACKHOLE on" or "BLACKHOLE off" whenever the blackhole changes. What
// is lost, doubled, reordered and delayed is the seeded model's choice
// (impair_model.h), on the proxy's real clock. The proxy ends by
// itself after --seconds, or on SIGTERM/SIGINT; it prints its counters on
// standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "impair_model.h"

namespace {

volatile sig_atomic_t g_toggle = 0;
volatile sig_atomic_t g_stop = 0;

void OnUsr1(int) { g_toggle = g_toggle + 1; }
void OnStop(int) { g_stop = 1; }

using Clock = std::chrono::steady_clock;

struct Options {
  sockaddr_in target{};
  std::uint16_t listenPort = 0;
  std::uint64_t seed = 1;
  qeb::impair::ImpairSettings impair;
  double dropBack = -1;
  double seconds = 60;
  std::string blackholeFile;
  bool blackhole = false;
};

void Usage() {
  std::fprintf(stderr,
               "usage: udp-impair --target 127.0.0.1:PORT [--listen-port N] [--seed N]\n"
               "  [--drop P] [--drop-back P] [--dup P] [--reorder N] [--delay MS]\n"
               "  [--jitter MS] [--seconds N] [--blackhole] [--blackhole-file PATH]\n"
               "Rates are fractions (0.05 = 5 %%); --drop-back defaults to --drop.\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  bool haveTarget = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--blackhole") {
      o->blackhole = true;
      continue;
    }
    if (!(v = value())) return false;
    if (a == "--target") {
      std::string t = v;
      auto colon = t.rfind(':');
      if (colon == std::string::npos) return false;
      o->target.sin_family = AF_INET;
      if (inet_pton(AF_INET, t.substr(0, colon).c_str(), &o->target.sin_addr) != 1) return false;
      // Only this machine: the proxy is a test tool.
      if ((ntohl(o->target.sin_addr.s_addr) >> 24) != 127) return false;
      o->target.sin_port = htons(static_cast<std::uint16_t>(std::atoi(t.c_str() + colon + 1)));
      haveTarget = true;
    } else if (a == "--listen-port") {
      o->listenPort = static_cast<std::uint16_t>(std::atoi(v));
    } else if (a == "--seed") {
      o->seed = std::strtoull(v, nullptr, 10);
    } else if (a == "--drop") {
      o->impair.drop = std::atof(v);
    } else if (a == "--drop-back") {
      o->dropBack = std::atof(v);
    } else if (a == "--dup") {
      o->impair.dup = std::atof(v);
    } else if (a == "--reorder") {
      o->impair.reorder = std::atoi(v);
    } else if (a == "--delay") {
      o->impair.delayMs = std::atof(v);
    } else if (a == "--jitter") {
      o->impair.jitterMs = std::atof(v);
    } else if (a == "--seconds") {
      o->seconds = std::atof(v);
    } else if (a == "--blackhole-file") {
      o->blackholeFile = v;
    } else {
      return false;
    }
  }
  o->impair.dropBack = o->dropBack < 0 ? o->impair.drop : o->dropBack;
  return haveTarget;
}

struct Datagram {
  std::vector<char> bytes;
  int fd;            // socket to send from
  sockaddr_in to;    // destination
};

struct Stats {
  unsigned long received = 0, sent = 0, blackholed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseOptions(argc, argv, &opt)) {
    Usage();
    return 2;
  }
  signal(SIGUSR1, OnUsr1);
  signal(SIGTERM, OnStop);
  signal(SIGINT, OnStop);
  signal(SIGPIPE, SIG_IGN);

  int listenFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  la.sin_port = htons(opt.listenPort);
  int big = 1 << 20;
  setsockopt(listenFd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0) {
    std::perror("udp-impair: bind");
    return 1;
  }
  socklen_t len = sizeof la;
  getsockname(listenFd, reinterpret_cast<sockaddr*>(&la), &len);
  std::printf("PORT %u\n", ntohs(la.sin_port));
  std::fflush(stdout);

  qeb::impair::ImpairModel<Datagram> model(opt.impair, opt.seed);
  std::map<std::pair<std::uint32_t, std::uint16_t>, int> upstream;  // client -> socket
  std::map<int, sockaddr_in> clientOf;                               // socket -> client
  Stats stats;
  bool blackhole = opt.blackhole;
  bool reported = false;  // the blackhole state last printed
  int seenToggles = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(static_cast<long>(opt.seconds * 1000));
  auto nowUs = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  };
  auto admit = [&](int dir, Datagram d) {
    ++stats.received;
    if (blackhole) {
      ++stats.blackholed;
      return;
    }
    model.admit(dir, std::move(d), nowUs());
  };

  std::vector<char> buf(65536);
  while (!g_stop && Clock::now() < end) {
    if (g_toggle != seenToggles) {
      int t = g_toggle;
      if ((t - seenToggles) % 2) blackhole = !blackhole;
      seenToggles = t;
    }
    if (!opt.blackholeFile.empty()) {
      struct stat st;
      blackhole = stat(opt.blackholeFile.c_str(), &st) == 0;
    }
    // Whoever waits for the blackhole (a test that flips it) learns when it
    // holds: from this line on nothing passes.
    if (blackhole != reported) {
      reported = blackhole;
      std::printf("BLACKHOLE %s\n", blackhole ? "on" : "off");
      std::fflush(stdout);
    }
    model.releaseStale(nowUs());
    while (auto d = model.takeDue(nowUs())) {
      if (!blackhole) {
        sendto(d->fd, d->bytes.data(), d->bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&d->to), sizeof d->to);
        ++stats.sent;
      }
    }
    int timeoutMs = 5;
    if (auto due = model.nextDue()) {
      const std::uint64_t now = nowUs();
      const std::uint64_t waitMs = *due > now ? (*due - now) / 1000 : 0;
      timeoutMs = static_cast<int>(std::min<std::uint64_t>(waitMs, 5));
    }
    std::vector<pollfd> fds;
    fds.push_back({listenFd, POLLIN, 0});
    for (auto& [fd, client] : clientOf) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeoutMs) <= 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      for (int n = 0; n < 64; ++n) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t r = recvfrom(p.fd, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fl);
        if (r < 0) break;
        Datagram d;
        d.bytes.assign(buf.begin(), buf.begin() + r);
        if (p.fd == listenFd) {
          auto key = std::make_pair(from.sin_addr.s_addr, from.sin_port);
          auto it = upstream.find(key);
          if (it == upstream.end()) {
            if (upstream.size() >= 64) continue;
            int u = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in ua{};
            ua.sin_family = AF_INET;
            ua.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            setsockopt(u, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            if (u < 0 || bind(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) continue;
            it = upstream.emplace(key, u).first;
            clientOf[u] = from;
          }
          d.fd = it->second;
          d.to = opt.target;
          admit(0, std::move(d));
        } else {
          d.fd = listenFd;
          d.to = clientOf[p.fd];
          admit(1, std::move(d));
        }
      }
    }
  }
  std::fprintf(stderr,
               "udp-impair: received %lu sent %lu dropped %lu duplicated %lu blackholed %lu\n",
               stats.received, stats.sent, model.counters().dropped, model.counters().duplicated,
               stats.blackholed);
  for (auto& [fd, client] : clientOf) close(fd);
  close(listenFd);
  return 0;
}
