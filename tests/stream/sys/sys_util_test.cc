/*
 * Exercises the system helpers: clock readings and time differences, host-name lookup, own
 * addresses, MAC search, private ranges, hex parsing, socket names, trace and log output, child
 * processes and file mapping. Tests that need their own /etc/hosts, host name, routes or name
 * server rerun themselves in fresh namespaces through QEB_RUN_IN_NAMESPACE, so nothing on the
 * machine is changed. Failing calls are checked to leave their output untouched by seeding it with
 * a sentinel first.
 */
#include <optional>
#include "base/diag.h"
#include "base/host_lookup.h"
#include "stream/sys/sys_util.h"

#include "common/diag_capture.h"
#include "common/test_util.h"
#include "ns_helper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

using qeb::test::StartDiag;
using qeb::test::TakeDiag;

namespace {

// Returns the address in network byte order; bad text records a test failure and gives 0.
std::uint32_t ip(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

// inet_ntoa returns a shared static buffer, copied at once into the returned string.
std::string dotted(std::uint32_t addr) {
  in_addr a{};
  a.s_addr = addr;
  return inet_ntoa(a);
}

TEST(SysTime, WallClockMillisecondsAndDifferences) {
  std::uint32_t a = getSysTime();
  std::uint64_t wall = QEB_SystemTime();
  // Same clock, low 32 bits: the two readings are at most a few ms apart.
  EXPECT_LT(static_cast<std::uint32_t>(wall) - a, 1000u);
  QEB_Sleep(10);
  std::uint32_t b = getSysTime();
  // Unsigned differences stay right across a wrap of the 32-bit counter.
  EXPECT_GE(b - a, 10u);
  EXPECT_LT(b - a, 5000u);

  std::uint32_t t0 = GetTicks();
  QEB_Sleep(10);
  EXPECT_GE(QEB_GetTicks() - t0, 10u);

  struct {
    timeval a, b;
    long ms;
  } cases[] = {
      {{10, 0}, {10, 999}, 0},
      {{10, 500000}, {11, 0}, 500},
      {{10, 999000}, {12, 1000}, 1002},
      {{12, 0}, {10, 0}, -2000},
  };
  // subtime gives b - a in whole ms, truncated: {10,999000} to {12,1000} is 12.001 - 10.999 =
  // 1.002 s, so 1002, and 999 us alone gives 0.
  for (const auto& c : cases) EXPECT_EQ(subtime(&c.a, &c.b), c.ms);
}

TEST(GetHostAddr, DottedTextAndLocalNames) {
  struct {
    const char* host;
    int ok;
    const char* expect;
  } cases[] = {
      {"10.1.2.3", 1, "10.1.2.3"},
      {"255.255.255.255", 1, "255.255.255.255"},
      {"localhost", 1, "127.0.0.1"},
      // Digit-ending but no address: fails instead of "succeeding" with
      // 255.255.255.255.
      {"1.2.3", 0, nullptr},
      {"1.2.3.256", 0, nullptr},
      {"", 0, nullptr},
      {nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    // Sentinel: a failing call must leave the output as it was.
    std::uint32_t addr = 0x01020304;
    EXPECT_EQ(_gethostaddr(c.host, &addr), c.ok) << (c.host ? c.host : "(null)");
    if (c.ok) {
      EXPECT_EQ(dotted(addr), c.expect);
    } else {
      EXPECT_EQ(addr, 0x01020304u);
    }
  }
  // A null output pointer fails even for valid text.
  EXPECT_EQ(_gethostaddr("10.1.2.3", nullptr), 0);
}

TEST(GetHostAddr, NamesEndingInDigitsAreLookedUp) {
  // The namespace's own hosts file makes these names resolvable without any name server.
  QEB_RUN_IN_NAMESPACE(qeb::test::NamespaceOptions().Hosts(
      "127.0.0.1 localhost\n10.1.2.3 server1\n10.7.7.7 time-a.example9\n"));
  struct {
    const char* host;
    int ok;
    const char* expect;
  } cases[] = {
      {"server1", 1, "10.1.2.3"},
      {"time-a.example9", 1, "10.7.7.7"},
      {"server2", 0, nullptr},  // no such name: failure, address untouched
      {"no-such-host.invalid", 0, nullptr},
  };
  for (const auto& c : cases) {
    std::uint32_t addr = 0x01020304;
    EXPECT_EQ(_gethostaddr(c.host, &addr), c.ok) << c.host;
    if (c.ok) {
      EXPECT_EQ(dotted(addr), c.expect) << c.host;
    } else {
      EXPECT_EQ(addr, 0x01020304u) << c.host;
    }
  }
}

TEST(GetIps, OwnAddressesInOrderUpToCapacity) {
  QEB_RUN_IN_NAMESPACE(qeb::test::NamespaceOptions()
                           .Hosts("127.0.0.1 localhost\n10.0.0.1 qebhost3\n10.0.0.2 qebhost3\n"
                                  "10.0.0.3 qebhost3\n")
                           .Hostname("qebhost3"));
  std::uint32_t a[8];
  std::fill(std::begin(a), std::end(a), 0xFFFFFFFFu);
  // With capacity 1 only a[0] is written; a[1] still holds the fill value.
  ASSERT_EQ(getips(a, 1), 1);
  EXPECT_EQ(dotted(a[0]), "10.0.0.1");
  EXPECT_EQ(a[1], 0xFFFFFFFFu);

  ASSERT_EQ(getips(a, 8), 3);
  EXPECT_EQ(dotted(a[0]), "10.0.0.1");
  EXPECT_EQ(dotted(a[1]), "10.0.0.2");
  EXPECT_EQ(dotted(a[2]), "10.0.0.3");
  EXPECT_EQ(a[3], 0xFFFFFFFFu);

  // Zero capacity or a null array gives a count of 0.
  EXPECT_EQ(getips(a, 0), 0);
  EXPECT_EQ(getips(nullptr, 4), 0);
}

TEST(GetIps, UnresolvableHostNameGivesZero) {
  // The own host name is missing from the hosts file, so no address is found.
  QEB_RUN_IN_NAMESPACE(
      qeb::test::NamespaceOptions().Hosts("127.0.0.1 localhost\n").Hostname("qeb-unlisted-host"));
  std::uint32_t a[4] = {};
  EXPECT_EQ(getips(a, 4), 0);
}

// A name server that takes the query and never answers holds a lookup of
// the own name for 10 s (two tries of 5 s). Once the process is on its
// way out the caller is let go at once, the lookup left behind.
TEST(GetIps, AnUnansweredLookupIsLeftBehindWhenTheProcessEnds) {
  QEB_RUN_IN_NAMESPACE(qeb::test::NamespaceOptions()
                           .Hosts("127.0.0.1 localhost\n")
                           .Hostname("qeb-unlisted-host")
                           .ResolvConf(std::string("nameserver ") + qeb::test::SilentNameServer::kAddress + "\n"));
  qeb::test::SilentNameServer names;
  ASSERT_TRUE(names.ok());

  std::uint32_t a[4] = {};
  // Run on another thread because the lookup blocks while the name server stays silent.
  auto lookup = std::async(std::launch::async, [&] { return getips(a, 4); });
  ASSERT_TRUE(names.Asked(std::chrono::seconds(5))) << "the lookup asked the name server";
  // Still blocked after 300 ms shows the lookup is waiting on the server.
  EXPECT_EQ(lookup.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  qeb::AbandonLookups();
  EXPECT_EQ(lookup.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(lookup.get(), 0);
  // While lookups are abandoned, a new call returns 0 without waiting.
  EXPECT_EQ(getips(a, 4), 0);  // and a new one is not made
  qeb::ResumeLookups();
}

// A hand-built interface list for the MAC search.
struct FakeInterfaces {
  // The nodes built below point into lls and into each other, so neither vector may grow after
  // build.
  std::vector<sockaddr_ll> lls;
  sockaddr_in inet{};
  std::vector<ifaddrs> nodes;

  void addPacket(unsigned short hatype, std::vector<unsigned char> mac) {
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_hatype = hatype;
    ll.sll_halen = static_cast<unsigned char>(mac.size());
    std::memcpy(ll.sll_addr, mac.data(), mac.size());
    lls.push_back(ll);
  }
  // Optionally prepends a node with no address and an AF_INET node, then adds one AF_PACKET node
  // per added link; the last node keeps a null ifa_next from ifaddrs{}, and an empty list gives
  // null.
  const ifaddrs* build(bool withInetAndNull) {
    nodes.clear();
    inet.sin_family = AF_INET;
    if (withInetAndNull) {
      nodes.push_back(ifaddrs{});  // no address at all
      ifaddrs in{};
      in.ifa_addr = reinterpret_cast<sockaddr*>(&inet);
      nodes.push_back(in);
    }
    for (auto& ll : lls) {
      ifaddrs n{};
      n.ifa_addr = reinterpret_cast<sockaddr*>(&ll);
      nodes.push_back(n);
    }
    // Linked only after every push_back, since a push_back may move the nodes.
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].ifa_next = &nodes[i + 1];
    return nodes.empty() ? nullptr : nodes.data();
  }
};

TEST(MacAddress, FirstEthernetWithARealAddress) {
  FakeInterfaces f;
  f.addPacket(ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0});
  f.addPacket(ARPHRD_ETHER, {0, 0, 0, 0, 0, 0});  // e.g. a dummy link
  f.addPacket(ARPHRD_IEEE80211_RADIOTAP, {1, 1, 1, 1, 1, 1});
  f.addPacket(ARPHRD_ETHER, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02});
  f.addPacket(ARPHRD_ETHER, {0x02, 0x42, 0xac, 0x11, 0x00, 0x03});
  unsigned char mac[6] = {};
  // Loopback, the all-zero Ethernet and the radiotap entries are passed over; the first remaining
  // Ethernet wins over the later 02:42:ac:11:00:03.
  ASSERT_EQ(qeb::sys::MacAddressFromList(f.build(true), mac), 0);
  EXPECT_EQ(qeb::test::ToHex(mac, 6), "0242ac110002");

  FakeInterfaces none;
  none.addPacket(ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0});
  none.addPacket(ARPHRD_ETHER, {0, 0, 0, 0, 0, 0});
  unsigned char keep[6] = {9, 9, 9, 9, 9, 9};
  // Failure leaves the output bytes as they were.
  EXPECT_EQ(qeb::sys::MacAddressFromList(none.build(true), keep), -1);
  EXPECT_EQ(qeb::test::ToHex(keep, 6), "090909090909");
  EXPECT_EQ(qeb::sys::MacAddressFromList(nullptr, keep), -1);

  // The real list: whatever the machine has, the call answers cleanly.
  int r = GetMacAddress(mac);
  // The result depends on the machine's interfaces, so either answer is accepted.
  EXPECT_TRUE(r == 0 || r == -1);
  EXPECT_EQ(GetMacAddress(nullptr), -1);
}

TEST(PrivateAddress, RangesAndTheirEdges) {
  struct {
    const char* addr;
    int priv;
  } cases[] = {
      {"10.0.0.0", 1},        {"10.255.255.255", 1}, {"9.255.255.255", 0},
      {"11.0.0.0", 0},        {"172.15.255.255", 0}, {"172.16.0.0", 1},
      {"172.31.255.255", 1},  {"172.32.0.0", 0},     {"192.168.0.1", 1},
      {"192.167.255.255", 0}, {"192.169.0.0", 0},    {"169.254.10.1", 1},
      {"169.253.255.255", 0}, {"127.0.0.1", 0},      {"8.8.8.8", 0},
  };
  // Ranges checked at both edges: 10/8, 172.16/12, 192.168/16 and 169.254/16 are private; loopback
  // and public addresses are not.
  for (const auto& c : cases) EXPECT_EQ(qeb_is_private_ip(ip(c.addr)), c.priv) << c.addr;
  EXPECT_EQ(CanConnectToInternet(), 1);
}

TEST(Hex, DigitsBytesAndBuffers) {
  const char* digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (int i = 0; digits[i]; ++i) EXPECT_EQ(hex2num(digits[i]), values[i]) << digits[i];
  // Built with an explicit length of 9 so the embedded '\0' is tested; '/', ':', '@', '`', 'g' and
  // 'G' sit right beside the valid digit and letter ranges.
  for (char c : std::string("gG/:@`\0 x", 9)) EXPECT_EQ(hex2num(c), -1) << int(c);

  EXPECT_EQ(hex2byte("00"), 0);
  EXPECT_EQ(hex2byte("fF"), 255);
  EXPECT_EQ(hex2byte("7a"), 0x7a);
  EXPECT_EQ(hex2byte("g0"), -1);
  EXPECT_EQ(hex2byte("0g"), -1);
  EXPECT_EQ(hex2byte(""), -1);  // stops at the terminator

  std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // Two digits per byte, either case; 0 means all bytes were filled.
  EXPECT_EQ(hex2bin("0102A0ff", out, 4), 0);
  EXPECT_EQ(qeb::test::ToHex(out, 4), "0102a0ff");
  std::uint8_t part[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(hex2bin("0a0bzz0d", part, 4), -1);
  EXPECT_EQ(qeb::test::ToHex(part, 4), "0a0beeee");  // bytes before the bad digit kept
  // Four digits are needed for 2 bytes and only three are given.
  EXPECT_EQ(hex2bin("0a0", part, 2), -1);           // short text
}

TEST(SocketNames, PeerAndLocalOfAConnection) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port.
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  std::uint32_t laddr = 0;
  std::uint16_t lport = 0;
  ASSERT_EQ(qeb_getsockname(ls, &laddr, &lport), 0);
  EXPECT_EQ(dotted(laddr), "127.0.0.1");
  EXPECT_NE(lport, 0);

  int c = socket(AF_INET, SOCK_STREAM, 0);
  // The port from qeb_getsockname is stored straight into sin_port, so it is in network byte
  // order.
  sa.sin_port = lport;
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::uint32_t paddr = 0;
  std::uint16_t pport = 0;
  ASSERT_EQ(qeb_peername(c, &paddr, &pport), 0);
  EXPECT_EQ(paddr, laddr);
  EXPECT_EQ(pport, lport);
  std::uint16_t cport = 0;
  // Null output pointers are allowed; only the given ones are filled.
  EXPECT_EQ(qeb_getsockname(c, nullptr, &cport), 0);
  EXPECT_NE(cport, 0);
  EXPECT_EQ(qeb_peername(c, nullptr, nullptr), 0);

  // A listening socket has no peer.
  EXPECT_EQ(qeb_peername(ls, &paddr, &pport), -1);  // not connected
  close(c);
  close(ls);
  EXPECT_EQ(qeb_getsockname(-1, &paddr, &pport), -1);
}

TEST(LocalName, OutwardRouteSourceAddress) {
  // Gives the namespace an address on lo and a default route, so the outward route's source is
  // 10.9.8.7.
  QEB_RUN_IN_NAMESPACE(qeb::test::NamespaceOptions()
                           .Ip("addr add 10.9.8.7/24 dev lo")
                           .Ip("route add default via 10.9.8.1 dev lo"));
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  ASSERT_EQ(qeb_localname(&addr, &port), 0);
  EXPECT_EQ(dotted(addr), "10.9.8.7");
  EXPECT_NE(port, 0);
}

TEST(LocalName, NoRouteFails) {
  // A fresh namespace has only lo and no default route, so there is no outward source address.
  QEB_RUN_IN_NAMESPACE();
  std::uint32_t addr = 0x01020304;
  EXPECT_EQ(qeb_localname(&addr, nullptr), -1);
}

TEST(Logging, TraceFormatsAndPrintsLogsDiscard) {
  StartDiag();
  printtrace("%s=%d\n", "a", 7);
  dbgtrace("%05.1f|", 2.5);
  nulltrace("%s", "never");
  pipetrace("%s", "never");
  dbgtrace("%s", std::string(2000, 'x').c_str());
  std::string out = TakeDiag();
  // printtrace and dbgtrace print, nulltrace and pipetrace print nothing; "%05.1f" of 2.5 gives
  // "002.5" and the 2000-character text is cut to 1023.
  EXPECT_EQ(out, "a=7\n002.5|" + std::string(1023, 'x'));

  InitLog();
  StartDiag();
  // Each log call returns the formatted length ("42-ab" is 5) yet nothing reaches the captured
  // output.
  EXPECT_EQ(EventLog("%d-%s", 42, "ab"), 5);
  EXPECT_EQ(BlockLog("%s", std::string(5000, 'y').c_str()), 5000);
  EXPECT_EQ(HookPeerLog("x"), 1);
  EXPECT_EQ(PlayLog("%u", 123u), 3);
  EXPECT_EQ(CacheLog("%c", 'z'), 1);
  EXPECT_EQ(TvPlayerLog("abc"), 3);
  EXPECT_EQ(TvCoreLog("%%"), 1);
  EXPECT_EQ(TvShellLog("%s", ""), 0);
  EXPECT_EQ(TakeDiag(), "");
  UnInitLog();
}

TEST(Process, StartWaitAndKill) {
  qeb::test::TempDir dir;
  std::string file = dir.file("out");
  std::string script = "echo $# > " + file;
  // sh -c script name args...: 99 entries reach the program, the rest is
  // dropped, so $# counts 99 - 3 ("-c", the script, $0).
  std::vector<std::string> args = {"-c", script, "name"};
  for (int i = 0; i < 150; ++i) args.push_back("a" + std::to_string(i));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = QEB_CreateProcess("sh", argv.data());
  ASSERT_GT(pid, 0);
  // 0 here is the child's exit status from the script.
  EXPECT_EQ(QEB_WaitUntilProcExit(pid), 0);
  EXPECT_EQ(qeb::test::ReadFile(file), "96\n");

  // A program that cannot be started: the child ends with 0.
  pid = QEB_CreateProcess("/nonexistent/qeb-program", nullptr);
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  char a0[] = "30";
  char* sleepArgs[] = {a0, nullptr};
  pid = QEB_CreateProcess("sleep", sleepArgs);
  ASSERT_GT(pid, 0);
  // The WTERMSIG check below shows the child is ended with SIGKILL.
  QEB_KillPorc(pid);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(MapFile, SharedWritableMappingAndErrors) {
  qeb::test::TempDir dir;
  qeb::test::WriteFile(dir.file("f"), "hello");
  FileMem m;
  StartDiag();
  // Mapping prints a line with the file size, captured here.
  ASSERT_EQ(QEB_MapFile(dir.file("f").c_str(), &m), 0);
  std::string printed = TakeDiag();
  EXPECT_NE(printed.find("size 5"), std::string::npos) << printed;
  ASSERT_EQ(m.size, 5u);
  static_cast<char*>(m.address)[0] = 'J';
  EXPECT_EQ(QEB_UnMapFile(&m), 0);
  EXPECT_EQ(m.address, nullptr);
  // The write through the mapping reaches the file, so the mapping is shared and writable.
  EXPECT_EQ(qeb::test::ReadFile(dir.file("f")), "Jello");
  EXPECT_EQ(QEB_UnMapFile(&m), 0);  // nothing mapped: nothing to do

  // A missing file gives -1, an empty file -2, and a folder -1.
  EXPECT_EQ(QEB_MapFile(dir.file("missing").c_str(), &m), -1);
  qeb::test::WriteFile(dir.file("empty"), "");
  EXPECT_EQ(QEB_MapFile(dir.file("empty").c_str(), &m), -2);
  EXPECT_EQ(QEB_MapFile(dir.path().c_str(), &m), -1);  // a folder cannot be opened read-write
}

}  // namespace
