// Every answer form against golden files written by hand (compared with
// cmp), the template expander, content types, sequence numbers and event
// durations.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ads/adserver/adserver_util.h"
#include "common/test_util.h"

using qeb::ads::CAdsServer;
using qeb::ads::CVariableParse;
using qeb::ads::tag_Ads_Request_Info;
using qeb::test::AdFixture;
using qeb::test::ServerRun;

namespace {

const std::string kRpt = "2/0000000000000000/0/7/50102/1";
constexpr std::uint64_t kJanuary = 1768446300;  // 2026-01-15 03:05:00 UTC

std::string Golden(const std::string& name) {
  // Goldens are read from the source tree, not the build tree.
  return qeb::test::ReadFile(qeb::test::SourcePath("tests/ads/adserver/golden/" + name));
}

void Fill(std::string& text, const std::string& key, const std::string& value) { qeb::ads::string_replace(text, key, value); }

// Writes both texts to files and compares them with cmp.
void ExpectSameFile(const std::string& expected, const std::string& actual, const std::string& what) {
  qeb::test::TempDir dir;
  qeb::test::WriteFile(dir.file("expected"), expected);
  qeb::test::WriteFile(dir.file("actual"), actual);
  std::string out;
  // cmp names the first differing byte; both full texts are also printed for context.
  int rc = qeb::test::RunCommand("cmp " + dir.file("expected") + " " + dir.file("actual") + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << what << ": " << out << "\nexpected: " << expected << "\nactual:   " << actual;
}

// The progress URL as the tracking side would rebuild it, enciphered by
// openssl.
std::string ProgressUrl(unsigned percent) {
  // 20 and 1200 are the fid and affid of the /startco request below. The time part must match what
  // the server prints for the seamed clock under TZ UTC.
  const std::string text = kRpt + "/01-15 03:05 +0/20/1200/1/" + std::to_string(percent) + "/2/2";
  std::string hex;
  // openssl with a fixed key and a zero IV is deterministic, so this hex must equal the server's
  // byte for byte. The tr joins xxd's wrapped lines into one.
  qeb::test::RunCommand("printf '%s' '" + text + "' | openssl enc -aes-256-cbc -K " +
                            std::string(qeb::test::kTestTrackingKeyHex) +
                            " -iv 00000000000000000000000000000000 | xxd -p | tr -d '\\n'",
                        &hex);
  return "http://127.0.0.1:1/track?ad=20&m=1&content=" + hex;
}

class Answers : public ::testing::Test {
 protected:
  // tag_J carries the test key, so the server enciphers with the same key that ProgressUrl and
  // OpensslDecipher use.
  Answers() : settings_("[keys]\ntag_J = " + std::string(qeb::test::kTestTrackingKeyHex) + "\n") {}

  void SetUp() override {
    folder_ = settings_.dir();
    CDBOperator db;
    ASSERT_EQ(db.Initialize(folder_.c_str(), "UserData", false), 0u);
    AdFixture one;
    one.fileId = 1;
    one.duration = 90;
    one.preDuration = 10;
    one.cmd = 3;
    one.stopOnClick = 1;
    one.clickUrl = "http://click.example/x?a=1&b=2";
    ASSERT_EQ(qeb::test::SaveAd(db, one, folder_), 0u);
    AdFixture defInter;
    defInter.fileId = 11;
    defInter.usage = 65538;
    defInter.duration = 0;
    ASSERT_EQ(qeb::test::SaveAd(db, defInter, folder_), 0u);
    AdFixture defStart;
    defStart.fileId = 10;
    defStart.usage = 65537;
    ASSERT_EQ(qeb::test::SaveAd(db, defStart, folder_), 0u);
    AdFixture templated;
    templated.fileId = 20;
    templated.usage = 4;  // never a candidate of either position
    templated.templateId = 7;
    ASSERT_EQ(qeb::test::SaveAd(db, templated, folder_), 0u);
    // The template uses every variable, plus an unknown @nosuch@ and the lone @ in mail@example.
    // Both of those must stay literal, as the TemplateExpander cases require.
    ASSERT_EQ(qeb::test::SaveTemplate(
                  db, 7,
                  "<html><body><p id=t>Ad @fid@ seq @seq@ affid @affid@</p>@rpt@|@loc@|@gobackurl@|@urlcode0@|"
                  "@urlcode25@|@urlcode50@|@urlcode75@|@urlcode100@|@urlcodesmil@|@src@|@apptype@|@onadendxml@|"
                  "@server@:@port@|@ipaddress@|@nosuch@|mail@example</body></html>"),
              0u);
  }

  qeb::test::ScopedSettings settings_;
  std::string folder_;
};

TEST_F(Answers, EveryFormMatchesItsGoldenFile) {
  // Set before the server starts, so formatted times do not depend on the host's zone.
  qeb::test::ScopedTZ tz("UTC");
  ServerRun run(folder_, 0, "QEBAx", [](CAdsServer& s) {
    qeb::ads::AdsServerSeams seams;
    seams.now = [] { return kJanuary; };
    s.SetSeams(seams);
  });
  const std::string port = std::to_string(run.server().GetPort());
  // Goldens hold {PORT} in place of the server's port, which differs from run to run.
  auto expect = [&](const std::string& golden, const std::string& answer) {
    std::string text = Golden(golden);
    Fill(text, "{PORT}", port);
    ExpectSameFile(text, answer, golden);
  };

  std::string body;
  ASSERT_EQ(run.Get("/getstartco?cid=1&af=1&at=0&session=Pre1&dur=120", &body), 0);
  expect("preload.txt", body);
  ASSERT_EQ(run.Get("/event.asx?dur=100&cid=1&rpt=" + kRpt + "&loc=127.0.0.1:1/track&af=2&at=0&session=S1", &body), 0);
  expect("event_long.txt", body);
  // The preload and the long event reference took one sequence number each, starting from 0, as
  // the wrap test shows.
  EXPECT_EQ(run.server().NextSeq(), 2u);

  // The short reference (no tracking location) takes no sequence number;
  // the default ad's duration 0 takes the request's.
  _tagAdFileInfo def;
  ASSERT_EQ(run.server().Store()->GetAdFileInfo(11, def), 0u);
  // Forced to 0 so the request's duration of 45 is used. The unchanged NextSeq below shows that
  // this answer took no number.
  def.nDuration = 0;
  tag_Ads_Request_Info shortReq;
  shortReq.duration = 45;
  shortReq.session = "S2";
  std::string shortAsx;
  run.server().GenerateEventAsx(def, shortReq, shortAsx);
  expect("event_short_default.txt", shortAsx);
  EXPECT_EQ(run.server().NextSeq(), 2u);

  ASSERT_EQ(run.Get("/startco?fid=20&seq=12&rpt=" + kRpt + "&loc=127.0.0.1:1/track&affid=1200&af=2&session=S9", &body), 0);
  {
    std::string text = Golden("template_page.txt");
    Fill(text, "{PORT}", port);
    // Each {U<percent>} placeholder is filled with the enciphered progress URL for that percent.
    for (unsigned p : {0u, 25u, 50u, 75u, 100u}) Fill(text, "{U" + std::to_string(p) + "}", ProgressUrl(p));
    ExpectSameFile(text, body, "template_page.txt");
  }
  ASSERT_EQ(run.Get("/main.asx?port=8901&url=%2Ft%3F&key=7&stream=3&st=1234567890123&t=5", &body), 0);
  expect("main_st.txt", body);
  ASSERT_EQ(run.Get("/smil?videosrc=http%3A%2F%2Fv.example%2Fa.wmv%3Fx%3D1&c=3&b=2", &body), 0);
  expect("smil.txt", body);
  ASSERT_EQ(run.Get("/popad", &body), 0);
  expect("popad.txt", body);
}

TEST_F(Answers, SequenceNumbersWrapAfter1023) {
  ServerRun run(folder_);
  // 1023 direct calls use sequence numbers 0 to 1022. The HTTP request then gets 1023 and the next
  // one wraps to 0, so numbers run modulo 1024.
  for (int i = 0; i < 1023; ++i) {
    _tagAdFileInfo ad;
    tag_Ads_Request_Info req;
    std::string out;
    run.server().GeneratePreloadXML(ad, req, out);
  }
  std::string body;
  ASSERT_EQ(run.Get("/getstartco?cid=1&af=0&at=0&session=P&dur=1", &body), 0);  // af 0: the default start ad
  EXPECT_NE(body.find("seq=1023&amp;"), std::string::npos) << body;
  ASSERT_EQ(run.Get("/getstartco?cid=1&af=0&at=0&session=P&dur=1", &body), 0);
  EXPECT_NE(body.find("seq=0&amp;"), std::string::npos) << body;
}

TEST(AdsAnswers, TemplateExpander) {
  const std::map<std::string, std::string> vars = {{"x", "7"}, {"y", ""}, {"long name", "L"}};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a@x@b", "a7b"},
      {"a@z@b", "a@z@b"},
      {"@z@x@", "@z7"},  // an unknown name's closing mark opens the next
      {"@x@@x@", "77"},
      {"@y@!", "!"},
      {"@long name@", "L"},
      {"no marks", "no marks"},
      {"one @ mark", "one @ mark"},
      {"", ""},
      {"@@", "@@"},
  };
  for (const auto& c : cases) {
    // The "stale" starting value checks that a successful Parse replaces the output rather than
    // appending to it.
    std::string out = "stale";
    EXPECT_EQ(CVariableParse::Parse(c.in, '@', vars, out), 1);
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string untouched = "keep";
  // A null input or a zero mark character returns 0 and leaves the output untouched.
  EXPECT_EQ(CVariableParse::Parse(nullptr, '@', vars, untouched), 0);
  EXPECT_EQ(CVariableParse::Parse("a@x@", 0, vars, untouched), 0);
  EXPECT_EQ(untouched, "keep");
}

TEST(AdsAnswers, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"gif", "image/gif"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"bmp", "image/bmp"}, {"swf", "application/x-shockwave-flash"}, {"htm", "text/html"},
      {"html", "text/html"}, {"JPG", "video/x-ms-asf"}, {"wmv", "video/x-ms-asf"}, {"", "video/x-ms-asf"},
  };
  // The lookup is case-sensitive: JPG falls through to the video/x-ms-asf default, like wmv and
  // the empty extension.
  for (const auto& [ext, type] : cases) EXPECT_STREQ(CAdsServer::ContentTypeOf(ext), type) << ext;
}

TEST_F(Answers, EventDurations) {
  ServerRun run(folder_);
  struct Case {
    std::uint32_t adDuration, requestDuration;
    const char* text;
  } cases[] = {{90, 10, "00:01:30"}, {0, 45, "00:00:45"}, {125 * 60, 0, "00:125:00"}, {59, 0, "00:00:59"}};
  for (const auto& c : cases) {
    _tagAdFileInfo ad;
    ad.nDuration = c.adDuration;
    tag_Ads_Request_Info req;
    req.duration = c.requestDuration;
    std::string out;
    run.server().GenerateEventAsx(ad, req, out);
    EXPECT_NE(out.find(std::string("<DURATION VALUE=\"") + c.text + "\"/>"), std::string::npos) << out;
  }
}

}  // namespace
