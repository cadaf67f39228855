// Inner parts of the time client, apart for tests and the fuzz target:
// the wire format, the sample arithmetic, the clock-update step on an
// explicit state, the exchanges and the tick seam.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qeb::timeclient {

// Request and reply: 36 bytes, multi-byte fields big-endian.
//   0  u16 total length (36)      10 u8 1 (request)
//   2  two 4-character tags       11 u8 0x48 (checked in replies)
//   12 u64 T1 client tick at send
//   20 u64 T2 server time (0 in requests)
//   28 u64 T3 server time (0 in requests)
constexpr std::size_t kTimeMessageSize = 36;
constexpr std::uint8_t kTimeMessageType = 0x48;
constexpr std::uint16_t kTimePort = 3950;
constexpr std::uint16_t kTimePortFallback = 80;
constexpr int kParallelLimitSeconds = 4;
constexpr int kSequentialLimitSeconds = 8;
constexpr int kMaxConnections = 16;
constexpr int kSampleCount = 3;

// One offset sample.
struct TimeDiff {
  std::int64_t offset = 0;
  std::uint8_t valid = 0;
};

// The clock-update settings (gs_tmcfg).
struct TimeConfig {
  std::uint32_t maxNormalStep = 2000;     // larger forward steps are disturbances
  std::uint32_t disturbanceAdvance = 2;   // clock advance across a disturbance
  std::uint32_t backwardTolerance = 256;  // shorter backward steps ask for no re-sync
  std::uint32_t resyncInterval = 3600000;
  std::uint32_t slewPeriod = 100;
  std::uint32_t slewStep = 20;
};

// The clock's state; the globals keep one of these under gs_time_mutex.
struct ClockState {
  std::int64_t gs_dtimeDiff = 0;     // offset in use: synchronised = tick + offset
  std::int64_t gs_dtimeDiffNew = 0;  // target offset
  std::uint64_t gs_stimeLast = 0;    // tick time of the previous update
  std::uint64_t gs_stimeLastSync = 0;
  std::uint64_t gs_stimeLastAdjust = 0;
  std::uint64_t gs_utimeLast = 0;  // last published time, the floor
  std::uint64_t gs_iNowTime = 0;
  std::int32_t gs_stateTimeSync = 0;
};

void BuildTimeRequest(std::uint64_t t1, std::uint8_t out[kTimeMessageSize]);

// Offset of one exchange: each time halved (unsigned) before the sum.
std::int64_t ExchangeOffset(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3,
                            std::uint64_t t4);

// Accepts exactly 36 bytes with byte 11 = 0x48 and computes the offset
// with T4 = `t4`.
bool ParseTimeReply(const std::uint8_t* data, std::size_t n, std::uint64_t t4,
                    std::int64_t* offset);

// Combines the valid samples into one offset; false when none is valid.
bool CombineSamples(const TimeDiff* samples, int n, std::int64_t* offset);

// Restarts the clock from a freshly measured offset at tick time t.
void ClockRestart(ClockState& s, std::int64_t offset, std::uint64_t t);
// Restarts the clock at tick time t keeping its offsets (a failed
// re-measurement); the published time does not go backwards.
void ClockResume(ClockState& s, std::uint64_t t);
// One clock update at tick time `now`; returns the published time.
std::uint64_t ClockUpdate(ClockState& s, const TimeConfig& cfg, std::uint64_t now);

// One exchange attempt: n connections (at most 16) to address:port, each
// sending one request; stops when every connection is done or failed,
// after `limit` whole seconds, or at the quit flag. Sample i belongs to
// connection i. 0 when at least one sample was taken, else -1.
int devicelib_sync_time_sub(std::uint32_t address, std::uint16_t port, TimeDiff* samples, int n,
                            int limit);
// Server search over TimeServers(): parallel (one attempt with `count`
// connections, 4 s) or sequential (`count` single attempts, 8 s), each on
// port 3950 and then 80. 0 at the first server that gives a sample.
int devicelib_sync_time(TimeDiff* samples, int count, bool sequential);
// A measurement of three samples; stores the target offset and returns it,
// or requests a re-synchronisation and returns 0 on failure.
std::int64_t devicelib_time_sync(bool sequential);

// Tick seam: the clock reads its tick time through this function (null
// restores GetRealTimeByTick64).
using TickSource = std::uint64_t (*)();
void SetTickSource(TickSource source);

}  // namespace qeb::timeclient
