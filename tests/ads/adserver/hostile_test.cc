// Hostile requests against the running server (the suite runs under
// AddressSanitizer): values that would change an answer's XML, HTML, URL
// or a store query are refused at the boundary, huge group ranges and
// floods of variables are survived, the store stays as it was, memory
// stays bounded; the hub's own values pass unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ads/adserver/adserver_util.h"
#include "common/test_util.h"

using qeb::test::AdFixture;
using qeb::test::ServerRun;

namespace {

const std::string kRpt = "2/0000000000000000/0/7/50102/1";

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = settings_.dir();
    CDBOperator db;
    ASSERT_EQ(db.Initialize(folder_.c_str(), "UserData", false), 0u);
    AdFixture one;
    one.fileId = 1;
    one.duration = 30;
    ASSERT_EQ(qeb::test::SaveAd(db, one, folder_), 0u);
    AdFixture def;
    def.fileId = 10;
    def.usage = 65539;
    ASSERT_EQ(qeb::test::SaveAd(db, def, folder_), 0u);
  }

  std::string Dump() {
    std::string out;
    qeb::test::RunCommand("sqlite3 -cmd '.timeout 5000' " + folder_ + "/QEB .dump", &out);
    return out;
  }

  qeb::test::ScopedSettings settings_;
  std::string folder_;
};

TEST_F(Hostile, UnsafeValuesAreRefusedAndNothingChanges) {
  ServerRun run(folder_);
  const std::string before = Dump();
  const long rssBefore = RssKb();
  const std::string co = "/co?fid=1&seq=1&affid=1&af=1";
  const std::string ev = "/event.asx?dur=30&cid=1&af=2&at=0";
  const std::string gs = "/getstartco?cid=1&af=1&at=0&dur=60";
  const std::string refused[] = {
      gs + "&session=s&lang=en%27--",
      gs + "&session=s&lang=x%27%20OR%20%271%27%3D%271",
      gs + "&session=%3Cscript%3Ealert(1)%3C%2Fscript%3E",
      gs + "&session=a%22b",
      gs + "&session=s&gid=1%3Bdrop%20table%20ad_Group",
      ev + "&session=s&rpt=" + kRpt + "&loc=evil.example%2Fx%26ad%3D1",
      ev + "&session=s&rpt=" + kRpt + "&loc=a+b",
      ev + "&session=s&rpt=1%2F%0D%0AX-Header%3A%201&loc=l",
      co + "&rpt=" + kRpt + "&loc=l%23frag",
      co + "&rpt=%C3%A9&loc=l",
      "/main.asx?port=1&key=7%27&stream=1",
      "/main.asx?port=1&url=%2Ft%3F%22%3E&key=7&stream=1",
      "/smil?videosrc=javascript%3Aalert(%27x%27)",
      "/smil?videosrc=http%3A%2F%2Fv%2Fa&x=%3Cb%3E",
      "/smil?videosrc=http%3A%2F%2Fv%2Fa&%3Cb%3E=1",
      "/startco?fid=1&seq=1&rpt=r&loc=l&affid=1&af=1&session=%00",
  };
  for (const auto& q : refused) EXPECT_EQ(run.Get(q), 52) << q;

  // Survived, answered or not: huge group ranges, numbers past 32 bits.
  const std::string survived[] = {
      gs + "&session=g1&gid=-4294967295",
      gs + "&session=g2&gid=0-4294967295;-65536;99999999999999999999",
      gs + "&session=g3&gid=" + std::string(4000, '9'),
      "/main.asx?port=99999999999&key=99999999999999999999&stream=-1&st=-99999999999999999999",
  };
  for (const auto& q : survived) {
    int rc = run.Get(q);
    EXPECT_TRUE(rc == 0 || rc == 52) << q << " -> " << rc;
  }

  // 10,000 variables in a GET line (refused by the line limit) and in a
  // POST body (within the body cap), and an over-long header line.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += (i ? "&" : "") + std::string("v") + std::to_string(i) + "=1";
  qeb::test::TempDir dir;
  std::string out;
  qeb::test::RunCommand("curl -s --max-time 30 -o /dev/null -w '%{http_code}' '" + run.Url("/popad?" + many) + "'", &out);
  EXPECT_NE(out, "200") << "a request line past the limit";
  qeb::test::WriteFile(dir.file("body"), many.substr(0, 60000));
  qeb::test::RunCommand("curl -s --max-time 30 -o /dev/null -w '%{http_code}' --data-binary @" + dir.file("body") +
                            " '" + run.Url("/popad") + "'",
                        &out);
  EXPECT_EQ(out, "200");  // the body's variables are read; /popad needs none
  qeb::test::RunCommand("curl -s --max-time 30 -o /dev/null -w '%{http_code}' -H 'X-Long: " + std::string(100000, 'x') +
                            "' '" + run.Url("/popad") + "'",
                        &out);
  EXPECT_NE(out, "200");

  // Still serving, store unchanged, memory bounded.
  std::string body;
  EXPECT_EQ(run.Get("/popad", &body), 0);
  EXPECT_EQ(body.size(), 115u);
  EXPECT_EQ(Dump(), before);
  EXPECT_LT(RssKb() - rssBefore, 200 * 1024);
}

TEST_F(Hostile, HubValuesPassUnchanged) {
  ServerRun run(folder_);
  struct Case {
    std::string query;
    std::string mustContain;
  } cases[] = {
      {"/getstartco?cid=12&af=1&at=1&session=Pre1734&dur=60&gid=3;10-12&lang=en-us", "session=Pre1734</URL>"},
      {"/event.asx?dur=30&cid=1&af=2&at=0&session=Pre1734&rpt=" + kRpt +
           "&loc=adtrack.example.com:8080/ads/track.php",
       "rpt=" + kRpt + "&amp;loc=adtrack.example.com:8080/ads/track.php&amp;af=2&amp;session=Pre1734"},
      {"/main.asx?port=8901&url=%2Ft%3F&key=123456&stream=2", "/t?key=123456&stream=2"},
      {"/smil?videosrc=http%3A%2F%2Fmedia.example.com%2Fv%2Fa_b-c.wmv", "src=\"http://media.example.com/v/a_b-c.wmv\""},
  };
  for (const auto& c : cases) {
    std::string body;
    ASSERT_EQ(run.Get(c.query, &body), 0) << c.query;
    EXPECT_NE(body.find(c.mustContain), std::string::npos) << body;
  }
}

}  // namespace
