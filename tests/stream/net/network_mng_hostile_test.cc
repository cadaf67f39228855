// A connect flood against the manager's TCP listener over loopback: the
// attackers connect from their own 127.0.0.x addresses and never send,
// while a real client on 127.0.0.1 connects, is handed to its application
// and exchanges messages during the flood and after it.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net_test_util.h"
#include "stream/net/network_mng.h"
#include "stream/net/psocket.h"

namespace qeb::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n - 1;  // the directory stream itself
}

// A connection to 127.0.0.1:port from the given loopback source address.
int ConnectFrom(const char* source, std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Bytes Message(int length, std::uint8_t tag) {
  Bytes m(static_cast<std::size_t>(length), 0x5A);
  m[0] = static_cast<std::uint8_t>(length >> 8);
  m[1] = static_cast<std::uint8_t>(length);
  m[2] = tag;
  return m;
}

class PendingFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    NetWorkMngSeams seams;
    seams.nowSeconds = [] { return std::int64_t{1700000000}; };
    seams.startThread = false;
    mng = std::make_unique<NetWorkMng>(seams);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(mng->bind(reinterpret_cast<sockaddr*>(&any), sizeof any, 8), 0);
    listener = std::make_unique<NetPeerTcp>();
    ASSERT_NE(listener->socket(mng.get()), nullptr);
    ASSERT_EQ(listener->bind(reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listener->listen(64), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    listener->getsockname(reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    mng->regApplication(1, 7, [](std::uint32_t, std::uint32_t, const std::uint8_t* m, int n, int) {
      return n >= 3 && m[2] == 'A' ? 0 : 1;
    });
    baseline = OpenDescriptors();
  }
  void TearDown() override {
    for (int fd : attackers) close(fd);
    mng->close();
    listener.reset();
  }

  // One more attacking connection (from one of `sources` in turn), then a
  // loop of the manager; watches what the manager holds.
  void Attack(const std::vector<std::string>& sources) {
    int fd = ConnectFrom(sources[next % sources.size()].c_str(), port);
    ++next;
    ASSERT_GE(fd, 0);
    attackers.push_back(fd);
    mng->runOneLoop();
    worstPending = std::max(worstPending, mng->pendingTcpCount());
    const int held = OpenDescriptors() - baseline - static_cast<int>(attackers.size());
    worstHeld = std::max(worstHeld, held);
  }

  // A real client: connects, sends its first message, is handed over and
  // exchanges a message each way, while `between` runs before each loop.
  bool RealClient(const std::function<void()>& between) {
    int c = test::ConnectLoopback(port);
    if (c < 0) return false;
    Bytes first = Message(12, 'A');
    bool ok = test::WriteAll(c, first.data(), first.size());
    std::unique_ptr<NetPeerTcp> s;
    for (int i = 0; ok && i < 400 && !s; ++i) {
      between();
      mng->runOneLoop();
      s.reset(listener->accept(1, 7, nullptr, nullptr));
    }
    ok = ok && s != nullptr;
    NetMessage got;
    int mode = -1;
    if (ok) ok = s->recvpacket(&got, 2, nullptr, &mode) == 12 && got[2] == 'A';
    Bytes more = Message(300, 'B');
    if (ok) ok = test::WriteAll(c, more.data(), more.size());
    int n = NET_PEER_NOT_YET;
    for (int i = 0; ok && i < 200 && n == NET_PEER_NOT_YET; ++i) {
      std::this_thread::sleep_for(2ms);
      n = s->recvpacket(&got, 2, nullptr, &mode);
    }
    ok = ok && n == 300 && got[2] == 'B';
    Bytes back = Message(40, 'C');
    if (ok) ok = s->send(back.data(), 40, 0, kProtectNone, nullptr) == 40;
    Bytes echo(40);
    if (ok) ok = test::ReadExactly(c, echo.data(), echo.size()) && echo == back;
    close(c);
    return ok;
  }

  std::unique_ptr<NetWorkMng> mng;
  std::unique_ptr<NetPeerTcp> listener;
  std::uint16_t port = 0;
  int baseline = 0;
  std::vector<int> attackers;
  std::size_t next = 0;
  std::size_t worstPending = 0;
  int worstHeld = 0;
};

// One address: it never holds more than its share; the oldest of its
// connections is closed first.
TEST_F(PendingFlood, OneAddressHoldsOnlyItsShare) {
  const std::size_t perAddress = mng->pendingLimits().perAddress;
  const std::vector<std::string> one = {"127.0.0.2"};
  for (int i = 0; i < 200; ++i) Attack(one);
  EXPECT_EQ(mng->pendingTcpCount(), perAddress);
  EXPECT_LE(worstPending, perAddress);
  EXPECT_LE(worstHeld, static_cast<int>(perAddress) + 2);
  // The first connections were the ones closed; the last are still held.
  EXPECT_TRUE(test::SeesClose(attackers.front(), 200ms));
  EXPECT_FALSE(test::SeesClose(attackers.back(), 50ms));
  EXPECT_TRUE(RealClient([&] { Attack(one); }));
  EXPECT_TRUE(RealClient([] {}));
}

// Many addresses: the total stays under its cap and a real client still
// gets through, during the flood and after it.
TEST_F(PendingFlood, ManyAddressesStayUnderTheTotal) {
  const NetPendingLimits limits = mng->pendingLimits();
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("127.0.0." + std::to_string(20 + i));
  for (int i = 0; i < 300; ++i) Attack(many);
  EXPECT_TRUE(RealClient([&] { Attack(many); }));
  for (int i = 0; i < 50; ++i) Attack(many);
  EXPECT_LE(worstPending, limits.total);
  // Both ends of the real client's connection are ours too.
  EXPECT_LE(worstHeld, static_cast<int>(limits.total) + 2);
  EXPECT_TRUE(RealClient([] {}));
}

}  // namespace
}  // namespace qeb::net
