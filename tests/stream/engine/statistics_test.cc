/*
 * Checks the statistics helpers against exact integer results. It covers connection rates, which
 * start on the first call and then blend each new measurement with seven eighths of the old one,
 * and the stream rate, measured every 1500 ms with a running average and a peak. It also covers
 * the clearing of negligible rates, the 11-word snapshot, the launch release timeout, the periodic
 * interval test and the drift test against peers' maps.
 */
#include "stream/engine/statistics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(ConnectionRate, FirstMeasurementThenSevenEighths) {
  spdata_conn_rate r;
  EXPECT_FALSE(speer_statistic_download(r, 0, 5000));  // the first request starts it
  EXPECT_FALSE(speer_statistic_download(r, 1200, 5999));  // 999 ms: not yet
  EXPECT_TRUE(speer_statistic_download(r, 0, 6200));
  EXPECT_EQ(r.rate, 1000u);  // 1200 bytes in 1200 ms
  EXPECT_EQ(r.instant, 1000u);
  EXPECT_FALSE(speer_statistic_download(r, 0xFFFFFFFF, 6500));  // "not sent": not counted
  // 600 bytes over the 1000 ms since 6200 give an instant rate of 600.
  EXPECT_TRUE(speer_statistic_download(r, 600, 7200));
  EXPECT_EQ(r.rate, 950u);   // (7 x 1000 + 600) / 8
  EXPECT_EQ(r.instant, 600u);
  EXPECT_EQ(r.total, 1800u);
}

TEST(ConnectionRate, BytesOfTheFirstCallAreNotMeasured) {
  spdata_conn_rate r;
  speer_statistic_upload(r, 5000, 0);
  // Only bytes after the starting call enter the rate, 1000 in one second; the total keeps all
  // 6000.
  speer_statistic_upload(r, 1000, 1000);
  EXPECT_EQ(r.rate, 1000u);
  EXPECT_EQ(r.total, 6000u);
}

// Unlike connection rates, the starting call's 3000 bytes count toward the first measurement.
TEST(StreamRate, EveryFifteenHundredMs) {
  spdata_stream_rate r;
  EXPECT_FALSE(spdata_statistic_download(r, 3000, 1000));
  EXPECT_FALSE(spdata_statistic_download(r, 0, 2499));
  EXPECT_TRUE(spdata_statistic_download(r, 0, 2500));
  EXPECT_EQ(r.rate, 2000u);      // 3000 bytes in 1500 ms
  EXPECT_EQ(r.smoothed, 66u);    // (19 x 0 + 2000) / 30
  EXPECT_EQ(r.highest, 2000u);
  EXPECT_TRUE(spdata_statistic_download(r, 1500, 4000));
  EXPECT_EQ(r.rate, 1000u);
  EXPECT_EQ(r.smoothed, 75u);    // (19 x 66 + 1000) / 30
  EXPECT_EQ(r.highest, 2000u);
  EXPECT_EQ(r.total, 4500u);
}

// Rate times (W minus 8), or times W when W is 8 or less, is set against the bit rate over 8, here
// 1000; at or below it the rate is zeroed and the call returns true.
TEST(ConnectionRate, NegligibleRateCountsAsNone) {
  struct {
    std::uint32_t rate, bit_rate, W;
    bool cleared;
  } cases[] = {
      {100, 8000, 448, false},  // 100 x 440 > 1000
      {2, 8000, 448, true},     // 2 x 440 = 880 <= 1000
      {3, 8000, 448, false},
      {125, 8000, 8, true},     // W <= 8 counts whole: 1000 <= 1000
      {126, 8000, 8, false},
      {9000, 8000, 2, false},   // above the bit rate
      {0, 8000, 448, false},    // already none
  };
  for (const auto& c : cases) {
    spdata_conn_rate r;
    r.rate = c.rate;
    EXPECT_EQ(speer_statistic_download_check_zero(r, c.bit_rate, c.W), c.cleared) << c.rate << "/" << c.W;
    EXPECT_EQ(r.rate, c.cleared ? 0u : c.rate);
  }
}

// Percents cap at 100, and are 0 for a buffered count of 0 or less and for W of 0 or 1.
TEST(Snapshot, BufferPercent) {
  struct {
    std::int32_t buffered;
    std::uint32_t W, percent;
  } cases[] = {
      {400, 448, 100}, {200, 448, 50}, {500, 448, 100}, {1, 448, 0},
      {0, 448, 0},     {-3, 448, 0},   {1, 2, 100},     {5, 0, 0},    {5, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spdata_buffer_percent(c.buffered, c.W), c.percent) << c.buffered << "/" << c.W;
  }
}

TEST(Snapshot, StoppedNoWindowAndRunning) {
  spdata_stat_input in;
  in.window_size = 448;
  in.buffered = 200;
  in.upload_rate = 11;
  in.download_rate = 22;
  in.upload_total = 0x100000002ull;
  in.download_total = 0x300000004ull;
  in.connections = 5;
  in.stream_type = 3;
  in.launch_request = 1;

  spdata_snapshot s;
  ASSERT_EQ(spdata_stat(in, &s), 0);
  // Words in order: upload and download rate, upload total low then high word, download total
  // likewise, connections, buffer percent (200 of 448 is 50), stream type, launch request, stopped
  // flag.
  const std::uint32_t expect[11] = {11, 22, 2, 1, 4, 3, 5, 50, 3, 1, 0};
  EXPECT_EQ(std::memcmp(&s, expect, sizeof expect), 0);

  // Without a window size the call still returns 0 but clears every word.
  spdata_stat_input before = in;
  before.window_size = 0;
  ASSERT_EQ(spdata_stat(before, &s), 0);
  const std::uint32_t zero[11] = {};
  EXPECT_EQ(std::memcmp(&s, zero, sizeof zero), 0);  // peerCount too

  spdata_stat_input stopped = in;
  stopped.stopped = true;
  // A stopped stream returns -1 and sets only the stopped flag.
  ASSERT_EQ(spdata_stat(stopped, &s), -1);
  const std::uint32_t only_stopped[11] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(&s, only_stopped, sizeof only_stopped), 0);
}

TEST(Launch, RequestTakenOnceAndReleaseTimeout) {
  spdata_launch l;
  EXPECT_FALSE(spdata_check_release(l, 1000, 51000));  // exactly 50000 ms
  EXPECT_TRUE(spdata_check_release(l, 1000, 51001));
  // The release sets a request that restartPlayer hands out once, moving it into launched.
  EXPECT_EQ(spdata_stat_restartPlayer(l), 1u);
  EXPECT_EQ(l.launched.load(), 1u);
  EXPECT_EQ(spdata_stat_restartPlayer(l), 0u);
  EXPECT_FALSE(spdata_check_release(l, 1000, 90000));  // launched: never again
  EXPECT_EQ(l.request.load(), 0u);

  spdata_launch wrap;  // stream started just before the clock wrapped
  // In unsigned arithmetic, 0xFFFFF000 to 50000 spans 4096 + 50000 = 54096 ms, past the limit.
  EXPECT_TRUE(spdata_check_release(wrap, 0xFFFFF000u, 50000));
}

TEST(Periodic, IntervalDue) {
  std::uint32_t last = 1000;
  // Exactly 120000 ms after last is not due, one ms more is, and a due call sets last to now.
  EXPECT_FALSE(spdata_interval_due(&last, 121000, SPDATA_DRIFT_CHECK_MS));
  EXPECT_TRUE(spdata_interval_due(&last, 121001, SPDATA_DRIFT_CHECK_MS));
  EXPECT_EQ(last, 121001u);
  EXPECT_FALSE(spdata_interval_due(&last, 121002, SPDATA_DRIFT_CHECK_MS));
}

// With W 448 and 40 ms blocks, a resync needs four things: the first peer's map start more than
// 125 blocks (5000 ms) ahead of ours, less than a window ahead, every peer ahead, and our buffered
// count no greater than the first peer's count.
TEST(Drift, LagBehindPeers) {
  struct {
    std::uint32_t own_start;
    std::int32_t own_buffered;
    std::vector<spdata_peer_map_view> peers;
    bool resync;
  } cases[] = {
      {1000, 0, {{1200, 300}}, true},                // 200 blocks x 40 = 8000 ms
      {1000, 0, {{1125, 300}}, false},               // 5000 ms: not above
      {1000, 0, {{1126, 300}}, true},
      {1000, 301, {{1200, 300}}, false},             // more buffered than the peer
      {1000, 300, {{1200, 300}}, true},
      {1000, 0, {{1200, 300}, {990, 10}}, false},    // one peer is behind
      {1000, 0, {{1448, 300}}, false},               // a window or more ahead
      {1000, 0, {}, false},
      {1000, 50, {{1200, 10}, {1300, 400}}, false},  // the first peer's count
      {0xFFFFFF00u, 0, {{0x64, 10}}, true},          // 356 blocks across the wrap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spdata_drift_test(c.own_start, c.own_buffered, 448, 40, c.peers), c.resync)
        << c.own_start << "/" << c.own_buffered;
  }
}

}  // namespace
