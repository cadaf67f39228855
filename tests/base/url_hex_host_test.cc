#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/host_lookup.h"
#include "base/host_lookup_internal.h"
#include "base/net_tool.h"
#include "base/startup_break.h"
#include "base/string_tool.h"
#include "base/url_encoder.h"
#include "common/test_util.h"

namespace {

using qeb::test::RunCommand;
using qeb::test::TempDir;
using qeb::test::WriteFile;

TEST(URLEncoder, Table) {
  struct {
    std::string in, out;
  } cases[] = {
      {"a b-c/d.e", "a+b%2dc%2fd%2ee"},
      {"", ""},
      {"AZaz09", "AZaz09"},
      {"_*~+%", "%5f%2a%7e%2b%25"},
      {"\xc3\xa9", "%c3%a9"},
      {"\x7f\x80\xff", "%7f%80%ff"},
      {"<X a=\"1\"/>", "%3cX+a%3d%221%22%2f%3e"},
  };
  for (const auto& c : cases) EXPECT_EQ(CURLEncoder::Encode(c.in), c.out) << c.in;

  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    EXPECT_EQ(CURLEncoder::isOrdinaryChar(c), plain) << b;
  }
}

TEST(URLEncoder, AllBytesRoundTripThroughPython) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  all += " mixed text  with spaces ";
  std::string enc = CURLEncoder::Encode(all);
  // Only letters, digits, "+" and lower-case escapes appear.
  for (std::size_t i = 0; i < enc.size(); ++i) {
    char c = enc[i];
    if (c == '%') {
      ASSERT_LT(i + 2, enc.size());
      EXPECT_TRUE(std::strchr("0123456789abcdef", enc[i + 1]) && std::strchr("0123456789abcdef", enc[i + 2]));
    } else {
      EXPECT_TRUE(c == '+' || CURLEncoder::isOrdinaryChar(c)) << c;
    }
  }

  TempDir dir;
  WriteFile(dir.file("enc.txt"), enc);
  std::string out;
  ASSERT_EQ(RunCommand("/usr/bin/python3 -c \"import sys,urllib.parse;"
                       "t=open(sys.argv[1]).read();"
                       "sys.stdout.write(urllib.parse.unquote_plus(t,encoding='latin-1',errors='strict')"
                       ".encode('latin-1').hex())\" " +
                           dir.file("enc.txt"),
                       &out),
            0);
  EXPECT_EQ(out, qeb::test::ToHex(all.data(), all.size()));
}

TEST(StringTool, HexTables) {
  char out[8] = {};
  const char in[] = {'\x00', '\xff'};
  EXPECT_EQ(CStringTool::StringToHEX(in, out, 2), 4u);
  EXPECT_STREQ(out, "00FF");

  struct {
    const char* hex;
    unsigned count;
    unsigned used;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"4a6B", 4, 4, {0x4A, 0x6B}},
      {"4G12", 4, 0, {}},
      {"124G", 4, 2, {0x12}},
      {"abc", 3, 2, {0xAB}},
      {"abcd", 3, 2, {0xAB}},   // the 4th character lies beyond count
      {"abcd", 0, 0, {}},
      {"a", 1, 0, {}},
      {"00fF10", 6, 6, {0x00, 0xFF, 0x10}},
  };
  for (const auto& c : cases) {
    char bytes[8];
    std::memset(bytes, 0x55, sizeof bytes);
    EXPECT_EQ(CStringTool::HexStringToBytes(c.hex, bytes, c.count), c.used) << c.hex;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      EXPECT_EQ(static_cast<unsigned char>(bytes[i]), c.bytes[i]) << c.hex << " " << i;
    }
    EXPECT_EQ(bytes[c.bytes.size()], '\x55') << c.hex;  // nothing written past
  }
}

TEST(StringTool, OddCountReadsNothingBeyondCount) {
  // The input is an exact-size heap block without terminator: ASan reports
  // any read of the byte after it.
  for (unsigned n : {1u, 3u, 7u}) {
    std::unique_ptr<char[]> hex(new char[n]);
    std::memset(hex.get(), 'a', n);
    char out[8] = {};
    EXPECT_EQ(CStringTool::HexStringToBytes(hex.get(), out, n), n - 1);
  }
}

TEST(StringTool, AgreesWithPython) {
  std::mt19937 rng(7);
  TempDir dir;
  for (std::size_t len : {1u, 16u, 257u, 1000u}) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    WriteFile(dir.file("in.bin"), data);
    std::string py;
    ASSERT_EQ(RunCommand("/usr/bin/python3 -c \"import sys;"
                         "sys.stdout.write(open(sys.argv[1],'rb').read().hex().upper())\" " +
                             dir.file("in.bin"),
                         &py),
              0);
    std::vector<char> hex(2 * len + 1, '\0');
    EXPECT_EQ(CStringTool::StringToHEX(data.data(), hex.data(), static_cast<unsigned>(len)), 2 * len);
    EXPECT_EQ(std::string(hex.data()), py);

    // Back again, from upper and from lower case.
    std::string lower = qeb::test::ToHex(data.data(), len);
    for (const std::string& h : {py, lower}) {
      std::string back(len, '\0');
      EXPECT_EQ(CStringTool::HexStringToBytes(h.c_str(), back.data(), static_cast<unsigned>(h.size())),
                2 * len);
      EXPECT_EQ(back, data);
    }
  }
}

std::string Dotted(unsigned int addr) {
  in_addr a{};
  a.s_addr = addr;
  return inet_ntoa(a);
}

TEST(NetTool, HostaddrByName) {
  unsigned int addr = 0;
  EXPECT_EQ(CNetTool::_HostaddrByName("10.1.2.3", &addr), 0);
  EXPECT_EQ(Dotted(addr), "10.1.2.3");
  EXPECT_EQ(CNetTool::_HostaddrByName("localhost", &addr), 0);
  EXPECT_EQ(Dotted(addr), "127.0.0.1");

  // Texts ending in a digit are not taken blindly as addresses.
  for (const char* bad : {"1.2.3", "1.2.3.256", "", "no-such-host.invalid"}) {
    addr = 0x01020304;
    EXPECT_EQ(CNetTool::_HostaddrByName(bad, &addr), -1) << bad;
    EXPECT_EQ(addr, 0x01020304u) << bad;
  }
  // "server1" is looked up; whatever the resolver says, it is never the
  // all-ones address given as success.
  addr = 0x01020304;
  int r = CNetTool::_HostaddrByName("server1", &addr);
  if (r == 0) {
    EXPECT_NE(addr, 0xFFFFFFFFu);
  } else {
    EXPECT_EQ(r, -1);
    EXPECT_EQ(addr, 0x01020304u);
  }
  EXPECT_EQ(CNetTool::_HostaddrByName(nullptr, &addr), -1);
}

TEST(NetTool, LocalhostIpString) {
  char buf[32];
  std::memset(buf, 'X', sizeof buf);
  ASSERT_EQ(CNetTool::GetLocalhostIpStringA(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "127.0.0.1");

  std::memset(buf, 'X', sizeof buf);
  ASSERT_EQ(CNetTool::GetLocalhostIpStringA(buf, 8), 0);
  EXPECT_EQ(std::string(buf, 9), "127.0.0.X");  // 8 bytes, no terminator

  EXPECT_EQ(CNetTool::GetLocalhostIpStringA(nullptr, 16), -1);
  EXPECT_EQ(CNetTool::GetLocalhostIpStringA(buf, 0), -1);
}

// A lookup that hangs (a name server that never answers) while the
// process is on its way out, or the start-up is broken off: the caller is
// let go with a failure and the lookup left behind; new lookups fail
// without being made; once resumed, lookups answer again.
std::atomic<int> g_calls{0};
std::atomic<bool> g_hang{false};

std::vector<std::uint32_t> HangingResolver(const std::string& name, std::size_t capacity) {
  ++g_calls;
  while (g_hang.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::uint32_t> out = {htonl(0x0A000001), htonl(0x0A000002), htonl(0x0A000003)};
  out.resize(std::min(capacity, out.size()));
  return name == "answers.example" ? out : std::vector<std::uint32_t>{};
}

TEST(HostLookup, WaitersWalkAwayWhenTheAnswerIsNoLongerWanted) {
  using namespace std::chrono_literals;
  const auto old = qeb::lookup_internal::SetResolverForTests(&HangingResolver);
  struct Case {
    const char* what;
    void (*giveUp)();
    void (*resume)();
  };
  const Case cases[] = {
      {"the process ends", &qeb::AbandonLookups, &qeb::ResumeLookups},
      {"the start-up is broken off", &qeb::startup::BreakOff, &qeb::startup::Resume},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_hang = true;
    const int before = g_calls.load();
    std::uint32_t addr = 0x01020304;
    auto waiting = std::async(std::launch::async, [&] { return qeb::HostToIPv4("answers.example", &addr); });
    // Let the lookup end before the future is dropped, also on a failure.
    struct Release {
      ~Release() { g_hang = false; }
    } release;
    while (g_calls.load() == before) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);  // it waits for the answer meanwhile
    c.giveUp();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(addr, 0x01020304u);
    // Nothing new is looked up; dotted texts need no lookup.
    EXPECT_FALSE(qeb::HostToIPv4("answers.example", &addr));
    EXPECT_TRUE(qeb::LookupIPv4("answers.example", 3).empty());
    EXPECT_TRUE(qeb::HostToIPv4("10.9.8.7", &addr));
    EXPECT_EQ(g_calls.load(), before + 1);
    c.resume();
    g_hang = false;  // the lookup left behind ends by itself
    EXPECT_TRUE(qeb::HostToIPv4("answers.example", &addr));
    EXPECT_EQ(addr, htonl(0x0A000001));
    EXPECT_EQ(qeb::LookupIPv4("answers.example", 2), (std::vector<std::uint32_t>{htonl(0x0A000001), htonl(0x0A000002)}));
    EXPECT_FALSE(qeb::HostToIPv4("fails.example", &addr));
  }
  qeb::lookup_internal::SetResolverForTests(old);
}

}  // namespace
