// Play and progress report texts in different time zones, their cipher
// checked with openssl, and the tracking sink's view of our URLs.
#include <gtest/gtest.h>

#include <string>

#include "ads/adserver/adserver_util.h"
#include "ads/adserver/ads_report.h"
#include "ads/adserver/ads_server.h"
#include "base/http_object.h"
#include "common/test_util.h"
#include "service/app_info.h"
#include "service/locator/service_locator.h"

using qeb::ads::AdsReportHex;
using qeb::ads::AdsReportText;
using qeb::ads::AdsReportUrl;
using qeb::ads::tag_Ads_Ping_Info;

namespace {

// 2026-07-04 15:30:00 UTC (summer) and 2026-01-15 03:05:00 UTC (winter).
constexpr std::uint64_t kJuly = 1783179000;
constexpr std::uint64_t kJanuary = 1768446300;
// A report header whose first slash-delimited field is 2; each expected text starts with the whole
// header and ends with that field.
const std::string kRpt = "2/0000000000000000/0/7/50102/1";

// The values here show up in every expected text: after the time come fileId 5 and affId 1200,
// then the progress flag and value, then af 2 and the header's first field.
tag_Ads_Ping_Info Ping(const std::string& rpt, std::uint16_t progress = 0) {
  tag_Ads_Ping_Info p;
  p.fileId = 5;
  p.affId = 1200;
  p.af = 2;
  p.progress = progress;
  p.loc = "http://127.0.0.1:1/track";
  p.rpt = rpt;
  return p;
}

// Turns the shared test tracking key from hex into the raw bytes AdsReportHex takes, the same key
// the openssl helper deciphers with.
std::vector<unsigned char> Key() { return qeb::test::FromHex(qeb::test::kTestTrackingKeyHex); }

// The offset is the minutes to add to local time to reach UTC: in Kolkata 15:30 UTC shows as 21:00
// with -330, and the January New York case crosses midnight back to 01-14 22:05 with +300.
TEST(AdsReport, TextInLocalTimeWithOffset) {
  struct Case {
    const char* zone;
    std::uint64_t now;
    // Picks the report kind: false writes 0/0 even though the ping holds 75, true writes 1/75.
    bool progress;
    std::string expected;
  } cases[] = {
      {"UTC", kJuly, false, kRpt + "/07-04 15:30 +0/5/1200/0/0/2/2"},
      {"America/New_York", kJuly, false, kRpt + "/07-04 11:30 +240/5/1200/0/0/2/2"},
      {"America/New_York", kJanuary, false, kRpt + "/01-14 22:05 +300/5/1200/0/0/2/2"},
      {"Asia/Tokyo", kJanuary, false, kRpt + "/01-15 12:05 -540/5/1200/0/0/2/2"},
      {"Asia/Kolkata", kJuly, true, kRpt + "/07-04 21:00 -330/5/1200/1/75/2/2"},
      {"UTC", kJuly, true, kRpt + "/07-04 15:30 +0/5/1200/1/75/2/2"},
  };
  for (const auto& c : cases) {
    // The text is built from the local clock, so each case sets its zone before formatting.
    qeb::test::ScopedTZ tz(c.zone);
    EXPECT_EQ(AdsReportText(Ping(kRpt, 75), c.progress, c.now), c.expected) << c.zone;
  }
}

TEST(AdsReport, HeaderWithoutFirstField) {
  qeb::test::ScopedTZ tz("UTC");
  // An empty header, or one of slashes only, has no first field, and the result is the empty text.
  EXPECT_EQ(AdsReportText(Ping(""), false, kJuly), "");
  EXPECT_EQ(AdsReportText(Ping("///"), false, kJuly), "");
  // The first field is the first text between slashes.
  EXPECT_EQ(AdsReportText(Ping("/x/y"), false, kJuly), "/x/y/07-04 15:30 +0/5/1200/0/0/2/x");
  EXPECT_EQ(AdsReportText(Ping("solo"), false, kJuly), "solo/07-04 15:30 +0/5/1200/0/0/2/solo");
}

TEST(AdsReport, CipherMatchesOpenssl) {
  auto key = Key();
  // Lengths around block boundaries: a full block of padding when the
  // text is already a multiple of 16.
  for (std::size_t len : {1u, 15u, 16u, 17u, 32u, 47u}) {
    std::string text(len, 'r');
    for (std::size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string hex = AdsReportHex(key.data(), text);
    // Length 15 pads to one 16-byte block, 32 hex digits, while 16 gets a whole extra block of
    // padding, 32 bytes and 64 digits, as len / 16 + 1 blocks gives.
    EXPECT_EQ(hex.size(), 2 * ((len / 16 + 1) * 16)) << len;
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Deciphering with the openssl command line must give back the exact text, padding removed.
    EXPECT_EQ(qeb::test::OpensslDecipher(hex), text) << len;
  }
  // The URL is the location, then ad with the id, m=1 and content with the hex, in that order.
  EXPECT_EQ(AdsReportUrl("http://h/t", 9, "ab"), "http://h/t?ad=9&m=1&content=ab");
}

// Both report kinds go over real HTTP to a local sink that checks their layout and deciphers them;
// in New York in January the play text carries the previous day and +300.
TEST(AdsReport, SinkAcceptsOurPlayAndProgressReports) {
  qeb::test::TempDir dir;
  qeb::test::TrackingSink sink(dir.file("sink.log"));
  ASSERT_GT(sink.Port(), 0);
  auto key = Key();
  qeb::test::ScopedTZ tz("America/New_York");
  for (bool progress : {false, true}) {
    tag_Ads_Ping_Info p = Ping(kRpt, 50);
    std::string url = AdsReportUrl("http://" + sink.Loc(), p.fileId,
                                   AdsReportHex(key.data(), AdsReportText(p, progress, kJanuary)));
    CHttpObjectEx http;
    ASSERT_EQ(http.Initialize(nullptr, 512), 0);
    http.DoGet(url.c_str());
    http.UnInitialize();
  }
  auto entries = sink.WaitFor(2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].layoutOk) << entries[0].problem;
  EXPECT_EQ(entries[0].kind, "play");
  EXPECT_EQ(entries[0].plain, kRpt + "/01-14 22:05 +300/5/1200/0/0/2/2");
  EXPECT_TRUE(entries[1].layoutOk) << entries[1].problem;
  EXPECT_EQ(entries[1].kind, "progress");
  EXPECT_EQ(entries[0].path, "/track");
}

}  // namespace

namespace {

// The key comes from the [keys] setting, the clock is fixed and sendPing is replaced by a capture,
// so each URL the server would send is kept here instead.
TEST(AdsReport, ServerSendsOnlyReportsWithAHeader) {
  qeb::test::ScopedSettings settings("[keys]\ntag_J = " + std::string(qeb::test::kTestTrackingKeyHex) + "\n");
  qeb::test::ScopedTZ tz("UTC");
  CAppInfo app;
  qeb::ads::CAdsServer server(0, settings.dir().c_str(), "", "UserData", app);
  std::vector<std::string> sent;
  qeb::ads::AdsServerSeams seams;
  seams.now = [] { return kJuly; };
  seams.sendPing = [&](const std::string& url) { sent.push_back(url); };
  server.SetSeams(seams);

  // Headers without a first field make no report: ProcessPing still returns 0, GeneratePing leaves
  // its output untouched, and nothing is sent.
  for (const char* rpt : {"", "///"}) {
    auto* p = new tag_Ads_Ping_Info(Ping(rpt));
    EXPECT_EQ(server.ProcessPing(p), 0);  // freed by the server either way
    std::string url = "unchanged";
    EXPECT_EQ(server.GeneratePing(Ping(rpt), url), 0);
    EXPECT_EQ(url, "unchanged");
  }
  EXPECT_TRUE(sent.empty());

  server.ProcessPing(new tag_Ads_Ping_Info(Ping(kRpt)));
  ASSERT_EQ(sent.size(), 1u);
  // The location is Ping's loc, and ad=5 comes from its fileId.
  const std::string prefix = "http://127.0.0.1:1/track?ad=5&m=1&content=";
  ASSERT_EQ(sent[0].rfind(prefix, 0), 0u) << sent[0];
  // The key came from the setting: openssl deciphers with the test's key.
  EXPECT_EQ(qeb::test::OpensslDecipher(sent[0].substr(prefix.size())), kRpt + "/07-04 15:30 +0/5/1200/0/0/2/2");

  std::string progress;
  // A ping with progress 25 through GeneratePing yields the progress text, 1/25, behind the same
  // prefix.
  server.GeneratePing(Ping(kRpt, 25), progress);
  ASSERT_EQ(progress.rfind(prefix, 0), 0u);
  EXPECT_EQ(qeb::test::OpensslDecipher(progress.substr(prefix.size())), kRpt + "/07-04 15:30 +0/5/1200/1/25/2/2");
}

// Reports go to "http://" and the tracking location: the location must
// carry the "AD Track" entry's port unless it is 80, for the built-in entry
// ([service] adtrack_host) and for one the locator's list names.
TEST(AdsReport, TrackingLocationKeepsThePort) {
  struct Case {
    const char* what;
    const char* setting;        // [service] adtrack_host
    std::uint16_t listedPort;   // 0: the locator names no "AD Track" entry
    const char* location;
  };
  // Port 80 is dropped from the location and any other port kept; once the locator lists an entry,
  // its host, path and port replace the setting.
  const Case cases[] = {
      {"built-in, no port", "127.0.0.7", 0, "127.0.0.7/co/co.html"},
      {"built-in, port 80", "127.0.0.7:80", 0, "127.0.0.7/co/co.html"},
      {"built-in, port 8081", "127.0.0.7:8081", 0, "127.0.0.7:8081/co/co.html"},
      {"listed with port 8082", "127.0.0.7:8081", 8082, "127.0.0.9:8082/track/play"},
      {"listed with port 80", "127.0.0.7:8081", 80, "127.0.0.9/track/play"},
  };
  CAppInfo app;
  app.Set("QEBAx", "test", "1.0", 1200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qeb::test::ScopedSettings settings("[service]\nadtrack_host = " + std::string(c.setting) + "\n");
    CServiceLocator locator;
    ASSERT_TRUE(locator.Initialize(nullptr, &app));
    if (c.listedPort != 0) {
      auto entry = std::make_unique<CServiceInfo>();
      entry->SetServiceInfo("AD Track", "127.0.0.9", "/track/play", c.listedPort, 0x7F000009);
      ASSERT_TRUE(locator.AddServicefInfo(std::move(entry), SERVICE_CONFIG_PRIMARY));
    }
    EXPECT_EQ(qeb::ads::CAdsServer::TrackingLocationOf(locator), c.location);
    if (c.listedPort == 0) {
      // A server nobody gives a location reports to the built-in entry.
      qeb::ads::CAdsServer server(0, settings.dir().c_str(), "", "UserData", app);
      EXPECT_EQ(server.TrackingLocation(), c.location);
    }
  }
}

}  // namespace
