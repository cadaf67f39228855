// Writing advertisements: the columns each field lands in, the three save
// modes, content in 64 KiB segments read back by the segment reader,
// removal, file types and the default ads. What was written is read back
// with the sqlite3 program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "ads/store/db_operator.h"
#include "ads/store/store_internal.h"
#include "common/test_util.h"
#include "store_test_util.h"

namespace {

using qeb::test::MakeFixture;
using qeb::test::ReadContent;
using qeb::test::SampleAd;
using qeb::test::Sqlite;
using qeb::test::TempDir;

// Fixture for the storage tests: each test gets its own temporary folder and a store opened on its
// QEB file before the test body runs. Results are checked by reading the file with the sqlite3
// program rather than only through the store.
class StorageTest : public ::testing::Test {
 protected:
  // An ASSERT here aborts the test, so no test body runs against a store that failed to open.
  void SetUp() override {
    ASSERT_EQ(store_.Initialize(dir_.path().c_str(), "UserData", false), 0u);
  }
  // Clears any hook or timeout that a test set through Seams(), so it cannot leak into the next
  // test.
  void TearDown() override { qeb::store::ResetSeams(); }
  std::string db() const { return dir_.file("QEB"); }
  // A content file of n bytes whose bytes differ from segment to segment.
  std::string ContentFile(std::size_t n, unsigned seed = 1) {
    std::string bytes(n, '\0');
    unsigned x = seed;
    for (std::size_t i = 0; i < n; ++i) {
      // A linear congruential step with unsigned wraparound. For seed 1 the first state is
      // 1103515245 + 12345 = 1103527590.
      x = x * 1103515245u + 12345u;
      // Keeps only the low 8 bits of the state shifted right by 16. For the first state above,
      // 1103527590 >> 16 is 16838, which gives the byte 198 (0xC6).
      bytes[i] = static_cast<char>(x >> 16);
    }
    // The name carries both size and seed, so calls with a different size or seed get different
    // files. A repeated pair rewrites the same file with the same bytes.
    std::string path = dir_.file("content" + std::to_string(n) + "_" + std::to_string(seed));
    qeb::test::WriteFile(path, bytes);
    return path;
  }
  // Lists every table in a fixed order, with blobs as hex text. Comparing two dumps therefore
  // shows whether a call changed anything anywhere.
  std::string Dump() {
    return Sqlite(db(),
                  "select * from AdFile_Info order by file_id; select * from File_Info order by "
                  "file_id; select file_id, segment_id, SIZE, hex(segment) from file_content "
                  "order by 1, 2; select * from file_url order by 1, 2; select * from ad_Group "
                  "order by 1, 2; select * from ad_Language order by 1, 2; select * from "
                  "ad_Playcount order by 1, 2; select * from File_Type order by 1;");
  }
  TempDir dir_;
  // Declared after dir_, so the folder exists when the store is built and is removed only after
  // the store is destroyed.
  CDBOperator store_{eDBQEB};
};

TEST_F(StorageTest, EveryFieldLandsInItsColumn) {
  _tagAdFileInfo ad = SampleAd(7);
  // This mode writes the AdFile_Info and File_Info rows plus the url, group and language rows, but
  // no content.
  ASSERT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITHOUT_CONTENT, nullptr), 0u);
  // Column order as the table descriptions list it.
  EXPECT_EQ(Sqlite(db(), "select * from AdFile_Info;"),
            "7|1000|4000000000|30|1;2-4|407|307|1|0|2/60|http://click.example/7|507|0|6|aff7|2|"
            "18-30|2|1\n");
  // The file name, extension, checksum and sizes come from SampleAd(7). MaxSegSize is 65536, the
  // segment size used by the content tests below.
  EXPECT_EQ(Sqlite(db(), "select * from File_Info;"),
            "7|3|file7.wmv|207|65536|wmv|sum7|4|5000000007|107\n");
  EXPECT_EQ(Sqlite(db(), "select * from file_url order by Url;"),
            "7|http://files.example/7/a|0\n7|http://files.example/7/b|0\n");
  EXPECT_EQ(Sqlite(db(), "select * from ad_Group order by GroupID;"), "7|5\n7|7\n");
  EXPECT_EQ(Sqlite(db(), "select * from ad_Language order by langauge;"), "7|de\n7|en\n");

  // And back through the store, field for field.
  _tagAdFileInfo back;
  ASSERT_EQ(store_.GetAdFileInfo(7, back), 0u);
  _tagAdFileInfo expected = ad;
  expected.strLocalFile.clear();
  EXPECT_EQ(back.nFileID, 7u);
  EXPECT_EQ(back.nFileVersion, expected.nFileVersion);
  EXPECT_EQ(back.nTypeID, 3u);
  EXPECT_EQ(back.nFileSize, expected.nFileSize);
  EXPECT_EQ(back.strFileName, expected.strFileName);
  EXPECT_EQ(back.strExtension, expected.strExtension);
  EXPECT_EQ(back.strChecksum, expected.strChecksum);
  EXPECT_EQ(back.nStatus, expected.nStatus);
  EXPECT_EQ(back.nDownloadTime, expected.nDownloadTime);
  EXPECT_EQ(back.setUrls, expected.setUrls);
  EXPECT_EQ(back.nAdVersion, expected.nAdVersion);
  EXPECT_EQ(back.nAppType, expected.nAppType);
  EXPECT_EQ(back.nUsageType, expected.nUsageType);
  EXPECT_EQ(back.strChannels, expected.strChannels);
  EXPECT_EQ(back.strTimesRules, expected.strTimesRules);
  EXPECT_EQ(back.strClickURL, expected.strClickURL);
  EXPECT_EQ(back.setGroups, expected.setGroups);
  EXPECT_EQ(back.setLanguages, expected.setLanguages);
  EXPECT_EQ(back.nStartTime, expected.nStartTime);
  EXPECT_EQ(back.nEndTime, expected.nEndTime);
  EXPECT_EQ(back.nDuration, expected.nDuration);
  EXPECT_EQ(back.nPlayedCount, expected.nPlayedCount);
  EXPECT_EQ(back.nCPM, expected.nCPM);
  EXPECT_EQ(back.nAdTemplateID, expected.nAdTemplateID);
  EXPECT_EQ(back.nPreDuration, expected.nPreDuration);
  EXPECT_EQ(back.strAffiliateID, expected.strAffiliateID);
  EXPECT_EQ(back.nCmd, expected.nCmd);
  EXPECT_EQ(back.strAge, expected.strAge);
  EXPECT_EQ(back.nGender, expected.nGender);
  EXPECT_EQ(back.nStopOnClick, expected.nStopOnClick);

  // An id that was never saved answers 1006.
  EXPECT_EQ(store_.GetAdFileInfo(8, back), 1006u);
}

TEST_F(StorageTest, EmptySetsStoreTheWildcardsAndGroupsAreSigned32Bit) {
  _tagAdFileInfo plain = SampleAd(1);
  plain.setGroups.clear();
  plain.setLanguages.clear();
  // With both sets empty, one wildcard row is still written for each: -1 for groups and "*" for
  // languages.
  ASSERT_EQ(store_.SaveAdFileInfo(&plain, SAVE_AD_METADATA, nullptr), 0u);
  EXPECT_EQ(Sqlite(db(), "select GroupID from ad_Group where file_id = 1;"), "-1\n");
  EXPECT_EQ(Sqlite(db(), "select langauge from ad_Language where file_id = 1;"), "*\n");

  // The rule parser's "every group" (0xFFFFFFFF) is the same stored -1;
  // ids above 2^31 keep their bits.
  _tagAdFileInfo wide = SampleAd(2);
  // As signed 32-bit values these are -1, -2147483648 and 3. In ascending SQL order they read
  // -2147483648, -1, 3.
  wide.setGroups = {0xFFFFFFFFu, 0x80000000u, 3};
  ASSERT_EQ(store_.SaveAdFileInfo(&wide, SAVE_AD_WITHOUT_CONTENT, nullptr), 0u);
  EXPECT_EQ(Sqlite(db(), "select GroupID from ad_Group where file_id = 2 order by GroupID;"),
            "-2147483648\n-1\n3\n");
  _tagAdFileInfo back;
  ASSERT_EQ(store_.GetAdFileInfo(2, back), 0u);
  // Reading back restores the unsigned values, so the wildcard group comes back as 0xFFFFFFFF.
  EXPECT_EQ(back.setGroups, (std::set<std::uint32_t>{3, 0x80000000u, 0xFFFFFFFFu}));
}

TEST_F(StorageTest, MetadataSaveKeepsThePlayCountWhileTheRulesStay) {
  struct Case {
    const char* what;
    bool fileRow;           // saved with a file row first
    const char* rules;      // rules of the second save
    unsigned givenCount;
    unsigned storedCount;   // expected after the second save
  } cases[] = {
      {"same rules keep the count", true, "2/60", 1, 407},
      {"changed rules take the given count", true, "3/60", 1, 1},
      {"no file row: no stored rules to compare", false, "2/60", 1, 1},
  };
  // Incremented before use, so the cases use the fresh ids 41, 42 and 43.
  unsigned id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    _tagAdFileInfo first = SampleAd(id);
    first.nPlayedCount = 407;
    // Only the first and second cases save a File_Info row here; the third saves metadata alone.
    ASSERT_EQ(store_.SaveAdFileInfo(&first, c.fileRow ? SAVE_AD_WITHOUT_CONTENT : SAVE_AD_METADATA,
                                    nullptr),
              0u);
    _tagAdFileInfo second = SampleAd(id);
    // "2/60" is SampleAd's own rule text, as the TimesRules column shows in
    // EveryFieldLandsInItsColumn. Only the first case therefore leaves the rules unchanged.
    second.strTimesRules = c.rules;
    second.nPlayedCount = c.givenCount;
    ASSERT_EQ(store_.SaveAdFileInfo(&second, SAVE_AD_METADATA, nullptr), 0u);
    EXPECT_EQ(Sqlite(db(), "select PlayedCount from AdFile_Info where file_id = " +
                               std::to_string(id) + ";"),
              std::to_string(c.storedCount) + "\n");
  }
}

TEST_F(StorageTest, RefusedSavesWriteNothing) {
  std::string before = Dump();
  _tagAdFileInfo logo = SampleAd(3);
  logo.nTypeID = 2;
  // Type 2 instead of SampleAd's type 3 is refused with 1005, even though the content file exists.
  EXPECT_EQ(store_.SaveAdFileInfo(&logo, SAVE_AD_WITH_CONTENT, ContentFile(10).c_str()), 1005u);
  EXPECT_EQ(store_.SaveAdFileInfo(nullptr, SAVE_AD_METADATA, nullptr), 1001u);
  _tagAdFileInfo ad = SampleAd(3);
  // Content mode needs a path. A missing file or a folder given as the path is refused the same
  // way, with 1001.
  EXPECT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITH_CONTENT, nullptr), 1001u);
  EXPECT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITH_CONTENT, dir_.file("missing").c_str()), 1001u);
  EXPECT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITH_CONTENT, dir_.path().c_str()), 1001u);
  // Unknown modes succeed with 0; the final Dump comparison shows they wrote nothing.
  EXPECT_EQ(store_.SaveAdFileInfo(&ad, 4, nullptr), 0u);  // unknown mode: nothing written
  // Content that cannot be numbered in 16-bit segments (4 GiB, sparse).
  std::string huge = dir_.file("huge");
  int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Extends the file to 0x100000000 bytes without writing any data. That size does not fit a
  // 32-bit unsigned value.
  ASSERT_EQ(::ftruncate(fd, 0x100000000LL), 0);
  ::close(fd);
  EXPECT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITH_CONTENT, huge.c_str()), 1001u);
  // One comparison covers every refused call above.
  EXPECT_EQ(Dump(), before);
}

TEST_F(StorageTest, ContentRoundTripsInSegments) {
  struct Case {
    std::size_t size;
    const char* segments;  // segment_id|SIZE lines seen by sqlite3
  } cases[] = {
      {0, ""},
      {1, "0|1\n"},
      {65535, "0|65535\n"},
      {65536, "0|65536\n"},
      {65537, "0|65536\n1|1\n"},
      {3 * 65536 + 10, "0|65536\n1|65536\n2|65536\n3|10\n"},
  };
  // Incremented before use, so the cases use ids 101 to 106. Each seeds its content file with its
  // id, so the bytes differ between cases.
  unsigned id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ++id;
    std::string path = ContentFile(c.size, id);
    _tagAdFileInfo ad = SampleAd(id);
    ASSERT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITH_CONTENT, path.c_str()), 0u);
    const std::string sid = std::to_string(id);
    EXPECT_EQ(Sqlite(db(), "select segment_id, SIZE from file_content where file_id = " + sid +
                               " order by segment_id;"),
              c.segments);
    // The measured size wins over the record's; status 4 once complete.
    EXPECT_EQ(Sqlite(db(), "select fileSize, MaxSegSize, status from File_Info where file_id = " +
                               sid + ";"),
              (c.size != 0 ? std::to_string(c.size) : std::to_string(ad.nFileSize)) + "|65536|4\n");
    std::string bytes = qeb::test::ReadFile(path);
    unsigned last = 0;
    // last receives the code that ended the read. 1006 matches the answer for a segment past the
    // end in SegmentReaderEdges.
    EXPECT_TRUE(ReadContent(store_, id, &last) == bytes);
    EXPECT_EQ(last, 1006u);
    // sqlite3 sees the same bytes.
    std::string hex = Sqlite(db(), "select group_concat(h, '') from (select hex(segment) h from "
                                   "file_content where file_id = " + sid +
                                       " order by segment_id);");
    std::string want = qeb::test::ToHex(bytes.data(), bytes.size());
    // sqlite3's hex() prints upper-case digits, so the expected text is upper-cased to match.
    for (char& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(hex == want + "\n");
  }

  // A shrinking rewrite leaves no old segment behind.
  std::string small = ContentFile(65536, 77);
  // id still holds 106 from the loop, which stored four segments for 3 * 65536 + 10 bytes. The
  // rewrite must leave only segment 0.
  _tagAdFileInfo ad = SampleAd(id);
  ASSERT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITH_CONTENT, small.c_str()), 0u);
  EXPECT_EQ(Sqlite(db(), "select segment_id, SIZE from file_content where file_id = " +
                             std::to_string(id) + ";"),
            "0|65536\n");
  EXPECT_TRUE(ReadContent(store_, id) == qeb::test::ReadFile(small));
}

// A new version whose file is empty replaces the old content with none,
// whatever size the record announced: nothing of the old bytes is handed
// out as the new version.
TEST_F(StorageTest, AnEmptyNewVersionLeavesNoOldSegment) {
  const std::string empty = ContentFile(0);
  for (unsigned announced : {0u, 212u}) {
    SCOPED_TRACE(announced);
    // Gives ids 30 and 242, so the two rounds do not share rows.
    const unsigned id = 30 + announced;
    const std::string sid = std::to_string(id);
    _tagAdFileInfo ad = SampleAd(id);
    // 70000 bytes split into 65536 + 4464, hence the two rows checked next.
    ASSERT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITH_CONTENT, ContentFile(70000, id).c_str()), 0u);
    ASSERT_EQ(Sqlite(db(), "select count(*) from file_content where file_id = " + sid + ";"), "2\n");
    // A newer version with the announced size of this round.
    ad.nFileVersion += 1;
    ad.nFileSize = announced;
    ASSERT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITH_CONTENT, empty.c_str()), 0u);
    EXPECT_EQ(Sqlite(db(), "select count(*) from file_content where file_id = " + sid + ";"), "0\n");
    // The measured size is 0, so the announced size stays in the record.
    EXPECT_EQ(Sqlite(db(), "select fileSize, status from File_Info where file_id = " + sid + ";"),
              std::to_string(announced) + "|4\n");
    unsigned last = 0;
    EXPECT_EQ(ReadContent(store_, id, &last).size(), 0u);
    EXPECT_EQ(last, 1006u);
  }
}

TEST_F(StorageTest, SegmentReaderEdges) {
  std::string path = ContentFile(70000);
  _tagAdFileInfo ad = SampleAd(5);
  ASSERT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITH_CONTENT, path.c_str()), 0u);
  char* data = nullptr;
  unsigned size = 0;
  // Segment 1 of 70000 bytes holds 70000 - 65536 = 4464 bytes.
  ASSERT_EQ(store_.GetFileContent(5, 1, data, size), 0u);
  EXPECT_EQ(size, 70000u - 65536u);
  // Reading data[size] is only valid because the returned buffer carries one extra zero byte.
  EXPECT_EQ(data[size], '\0');  // one zero byte past the segment
  // The buffer is allocated with new[], so the caller frees it with delete[].
  delete[] data;
  // Past the last segment, also where a 16-bit segment number would
  // wrap round to segment 0.
  for (unsigned segment : {2u, 65536u, 65537u}) {
    // A non-null dummy value, never dereferenced, proves that the call itself sets the pointer to
    // nullptr.
    data = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(store_.GetFileContent(5, segment, data, size), 1006u);
    EXPECT_EQ(data, nullptr);
  }
  EXPECT_EQ(store_.GetFileContent(6, 0, data, size), 1006u);
}

// Content is stored only for a record marked complete.
TEST_F(StorageTest, ContentNeedsStatusFour) {
  _tagAdFileInfo ad = SampleAd(9);
  // Status 1 instead of SampleAd's 4. The save still answers 0, but no content row is written.
  ad.nStatus = 1;
  ASSERT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITH_CONTENT, ContentFile(5).c_str()), 0u);
  EXPECT_EQ(Sqlite(db(), "select count(*) from file_content;"), "0\n");
}

// The last segment number a 32-bit size allows, at an offset past 2^31.
class SegmentStore : public CDBOperator {
 public:
  using CDBOperator::Protected_AddOneRecordToFileContent;
};

TEST(StorageTopSegment, LastSixteenBitSegmentIsStored) {
  TempDir dir;
  SegmentStore store;
  ASSERT_EQ(store.Initialize(dir.path().c_str(), "UserData", false), 0u);
  std::string sparse = dir.file("sparse");
  int fd = ::open(sparse.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  // 65535 * 65536 + 3 = 4294901763, which still fits an unsigned 32-bit size. Segment 65535 starts
  // at offset 4294901760, past 2^31, and holds 3 bytes.
  const off_t size = 65535LL * 65536 + 3;
  // Only the last 3 bytes are written; everything before them is a hole.
  ASSERT_EQ(::pwrite(fd, "xyz", 3, size - 3), 3);
  ::close(fd);
  FILE* f = std::fopen(sparse.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  int id = 9;
  unsigned short segment = 65535;
  unsigned fileSize = static_cast<unsigned>(size);
  // The protected method is reached directly through the using-declaration in SegmentStore, with
  // the highest segment number an unsigned short holds.
  EXPECT_EQ(store.Protected_AddOneRecordToFileContent(id, f, segment, fileSize), 0);
  std::fclose(f);
  // sqlite3 prints the blob as its raw bytes, here the three letters written above.
  EXPECT_EQ(Sqlite(dir.file("QEB"), "select segment_id, SIZE, segment from file_content;"),
            "65535|3|xyz\n");
  char* data = nullptr;
  unsigned got = 0;
  ASSERT_EQ(store.GetFileContent(9, 65535, data, got), 0u);
  EXPECT_EQ(std::string(data, got), "xyz");
  delete[] data;
}

TEST_F(StorageTest, RemovalIsCompleteAndAllOrNothing) {
  for (unsigned id : {1u, 2u, 3u}) {
    _tagAdFileInfo ad = SampleAd(id);
    ASSERT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITH_CONTENT, ContentFile(10, id).c_str()), 0u);
    // Gives each ad a row in ad_Playcount, so removal is checked in every table.
    ASSERT_EQ(store_.AddAdFilePlaycountInfo(id, 1700000000), 0u);
  }
  ASSERT_EQ(store_.RemoveAdFileInfo({1, 3}), 0u);
  const char* left =
      "select (select group_concat(file_id) from AdFile_Info), (select group_concat(file_id) "
      "from File_Info), (select group_concat(distinct file_id) from file_content), (select "
      "group_concat(distinct file_id) from file_url), (select group_concat(distinct file_id) "
      "from ad_Group), (select group_concat(distinct file_id) from ad_Language), (select "
      "group_concat(file_id) from ad_Playcount);";
  // Every table keeps rows only for id 2.
  EXPECT_EQ(Sqlite(db(), left), "2|2|2|2|2|2|2\n");

  // An empty list touches nothing, not even the lock.
  std::atomic<int> locked{0};
  // The hook counts every entry into the store lock.
  qeb::store::Seams().insideLock = [&] { locked++; };
  EXPECT_EQ(store_.RemoveAdFileInfo({}), 0u);
  EXPECT_EQ(locked.load(), 0);
  // Cleared so the later calls in this test run without the counter.
  qeb::store::Seams().insideLock = nullptr;

  // One id that cannot be deleted keeps every listed ad.
  _tagAdFileInfo other = SampleAd(4);
  ASSERT_EQ(store_.SaveAdFileInfo(&other, SAVE_AD_WITHOUT_CONTENT, nullptr), 0u);
  // The trigger aborts any deletion of file_url rows for id 4, making id 4's removal fail partway.
  Sqlite(db(), "CREATE TRIGGER keep4 BEFORE DELETE ON file_url WHEN old.file_id = 4 "
               "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  std::string before = Dump();
  EXPECT_EQ(store_.RemoveAdFileInfo({2, 4}), 19u);  // SQLite's constraint code
  // The unchanged dump shows that id 2's rows, though deletable, were restored along with id 4's.
  EXPECT_EQ(Dump(), before);
}

TEST_F(StorageTest, AFailedSaveChangesNothingAndReleasesTheLock) {
  _tagAdFileInfo ad = SampleAd(12);
  ASSERT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITHOUT_CONTENT, nullptr), 0u);
  // Every insert into ad_Group now aborts. A save of ad 12 therefore fails after its earlier
  // writes, including the changed ClickURL.
  Sqlite(db(), "CREATE TRIGGER full BEFORE INSERT ON ad_Group BEGIN SELECT RAISE(ABORT, 'full'); "
               "END;");
  std::string before = Dump();
  _tagAdFileInfo changed = SampleAd(12);
  changed.strClickURL = "http://changed.example/";
  EXPECT_EQ(store_.SaveAdFileInfo(&changed, SAVE_AD_WITHOUT_CONTENT, nullptr), 19u);
  EXPECT_EQ(Dump(), before);
  // The lock was released: another store object goes on at once.
  CDBOperator other(eDBQEB);
  ASSERT_EQ(other.Initialize(dir_.path().c_str(), "UserData", false), 0u);
  // A second object completes a write right after the failed save.
  EXPECT_EQ(other.IncreaseAdCount(12), 0u);
  // try_lock succeeds only if no thread holds the static lock. It is released again at once.
  EXPECT_TRUE(CDBOperator::m_userLock.try_lock());
  CDBOperator::m_userLock.unlock();
}

TEST_F(StorageTest, FileTypesRoundTrip) {
  _tagFileTypeInfo t;
  t.nTypeID = 3;
  t.strTypeName = "Advertisement";
  // 0x123456789 is 4886718345, above 32 bits, and must survive the round trip.
  t.nVersion = 0x123456789ull;
  t.nRequestInterval = 600;
  t.nLastUpdateTime = -5;
  ASSERT_EQ(store_.SaveFileTypeInfo(&t), 0u);
  t.nTypeID = 9;
  // Type 9 is new; its empty name is stored as empty text, shown as "9||".
  t.strTypeName = "";
  ASSERT_EQ(store_.SaveFileTypeInfo(&t), 0u);
  EXPECT_EQ(Sqlite(db(), "select * from File_Type where Type_ID in (3, 9) order by 1;"),
            "3|Advertisement|600|4886718345|-5\n9||600|4886718345|-5\n");
  EXPECT_EQ(store_.SaveFileTypeInfo(nullptr), 1001u);

  std::map<unsigned, _tagFileTypeInfo*> types;
  // Entry 77 must be gone afterwards. The six entries are the five initial types, with type 3
  // overwritten, plus type 9.
  types[77] = nullptr;  // emptied, not deleted
  ASSERT_EQ(store_.GetAllFileTypes(types), 0u);
  ASSERT_EQ(types.size(), 6u);
  EXPECT_EQ(types[1]->strTypeName, "ChannelPicture");
  EXPECT_EQ(types[1]->nRequestInterval, 86400u);
  EXPECT_EQ(types[3]->nVersion, 0x123456789ull);
  EXPECT_EQ(types[3]->nLastUpdateTime, -5);
  EXPECT_EQ(types[9]->strTypeName, "");
  // The test deletes every returned value, so the caller owns them.
  for (auto& [k, v] : types) delete v;
}

TEST_F(StorageTest, FirstRemoteUrl) {
  _tagAdFileInfo ad = SampleAd(4);
  ASSERT_EQ(store_.SaveAdFileInfo(&ad, SAVE_AD_WITHOUT_CONTENT, nullptr), 0u);
  std::string url;
  ASSERT_EQ(store_.GetFileIDRemoteUrl(4, url), 0u);
  // Which of the ad's URLs comes back is not fixed; it only has to be one of them.
  EXPECT_TRUE(ad.setUrls.count(url) == 1) << url;
  EXPECT_EQ(store_.GetFileIDRemoteUrl(5, url), 1006u);
}

TEST(DefaultAds, PositionExactnessStatusAndTemplates) {
  TempDir dir;
  MakeFixture(dir.file("QEB"), "ads.sql");
  CDBOperator store(eDBQEB);
  ASSERT_EQ(store.Initialize(dir.path().c_str(), "UserData", false), 0u);
  // ads.sql: 14 default start ad, 15 both positions, 26 interstitial,
  // 27 default start ad whose content is still being stored.
  struct Case {
    bool start;
    int exact;
    unsigned rc;
    unsigned id;
  } cases[] = {
      {true, 1, 0, 14}, {true, 0, 0, 14}, {false, 1, 0, 26}, {false, 0, 0, 15},
  };
  for (const Case& c : cases) {
    unsigned id = 0;
    EXPECT_EQ(store.GetDefaultFileID(id, c.start, c.exact), c.rc);
    EXPECT_EQ(id, c.id) << c.start << " " << c.exact;
  }
  // With no template stored at all, ads without a template are still
  // found (they need none).
  Sqlite(dir.file("QEB"), "delete from AdTemplate;");
  unsigned id = 0;
  EXPECT_EQ(store.GetDefaultFileID(id, true, 1), 0u);
  EXPECT_EQ(id, 14u);
  // A default ad that names a missing template is not offered.
  Sqlite(dir.file("QEB"), "update AdFile_Info set adTemplateID = 70 where file_id in (14, 15);");
  // No start ad is left to offer, so the answer is 1006.
  EXPECT_EQ(store.GetDefaultFileID(id, true, 0), 1006u);
  // Ad 26 was not changed, so the other position still finds it.
  EXPECT_EQ(store.GetDefaultFileID(id, false, 0), 0u);
  EXPECT_EQ(id, 26u);
}

}  // namespace
