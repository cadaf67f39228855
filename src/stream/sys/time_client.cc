#include "stream/sys/time_client.h"

#include "base/diag.h"
#include "base/settings.h"
#include "base/startup_break.h"
#include "stream/sys/sys_util.h"
#include "stream/sys/time_client_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace qeb::timeclient {
namespace {

// Two fixed tags in every request; servers do not interpret them.
constexpr char kRequestTags[8] = {'Q', 'E', 'B', 'T', 'S', 'Y', 'N', 'C'};

std::uint64_t getBE64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void putBE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// --- process-wide state -----------------------------------------------

std::mutex gs_time_mutex;
ClockState g_clock;           // guarded by gs_time_mutex
TimeConfig gs_tmcfg;          // guarded by gs_time_mutex
bool g_haveGoodOffset = false;  // guarded by gs_time_mutex: some measurement succeeded
std::atomic<std::uint32_t> gs_iNowSysTime{0};

std::atomic<bool> time_thrd_quit{false};
std::atomic<bool> get_time_thrd_quit{false};

// Sleeping threads and exchanges in progress wait here, so a stop wakes
// them at once instead of after their sleep.
std::mutex g_wakeMutex;
std::condition_variable g_wakeCv;

// The two thread handles. A program that ends without
// UnInitQEBTimeClient (an early return from main, exit) must not die on a
// joinable thread being destroyed: at process exit the threads are told
// to quit and joined. Declared after everything the threads use, so it is
// destroyed first.
struct TimeThreads {
  std::mutex mutex;  // guards the two handles
  std::thread request;
  std::thread clock;
  void StopAndJoin() {
    {
      std::lock_guard<std::mutex> lock(g_wakeMutex);
      time_thrd_quit.store(true);
      get_time_thrd_quit.store(true);
    }
    g_wakeCv.notify_all();
    std::lock_guard<std::mutex> lock(mutex);
    if (request.joinable()) request.join();
    if (clock.joinable()) clock.join();
  }
  ~TimeThreads() { StopAndJoin(); }
};
TimeThreads g_threads;

std::atomic<TickSource> g_tickSource{nullptr};

std::uint64_t tickNow() {
  TickSource src = g_tickSource.load();
  return src != nullptr ? src() : GetRealTimeByTick64();
}

// Sleeps up to `ms`; true when `quit` is (or becomes) set.
bool sleepUnlessQuit(unsigned ms, const std::atomic<bool>& quit) {
  std::unique_lock<std::mutex> lock(g_wakeMutex);
  return g_wakeCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return quit.load(); });
}

// A measurement of three samples; false when no server gave one.
bool measure(bool sequential, std::int64_t* offset) {
  TimeDiff samples[kSampleCount];
  std::int64_t value = 0;
  if (devicelib_sync_time(samples, kSampleCount, sequential) != 0 ||
      !CombineSamples(samples, kSampleCount, &value)) {
    setStateTimeSync(1);
    *offset = 0;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(gs_time_mutex);
    g_clock.gs_dtimeDiffNew = value;
    g_haveGoodOffset = true;
  }
  *offset = value;
  return true;
}

void time_thread() {
  while (!time_thrd_quit.load()) {
    // A broken-off start-up is about to shut the client down: no
    // re-measurement that would end at once, round after round.
    if (getStateTimeSync() != 0 && !qeb::startup::BrokenOff()) {
      qeb::diag::Out("<-------sync------>\n");
      devicelib_time_sync(true);
    }
    sleepUnlessQuit(10, time_thrd_quit);
  }
}

void get_time_thread() {
  while (!get_time_thrd_quit.load()) {
    getNowTimeMain64();
    sleepUnlessQuit(2, get_time_thrd_quit);
  }
}

struct Connection {
  int fd = -1;
  int state = 0;  // 0 not sent, 1 sent, 2 done, -1 failed
};

}  // namespace

// --- wire format and arithmetic ---------------------------------------

void BuildTimeRequest(std::uint64_t t1, std::uint8_t out[kTimeMessageSize]) {
  std::memset(out, 0, kTimeMessageSize);
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(kTimeMessageSize);
  std::memcpy(out + 2, kRequestTags, sizeof kRequestTags);
  out[10] = 1;
  out[11] = kTimeMessageType;
  putBE64(out + 12, t1);
}

std::int64_t ExchangeOffset(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3,
                            std::uint64_t t4) {
  // Halving each term first keeps the sum inside 64 bits; the result is
  // read as a signed offset.
  return static_cast<std::int64_t>((t2 >> 1) + (t3 >> 1) - (t1 >> 1) - (t4 >> 1));
}

bool ParseTimeReply(const std::uint8_t* data, std::size_t n, std::uint64_t t4,
                    std::int64_t* offset) {
  if (data == nullptr || n != kTimeMessageSize || data[11] != kTimeMessageType) return false;
  *offset = ExchangeOffset(getBE64(data + 12), getBE64(data + 20), getBE64(data + 28), t4);
  return true;
}

bool CombineSamples(const TimeDiff* samples, int n, std::int64_t* offset) {
  // Offsets come from outside: all sums wrap in unsigned arithmetic.
  bool found = false;
  std::uint64_t base = 0;
  for (int i = 0; i < n; ++i) {
    if (!samples[i].valid) continue;
    auto s = static_cast<std::uint64_t>(samples[i].offset);
    if (!found) {
      base = s;
      found = true;
    } else if (static_cast<std::int64_t>(base - s) < 0x7FFFFFFF) {
      base = s;
    }
  }
  if (!found) return false;
  std::uint64_t sum = 0;
  std::int64_t count = 0;
  for (int i = 0; i < n; ++i) {
    if (!samples[i].valid) continue;
    sum += static_cast<std::uint64_t>(samples[i].offset) - base;
    ++count;
  }
  std::int64_t mean = static_cast<std::int64_t>(sum) / count;  // truncates towards zero
  *offset = static_cast<std::int64_t>(base + static_cast<std::uint64_t>(mean));
  return true;
}

void ClockRestart(ClockState& s, std::int64_t offset, std::uint64_t t) {
  s.gs_dtimeDiff = offset;
  s.gs_dtimeDiffNew = offset;
  s.gs_utimeLast = static_cast<std::uint64_t>(offset) + t;
  s.gs_stimeLast = t;
  s.gs_stimeLastSync = t;
}

void ClockResume(ClockState& s, std::uint64_t t) {
  std::uint64_t candidate = t + static_cast<std::uint64_t>(s.gs_dtimeDiff);
  if (candidate - s.gs_utimeLast <= 0x7FFFFFFFu) s.gs_utimeLast = candidate;
  s.gs_stimeLast = t;
  s.gs_stimeLastSync = t;
}

std::uint64_t ClockUpdate(ClockState& s, const TimeConfig& cfg, std::uint64_t now) {
  // Step check: a step of the tick clock that is not a small forward one is
  // a disturbance: the synchronised clock advances by exactly
  // cfg.disturbanceAdvance across it and the target keeps its distance.
  std::uint64_t d = now - s.gs_stimeLast;
  bool disturbance = false;
  bool request = false;
  if (d <= 0x7FFFFFFFu) {
    if (d > cfg.maxNormalStep) {
      disturbance = true;
      request = true;
    }
  } else {
    std::uint64_t back = s.gs_stimeLast - now;
    disturbance = true;
    request = back >= cfg.backwardTolerance;
  }
  if (request) {
    s.gs_stateTimeSync = 1;
    s.gs_stimeLastAdjust = now;
  }
  if (disturbance) {
    std::uint64_t adj = cfg.disturbanceAdvance + s.gs_stimeLast - now;
    s.gs_dtimeDiff = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.gs_dtimeDiff) + adj);
    s.gs_dtimeDiffNew =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(s.gs_dtimeDiffNew) + adj);
  }

  if (now - s.gs_stimeLastSync >= cfg.resyncInterval) {
    s.gs_stateTimeSync = 1;
    s.gs_stimeLastSync = now;
    s.gs_stimeLastAdjust = now;
  }

  if (s.gs_dtimeDiff != s.gs_dtimeDiffNew && now - s.gs_stimeLastAdjust >= cfg.slewPeriod) {
    s.gs_stimeLastAdjust = now;
    auto cur = static_cast<std::uint64_t>(s.gs_dtimeDiff);
    auto target = static_cast<std::uint64_t>(s.gs_dtimeDiffNew);
    if (s.gs_dtimeDiff > s.gs_dtimeDiffNew) {
      cur -= std::min<std::uint64_t>(cur - target, cfg.slewStep);
    } else {
      cur += std::min<std::uint64_t>(target - cur, cfg.slewStep);
    }
    s.gs_dtimeDiff = static_cast<std::int64_t>(cur);
  }

  std::uint64_t candidate = now + static_cast<std::uint64_t>(s.gs_dtimeDiff);
  s.gs_stimeLast = now;
  // Never backwards: hold still until the candidate has passed the last
  // published time.
  if (candidate - s.gs_utimeLast <= 0x7FFFFFFFu) s.gs_utimeLast = candidate;
  s.gs_iNowTime = s.gs_utimeLast;
  return s.gs_iNowTime;
}

// --- exchanges --------------------------------------------------------

int devicelib_sync_time_sub(std::uint32_t address, std::uint16_t port, TimeDiff* samples, int n,
                            int limit) {
  if (samples == nullptr || n < 1) return -1;
  for (int i = 0; i < n; ++i) samples[i] = TimeDiff{};
  n = std::min(n, kMaxConnections);

  Connection conns[kMaxConnections];
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  int created = 0;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      conns[i].state = -1;  // left out
      continue;
    }
    ++created;
    conns[i].fd = fd;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
      conns[i].state = -1;
    }
  }
  if (created == 0) return -1;

  int taken = 0;
  const std::uint64_t start = monotonicNs();
  while ((monotonicNs() - start) / 1000000000u <= static_cast<std::uint64_t>(limit)) {
    if (sleepUnlessQuit(2, time_thrd_quit) || qeb::startup::BrokenOff()) break;

    pollfd pfds[kMaxConnections];
    for (int i = 0; i < n; ++i) {
      pfds[i].fd = (conns[i].state == 0 || conns[i].state == 1) ? conns[i].fd : -1;
      pfds[i].events = conns[i].state == 0 ? POLLOUT : POLLIN;
      pfds[i].revents = 0;
    }
    if (poll(pfds, static_cast<nfds_t>(n), 0) < 0 && errno != EINTR) break;

    bool pending = false;
    for (int i = 0; i < n; ++i) {
      Connection& c = conns[i];
      short ev = pfds[i].revents;
      if (c.state == 0 && ev != 0) {
        std::uint8_t req[kTimeMessageSize];
        BuildTimeRequest(tickNow(), req);
        ssize_t r = send(c.fd, req, sizeof req, MSG_NOSIGNAL);
        c.state = r == static_cast<ssize_t>(sizeof req) ? 1 : -1;
      } else if (c.state == 1 && ev != 0) {
        std::uint8_t buf[128];
        ssize_t r = recv(c.fd, buf, sizeof buf, 0);
        std::int64_t offset = 0;
        if (r > 0 && ParseTimeReply(buf, static_cast<std::size_t>(r), tickNow(), &offset)) {
          samples[i].offset = offset;
          samples[i].valid = 1;
          c.state = 2;
          ++taken;
        } else {
          c.state = -1;
        }
      }
      if (c.state == 0 || c.state == 1) pending = true;
    }
    if (!pending) break;
  }
  for (int i = 0; i < n; ++i) {
    if (conns[i].fd >= 0) close(conns[i].fd);
  }
  return taken > 0 ? 0 : -1;
}

int devicelib_sync_time(TimeDiff* samples, int count, bool sequential) {
  for (const std::string& host : TimeServers()) {
    if (time_thrd_quit.load() || qeb::startup::BrokenOff()) return -1;
    std::uint32_t addr = 0;
    if (_gethostaddr(host.c_str(), &addr) == 0) continue;
    if (!sequential) {
      if (devicelib_sync_time_sub(addr, kTimePort, samples, count, kParallelLimitSeconds) == 0)
        return 0;
      if (devicelib_sync_time_sub(addr, kTimePortFallback, samples, count,
                                  kParallelLimitSeconds) == 0)
        return 0;
      continue;
    }
    int got = 0;
    for (int i = 0; i < count; ++i) {
      if (time_thrd_quit.load() || qeb::startup::BrokenOff()) return -1;
      if (devicelib_sync_time_sub(addr, kTimePort, &samples[i], 1, kSequentialLimitSeconds) != 0)
        devicelib_sync_time_sub(addr, kTimePortFallback, &samples[i], 1,
                                kSequentialLimitSeconds);
      if (samples[i].valid) ++got;
    }
    if (got > 0) return 0;
  }
  return -1;
}

std::int64_t devicelib_time_sync(bool sequential) {
  std::int64_t offset = 0;
  measure(sequential, &offset);
  return offset;
}

void SetTickSource(TickSource source) { g_tickSource.store(source); }

}  // namespace qeb::timeclient

// --- public interface -------------------------------------------------

using namespace qeb::timeclient;

namespace qeb {

std::vector<std::string> TimeServers() {
  // Three names, then three numeric addresses as a last resort when name
  // lookup is broken. Deployments set their own list.
  return settings::GetList("network", "time_servers",
                           "time1.ostrilon.net,time2.ostrilon.net,time3.ostrilon.net,"
                           "203.0.113.31,203.0.113.32,203.0.113.33");
}

}  // namespace qeb

std::uint64_t GetRealTimeByTick64() {
  // The wall clock at first use, then only elapsed monotonic time, so that
  // wall-clock adjustments never move the tick clock.
  struct Base {
    std::uint64_t wallMs;
    std::uint64_t monoNs;
  };
  static const Base base = [] {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    Base b{static_cast<std::uint64_t>(wall.tv_sec) * 1000u +
               static_cast<std::uint64_t>(wall.tv_nsec) / 1000000u,
           0};
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    b.monoNs = static_cast<std::uint64_t>(mono.tv_sec) * 1000000000u +
               static_cast<std::uint64_t>(mono.tv_nsec);
    return b;
  }();
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  std::uint64_t nowNs = static_cast<std::uint64_t>(mono.tv_sec) * 1000000000u +
                        static_cast<std::uint64_t>(mono.tv_nsec);
  return base.wallMs + (nowNs - base.monoNs) / 1000000u;
}

std::uint32_t GetRealTimeByTick() { return static_cast<std::uint32_t>(GetRealTimeByTick64()); }

std::uint64_t getNowTimeMain64() {
  gs_iNowSysTime.store(static_cast<std::uint32_t>(time(nullptr)));
  std::lock_guard<std::mutex> lock(gs_time_mutex);
  return ClockUpdate(g_clock, gs_tmcfg, tickNow());
}

std::uint64_t InitQEBTime() {
  std::int64_t offset = 0;
  bool ok = measure(false, &offset);
  {
    std::lock_guard<std::mutex> lock(gs_time_mutex);
    gs_tmcfg = TimeConfig{};
    std::uint64_t t = tickNow();
    if (ok || !g_haveGoodOffset) {
      ClockRestart(g_clock, offset, t);
    } else {
      // A failed re-measurement keeps the offsets of the last good one:
      // dropping to 0 would throw this node out of step with its peers.
      ClockResume(g_clock, t);
    }
  }
  return getNowTimeMain64();
}

int InitQEBTimeClient() {
  std::lock_guard<std::mutex> threads(g_threads.mutex);
  if (g_threads.request.joinable() || g_threads.clock.joinable()) return 0;
  {
    std::lock_guard<std::mutex> lock(g_wakeMutex);
    time_thrd_quit.store(false);
    get_time_thrd_quit.store(false);
  }
  InitQEBTime();
  g_threads.request = std::thread(time_thread);
  g_threads.clock = std::thread(get_time_thread);
  return 0;
}

void UnInitQEBTimeClient() { g_threads.StopAndJoin(); }

std::uint64_t getNowTime64() {
  std::lock_guard<std::mutex> lock(gs_time_mutex);
  return g_clock.gs_iNowTime;
}

std::uint32_t getNowTime() { return static_cast<std::uint32_t>(getNowTime64()); }

std::uint32_t getNowSysTime() { return gs_iNowSysTime.load(); }

std::uint32_t getTimeDiff() {
  std::lock_guard<std::mutex> lock(gs_time_mutex);
  return static_cast<std::uint32_t>(g_clock.gs_dtimeDiff);
}

std::uint32_t getTimeDiffNew() {
  std::lock_guard<std::mutex> lock(gs_time_mutex);
  return static_cast<std::uint32_t>(g_clock.gs_dtimeDiffNew);
}

int getStateTimeSync() {
  std::lock_guard<std::mutex> lock(gs_time_mutex);
  int v = g_clock.gs_stateTimeSync;
  g_clock.gs_stateTimeSync = 0;
  return v;
}

void setStateTimeSync(int value) {
  std::lock_guard<std::mutex> lock(gs_time_mutex);
  g_clock.gs_stateTimeSync = value;
}
