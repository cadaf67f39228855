#include "stream/sys/time_client.h"

#include "base/startup_break.h"
#include "common/test_util.h"
#include "fake_time_server.h"
#include "ns_helper.h"
#include "stream/sys/time_client_internal.h"

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qeb::timeclient;
using qeb::test::FakeTimeServer;
using qeb::test::WallMs;
using Clock = std::chrono::steady_clock;

std::uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Waits up to `seconds` for `cond`.
template <class F>
bool waitFor(F cond, double seconds) {
  auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

std::string control(const std::string& mode, long long offset = 0) {
  return "{\"mode\": \"" + mode + "\", \"offset\": " + std::to_string(offset) + "}";
}

// --- wire format ------------------------------------------------------

TEST(TimeMessage, RequestBytes) {
  std::uint8_t req[kTimeMessageSize];
  std::memset(req, 0xAA, sizeof req);
  BuildTimeRequest(0x0102030405060708ull, req);
  // length 36 | tags "QEBT" "SYNC" | 1 | 0x48 | T1 | T2 = 0 | T3 = 0
  EXPECT_EQ(qeb::test::ToHex(req, sizeof req),
            "0024"
            "5145425453594e43"
            "01"
            "48"
            "0102030405060708"
            "0000000000000000"
            "0000000000000000");
}

std::vector<std::uint8_t> reply(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3,
                                std::uint8_t byte11 = 0x48, std::size_t size = 36) {
  std::vector<std::uint8_t> r(36, 0x5A);  // bytes 0-10 are not looked at
  r[11] = byte11;
  auto put = [&](std::size_t at, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) r[at + i] = static_cast<std::uint8_t>(v);
  };
  put(12, t1);
  put(20, t2);
  put(28, t3);
  r.resize(size, 0);
  return r;
}

TEST(TimeMessage, ReplyParsingAndOffset) {
  struct {
    std::vector<std::uint8_t> bytes;
    std::uint64_t t4;
    bool ok;
    std::int64_t offset;
  } cases[] = {
      // (5001>>1)+(5003>>1)-(1000>>1)-(1010>>1) = 2500+2501-500-505
      {reply(1000, 5001, 5003), 1010, true, 3996},
      // Halved before the sum: (3>>1)+(3>>1) = 2, not (3+3)/2 = 3.
      {reply(0, 3, 3), 0, true, 2},
      // Server behind the client: negative offset.
      {reply(10000, 4000, 4000), 10000, true, -6000},
      // Near the top of the range the halving keeps the sum in 64 bits.
      {reply(0, ~0ull - 1, ~0ull - 1), 0, true, -2},
      {reply(1000, 5001, 5003, 0x47), 1010, false, 0},
      {reply(1000, 5001, 5003, 0x48, 35), 1010, false, 0},
      {reply(1000, 5001, 5003, 0x48, 37), 1010, false, 0},
      {{}, 0, false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t off = 12345;
    EXPECT_EQ(ParseTimeReply(c.bytes.data(), c.bytes.size(), c.t4, &off), c.ok)
        << qeb::test::ToHex(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(off, c.ok ? c.offset : 12345);
  }
  std::int64_t off = 0;
  EXPECT_FALSE(ParseTimeReply(nullptr, 36, 0, &off));
}

TEST(TimeSamples, CombiningValidSamples) {
  struct {
    std::vector<TimeDiff> samples;
    bool ok;
    std::int64_t offset;
  } cases[] = {
      // base 1003, differences -3 -2 0 = -5, -5/3 = -1
      {{{1000, 1}, {1001, 1}, {1003, 1}}, true, 1002},
      {{{1000, 1}, {999999, 0}, {1003, 1}}, true, 1002},  // invalid ones left out
      {{{0, 0}, {0, 0}, {-77, 1}}, true, -77},
      // Truncation towards zero: base 0, sum -1, -1/3 = 0.
      {{{-1, 1}, {0, 1}, {0, 1}}, true, 0},
      // A sample far below the base does not replace it.
      {{{5000000000, 1}, {1000, 1}}, true, 2500000500},
      {{{0, 0}, {0, 0}, {0, 0}}, false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t off = 4242;
    EXPECT_EQ(CombineSamples(c.samples.data(), static_cast<int>(c.samples.size()), &off), c.ok);
    EXPECT_EQ(off, c.ok ? c.offset : 4242);
  }
}

// --- clock update with an injected tick time ----------------------------

struct ClockRig {
  ClockState s;
  TimeConfig cfg;
  std::uint64_t now;
  ClockRig(std::int64_t offset, std::uint64_t t0) : now(t0) { ClockRestart(s, offset, t0); }
  std::uint64_t at(std::uint64_t t) {
    now = t;
    return ClockUpdate(s, cfg, t);
  }
  std::uint64_t step(std::int64_t d) { return at(now + static_cast<std::uint64_t>(d)); }
  int takeFlag() {
    int v = s.gs_stateTimeSync;
    s.gs_stateTimeSync = 0;
    return v;
  }
};

TEST(ClockUpdate, NormalStepsAndDisturbances) {
  struct {
    std::int64_t step;
    std::uint64_t advance;
    int flag;
  } cases[] = {
      {2, 2, 0},        {2000, 2000, 0},  // forward up to 2000 ms is normal
      {2001, 2, 1},     {5000, 2, 1},     // forward jumps: 2 ms and a request
      {-100, 2, 0},     {-255, 2, 0},     // short backward: absorbed
      {-256, 2, 1},     {-300, 2, 1},     // longer backward: a request
      {-3000000, 2, 1}, {0, 0, 0},
  };
  for (const auto& c : cases) {
    ClockRig r(1000, 50000000);
    for (int i = 0; i < 5; ++i) r.step(1000);
    ASSERT_EQ(r.takeFlag(), 0);
    std::uint64_t before = r.s.gs_iNowTime;
    EXPECT_EQ(r.step(c.step) - before, c.advance) << c.step;
    EXPECT_EQ(r.takeFlag(), c.flag) << c.step;
    EXPECT_EQ(r.s.gs_dtimeDiff, r.s.gs_dtimeDiffNew) << c.step;
    // Afterwards the clock runs normally from the new tick time.
    std::uint64_t mid = r.s.gs_iNowTime;
    EXPECT_EQ(r.step(10) - mid, 10u) << c.step;
  }
}

TEST(ClockUpdate, RequestingDisturbanceKeepsTargetDistanceAndPausesSlewing) {
  ClockRig r(1000, 50000000);
  r.s.gs_dtimeDiffNew = 1100;
  r.step(10);  // first slewing step
  EXPECT_EQ(r.s.gs_dtimeDiff, 1020);
  r.step(100);
  EXPECT_EQ(r.s.gs_dtimeDiff, 1040);
  std::int64_t gap = r.s.gs_dtimeDiffNew - r.s.gs_dtimeDiff;
  r.step(5000);
  EXPECT_EQ(r.s.gs_dtimeDiffNew - r.s.gs_dtimeDiff, gap);
  std::int64_t after = r.s.gs_dtimeDiff;
  r.step(99);  // less than 100 ms since the disturbance: no step
  EXPECT_EQ(r.s.gs_dtimeDiff, after);
  r.step(1);
  EXPECT_EQ(r.s.gs_dtimeDiff, after + 20);
}

TEST(ClockUpdate, SlewsUpInStepsOfAtMost20PerHundredMs) {
  ClockRig r(1000, 80000000);
  r.step(500);
  r.s.gs_dtimeDiffNew = 1070;
  std::vector<std::pair<std::uint64_t, std::int64_t>> changes;  // (tick, change)
  std::int64_t last = r.s.gs_dtimeDiff;
  std::uint64_t published = r.s.gs_iNowTime;
  for (int i = 0; i < 300; ++i) {
    std::uint64_t p = r.step(2);
    EXPECT_GE(p, published);
    published = p;
    if (r.s.gs_dtimeDiff != last) {
      changes.emplace_back(r.now, r.s.gs_dtimeDiff - last);
      last = r.s.gs_dtimeDiff;
    }
  }
  ASSERT_EQ(changes.size(), 4u);
  const std::int64_t expect[] = {20, 20, 20, 10};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(changes[i].second, expect[i]);
    if (i > 0) {
      EXPECT_EQ(changes[i].first - changes[i - 1].first, 100u);
    }
  }
  EXPECT_EQ(r.s.gs_iNowTime, r.now + 1070);
}

TEST(ClockUpdate, SlewingDownNeverGoesBackwards) {
  ClockRig r(1000, 80000000);
  r.step(500);
  r.s.gs_dtimeDiffNew = 950;
  std::uint64_t published = r.s.gs_iNowTime;
  int stills = 0;
  for (int i = 0; i < 200; ++i) {
    std::uint64_t p = r.step(2);
    EXPECT_GE(p, published) << i;
    if (p == published) ++stills;
    published = p;
  }
  EXPECT_GT(stills, 0);  // it held still while the candidate caught up
  EXPECT_EQ(r.s.gs_dtimeDiff, 950);
  EXPECT_EQ(r.s.gs_iNowTime, r.now + 950);
}

TEST(ClockUpdate, HourlyResynchronisation) {
  const std::uint64_t t0 = 90000000;
  ClockRig r(0, t0);
  for (std::uint64_t t = t0 + 1000; t < t0 + 3600000; t += 1000) {
    r.at(t);
    ASSERT_EQ(r.takeFlag(), 0) << t - t0;
  }
  r.at(t0 + 3600000);
  EXPECT_EQ(r.takeFlag(), 1);
  EXPECT_EQ(r.s.gs_stimeLastSync, t0 + 3600000);
  EXPECT_EQ(r.s.gs_stimeLastAdjust, t0 + 3600000);
  r.at(t0 + 3601000);
  EXPECT_EQ(r.takeFlag(), 0);
}

TEST(ClockUpdate, ResumeKeepsOffsetsAndNeverGoesBackwards) {
  ClockRig r(5000, 100000000);
  r.s.gs_dtimeDiffNew = 4000;
  for (int i = 0; i < 10; ++i) r.step(2);
  std::uint64_t published = r.s.gs_iNowTime;
  std::int64_t diff = r.s.gs_dtimeDiff;
  ClockResume(r.s, r.now + 1);
  EXPECT_EQ(r.s.gs_dtimeDiff, diff);
  EXPECT_EQ(r.s.gs_dtimeDiffNew, 4000);
  EXPECT_GE(r.s.gs_utimeLast, published);
  // After a long stop the clock picks up from the new tick time at once
  // instead of treating the gap as a disturbance.
  r.s.gs_dtimeDiffNew = r.s.gs_dtimeDiff;
  std::uint64_t resumeAt = r.now + 600000;
  ClockResume(r.s, resumeAt);
  r.now = resumeAt;
  EXPECT_EQ(r.step(2), resumeAt + 2 + static_cast<std::uint64_t>(diff));
  EXPECT_EQ(r.takeFlag(), 0);
}

// --- exchange attempts against the fake server --------------------------

TEST(TimeExchange, AnswerAtAnOffsetAndTheRequestTheServerSaw) {
  FakeTimeServer fake({"127.0.0.1:0"}, control("ok", 987654321));
  ASSERT_TRUE(fake.ok());
  TimeDiff s;
  std::uint64_t before = GetRealTimeByTick64();
  ASSERT_EQ(devicelib_sync_time_sub(ip("127.0.0.1"), fake.port(), &s, 1, 8), 0);
  EXPECT_EQ(s.valid, 1);
  EXPECT_NEAR(static_cast<double>(s.offset), 987654321.0, 50.0);

  auto req = fake.Log("request");
  ASSERT_EQ(req.size(), 1u);
  std::string hex = req[0].substr(req[0].rfind(' ') + 1);
  ASSERT_EQ(hex.size(), 72u);
  EXPECT_EQ(hex.substr(0, 4), "0024");
  EXPECT_EQ(hex.substr(20, 4), "0148");
  EXPECT_EQ(hex.substr(40), std::string(32, '0'));
  std::uint64_t t1 = std::strtoull(hex.substr(24, 16).c_str(), nullptr, 16);
  EXPECT_GE(t1, before);
  EXPECT_LT(t1 - before, 5000u);
}

TEST(TimeExchange, EachMalformedReplyFailsItsConnection) {
  FakeTimeServer fake({"127.0.0.1:0"}, control("ok"));
  ASSERT_TRUE(fake.ok());
  struct {
    const char* mode;
    bool requestRead;  // the fake got our request before misbehaving
  } cases[] = {
      {"bad11", true}, {"short", true}, {"long", true},  {"split", true},
      {"silence", true}, {"reset", false}, {"close", false},
  };
  for (const auto& c : cases) {
    fake.SetControl(control(c.mode, 1000));
    std::size_t requests = fake.Log("request").size();
    TimeDiff s[2];
    s[0].valid = s[1].valid = 1;
    auto start = Clock::now();
    // Silence runs into the limit; 0 means "within the first second".
    int limit = std::strcmp(c.mode, "silence") == 0 ? 0 : 8;
    EXPECT_EQ(devicelib_sync_time_sub(ip("127.0.0.1"), fake.port(), s, 1, limit), -1) << c.mode;
    EXPECT_EQ(s[0].valid, 0) << c.mode;
    EXPECT_EQ(s[1].valid, 1) << c.mode;  // only n samples are touched
    EXPECT_LT(msSince(start), 5000) << c.mode;
    if (c.requestRead) {
      EXPECT_TRUE(waitFor([&] { return fake.Log("request").size() == requests + 1; }, 5))
          << c.mode;
    }
  }
}

TEST(TimeExchange, ParallelSamplesFollowConnectionOrder) {
  // Replies come back in reverse order; each sample must still land in its
  // own connection's slot, and bad replies spoil only their own slot.
  FakeTimeServer fake({"127.0.0.1:0"},
                      R"({"mode": "ok", "script": [
                           {"offset": 1000, "delay_ms": 400},
                           {"mode": "bad11", "delay_ms": 300},
                           {"offset": 3000, "delay_ms": 200},
                           {"mode": "split", "delay_ms": 100},
                           {"offset": 5000},
                           {"mode": "short"}]})");
  ASSERT_TRUE(fake.ok());
  TimeDiff s[6];
  ASSERT_EQ(devicelib_sync_time_sub(ip("127.0.0.1"), fake.port(), s, 6, 8), 0);
  const int valid[] = {1, 0, 1, 0, 1, 0};
  const double offsets[] = {1000, 0, 3000, 0, 5000, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(s[i].valid, valid[i]) << i;
    if (valid[i]) {
      // The samples are 2000 ms apart, so a wide margin still tells the
      // slots apart while a loaded machine delays the replies.
      EXPECT_NEAR(static_cast<double>(s[i].offset), offsets[i], 400.0) << i;
    }
  }
}

TEST(TimeExchange, AtMostSixteenConnections) {
  FakeTimeServer fake({"127.0.0.1:0"}, control("ok", 42));
  ASSERT_TRUE(fake.ok());
  TimeDiff s[20];
  for (auto& x : s) x.valid = 1;
  ASSERT_EQ(devicelib_sync_time_sub(ip("127.0.0.1"), fake.port(), s, 20, 8), 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s[i].valid, i < 16 ? 1 : 0) << i;
  EXPECT_EQ(fake.Log("accept").size(), 16u);

  EXPECT_EQ(devicelib_sync_time_sub(ip("127.0.0.1"), fake.port(), s, 0, 8), -1);
  EXPECT_EQ(devicelib_sync_time_sub(ip("127.0.0.1"), fake.port(), nullptr, 1, 8), -1);
}

TEST(TimeExchange, RefusedConnectionFailsAtOnce) {
  QEB_RUN_IN_NAMESPACE();
  TimeDiff s[3];
  auto start = Clock::now();
  EXPECT_EQ(devicelib_sync_time_sub(ip("127.0.0.1"), kTimePort, s, 3, 8), -1);
  EXPECT_LT(msSince(start), 2000);
}

TEST(TimeExchange, StopBreaksOffAnExchangeInProgress) {
  QEB_RUN_IN_NAMESPACE();  // own process: the stop flag stays set
  FakeTimeServer fake({"127.0.0.1:0"}, control("silence"));
  ASSERT_TRUE(fake.ok());
  auto result = std::async(std::launch::async, [&] {
    TimeDiff s;
    return devicelib_sync_time_sub(ip("127.0.0.1"), fake.port(), &s, 1, 8);
  });
  ASSERT_TRUE(waitFor([&] { return fake.Log("request").size() == 1; }, 5));
  auto start = Clock::now();
  UnInitQEBTimeClient();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);
  long long ms = msSince(start);
  std::printf("exchange ended %lld ms after the stop\n", ms);
  EXPECT_LT(ms, 500);
}

// --- the whole client (own namespace: fixed ports, own process) ---------

std::string serversIni(const std::string& list) {
  return "[network]\ntime_servers = " + list + "\n";
}

TEST(TimeClient, SynchronisedClockFollowsTheServerAndSlews) {
  QEB_RUN_IN_NAMESPACE();
  const long long offset = 987654321;
  FakeTimeServer fake({"127.0.0.2:3950"}, control("ok", offset));
  ASSERT_TRUE(fake.ok());
  qeb::test::ScopedSettings settings(serversIni("127.0.0.2"));

  ASSERT_EQ(InitQEBTimeClient(), 0);
  EXPECT_EQ(fake.Log("accept").size(), 3u);  // one parallel attempt of three
  double err = static_cast<double>(getNowTime64()) - static_cast<double>(WallMs() + offset);
  EXPECT_LT(std::abs(err), 50.0);
  EXPECT_NEAR(static_cast<double>(static_cast<std::int32_t>(getTimeDiff())),
              static_cast<double>(static_cast<std::int32_t>(offset)), 50.0);
  EXPECT_EQ(getTimeDiff(), getTimeDiffNew());
  EXPECT_EQ(getNowTime(), static_cast<std::uint32_t>(getNowTime64()));
  EXPECT_LE(static_cast<std::uint32_t>(WallMs() / 1000) - getNowSysTime(), 2u);

  // The server's clock moves back 300 ms; a re-synchronisation sets a new
  // target and the published clock slews to it without going backwards.
  fake.SetControl(control("ok", offset - 300));
  std::uint32_t oldDiff = getTimeDiff();
  setStateTimeSync(1);
  ASSERT_TRUE(waitFor(
      [&] { return static_cast<std::int32_t>(oldDiff - getTimeDiffNew()) > 250; }, 30));
  std::uint32_t target = getTimeDiffNew();
  std::uint64_t published = getNowTime64();
  std::uint32_t diff = getTimeDiff();
  int steps = 0;
  auto end = Clock::now() + std::chrono::seconds(20);
  auto seen = Clock::now();
  while (diff != target && Clock::now() < end) {
    std::uint64_t p = getNowTime64();
    ASSERT_GE(p, published);
    published = p;
    std::uint32_t d = getTimeDiff();
    auto now = Clock::now();
    if (d != diff) {
      // Downwards, at most 20 ms per clock update (one every 2 ms). A busy
      // machine may run several updates between two looks, so the bound
      // grows with the time since the last look.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - seen).count();
      std::uint32_t updates = static_cast<std::uint32_t>(ms / 2 + 1);
      EXPECT_LE(diff - d, 20u * updates);
      steps += static_cast<int>((diff - d + 19) / 20);
      diff = d;
    }
    seen = now;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_EQ(diff, target);
  EXPECT_GE(steps, 13);  // about 290 ms in steps of at most 20 ms
  err = static_cast<double>(getNowTime64()) - static_cast<double>(WallMs() + offset - 300);
  EXPECT_LT(std::abs(err), 50.0);

  auto start = Clock::now();
  UnInitQEBTimeClient();
  EXPECT_LT(msSince(start), 500);
}

TEST(TimeClient, FallsBackToPort80) {
  QEB_RUN_IN_NAMESPACE();
  FakeTimeServer fake({"127.0.0.2:80"}, control("ok", 123456));
  ASSERT_TRUE(fake.ok());
  qeb::test::ScopedSettings settings(serversIni("127.0.0.2"));

  InitQEBTimeClient();
  EXPECT_NEAR(static_cast<double>(getTimeDiff()), 123456.0, 50.0);
  EXPECT_EQ(fake.Log("accept").size(), 3u);
  // The request thread's sequential attempts take the same way.
  setStateTimeSync(1);
  EXPECT_TRUE(waitFor([&] { return fake.Log("accept").size() == 6u; }, 30));
  for (const auto& line : fake.Log("accept")) {
    EXPECT_NE(line.find("127.0.0.2:80 "), std::string::npos) << line;
  }
  UnInitQEBTimeClient();
}

TEST(TimeClient, ServerSearchSkipsUnresolvableAndSilentServers) {
  QEB_RUN_IN_NAMESPACE(qeb::test::NamespaceOptions().Hosts(
      "127.0.0.1 localhost\n127.0.0.2 time-b.test\n127.0.0.4 time-d.test\n"));
  FakeTimeServer good({"127.0.0.2:3950"}, control("ok", -77777));
  FakeTimeServer spare({"127.0.0.4:3950"}, control("ok", 55555));
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(spare.ok());
  // Unknown name, a digit-ending text that is no address, a dead address
  // (refused on both ports), then the first good one by name.
  qeb::test::ScopedSettings settings(
      serversIni("time-a.test, 1.2.3, 127.0.0.3, time-b.test, time-d.test"));
  InitQEBTime();
  EXPECT_EQ(static_cast<std::int32_t>(getTimeDiff()), static_cast<std::int32_t>(getTimeDiffNew()));
  EXPECT_NEAR(static_cast<double>(static_cast<std::int32_t>(getTimeDiff())), -77777.0, 50.0);
  EXPECT_EQ(getStateTimeSync(), 0);
  EXPECT_TRUE(spare.Log("accept").empty());  // the search ended at the first good server
}

TEST(TimeClient, NoServerReachable) {
  QEB_RUN_IN_NAMESPACE();
  FakeTimeServer fake({"127.0.0.2:3950"}, control("reset"));
  ASSERT_TRUE(fake.ok());
  qeb::test::ScopedSettings settings(serversIni("127.0.0.3, 127.0.0.2"));

  // First synchronisation: every connection fails at once, so it ends at
  // once with offset 0 and the request flag set.
  auto start = Clock::now();
  std::uint64_t published = InitQEBTime();
  EXPECT_LT(msSince(start), 5000);
  EXPECT_EQ(getTimeDiff(), 0u);
  EXPECT_EQ(getTimeDiffNew(), 0u);
  EXPECT_LT(published - GetRealTimeByTick64() + 1000, 2000u);  // the tick clock itself
  EXPECT_EQ(getStateTimeSync(), 1);
  EXPECT_EQ(getStateTimeSync(), 0);  // taken

  // Running: the request thread keeps trying.
  InitQEBTimeClient();
  std::size_t first = fake.Log("accept").size();
  EXPECT_TRUE(waitFor([&] { return fake.Log("accept").size() >= first + 12; }, 20));
  EXPECT_EQ(getTimeDiff(), 0u);

  // Now the server swallows requests: stop in the middle of a measurement.
  fake.SetControl(control("silence"));
  std::size_t requests = fake.Log("request").size();
  ASSERT_TRUE(waitFor([&] { return fake.Log("request").size() > requests; }, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  start = Clock::now();
  UnInitQEBTimeClient();
  long long ms = msSince(start);
  std::printf("stopped mid-measurement in %lld ms\n", ms);
  EXPECT_LT(ms, 500);
}

TEST(TimeClient, FirstSynchronisationWithASilentServerEndsInItsLimits) {
  QEB_RUN_IN_NAMESPACE();
  FakeTimeServer fake({"127.0.0.2:3950", "127.0.0.2:80"}, control("silence"));
  ASSERT_TRUE(fake.ok());
  qeb::test::ScopedSettings settings(serversIni("127.0.0.2"));
  auto start = Clock::now();
  InitQEBTime();
  long long ms = msSince(start);
  std::printf("first synchronisation gave up after %lld ms\n", ms);
  EXPECT_LT(ms, 15000);  // two attempts of at most about 5 s
  EXPECT_EQ(fake.Log("request").size(), 6u);  // three connections on each port
  EXPECT_EQ(getTimeDiff(), 0u);
  EXPECT_EQ(getStateTimeSync(), 1);
}

// A start-up broken off while its first synchronisation waits on a silent
// server: the fallback port is never tried and the clock starts as after a
// failed measurement. Resumed, the next synchronisation waits again.
TEST(TimeClient, BrokenOffStartupEndsTheFirstSynchronisation) {
  QEB_RUN_IN_NAMESPACE();
  FakeTimeServer fake({"127.0.0.2:3950", "127.0.0.2:80"}, control("silence"));
  ASSERT_TRUE(fake.ok());
  qeb::test::ScopedSettings settings(serversIni("127.0.0.2"));
  auto sync = std::async(std::launch::async, [] { InitQEBTime(); });
  ASSERT_TRUE(waitFor([&] { return fake.Log("request").size() >= 3; }, 20));
  qeb::startup::BreakOff();
  sync.get();
  qeb::startup::Resume();
  EXPECT_EQ(fake.Log("request").size(), 3u);  // the three connections to port 3950 only
  EXPECT_EQ(getTimeDiff(), 0u);
  EXPECT_EQ(getStateTimeSync(), 1);

  InitQEBTime();
  EXPECT_EQ(fake.Log("request").size(), 9u);  // both ports again
}

TEST(TimeClient, FailedRemeasurementKeepsTheLastGoodOffset) {
  QEB_RUN_IN_NAMESPACE();
  FakeTimeServer fake({"127.0.0.2:3950"}, control("ok", 500000));
  ASSERT_TRUE(fake.ok());
  qeb::test::ScopedSettings settings(serversIni("127.0.0.2"));
  InitQEBTimeClient();
  ASSERT_NEAR(static_cast<double>(getTimeDiff()), 500000.0, 50.0);
  std::uint32_t good = getTimeDiff();

  // A stream start measures again and the server is gone: the clock stays
  // where it was (and asks for a new measurement) instead of dropping the
  // offset to 0.
  fake.SetControl(control("reset"));
  std::uint64_t before = getNowTime64();
  std::uint64_t after = InitQEBTime();
  EXPECT_GE(after, before);
  EXPECT_EQ(getTimeDiff(), good);
  EXPECT_EQ(getTimeDiffNew(), good);
  double err = static_cast<double>(getNowTime64()) - static_cast<double>(WallMs() + 500000);
  EXPECT_LT(std::abs(err), 50.0);

  // The request thread keeps trying and picks up the server when it is back.
  fake.SetControl(control("ok", 500400));
  EXPECT_TRUE(waitFor(
      [&] { return std::abs(static_cast<double>(getTimeDiffNew()) - 500400.0) < 50.0; }, 30));

  // A successful stream-start measurement takes its offset at once.
  fake.SetControl(control("ok", 700000));
  InitQEBTime();
  EXPECT_NEAR(static_cast<double>(getTimeDiff()), 700000.0, 50.0);
  UnInitQEBTimeClient();
}

// A program that ends without UnInitQEBTimeClient (an early return from
// main, exit) ends normally: its running threads are stopped and joined,
// not destroyed while joinable (which aborts the process).
TEST(TimeClient, ThreadsEndCleanlyAtProcessExit) {
  QEB_RUN_IN_NAMESPACE();
  qeb::test::ScopedSettings settings(serversIni("127.0.0.3"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    InitQEBTimeClient();
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::atomic<std::uint64_t> g_testTick{0};
std::uint64_t testTick() { return g_testTick.load(); }

TEST(TimeClient, ClockUpdateReadsTheTickSeam) {
  QEB_RUN_IN_NAMESPACE();
  qeb::test::ScopedSettings settings(serversIni("127.0.0.3"));
  g_testTick = 1000000;
  SetTickSource(testTick);
  EXPECT_EQ(InitQEBTime(), 1000000u);  // nothing answers: offset 0
  EXPECT_EQ(getStateTimeSync(), 1);
  g_testTick += 150;
  EXPECT_EQ(getNowTimeMain64(), 1000150u);
  g_testTick += 5000;
  EXPECT_EQ(getNowTimeMain64(), 1000152u);
  EXPECT_EQ(getStateTimeSync(), 1);
  g_testTick -= 100;
  EXPECT_EQ(getNowTimeMain64(), 1000154u);
  EXPECT_EQ(getStateTimeSync(), 0);
  EXPECT_EQ(getNowTime64(), 1000154u);
  SetTickSource(nullptr);
}

}  // namespace
