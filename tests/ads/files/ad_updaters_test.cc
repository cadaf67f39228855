// Advertisements and templates against the fake service: what reaches the
// store (read back with sqlite3), unchanged answers, removals, URL
// fall-back, digests, the back-off on the injected clock, and a restart in
// the middle of an update.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ads/files/ad_template_updater.h"
#include "ads/files/ads_file_updater.h"
#include "ads/files/files_test_util.h"
#include "ads/files/gmt_string.h"
#include "common/test_util.h"
#include "service/service_fake_client.h"

using namespace qeb::test;

namespace {

// Drops trailing newlines from command output, so "2\n" compares equal to "2".
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Builds one ad's entry for the fake's scenario. checksum is spliced in as raw JSON, so callers
// pass a quoted string or null. more is appended after GR; the expired-ad test uses it to add a
// second L key that must take effect.
std::string Ad(int id, const std::string& urls, const std::string& checksum, const std::string& more = "") {
  return "\"" + std::to_string(id) + R"(": {"FV": 1, "S": "auto", "FT": "mp4", "C": )" + checksum + R"(, "RL": [)" +
         urls + R"(], "AV": 1, "AT": 0, "UT": 0, "DF": 0, "CH": "*", "MX": "*", "G": "3;10-12", "LT": "en;de",
         "L": ["2020-01-01 00:00:00", "2037-01-01 00:00:00"], "DU": 30, "PDU": 0, "W": 5, "TID": 7, "GR": 1)" +
         more + "}";
}

// Ads come from the arguments. There is always one template, 7 at version 3, with R 999999.
// /files/1.ad is 70000 bytes, more than one 64 KiB segment. extraFiles is spliced into the files
// object and must begin with a comma.
std::string Scenario(const std::string& versions, const std::string& ads, const std::string& extraFiles = "") {
  return R"({"ad_versions": )" + versions + R"(, "ad_info": {"ads": {)" + ads + R"(}},
    "tmp_versions": {"version": "2026-12-01 00:00:00", "R": 999999, "templates": [[7, 3]]},
    "tmp_info": {"templates": {"7": {"U": "/files/t7.adt", "V": 3, "C": "auto"}}},
    "files": {"/files/1.ad": {"size": 70000, "seed": 11}, "/files/2.ad": {"size": 100, "seed": 12},
              "/files/t7.adt": {"text": "<html><body>{AD}</body></html>"})" +
         extraFiles + "}}";
}

// Lists ads 1 and 2, both at version 1, with a 3600 second request interval.
const char* kVersions = R"({"version": "2026-12-01 00:00:00", "R": 3600, "ads": [[1, 1], [2, 1]]})";

// Ad 1's first URL is not among the served files, so its download has to fall back to /files/1.ad.
std::string TwoAds() {
  return Ad(1, R"("/files/0gone.ad", "/files/1.ad")", "\"auto\"") + "," + Ad(2, R"("/files/2.ad")", "\"auto\"");
}

// Wires an updater to a download manager, through a router that forwards download events to it.
// The updater's clock reads *now, so tests move time by changing one integer.
template <typename Updater>
class Harness {
 public:
  Harness(ServiceFake& fake, const std::string& data, std::int64_t* now) : data_(data), now_(now) {
    // Points the updater's only server at the fake's HTTP port.
    servers_.Add("127.0.0.1", fake.httpPort(), "/dl/co/TransferServlet");
    EXPECT_EQ(mgr_.Initialize(&router_), 0);
    up_ = std::make_unique<Updater>();
    up_->SetClock([now] { return *now; });
    EXPECT_EQ(up_->Initialize(nullptr, "US", servers_.Get(), &mgr_, data.c_str(), &app_), 0);
    router_.updater = up_.get();
    EXPECT_EQ(mgr_.StartDown(), 0);
  }
  // Downloads are stopped first. The updater is then detached under the router's lock, so no late
  // event reaches it, and only then is it destroyed, before the manager.
  ~Harness() {
    mgr_.StopDown();
    {
      std::lock_guard<std::mutex> lock(router_.mutex);
      router_.updater = nullptr;
    }
    up_.reset();
    mgr_.UnInitialize();
  }
  // Update runs under the router's lock so it never overlaps a download event. wait=false leaves
  // downloads in flight; tests use it when the update must not complete or when only request
  // counts matter.
  void Cycle(bool wait = true) {
    {
      std::lock_guard<std::mutex> lock(router_.mutex);
      up_->Update();
    }
    if (wait) {
      EXPECT_TRUE(WaitIdle(mgr_));
      std::lock_guard<std::mutex> lock(router_.mutex);
      up_->Update();  // not due: only writes the type record once all is stored
    }
  }
  Updater& up() { return *up_; }
  CDownManager& mgr() { return mgr_; }

 private:
  std::string data_;
  std::int64_t* now_;
  ServerList servers_;
  CAppInfo app_ = TestApp();
  DownloadRouter router_;
  CDownManager mgr_;
  std::unique_ptr<Updater> up_;
};

class AdStore : public ::testing::Test {
 protected:
  void SetUp() override { data_ = dir_.path(); }
  std::string Sql(const std::string& query) {
    std::string out;
    RunCommand("sqlite3 " + data_ + "/QEB \"" + query + "\"", &out);
    return Trim(out);
  }
  // The ad's bytes as the store holds them, segment after segment.
  std::string StoredHex(int id) {
    // sqlite3's hex() gives uppercase digits, matching ServedHex's xxd -u output. Segments are
    // joined in segment_id order with the newlines removed.
    std::string out;
    RunCommand("sqlite3 " + data_ + "/QEB \"select hex(segment) from file_content where file_id=" +
                   std::to_string(id) + " order by segment_id;\" | tr -d '\\n'",
               &out);
    return out;
  }
  std::string ServedHex(const std::string& path) {
    std::string out;
    // Fetches the route afresh, so the comparison is with what the fake serves now.
    RunCommand("curl -s http://" + fake_->HostPort() + path + " | xxd -p -u | tr -d '\\n'", &out);
    return out;
  }
  // Requests the fake logged under a named route.
  int Count(const std::string& route) const { return static_cast<int>(fake_->Route(route).size()); }
  // Counts requests of any method for an exact path.
  int Gets(const std::string& path) const {
    int n = 0;
    for (const auto& e : fake_->Log()) n += e.path == path;
    return n;
  }
  // Lists what the data folder holds besides names starting with QEB. The whole listing is kept as
  // one string, so a failure message shows it.
  std::vector<std::string> LeftFiles() {
    std::string out;
    RunCommand("cd " + data_ + " && ls | grep -v '^QEB' ", &out);
    return out.empty() ? std::vector<std::string>{} : std::vector<std::string>{out};
  }

  TempDir dir_;
  std::string data_;
  std::unique_ptr<ServiceFake> fake_;
  // Seconds on the injected clock. Tests add to it to make an update due.
  std::int64_t now_ = 1800000000;
};

}  // namespace

TEST_F(AdStore, StoresEachAdExactlyWithItsTargetingAndFallsBackToTheNextUrl) {
  fake_ = std::make_unique<ServiceFake>(Scenario(kVersions, TwoAds()));
  {
    Harness<CADSFileUpdater> h(*fake_, data_, &now_);
    h.Cycle();
    for (int id : {1, 2}) {
      auto it = std::find_if(h.up().CurrentList().begin(), h.up().CurrentList().end(),
                             [id](const _tagAdFileInfo& a) { return a.nFileID == static_cast<unsigned>(id); });
      ASSERT_NE(it, h.up().CurrentList().end());
      EXPECT_EQ(it->nStatus, AD_ITEM_STORED) << id;
    }
  }
  auto versions = fake_->Route("ad_versions");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_TRUE(versions[0].problems.empty()) << versions[0].problems[0];
  // The store starts empty, so the first version request carries the epoch version.
  EXPECT_NE(versions[0].requestXml.find("version=\"1970-01-01 00:00:00\""), std::string::npos);
  auto info = fake_->Route("ad_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].problems.empty()) << info[0].problems[0];
  EXPECT_EQ(Gets("/files/0gone.ad"), 3);  // three tries of the first URL, then the second
  EXPECT_EQ(Gets("/files/1.ad"), 1);
  EXPECT_EQ(StoredHex(1), ServedHex("/files/1.ad"));
  EXPECT_EQ(StoredHex(2), ServedHex("/files/2.ad"));
  // 70000 bytes give 140000 hex digits.
  EXPECT_EQ(StoredHex(1).size(), 140000u);
  // 70000 = 65536 + 4464, so two segment rows.
  EXPECT_EQ(Sql("select count(*) from file_content where file_id=1;"), "2");  // 64 KiB segments
  // G "3;10-12" expands to groups 3, 10, 11 and 12; LT "en;de" gives one row per language.
  EXPECT_EQ(Sql("select GroupID from ad_Group where file_id=1 order by GroupID;"), "3\n10\n11\n12");
  EXPECT_EQ(Sql("select langauge from ad_Language where file_id=1 order by langauge;"), "de\nen");
  // Gender 2 comes from GR 1, the mapping also checked in AdRecordFields.
  EXPECT_EQ(Sql("select adTemplateID, gender, duration, cpm, status, externsion from AdFile_Info join File_Info using (file_id) where file_id=1;"),
            "7|2|30|5|4|mp4");
  // After a complete update the name is upper case, the version is the list's version in GMT
  // seconds, and the interval is the answer's R.
  EXPECT_EQ(Sql("select TypeName, Version, RequestInterval from File_Type where Type_ID=3;"),
            "ADVERTISEMENT|" + std::to_string(CGmtString::String2GmtTime("2026-12-01 00:00:00")) + "|3600");
  EXPECT_EQ(Sql("pragma integrity_check;"), "ok");
  EXPECT_TRUE(LeftFiles().empty()) << LeftFiles()[0];  // downloaded files go once stored
}

TEST_F(AdStore, UnchangedAnswerChangesNothingAndAnAdThatLeftIsDeleted) {
  fake_ = std::make_unique<ServiceFake>(Scenario(kVersions, TwoAds()));
  Harness<CADSFileUpdater> h(*fake_, data_, &now_);
  h.Cycle();
  std::string before = StoredHex(1) + StoredHex(2);
  fake_->SetScenario(Scenario(R"({"version": "2026-12-02 00:00:00", "type": "UC"})", TwoAds()));
  // Moves on by R, so the next Update is due.
  now_ += 3600;
  h.Cycle();
  EXPECT_EQ(Count("ad_versions"), 2);
  // "UC" leaves the stored bytes alone yet still advances the version and clears the back-off.
  EXPECT_EQ(Count("ad_info"), 1);  // no information request after "UC"
  EXPECT_EQ(StoredHex(1) + StoredHex(2), before);
  EXPECT_EQ(h.up().TypeInfo().nVersion, static_cast<std::uint64_t>(CGmtString::String2GmtTime("2026-12-02 00:00:00")));
  EXPECT_EQ(h.up().BackOff(), 0u);

  fake_->SetScenario(Scenario(R"({"version": "2026-12-03 00:00:00", "R": 3600, "ads": [[2, 1]]})", TwoAds()));
  now_ += 3600;
  h.Cycle();
  EXPECT_EQ(Count("ad_info"), 1);  // nothing new or changed to ask about
  // Three counts joined: ad 1 must be gone from File_Info, file_content and ad_Group.
  EXPECT_EQ(Sql("select count(*) from File_Info where file_id=1;") + Sql("select count(*) from file_content where file_id=1;") +
                Sql("select count(*) from ad_Group where file_id=1;"),
            "000");
  EXPECT_EQ(StoredHex(2), ServedHex("/files/2.ad"));
}

TEST_F(AdStore, AWrongDigestIsAFailedDownloadAndNothingIsStored) {
  fake_ = std::make_unique<ServiceFake>(
      Scenario(R"({"version": "2026-12-01 00:00:00", "R": 3600, "ads": [[2, 1]]})", Ad(2, R"("/files/2.ad")", "\"wrong\"")));
  Harness<CADSFileUpdater> h(*fake_, data_, &now_);
  h.Cycle();
  ASSERT_EQ(h.up().CurrentList().size(), 1u);
  // A digest mismatch marks the ad failed rather than storing it.
  EXPECT_EQ(h.up().CurrentList()[0].nStatus, AD_ITEM_FAILED);
  EXPECT_EQ(Sql("select count(*) from file_content;"), "0");
  // Not every ad is stored: the type record is still the store's initial one.
  EXPECT_EQ(Sql("select TypeName, Version from File_Type where Type_ID=3;"), "Advertisement|0");
  // The downloaded file is removed even when it is not stored.
  EXPECT_TRUE(LeftFiles().empty());
}

TEST_F(AdStore, InvalidVersionAnswersBackOffDoublingToAnHour) {
  // The version's seconds field has one digit, so every answer is invalid.
  fake_ = std::make_unique<ServiceFake>(Scenario(R"({"version": "2026-12-01 00:00:0", "ads": []})", ""));
  Harness<CADSFileUpdater> h(*fake_, data_, &now_);
  std::vector<std::uint32_t> seen;
  int requests = 0;
  // Each step makes one request, moves to one second before the back-off ends, checks that no
  // request went out, then adds the last second. The back-off doubles from 2 to 2048; the next
  // doubling, 4096, is held at 3600.
  for (int step = 0; step < 14; ++step) {
    h.Cycle(false);
    ++requests;
    seen.push_back(h.up().BackOff());
    // One second before the back-off has passed: no request.
    now_ += h.up().BackOff() - 1;
    h.Cycle(false);
    EXPECT_EQ(Count("ad_versions"), requests);
    now_ += 1;
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600, 3600}));
}

TEST_F(AdStore, ARestartInTheMiddleOfAnUpdateEndsConsistent) {
  // The first ad's file stalls: the update is cut off with ad 2 stored.
  fake_ = std::make_unique<ServiceFake>(
      Scenario(kVersions, Ad(1, R"("/files/stall.ad")", "null") + "," + Ad(2, R"("/files/2.ad")", "\"auto\""),
               R"(, "/files/stall.ad": {"size": 5000, "stall": true})"));
  {
    Harness<CADSFileUpdater> h(*fake_, data_, &now_);
    h.Cycle(false);
    ASSERT_TRUE(fake_->WaitFor([](const std::vector<FakeLogEntry>& log) {
      return std::any_of(log.begin(), log.end(), [](const FakeLogEntry& e) { return e.outcome == "stalled"; });
    }));
  }  // stopped here
  // The cut-off update never wrote the type record, and the database still passes the integrity
  // check.
  EXPECT_EQ(Sql("select TypeName, Version from File_Type where Type_ID=3;"), "Advertisement|0");
  EXPECT_EQ(Sql("pragma integrity_check;"), "ok");
  fake_->SetScenario(Scenario(kVersions, TwoAds()));
  now_ += 60;
  Harness<CADSFileUpdater> h(*fake_, data_, &now_);
  h.Cycle();
  // Without the type record the update runs again in full.
  auto versions = fake_->Route("ad_versions");
  ASSERT_EQ(versions.size(), 2u);
  // The second run asks with the epoch version, as if nothing were stored.
  EXPECT_NE(versions[1].requestXml.find("version=\"1970-01-01 00:00:00\""), std::string::npos);
  EXPECT_EQ(StoredHex(1), ServedHex("/files/1.ad"));
  EXPECT_EQ(StoredHex(2), ServedHex("/files/2.ad"));
  EXPECT_EQ(Sql("select TypeName from File_Type where Type_ID=3;"), "ADVERTISEMENT");
  EXPECT_EQ(Sql("pragma integrity_check;"), "ok");
  EXPECT_TRUE(LeftFiles().empty());
}

// Feeds answers to ParseInfoList directly. Any ad lacking a required element, or lacking an ID,
// fails the whole answer with -1. An ad with no URL, or with an extension containing a slash,
// dot-dot or 17 characters, is only skipped.
TEST_F(AdStore, InformationAnswerChecks) {
  fake_ = std::make_unique<ServiceFake>("{}");
  Harness<CADSFileUpdater> h(*fake_, data_, &now_);
  const std::string head = R"(<X_GET_AD_INFO_LIST_RESPONSE result="Success" docver="1.2">)";
  const std::string tail = "</X_GET_AD_INFO_LIST_RESPONSE>";
  auto ad = [](const std::string& id, const std::string& fields) {
    return "<AD ID=\"" + id + "\">" + fields + "</AD>";
  };
  const std::string base =
      "<FV>2</FV><S>10</S><C>ab</C><AV>3</AV><AT>1</AT><UT>1</UT><CH>*</CH><MX>*</MX><G>*</G><LT>*</LT>"
      "<L start=\"2020-01-01 00:00:00\" end=\"2030-01-01 00:00:00\"/><DU>30</DU><PDU>5</PDU><W>1</W><TID>0</TID>";
  const std::string rl = "<RL><U>http://x/a</U></RL>";
  struct Case {
    const char* name;
    std::string answer;
    int result;
    std::vector<unsigned> ids;  // ads kept
  } cases[] = {
      {"two ads", head + ad("1", base + rl + "<FT>mp4</FT><DF>0</DF>") + ad("2", base + rl + "<FT>flv</FT><DF>1</DF>") + tail, 0, {1, 2}},
      {"an ad without URL is skipped", head + ad("1", base + "<RL/><FT>mp4</FT><DF>0</DF>") + ad("2", base + rl + "<FT>mp4</FT><DF>0</DF>") + tail, 0, {2}},
      {"extensions that could leave the folder", head + ad("1", base + rl + "<FT>../../x</FT><DF>0</DF>") + ad("3", base + rl + "<FT>a/b</FT><DF>0</DF>") + ad("4", base + rl + "<FT>abcdefghijklmnopq</FT><DF>0</DF>") + ad("2", base + rl + "<FT>mp4</FT><DF>0</DF>") + tail, 0, {2}},
      {"one ad without MX refuses the answer", head + ad("2", base + rl + "<FT>mp4</FT><DF>0</DF>") + ad("1", "<FV>2</FV><S>1</S><FT>mp4</FT><AV>1</AV>") + tail, -1, {}},
      {"a required element without text", head + ad("2", base + rl + "<FT></FT><DF>0</DF>") + tail, -1, {}},
      {"AD without ID", head + "<AD>" + base + rl + "<FT>mp4</FT><DF>0</DF></AD>" + tail, -1, {}},
      {"result failure", R"(<X_GET_AD_INFO_LIST_RESPONSE result="Failure" docver="1.2"/>)", -1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.up().ParseInfoList(c.answer), c.result) << c.name;
    if (c.result != 0) continue;
    std::vector<unsigned> ids;
    // The parsed list is what ParseInfoListResult would work on; read it
    // through a fresh request text.
    std::string request = h.up().RequestInfoList();
    for (unsigned id = 1; id <= 4; ++id) {
      if (request.find("<AD ID=\"" + std::to_string(id) + "\"") != std::string::npos) ids.push_back(id);
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(AdRecordFields, OptionalElementsAndDefaults) {
  // InitADFILEINFO's defaults and the gender mapping, on one parsed ad.
  TempDir dir;
  ServerList servers;
  servers.Add("127.0.0.1", 1, "/");
  CAppInfo app = TestApp();
  CADSFileUpdater up;
  // With no download manager nothing is queued, so each parsed ad stays failed.
  ASSERT_EQ(up.Initialize(nullptr, "US", servers.Get(), nullptr, dir.path().c_str(), &app), 0);
  struct Case {
    std::string extra;
    std::uint32_t gender;
    std::string age;
    std::string affiliate;
    std::uint32_t usage;
  } cases[] = {
      {"", 6, "*", "*", 1},
      {"<GR>1</GR><AG>18-</AG><AFT>1200</AFT><DF>0</DF>", 2, "18-", "1200", 1},
      {"<GR>0</GR><AFT></AFT><DF>2</DF>", 3, "*", "*", 65537},
      {"<GR>5</GR>", 6, "*", "*", 1},
  };
  for (const auto& c : cases) {
    // Adds DF 0 unless the case sets DF itself.
    std::string extra = c.extra.find("<DF>") == std::string::npos ? c.extra + "<DF>0</DF>" : c.extra;
    std::string answer =
        R"(<X_GET_AD_INFO_LIST_RESPONSE result="Success" docver="1.2"><AD ID="9"><FV>2</FV><S>10</S><FT>mp4</FT><RL><U>http://x/a</U></RL><AV>3</AV><AT>1</AT><UT>1</UT><CH>*</CH><MX>*</MX><G>*</G><LT>*</LT><L start="2020-01-01 00:00:00" end="2030-01-01 00:00:00"/><DU>30</DU><PDU>5</PDU><W>1</W><TID>0</TID>)" +
        extra + "</AD></X_GET_AD_INFO_LIST_RESPONSE>";
    ASSERT_EQ(up.ParseInfoList(answer), 0) << c.extra;
    // Nothing is queued without a download manager; the record keeps what
    // was read.
    up.ParseInfoListResult();
    ASSERT_EQ(up.CurrentList().size(), 1u);
    const _tagAdFileInfo& ad = up.CurrentList()[0];
    EXPECT_EQ(ad.nGender, c.gender) << c.extra;
    EXPECT_EQ(ad.strAge, c.age) << c.extra;
    EXPECT_EQ(ad.strAffiliateID, c.affiliate) << c.extra;
    EXPECT_EQ(ad.nUsageType, c.usage) << c.extra;
    EXPECT_EQ(ad.nStatus, AD_ITEM_FAILED);
    EXPECT_EQ(ad.setGroups, (std::set<std::uint32_t>{0xFFFFFFFFu}));
    // Next case starts from an empty current list.
    ASSERT_EQ(up.ParseVersionList(R"(<X_GET_AD_VERSION_LIST_RESPONSE result="Success" docver="1.2" version="2026-12-01 00:00:00" type="FULL"/>)"), 0);
    up.ParseVersionListResult();
  }
}

TEST_F(AdStore, AnExpiredAdThatIsNotStoredIsNotDownloaded) {
  // Ad 1's period ends before the injected clock's time, so it is dropped before any download.
  // Every ad kept is then stored, and the type record is written.
  fake_ = std::make_unique<ServiceFake>(Scenario(
      kVersions, Ad(1, R"("/files/1.ad")", "\"auto\"", R"(, "L": ["2020-01-01 00:00:00", "2021-01-01 00:00:00"])") +
                     "," + Ad(2, R"("/files/2.ad")", "\"auto\"")));
  Harness<CADSFileUpdater> h(*fake_, data_, &now_);
  h.Cycle();
  ASSERT_EQ(h.up().CurrentList().size(), 1u);
  EXPECT_EQ(h.up().CurrentList()[0].nFileID, 2u);
  EXPECT_EQ(Gets("/files/1.ad"), 0);
  // Every listed ad that is kept is stored: the type record is written.
  EXPECT_EQ(Sql("select TypeName from File_Type where Type_ID=3;"), "ADVERTISEMENT");
}

TEST_F(AdStore, TemplatesAreStoredCappedAndRemoved) {
  fake_ = std::make_unique<ServiceFake>(Scenario(kVersions, ""));
  {
    Harness<CADTemplateUpdater> h(*fake_, data_, &now_);
    h.Cycle();
    // R 999999 is held at 172800 seconds.
    EXPECT_EQ(h.up().TypeInfo().nRequestInterval, 172800u);  // 999999 capped
    ASSERT_EQ(h.up().CurrentList().size(), 1u);
    EXPECT_EQ(h.up().CurrentList()[0].nStatus, TEMPLATE_STORED);
  }
  auto info = fake_->Route("tmp_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].problems.empty()) << info[0].problems[0];
  EXPECT_EQ(Sql("select id, version, content from AdTemplate;"), "7|3|<html><body>{AD}</body></html>");
  EXPECT_EQ(Sql("select RequestInterval from File_Type where Type_ID=5;"), "172800");
  EXPECT_TRUE(LeftFiles().empty());

  // After a restart the stored template counts; a list without it deletes
  // it from the store.
  fake_->SetScenario(R"({"tmp_versions": {"version": "2026-12-05 00:00:00", "R": 60, "templates": []}})");
  now_ += 172800;
  Harness<CADTemplateUpdater> h(*fake_, data_, &now_);
  ASSERT_EQ(h.up().CurrentList().size(), 1u);
  h.Cycle();
  EXPECT_EQ(Sql("select count(*) from AdTemplate;"), "0");
  EXPECT_EQ(Count("tmp_info"), 1);
}

TEST_F(AdStore, TemplateWithAWrongDigestIsNotStoredAndEmptyAnswersBackOff) {
  fake_ = std::make_unique<ServiceFake>(R"({"tmp_versions": {"version": "2026-12-01 00:00:00", "R": 60, "templates": [[7, 3]]},
      "tmp_info": {"templates": {"7": {"U": "/files/t7.adt", "V": 3, "C": "wrong"}}},
      "files": {"/files/t7.adt": {"text": "<html/>"}}})");
  Harness<CADTemplateUpdater> h(*fake_, data_, &now_);
  h.Cycle();
  EXPECT_EQ(h.up().CurrentList()[0].nStatus, TEMPLATE_FAILED);
  EXPECT_EQ(Sql("select count(*) from AdTemplate;"), "0");
  // An empty answer: the template updater backs off (the ad updater does
  // not).
  fake_->SetScenario(R"({"tmp_versions": {"body_text": ""}})");
  now_ += 60;
  h.Cycle(false);
  EXPECT_EQ(h.up().BackOff(), 2u);
}
