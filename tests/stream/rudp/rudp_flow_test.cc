// Round-trip time, time-out and window arithmetic, and the address rule
// for relayed requests.
#include <gtest/gtest.h>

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

TEST(RudpFlow, RelayAddressRule) {
  struct Case {
    const char* addr;
    std::uint16_t port;
    bool loopbackHost;
    bool allowed;
  };
  const Case cases[] = {
      {"10.1.2.3", 3951, false, true},
      {"0.0.0.0", 3951, false, false},
      {"0.1.2.3", 3951, false, false},
      {"127.0.0.1", 3951, false, false},
      {"127.0.0.1", 3951, true, true},
      {"127.9.9.9", 3951, true, true},
      {"224.0.0.1", 3951, false, false},
      {"239.255.255.250", 1900, false, false},
      {"255.255.255.255", 3951, false, false},
      {"10.1.2.3", 0, false, false},
      {"127.0.0.1", 0, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ENetPlus_Address_Allowed(AddressOf(c.addr, c.port), c.loopbackHost), c.allowed)
        << c.addr << ":" << c.port << " loopback " << c.loopbackHost;
  }
}
