// The TCP peer socket over a socketpair: framing across reads, protected
// messages, partial writes and the result codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "net_test_util.h"
#include "stream/net/psocket.h"

namespace qeb::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
const std::uint8_t kKey[32] = {7, 6, 5, 4, 3, 2, 1, 0, 9, 9, 9, 9, 8, 8, 8, 8,
                               1, 2, 3, 4, 5, 6, 7, 8, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 1, 2};

std::uint32_t FixedClock() { return 0x00005A5A; }

Bytes Message(int length, std::uint8_t seed = 1) {
  Bytes m(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) m[i] = static_cast<std::uint8_t>(seed + i * 13);
  m[0] = static_cast<std::uint8_t>(length >> 8);
  m[1] = static_cast<std::uint8_t>(length);
  if (length > 3) m[3] = 2;
  return m;
}

std::uint16_t HostLength(const NetMessage& m) {
  std::uint16_t v;
  std::memcpy(&v, m.get(), 2);
  return v;
}

class TcpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProtectClock(FixedClock);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    sock = std::make_unique<NetPeerTcp>(nullptr, sv[0], 0);
    other = sv[1];
  }
  void TearDown() override {
    SetProtectClock(nullptr);
    if (other >= 0) close(other);
  }
  // Protected wire bytes of `m` as a peer would send them.
  Bytes Wire(Bytes& m, int mode) {
    Bytes out(65536);
    int n = Encrypt(m.data(), static_cast<int>(m.size()), out.data(), 65536, mode, kKey);
    EXPECT_GT(n, 0);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  std::unique_ptr<NetPeerTcp> sock;
  int other = -1;
};

TEST_F(TcpSocketTest, ProtectedMessageByteAtATime) {
  Bytes m = Message(20);
  Bytes wire = Wire(m, kProtectWhole);
  ASSERT_EQ(wire.size(), 33u);
  NetMessage got;
  int mode = -1;
  for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
    ASSERT_TRUE(test::WriteAll(other, &wire[i], 1));
    EXPECT_EQ(sock->recvpacket(&got, 2, kKey, &mode), NET_PEER_NOT_YET) << "after byte " << i;
  }
  ASSERT_TRUE(test::WriteAll(other, &wire.back(), 1));
  ASSERT_EQ(sock->recvpacket(&got, 2, kKey, &mode), 20);
  EXPECT_EQ(mode, kProtectWhole);
  EXPECT_EQ(HostLength(got), 20);
  // Bytes 4-7 as the sender wrote them (check value and clock).
  EXPECT_EQ(Bytes(got.get() + 2, got.get() + 20), Bytes(m.begin() + 2, m.end()));
  EXPECT_EQ(got[6], 0x5A);
  EXPECT_EQ(got[7], 0x5A);
}

TEST_F(TcpSocketTest, TwoMessagesInOneReadThenClose) {
  Bytes a = Message(10, 1), b = Message(300, 2);
  Bytes both = a;
  Bytes wb = Wire(b, kProtectHead);
  both.insert(both.end(), wb.begin(), wb.end());
  ASSERT_TRUE(test::WriteAll(other, both.data(), both.size()));
  // The peer closes right after: both messages must still come out.
  close(other);
  other = -1;
  NetMessage got;
  int mode = -1;
  ASSERT_EQ(sock->recvpacket(&got, 2, kKey, &mode), 10);
  EXPECT_EQ(mode, kProtectNone);
  EXPECT_EQ(Bytes(got.get() + 2, got.get() + 10), Bytes(a.begin() + 2, a.end()));
  ASSERT_EQ(sock->recvpacket(&got, 2, kKey, &mode), 300);
  EXPECT_EQ(mode, kProtectHead);
  EXPECT_EQ(HostLength(got), 300);
  EXPECT_EQ(Bytes(got.get() + 16, got.get() + 300), Bytes(b.begin() + 16, b.end()));
  EXPECT_EQ(sock->recvpacket(&got, 2, kKey, &mode), NET_PEER_CLOSED);
}

TEST_F(TcpSocketTest, ResultCodes) {
  NetMessage got;
  int mode = 0;
  // Nothing yet; two bytes are not a message either.
  EXPECT_EQ(sock->recvpacket(&got, 2, kKey, &mode), NET_PEER_NOT_YET);
  ASSERT_TRUE(test::WriteAll(other, "\x00\x05", 2));
  EXPECT_EQ(sock->recvpacket(&got, 2, kKey, &mode), NET_PEER_NOT_YET);
  // A protected message failing its check stays buffered: -12 every time.
  Bytes twenty = Message(20);
  Bytes bad = Wire(twenty, kProtectWhole);
  bad[5] ^= 0x40;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  NetPeerTcp s2(nullptr, sv[0], 0);
  ASSERT_TRUE(test::WriteAll(sv[1], bad.data(), bad.size()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s2.recvpacket(&got, 2, kKey, &mode), NET_PEER_NOT_YET);
  // A framed length below 2 is never taken as a message.
  ASSERT_TRUE(test::WriteAll(sv[1], "\x00\x00\x00", 3));
  EXPECT_EQ(s2.recvpacket(&got, 2, kKey, &mode), NET_PEER_NOT_YET);
  close(sv[1]);
  EXPECT_EQ(s2.recvpacket(&got, 2, kKey, &mode), NET_PEER_CLOSED);

  // Send errors come back unchanged.
  Bytes m = Message(20);
  EXPECT_EQ(sock->sendpacket(m.data(), 20, 0, 3, kKey), NET_PEER_BAD_MODE);
  EXPECT_EQ(sock->sendpacket(m.data(), 20, 0, kProtectWhole, nullptr), NET_PEER_NO_KEY);
  Bytes big = Message(65535);
  EXPECT_EQ(sock->sendpacket(big.data(), 65535, 0, kProtectWhole, kKey), NET_PEER_TOO_LARGE);

  EXPECT_EQ(sock->gettype(), NET_PEER_TYPE_TCP);
  EXPECT_EQ(sock->getmss(), 1440);
  EXPECT_EQ(sock->connect_last_state(), NET_PEER_GONE);
  EXPECT_EQ(sock->connect_relay(nullptr, 0, nullptr, 0), -1);
}

TEST_F(TcpSocketTest, SendvectorJoinsPieces) {
  Bytes m = Message(40);
  ENetPlusBuffer pieces[3] = {{m.data(), 5}, {m.data() + 5, 30}, {m.data() + 35, 5}};
  ASSERT_EQ(sock->sendvector(pieces, 3, 0, kProtectWhole, kKey), 40);
  Bytes wire(49);
  ASSERT_TRUE(test::ReadExactly(other, wire.data(), wire.size()));
  Bytes out(64);
  EXPECT_EQ(Decrypt(wire.data(), 49, out.data(), 64, kKey, nullptr), 40);
  // The pieces are joined into a copy: bytes 4-7 of the copy carry the
  // check value and clock, everything else is the pieces in order.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(m.begin(), m.begin() + 4));
  EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 40), Bytes(m.begin() + 8, m.end()));
  EXPECT_EQ(out[6], 0x5A);
}

TEST_F(TcpSocketTest, PartialWriteDrainsBeforeTheNextMessage) {
  int small = 4096;
  setsockopt(sock->getsockfd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(other, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Bytes first = Message(60000, 3), second = Message(1000, 9);

  // The first message is taken whole though the socket accepted only part.
  ASSERT_EQ(sock->sendpacket(first.data(), 60000, 0, kProtectNone, nullptr), 60000);

  Bytes received;
  std::thread reader([&] {
    Bytes buf(61000);
    test::ReadExactly(other, buf.data(), buf.size(), std::chrono::milliseconds(20000));
    received = buf;
  });
  // While the rest drains, a new message is not taken (-1) or the socket
  // is not writable (0); afterwards it goes out.
  int r = 0;
  int refusals = 0;
  for (int i = 0; i < 100000; ++i) {
    Bytes copy = second;
    r = sock->sendpacket(copy.data(), 1000, 0, kProtectNone, nullptr);
    if (r == 1000) break;
    EXPECT_TRUE(r == -1 || r == 0) << r;
    if (r == -1) ++refusals;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  reader.join();
  EXPECT_EQ(r, 1000);
  EXPECT_GT(refusals, 0);
  ASSERT_EQ(received.size(), 61000u);
  EXPECT_EQ(Bytes(received.begin(), received.begin() + 60000), first);
  EXPECT_EQ(Bytes(received.begin() + 60000, received.end()), second);
}

}  // namespace
}  // namespace qeb::net
