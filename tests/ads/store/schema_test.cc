// Opening the store: creation, the version-5 upgrade, re-creation of
// foreign, damaged and incomplete files, and keeping a file that another
// process holds locked. Fixtures are made with the sqlite3 program and the
// results read back with it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ads/store/db_operator.h"
#include "ads/store/store_internal.h"
#include "common/fake_process.h"
#include "common/test_util.h"
#include "store_test_util.h"

namespace {

using qeb::test::ColumnListing;
using qeb::test::MakeFixture;
using qeb::test::Sqlite;
using qeb::test::TempDir;

// The nine tables of version 6 as the store's table descriptions list
// them: table|position|column|type|not null|primary-key position.
const char* const kExpectedColumns =
    "AdFile_Info|0|file_id|INTEGER|1|1\n"
    "AdFile_Info|1|starttime|INTEGER|1|0\n"
    "AdFile_Info|2|endtime|INTEGER|1|0\n"
    "AdFile_Info|3|duration|INTEGER|1|0\n"
    "AdFile_Info|4|channels|TEXT|1|0\n"
    "AdFile_Info|5|PlayedCount|INTEGER|1|0\n"
    "AdFile_Info|6|adVersion|TEXT|1|0\n"
    "AdFile_Info|7|usageType|INTEGER|1|0\n"
    "AdFile_Info|8|AppType|INTEGER|1|0\n"
    "AdFile_Info|9|TimesRules|TEXT|1|0\n"
    "AdFile_Info|10|ClickURL|TEXT|0|0\n"
    "AdFile_Info|11|cpm|INTEGER|0|0\n"
    "AdFile_Info|12|adTemplateID|INTEGER|0|0\n"
    "AdFile_Info|13|preDuration|INTEGER|0|0\n"
    "AdFile_Info|14|affiliateID|TEXT|0|0\n"
    "AdFile_Info|15|cmd|INTEGER|0|0\n"
    "AdFile_Info|16|age|TEXT|0|0\n"
    "AdFile_Info|17|gender|INTEGER|0|0\n"
    "AdFile_Info|18|stopOnClick|INTEGER|0|0\n"
    "AdTemplate|0|id|INTEGER|1|1\n"
    "AdTemplate|1|version|INTEGER|1|0\n"
    "AdTemplate|2|content|BLOB|1|0\n"
    "File_Info|0|file_id|INTEGER|1|1\n"
    "File_Info|1|Type_ID|INTEGER|1|2\n"
    "File_Info|2|FileName|TEXT|0|0\n"
    "File_Info|3|fileSize|INTEGER|1|0\n"
    "File_Info|4|MaxSegSize|INTEGER|1|0\n"
    "File_Info|5|externsion|TEXT|1|0\n"
    "File_Info|6|checksum|TEXT|0|0\n"
    "File_Info|7|status|INTEGER|1|0\n"
    "File_Info|8|downloadtime|INTEGER|0|0\n"
    "File_Info|9|fileVersion|INTEGER|1|0\n"
    "File_Type|0|Type_ID|INTEGER|1|1\n"
    "File_Type|1|TypeName|TEXT|1|0\n"
    "File_Type|2|RequestInterval|INTEGER|1|0\n"
    "File_Type|3|Version|INTEGER|1|0\n"
    "File_Type|4|LastUpdateTime|INTEGER|1|0\n"
    "ad_Group|0|file_id|INTEGER|1|0\n"
    "ad_Group|1|GroupID|INTEGER|1|0\n"
    "ad_Language|0|file_id|INTEGER|1|0\n"
    "ad_Language|1|langauge|TEXT|1|0\n"
    "ad_Playcount|0|file_id|INTEGER|1|1\n"
    "ad_Playcount|1|playedtime|INTEGER|1|2\n"
    "file_content|0|file_id|INTEGER|1|1\n"
    "file_content|1|segment_id|INTEGER|1|2\n"
    "file_content|2|segment|BLOB|1|0\n"
    "file_content|3|SIZE|INTEGER|1|0\n"
    "file_url|0|file_id|INTEGER|1|0\n"
    "file_url|1|Url|TEXT|1|0\n"
    "file_url|2|UrlType|INTEGER|1|0\n";

const char* const kInitialFileTypes =
    "1|ChannelPicture|86400|0|0\n"
    "2|ChannelLogo|86400|0|0\n"
    "3|Advertisement|86400|0|0\n"
    "4|OtherFile|86400|0|0\n"
    "5|AdTemplate|86400|0|0\n";

// Counts of rows that tell a kept database from a re-created one.
std::string RowCounts(const std::string& db) {
  return Sqlite(db,
                "select (select count(*) from AdFile_Info), (select count(*) from File_Info), "
                "(select count(*) from file_content), (select count(*) from ad_Playcount), "
                "(select count(*) from AdTemplate);");
}

class StoreOpenTest : public ::testing::Test {
 protected:
  void TearDown() override { qeb::store::ResetSeams(); }
  std::string db() const { return dir_.file("QEB"); }
  // What a fresh store's file must look like, read by sqlite3.
  void ExpectFreshVersion6() {
    EXPECT_EQ(Sqlite(db(), "PRAGMA user_version; PRAGMA integrity_check;"), "6\nok\n");
    EXPECT_EQ(ColumnListing(db()), kExpectedColumns);
    EXPECT_EQ(Sqlite(db(), "select * from File_Type order by Type_ID;"), kInitialFileTypes);
    EXPECT_EQ(RowCounts(db()), "0|0|0|0|0\n");
    // The stored CREATE texts are those of the table descriptions, typed
    // into the fixture scripts.
    TempDir ref;
    MakeFixture(ref.file("ref"), "v6.sql");
    EXPECT_EQ(Sqlite(db(), ".schema"), Sqlite(ref.file("ref"), ".schema"));
  }
  TempDir dir_;
};

TEST_F(StoreOpenTest, EmptyFolderGetsAFreshStore) {
  CDBOperator store(eDBQEB);
  EXPECT_EQ(store.Initialize(dir_.path().c_str(), "UserData", false), 0u);
  ExpectFreshVersion6();
  // A second object on the same file keeps it.
  Sqlite(db(), "INSERT INTO AdTemplate VALUES(4,1,'x');");
  CDBOperator second(eDBQEB);
  EXPECT_EQ(second.Initialize(dir_.path().c_str(), "UserData", false), 0u);
  EXPECT_EQ(Sqlite(db(), "select id from AdTemplate;"), "4\n");
}

TEST_F(StoreOpenTest, Version5IsUpgradedInPlace) {
  MakeFixture(db(), "v5.sql");
  CDBOperator store(eDBQEB);
  ASSERT_EQ(store.Initialize(dir_.path().c_str(), "UserData", false), 0u);
  EXPECT_EQ(Sqlite(db(), "PRAGMA user_version; PRAGMA integrity_check;"), "6\nok\n");
  EXPECT_EQ(ColumnListing(db()), kExpectedColumns);
  // Every row stays; the old ads are for every age and gender.
  EXPECT_EQ(RowCounts(db()), "2|2|1|2|1\n");
  EXPECT_EQ(Sqlite(db(), "select file_id, PlayedCount, age, gender, stopOnClick, cmd from "
                         "AdFile_Info order by file_id;"),
            "11|7|*|6|0|0\n12|0|*|6|0|1\n");
  // File types are not reset by an upgrade.
  EXPECT_EQ(Sqlite(db(), "select Version, RequestInterval from File_Type where Type_ID = 3;"),
            "1234|3600\n");
}

TEST_F(StoreOpenTest, ForeignDamagedAndIncompleteFilesAreRecreated) {
  struct Case {
    const char* what;
    const char* fixture;  // null: junk bytes
  } cases[] = {
      {"version 4", "v4.sql"},
      {"version 7", "v7.sql"},
      {"version 6 without AdTemplate", "v6_no_template.sql"},
      {"not a database", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(db().c_str());
    if (c.fixture != nullptr) {
      MakeFixture(db(), c.fixture);
    } else {
      qeb::test::WriteFile(db(), std::string(3000, '\x5a') + "not sqlite");
    }
    CDBOperator store(eDBQEB);
    EXPECT_EQ(store.Initialize(dir_.path().c_str(), "UserData", false), 0u);
    ExpectFreshVersion6();
  }
}

TEST_F(StoreOpenTest, IntactVersion6IsKept) {
  MakeFixture(db(), "v6.sql");
  CDBOperator store(eDBQEB);
  EXPECT_EQ(store.Initialize(dir_.path().c_str(), "UserData", false), 0u);
  EXPECT_EQ(RowCounts(db()), "1|1|1|1|1\n");
}

TEST_F(StoreOpenTest, BadArgumentsCreateNothing) {
  struct Case {
    EDataBase kind;
    const char* folder;
    const char* name;
  } cases[] = {
      {eDBQEB, nullptr, "UserData"},
      {eDBQEB, "", nullptr},
      {eDBFullPath, "no-backslash-here", "UserData"},
  };
  for (const Case& c : cases) {
    std::string folder = c.folder == nullptr ? "" : (c.folder[0] ? c.folder : dir_.path());
    CDBOperator store(c.kind);
    EXPECT_EQ(store.Initialize(c.folder == nullptr ? nullptr : folder.c_str(), c.name, false),
              1001u);
  }
  EXPECT_FALSE(CDBOperator::IsFileExist(db()));
}

TEST_F(StoreOpenTest, FullPathKindCutsAtTheLastBackslash) {
  std::string full = dir_.path() + "\\other.db";
  const std::string before = full;
  CDBOperator store(eDBFullPath);
  EXPECT_EQ(store.Initialize(full.c_str(), "UserData", false), 0u);
  EXPECT_EQ(full, before);
  EXPECT_EQ(Sqlite(dir_.file("other.db"), "PRAGMA user_version;"), "6\n");
}

TEST_F(StoreOpenTest, FileInAMissingFolderFails) {
  CDBOperator store(eDBQEB);
  unsigned rc = store.Initialize(dir_.file("missing/deeper").c_str(), "UserData", false);
  EXPECT_EQ(rc, 14u);  // SQLite cannot open (create) the file
}

// Holds a lock on the database from another process (Python's own
// sqlite3 module), until the test closes its standard input.
class LockHolder {
 public:
  LockHolder(const std::string& db, const std::string& mode)
      : proc_({"/usr/bin/python3", qeb::test::SourcePath("tests/ads/store/hold_lock.py"), db, mode},
              [](const std::string& out) { return qeb::test::HasLine(out, "LOCKED"); },
              std::chrono::seconds(30)) {}
  bool locked() const { return qeb::test::HasLine(proc_.Output(), "LOCKED"); }

 private:
  qeb::test::FakeProcess proc_;
};

TEST_F(StoreOpenTest, ALockedDatabaseIsKeptNotDeleted) {
  qeb::store::Seams().busyTimeoutMs = 100;
  struct Case {
    const char* what;
    const char* fixture;
    const char* mode;
    unsigned expected;
  } cases[] = {
      // Nobody may read: the integrity check is busy.
      {"exclusive, version 6", "v6.sql", "exclusive", 5},
      {"exclusive, version 5", "v5.sql", "exclusive", 5},
      // Reading works, the upgrade's write lock does not.
      {"reserved, version 5", "v5.sql", "immediate", 5},
      // Reading works, only the write test at the end fails.
      {"reserved, version 6", "v6.sql", "immediate", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(db().c_str());
    MakeFixture(db(), c.fixture);
    std::string before = RowCounts(db());
    {
      LockHolder holder(db(), c.mode);
      ASSERT_TRUE(holder.locked());
      CDBOperator store(eDBQEB);
      EXPECT_EQ(store.Initialize(dir_.path().c_str(), "UserData", false), c.expected);
      // Not opened: operations answer 1004 and touch nothing.
      unsigned count = 99;
      EXPECT_EQ(store.GetAdFilePlaycountInfoTotal(11, count), 1004u);
    }
    EXPECT_EQ(RowCounts(db()), before);
    // Once the lock is gone, the same file opens (and upgrades).
    CDBOperator later(eDBQEB);
    EXPECT_EQ(later.Initialize(dir_.path().c_str(), "UserData", false), 0u);
    EXPECT_EQ(RowCounts(db()), before);
    EXPECT_EQ(Sqlite(db(), "PRAGMA user_version;"), "6\n");
  }
}

TEST_F(StoreOpenTest, InitializeRunsUnderTheStoreLock) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> lockFree{0};
  qeb::store::Seams().insideLock = [&] {
    if (inside.fetch_add(1) != 0) overlaps++;
    if (CDBOperator::m_userLock.try_lock()) {
      lockFree++;
      CDBOperator::m_userLock.unlock();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        CDBOperator store(eDBQEB);
        EXPECT_EQ(store.Initialize(dir_.path().c_str(), "UserData", false), 0u);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(lockFree.load(), 0);
}

}  // namespace
