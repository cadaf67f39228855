// The hub's ad requests against a fake ad server written from the answer
// formats: the request URLs, the PRELOAD and ASX readers and every way an
// answer can fail.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "hub_test_util.h"

namespace {

using qeb::test::AdRequest;
using qeb::test::AdServerFake;

// The page PlayStartAds hands back whenever a start-ad request fails or no ad server is reachable;
// the start-ad failure test checks it case by case.
const char* kDefaultPage = "http://127.0.0.1:1/co/default.html";
// The loc value the hub writes into start-ad pages and interstitial queries, so every expected URL
// below carries it.
const char* kLoc = "127.0.0.7/co/co.html";

// Fixture with one fake service and one fake ad server per suite; each test gets fresh settings, a
// fresh data folder and a hub whose channel list has already loaded.
class AdRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // By the lang and af values seen in the requests, channel 12345 answers as Numbered (fr, AF
    // 3), 19 as Odd and 18 as One. 18 sits in both groups, so its gid is 1;2;. 777 matches nothing
    // here.
    service_ = new qeb::test::ServiceFake(R"({
      "static": {"answers": [{"list": {"type": "full", "version": "2010-01-01 00:00:00", "items": [
        {"CH": {"FCHID": 50565411, "AF": 3, "N": "Numbered", "NUM": 123, "PL": "fr"}},
        {"CH": {"FCHID": 73728, "AF": 1, "N": "One", "NUM": 1}},
        {"CH": {"FCHID": 77825, "AF": 2, "N": "Odd", "NUM": 2, "PL": "en&cid=1 #"}},
        {"G": {"N": "News", "ID": 1, "GC": [12345, 18]}},
        {"G": {"N": "More", "ID": 2, "GC": [18]}}]}}]},
      "dynamic": {"records": []}, "peers": {"list": []}})");
    // Shared by all tests: SetUp resets its scenario so no test sees an earlier test's answers.
    ads_ = new AdServerFake();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete ads_;
    ads_ = nullptr;
  }

  // The settings are made before any hub init step, so InitServiceInfo and InitChannelGroup read
  // the fake service's address from them.
  void SetUp() override {
    settings_ = std::make_unique<qeb::test::ScopedSettings>(qeb::test::HubSettings("", service_->HostPort()));
    app_.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
    hub_.InitConstKey();
    HubTestAccess::SetAppInfo(hub_, 1200);
    HubTestAccess::SetDataFolder(hub_, data_.path());
    // Points every ad request at the fake; Port() builds the same port into the expected URLs.
    HubTestAccess::UseAdPort(hub_, ads_->port());
    // SetScenario also empties the request log, which is why each test's log counts start from
    // zero after it.
    ads_->SetScenario("{}");
    qeb::diag::Capture quiet;
    hub_.InitServiceInfo(data_.path().c_str(), &app_);
    // The callback and the wait for list-ready must both succeed before any test asks by channel
    // number, or every lookup would fail as an unknown channel.
    ASSERT_EQ(hub_.InitChannelGroup(&qeb::test::EventCounter::Callback, &events_, &app_), 0);
    ASSERT_TRUE(events_.WaitListReady());
  }
  void TearDown() override { hub_.UninitUnify(); }

  std::string Port() const { return std::to_string(ads_->port()); }

  static qeb::test::ServiceFake* service_;
  static AdServerFake* ads_;
  std::unique_ptr<qeb::test::ScopedSettings> settings_;
  qeb::test::TempDir data_;
  qeb::test::EventCounter events_;
  CAppInfo app_;
  CUnifyAppAx hub_;
};

qeb::test::ServiceFake* AdRequests::service_ = nullptr;
AdServerFake* AdRequests::ads_ = nullptr;

TEST_F(AdRequests, StartAdRequestAndAnswer) {
  ads_->SetScenario(R"({"getstartco": {"preload": {"fid": 5, "dur": 30, "cmd": 2, "soclick": 1, "seq": 7}}})");
  int command = -9;
  std::string page;
  // Arguments as the logged query shows: channel 18, gid text, af 1, empty lang, the new-session
  // flag (true gives session Pre1) and a requested length of 120; the result is the answer's DUR.
  EXPECT_EQ(hub_.PlayStartAds(18, "1;2;", 1, "", command, 0, true, page, 120), 30);
  EXPECT_EQ(command, 2);
  EXPECT_EQ(hub_.StopOnClick(), 1);
  EXPECT_EQ(hub_.StartAdDuration(), 30);
  // The page is built from the answer's fid and seq, then af, session, loc, the report header for
  // channel 18, at and the affiliate 1200 set in SetUp.
  EXPECT_EQ(page, "http://127.0.0.1:" + Port() +
                      "/startco?fid=5&seq=7&af=1&session=Pre1&loc=" + kLoc +
                      "&rpt=2/0000000000000000/0/18/50102/1&at=1&affid=1200");
  auto log = ads_->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/getstartco");
  EXPECT_EQ(log[0].rawQuery, "af=1&cid=18&gid=1;2;&lang=&at=1&session=Pre1&dur=120");
  EXPECT_EQ(log[0].outcome, "answered");

  // No duration given: the server may choose any length. The same session
  // goes on without a new-session flag.
  ads_->SetScenario(R"({"getstartco": {"preload": {"dur": 15, "omit": ["CMD", "SOCLICK"]}}})");
  // Resetting command to -9 shows that an answer without CMD writes 0, not that command is left
  // alone.
  command = -9;
  // A length of 0 and one of -1 (next call) both reach the server as dur=268435455.
  EXPECT_EQ(hub_.PlayStartAds(18, "", 0, "en", command, 0, false, page, 0), 15);
  EXPECT_EQ(command, 0);  // no CMD
  EXPECT_EQ(hub_.StopOnClick(), 0);
  EXPECT_EQ(hub_.PlayStartAds(18, "", 0, "en", command, 0, false, page, -1), 15);
  log = ads_->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rawQuery, "af=0&cid=18&gid=&lang=en&at=1&session=Pre1&dur=268435455");
  EXPECT_EQ(log[1].Var("dur"), "268435455");
  EXPECT_EQ(hub_.AdSession(), "Pre1");
  // IncreasePreloadAdKey moves the session on and returns the new text, so Pre1 becomes Pre2.
  EXPECT_EQ(hub_.IncreasePreloadAdKey(), "Pre2");
  // The channel slot of the header is printed as signed: 4294967295 becomes -1.
  EXPECT_EQ(hub_.MakeAdReportHeader(4294967295u), "2/0000000000000000/0/-1/50102/1");
}

TEST_F(AdRequests, StartAdFailuresGiveTheDefaultPage) {
  qeb::diag::Capture quiet;
  const struct {
    const char* what;
    const char* scenario;
  } cases[] = {
      {"DUR missing", R"({"getstartco": {"preload": {"omit": ["DUR"]}}})"},
      {"DUR negative", R"({"getstartco": {"preload": {"dur": -5}}})"},
      {"URL missing", R"({"getstartco": {"preload": {"omit": ["URL"]}}})"},
      {"no PRELOAD", R"({"getstartco": {"body": "<html>no ad</html>"}})"},
      {"empty answer", R"({"getstartco": {"body": ""}})"},
      {"not XML", R"({"getstartco": {"body": "<PRELOAD><DUR>30</DUR><URL>x</URL>"}})"},
      {"other root", R"({"getstartco": {"body": "<OTHER><PRELOAD><DUR>3</DUR><URL>x</URL></PRELOAD></OTHER>"}})"},
      {"closed", R"({"getstartco": {"fault": "close"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ads_->SetScenario(R"({"getstartco": {"preload": {"dur": 30, "soclick": 1}}})");
    int command = -9;
    std::string page;
    // Priming with a good answer first sets duration and stop-on-click, so the zeros checked after
    // the failure prove the failure reset them.
    ASSERT_EQ(hub_.PlayStartAds(18, "", 1, "", command, 0, true, page, 60), 30);
    ads_->SetScenario(c.scenario);
    EXPECT_EQ(hub_.PlayStartAds(18, "", 1, "", command, 0, false, page, 60), 0);
    EXPECT_EQ(page, kDefaultPage);
    EXPECT_EQ(hub_.StartAdDuration(), 0);
    EXPECT_EQ(hub_.StopOnClick(), 0);
    EXPECT_EQ(command, 0);  // from the good answer before; a failure leaves it
    // SetScenario emptied the log, so only the failing request is counted.
    EXPECT_EQ(ads_->Log().size(), 1u);
  }

  // No ad server at all.
  HubTestAccess::UseAdPort(hub_, 0);
  int command = -9;
  std::string page;
  // With port 0 no request is made at all, so command keeps its -9, unlike the loop above where
  // the good answer had written 0.
  EXPECT_EQ(hub_.PlayStartAds(18, "", 1, "", command, 0, true, page, 60), 0);
  EXPECT_EQ(page, kDefaultPage);
  EXPECT_EQ(command, -9);
}

TEST_F(AdRequests, InterstitialEntries) {
  ads_->SetScenario(R"({"event.asx": {"asx": [
      {"fid": 9, "duration": "00:01:30", "cmd": 1, "href": "http://s/startco?fid=9&seq=1"},
      {"duration": "01:00:00", "omit": ["FID"], "href": "http://s/b"},
      {"fid": 3, "omit": ["CMD"], "href": "http://s/skipped-no-cmd"},
      {"fid": 4, "omit": ["REF"]},
      {"fid": 6, "omit": ["DURATION"], "href": "http://s/skipped-no-duration"},
      {"fid": 7, "duration": "45", "cmd": 4, "href": "http://s/c"},
      {"fid": 8, "duration": "00000000000000:00:45", "href": "http://s/too-long"}]}})");
  // An entry already in the list must stay at its front: the call only appends.
  std::list<_INTERADITEM> list;
  list.push_back({"kept", 1, 2, 3});
  ASSERT_EQ(hub_.GetInterstitialUrl(12345, 60, list, true), 0);
  ASSERT_EQ(list.size(), 4u);
  auto it = list.begin();
  EXPECT_EQ(it->url, "kept");
  ++it;
  EXPECT_EQ(it->url, "http://s/startco?fid=9&seq=1&affid=1200");
  // "00:01:30" is read as hours, minutes and seconds: 0*3600 + 1*60 + 30 = 90.
  EXPECT_EQ(it->duration, 90);
  EXPECT_EQ(it->fileId, 9);
  EXPECT_EQ(it->cmd, 1);
  ++it;
  // "&affid=1200" is appended even when the href holds no "?".
  EXPECT_EQ(it->url, "http://s/b&affid=1200");
  EXPECT_EQ(it->duration, 3600);
  // An entry without FID is still kept, with fileId -1.
  EXPECT_EQ(it->fileId, -1);
  ++it;
  // Entries without CMD, REF or DURATION are dropped, and so is the last one, whose duration has
  // fourteen hour digits.
  EXPECT_EQ(it->url, "http://s/c&affid=1200");
  EXPECT_EQ(it->duration, 45);
  EXPECT_EQ(it->cmd, 4);

  auto log = ads_->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/event.asx");
  // This query puts dur first and carries rpt and loc, unlike the start-ad query.
  EXPECT_EQ(log[0].rawQuery, std::string("dur=60&af=1&cid=12345&gid=1;&lang=fr&at=1&rpt=2/0000000000000000/0/12345/"
                                         "50102/1&loc=") +
                                 kLoc + "&session=Pre1");
  EXPECT_EQ(log[0].outcome, "answered");

  // The channel's texts go as values: a language holding "&" and "#"
  // cannot add a variable. af is bit 1 of the channel's af.
  list.clear();
  EXPECT_EQ(hub_.GetInterstitialUrl(19, 30, list, false), 0);
  // Without the new-session flag the session stays Pre1 for both requests.
  EXPECT_EQ(hub_.GetInterstitialUrl(18, 30, list, false), 0);
  log = ads_->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].Var("lang"), "en&cid=1 #");
  EXPECT_EQ(log[1].Var("cid"), "19");
  EXPECT_EQ(log[1].Var("af"), "1");
  // Channel 19 is in no group, so gid goes out empty.
  EXPECT_EQ(log[1].Var("gid"), "");
  EXPECT_EQ(log[1].Var("session"), "Pre1");
  EXPECT_EQ(log[2].Var("af"), "0");
  EXPECT_EQ(log[2].Var("gid"), "1;2;");
  EXPECT_EQ(log[2].Var("lang"), "en");
}

TEST_F(AdRequests, InterstitialFailures) {
  qeb::diag::Capture quiet;
  // Before any new session the session text is empty, which the server
  // refuses like a missing variable: closed without a reply.
  {
    std::list<_INTERADITEM> list;
    // -2 is the code for a connection closed without a reply.
    EXPECT_EQ(hub_.GetInterstitialUrl(12345, 30, list, false), -2);
    auto log = ads_->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].outcome, "refused");
    EXPECT_EQ(log[0].problems, std::vector<std::string>{"missing session"});
  }
  const struct {
    const char* what;
    const char* scenario;
    // Expected codes: -2 closed, -3 empty body, -4 no ASX element, -1 unreadable XML or an ASX
    // without children, 0 when no child is an ENTRY.
    int rc;
  } cases[] = {
      {"closed", R"({"event.asx": {"fault": "close"}})", -2},
      {"empty", R"({"event.asx": {"body": ""}})", -3},
      {"no ASX", R"({"event.asx": {"body": "<html/>"}})", -4},
      {"not XML", R"({"event.asx": {"body": "<ASX VERSION=\"3.0\"><ENTRY>"}})", -1},
      {"no children", R"({"event.asx": {"body": "<ASX VERSION=\"3.0\"></ASX>"}})", -1},
      {"only other children", R"({"event.asx": {"body": "<ASX><REF HREF=\"x\"/></ASX>"}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ads_->SetScenario(c.scenario);
    std::list<_INTERADITEM> list;
    list.push_back({"kept", 1, 2, 3});
    EXPECT_EQ(hub_.GetInterstitialUrl(12345, 30, list, true), c.rc);
    // Whatever the code, the list keeps only its prior entry.
    EXPECT_EQ(list.size(), 1u);
  }
  ads_->SetScenario("{}");
  std::list<_INTERADITEM> list;
  // An unknown channel fails before any request is sent, so the log emptied above stays empty.
  EXPECT_EQ(hub_.GetInterstitialUrl(777, 30, list, false), -1);  // unknown channel
  EXPECT_TRUE(ads_->Log().empty());
  // A hub that was never initialised has no channel manager, so the call fails with -1.
  CUnifyAppAx fresh;
  HubTestAccess::UseAdPort(fresh, ads_->port());
  EXPECT_EQ(fresh.GetInterstitialUrl(12345, 30, list, false), -1);  // no channel manager
}

TEST_F(AdRequests, PlayPortPlaylistUrl) {
  std::string url;
  EXPECT_EQ(hub_.GetADPlayUrl(12345, "/t?", 8902, url, false), 0);
  // Channel 12345 appears as stream=50565411; the host is localhost with the ad port, not
  // 127.0.0.1.
  EXPECT_EQ(url, "http://localhost:" + Port() + "/main.asx?url=/t?&port=8902&key=0&stream=50565411");
  EXPECT_EQ(hub_.GetADPlayUrl(777, "/t?", 8902, url, false), -1);
  // After UninitUnify both calls fail with -1; TearDown's second UninitUnify follows.
  hub_.UninitUnify();
  EXPECT_EQ(hub_.GetADPlayUrl(12345, "/t?", 8902, url, false), -1);  // no channel manager
  std::list<_INTERADITEM> list;
  EXPECT_EQ(hub_.GetInterstitialUrl(12345, 30, list, false), -1);
}

}  // namespace
