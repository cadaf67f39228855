#include <gtest/gtest.h>

#include "common/test_util.h"
#include "store_test_util.h"

namespace qeb::test {

std::string StoreFixtureDir() { return SourcePath("tests/ads/store/fixtures"); }

std::string Sqlite(const std::string& dbPath, const std::string& sql) {
  TempDir tmp;
  std::string script = tmp.file("script.sql");
  WriteFile(script, sql + "\n");
  std::string out;
  int rc = RunCommand("cd '" + StoreFixtureDir() + "' && sqlite3 -batch '" + dbPath + "' < '" +
                          script + "' 2>&1",
                      &out);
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

}  // namespace qeb::test
