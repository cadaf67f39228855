// Ad selection over a real store: CPM order within a session, the start
// ads' top three, lengths and budgets, targeting rules, play limits with
// history seeded as ad_Playcount rows, history trimming and sessions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ads/adserver/adserver_util.h"
#include "ads/rules/rule_parser.h"
#include "common/test_util.h"

using qeb::ads::CAdsServer;
using qeb::test::AdFixture;
using qeb::test::Sql;

namespace {

// The fixed clock of every server here; Plays measures play history back from it.
constexpr std::uint64_t kNow = 1768446300;
// The default start and in-stream ads, stored by MakeServer with no CPM; they come back when
// nothing else qualifies, with an expected duration of 0.
constexpr std::uint32_t kDefaultStart = 90;
constexpr std::uint32_t kDefaultInter = 91;

// One SelectAd call and its answer: budget is the longest ad allowed, inclusive (60 takes a
// 60-second ad but not a 61), and duration is the pre-roll length for a start pick and the full
// length otherwise.
struct Pick {
  bool start;
  std::uint32_t budget;
  std::uint32_t fileId;    // expected
  std::uint32_t duration;  // expected nDuration of the answer
  std::uint32_t channel = 1;
  const char* session = "S";
};

struct SelectionCase {
  const char* name;
  std::vector<AdFixture> ads;
  std::string seedSql;  // play history, run with sqlite3 before selecting
  std::vector<Pick> picks;
};

// The fixture's in-stream length is duration and its start length pre; in the table, a zero in
// either keeps the ad out of that kind of slot.
AdFixture Ad(std::uint32_t id, std::uint32_t cpm, std::uint32_t duration, std::uint32_t pre) {
  AdFixture a;
  a.fileId = id;
  a.cpm = cpm;
  a.duration = duration;
  a.preDuration = pre;
  return a;
}

// Copies the fixture and applies a captureless lambda to it, so one targeting field can be set
// inline in the table.
AdFixture With(AdFixture a, void (*change)(AdFixture&)) {
  change(a);
  return a;
}

// One ad_Playcount row per offset: Plays(1, {600, 660}) inserts ad 1 played at kNow - 600 and kNow
// - 660.
std::string Plays(std::uint32_t id, std::initializer_list<std::uint64_t> secondsAgo) {
  std::string sql;
  for (auto s : secondsAgo) {
    sql += "insert into ad_Playcount values(" + std::to_string(id) + "," + std::to_string(kNow - s) + ");";
  }
  return sql;
}

class Selection : public ::testing::Test {
 protected:
  // Stores the two defaults and the case's ads through an operator that leaves scope before the
  // server is built, then fixes the server's clock at kNow.
  std::unique_ptr<CAdsServer> MakeServer(const std::string& folder, const std::vector<AdFixture>& ads) {
    {
      CDBOperator db;
      EXPECT_EQ(db.Initialize(folder.c_str(), "UserData", false), 0u);
      AdFixture ds = Ad(kDefaultStart, 0, 7, 7);
      ds.usage = 65537;
      AdFixture di = Ad(kDefaultInter, 0, 7, 7);
      di.usage = 65538;
      EXPECT_EQ(qeb::test::SaveAd(db, ds, folder), 0u);
      EXPECT_EQ(qeb::test::SaveAd(db, di, folder), 0u);
      for (const auto& a : ads) EXPECT_EQ(qeb::test::SaveAd(db, a, folder), 0u) << a.fileId;
    }
    app_.Set("QEBAx", "t", "1", 1200);
    auto s = std::make_unique<CAdsServer>(0, folder.c_str(), "", "UserData", app_);
    qeb::ads::AdsServerSeams seams;
    seams.now = [] { return kNow; };
    s->SetSeams(seams);
    return s;
  }

  CAppInfo app_;
};

// In the channel case, session A on channel 7 gets ad 1, whose list 2;5-9 covers 7, then skips ad
// 2, whose affiliate ranges leave out 1200, for ad 3; session B on channel 1 is outside ad 1's
// list, so ad 3 and then the default follow.
TEST_F(Selection, Table) {
  const SelectionCase cases[] = {
      {"higher CPM first, then the next, then the default",
       {Ad(1, 10, 30, 5), Ad(2, 20, 30, 5)},
       "",
       {{false, 60, 2, 30}, {false, 60, 1, 30}, {false, 60, kDefaultInter, 0}}},
      {"start ads keep the best three",
       {Ad(1, 1, 30, 5), Ad(2, 2, 30, 5), Ad(3, 3, 30, 5), Ad(4, 4, 30, 5), Ad(5, 5, 30, 5)},
       "",
       {{true, 60, 5, 5}, {true, 60, 4, 5}, {true, 60, 3, 5}, {true, 60, kDefaultStart, 0}}},
      {"no pre-roll length: never a start ad",
       {Ad(1, 10, 30, 0)},
       "",
       {{true, 60, kDefaultStart, 0}, {false, 60, 1, 30, 1, "T"}}},
      {"no length: never an in-stream ad",
       {Ad(1, 10, 0, 5)},
       "",
       {{false, 60, kDefaultInter, 0}, {true, 60, 1, 5, 1, "T"}}},
      {"longer than the budget",
       {Ad(1, 10, 61, 5), Ad(2, 5, 60, 5)},
       "",
       {{false, 60, 2, 60}, {false, 60, kDefaultInter, 0}}},
      {"age rule without 20",
       {With(Ad(1, 10, 30, 5), [](AdFixture& a) { a.age = "21-99"; }), Ad(2, 1, 30, 5)},
       "",
       {{false, 60, 2, 30}, {false, 60, kDefaultInter, 0}}},
      {"channel and affiliate rules",
       {With(Ad(1, 10, 30, 5), [](AdFixture& a) { a.channels = "2;5-9"; }),
        With(Ad(2, 9, 30, 5), [](AdFixture& a) { a.affiliate = "1-1199;1201-"; }),
        With(Ad(3, 8, 30, 5), [](AdFixture& a) { a.affiliate = "1200"; })},
       "",
       {{false, 60, 1, 30, 7, "A"}, {false, 60, 3, 30, 7, "A"}, {false, 60, 3, 30, 1, "B"},
        {false, 60, kDefaultInter, 0, 1, "B"}}},
      {"two plays in the last hour use up 2/60",
       {With(Ad(1, 10, 30, 5), [](AdFixture& a) { a.times = "2/60"; }), Ad(2, 1, 30, 5)},
       Plays(1, {600, 660}),
       {{false, 60, 2, 30}}},
      {"plays 61 minutes ago do not count",
       {With(Ad(1, 10, 30, 5), [](AdFixture& a) { a.times = "2/60"; }), Ad(2, 1, 30, 5)},
       Plays(1, {3660, 3700}),
       {{false, 60, 1, 30}}},
      {"a window longer than all time counts every play",
       {With(Ad(1, 10, 30, 5), [](AdFixture& a) { a.times = "1/4294967294"; }), Ad(2, 1, 30, 5)},
       "insert into ad_Playcount values(1,100);",
       {{false, 60, 2, 30}}},
      {"an all-time limit",
       {With(Ad(1, 10, 30, 5), [](AdFixture& a) { a.times = "3/*"; }), Ad(2, 1, 30, 5)},
       Plays(1, {100000, 200000, 300000}),
       {{false, 60, 2, 30}}},
  };
  // Each case gets a fresh settings folder, store and server, so history and sessions do not carry
  // over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qeb::test::ScopedSettings settings;
    auto server = MakeServer(settings.dir(), c.ads);
    if (!c.seedSql.empty()) Sql(settings.dir(), c.seedSql);
    for (const auto& p : c.picks) {
      _tagAdFileInfo out;
      std::set<std::uint32_t> groups;
      qeb::ads::RuleParser::ParseGroupList("*", groups);
      // SelectAd returns 0 on success and writes the chosen ad into out.
      ASSERT_EQ(server->SelectAd(p.session, p.start, p.channel, groups, "*", 0, out, p.budget), 0u);
      EXPECT_EQ(out.nFileID, p.fileId);
      EXPECT_EQ(out.nDuration, p.duration);
    }
  }
}

// Ads 1, 2 and 4 share CPM 7 and ad 3 trails at 3: each round draws all four under a new session,
// ad 3 must come last, and over twelve rounds with differing seeds the equal run must show more
// than one order.
TEST_F(Selection, EqualCpmRunsAreShuffledTogether) {
  qeb::test::ScopedSettings settings;
  auto server = MakeServer(settings.dir(), {Ad(1, 7, 30, 5), Ad(2, 7, 30, 5), Ad(3, 3, 30, 5), Ad(4, 7, 30, 5)});
  std::multiset<std::uint32_t> firstThree;
  std::set<std::string> orders;
  for (int round = 0; round < 12; ++round) {
    std::string order;
    for (int i = 0; i < 4; ++i) {
      _tagAdFileInfo out;
      ASSERT_EQ(server->SelectAd("R" + std::to_string(round), false, 1, {}, "*", 0, out, 60), 0u);
      order += std::to_string(out.nFileID);
    }
    EXPECT_EQ(order.back(), '3') << order;  // the cheaper ad always comes after the run
    orders.insert(order);
    // Reseed differently each round (the default seeds with the time).
    qeb::ads::AdsServerSeams seams;
    seams.now = [] { return kNow; };
    // The first round runs with the default seed; later rounds seed srand from the round number.
    seams.seed = [round](unsigned) { std::srand(static_cast<unsigned>(round) * 7919u + 1); };
    server->SetSeams(seams);
  }
  EXPECT_GT(orders.size(), 1u);  // the equal run does not keep one fixed order
}

// Both ads get 1200 plays at times 1 to 1200; picking ad 2 leaves its rows at 1200, and picking ad
// 1 next cuts its rows to 999 by removing the 201 oldest, times 1 to 201, so the earliest left is
// 202.
TEST_F(Selection, HistoryIsTrimmedBelowTheKeepCount) {
  qeb::test::ScopedSettings settings;
  auto server = MakeServer(settings.dir(), {Ad(1, 10, 30, 5), With(Ad(2, 20, 30, 5), [](AdFixture& a) { a.times = "1500/*"; })});
  const char* seed =
      "with recursive c(x) as (select 1 union all select x+1 from c where x<1200) "
      "insert into ad_Playcount select 1, x from c; "
      "with recursive c(x) as (select 1 union all select x+1 from c where x<1200) "
      "insert into ad_Playcount select 2, x from c;";
  Sql(settings.dir(), seed);
  _tagAdFileInfo out;
  ASSERT_EQ(server->SelectAd("K", false, 1, {}, "*", 0, out, 60), 0u);
  EXPECT_EQ(out.nFileID, 2u);  // 1200 plays are within its 1500
  EXPECT_EQ(Sql(settings.dir(), "select count(*) from ad_Playcount where file_id=2"), "1200");
  ASSERT_EQ(server->SelectAd("K", false, 1, {}, "*", 0, out, 60), 0u);
  EXPECT_EQ(out.nFileID, 1u);
  // Trimmed to below 1000, the oldest first.
  EXPECT_EQ(Sql(settings.dir(), "select count(*) || ',' || min(playedtime) from ad_Playcount where file_id=1"),
            "999,202");
}

TEST_F(Selection, TheTwentySecondSessionDropsTheOldest) {
  qeb::test::ScopedSettings settings;
  auto server = MakeServer(settings.dir(), {});
  for (int i = 1; i <= 22; ++i) {
    bool found = true;
    server->FindSession("s" + std::to_string(i), found);
    EXPECT_FALSE(found);
  }
  const auto& sessions = server->Sessions();
  // Of 22 sessions only 21 are kept, newest first: s22 at the front, s2 at the back, and s1 gone.
  ASSERT_EQ(sessions.size(), 21u);
  EXPECT_EQ(sessions.front().m_strSession, "s22");
  EXPECT_EQ(sessions.back().m_strSession, "s2");
  bool found = false;
  server->FindSession("s5", found);
  EXPECT_TRUE(found);
  server->FindSession("s1", found);
  EXPECT_FALSE(found);
}

}  // namespace
