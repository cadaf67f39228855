// The targeting query over one fixture database (ads.sql, made with the
// sqlite3 program), the ad lists, play history, templates, the answers of
// an unopened store, the store lock across threads and SQLite's busy code
// reaching the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ads/store/db_operator.h"
#include "ads/store/store_internal.h"
#include "common/fake_process.h"
#include "common/test_util.h"
#include "store_test_util.h"

namespace {

using qeb::test::MakeFixture;
using qeb::test::SampleAd;
using qeb::test::Sqlite;
using qeb::test::TempDir;

// Set as the store's current time, so each ad's start and end columns are compared with a fixed
// moment.
constexpr std::int64_t kNow = 1800000000;  // the clock ads.sql was written for

class AdsFixture : public ::testing::Test {
 protected:
  // The clock seam is set before the fixture file is written and the store opened. TearDown
  // restores the seams so later tests do not see the fixed clock.
  void SetUp() override {
    qeb::store::Seams().now = [] { return kNow; };
    MakeFixture(db(), "ads.sql");
    // Initialize returns 0 on success and opens the QEB file inside dir_, which db() names and
    // MakeFixture filled.
    ASSERT_EQ(store_.Initialize(dir_.path().c_str(), "UserData", false), 0u);
  }
  void TearDown() override { qeb::store::ResetSeams(); }
  std::string db() const { return dir_.file("QEB"); }

  // The defaults form the plain request whose answer is kBase.
  struct Request {
    EGENDER gender = 1;
    std::string language;
    std::set<unsigned> groups;
    std::string extension;
    int extensionMode = 2;
    unsigned usage = 1;
    unsigned appType = 0;
  };
  // GetAdList hands back heap records the caller owns. Ids turns them into their file ids, deletes
  // each record, and passes the return code out through rc when asked.
  std::set<unsigned> Ids(const Request& r, unsigned* rc = nullptr) {
    std::set<_tagAdFileInfo*> out;
    unsigned result = store_.GetAdList(r.gender, r.language, r.groups, r.extension,
                                       r.extensionMode, r.usage, r.appType, out);
    if (rc != nullptr) *rc = result;
    std::set<unsigned> ids;
    for (_tagAdFileInfo* ad : out) {
      ids.insert(ad->nFileID);
      delete ad;
    }
    return ids;
  }
  // A full .dump of the file, compared before and after to prove that reads leave every row
  // unchanged.
  std::string Everything() {
    return Sqlite(db(), ".dump");
  }
  TempDir dir_;
  // Built for eDBQEB but not usable until SetUp calls Initialize.
  CDBOperator store_{eDBQEB};
};

// Ads of ads.sql that a plain request (gender 1, usage 1, application 0,
// no language, groups or extension) lists: window open now (2 starts and 3
// ends exactly now), complete, of the advertisement type, of usage 1, 0
// or 3, without a template or with a stored one.
const std::set<unsigned> kBase = {1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 17, 18, 21, 23, 24};

// Both helpers take the set by value and return the changed copy, so kBase itself is never
// modified.
std::set<unsigned> Without(std::set<unsigned> s, std::initializer_list<unsigned> drop) {
  for (unsigned d : drop) s.erase(d);
  return s;
}
std::set<unsigned> With(std::set<unsigned> s, std::initializer_list<unsigned> add) {
  s.insert(add);
  return s;
}

// Each case changes one field of the plain request, and every call must return 0, even when
// nothing matches. Hostile language and extension strings are matched as plain text: the language
// case still finds every-language ads, and the extension case finds none.
TEST_F(AdsFixture, TargetingCases) {
  struct Case {
    const char* what;
    std::function<void(Request&)> set;
    std::set<unsigned> expected;
  } cases[] = {
      {"plain request", [](Request&) {}, kBase},
      {"usage 0: everything below 65535, no default ads", [](Request& r) { r.usage = 0; },
       With(kBase, {16, 19})},
      {"usage 2", [](Request& r) { r.usage = 2; }, {16, 17, 18}},
      {"usage 70000 counts as 65534", [](Request& r) { r.usage = 70000; }, {17, 18, 19}},
      {"usage 65536 stays itself", [](Request& r) { r.usage = 65536; }, {17, 18}},
      {"language de: de and * ads", [](Request& r) { r.language = "de"; }, Without(kBase, {7})},
      {"groups 5 and 7: those and every-group ads", [](Request& r) { r.groups = {5, 7}; },
       Without(kBase, {9})},
      {"group 0xFFFFFFFF is the every-group entry",
       [](Request& r) { r.groups = {0xFFFFFFFFu}; }, Without(kBase, {8, 9, 10})},
      {"gender 2: stored 6 and 2, not 3", [](Request& r) { r.gender = 2; }, Without(kBase, {11})},
      {"gender 0 matches nothing", [](Request& r) { r.gender = 0; }, {}},
      {"extension begins with mp", [](Request& r) { r.extension = "mp"; r.extensionMode = 0; },
       {23}},
      {"extension does not begin with mp",
       [](Request& r) { r.extension = "mp"; r.extensionMode = 1; }, Without(kBase, {23})},
      {"extension * is no condition", [](Request& r) { r.extension = "*"; r.extensionMode = 0; },
       kBase},
      {"other extension modes are no condition",
       [](Request& r) { r.extension = "mp"; r.extensionMode = 5; }, kBase},
      {"an extension's _ is a letter, not a wildcard",
       [](Request& r) { r.extension = "_av"; r.extensionMode = 0; }, {}},
      {"an extension's % is a letter, not a wildcard",
       [](Request& r) { r.extension = "%"; r.extensionMode = 0; }, {}},
      {"application 7 adds its own ads", [](Request& r) { r.appType = 7; }, With(kBase, {22})},
      {"hostile language matches only every-language ads",
       [](Request& r) { r.language = "x' OR '1'='1"; }, Without(kBase, {6, 7})},
      {"hostile extension", [](Request& r) { r.extension = "' OR 1=1 --"; r.extensionMode = 0; },
       {}},
  };
  // The dump is taken once before all cases and compared after them, so a write by any query fails
  // the test.
  std::string before = Everything();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r;
    c.set(r);
    // rc starts at 99, so the check below passes only if GetAdList actually wrote 0.
    unsigned rc = 99;
    EXPECT_EQ(Ids(r, &rc), c.expected);
    EXPECT_EQ(rc, 0u);
  }
  EXPECT_EQ(Everything(), before);  // reading changed no row
}

TEST_F(AdsFixture, AdsWithoutATemplateNeedNoTemplateRow) {
  // Only ads that name a template may depend on a template row; emptying the table must leave
  // every other ad listed.
  Sqlite(db(), "delete from AdTemplate;");
  // Ad 21 names template 60, which is gone; the others name none.
  EXPECT_EQ(Ids(Request()), Without(kBase, {21}));
  // Ad 20 names template 50. It is missing from kBase for lack of that row, and now it appears.
  Sqlite(db(), "insert into AdTemplate values (50, 1, 'fifty');");
  EXPECT_EQ(Ids(Request()), With(Without(kBase, {21}), {20}));
}

// Group ids travel as signed 32-bit numbers in both directions, so ids
// above 2^31 match what a save stored.
TEST_F(AdsFixture, GroupIdsAboveTwoToTheThirtyOne) {
  // SampleAd builds a complete ad with the given id. Its groups are replaced and its languages
  // cleared, so only the high group id decides whether it matches.
  _tagAdFileInfo ad = SampleAd(40);
  ad.setGroups = {0x80000000u};
  ad.setLanguages.clear();
  // Starting exactly now puts the ad inside its window, like ad 2 in the fixture.
  ad.nStartTime = static_cast<std::uint64_t>(kNow);
  ASSERT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITHOUT_CONTENT, nullptr), 0u);
  Request r;
  // Gender 2 drops ad 11, and a group outside the fixture's own drops ads 8 to 10. So the only
  // change the new group can make is ad 40.
  r.gender = 2;
  r.groups = {0x80000000u};
  EXPECT_EQ(Ids(r), With(Without(kBase, {8, 9, 10, 11}), {40}));
  // One below the stored id must not match ad 40.
  r.groups = {0x7FFFFFFFu};
  EXPECT_EQ(Ids(r), Without(kBase, {8, 9, 10, 11}));
}

TEST_F(AdsFixture, ListedRecordsAreComplete) {
  std::set<_tagAdFileInfo*> out;
  _tagAdFileInfo* stale = nullptr;
  out.insert(stale);  // emptied first, not deleted
  Request r;
  r.groups = {7};
  // Group 7 lets ad 10 in. The out set, holding its null entry, goes straight to GetAdList.
  ASSERT_EQ(store_.GetAdList(1, "", r.groups, "", 2, 1, 0, out), 0u);
  _tagAdFileInfo* ten = nullptr;
  for (_tagAdFileInfo* ad : out)
    if (ad->nFileID == 10) ten = ad;
  ASSERT_NE(ten, nullptr);
  // Type, groups, languages, urls, click url, duration, start, size and checksum are all filled
  // from the fixture, so a listed record needs no further read.
  EXPECT_EQ(ten->nTypeID, 3u);
  EXPECT_EQ(ten->setGroups, (std::set<std::uint32_t>{7, 9}));
  EXPECT_EQ(ten->setLanguages, (std::set<std::string>{"*"}));
  EXPECT_EQ(ten->setUrls, (std::set<std::string>{"http://files.example/ad10.wmv"}));
  EXPECT_EQ(ten->strClickURL, "http://click.example/10");
  EXPECT_EQ(ten->nDuration, 20u);
  EXPECT_EQ(ten->nStartTime, static_cast<std::uint64_t>(kNow - 100));
  EXPECT_EQ(ten->nFileSize, 110u);
  EXPECT_EQ(ten->strChecksum, "sum10");
  // The records belong to the caller to free.
  for (_tagAdFileInfo* ad : out) delete ad;
}

TEST_F(AdsFixture, FullAdList) {
  std::map<unsigned, _tagAdFileInfo*> all;
  // Argument 0 lists all 27 ad rows; a non-zero argument filters the list, and 3 gives only ads 13
  // and 27.
  ASSERT_EQ(store_.GetAdFileList(0, all), 0u);
  EXPECT_EQ(all.size(), 27u);
  // Ad 1 stores the every-group entry 0xFFFFFFFF, and its url index starts at 0.
  EXPECT_EQ(all[1]->setGroups, (std::set<std::uint32_t>{0xFFFFFFFFu}));
  EXPECT_EQ(all[1]->nUrlIndex, 0u);
  // The map holds heap records that the caller deletes.
  for (auto& [id, ad] : all) delete ad;
  std::map<unsigned, _tagAdFileInfo*> storing;
  ASSERT_EQ(store_.GetAdFileList(3, storing), 0u);
  ASSERT_EQ(storing.size(), 2u);
  EXPECT_EQ(storing.begin()->first, 13u);
  EXPECT_EQ(storing.rbegin()->first, 27u);
  for (auto& [id, ad] : storing) delete ad;
}

TEST_F(AdsFixture, PlayHistory) {
  unsigned count = 99;
  // A second play of the same ad in the same second is refused with 1009, and the dump below shows
  // no row was stored for it.
  EXPECT_EQ(store_.AddAdFilePlaycountInfo(1, 1000), 0u);
  EXPECT_EQ(store_.AddAdFilePlaycountInfo(1, 1000), 1009u);  // same second
  EXPECT_EQ(store_.AddAdFilePlaycountInfo(1, 1001), 0u);
  EXPECT_EQ(store_.AddAdFilePlaycountInfo(1, 2000), 0u);
  EXPECT_EQ(store_.AddAdFilePlaycountInfo(2, 1000), 0u);  // another ad, same second
  EXPECT_EQ(Sqlite(db(), "select file_id, playedtime from ad_Playcount order by 1, 2;"),
            "1|1000\n1|1001\n1|2000\n2|1000\n");

  // The total counts every stored play of ad 1: 1000, 1001 and 2000.
  ASSERT_EQ(store_.GetAdFilePlaycountInfoTotal(1, count), 0u);
  EXPECT_EQ(count, 3u);
  struct Since {
    unsigned long long since;
    unsigned count;
  } sinces[] = {{0, 3}, {999, 3}, {1000, 2}, {1001, 1}, {2000, 0}};
  // The count covers plays strictly after since: 1000 leaves 1001 and 2000, and 2000 leaves none.
  for (const Since& s : sinces) {
    ASSERT_EQ(store_.GetAdFilePlaycountInfoItem(1, s.since, count), 0u);
    EXPECT_EQ(count, s.count) << s.since;
  }

  // Oldest first.
  ASSERT_EQ(store_.DeleteAdFilePlaycountInfo(1, 2), 0u);
  // Deleting 2 removed ad 1's two oldest plays and left ad 2's play alone.
  EXPECT_EQ(Sqlite(db(), "select file_id, playedtime from ad_Playcount order by 1, 2;"),
            "1|2000\n2|1000\n");
  // Asking to delete more plays than exist (50) removes the ones there are and still returns 0.
  ASSERT_EQ(store_.DeleteAdFilePlaycountInfo(1, 50), 0u);
  ASSERT_EQ(store_.GetAdFilePlaycountInfoTotal(1, count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Sqlite(db(), "select count(*) from ad_Playcount;"), "1\n");

  // The running total is separate.
  ASSERT_EQ(store_.IncreaseAdCount(1), 0u);
  EXPECT_EQ(store_.IncreaseAdCount(999), 0u);  // no such ad: nothing to do
  // The result 3 after one increase means the fixture stored 2. The count moves without any
  // ad_Playcount row.
  EXPECT_EQ(Sqlite(db(), "select PlayedCount from AdFile_Info where file_id = 1;"), "3\n");
}

TEST_F(AdsFixture, Templates) {
  _tagADTemplateInfo t;
  t.nID = 61;
  t.nVersion = 1;
  t.strContent = "<html>it's \"quoted\"</html>";
  // Content holding both kinds of quote must save without error.
  ASSERT_EQ(store_.UpdateAdTemplate(t, true), 0u);
  t.nVersion = 2;
  t.strContent = "<html>v2</html>";
  ASSERT_EQ(store_.UpdateAdTemplate(t, true), 0u);  // replaces
  // Template 60 comes from the fixture with version 2.
  EXPECT_EQ(Sqlite(db(), "select id, version, content from AdTemplate order by id;"),
            "60|2|<html>sixty</html>\n61|2|<html>v2</html>\n");

  // out starts with three entries, and the single result below shows GetAdTemplate clears it
  // before filling.
  std::vector<_tagADTemplateInfo> out(3);
  ASSERT_EQ(store_.GetAdTemplate(out, true, 61), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].nID, 61u);
  EXPECT_EQ(out[0].nVersion, 2u);
  EXPECT_EQ(out[0].strContent, "<html>v2</html>");
  // An unknown id gives an empty list and still returns 0.
  ASSERT_EQ(store_.GetAdTemplate(out, true, 62), 0u);
  EXPECT_TRUE(out.empty());
  // With false, every template is listed (60 and 61) and strContent stays empty.
  ASSERT_EQ(store_.GetAdTemplate(out, false, 0), 0u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].nID, 61u);
  EXPECT_EQ(out[1].nVersion, 2u);
  EXPECT_EQ(out[1].strContent, "");

  // UpdateAdTemplate with false removes template 61, leaving only 60.
  ASSERT_EQ(store_.UpdateAdTemplate(t, false), 0u);
  EXPECT_EQ(Sqlite(db(), "select id from AdTemplate;"), "60\n");
}

// A store that was never initialised answers each of the 18 calls with 1004. It never enters the
// lock, and GetFileContent clears the data pointer.
TEST(UnopenedStore, EveryOperationAnswers1004) {
  CDBOperator store(eDBQEB);
  std::atomic<int> locked{0};
  // The lock seam counts entries; 0 at the end shows the open check comes before the lock.
  qeb::store::Seams().insideLock = [&] { locked++; };
  _tagAdFileInfo ad = SampleAd(1);
  _tagFileTypeInfo type;
  _tagADTemplateInfo tmpl;
  std::map<unsigned, _tagFileTypeInfo*> types;
  std::map<unsigned, _tagAdFileInfo*> ads;
  std::set<_tagAdFileInfo*> list;
  std::vector<_tagADTemplateInfo> templates;
  std::string url;
  unsigned n = 0;
  // A non-null marker, so clearing it to nullptr is visible.
  char* data = reinterpret_cast<char*>(0x1);
  std::vector<std::function<unsigned()>> ops = {
      [&] { return store.SaveAdFileInfo(&ad, 1, nullptr); },
      [&] { return store.SaveAdFileInfo(nullptr, 1, nullptr); },
      [&] { return store.GetFileContent(1, 0, data, n); },
      [&] { return store.RemoveAdFileInfo({1}); },
      [&] { return store.SaveFileTypeInfo(&type); },
      [&] { return store.GetAllFileTypes(types); },
      [&] { return store.GetFileIDRemoteUrl(1, url); },
      [&] { return store.GetDefaultFileID(n, true, 0); },
      [&] { return store.GetAdList(1, "de", {1}, "wmv", 0, 1, 0, list); },
      [&] { return store.GetAdFileList(0, ads); },
      [&] { return store.GetAdFileInfo(1, ad); },
      [&] { return store.IncreaseAdCount(1); },
      [&] { return store.AddAdFilePlaycountInfo(1, 5); },
      [&] { return store.DeleteAdFilePlaycountInfo(1, 5); },
      [&] { return store.GetAdFilePlaycountInfoTotal(1, n); },
      [&] { return store.GetAdFilePlaycountInfoItem(1, 5, n); },
      [&] { return store.GetAdTemplate(templates, true, 1); },
      [&] { return store.UpdateAdTemplate(tmpl, true); },
  };
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(ops[i](), 1004u) << "operation " << i;
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(locked.load(), 0);
  // This test has no fixture TearDown, so it restores the seams itself.
  qeb::store::ResetSeams();
}

// Two store objects share one file, each on its own thread. The seam runs inside the store lock
// and sees inside above 0 if both threads are in at once.
TEST(StoreLock, TwoStoresOnTwoThreadsNeverOverlap) {
  TempDir dir;
  CDBOperator a(eDBQEB);
  CDBOperator b(eDBQEB);
  ASSERT_EQ(a.Initialize(dir.path().c_str(), "UserData", false), 0u);
  ASSERT_EQ(b.Initialize(dir.path().c_str(), "UserData", false), 0u);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entered{0};
  qeb::store::Seams().insideLock = [&] {
    if (inside.fetch_add(1) != 0) overlaps++;
    entered++;
    // yield widens the window in which an overlap could be seen.
    std::this_thread::yield();
    inside.fetch_sub(1);
  };
  // Three locked calls per pass and 40 passes per thread give the 240 entries checked below.
  auto work = [](CDBOperator& store, unsigned base) {
    for (unsigned i = 0; i < 40; ++i) {
      _tagAdFileInfo ad = SampleAd(base + i);
      EXPECT_EQ(store.SaveAdFileInfo(&ad, SAVE_AD_WITHOUT_CONTENT, nullptr), 0u);
      EXPECT_EQ(store.AddAdFilePlaycountInfo(base + i, 1700000000), 0u);
      std::set<_tagAdFileInfo*> out;
      EXPECT_EQ(store.GetAdList(1, "", {}, "", 2, 0, 0, out), 0u);
      for (auto* p : out) delete p;
    }
  };
  // Bases 1000 and 2000 keep the two threads' ids apart, so 80 ads and 80 plays must all be
  // stored.
  std::thread ta(work, std::ref(a), 1000);
  std::thread tb(work, std::ref(b), 2000);
  ta.join();
  tb.join();
  // The seam holds references to this test's counters, so it is reset after both threads finish
  // and while the counters still exist.
  qeb::store::ResetSeams();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(entered.load(), 2 * 40 * 3);
  EXPECT_EQ(Sqlite(dir.file("QEB"), "select count(*) from AdFile_Info; select count(*) from "
                                    "ad_Playcount;"),
            "80\n80\n");
}

// Another process holds an exclusive lock on the file. Reads and writes must return SQLite's busy
// code 5 and leave no row behind.
TEST(StoreBusy, AnotherProcessesLockGivesBusyAndChangesNothing) {
  TempDir dir;
  CDBOperator store(eDBQEB);
  ASSERT_EQ(store.Initialize(dir.path().c_str(), "UserData", false), 0u);
  _tagAdFileInfo ad = SampleAd(1);
  ASSERT_EQ(store.SaveAdFileInfo(&ad, SAVE_AD_WITHOUT_CONTENT, nullptr), 0u);
  // A 100 ms wait keeps each blocked call short.
  qeb::store::Seams().busyTimeoutMs = 100;
  {
    // FakeProcess starts hold_lock.py and waits up to 30 seconds for its LOCKED line. Leaving the
    // block releases the lock, as the later successful call shows.
    qeb::test::FakeProcess holder(
        {"/usr/bin/python3", qeb::test::SourcePath("tests/ads/store/hold_lock.py"),
         dir.file("QEB"), "exclusive"},
        [](const std::string& out) { return qeb::test::HasLine(out, "LOCKED"); },
        std::chrono::seconds(30));
    ASSERT_TRUE(qeb::test::HasLine(holder.Output(), "LOCKED"));
    unsigned count = 0;
    _tagAdFileInfo back;
    // Reads fail with 5 as well as writes, under an exclusive lock.
    EXPECT_EQ(store.AddAdFilePlaycountInfo(1, 5), 5u);
    EXPECT_EQ(store.GetAdFileInfo(1, back), 5u);
    EXPECT_EQ(store.GetAdFilePlaycountInfoTotal(1, count), 5u);
  }
  qeb::store::ResetSeams();
  // With the lock gone, the same play is stored. The blocked attempt left nothing, so the count is
  // 1.
  EXPECT_EQ(store.AddAdFilePlaycountInfo(1, 5), 0u);
  EXPECT_EQ(Sqlite(dir.file("QEB"), "select count(*) from ad_Playcount;"), "1\n");
}

}  // namespace
