/*
 * Runs the store test helpers through the sqlite3 command-line program. Sqlite writes the SQL text
 * to a temporary script and feeds it to sqlite3, started in the fixture folder. MakeFixture and
 * ColumnListing are thin wrappers over Sqlite. SampleAd fills each field from the id. ReadContent
 * collects an ad's content by calling GetFileContent once per segment.
 */
#include <gtest/gtest.h>

#include "ads/store/db_operator.h"
#include "common/test_util.h"
#include "store_test_util.h"

namespace qeb::test {

std::string StoreFixtureDir() { return SourcePath("tests/ads/store/fixtures"); }

std::string Sqlite(const std::string& dbPath, const std::string& sql) {
  TempDir tmp;
  std::string script = tmp.file("script.sql");
  WriteFile(script, sql + "\n");
  std::string out;
  // Starting in the fixture folder lets ".read" find sibling scripts by relative name; stderr
  // joins stdout so sqlite3's error text reaches both the result and the failure message.
  int rc = RunCommand("cd '" + StoreFixtureDir() + "' && sqlite3 -batch '" + dbPath + "' < '" +
                          script + "' 2>&1",
                      &out);
  // EXPECT rather than ASSERT, so the test carries on and the caller still gets whatever sqlite3
  // printed.
  EXPECT_EQ(rc, 0) << "sqlite3 failed on:\n" << sql << "\n" << out;
  return out;
}

void MakeFixture(const std::string& dbPath, const std::string& script) {
  Sqlite(dbPath, ".read " + script);
}

std::string ColumnListing(const std::string& dbPath) {
  return Sqlite(dbPath,
                "select m.name, p.cid, p.name, p.type, p.\"notnull\", p.pk from sqlite_master m, "
                "pragma_table_info(m.name) p where m.type = 'table' order by m.name, p.cid;");
}

_tagAdFileInfo SampleAd(unsigned id) {
  _tagAdFileInfo ad;
  ad.nFileID = id;
  ad.nFileVersion = 100 + id;
  ad.nTypeID = 3;
  ad.nFileSize = 200 + id;
  ad.strFileName = "file" + std::to_string(id) + ".wmv";
  ad.strExtension = "wmv";
  ad.strChecksum = "sum" + std::to_string(id);
  ad.nStatus = 4;
  ad.nDownloadTime = 5000000000ull + id;  // above 32 bits
  ad.setUrls = {"http://files.example/" + std::to_string(id) + "/a",
                "http://files.example/" + std::to_string(id) + "/b"};
  ad.nAdVersion = 300 + id;
  ad.nAppType = 0;
  ad.nUsageType = 1;
  ad.strChannels = "1;2-4";
  ad.strTimesRules = "2/60";
  ad.strClickURL = "http://click.example/" + std::to_string(id);
  ad.setGroups = {5, 7};
  ad.setLanguages = {"de", "en"};
  ad.nStartTime = 1000;
  ad.nEndTime = 4000000000ull;  // above the signed 32-bit range
  ad.nDuration = 30;
  ad.nPlayedCount = 400 + id;
  ad.nCPM = 500 + id;
  ad.nAdTemplateID = 0;
  ad.nPreDuration = 6;
  ad.strAffiliateID = "aff" + std::to_string(id);
  ad.nCmd = 2;
  ad.strAge = "18-30";
  ad.nGender = 2;
  ad.nStopOnClick = 1;
  return ad;
}

std::string ReadContent(CDBOperator& store, unsigned fileId, unsigned* last) {
  std::string all;
  // The loop ends only on a nonzero answer: if segments 0 and 1 answer 0 and segment 2 answers 5,
  // the result joins segments 0 and 1, and *last becomes 5.
  for (unsigned segment = 0;; ++segment) {
    // A non-null starting value lets the check below prove that the store itself set data to
    // nullptr when it answered nonzero.
    char* data = reinterpret_cast<char*>(0x1);
    unsigned size = 0;
    unsigned rc = store.GetFileContent(fileId, segment, data, size);
    if (rc != 0) {
      EXPECT_EQ(data, nullptr);
      if (last != nullptr) *last = rc;
      return all;
    }
    if (size != 0) all.append(data, size);
    // Every buffer handed back with answer 0 is freed with delete[], even an empty one, so the
    // store's buffers must come from new[].
    delete[] data;
  }
}

}  // namespace qeb::test
