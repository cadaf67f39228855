// Round-trip time, time-out and window arithmetic, and the address rule
// for relayed requests.
#include <gtest/gtest.h>

#include <vector>

#include "stream/rudp/rudp_host.h"
#include "stream/rudp/rudp_test_util.h"

using qeb::rudp::test::AddressOf;

TEST(RudpFlow, RoundTripTimeSmoothing) {
  std::uint32_t rtt = 500, var = 0;
  ENetPlus_Update_RTT(&rtt, &var, 100);
  EXPECT_EQ(var, 12u);
  EXPECT_EQ(rtt, 450u);
  ENetPlus_Update_RTT(&rtt, &var, 900);
  EXPECT_EQ(var, 121u);
  EXPECT_EQ(rtt, 506u);
}

TEST(RudpFlow, RetransmissionTimeout) {
  EXPECT_EQ(ENetPlus_Initial_RTO(500, 200), 1300u);
  EXPECT_EQ(ENetPlus_Initial_RTO(500, 201), 1304u);
  EXPECT_EQ(ENetPlus_Initial_RTO(500, 0), 1300u);
}

TEST(RudpFlow, CongestionWindow) {
  std::uint32_t w = 1300;
  ENetPlus_Window_Acknowledged(&w, 65535, 1300);
  EXPECT_EQ(w, 2576u);
  w = 70000;
  ENetPlus_Window_Acknowledged(&w, 65535, 1300);
  EXPECT_EQ(w, 70023u);
  std::uint32_t thr = 0;
  w = 20000;
  ENetPlus_Window_Timeout(&w, &thr, 1300);
  EXPECT_EQ(thr, 10000u);
  EXPECT_EQ(w, 1276u);
  w = 2000;
  ENetPlus_Window_Timeout(&w, &thr, 1300);
  EXPECT_EQ(thr, 2552u);
  EXPECT_EQ(w, 1276u);
}

// Where a relay may send a forwarded request (and where a host answers a
// relayed one): public unicast, or a private address on one of our own
// interfaces' subnets; never special, link-local, multicast or broadcast
// targets; loopback only for a host bound to loopback.
TEST(RudpFlow, RelayAddressRule) {
  const std::vector<ENetPlusSubnet> none;
  const std::vector<ENetPlusSubnet> lan = {
      {AddressOf("192.168.1.20", 0).host, AddressOf("255.255.255.0", 0).host},
      {AddressOf("10.20.0.5", 0).host, AddressOf("255.255.0.0", 0).host},
      {AddressOf("169.254.3.4", 0).host, AddressOf("255.255.0.0", 0).host},
      {AddressOf("127.0.0.1", 0).host, AddressOf("255.0.0.0", 0).host},
  };
  struct Case {
    const char* addr;
    std::uint16_t port;
    bool loopbackHost;
    const std::vector<ENetPlusSubnet>* subnets;
    bool allowed;
  };
  const Case cases[] = {
      // public unicast
      {"8.8.8.8", 53, false, &none, true},
      {"1.2.3.4", 3951, false, &lan, true},
      {"172.32.0.1", 3951, false, &none, true},
      {"100.128.0.1", 3951, false, &none, true},
      {"223.255.255.254", 3951, true, &none, true},
      // private: only inside one of our own subnets
      {"10.1.2.3", 3951, false, &none, false},
      {"10.0.0.138", 53, false, &lan, false},
      {"10.20.7.7", 3951, false, &lan, true},
      {"192.168.1.1", 53, false, &none, false},
      {"192.168.1.1", 53, false, &lan, true},
      {"192.168.2.1", 53, false, &lan, false},
      {"172.16.0.1", 3951, false, &none, false},
      {"172.31.255.254", 3951, false, &none, false},
      {"100.64.0.1", 3951, false, &none, false},
      // broadcast of a local subnet, and the limited broadcast
      {"192.168.1.255", 3951, false, &lan, false},
      {"10.20.255.255", 3951, false, &lan, false},
      {"255.255.255.255", 3951, false, &lan, false},
      // link-local, even when an interface of ours is on it
      {"169.254.169.254", 53, false, &none, false},
      {"169.254.3.9", 3951, false, &lan, false},
      // special ranges
      {"0.0.0.0", 3951, false, &none, false},
      {"0.1.2.3", 3951, false, &none, false},
      {"192.0.0.8", 3951, false, &none, false},
      {"192.0.2.1", 3951, false, &none, false},
      {"198.18.0.1", 3951, false, &none, false},
      {"198.51.100.7", 3951, false, &none, false},
      {"203.0.113.9", 3951, false, &none, false},
      {"240.0.0.1", 3951, false, &none, false},
      {"224.0.0.1", 3951, false, &none, false},
      {"239.255.255.250", 1900, false, &none, false},
      // loopback: only for a host bound to loopback, whatever the subnets
      {"127.0.0.1", 3951, false, &none, false},
      {"127.0.0.1", 3951, false, &lan, false},
      {"127.0.0.1", 3951, true, &none, true},
      {"127.9.9.9", 3951, true, &none, true},
      // port 0
      {"8.8.8.8", 0, false, &none, false},
      {"10.20.7.7", 0, false, &lan, false},
      {"127.0.0.1", 0, true, &none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ENetPlus_Address_Allowed(AddressOf(c.addr, c.port), c.loopbackHost, *c.subnets),
              c.allowed)
        << c.addr << ":" << c.port << " loopback " << c.loopbackHost << " subnets "
        << c.subnets->size();
  }
}
