// What the updaters share: version time texts, the server order, the
// digest check of a downloaded file and the list request with fail-over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include "ads/files/file_updater.h"
#include "ads/files/gmt_string.h"
#include "common/test_util.h"
#include "ads/files/files_test_util.h"
#include "service/service_fake_client.h"

using namespace qeb::test;

namespace {

// A concrete updater for the shared steps.
class PlainUpdater : public CFileUpdater {
 public:
  // Both overrides do nothing and return 0, so the tests exercise only the shared base-class
  // steps. The using-declaration keeps the base's other EventListen overloads visible.
  int Update() override { return 0; }
  int EventListen(unsigned, void*, unsigned) override { return 0; }
  using CFileUpdater::EventListen;
};

// Sets TZ for the scope: the time texts must not depend on it.
class ScopedZone {
 public:
  // Remembers whether TZ existed and its value, so the destructor can unset a TZ that was absent
  // instead of leaving it set to an empty string.
  explicit ScopedZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // tzset makes the C library re-read TZ. Without it, local-time conversions could keep using
    // the previous zone.
    tzset();
  }
  ~ScopedZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace

// New York has a nonzero UTC offset, so any use of local time would shift results by hours. For
// example, 1280404800 / 86400 = 14819.5 days: 14610 days reach 2010-01-01, and 209 more land on
// July 29 at 12:00. 2147483648 is 2^31.
TEST(GmtString, TextsAndSecondsAreExactInversesInUtcWhateverTheZone) {
  ScopedZone zone("America/New_York");
  struct Case {
    const char* text;
    long seconds;
  } cases[] = {
      {"1970-01-01 00:00:00", 0},
      {"2010-07-29 12:00:00", 1280404800},
      {"2000-02-29 23:59:59", 951868799},
      {"2038-01-19 03:14:08", 2147483648L},  // past the 32-bit signed range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CGmtString::String2GmtTime(c.text), c.seconds) << c.text;
    char buf[32];
    // 32 bytes hold the 19-character text plus its terminator.
    ASSERT_EQ(CGmtString::GmtTime2String(c.seconds, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(GmtString, RefusesWrongLengthsAndBuffers) {
  EXPECT_EQ(CGmtString::String2GmtTime(nullptr), -1);
  // Inputs one character short and one character long are both rejected, so only the exact
  // 19-character form is accepted.
  EXPECT_EQ(CGmtString::String2GmtTime("2010-07-29 12:00:0"), -1);
  EXPECT_EQ(CGmtString::String2GmtTime("2010-07-29 12:00:000"), -1);
  char buf[4];
  EXPECT_EQ(CGmtString::GmtTime2String(0, nullptr, 20), -1);
  // A null buffer or a zero size returns -1.
  EXPECT_EQ(CGmtString::GmtTime2String(0, buf, 0), -1);
  // A buffer too small for the text is left empty rather than overrun.
  EXPECT_EQ(CGmtString::GmtTime2String(0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

// A constant random value makes the order predictable, and the old source is restored at the end.
// With 5 servers a round is 1, then 2 + 1 % 3 = 3, 4, wrapping to 2, then 0, then -1 to end the
// round. With 3 servers it is 1, 2, 0. With 0 servers every call gives -1.
TEST(GetServicetBySequence, OneRoundThenTheNext) {
  auto old = qeb::service::SetRandomSource([] { return 1u; });  // start at secondary 2 + 1 % (n - 2)
  struct Case {
    int servers;
    std::vector<int> order;  // two rounds
  } cases[] = {
      {1, {0, -1, 0, -1}},
      {2, {1, 0, -1, 1, 0, -1}},
      {3, {1, 2, 0, -1, 1, 2, 0, -1}},
      {5, {1, 3, 4, 2, 0, -1, 1, 3, 4, 2, 0, -1}},
      {0, {-1, -1}},
  };
  for (const auto& c : cases) {
    CGetServicetBySequence seq;
    seq.SetServerCount(c.servers);
    std::vector<int> got;
    // Each case asks for two rounds to show the second repeats the first.
    for (std::size_t i = 0; i < c.order.size(); ++i) got.push_back(seq.GetNextServiceIndex());
    EXPECT_EQ(got, c.order) << c.servers << " servers";
  }
  qeb::service::SetRandomSource(old);
}

// Port 1 is only registered so Initialize succeeds. The consistency checks read local files
// against the temp directory.
class FileCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    servers_.Add("127.0.0.1", 1, "/");
    ASSERT_EQ(up_.Initialize(nullptr, "US", servers_.Get(), nullptr, dir_.path().c_str(), &app_), 0);
  }
  // The digest as openssl prints it.
  std::string OpensslDigest(const std::string& path) {
    std::string out;
    // With -r, openssl prints the hex digest before the name. The first 128 characters are exactly
    // the SHA-512 hex digest, and tr strips the newline.
    RunCommand("openssl dgst -sha512 -r " + path + " | cut -c1-128 | tr -d '\\n'", &out);
    return out;
  }

  TempDir dir_;
  ServerList servers_;
  CAppInfo app_ = TestApp();
  PlainUpdater up_;
};

TEST_F(FileCheck, MatchesOpensslDigestInEitherCase) {
  std::string data(2048, '\0');
  // Since 7 is odd, i * 7 truncated to a byte covers all 256 byte values.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  WriteFile(dir_.file("f.bin"), data);
  WriteFile(dir_.file("empty.bin"), "");
  for (const char* name : {"f.bin", "empty.bin"}) {
    std::string lower = OpensslDigest(dir_.file(name));
    ASSERT_EQ(lower.size(), 128u);
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The lower-case and upper-case digests must both match, so the comparison ignores case.
    EXPECT_TRUE(up_.CheckFileConsistency(dir_.file(name).c_str(), lower.c_str())) << name;
    EXPECT_TRUE(up_.CheckFileConsistency(dir_.file(name).c_str(), upper.c_str())) << name;
  }
  std::string other = OpensslDigest(dir_.file("empty.bin"));
  // A wrong digest, a missing file, a digest one character short and a null path all fail.
  EXPECT_FALSE(up_.CheckFileConsistency(dir_.file("f.bin").c_str(), other.c_str()));
  EXPECT_FALSE(up_.CheckFileConsistency(dir_.file("missing.bin").c_str(), other.c_str()));
  EXPECT_FALSE(up_.CheckFileConsistency(dir_.file("f.bin").c_str(), other.substr(0, 127).c_str()));
  EXPECT_FALSE(up_.CheckFileConsistency(nullptr, other.c_str()));
}

TEST(FileUpdaterBase, InitializeWithoutServersFails) {
  PlainUpdater up;
  CAppInfo app = TestApp();
  _ServiceInfo* none[] = {nullptr};
  // The server array holds only its null terminator, so there is no server to use.
  EXPECT_EQ(up.Initialize(nullptr, "US", none, nullptr, "/tmp", &app), -1);
}

class PostToServers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first-round pause is cut to 20 ms so failing rounds pass quickly. The previous value is
    // returned and restored in TearDown.
    old_ = CFileUpdater::SetFirstRoundPause(std::chrono::milliseconds(20));
  }
  void TearDown() override { CFileUpdater::SetFirstRoundPause(old_); }
  std::chrono::milliseconds old_;
  CAppInfo app_ = TestApp();
};

// Default, primary, secondary: the primary refuses the connection, the
// secondary answers 404, the default answers.
TEST_F(PostToServers, FailsOverInOrderAndKeepsTheServerThatAnswered) {
  // Each fake binds its own loopback address, so the servers differ by host as well as by port.
  ServiceFake bad(R"({"down": {"status": 404}})", "127.0.0.2");
  ServiceFake good(R"({"down": {"lists": {"OTHER": {"timestamp": 9}}}})", "127.0.0.3");
  ServerList servers;
  servers.Add("127.0.0.3", good.httpPort(), "/dl/TransferServlet");
  servers.Add("127.0.0.1", UnusedPort(), "/dl/TransferServlet");
  servers.Add("127.0.0.2", bad.httpPort(), "/dl/TransferServlet");
  PlainUpdater up;
  ASSERT_EQ(up.Initialize(nullptr, "US", servers.Get(), nullptr, "/tmp", &app_), 0);
  std::string xml = "<X_GET_DOWNLOAD_FILE_LIST docver=\"2.0\" timestamp=\"0\"><APP>QEBPlayer</APP><APPVER>1.0</APPVER>"
                    "<LOCALE><COUNTRY>US</COUNTRY></LOCALE><AFF>1200</AFF><FILE_TYPE>OTHER</FILE_TYPE><IP_ADDR>"
                    "</IP_ADDR><USER_PROFILE_CODE></USER_PROFILE_CODE></X_GET_DOWNLOAD_FILE_LIST>";
  std::string answer = up.PostToSrv(xml);
  EXPECT_NE(answer.find("<X_GET_DOWNLOAD_FILE_LIST_RESPONSE"), std::string::npos) << answer;
  // The 404 server was asked exactly once before fail-over moved on.
  EXPECT_EQ(bad.Route("down").size(), 1u);
  auto asked = good.Route("down");
  ASSERT_EQ(asked.size(), 1u);
  // The fake validates the request body. An empty problem list means the XML was accepted as sent.
  EXPECT_TRUE(asked[0].problems.empty()) << asked[0].problems[0];
  EXPECT_EQ(asked[0].requestXml, xml);
  // The next request starts with the server that answered.
  EXPECT_FALSE(up.PostToSrv(xml).empty());
  // The counts show the second request skipped the failing servers and went straight to the server
  // that answered.
  EXPECT_EQ(bad.Route("down").size(), 1u);
  EXPECT_EQ(good.Route("down").size(), 2u);
}

TEST_F(PostToServers, RoundsRepeatWithPausesUntilStopped) {
  ServerList servers;
  servers.Add("127.0.0.1", UnusedPort(), "/x");
  servers.Add("127.0.0.1", UnusedPort(), "/x");
  PlainUpdater up;
  ASSERT_EQ(up.Initialize(nullptr, "US", servers.Get(), nullptr, "/tmp", &app_), 0);
  // Neither port answers, so PostToSrv keeps repeating rounds with pauses. It must still be
  // running after 300 ms.
  auto result = std::async(std::launch::async, [&] { return up.PostToSrv("<A/>"); });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  up.StopUpdating();
  EXPECT_EQ(result.get(), "");
  // Stopped stays stopped until cleared: no request goes out meanwhile.
  EXPECT_EQ(up.PostToSrv("<A/>"), "");
}

// A server that reads the request and never answers: stopping ends the
// wait at once, long before the request's own budget of rounds (10 s).
TEST_F(PostToServers, StopEndsARequestHangingOnASilentServer) {
  ServiceFake silent(R"({"down": {"fault": "silent"}})");
  ServerList servers;
  servers.Add("127.0.0.1", silent.httpPort(), "/dl/TransferServlet");
  PlainUpdater up;
  ASSERT_EQ(up.Initialize(nullptr, "US", servers.Get(), nullptr, "/tmp", &app_), 0);
  auto result = std::async(std::launch::async, [&] { return up.PostToSrv("<X_GET_DOWNLOAD_FILE_LIST/>"); });
  // Waits until the fake has logged the request it swallowed, so StopUpdating lands while the
  // request is in flight.
  ASSERT_TRUE(silent.WaitFor([](const std::vector<FakeLogEntry>& log) {
    for (const auto& e : log) {
      if (e.outcome == "silent") return true;
    }
    return false;
  }));
  auto start = std::chrono::steady_clock::now();
  up.StopUpdating();
  EXPECT_EQ(result.get(), "");
  // Five seconds is half of the request's own 10-second budget of rounds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Clears the stop so the updater is no longer in the stopped state.
  up.ClearStop();
}
