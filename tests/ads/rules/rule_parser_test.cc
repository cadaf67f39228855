// Targeting rules: coverage tests, group and language expansion, play
// limits, and the bounds on hostile group ranges.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "ads/rules/rule_parser.h"

using qeb::ads::kRuleAll;
using qeb::ads::RuleParse2;
using qeb::ads::RuleParser;

namespace {

struct CoverCase {
  std::uint32_t x;
  const char* rules;
  bool covered;
};

TEST(RuleParser, NumberRulesCover) {
  const CoverCase cases[] = {
      {7, "1;5-9", true},
      {7, "1;8-", false},
      {7, "*", true},
      {7, "", false},
      {7, "9-5", false},
      {7, "-7", true},
      {8, "-7", false},
      {7, "7-", true},
      {7, ";;7;;", true},
      {7, "**;7x;7", true},     // junk tokens are skipped, the walk goes on
      {7, "**", false},
      {7, "1--9", false},        // two dividers
      {7, "-", false},
      {7, "5-6-9", false},
      {7, "a-z;*", true},
      {0, "0", true},
      {4294967295u, "4294967295", true},
      {4294967295u, "0-4294967295", true},  // wide ranges still cover
      {0, "4294967296", false},             // does not fit: not read as 0
      {0, "99999999999999999999-", false},
      {5, "4294967296;5", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuleParser::IsValidChannelID(c.x, c.rules), c.covered) << c.x << " in '" << c.rules << "'";
  }
}

struct GroupCase {
  const char* rules;
  std::set<std::uint32_t> expected;
};

TEST(RuleParser, GroupListExpansion) {
  const GroupCase cases[] = {
      {"3;10-12", {3, 10, 11, 12}},
      {"-2", {0, 1, 2}},
      {"4;*;5", {kRuleAll}},
      {"4-", {}},
      {"9-5", {}},
      {"7;7;x;**", {7}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::set<std::uint32_t> out;
    RuleParser::ParseGroupList(c.rules, out);
    EXPECT_EQ(out, c.expected) << c.rules;
  }
}

TEST(RuleParser, GroupRangesAreBounded) {
  // The widest range that still expands, and the first that does not.
  std::set<std::uint32_t> out;
  RuleParser::ParseGroupList("-65535", out);
  EXPECT_EQ(out.size(), 65536u);
  out.clear();
  RuleParser::ParseGroupList("100000-165535", out);
  EXPECT_EQ(out.size(), 65536u);
  EXPECT_EQ(*out.rbegin(), 165535u);

  const char* refused[] = {"-65536", "-4294967295", "0-4294967295", "1-65537", "4294967296",
                           "4294967290-4294967296"};
  for (const char* rules : refused) {
    out.clear();
    RuleParser::ParseGroupList(rules, out);
    EXPECT_TRUE(out.empty()) << rules;
  }
  // A refused token does not stop the walk.
  out.clear();
  RuleParser::ParseGroupList("-4294967295;8", out);
  EXPECT_EQ(out, (std::set<std::uint32_t>{8}));
  // Ranges that add up past the bound: the one that would cross it is
  // ignored, later single numbers still count.
  out.clear();
  RuleParser::ParseGroupList("0-40000;50000-90000;100000-100009;7", out);
  EXPECT_EQ(out.size(), 40001u + 10u);
  EXPECT_EQ(out.count(60000), 0u);
  EXPECT_EQ(out.count(100009), 1u);
  // The top of the number range expands without wrapping.
  out.clear();
  RuleParser::ParseGroupList("4294967290-4294967295", out);
  EXPECT_EQ(out.size(), 6u);
}

TEST(RuleParser, LanguageLists) {
  std::set<std::string> out;
  RuleParser::ParseLanguageList("en;de", out);
  EXPECT_EQ(out, (std::set<std::string>{"en", "de"}));
  out.clear();
  RuleParser::ParseLanguageList("en;*;fr", out);
  EXPECT_EQ(out, (std::set<std::string>{"*"}));
  out.clear();
  RuleParser::ParseLanguageList(";;", out);
  EXPECT_TRUE(out.empty());
}

struct PlayCase {
  const char* rules;
  std::map<std::uint32_t, std::uint32_t> expected;
};

TEST(RuleParse2, PlayLimits) {
  const PlayCase cases[] = {
      {"3/60;5/60", {{60, 3}}},
      {"2/*;4/*", {{kRuleAll, 4}}},
      {"4/*;2/*", {{kRuleAll, 4}}},
      {"*;2/*", {{kRuleAll, 2}}},
      {"2/*;*", {{kRuleAll, 2}}},
      {"*/30", {{kRuleAll, kRuleAll}}},
      {"10", {}},
      {"1/2/3;a/5;1-2", {}},
      {"2/60;5/1440;1/*", {{60, 2}, {1440, 5}, {kRuleAll, 1}}},
      {"4294967296/60;2/4294967296", {}},
      {"/60;5/", {}},
  };
  for (const auto& c : cases) {
    std::map<std::uint32_t, std::uint32_t> out;
    RuleParse2::ParsePlayList(c.rules, out);
    EXPECT_EQ(out, c.expected) << c.rules;
  }
}

}  // namespace
