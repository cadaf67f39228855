#include <gtest/gtest.h>

#include <cstdint>

#include "app/view/frame_pacing.h"

namespace qeb::view {
namespace {

TEST(FramePacing, DueTimes) {
  struct Case {
    const char* what;
    std::int64_t firing_due, now;
    int delay;
    std::int64_t due;
  } cases[] = {
      {"outside the chain: from now", 0, 1'000'000, 80, 1'080'000},
      {"fired on time", 1'000'000, 1'000'000, 40, 1'040'000},
      {"fired 7 ms late: the lateness is taken off", 1'000'000, 1'007'000, 40, 1'040'000},
      {"fired just under one delay late", 1'000'000, 1'039'000, 40, 1'040'000},
      {"fired more than one delay late: due now, nothing to catch up", 1'000'000, 1'250'000, 40,
       1'250'000},
      {"the player's 5 ms after a dropped picture", 1'000'000, 1'002'000, 5, 1'005'000},
      {"negative delay counts as 0", 1'000'000, 1'000'500, -3, 1'000'500},
      {"negative delay outside the chain", 0, 1'000'000, -3, 1'000'000},
  };
  for (const Case& c : cases) EXPECT_EQ(NextFrameDue(c.firing_due, c.delay, c.now), c.due) << c.what;
}

// A chain of 40-ms pictures whose timer always fires 3 ms late (the main
// loop's wake-up and the draw): counted from each due time, the chain
// keeps the pictures' own pace and only ever runs 3 ms behind; counted
// from when the timer fired, it would run 3 ms more behind per picture.
TEST(FramePacing, LatenessDoesNotAddUp) {
  std::int64_t due = NextFrameDue(0, 40, 0);
  for (int picture = 1; picture <= 1000; ++picture) {
    const std::int64_t fired = due + 3'000;
    due = NextFrameDue(due, 40, fired);
    ASSERT_EQ(due, 40'000LL * (picture + 1)) << picture;
  }
}

}  // namespace
}  // namespace qeb::view
