// The network manager: accepting, the first-message limit on an injected
// clock, dispatch bounds, filters in key order, accept queues, and the
// reliable-UDP path through a real network thread.
#include "stream/net/network_mng.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "net_test_util.h"
#include "stream/net/psocket.h"

namespace qeb::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const std::uint8_t kKey[32] = {0x42, 0x42, 0x42, 0x42, 0x10, 0x20, 0x30, 0x40, 0x42, 0x42, 0x42,
                               0x42, 0x10, 0x20, 0x30, 0x40, 0x42, 0x42, 0x42, 0x42, 0x10, 0x20,
                               0x30, 0x40, 0x42, 0x42, 0x42, 0x42, 0x10, 0x20, 0x30, 0x40};

// A plain message of `length` bytes whose byte 2 is `tag` (what the test
// filters look at).
Bytes Message(int length, std::uint8_t tag) {
  Bytes m(static_cast<std::size_t>(length), 0x33);
  m[0] = static_cast<std::uint8_t>(length >> 8);
  m[1] = static_cast<std::uint8_t>(length);
  m[2] = tag;
  m[3] = 2;
  return m;
}

Bytes Protected(Bytes m, int mode) {
  Bytes out(65536);
  int n = Encrypt(m.data(), static_cast<int>(m.size()), out.data(), 65536, mode, kKey);
  EXPECT_GT(n, 0);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

FirstMsgFilter ClaimTag(std::uint8_t tag, std::atomic<int>* calls = nullptr) {
  return [tag, calls](std::uint32_t, std::uint32_t, const std::uint8_t* m, int len, int) {
    if (calls) ++*calls;
    return len >= 3 && m[2] == tag ? 0 : 1;
  };
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A manager driven by the test, loop by loop, on a clock the test sets.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetWorkMngSeams seams;
    seams.nowSeconds = [this] { return seconds.load(); };
    seams.startThread = false;
    mng = std::make_unique<NetWorkMng>(seams);
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(mng->bind(reinterpret_cast<sockaddr*>(&any), sizeof any, 16), 0);
    listener = std::make_unique<NetPeerTcp>();
    ASSERT_NE(listener->socket(mng.get()), nullptr);
    ASSERT_EQ(listener->bind(reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listener->listen(64), 0);
    ASSERT_EQ(mng->tcpListener(), listener.get());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    listener->getsockname(reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void TearDown() override {
    for (int fd : clients) close(fd);
    mng->close();
    listener.reset();
  }
  int Connect() {
    int fd = test::ConnectLoopback(port);
    EXPECT_GE(fd, 0);
    clients.push_back(fd);
    return fd;
  }
  void Send(int fd, const Bytes& b) {
    ASSERT_TRUE(test::WriteAll(fd, b.data(), b.size()));
    std::this_thread::sleep_for(20ms);  // let loopback deliver
  }
  void Loop(int n = 1) {
    for (int i = 0; i < n; ++i) mng->runOneLoop();
  }
  std::unique_ptr<NetPeerTcp> Accept(std::uint32_t app, std::uint32_t inst) {
    return std::unique_ptr<NetPeerTcp>(listener->accept(app, inst, nullptr, nullptr));
  }

  std::atomic<std::int64_t> seconds{1700000000};
  std::unique_ptr<NetWorkMng> mng;
  std::unique_ptr<NetPeerTcp> listener;
  std::uint16_t port = 0;
  std::vector<int> clients;
};

TEST_F(ManagerTest, FirstMessageAfterFourSecondsIsDelivered) {
  mng->regApplication(1, 7, ClaimTag('A'));
  int c = Connect();
  Loop();
  EXPECT_EQ(mng->pendingTcpCount(), 1u);
  seconds += 4;
  Loop();
  EXPECT_EQ(mng->pendingTcpCount(), 1u);
  Bytes m = Message(12, 'A');
  Send(c, m);
  Loop();
  EXPECT_EQ(mng->pendingTcpCount(), 0u);
  auto s = Accept(1, 7);
  ASSERT_NE(s, nullptr);
  NetMessage got;
  int mode = -1;
  ASSERT_EQ(s->recvpacket(&got, 2, nullptr, &mode), 12);
  EXPECT_EQ(mode, kProtectNone);
  std::uint16_t len;
  std::memcpy(&len, got.get(), 2);
  EXPECT_EQ(len, 12);
  EXPECT_EQ(got[2], 'A');
  // Later messages come straight from the connection.
  Send(c, Message(9, 'B'));
  EXPECT_EQ(s->recvpacket(&got, 2, nullptr, &mode), 9);
  EXPECT_EQ(Accept(1, 7), nullptr);
}

TEST_F(ManagerTest, SilenceBeyondFiveWholeSecondsCloses) {
  mng->regApplication(1, 7, ClaimTag('A'));
  int c = Connect();
  Loop();
  seconds += 5;  // five whole seconds are still allowed
  Loop();
  EXPECT_EQ(mng->pendingTcpCount(), 1u);
  EXPECT_FALSE(test::SeesClose(c, 50ms));
  seconds += 2;
  Loop();
  EXPECT_EQ(mng->pendingTcpCount(), 0u);
  EXPECT_TRUE(test::SeesClose(c));
}

TEST_F(ManagerTest, FirstMessageSplitOverTwoReadsWaitsForTheRest) {
  mng->regApplication(1, 7, ClaimTag('A'));
  int c = Connect();
  Loop();
  Bytes m = Message(30, 'A');
  Send(c, Bytes(m.begin(), m.begin() + 2));  // only the length
  Loop();
  Send(c, Bytes(m.begin() + 2, m.begin() + 11));
  Loop();
  EXPECT_EQ(mng->pendingTcpCount(), 1u);
  EXPECT_FALSE(test::SeesClose(c, 50ms));
  Send(c, Bytes(m.begin() + 11, m.end()));
  Loop();
  auto s = Accept(1, 7);
  ASSERT_NE(s, nullptr);
  NetMessage got;
  int mode = -1;
  EXPECT_EQ(s->recvpacket(&got, 2, nullptr, &mode), 30);
}

TEST_F(ManagerTest, PartialFirstMessageStillEndsAtTheLimit) {
  mng->regApplication(1, 7, ClaimTag('A'));
  int c = Connect();
  Loop();
  Bytes m = Message(30, 'A');
  Send(c, Bytes(m.begin(), m.begin() + 10));
  Loop();
  seconds += 6;
  Loop();
  EXPECT_TRUE(test::SeesClose(c));
}

TEST_F(ManagerTest, ProtectedFirstMessageBeforeTheKeyWaitsForIt) {
  mng->regApplication(1, 7, ClaimTag('A'));
  int c = Connect();
  Loop();
  Send(c, Protected(Message(40, 'A'), kProtectWhole));
  Loop(3);
  EXPECT_EQ(mng->pendingTcpCount(), 1u);
  EXPECT_EQ(Accept(1, 7), nullptr);
  mng->setCryptKey(kKey, 32);
  Loop();
  auto s = Accept(1, 7);
  ASSERT_NE(s, nullptr);
  NetMessage got;
  int mode = -1;
  EXPECT_EQ(s->recvpacket(&got, 2, kKey, &mode), 40);
  EXPECT_EQ(mode, kProtectWhole);
}

TEST_F(ManagerTest, FirstMessagesThatNeverQualifyClose) {
  mng->setCryptKey(kKey, 32);
  mng->regApplication(1, 7, ClaimTag('A'));
  int unclaimed = Connect();
  Loop();
  int badCheck = Connect();
  Loop();
  int tooShort = Connect();
  Loop();
  Send(unclaimed, Message(12, 'Z'));
  Bytes bad = Protected(Message(40, 'A'), kProtectWhole);
  bad[41] ^= 1;  // garbles the last block: the length stands, the check fails
  Send(badCheck, bad);
  Send(tooShort, Bytes{0, 1, 'A'});
  Loop();
  EXPECT_TRUE(test::SeesClose(unclaimed));
  EXPECT_TRUE(test::SeesClose(badCheck));
  EXPECT_TRUE(test::SeesClose(tooShort));
  EXPECT_EQ(Accept(1, 7), nullptr);
}

TEST_F(ManagerTest, SmallerKeyWinsAmongClaimingFilters) {
  std::atomic<int> largerCalls{0};
  // Registered first, but its key (2 << 32 | 1) is the larger one.
  mng->regApplication(2, 1, ClaimTag('A', &largerCalls));
  mng->regApplication(1, 9, ClaimTag('A'));
  int c = Connect();
  Loop();
  Send(c, Message(12, 'A'));
  Loop();
  EXPECT_EQ(Accept(2, 1), nullptr);
  EXPECT_NE(Accept(1, 9), nullptr);
  EXPECT_EQ(largerCalls.load(), 0);
  EXPECT_EQ(mng->getMessageAppInsId(Message(12, 'A').data(), 12, 0), NetAppKey(1, 9));
  EXPECT_EQ(mng->getMessageAppInsId(Message(12, 'Q').data(), 12, 0), 0u);
}

TEST_F(ManagerTest, TwelveConnectionsAreHandedOverElevenThenOne) {
  mng->regApplication(1, 7, ClaimTag('A'));
  std::vector<int> cs;
  for (int i = 0; i < 12; ++i) {
    cs.push_back(Connect());
    Loop();  // one accept per loop
  }
  EXPECT_EQ(mng->pendingTcpCount(), 12u);
  for (int fd : cs) ASSERT_TRUE(test::WriteAll(fd, Message(12, 'A').data(), 12));
  std::this_thread::sleep_for(50ms);
  auto drain = [&] {
    int n = 0;
    while (auto s = Accept(1, 7)) ++n;
    return n;
  };
  Loop();
  EXPECT_EQ(drain(), 11);
  EXPECT_EQ(mng->pendingTcpCount(), 1u);
  Loop();
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(mng->pendingTcpCount(), 0u);
}

TEST_F(ManagerTest, UnregisterClosesQueuedConnections) {
  mng->regApplication(1, 7, ClaimTag('A'));
  int c = Connect();
  Loop();
  Send(c, Message(12, 'A'));
  Loop();
  EXPECT_EQ(mng->unregApplication(1, 7), 0);
  EXPECT_TRUE(test::SeesClose(c));
  EXPECT_EQ(Accept(1, 7), nullptr);
  EXPECT_EQ(mng->acceptApp(NetAppKey(5, 5), NET_ACCEPT_TCP), nullptr);
  EXPECT_EQ(mng->acceptApp(NetAppKey(5, 5), NET_ACCEPT_UDP), nullptr);
  // A key without a queue takes nothing.
  EXPECT_EQ(mng->putToAcceptQueue(static_cast<NetPeerTcp*>(nullptr), 0), -1);
}

// The cipher reads 32 key bytes whatever the length: a shorter key would
// make it read past the stored one, so only a whole key counts.
TEST_F(ManagerTest, PacketKeyIsExactlyThirtyTwoBytes) {
  EXPECT_TRUE(mng->getCryptKey().empty());
  for (std::size_t length : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{31}}) {
    mng->setCryptKey(kKey, length);
    EXPECT_TRUE(mng->getCryptKey().empty()) << length;
  }
  mng->setCryptKey(kKey, 32);
  EXPECT_EQ(mng->getCryptKey(), Bytes(kKey, kKey + 32));
  // A longer key is refused as well rather than cut.
  std::uint8_t longer[33] = {};
  mng->setCryptKey(longer, sizeof longer);
  EXPECT_TRUE(mng->getCryptKey().empty());
}

TEST(ManagerLifecycle, CloseStopsTheThreadAndClosesEverything) {
  auto mng = std::make_unique<NetWorkMng>();
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(mng->bind(reinterpret_cast<sockaddr*>(&any), sizeof any, 8), 0);
  EXPECT_TRUE(mng->running());
  // A second bind while a host exists fails and leaves the first alone.
  EXPECT_EQ(mng->bind(reinterpret_cast<sockaddr*>(&any), sizeof any, 8), -1);
  NetPeerTcp listener;
  ASSERT_NE(listener.socket(mng.get()), nullptr);
  ASSERT_EQ(listener.bind(reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listener.listen(8), 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  listener.getsockname(reinterpret_cast<sockaddr*>(&a), &len);
  mng->regApplication(1, 1, ClaimTag('A'));
  int queued = test::ConnectLoopback(ntohs(a.sin_port));
  ASSERT_TRUE(test::WriteAll(queued, Message(12, 'A').data(), 12));
  int pending = test::ConnectLoopback(ntohs(a.sin_port));
  // The thread loops every few ms: both are accepted well within this.
  std::this_thread::sleep_for(300ms);
  mng->close();
  EXPECT_FALSE(mng->running());
  EXPECT_EQ(mng->host(), nullptr);
  EXPECT_TRUE(test::SeesClose(queued));
  EXPECT_TRUE(test::SeesClose(pending));
  close(queued);
  close(pending);
}

// Two managers with their own network threads: one listens, the other
// connects over reliable UDP.
TEST(ManagerUdp, FirstMessageOverReliableUdp) {
  NetWorkMng server, client;
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(server.bind(reinterpret_cast<sockaddr*>(&any), sizeof any, 16), 0);
  ASSERT_EQ(client.bind(reinterpret_cast<sockaddr*>(&any), sizeof any, 16), 0);
  NetPeerUdp listener;
  ASSERT_NE(listener.socket(&server), nullptr);
  ASSERT_EQ(listener.bind(reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listener.listen(8), 0);
  server.regApplication(1, 3, ClaimTag('A'));

  sockaddr_in target = Loopback(server.host()->boundAddress().port);
  NetPeerUdp out;
  ASSERT_NE(out.socket(&client), nullptr);
  ASSERT_EQ(out.connect(reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  ASSERT_TRUE(test::WaitFor([&] { return out.connect_state() == NET_PEER_READY; }));
  EXPECT_EQ(out.connect_last_state(), NET_PEER_READY);
  EXPECT_EQ(out.sendable(), NET_PEER_READY);
  EXPECT_EQ(out.gettype(), NET_PEER_TYPE_UDP);
  EXPECT_EQ(out.getmss(), 1256);
  EXPECT_EQ(out.getpeer() >> 16, 0xFu);
  sockaddr_in ext{};
  socklen_t extLen = sizeof ext;
  ASSERT_EQ(out.getexternalname(reinterpret_cast<sockaddr*>(&ext), &extLen), 0);
  EXPECT_EQ(ext.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(ext.sin_port), client.host()->boundAddress().port);

  // Protected before the server has its key: it waits for the key.
  Bytes first = Message(300, 'A');
  ASSERT_EQ(out.sendpacket(first.data(), 300, 0, kProtectHead, kKey), 301);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(listener.accept(1, 3, nullptr, nullptr), nullptr);
  server.setCryptKey(kKey, 32);
  NetPeerTcp* raw = nullptr;
  ASSERT_TRUE(test::WaitFor([&] { return (raw = listener.accept(1, 3, nullptr, nullptr)); }));
  std::unique_ptr<NetPeerTcp> in(raw);
  EXPECT_EQ(in->gettype(), NET_PEER_TYPE_UDP);
  NetMessage got;
  int mode = -1;
  ASSERT_EQ(in->recvpacket(&got, 2, kKey, &mode), 300);
  EXPECT_EQ(mode, kProtectHead);
  EXPECT_EQ(got[2], 'A');
  EXPECT_EQ(in->recvpacket(&got, 2, kKey, &mode), NET_PEER_NOT_YET);

  // Both ways afterwards, a fragmented plain message included.
  Bytes big = Message(5000, 'B');
  ASSERT_EQ(in->sendpacket(big.data(), 5000, 0, kProtectNone, nullptr), 5000);
  int n = 0;
  ASSERT_TRUE(test::WaitFor([&] { return (n = out.recvpacket(&got, 2, nullptr, &mode)) != -12; }));
  EXPECT_EQ(n, 5000);
  EXPECT_EQ(std::memcmp(got.get() + 2, big.data() + 2, 4998), 0);

  // A packet failing its check is dropped with 0.
  Bytes bad = Protected(Message(40, 'C'), kProtectWhole);
  bad[9] ^= 1;
  ENetPlusBuffer piece{bad.data(), static_cast<std::uint32_t>(bad.size())};
  ASSERT_GT(out.sendvector(&piece, 1, 0, kProtectNone, nullptr), 0);
  ASSERT_TRUE(test::WaitFor([&] { return in->readable() == NET_PEER_READY; }));
  EXPECT_EQ(in->recvpacket(&got, 2, kKey, &mode), 0);

  // A full window: more queued than the congestion window allows makes the
  // socket unsendable until the data has drained.
  Bytes block = Message(60000, 'E');
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(out.sendpacket(block.data(), 60000, 0, kProtectNone, nullptr), 60000);
  }
  EXPECT_EQ(out.sendable(), NET_PEER_WAITING);
  int blocks = 0;
  ASSERT_TRUE(test::WaitFor([&] {
    while (in->recvpacket(&got, 2, nullptr, &mode) == 60000) ++blocks;
    return blocks == 3 && out.sendable() == NET_PEER_READY;
  }, 10000ms));

  // Closing one end: the other end's peer goes through its closing states
  // and is released; from then on it reads as gone and refuses to send.
  EXPECT_EQ(out.close(), 0);
  EXPECT_EQ(out.close(), -1);
  Bytes after = Message(20, 'D');
  EXPECT_EQ(out.sendpacket(after.data(), 20, 0, kProtectNone, nullptr), NET_PEER_CLOSED);
  ASSERT_TRUE(test::WaitFor([&] { return in->connect_state() == NET_PEER_GONE; }, 10000ms));
  EXPECT_EQ(in->readable(), NET_PEER_GONE);
  EXPECT_EQ(in->recvpacket(&got, 2, nullptr, &mode), 0);
  EXPECT_EQ(in->sendpacket(after.data(), 20, 0, kProtectNone, nullptr), NET_PEER_CLOSED);
  EXPECT_EQ(in->sendable(), NET_PEER_GONE);
  in.reset();
  server.close();
  client.close();
}

}  // namespace
}  // namespace qeb::net
