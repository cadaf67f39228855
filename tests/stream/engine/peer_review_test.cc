// The once-a-cycle peer review (spsc_check_peers) on an injected clock: which
// connections it drops (no block status within the drop time, a stale
// status, caches of a well-filled window or of a minute), its pacing above
// 40 connections, and the relay retry of a candidate already connected.
#include <gtest/gtest.h>

#include "engine_test_util.h"

namespace qeb::engine::test {
namespace {

class ReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.seconds = 50000;
    spchannel_init_sc(&global, "0", "", "", 0, nullptr, nullptr, 0);
    spchannel_schedule_sc_init(&global, "0", 4000, 9000, 0, 0, nullptr);
    data = &global.streams[0];
    DataPathStubs stubs;
    stubs.windowSize = [](const speer_data*) { return 100u; };
    stubs.bufferedBlocks = [this](const speer_data*) { return buffered; };
    SetDataPathStubs(stubs);
  }
  void TearDown() override { spdata_init_sc(data, &global); }

  // A working connection of `ageMs`; `statusAgoSec` < 0: never reported.
  speer_tag* Add(std::uint32_t ageMs, int statusAgoSec, std::uint16_t link = 0x8720,
                 std::uint32_t kind = SPEER_KIND_OUTGOING) {
    const auto n = static_cast<std::uint32_t>(queue_size(&data->connections));
    peerAddr p = MakePeer(static_cast<std::uint8_t>(0x10 + n), 0x0C000000 + n, 6000, 0, 0, link);
    speer_tag* t = speer_new(new FakeSocket(), &p, kind);
    t->state = SPEER_STATE_WORKING;
    t->started = h.now - ageMs;
    t->blockStatusTime =
        statusAgoSec < 0 ? 0 : h.seconds - static_cast<std::uint32_t>(statusAgoSec);
    EXPECT_EQ(queue_insert(&data->connections, t, 0, QUEUE_TAIL), 0);
    return t;
  }
  bool Has(const speer_tag* t) {
    for (queue_elm* e = data->connections.head; e; e = e->next) {
      if (e->data == t) return true;
    }
    return false;
  }

  EngineHarness h;
  speer_global_data global;
  speer_data* data = nullptr;
  std::uint32_t buffered = 0;
};

TEST_F(ReviewTest, DropsPacesAndRetriesByTheTable) {
  struct Case {
    const char* name;
    int statusCount;        // connections with a status at the previous review
    std::uint32_t ageMs;
    int statusAgoSec;       // -1: never
    std::uint16_t link;
    std::uint32_t buffered;  // of a window of 100
    bool dropped;
  };
  const Case cases[] = {
      {"no status, 5000 ms with none before", 0, 5000, -1, 0x8720, 0, false},
      {"no status, 5001 ms with none before", 0, 5001, -1, 0x8720, 0, true},
      {"no status, 11999 ms with 12 before", 12, 11999, -1, 0x8720, 0, false},
      {"no status, 12001 ms with 12 before", 12, 12001, -1, 0x8720, 0, true},
      {"no status, 29999 ms with 45 before (30 s at most)", 45, 29999, -1, 0x8720, 0, false},
      {"no status, 30001 ms with 45 before", 45, 30001, -1, 0x8720, 0, true},
      {"status 30 s old", 0, 90000, 30, 0x8720, 0, false},
      {"status 31 s old", 0, 90000, 31, 0x8720, 0, true},
      {"cache, window 80 % buffered", 0, 1000, 0, 0xC720, 80, false},
      {"cache, window 81 % buffered", 0, 1000, 0, 0xC720, 81, true},
      {"cache, 60000 ms old", 0, 60000, 0, 0xC720, 0, false},
      {"cache, 60001 ms old", 0, 60001, 0, 0xC720, 0, true},
      {"no cache, 81 % and old", 0, 90000, 0, 0x8720, 81, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    data->reviewStatusCount = k.statusCount;
    buffered = k.buffered;
    speer_tag* t = Add(k.ageMs, k.statusAgoSec, k.link);
    EXPECT_EQ(spsc_check_peers(data), SPEER_NO_CANDIDATE);
    EXPECT_EQ(Has(t), !k.dropped);
    // The review counts the connections that reported, for the next one.
    EXPECT_EQ(data->reviewStatusCount, !k.dropped && k.statusAgoSec >= 0 ? 1 : 0);
  }

  // Pacing above 40 connections: 1200 ms between connects while at most
  // 90 blocks are buffered, 10000 ms above.
  struct Pace {
    std::uint32_t sinceMs, buffered;
    bool passes;
  };
  for (const Pace& p : {Pace{1199, 90, false}, Pace{1201, 90, true}, Pace{9999, 91, false},
                        Pace{10001, 91, true}}) {
    SCOPED_TRACE(p.sinceMs);
    spdata_init_sc(data, &global);
    buffered = p.buffered;
    for (int i = 0; i < 41; ++i) Add(1000, 0);
    data->lastConnect = h.now - p.sinceMs;
    EXPECT_EQ(spsc_check_peers(data), 0);
    EXPECT_EQ(data->lastConnect, p.passes ? h.now : h.now - p.sinceMs);
  }

  // A candidate already connected on an outgoing connection, reachable
  // through a known relay: back to the tail, the connect time 300 ms
  // earlier, no new connection.
  spdata_init_sc(data, &global);
  speer_tag* t = Add(1000, 0, 0x8720 | SPEER_LINK_RELAY);
  speer_candidate c{};
  c.peer = t->peer;
  c.reporterRelayAddr = htonl(0x0D000001);
  c.reporterRelayPort = htons(5000);
  ASSERT_EQ(queue_insert(&data->candidates, &c, sizeof c, QUEUE_COPY | QUEUE_TAIL), 0);
  data->lastConnect = h.now;
  EXPECT_EQ(spsc_check_peers(data), 0);
  EXPECT_EQ(data->lastConnect, h.now - 300);
  EXPECT_EQ(queue_size(&data->candidates), 1);
  EXPECT_EQ(queue_size(&data->connections), 1);
}

}  // namespace
}  // namespace qeb::engine::test
