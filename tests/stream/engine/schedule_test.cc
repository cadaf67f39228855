// The loop on an injected clock against scripted in-memory broker and peer
// sockets: exit values, re-login times, the 40 s and 60 s ends, the release
// time-out, stop requests across stream ids, broker ports, login contents.
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "stream/engine/message.h"
#include "base/settings.h"
#include "common/test_util.h"

namespace qeb::engine::test {
namespace {

namespace v2 = qeb::engine::v2;

constexpr std::uint32_t kStream = (1u << 12) + (1u << 8) + 1;  // "1.1.0.1"

Bytes Peers(int n, std::size_t trailing = 0) {
  v2::BdPeersList list;
  for (int i = 0; i < n; ++i) {
    PeerAddrRec r;
    r.id.fill(static_cast<std::uint8_t>(0x40 + i));
    r.external_addr = 0x0B000010 + static_cast<std::uint32_t>(i);
    r.external_port = 6000;
    r.link_type = 0x8720;
    list.peers.push_back(r);
  }
  Bytes out;
  v2::WriteBdPeersList(list, out);
  out.insert(out.end(), trailing, 0xEE);
  return out;
}

Bytes Deny(std::uint32_t code) {
  Bytes out;
  v2::WriteBdDeny({code}, out);
  return out;
}

Bytes Quit() {
  Bytes out;
  v2::WriteQuit({kStream, {}}, out);
  return out;
}

Bytes Accepted() {
  Bytes out;
  v2::WriteBdAccepted({}, out);
  return out;
}

// One broker connection: how it connects and what it answers after the
// node's first message.
struct BrokerTurn {
  int connectState = 1;
  std::vector<Bytes> answers;
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.reset();
    settings_ = std::make_unique<qeb::test::ScopedSettings>(ini);
    h.onConnect = [this](FakeSocket& s) {
      std::uint16_t port = ntohs(s.rec->connected.sin_port);
      if (s.rec->connected.sin_addr.s_addr == h.brokerAddress && !s.rec->relay &&
          (port == 3920 || port == 80 || port == 5000)) {
        BrokerTurn turn = brokerIndex < turns.size() ? turns[brokerIndex] : fallback;
        ++brokerIndex;
        brokerTimes.push_back(h.now);
        brokers.push_back(s.rec);
        s.connectState = turn.connectState;
        for (auto& a : turn.answers) s.Deliver(a);
      } else {
        peers.push_back(s.rec);
      }
    };
    h.onSleep = [this] {
      // With `peersReport`, every connection reports its block status each
      // cycle, as working peers do, so the review keeps them; without it
      // the review sees them as they are.
      if (peersReport) {
        for (queue_elm* e = global.streams[0].connections.head; e; e = e->next) {
          static_cast<speer_tag*>(e->data)->blockStatusTime = h.seconds;
        }
      }
      if (global.streams[0].ended.load() == 0) lastSleep = h.now;
      if (onSleep) onSleep();
      if (h.now - start > 300000) spchannel_quit(&global);  // a hung test ends
    };
    h.seconds = 5000;
    spchannel_init_sc(&global, "0", "", "", 0x0102030405060708ull, nullptr, nullptr, 0);
    spchannel_setclienttype(&global, 210);
    spchannel_setaffiliateid(&global, 1200);
  }
  int Run(const char* url = "qebp://broker.test/1.1.0.1", const char* extra = nullptr) {
    spchannel_schedule_sc_init(&global, "0", 4000, 9000, 0, 0, extra);
    if (tune) tune(global.streams[0]);
    start = h.now;
    return spchannel_schedule_sc(&global, url, 0);
  }
  speer_data& stream() { return global.streams[0]; }
  // The node's messages to broker connection i.
  const std::vector<Bytes>& BrokerSent(std::size_t i) { return brokers.at(i)->sent; }

  std::string ini = "[keys]\ntag_C=" + std::string(64, 'a') + "\n";
  std::unique_ptr<qeb::test::ScopedSettings> settings_;
  EngineHarness h;
  speer_global_data global;
  std::vector<BrokerTurn> turns;
  BrokerTurn fallback{1, {Peers(0)}};
  std::size_t brokerIndex = 0;
  std::vector<std::uint32_t> brokerTimes;
  std::vector<std::shared_ptr<SocketRecord>> brokers;
  std::vector<std::shared_ptr<SocketRecord>> peers;
  std::function<void()> onSleep;
  std::function<void(speer_data&)> tune;
  bool peersReport = false;
  std::uint32_t start = 0;
  std::uint32_t lastSleep = 0;  // time of the last cycle's sleep
};

TEST_F(LoopTest, ExitValueTable) {
  struct Case {
    const char* name;
    std::vector<BrokerTurn> turns;
    int result;
    int exit;
  };
  const std::vector<Case> cases = {
      {"broker says quit", {{1, {Quit()}}}, SPRD_BROKER_QUIT, SPEER_EXIT_QUIT},
      {"login refused with a code", {{1, {Deny(0x10105)}}}, SPRD_BROKER_REFUSED, 0x10105},
      {"login refused with code 0", {{1, {Deny(0)}}}, SPRD_BROKER_REFUSED, SPEER_EXIT_REFUSED},
      {"broker unreachable before any login", {{-1, {}}}, SPRD_BROKER_REFUSED,
       SPEER_EXIT_UNREACHABLE},
      {"held (0x10102), then refused: the first code stays",
       {{1, {Deny(0x10102)}}, {1, {Deny(0x10105)}}}, SPRD_BROKER_REFUSED, 0x10102},
      {"unreachable after a login only closes; then quit",
       {{1, {Peers(0)}}, {-1, {}}, {1, {Quit()}}}, SPRD_BROKER_QUIT, SPEER_EXIT_QUIT},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    turns = k.turns;
    brokerIndex = 0;
    brokers.clear();
    EXPECT_EQ(Run(), k.result);
    EXPECT_EQ(stream().exitValue.load(), k.exit);
    EXPECT_EQ(stream().ended.load(), 1);
    speer_stat stat{};
    EXPECT_EQ(spchannel_stat(&global, &stat), -1);
    EXPECT_EQ(stat.stopped, 1u);
  }
}

TEST_F(LoopTest, HeldLoginKeepsTheStreamRunning) {
  turns = {{1, {Deny(0x10102)}}};
  fallback = {1, {}};  // later connections wait silently
  onSleep = [this] {
    if (h.now - start >= 20000) spchannel_quit(&global);
  };
  EXPECT_EQ(Run(), SPRD_OK);
  EXPECT_EQ(stream().exitValue.load(), 0x10102);
  EXPECT_GE(h.now - start, 20000u);
}

TEST_F(LoopTest, SlowNatProbesDoNotCutOffTheLoginsAnswer) {
  // The NAT probes run before the login; when no NAT-assist server answers
  // they take about 16 s. The login's answer must still be read rather than
  // the connection being replaced at once for an overdue re-login.
  h.advanceOnPoll = false;
  EngineSeams s = Seams();
  s.reinitNa = [this] {
    h.now += 16000;
    return 0;
  };
  SetEngineSeams(std::move(s));
  turns = {{1, {Deny(0x10105)}}};
  EXPECT_EQ(Run(), SPRD_BROKER_REFUSED);
  EXPECT_EQ(stream().exitValue.load(), 0x10105);
  // One login and no re-login; the clean-up's quit may follow.
  int logins = 0;
  for (std::size_t i = 0; i < brokers.size(); ++i) {
    if (BrokerSent(i).empty()) continue;
    std::uint8_t type = BrokerSent(i)[0][2];
    if (type == v2::BD_START_STREAM || type == v2::BD_GET_PEERSLIST) ++logins;
  }
  EXPECT_EQ(logins, 1);
}

TEST_F(LoopTest, ReloginAfter4500msWithoutConnectionsAnd30sWithThem) {
  peersReport = true;  // the connection stays for the 30 s re-login
  // Without connections: every answer is an empty list.
  onSleep = [this] {
    if (brokerTimes.size() >= 4) spchannel_quit(&global);
  };
  Run();
  ASSERT_GE(brokerTimes.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    std::uint32_t gap = brokerTimes[i] - brokerTimes[i - 1];
    // From one connection's start to the next: its answer (two cycles of
    // 6 ms), then more than 4500 ms.
    EXPECT_GT(gap, 4500u);
    EXPECT_LE(gap, 4500u + 24);
    EXPECT_EQ(brokers[i]->type, NET_PEER_TYPE_TCP);  // no connections: TCP
    ASSERT_FALSE(BrokerSent(i).empty());
    EXPECT_EQ(BrokerSent(i)[0].size(), 20u);
    EXPECT_EQ(BrokerSent(i)[0][2], v2::BD_GET_PEERSLIST);  // never a second login
  }
  EXPECT_EQ(brokers[0]->type, NET_PEER_TYPE_UDP);  // link type without 0x10
  EXPECT_EQ(BrokerSent(0)[0][2], v2::BD_START_STREAM);

  // With a connection: the first answer names one peer, which stays.
  brokerTimes.clear();
  brokers.clear();
  brokerIndex = 0;
  turns = {{1, {Peers(1)}}};
  onSleep = [this] {
    if (brokerTimes.size() >= 2) spchannel_quit(&global);
  };
  Run();
  ASSERT_EQ(peers.size(), 1u);
  ASSERT_GE(brokerTimes.size(), 2u);
  std::uint32_t gap = brokerTimes[1] - brokerTimes[0];
  EXPECT_GT(gap, 30000u);
  EXPECT_LE(gap, 30000u + 24);
  EXPECT_EQ(brokers[1]->type, NET_PEER_TYPE_UDP);  // connections and link bit 0x20
}

TEST_F(LoopTest, NoConnectionFor40sEnds) {
  EXPECT_EQ(Run(), SPRD_NO_CONNECTION);
  EXPECT_EQ(stream().exitValue.load(), SPEER_EXIT_STARVED);
  // The cycle after the last sleep (6 ms each) saw more than 40 s.
  EXPECT_GE(lastSleep - start, 40000u - 1);
  EXPECT_LE(lastSleep - start, 40000u + 6);
  // Clean-up said goodbye to the broker.
  ASSERT_FALSE(brokers.empty());
  ASSERT_FALSE(BrokerSent(brokers.size() - 1).empty());
  EXPECT_EQ(BrokerSent(brokers.size() - 1)[0][2], v2::QUIT);
}

TEST_F(LoopTest, LowBufferFor60sEnds) {
  peersReport = true;  // the end comes from the buffer, not the review
  turns = {{1, {Peers(1)}}};
  std::uint32_t buffered = 5;
  DataPathStubs stubs;
  stubs.bufferedBlocks = [&](const speer_data*) { return buffered; };
  SetDataPathStubs(stubs);
  onSleep = [&] {
    if (h.now - start >= 30000) buffered = 2;
  };
  EXPECT_EQ(Run(), SPRD_LOW_BUFFER);
  EXPECT_EQ(stream().exitValue.load(), SPEER_EXIT_STARVED);
  // At most 2 blocks from 30 s on: the end comes 60 s later.
  EXPECT_GE(lastSleep - start, 90000u - 6);
  EXPECT_LE(lastSleep - start, 90000u + 6);
}

TEST_F(LoopTest, ReleaseTimeoutRaisesTheLaunchRequestOnce) {
  ini += "[qebplayer]\nreleasetimeout=20000\n";
  settings_.reset();
  settings_ = std::make_unique<qeb::test::ScopedSettings>(ini);
  std::uint32_t raisedAt = 0;
  int taken = 0;
  int takenLater = 0;
  onSleep = [&] {
    if (raisedAt == 0 && stream().launch.request.load() != 0) raisedAt = h.now;
    if (taken == 0 && h.now - start >= 25000) taken = spchannel_stat_restartPlayer(&global);
    if (taken != 0) takenLater += spchannel_stat_restartPlayer(&global);
  };
  Run();
  EXPECT_GT(raisedAt - start, 20000u);
  EXPECT_LE(raisedAt - start, 20000u + 12);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(takenLater, 0);
  EXPECT_EQ(stream().launch.launched.load(), 1u);
  EXPECT_EQ(stream().releasetimeout, 20000);
  EXPECT_EQ(stream().continusblock, 13);
}

TEST_F(LoopTest, QuitDuringTheFirstOfTwoStreamsEndsBoth) {
  int secondStreamCycles = 0;
  onSleep = [&] {
    if (h.cycles == 10) spchannel_quit(&global);
    const speer_data& second = global.streams[1];
    if (second.startTime != 0 && second.ended.load() == 0) ++secondStreamCycles;
  };
  EXPECT_EQ(Run("qebp://broker.test/1.1.0.1-1.1.0.2"), SPRD_OK);
  EXPECT_EQ(global.streamCount, 2);
  EXPECT_EQ(global.streams[0].ended.load(), 1);
  EXPECT_EQ(global.streams[1].ended.load(), 1);
  EXPECT_EQ(global.streams[1].streamId, kStream + 1);
  // The second loop stopped in its first cycle, before sleeping once.
  EXPECT_EQ(secondStreamCycles, 0);
}

TEST_F(LoopTest, UnresolvableBrokerEndsOnlyThatStream) {
  int calls = 0;
  EngineSeams seams = Seams();
  seams.resolve = [&](const char*, std::uint32_t* address) {
    if (calls++ == 0) return 0;
    *address = h.brokerAddress;
    return 1;
  };
  SetEngineSeams(seams);
  onSleep = [&] {
    if (h.cycles == 3) spchannel_quit(&global);
  };
  EXPECT_EQ(Run("qebp://broker.test/1.1.0.1-1.1.0.2"), SPRD_OK);
  EXPECT_EQ(global.streams[0].exitValue.load(), SPEER_EXIT_UNREACHABLE);
  EXPECT_EQ(global.streams[0].stopRequest.load(), 1);
  EXPECT_EQ(global.streams[1].exitValue.load(), 0);
  EXPECT_EQ(global.streams[1].ended.load(), 1);
  EXPECT_FALSE(brokers.empty());  // the second stream logged in
}

TEST_F(LoopTest, BrokerPort) {
  struct Case {
    const char* url;
    bool port80;
    std::uint16_t port;
  };
  for (const Case& k : {Case{"qebp://broker.test/1.1.0.1", false, 3920},
                        Case{"qebp://broker.test:5000/1.1.0.1", false, 5000},
                        Case{"qebp://broker.test:5000/1.1.0.1", true, 80},
                        Case{"qebp://broker.test/1.1.0.1", true, 80}}) {
    SCOPED_TRACE(k.url);
    h.port80 = k.port80;
    brokers.clear();
    brokerIndex = 0;
    turns = {{1, {Quit()}}};
    Run(k.url);
    ASSERT_FALSE(brokers.empty());
    EXPECT_EQ(ntohs(brokers[0]->connected.sin_port), k.port);
  }
}

TEST_F(LoopTest, LoginCarriesTheNodeAsTheBrokerSeesIt) {
  struct Case {
    const char* extra;
    std::size_t size;
    Bytes tail;
  };
  for (const Case& k : {Case{nullptr, 69, Bytes(8, 0)},
                        Case{"0102030405060708090a", 71,
                             Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                        Case{"0a0B", 63, Bytes{0x0A, 0x0B}},
                        Case{"0a0", 69, Bytes(8, 0)},
                        Case{"zz", 69, Bytes(8, 0)}}) {
    SCOPED_TRACE(k.extra ? k.extra : "(none)");
    brokers.clear();
    brokerIndex = 0;
    turns = {{1, {Quit()}}};
    h.onConnect = [this, inner = h.onConnect](FakeSocket& s) {
      // The broker sees this node at 198.51.100.7:61000.
      s.external = std::make_unique<sockaddr_in>();
      s.external->sin_addr.s_addr = htonl(0xC6336407);
      s.external->sin_port = htons(61000);
      inner(s);
    };
    Run("qebp://broker.test/1.1.0.1", k.extra);
    ASSERT_FALSE(BrokerSent(0).empty());
    const Bytes& login = BrokerSent(0)[0];
    ASSERT_EQ(login.size(), k.size);
    EXPECT_EQ(brokers[0]->sentModes[0], 1);
    EXPECT_EQ(brokers[0]->lastKey, Bytes(32, 0xAA));
    v2::BdStartStream m;
    ASSERT_TRUE(v2::ReadBdStartStream(login.data(), login.size(), &m));
    EXPECT_EQ(m.node.stream_id, kStream);
    EXPECT_EQ(std::memcmp(m.node.peer_id.data(), global.peerId, 8), 0);
    EXPECT_EQ(m.node.external_addr, 0xC6336407u);
    EXPECT_EQ(m.node.announced_port, 61000);
    EXPECT_EQ(m.node.internal_addr, 0xC0A80001u);
    EXPECT_EQ(m.node.listen_port, 4000);
    EXPECT_EQ(m.node.link_type, 0x720 + 0x8040);
    EXPECT_EQ(m.node.protocol_version, 50102);
    EXPECT_EQ(m.node.client_type, 210);
    EXPECT_EQ(m.user_id, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(m.affiliate, 1200u);
    EXPECT_EQ(m.login_extra, k.tail);
    h.onConnect = nullptr;
    SetUp();
  }
}

TEST_F(LoopTest, ShortOrOddBrokerAnswersOnlyCloseTheConnection) {
  auto truncated = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  struct Case {
    const char* name;
    Bytes answer;
    std::size_t peersConnected;
  };
  Bytes odd = Quit();
  odd[2] = 99;
  const std::vector<Case> cases = {
      {"deny of 20 bytes", truncated(Deny(0x10105), 20), 0},
      {"deny of 23 bytes", truncated(Deny(0x10105), 23), 0},
      {"peers list of 19 bytes", truncated(Peers(0), 19), 0},
      {"peers list of 20 bytes: no peer", Peers(0), 0},
      {"two whole records and a part", Peers(2, 10), 2},
      {"accepted", Accepted(), 0},
      {"unknown type", odd, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    peers.clear();
    brokers.clear();
    brokerIndex = 0;
    turns = {{1, {k.answer}}};
    onSleep = [&] {
      if (h.now - start > 3000) spchannel_quit(&global);
    };
    EXPECT_EQ(Run(), SPRD_OK);
    EXPECT_EQ(stream().exitValue.load(), 0);
    EXPECT_EQ(peers.size(), k.peersConnected);
    EXPECT_TRUE(brokers[0]->closed);
  }
}

TEST_F(LoopTest, ReportGoesOutAtItsIntervalAndDenyCodesLandInTheExitValue) {
  struct Case {
    std::uint32_t code;
    int exit;
  };
  for (const Case& k : {Case{0x10109, 0}, Case{0x1010a, 0}, Case{0x10107, 0x10107}}) {
    SCOPED_TRACE(k.code);
    brokerTimes.clear();
    brokers.clear();
    brokerIndex = 0;
    turns = {{1, {Peers(1)}}, {1, {Deny(k.code)}}};
    tune = [](speer_data& d) { d.tuning.peerInfoInterval = 3000; };
    onSleep = [&] {
      if (brokerIndex >= 2 && h.now - brokerTimes[1] > 100) spchannel_quit(&global);
    };
    EXPECT_EQ(Run(), SPRD_OK);
    ASSERT_GE(brokers.size(), 2u);
    EXPECT_GT(brokerTimes[1] - start, 3000u);
    EXPECT_LE(brokerTimes[1] - start, 3000u + 6);
    const Bytes& report = BrokerSent(1).at(0);
    v2::BdPeerInfo info;
    ASSERT_TRUE(v2::ReadBdPeerInfo(report.data(), report.size(), &info));
    EXPECT_EQ(info.stream_id, kStream);
    EXPECT_EQ(info.connections, 1);
    EXPECT_EQ(stream().exitValue.load(), k.exit);
  }
}

}  // namespace
}  // namespace qeb::engine::test

namespace qeb::engine::test {
namespace {

TEST_F(LoopTest, TheReportGoesOnItsOwnConnectionAndLeavesAHeldLoginOpen) {
  // The login is held (deny 0x10102 keeps the connection waiting); the
  // report must not take its place.
  turns = {{1, {Deny(0x10102)}}, {1, {}}};
  tune = [](speer_data& d) { d.tuning.peerInfoInterval = 3000; };
  bool heldOpenAtReport = false;
  bool quitting = false;
  onSleep = [&] {
    if (!quitting && brokerIndex >= 2 && h.now - brokerTimes[1] > 100) {
      quitting = true;
      heldOpenAtReport = !brokers[0]->closed;
      spchannel_quit(&global);
    }
  };
  EXPECT_EQ(Run(), SPRD_OK);
  ASSERT_GE(brokers.size(), 2u);
  EXPECT_TRUE(heldOpenAtReport);
  v2::BdPeerInfo info;
  const Bytes& report = BrokerSent(1).at(0);
  EXPECT_TRUE(v2::ReadBdPeerInfo(report.data(), report.size(), &info));
  // The held login was still open when the report went out; it closed at
  // the end only.
  EXPECT_GE(brokerTimes[1] - start, 3000u);
  EXPECT_EQ(stream().exitValue.load(), 0x10102);
}

TEST_F(LoopTest, AQuitOnTheReportConnectionEndsTheStreamLikeOnTheLogin) {
  turns = {{1, {Peers(1)}}, {1, {Quit()}}};
  tune = [](speer_data& d) { d.tuning.peerInfoInterval = 3000; };
  EXPECT_EQ(Run(), SPRD_BROKER_QUIT);
  ASSERT_GE(brokers.size(), 2u);
  EXPECT_EQ(stream().exitValue.load(), SPEER_EXIT_QUIT);
  // It ended right after the report's answer, not at some later cause.
  EXPECT_LE(lastSleep - brokerTimes[1], 100u);
}

TEST_F(LoopTest, AReliableUdpReloginWithoutASlotIsRetriedNotTheEnd) {
  peersReport = true;  // the partner stays
  // The first login (UDP) names a partner; then the host has no UDP slot.
  turns = {{1, {Peers(1)}}};
  bool udpDown = false;
  int refused = 0;
  h.factory = [&](int type, int) -> FakeSocket* {
    if (type == NET_PEER_TYPE_UDP && udpDown) {
      ++refused;
      return nullptr;
    }
    return new FakeSocket(type);
  };
  onSleep = [&] {
    if (brokers.size() == 1 && !peers.empty()) udpDown = h.now - brokerTimes[0] < 35000;
    if (brokers.size() >= 2) spchannel_quit(&global);
  };
  EXPECT_EQ(Run(), SPRD_OK);
  ASSERT_EQ(peers.size(), 1u);
  // Tried at 30 s and again about once a second until a slot came back.
  EXPECT_GE(refused, 3);
  EXPECT_LE(refused, 6);
  ASSERT_GE(brokers.size(), 2u);
  EXPECT_EQ(brokers[1]->type, NET_PEER_TYPE_UDP);
  EXPECT_EQ(stream().exitValue.load(), 0);
}

TEST_F(LoopTest, StreamSettingsAreReadAfreshAtEachStreamStart) {
  ini += "[qebplayer]\nreleasetimeout=20000\ncontinusblock=9\n";
  settings_.reset();
  settings_ = std::make_unique<qeb::test::ScopedSettings>(ini);
  onSleep = [&] { spchannel_quit(&global); };
  Run();
  EXPECT_EQ(stream().releasetimeout, 20000);
  EXPECT_EQ(stream().continusblock, 9);
  // The file changes between two streams of one process.
  qeb::test::WriteFile(qeb::settings::FilePath(),
                       "[keys]\ntag_C=" + std::string(64, 'a') +
                           "\n[qebplayer]\nreleasetimeout=30000\ncontinusblock=11\n");
  brokerIndex = 0;
  Run();
  EXPECT_EQ(stream().releasetimeout, 30000);
  EXPECT_EQ(stream().continusblock, 11);
}

}  // namespace
}  // namespace qeb::engine::test
