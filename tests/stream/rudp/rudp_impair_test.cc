// Two hosts talking through the udp-impair proxy: delivery under loss,
// duplication and reordering, and dead-peer detection behind a blackhole
// on a settable clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "stream/rudp/rudp_host.h"
#include "stream/rudp/rudp_test_util.h"

#include "common/test_util.h"

using namespace qeb::rudp;
using namespace qeb::rudp::test;

namespace {

struct Link {
  std::unique_ptr<ENetPlusHost> a, b;
  ENetPlusPeer* pa = nullptr;
  ENetPlusPeer* pb = nullptr;
  std::uint32_t ga = 0, gb = 0;
  std::unique_ptr<ImpairProxy> proxy;

  // A connects to B through a proxy started with `args`.
  bool Open(std::function<std::uint32_t()> now, const std::vector<std::string>& args,
            FakeClock* clock, std::uint32_t stepMs) {
    HostOptions o;
    o.now = now;
    a = MakeHost(o);
    b = MakeHost(o);
    if (!a || !b) return false;
    proxy = std::make_unique<ImpairProxy>(b->boundAddress().port, args);
    if (!proxy->ok()) return false;
    ENetPlusConnectMsg m;
    m.target = Loopback(proxy->port());
    pa = a->connectOut(m, &ga);
    return Pump({a.get(), b.get()}, 20000, [&] {
      if (!pb) pb = b->acceptNormal(&gb);
      return pb && pa->stateFor(ga) == ENET_PLUS_PEER_STATE_CONNECTED;
    }, clock, stepMs);
  }
};

}  // namespace

TEST(RudpImpair, DeadPeerBehindBlackhole) {
  FakeClock clock;
  qeb::test::TempDir dir;
  const std::string control = dir.file("blackhole");
  Link l;
  ASSERT_TRUE(l.Open([&] { return clock.now.load(); },
                     {"--seconds", "120", "--blackhole-file", control}, &clock, 10));
  // Traffic flows first.
  l.pa->sendPacket(MakePattern(3000, 1), l.ga);
  bool gone = false;
  ENetPlusPacketPtr got;
  ASSERT_TRUE(Pump({l.a.get(), l.b.get()}, 2000, [&] {
    if (!got) got = l.pb->recvPacket(&gone, l.gb);
    return got && l.pa->sentReliableCommands.empty();
  }, &clock, 10));
  EXPECT_TRUE(IsPattern(*got, 3000, 1));

  qeb::test::WriteFile(control, "on");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::uint32_t rxt0 = g_nRxtPacket.load();
  const std::uint32_t t0 = clock.now;
  l.pa->sendPacket(MakePattern(500, 2), l.ga);
  // The command goes out with RTO = RTT + 800 (variance is small here).
  ASSERT_TRUE(Pump({l.a.get(), l.b.get()}, 50,
                   [&] { return !l.pa->sentReliableCommands.empty(); }, &clock, 10));
  const std::uint32_t rto = l.pa->sentReliableCommands.front().roundTripTimeout;
  EXPECT_EQ(rto, l.pa->nRTT + 800);
  EXPECT_EQ(l.pa->sentReliableCommands.front().roundTripTimeoutLimit, rto * 32);
  // First time-out: the RTO doubles and the window drops to one segment.
  ASSERT_TRUE(Pump({l.a.get(), l.b.get()}, 1000, [&] { return g_nRxtPacket.load() > rxt0; },
                   &clock, 10));
  ASSERT_TRUE(Pump({l.a.get(), l.b.get()}, 50,
                   [&] { return !l.pa->sentReliableCommands.empty(); }, &clock, 10));
  EXPECT_EQ(l.pa->sentReliableCommands.front().roundTripTimeout, 2 * rto);
  EXPECT_EQ(l.pa->nCwnd.load(), 1276u);
  // Both sides give up: A on its unacknowledged data, B (which has nothing
  // to send) once its keep-alive PING goes unanswered.
  std::uint32_t deadA = 0, deadB = 0;
  ASSERT_TRUE(Pump({l.a.get(), l.b.get()}, 3000, [&] {
    if (!deadA && l.pa->stateFor(l.ga) == 0) deadA = clock.now - t0;
    if (!deadB && l.pb->stateFor(l.gb) == 0) deadB = clock.now - t0;
    return deadA && deadB;
  }, &clock, 50));
  EXPECT_GE(deadA, 5000u);
  EXPECT_LE(deadA, 45000u);
  EXPECT_GE(deadB, 5000u);
  EXPECT_LE(deadB, 80000u);
  // What was received before stays readable.
  EXPECT_EQ(l.pb->recvPacket(&gone, l.gb), nullptr);
}

struct LossCase {
  const char* name;
  const char* drop;
  const char* dropBack;
  int forward;  // messages from A to B
};

class RudpLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(RudpLoss, MessagesArriveOnceInOrderIntact) {
  // Timers run ten times faster than the proxy's real delays.
  ScaledClock scaled(10);
  Link l;
  const LossCase& c = GetParam();
  ASSERT_TRUE(l.Open([&] { return scaled.now(); },
                     {"--seconds", "240", "--seed", "7", "--drop", c.drop, "--drop-back",
                      c.dropBack, "--dup", "0.05", "--reorder", "4", "--delay", "1",
                      "--jitter", "1"},
                     nullptr, 0));
  // Alternating 3000- and 65521-byte messages one way, 3000-byte ones back.
  const int kForward = GetParam().forward, kBack = 4;
  auto sizeOf = [](int i) { return i % 2 ? 65521u : 3000u; };
  for (int i = 0; i < kForward; ++i) {
    ASSERT_TRUE(l.pa->sendPacket(MakePattern(sizeOf(i), i), l.ga));
  }
  for (int i = 0; i < kBack; ++i) {
    ASSERT_TRUE(l.pb->sendPacket(MakePattern(3000, 100 + i), l.gb));
  }
  std::vector<ENetPlusPacketPtr> atB, atA;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  bool gone = false;
  while (std::chrono::steady_clock::now() < deadline) {
    l.a->doOneCircle();
    l.b->doOneCircle();
    while (auto p = l.pb->recvPacket(&gone, l.gb)) atB.push_back(p);
    while (auto p = l.pa->recvPacket(&gone, l.ga)) atA.push_back(p);
    if (atB.size() >= std::size_t(kForward) && atA.size() >= std::size_t(kBack)) break;
    ASSERT_NE(l.pa->stateFor(l.ga), 0u) << "A gave up";
    ASSERT_NE(l.pb->stateFor(l.gb), 0u) << "B gave up";
  }
  // A few more cycles: no late duplicate may turn up.
  Pump({l.a.get(), l.b.get()}, 100);
  while (auto p = l.pb->recvPacket(&gone, l.gb)) atB.push_back(p);
  while (auto p = l.pa->recvPacket(&gone, l.ga)) atA.push_back(p);
  ASSERT_EQ(atB.size(), static_cast<std::size_t>(kForward));
  ASSERT_EQ(atA.size(), static_cast<std::size_t>(kBack));
  for (int i = 0; i < kForward; ++i) {
    EXPECT_TRUE(IsPattern(*atB[i], sizeOf(i), i)) << "forward " << i;
  }
  for (int i = 0; i < kBack; ++i) {
    EXPECT_TRUE(IsPattern(*atA[i], 3000, 100 + i)) << "back " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, RudpLoss,
                         // At 20 % both ways a command fails six sends in a row
                         // (0.36^6) often enough for the dead-peer rule to close
                         // the connection now and then, so the heavy case spoils
                         // the data path only.
                         ::testing::Values(LossCase{"1pct", "0.01", "0.01", 8},
                                           LossCase{"5pct", "0.05", "0.05", 8},
                                           LossCase{"20pct", "0.20", "0.00", 4}),
                         [](const auto& info) { return std::string(info.param.name); });
