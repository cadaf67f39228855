// udp-impair: a UDP proxy on loopback that spoils traffic on purpose, for
// testing the reliable-UDP transport. Datagrams from any client to the
// proxy's port go to the target from a socket of that client's own, and
// the target's answers come back the same way. Each direction can lose,
// duplicate, reorder and delay datagrams; a blackhole swallows everything
// while it is on (SIGUSR1 toggles it, or the presence of a control file).
//
// The first line on standard output is "PORT <n>". The proxy ends by
// itself after --seconds, or on SIGTERM/SIGINT; it prints its counters on
// standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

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
  double drop = 0, dropBack = -1, dup = 0;
  int reorder = 0;
  double delayMs = 0, jitterMs = 0;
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
      o->drop = std::atof(v);
    } else if (a == "--drop-back") {
      o->dropBack = std::atof(v);
    } else if (a == "--dup") {
      o->dup = std::atof(v);
    } else if (a == "--reorder") {
      o->reorder = std::atoi(v);
    } else if (a == "--delay") {
      o->delayMs = std::atof(v);
    } else if (a == "--jitter") {
      o->jitterMs = std::atof(v);
    } else if (a == "--seconds") {
      o->seconds = std::atof(v);
    } else if (a == "--blackhole-file") {
      o->blackholeFile = v;
    } else {
      return false;
    }
  }
  if (o->dropBack < 0) o->dropBack = o->drop;
  return haveTarget;
}

struct Datagram {
  std::vector<char> bytes;
  int fd;            // socket to send from
  sockaddr_in to;    // destination
  Clock::time_point due;
  Clock::time_point held;
};

struct Stats {
  unsigned long received = 0, dropped = 0, duplicated = 0, sent = 0, blackholed = 0;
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

  std::mt19937_64 rng(opt.seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::map<std::pair<std::uint32_t, std::uint16_t>, int> upstream;  // client -> socket
  std::map<int, sockaddr_in> clientOf;                               // socket -> client
  std::deque<Datagram> hold[2];   // reorder windows: 0 forward, 1 back
  std::multimap<Clock::time_point, Datagram> pending;
  Stats stats;
  bool blackhole = opt.blackhole;
  int seenToggles = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(opt.seconds * 1000));
  const auto maxHold = std::chrono::milliseconds(30);

  auto schedule = [&](Datagram d) {
    double ms = opt.delayMs + (opt.jitterMs > 0 ? opt.jitterMs * (2 * uni(rng) - 1) : 0.0);
    if (ms < 0) ms = 0;
    d.due = Clock::now() + std::chrono::microseconds(static_cast<long>(ms * 1000));
    pending.emplace(d.due, std::move(d));
  };
  auto release = [&](int dir, std::size_t idx) {
    Datagram d = std::move(hold[dir][idx]);
    hold[dir].erase(hold[dir].begin() + static_cast<long>(idx));
    schedule(std::move(d));
  };
  auto admit = [&](int dir, Datagram d) {
    ++stats.received;
    if (blackhole) {
      ++stats.blackholed;
      return;
    }
    if (uni(rng) < (dir == 0 ? opt.drop : opt.dropBack)) {
      ++stats.dropped;
      return;
    }
    int copies = uni(rng) < opt.dup ? 2 : 1;
    if (copies == 2) ++stats.duplicated;
    for (int c = 0; c < copies; ++c) {
      Datagram x = d;
      if (opt.reorder > 0) {
        x.held = Clock::now();
        hold[dir].push_back(std::move(x));
        if (static_cast<int>(hold[dir].size()) > opt.reorder) {
          std::uniform_int_distribution<std::size_t> pick(0, hold[dir].size() - 1);
          release(dir, pick(rng));
        }
      } else {
        schedule(std::move(x));
      }
    }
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
    auto now = Clock::now();
    for (int dir = 0; dir < 2; ++dir) {
      while (!hold[dir].empty() && now - hold[dir].front().held > maxHold) release(dir, 0);
    }
    while (!pending.empty() && pending.begin()->first <= now) {
      Datagram& d = pending.begin()->second;
      if (!blackhole) {
        sendto(d.fd, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&d.to), sizeof d.to);
        ++stats.sent;
      }
      pending.erase(pending.begin());
    }
    int timeoutMs = 5;
    if (!pending.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending.begin()->first -
                                                                        Clock::now());
      timeoutMs = static_cast<int>(std::max<long>(0, std::min<long>(wait.count(), 5)));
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
               stats.received, stats.sent, stats.dropped, stats.duplicated, stats.blackholed);
  for (auto& [fd, client] : clientOf) close(fd);
  close(listenFd);
  return 0;
}
