#include "base/host_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace qeb {
namespace {

TEST(HostToIPv4, DottedTextAndNames) {
  struct Case {
    const char* host;
    bool ok;
    const char* expect;  // dotted form of the address when ok
  } cases[] = {
      {"10.1.2.3", true, "10.1.2.3"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"localhost", true, "127.0.0.1"},
      // Digit-ending texts that are not addresses must not turn into
      // 255.255.255.255 with success.
      {"1.2.3", false, nullptr},
      {"1.2.3.999", false, nullptr},
      {"1.2.3.4.5", false, nullptr},
      {"no-such-host-qeb.invalid", false, nullptr},
      {"server1.invalid", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    std::uint32_t addr = 0xdeadbeef;
    EXPECT_EQ(HostToIPv4(c.host, &addr), c.ok) << c.host;
    if (c.ok) {
      in_addr a{};
      a.s_addr = addr;
      EXPECT_STREQ(inet_ntoa(a), c.expect) << c.host;
    } else {
      EXPECT_EQ(addr, 0xdeadbeefu) << c.host;
    }
  }
  EXPECT_FALSE(HostToIPv4(nullptr, nullptr));
}

}  // namespace
}  // namespace qeb
