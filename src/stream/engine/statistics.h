// Rate estimators, the statistics snapshot the bridge reads, the player
// launch request and the clock-drift decision of one stream.
//
// Everything here is plain arithmetic on small records; times are 32-bit
// synchronised milliseconds handed in by the caller (no clock is read).
// The engine thread owns every field, except the two launch words, which the
// bridge's status thread reads and clears.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

enum : std::uint32_t {
  SPDATA_STREAM_RATE_WINDOW_MS = 1500,  // rate recomputed after more than 1499 ms
  SPDATA_CONN_RATE_WINDOW_MS = 1000,    // after more than 999 ms
  SPDATA_RELEASE_TIMEOUT_MS = 50000,    // default `releasetimeout`
  SPDATA_DRIFT_CHECK_MS = 120000,
  SPDATA_DRIFT_THRESHOLD_MS = 5000,
  SPDATA_PEER_INFO_MS = 100000,
  SPDATA_NO_COUNT = 0xFFFFFFFFu,        // "block will not be sent": never counted
};

// One direction of a stream's traffic.
struct spdata_stream_rate {
  std::uint32_t rate = 0;      // bytes per second
  std::uint32_t highest = 0;
  std::uint32_t smoothed = 0;  // (19 s + r) / 30, shown by the console
  std::uint64_t total = 0;
  std::uint64_t total_last = 0;
  std::uint32_t time_last = 0;
  bool started = false;
};

// One direction of one connection's traffic.
struct spdata_conn_rate {
  std::uint32_t rate = 0;     // 7/8 smoothed bytes per second; 0 = not measured
  std::uint32_t instant = 0;  // last measurement alone
  std::uint64_t total = 0;
  std::uint64_t total_last = 0;
  std::uint32_t time_last = 0;
  bool started = false;
};

// Counts bytes of a stream at now and recomputes its rate when its window
// has passed; true when it was recomputed (the caller then lets the global
// highest values follow rate.highest). A count of 0 only lets the rate be
// recomputed; 0xFFFFFFFF is not counted either.
bool spdata_statistic(spdata_stream_rate& rate, std::uint32_t bytes, std::uint32_t now);
inline bool spdata_statistic_download(spdata_stream_rate& r, std::uint32_t bytes, std::uint32_t now) {
  return spdata_statistic(r, bytes, now);
}
inline bool spdata_statistic_upload(spdata_stream_rate& r, std::uint32_t bytes, std::uint32_t now) {
  return spdata_statistic(r, bytes, now);
}

// The same per connection. The first call only starts the measurement.
bool speer_statistic(spdata_conn_rate& rate, std::uint32_t bytes, std::uint32_t now);
inline bool speer_statistic_download(spdata_conn_rate& r, std::uint32_t bytes, std::uint32_t now) {
  return speer_statistic(r, bytes, now);
}
inline bool speer_statistic_upload(spdata_conn_rate& r, std::uint32_t bytes, std::uint32_t now) {
  return speer_statistic(r, bytes, now);
}

// A download rate too small to matter becomes 0 (a peer without measured
// rate for the scheduler): rate <= bit rate and rate x (W - 8, or W when
// W <= 8) <= bit rate / 8. True when it was cleared.
bool speer_statistic_download_check_zero(spdata_conn_rate& down, std::uint32_t bit_rate,
                                         std::uint32_t window_size);

// Buffered share of the window for the bridge: min(100, buffered x 100 /
// (W x 100 / 112)); 0 without a window.
std::uint32_t spdata_buffer_percent(std::int32_t buffered, std::uint32_t window_size);

// The snapshot the bridge reads every 500 ms; eleven 32-bit words.
struct spdata_snapshot {
  std::uint32_t uploadRate = 0;
  std::uint32_t downloadRate = 0;
  std::uint32_t uploadTotal[2] = {0, 0};    // 64-bit value, low word first
  std::uint32_t downloadTotal[2] = {0, 0};
  std::uint32_t peerCount = 0;
  std::uint32_t bufferPercent = 0;
  std::uint32_t streamType = 0;
  std::uint32_t launchRequest = 0;
  std::uint32_t stopped = 0;
};
static_assert(sizeof(spdata_snapshot) == 44);

// What the snapshot is made from.
struct spdata_stat_input {
  bool stopped = false;
  std::uint32_t window_size = 0;  // 0: no window yet
  std::int32_t buffered = 0;
  std::uint32_t upload_rate = 0;
  std::uint32_t download_rate = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint32_t connections = 0;
  std::uint32_t stream_type = 0;
  std::uint32_t launch_request = 0;
};

// -1 with only `stopped` set for a stopped stream; 0 with all zero before
// the window exists; else 0 with every word filled.
int spdata_stat(const spdata_stat_input& in, spdata_snapshot* out);

// The player-launch state of a stream. `request` and `launched` are read and
// written by the status thread too.
struct spdata_launch {
  std::atomic<std::uint32_t> request{0};
  std::atomic<std::uint32_t> launched{0};
  std::uint32_t play_start = 0;  // block at which the launch search found a key frame

  spdata_launch() = default;
  // Copying takes the other record's current values, so that a stream
  // record holding one can still be cleared by assigning a fresh record.
  spdata_launch(const spdata_launch& o)
      : request(o.request.load()), launched(o.launched.load()), play_start(o.play_start) {}
  spdata_launch& operator=(const spdata_launch& o) {
    request.store(o.request.load());
    launched.store(o.launched.load());
    play_start = o.play_start;
    return *this;
  }
};

// Takes the launch request: returns it and clears it; when it was set the
// player counts as launched from then on.
std::uint32_t spdata_stat_restartPlayer(spdata_launch& launch);
// The release time-out: raises the request once more than `timeout` ms have
// passed since the stream start, until the player was launched. True when
// it raised it.
bool spdata_check_release(spdata_launch& launch, std::uint32_t stream_start, std::uint32_t now,
                          std::uint32_t timeout = SPDATA_RELEASE_TIMEOUT_MS);

// A periodic task: true (and *last = now) when more than `interval` ms have
// passed since *last.
bool spdata_interval_due(std::uint32_t* last, std::uint32_t now, std::uint32_t interval);

// What the drift test needs of a connection that announced a block map.
struct spdata_peer_map_view {
  std::uint32_t start = 0;    // the peer's window start block
  std::uint32_t present = 0;  // blocks its map shows as present
};

// Whether this node lags its peers far enough to re-synchronise its clock.
// The lag is how many blocks the nearest peer's window starts ahead of the
// own one (the smallest of peer start - own start); nothing when no peer
// is ahead or the nearest is a window or more ahead. Re-synchronise when the
// own buffered count is not above the first peer's present count and
// lag x block duration exceeds the threshold.
bool spdata_drift_test(std::uint32_t own_start, std::int32_t own_buffered,
                       std::uint32_t window_size, std::uint32_t block_duration,
                       std::span<const spdata_peer_map_view> peers,
                       std::uint32_t threshold = SPDATA_DRIFT_THRESHOLD_MS);
