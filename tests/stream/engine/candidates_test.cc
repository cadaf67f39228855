// The candidate list's upkeep: order by preference, expiry at each merge,
// the limit that stops a merge, self-detection, cache-class records and
// the relay address taken from the reporter.
#include <gtest/gtest.h>

#include <vector>

#include "common/test_util.h"
#include "engine_test_util.h"
#include "stream/engine/engine.h"

namespace qeb::engine::test {
namespace {

constexpr std::uint32_t kOwnExternal = 0x0A000001;  // = EngineHarness::externalIp
constexpr std::uint32_t kOwnInternal = 0xC0A80001;

class CandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spchannel_init_sc(&global, "0", "", "", 0, nullptr, nullptr, 0);
    spchannel_schedule_sc_init(&global, "0", 4000, 9000, 0, 0, nullptr);
    data = &global.streams[0];
    data->externalAddr = global.externalAddr;
    data->internalAddr = global.internalAddr;
    data->listenPort = 4000;
    data->announcedPort = 4000;
  }
  void TearDown() override {
    for (speer_tag* t : reporters) speer_close(t, nullptr);
    spdata_init_sc(data, &global);
  }
  speer_tag* Reporter(const peerAddr& peer) {
    speer_tag* t = speer_new(new FakeSocket(), &peer, SPEER_KIND_ACCEPTED);
    reporters.push_back(t);
    return t;
  }
  // The list as (first id byte) in order.
  std::vector<int> Ids() const {
    std::vector<int> ids;
    for (queue_elm* e = data->candidates.head; e; e = e->next) {
      ids.push_back(static_cast<speer_candidate*>(e->data)->peer.id[0]);
    }
    return ids;
  }
  speer_candidate* Find(int id) const {
    for (queue_elm* e = data->candidates.head; e; e = e->next) {
      auto* c = static_cast<speer_candidate*>(e->data);
      if (c->peer.id[0] == id) return c;
    }
    return nullptr;
  }
  void Merge(speer_tag* reporter, std::vector<peerAddr> list) {
    EXPECT_EQ(save_resource_peers(reporter, data, list.data(), static_cast<int>(list.size())), 0);
  }
  // Fills the list with `n` distinct candidates (ids 100.., class 0x2000).
  void Fill(int n) {
    std::vector<peerAddr> list;
    for (int i = 0; i < n; ++i) {
      peerAddr p = MakePeer(static_cast<std::uint8_t>(100 + i % 100), 0x0B000000 + i, 6000, 0, 0,
                            0x2000);
      p.id[1] = static_cast<std::uint8_t>(i / 100);
      list.push_back(p);
    }
    Merge(nullptr, list);
  }

  EngineHarness h;
  speer_global_data global;
  speer_data* data = nullptr;
  std::vector<speer_tag*> reporters;
};

TEST_F(CandidatesTest, SelfDetectionNeedsAllThreeOfExternalInternalAndListeningPort) {
  struct Case {
    const char* name;
    std::uint32_t ext;
    std::uint32_t in;
    std::uint16_t inPort;
    bool added;
  };
  const Case cases[] = {
      {"this node", kOwnExternal, kOwnInternal, 4000, false},
      {"other internal port", kOwnExternal, kOwnInternal, 4001, true},
      {"other internal address", kOwnExternal, kOwnInternal + 1, 4000, true},
      {"other external address", kOwnExternal + 1, kOwnInternal, 4000, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    data->externalAddr = global.externalAddr;
    data->internalAddr = global.internalAddr;
    data->listenPort = 4000;
    // Another peer id than ours: detection goes by the addresses.
    Merge(nullptr, {MakePeer(9, k.ext, 7000, k.in, k.inPort)});
    EXPECT_EQ(queue_size(&data->candidates), k.added ? 1 : 0);
  }
}

TEST_F(CandidatesTest, CacheClassOnlyFromTheBrokerAndRelayFromTheReporter) {
  // Reporter behind our NAT: reached on its internal address; elsewhere:
  // on its external one.
  peerAddr near = MakePeer(50, kOwnExternal, 5000, 0xC0A80032, 5032);
  peerAddr far = MakePeer(51, 0x0C000033, 5033, 0xC0A80033, 5034);
  speer_tag* nearTag = Reporter(near);
  speer_tag* farTag = Reporter(far);

  Merge(farTag, {MakePeer(1, 0x0B000001, 6001, 0, 0, 0x4000), MakePeer(2, 0x0B000002, 6002)});
  EXPECT_EQ(Ids(), (std::vector<int>{2}));  // class 0x4000 from a peer is skipped
  Merge(nullptr, {MakePeer(1, 0x0B000001, 6001, 0, 0, 0x4000)});
  EXPECT_EQ(Ids(), (std::vector<int>{2, 1}));
  EXPECT_EQ(Find(1)->reporterRelayAddr, 0u);
  EXPECT_EQ(Find(1)->reporterRelayPort, 0u);
  EXPECT_EQ(Find(2)->reporterRelayAddr, htonl(0x0C000033));
  EXPECT_EQ(Find(2)->reporterRelayPort, htons(5033));

  // Reported again by the near reporter: refreshed, relay from its
  // internal address.
  h.now += 1000;
  Merge(nearTag, {MakePeer(2, 0x0B000002, 6002)});
  EXPECT_EQ(Ids(), (std::vector<int>{2, 1}));
  EXPECT_EQ(Find(2)->reportTime, h.now);
  EXPECT_EQ(Find(2)->reporterRelayAddr, htonl(0xC0A80032));
  EXPECT_EQ(Find(2)->reporterRelayPort, htons(5032));
  // Reported again by the broker: refreshed, relay kept.
  h.now += 1000;
  Merge(nullptr, {MakePeer(2, 0x0B000002, 6002)});
  EXPECT_EQ(Find(2)->reportTime, h.now);
  EXPECT_EQ(Find(2)->reporterRelayAddr, htonl(0xC0A80032));
  // The same id under another external address is another candidate.
  Merge(nullptr, {MakePeer(2, 0x0B000099, 6002)});
  EXPECT_EQ(Ids(), (std::vector<int>{2, 1, 2}));
  // A reporter behind our NAT that announced no internal address (it
  // could not learn one) is a relay on its external address.
  speer_tag* unknown = Reporter(MakePeer(52, kOwnExternal, 5052, 0, 5053));
  Merge(unknown, {MakePeer(3, 0x0B000003, 6003)});
  EXPECT_EQ(Find(3)->reporterRelayAddr, htonl(kOwnExternal));
  EXPECT_EQ(Find(3)->reporterRelayPort, htons(5052));
}

TEST_F(CandidatesTest, ExpiryAtEachMergeAfterNinetySeconds) {
  Merge(nullptr, {MakePeer(1, 0x0B000001, 6001)});
  std::uint32_t t0 = h.now;
  h.now = t0 + 89999;
  Merge(nullptr, {MakePeer(2, 0x0B000002, 6002)});
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2}));
  // An empty list changes nothing, not even the expiry.
  h.now = t0 + 90000;
  Merge(nullptr, {});
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2}));
  Merge(nullptr, {MakePeer(3, 0x0B000003, 6003)});
  EXPECT_EQ(Ids(), (std::vector<int>{2, 3}));
  // A refresh restarts the 90 s.
  h.now = t0 + 170000;
  Merge(nullptr, {MakePeer(2, 0x0B000002, 6002)});
  h.now = t0 + 179999 + 1;
  Merge(nullptr, {MakePeer(4, 0x0B000004, 6004)});
  EXPECT_EQ(Ids(), (std::vector<int>{2, 4}));
  // Across the wrap of the 32-bit clock.
  h.now = 0xFFFFFFF0u;
  spdata_init_sc(data, &global);
  Merge(nullptr, {MakePeer(5, 0x0B000005, 6005)});
  h.now = 0xFFFFFFF0u + 89999;
  Merge(nullptr, {MakePeer(6, 0x0B000006, 6006)});
  EXPECT_EQ(Ids(), (std::vector<int>{5, 6}));
}

TEST_F(CandidatesTest, LimitAndPreference) {
  struct Case {
    const char* name;
    std::uint16_t clientType;
    int before;  // candidates already there (class 0x2000)
    std::vector<std::uint16_t> classes;  // the new list, ids 1..n
    std::vector<int> head;  // expected first ids of the list afterwards
    int size;
  };
  const Case cases[] = {
      // Without preference processing stops at the limit: the rest is
      // dropped, whatever its class.
      {"no preference, room for one", 210, 199, {0x2000, 0x1000, 0x6000}, {100}, 200},
      {"no preference, full", 210, 200, {0x1000}, {100}, 200},
      // Client type 3 prefers class 0x1000: to the head, even at the limit.
      {"type 3 at the limit", 3, 200, {0x2000, 0x1000, 0x6000, 0x1000}, {4, 2}, 202},
      {"type 3 below", 3, 0, {0x2000, 0x1000, 0x6000}, {2, 1, 3}, 3},
      // Client type 5 prefers class 0x6000.
      {"type 5 at the limit", 5, 200, {0x1000, 0x6000}, {2}, 201},
      {"type 5 below", 5, 0, {0x1000, 0x6000}, {2, 1}, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    data->externalAddr = global.externalAddr;
    data->internalAddr = global.internalAddr;
    data->listenPort = 4000;
    global.clientType = k.clientType;
    Fill(k.before);
    std::vector<peerAddr> list;
    for (std::size_t i = 0; i < k.classes.size(); ++i) {
      list.push_back(MakePeer(static_cast<std::uint8_t>(i + 1), 0x0D000000 + i, 6000, 0, 0,
                              k.classes[i]));
    }
    Merge(nullptr, list);
    EXPECT_EQ(queue_size(&data->candidates), k.size);
    std::vector<int> ids = Ids();
    ids.resize(std::min(ids.size(), k.head.size()));
    EXPECT_EQ(ids, k.head);
  }
}

TEST_F(CandidatesTest, AtTheLimitAKnownCandidateIsNotRefreshed) {
  global.clientType = 210;
  Fill(200);
  speer_candidate* c = Find(100);
  ASSERT_NE(c, nullptr);
  std::uint32_t before = c->reportTime;
  h.now += 5000;
  peerAddr again = c->peer;
  Merge(nullptr, {again});
  EXPECT_EQ(c->reportTime, before);
  // 90 s after the fill everything expires at the next merge, and the list
  // takes new candidates again.
  h.now = before + 90000;
  Merge(nullptr, {MakePeer(1, 0x0B000001, 6001)});
  EXPECT_EQ(Ids(), (std::vector<int>{1}));
}

TEST(PeerFile, EntriesThatReadAndResolveBecomePeers) {
  EngineHarness h;
  h.brokerAddress = htonl(0x7F000002);
  qeb::test::TempDir dir;
  qeb::test::WriteFile(dir.file("peers"),
                       "a.example,4000,4001\n b.example,80,8080\tbad c.example,0,1 d.example,1,65536\n"
                       "unresolvable.invalid,1,2 ,1,2 e.example,1 f.example,1,2,3 g.example,x1,2");
  std::vector<peerAddr> peers;
  EXPECT_EQ(ReadPeerFromConfig(dir.file("peers").c_str(), &peers), 2);
  ASSERT_EQ(peers.size(), 2u);
  // Packed records: read the fields into values first.
  const std::uint32_t ext = peers[0].externalAddr, internal = peers[0].internalAddr;
  EXPECT_EQ(ext, htonl(0x7F000002));
  EXPECT_EQ(internal, htonl(0x7F000002));
  const std::uint16_t ports[] = {peers[0].externalPort, peers[0].internalPort, peers[1].externalPort,
                                 peers[1].internalPort};
  EXPECT_EQ(ntohs(ports[0]), 4000);
  EXPECT_EQ(ntohs(ports[1]), 4001);
  EXPECT_EQ(ntohs(ports[2]), 80);
  EXPECT_EQ(ntohs(ports[3]), 8080);
  EXPECT_EQ(peers[0].id[0], 0x34);  // from the injected generator
  EXPECT_EQ(ReadPeerFromConfig(dir.file("missing").c_str(), &peers), 0);
  EXPECT_EQ(peers.size(), 2u);
}

}  // namespace
}  // namespace qeb::engine::test
