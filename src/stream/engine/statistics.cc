/*
 * Turns byte counts and caller-supplied millisecond times into windowed rates, fills the bridge's
 * snapshot, and answers the launch, periodic-task and drift questions of a stream. Both rate
 * records keep a 64-bit running total and recompute only once their window has passed since
 * time_last; then total_last and time_last move up, so the next window starts there. The launch
 * functions share one spdata_launch record with the status thread, and only its atomic words cross
 * threads.
 */
#include "stream/engine/statistics.h"

#include <algorithm>
#include <limits>

namespace {

bool Counted(std::uint32_t bytes) { return bytes != 0 && bytes != SPDATA_NO_COUNT; }

}  // namespace

bool spdata_statistic(spdata_stream_rate& r, std::uint32_t bytes, std::uint32_t now) {
  if (!r.started) {
    r.started = true;
    r.time_last = now;
  }
  if (Counted(bytes)) r.total += bytes;
  // The unsigned subtraction stays correct when the 32-bit millisecond clock wraps.
  const std::uint32_t elapsed = now - r.time_last;
  if (elapsed < SPDATA_STREAM_RATE_WINDOW_MS) return false;
  // Example: 3000 bytes more than total_last over 1500 ms gives 2000 B/s; elapsed is at least the
  // window here, so the division never sees 0.
  r.rate = static_cast<std::uint32_t>((r.total - r.total_last) * 1000 / elapsed);
  // The 64-bit multiply keeps 19 x smoothed from overflowing; from smoothed 0, a rate of 3000
  // gives 100.
  r.smoothed = static_cast<std::uint32_t>((19ull * r.smoothed + r.rate) / 30);
  r.highest = std::max(r.highest, r.rate);
  r.total_last = r.total;
  r.time_last = now;
  return true;
}

bool speer_statistic(spdata_conn_rate& r, std::uint32_t bytes, std::uint32_t now) {
  if (Counted(bytes)) r.total += bytes;
  if (!r.started) {
    // Bytes of the first call came before the measurement began.
    r.started = true;
    r.total_last = r.total;
    r.time_last = now;
    return false;
  }
  const std::uint32_t elapsed = now - r.time_last;
  if (elapsed < SPDATA_CONN_RATE_WINDOW_MS) return false;
  // Example: 2500 bytes in 1000 ms measure 2500 B/s.
  const std::uint64_t measured = (r.total - r.total_last) * 1000 / elapsed;
  const auto m32 = static_cast<std::uint32_t>(measured);
  // A rate of 0 means not measured yet or cleared by speer_statistic_download_check_zero, so the
  // first measurement seeds the average instead of being averaged with 0. Example of the step:
  // rate 800, measured 1600 gives (5600 + 1600) >> 3 = 900.
  if (r.rate == 0) r.rate = m32;
  r.rate = static_cast<std::uint32_t>((7ull * r.rate + m32) >> 3);
  r.instant = m32;
  r.total_last = r.total;
  r.time_last = now;
  return true;
}

bool speer_statistic_download_check_zero(spdata_conn_rate& down, std::uint32_t bit_rate,
                                         std::uint32_t window_size) {
  // Example: bit rate 8000 and window 108 give w = 100; a rate of 10 (1000 <= 1000) is cleared, a
  // rate of 11 is not.
  const std::uint64_t w = window_size > 8 ? window_size - 8 : window_size;
  if (down.rate <= bit_rate && std::uint64_t{down.rate} * w <= bit_rate / 8) {
    const bool was = down.rate != 0;
    down.rate = 0;
    return was;
  }
  return false;
}

std::uint32_t spdata_buffer_percent(std::int32_t buffered, std::uint32_t window_size) {
  // Example: window 112 gives full = 100, so 50 buffered is 50 percent and 120 is capped at 100; a
  // window of 1 gives full = 0 and the answer 0, which keeps the division safe.
  const std::uint64_t full = std::uint64_t{window_size} * 100 / 112;
  if (full == 0 || buffered <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(100, std::uint64_t(buffered) * 100 / full));
}

int spdata_stat(const spdata_stat_input& in, spdata_snapshot* out) {
  *out = spdata_snapshot{};
  if (in.stopped) {
    out->stopped = 1;
    return -1;
  }
  if (in.window_size == 0) return 0;
  out->uploadRate = in.upload_rate;
  out->downloadRate = in.download_rate;
  out->uploadTotal[0] = static_cast<std::uint32_t>(in.upload_total);
  out->uploadTotal[1] = static_cast<std::uint32_t>(in.upload_total >> 32);
  out->downloadTotal[0] = static_cast<std::uint32_t>(in.download_total);
  out->downloadTotal[1] = static_cast<std::uint32_t>(in.download_total >> 32);
  out->peerCount = in.connections;
  out->bufferPercent = spdata_buffer_percent(in.buffered, in.window_size);
  out->streamType = in.stream_type;
  out->launchRequest = in.launch_request;
  out->stopped = 0;
  return 0;
}

std::uint32_t spdata_stat_restartPlayer(spdata_launch& launch) {
  // Reading and clearing in one exchange keeps a request that the other thread raises in between
  // from being lost.
  const std::uint32_t r = launch.request.exchange(0);
  if (r != 0) launch.launched.store(1);
  return r;
}

bool spdata_check_release(spdata_launch& launch, std::uint32_t stream_start, std::uint32_t now,
                          std::uint32_t timeout) {
  if (launch.launched.load() != 0) return false;
  // The cast keeps the difference right across clock wrap; only strictly more than timeout raises
  // the request.
  if (static_cast<std::uint32_t>(now - stream_start) <= timeout) return false;
  launch.request.store(1);
  return true;
}

bool spdata_interval_due(std::uint32_t* last, std::uint32_t now, std::uint32_t interval) {
  // Example: last 1000 and interval 500: now 1500 is not due, 1501 is, and last becomes 1501.
  if (static_cast<std::uint32_t>(now - *last) <= interval) return false;
  *last = now;
  return true;
}

bool spdata_drift_test(std::uint32_t own_start, std::int32_t own_buffered,
                       std::uint32_t window_size, std::uint32_t block_duration,
                       std::span<const spdata_peer_map_view> peers, std::uint32_t threshold) {
  if (peers.empty()) return false;
  std::int64_t lag = std::numeric_limits<std::int64_t>::max();
  for (const auto& p : peers) {
    // The difference is read as signed 32-bit, so a peer behind this node gives a negative value.
    // Example: own start 100 and peers at 103 and 98 give lag -2, and the test answers false.
    lag = std::min<std::int64_t>(lag, static_cast<std::int32_t>(p.start - own_start));
  }
  if (lag <= 0 || lag >= std::int64_t{window_size}) return false;
  // Only the first peer's present count is compared, not that of the nearest peer.
  if (own_buffered > 0 && static_cast<std::uint32_t>(own_buffered) > peers.front().present) {
    return false;
  }
  // Example: lag 3 blocks of 2000 ms gives 6000, which exceeds the 5000 ms default.
  return static_cast<std::uint64_t>(lag) * block_duration > threshold;
}
