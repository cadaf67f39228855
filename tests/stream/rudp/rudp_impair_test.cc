// Two hosts over a spoiled link: delivery under loss, duplication and
// reordering on a link the test runs on its own clock, and dead-peer
// detection behind the udp-impair proxy's blackhole on a settable clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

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

  // A connects to B through a proxy started with `args`. The clock stands
  // still meanwhile: the proxy forwards in real time, and however long it
  // takes, no protocol timer may run out on the way.
  bool Open(FakeClock* clock, const std::vector<std::string>& args) {
    HostOptions o;
    o.now = [clock] { return clock->now.load(); };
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
    });
  }
};

}  // namespace

TEST(RudpImpair, DeadPeerBehindBlackhole) {
  FakeClock clock;
  qeb::test::TempDir dir;
  const std::string control = dir.file("blackhole");
  Link l;
  ASSERT_TRUE(l.Open(&clock, {"--seconds", "120", "--blackhole-file", control}));
  // Traffic flows first, again with the clock standing.
  l.pa->sendPacket(MakePattern(3000, 1), l.ga);
  bool gone = false;
  ENetPlusPacketPtr got;
  ASSERT_TRUE(Pump({l.a.get(), l.b.get()}, 2000, [&] {
    if (!got) got = l.pb->recvPacket(&gone, l.gb);
    return got && l.pa->sentReliableCommands.empty();
  }));
  EXPECT_TRUE(IsPattern(*got, 3000, 1));

  // From the proxy's word on, nothing passes; only then does time run.
  qeb::test::WriteFile(control, "on");
  ASSERT_TRUE(l.proxy->waitForLine("BLACKHOLE on", 60000));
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
  double drop;
  double dropBack;
  int forward;  // messages from A to B
};

class RudpLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(RudpLoss, MessagesArriveOnceInOrderIntact) {
  const LossCase& c = GetParam();
  qeb::impair::ImpairSettings spoil;
  spoil.drop = c.drop;
  spoil.dropBack = c.dropBack;
  spoil.dup = 0.05;
  spoil.reorder = 4;
  spoil.delayMs = 10;
  spoil.jitterMs = 10;
  spoil.maxHoldMs = 300;
  FakeClock clock;
  ImpairedLink link(spoil, 7, &clock);
  HostOptions o;
  o.now = [&] { return clock.now.load(); };
  o.sendmsg = link.sendSeam();
  o.random = [] { return 0x11223344u; };
  auto a = MakeHost(o);
  o.random = [] { return 0x55667788u; };
  auto b = MakeHost(o);
  ASSERT_TRUE(a && b);
  link.attach(a.get(), 0);
  link.attach(b.get(), 1);
  // The clock moves a millisecond a step; the limits below are protocol
  // time, never the machine's.
  constexpr std::uint32_t kStepMs = 1;
  std::uint32_t ga = 0, gb = 0;
  ENetPlusConnectMsg m;
  m.target = b->boundAddress();
  ENetPlusPeer* pa = a->connectOut(m, &ga);
  ENetPlusPeer* pb = nullptr;
  ASSERT_NE(pa, nullptr);
  ASSERT_TRUE(link.run(20000, kStepMs, [&] {
    if (!pb) pb = b->acceptNormal(&gb);
    return pb && pa->stateFor(ga) == ENET_PLUS_PEER_STATE_CONNECTED;
  }));
  // Alternating 3000- and 65521-byte messages one way, 3000-byte ones back.
  const int kForward = c.forward, kBack = 4;
  auto sizeOf = [](int i) { return i % 2 ? 65521u : 3000u; };
  for (int i = 0; i < kForward; ++i) {
    ASSERT_TRUE(pa->sendPacket(MakePattern(sizeOf(i), i), ga));
  }
  for (int i = 0; i < kBack; ++i) {
    ASSERT_TRUE(pb->sendPacket(MakePattern(3000, 100 + i), gb));
  }
  std::vector<ENetPlusPacketPtr> atB, atA;
  bool gone = false;
  auto collect = [&] {
    while (auto p = pb->recvPacket(&gone, gb)) atB.push_back(p);
    while (auto p = pa->recvPacket(&gone, ga)) atA.push_back(p);
  };
  for (std::uint32_t t = 0; t < 240000; t += kStepMs) {
    link.step(kStepMs);
    collect();
    if (atB.size() >= std::size_t(kForward) && atA.size() >= std::size_t(kBack)) break;
    ASSERT_NE(pa->stateFor(ga), 0u) << "A gave up " << t << " ms after the first send";
    ASSERT_NE(pb->stateFor(gb), 0u) << "B gave up " << t << " ms after the first send";
  }
  // Five more seconds, past every delay, hold and retransmission time-out:
  // no late duplicate may turn up.
  link.run(5000, kStepMs);
  collect();
  ASSERT_EQ(atB.size(), static_cast<std::size_t>(kForward));
  ASSERT_EQ(atA.size(), static_cast<std::size_t>(kBack));
  for (int i = 0; i < kForward; ++i) {
    EXPECT_TRUE(IsPattern(*atB[i], sizeOf(i), i)) << "forward " << i;
  }
  for (int i = 0; i < kBack; ++i) {
    EXPECT_TRUE(IsPattern(*atA[i], 3000, 100 + i)) << "back " << i;
  }
  // The link did spoil: every datagram went through it, and some were lost
  // and some came twice.
  EXPECT_GT(link.counters().dropped, 0u);
  EXPECT_GT(link.counters().duplicated, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loss, RudpLoss,
                         // At 20 % both ways a command fails six sends in a row
                         // (0.36^6) often enough for the dead-peer rule to close
                         // the connection now and then, so the heavy case spoils
                         // the data path only.
                         ::testing::Values(LossCase{"1pct", 0.01, 0.01, 8},
                                           LossCase{"5pct", 0.05, 0.05, 8},
                                           LossCase{"20pct", 0.20, 0.00, 4}),
                         [](const auto& info) { return std::string(info.param.name); });
