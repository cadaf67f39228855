// The network service: the listening-port search and its failures, the
// packet key, and every outcome of the NAT-type detection against the
// fakes in tests/fakes/. Each test runs in its own network namespace, so
// fixed ports (80, 443, 3950-3952) are ours.
#include "stream/net/network_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/startup_break.h"
#include "common/test_util.h"
#include "net_test_util.h"
#include "ns_helper.h"

namespace qeb::net {
namespace {

using test::ChildProcess;

const char kHosts[] = "127.0.0.1 localhost\n127.0.0.1 qebnet\n";

qeb::test::NamespaceOptions Ns() {
  return qeb::test::NamespaceOptions().Hosts(kHosts).Hostname("qebnet");
}

// Returns the address in network byte order, the form in which the service's external and internal
// addresses are compared.
std::uint32_t Addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// An empty argument leaves the key with no value, meaning no servers of that kind; a comma list
// gives several servers, tried in order.
std::string Settings(const std::string& nat, const std::string& time) {
  return "[network]\nnat_servers=" + nat + "\ntime_servers=" + time + "\n";
}

// Starts the NAT assist server on the address with its two ports; the returned pointer keeps the
// process alive for the rest of the test.
std::unique_ptr<ChildProcess> NatAssist(const char* address, const char* a, const char* b) {
  auto p = std::make_unique<ChildProcess>(
      std::vector<std::string>{QEB_NAT_ASSIST_SERVER, address, a, b});
  EXPECT_TRUE(p->ready());
  return p;
}

// The interpreter and the fake's path go in front of the arguments; as with NatAssist, the caller
// holds the process for the test's lifetime.
std::unique_ptr<ChildProcess> Python(const std::string& fake, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", test::FakePath(fake)});
  auto p = std::make_unique<ChildProcess>(args);
  EXPECT_TRUE(p->ready());
  return p;
}

// Opens the service on a fixed port, checks the detection, closes it.
struct Outcome {
  int linkType;
  std::uint32_t external;
  int port80only;
};

Outcome OpenAndDetect() {
  // port80only is global and keeps its value from earlier opens, so it is cleared before each
  // detection.
  port80only = 0;
  EXPECT_EQ(open_server_network(5000, "0.0.0.0"), 0);
  // All three values are read before close_server_network, while the service is still open.
  Outcome o{static_cast<int>(get_server_link_type()), get_server_external_ip(),
            port80only.load()};
  EXPECT_EQ(get_server_internal_ip(), Addr("127.0.0.1"));
  close_server_network();
  return o;
}

class ServiceTest : public ::testing::Test {
 protected:
  // Short probe rounds keep the failing-detection cases fast; TearDown restores the 20/200 timing
  // and the default port randomiser, so a test that changes them affects no other.
  void SetUp() override { SetProbeTiming(10, 100); }
  void TearDown() override {
    close_server_network();
    SetProbeTiming(20, 200);
    SetServerPortRandom(nullptr);
  }
};

TEST_F(ServiceTest, UdpNoTranslation) {
  QEB_RUN_IN_NAMESPACE(Ns());
  qeb::test::ScopedSettings s(Settings("127.0.0.2", ""));
  // The assist answers directly at the configured server address, so the external address seen is
  // the host's own 127.0.0.1.
  auto nat = NatAssist("127.0.0.2", "3951", "3952");
  Outcome o = OpenAndDetect();
  EXPECT_EQ(o.linkType, 0x720);
  EXPECT_EQ(o.external, Addr("127.0.0.1"));
  EXPECT_EQ(o.port80only, 0);
}

TEST_F(ServiceTest, UdpSharedMapping) {
  QEB_RUN_IN_NAMESPACE(Ns());
  qeb::test::ScopedSettings s(Settings("127.0.0.2", ""));
  auto nat = NatAssist("127.0.0.5", "3951", "3952");
  auto proxy = Python("nat_udp_proxy.py",
                      {"--listen", "127.0.0.2", "--server", "127.0.0.5", "--source", "127.0.0.3",
                       "--mode", "shared", "--port", "3951", "--port", "3952"});
  Outcome o = OpenAndDetect();
  EXPECT_EQ(o.linkType, 0x120);
  EXPECT_EQ(o.external, Addr("127.0.0.3"));
}

TEST_F(ServiceTest, UdpPerDestinationMapping) {
  QEB_RUN_IN_NAMESPACE(Ns());
  qeb::test::ScopedSettings s(Settings("127.0.0.2", ""));
  auto nat = NatAssist("127.0.0.5", "3951", "3952");
  auto proxy = Python("nat_udp_proxy.py",
                      {"--listen", "127.0.0.2", "--server", "127.0.0.5", "--source", "127.0.0.3",
                       "--mode", "perdest", "--port", "3951", "--port", "3952"});
  Outcome o = OpenAndDetect();
  EXPECT_EQ(o.linkType, 0x220);
  EXPECT_EQ(o.external, Addr("127.0.0.3"));
}

TEST_F(ServiceTest, UdpOnlyThroughFallbackPorts) {
  QEB_RUN_IN_NAMESPACE(Ns());
  // The first server in the list does not resolve and is skipped.
  qeb::test::ScopedSettings s(Settings("no-such-host.invalid,127.0.0.2", ""));
  // With the assist only on 80 and 443, detection succeeds only through the fallback ports, which
  // sets port80only.
  auto nat = NatAssist("127.0.0.2", "80", "443");
  Outcome o = OpenAndDetect();
  EXPECT_EQ(o.linkType, 0x720);
  EXPECT_EQ(o.port80only, 1);
}

TEST_F(ServiceTest, TcpOnlyNoTranslation) {
  QEB_RUN_IN_NAMESPACE(Ns());
  qeb::test::ScopedSettings s(Settings("127.0.0.2", "127.0.0.2"));
  auto probe = Python("tcp_probe_server.py", {"--address", "127.0.0.2", "--port", "3950"});
  Outcome o = OpenAndDetect();
  EXPECT_EQ(o.linkType, 0x710);
  EXPECT_EQ(o.external, Addr("127.0.0.1"));
  EXPECT_EQ(o.port80only, 0);
}

TEST_F(ServiceTest, TcpOnlyBehindTranslation) {
  QEB_RUN_IN_NAMESPACE(Ns());
  qeb::test::ScopedSettings s(Settings("", "127.0.0.2"));
  auto probe = Python("tcp_probe_server.py", {"--address", "127.0.0.2", "--port", "3950",
                                              "--report-address", "127.0.0.9"});
  Outcome o = OpenAndDetect();
  EXPECT_EQ(o.linkType, 0x210);
  EXPECT_EQ(o.external, Addr("127.0.0.9"));
}

TEST_F(ServiceTest, TcpOnlyThroughFallbackPort) {
  QEB_RUN_IN_NAMESPACE(Ns());
  qeb::test::ScopedSettings s(Settings("", "127.0.0.2"));
  // The probe server listens only on 80, so only the fallback port gets an answer.
  auto probe = Python("tcp_probe_server.py", {"--address", "127.0.0.2", "--port", "80"});
  Outcome o = OpenAndDetect();
  EXPECT_EQ(o.linkType, 0x710);
  EXPECT_EQ(o.port80only, 1);
}

TEST_F(ServiceTest, ShortTcpAnswerIsNoAnswer) {
  QEB_RUN_IN_NAMESPACE(Ns());
  qeb::test::ScopedSettings s(Settings("", "127.0.0.2"));
  // With --short the answer is cut off; the service treats it as silence and gives the same link
  // type as NothingAnswers.
  auto probe =
      Python("tcp_probe_server.py", {"--address", "127.0.0.2", "--port", "3950", "--short"});
  Outcome o = OpenAndDetect();
  EXPECT_EQ(o.linkType, 0x10);
}

TEST_F(ServiceTest, NothingAnswers) {
  QEB_RUN_IN_NAMESPACE(Ns());
  // No fake is started, so every UDP and TCP probe goes unanswered.
  qeb::test::ScopedSettings s(Settings("127.0.0.2", "127.0.0.2"));
  Outcome o = OpenAndDetect();
  EXPECT_EQ(o.linkType, 0x10);
  EXPECT_EQ(o.port80only, 0);
}

// A start-up broken off during its first NAT probe: the NAT servers not
// yet tried and the TCP probe never get a packet, and the service opens as
// when nothing answers.
TEST_F(ServiceTest, BrokenOffStartupGivesUpItsProbes) {
  QEB_RUN_IN_NAMESPACE(Ns());
  SetProbeTiming(20, 200);  // the real rounds: each probe waits 4 s
  qeb::test::ScopedSettings s(Settings("127.0.0.2,127.0.0.3,127.0.0.4", "127.0.0.2"));
  // The pid keeps parallel runs from sharing a log file.
  const std::string log = "/tmp/qeb-break-probes-" + std::to_string(getpid()) + ".log";
  // The silent server listens on every endpoint the probes may use, TCP 3950 and 80 plus UDP 3951,
  // 3952, 80 and 443 on each NAT server, and logs each contact without answering.
  std::vector<std::string> args = {"--log", log, "--tcp", "127.0.0.2:3950", "--tcp", "127.0.0.2:80"};
  for (const char* host : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    for (const char* port : {":3951", ":3952", ":80", ":443"}) args.insert(args.end(), {"--udp", std::string(host) + port});
  auto silent = Python("silent_server.py", args);
  auto contacts = [&] {
    std::ifstream f(log);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
  };
  // The break-off comes as soon as the first UDP probe to the first server is logged, so any later
  // contact in the log would show a probe that was not given up.
  std::thread breaker([&] {
    EXPECT_TRUE(test::WaitFor([&] { return contacts().find("udp 127.0.0.2:3951") != std::string::npos; },
                              std::chrono::seconds(20)));
    qeb::startup::BreakOff();
  });
  Outcome o = OpenAndDetect();
  breaker.join();
  // Resume runs only after the breaker thread has joined, so it cannot come before BreakOff.
  qeb::startup::Resume();
  EXPECT_EQ(o.linkType, 0x10);
  const std::string seen = contacts();
  EXPECT_EQ(seen.find("127.0.0.3"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("127.0.0.4"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("tcp "), std::string::npos) << seen;
  std::remove(log.c_str());
}

TEST_F(ServiceTest, ReinitFollowsAChangedNetwork) {
  QEB_RUN_IN_NAMESPACE(Ns());
  qeb::test::ScopedSettings s(Settings("127.0.0.2", ""));
  // Nothing answers yet, so the first detection gives the no-answer link type.
  ASSERT_EQ(open_server_network(5000, "0.0.0.0"), 0);
  EXPECT_EQ(get_server_link_type(), 0x10u);
  // A second open while open changes nothing.
  EXPECT_EQ(open_server_network(6000, "0.0.0.0"), 0);
  EXPECT_EQ(get_server_listen_port(), 5000);
  auto nat = NatAssist("127.0.0.2", "3951", "3952");
  // The assist started after the open is found by the repeated detection, which updates the link
  // type and external address.
  EXPECT_EQ(reinit_na(), 0);
  EXPECT_EQ(get_server_link_type(), 0x720u);
  EXPECT_EQ(get_server_external_ip(), Addr("127.0.0.1"));
}

// Binds a TCP listener or a UDP socket on 0.0.0.0:port; -1 when taken.
int Occupy(int type, std::uint16_t port) {
  int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(s, 4) != 0)) {
    close(s);
    return -1;
  }
  return s;
}

// Reads the port the service's TCP socket actually bound, independent of what
// get_server_listen_port reports.
std::uint16_t TcpListenerPort() {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  get_server_tcp_socket()->getsockname(reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST_F(ServiceTest, PortSearchSkipsTakenPorts) {
  QEB_RUN_IN_NAMESPACE(Ns());
  qeb::test::ScopedSettings s(Settings("", ""));
  // A port is usable only when TCP and UDP both bind on it, as GivenPortTakenLeavesNothingBehind
  // shows, so TCP on 80 and UDP on 443 rule out both and the search lands on 8080.
  int tcp80 = Occupy(SOCK_STREAM, 80);
  int udp443 = Occupy(SOCK_DGRAM, 443);
  ASSERT_GE(tcp80, 0);
  ASSERT_GE(udp443, 0);
  ASSERT_EQ(open_server_network(0, "0.0.0.0"), 0);
  EXPECT_EQ(get_server_listen_port(), 8080);
  EXPECT_EQ(TcpListenerPort(), 8080);
  EXPECT_EQ(get_server_phost()->host()->boundAddress().port, 8080);
  ASSERT_NE(get_server_udp_socket(), nullptr);
  EXPECT_TRUE(get_server_udp_socket()->listening());
  EXPECT_EQ(get_server_link_type(), 0x10u);
  close_server_network();
  EXPECT_EQ(get_server_phost(), nullptr);

  // With all four fixed ports taken the search goes upward from the
  // random start.
  int tcp8080 = Occupy(SOCK_STREAM, 8080);
  int udp8443 = Occupy(SOCK_DGRAM, 8443);
  int tcpStart = Occupy(SOCK_STREAM, 3900 + 1234);
  // A random value of 10000 + 1234 starts the search at 3900 + 1234; that TCP port is taken, so
  // the next port up is used.
  SetServerPortRandom(+[] { return 10000 + 1234; });
  ASSERT_EQ(open_server_network(0, "0.0.0.0"), 0);
  EXPECT_EQ(get_server_listen_port(), 3900 + 1235);
  close_server_network();
  for (int fd : {tcp80, udp443, tcp8080, udp8443, tcpStart}) close(fd);
}

TEST_F(ServiceTest, GivenPortTakenLeavesNothingBehind) {
  QEB_RUN_IN_NAMESPACE(Ns());
  qeb::test::ScopedSettings s(Settings("", ""));
  int tcp = Occupy(SOCK_STREAM, 6000);
  ASSERT_GE(tcp, 0);
  // The TCP port taken gives -513, and the UDP port the service had bound must be released, which
  // the next Occupy checks.
  EXPECT_EQ(open_server_network(6000, "0.0.0.0"), -513);
  EXPECT_EQ(get_server_phost(), nullptr);
  EXPECT_EQ(get_server_tcp_socket(), nullptr);
  int udp = Occupy(SOCK_DGRAM, 6000);
  EXPECT_GE(udp, 0) << "the UDP port was left bound";
  close(udp);
  close(tcp);

  // The reliable-UDP port taken: -514, and the TCP port is free again.
  udp = Occupy(SOCK_DGRAM, 6001);
  ASSERT_GE(udp, 0);
  EXPECT_EQ(open_server_network(6001, "0.0.0.0"), -514);
  EXPECT_EQ(get_server_phost(), nullptr);
  tcp = Occupy(SOCK_STREAM, 6001);
  EXPECT_GE(tcp, 0) << "the TCP port was left listening";
  close(tcp);
  close(udp);
}

TEST_F(ServiceTest, PacketKeyIsThePeerIdFourTimes) {
  QEB_RUN_IN_NAMESPACE(Ns());
  qeb::test::ScopedSettings s(Settings("", ""));
  ASSERT_EQ(open_server_network(5000, "127.0.0.1"), 0);
  EXPECT_TRUE(get_server_phost()->getCryptKey().empty());
  const unsigned char id[8] = {0x00, 0x1B, 0x01, 0x7F, 0x21, 0x43, 0x65, 0x87};
  // The key expected is these eight bytes repeated four times to 32 bytes.
  set_private_key(id);
  std::vector<std::uint8_t> key = get_server_phost()->getCryptKey();
  ASSERT_EQ(key.size(), 32u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::memcmp(key.data() + 8 * i, id, 8), 0);
  }
  // set_priority_number answers 0 while the service is open and -2 once it is closed.
  EXPECT_EQ(set_priority_number(0, 5), 0);
  close_server_network();
  EXPECT_EQ(set_priority_number(0, 5), -2);
}

TEST(TcpProbe, RequestLayout) {
  std::uint8_t req[kTcpProbeSize];
  // The port is passed already in network order; the expected bytes end with the given address and
  // port in that order, after the request's fixed header.
  BuildTcpProbe(Addr("192.0.2.10"), htons(0x1234), req);
  EXPECT_EQ(qeb::test::ToHex(req, sizeof req),
            "0018" "5145425453594e43" "01" "47" "000000000000" "c000020a" "1234");
}

}  // namespace
}  // namespace qeb::net
