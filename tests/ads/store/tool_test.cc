// qeb-ads ads: the store in [paths] user_folder listed line by line.
#include <gtest/gtest.h>

#include <string>

#include "ads/store/db_operator.h"
#include "common/test_util.h"
#include "store_test_util.h"

namespace {

using qeb::test::MakeFixture;
using qeb::test::RunCommand;
using qeb::test::ScopedSettings;

std::string Tool() { return std::string(QEB_BINARY_DIR) + "/tools/qeb-ads/qeb-ads ads"; }

TEST(AdsTool, MissingFolderGetsAnEmptyStore) {
  ScopedSettings settings;
  std::string out;
  EXPECT_EQ(RunCommand(Tool() + " 2>&1", &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(qeb::test::Sqlite(settings.dir() + "/user/QEB", "PRAGMA user_version;"), "6\n");
}

TEST(AdsTool, ListsAdsThenTemplates) {
  ScopedSettings settings;
  std::string user = settings.dir() + "/user";
  ASSERT_EQ(RunCommand("mkdir -p '" + user + "'"), 0);
  MakeFixture(user + "/QEB", "ads.sql");
  // An extension with a quote and a line break stays on its line.
  qeb::test::Sqlite(user + "/QEB",
                    "update File_Info set externsion = 'a\"b' || char(10) || 'c' where file_id = 2;"
                    "insert into AdTemplate values (7, 3, '12345');");
  std::string out;
  ASSERT_EQ(RunCommand(Tool(), &out), 0);
  std::string expected;
  for (unsigned id = 1; id <= 27; ++id) {
    std::string line = "AD " + std::to_string(id) + " 3 ";
    line += (id == 13 || id == 27) ? "3 " : "4 ";
    line += std::to_string(100 + id) + " ";
    std::string ext = id == 23 ? "\"mp4\"" : id == 24 ? "\"wav\"" : "\"wmv\"";
    if (id == 2) ext = "\"a\\\"b\\x0ac\"";
    line += ext + " ";
    line += id == 20 ? "50" : id == 21 ? "60" : "0";
    expected += line + "\n";
  }
  expected += "TEMPLATE 7 3 5\nTEMPLATE 60 2 18\n";
  EXPECT_EQ(out, expected);
}

TEST(AdsTool, AStoreThatCannotBeOpenedGivesItsCode) {
  // The user folder lies under a regular file: nothing can be created.
  ScopedSettings settings("[paths]\nuser_folder = " + std::string("/dev/null/qeb"));
  std::string out;
  EXPECT_EQ(RunCommand(Tool() + " 2>&1", &out), 1);
  EXPECT_EQ(out, "14\n");
}

}  // namespace
