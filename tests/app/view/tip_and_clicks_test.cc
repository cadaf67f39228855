/*
 * Checks two timed state machines of the view. TipFade keeps a full-alpha tip for 19 ticks, then
 * fades it by 0.05 per tick and returns false from Tick to stop its timer once hidden.
 * ClickMachine turns mouse-down times into a timer start for a possible single click or a double
 * click, and SingleClickTimer later settles the pending single click.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/view/click_machine.h"
#include "app/view/tip_fade.h"

namespace qeb::view {
namespace {

// 19 opaque ticks plus 20 steps of 0.05 bring alpha from 1 to 0 on tick 39, when Tick first
// returns false.
TEST(Tip, OpaqueNineteenTicksThenTwentyFadeSteps) {
  TipFade tip;
  EXPECT_FALSE(tip.Drawing());
  EXPECT_FALSE(tip.Tick());  // not started: the timer stops
  tip.Start();
  for (int t = 1; t <= 19; ++t) {
    ASSERT_TRUE(tip.Tick()) << t;
    EXPECT_FLOAT_EQ(tip.Alpha(), 1.0f) << t;
  }
  ASSERT_TRUE(tip.Tick());  // 20th tick: first step
  EXPECT_FLOAT_EQ(tip.Alpha(), 0.95f);
  for (int t = 21; t <= 38; ++t) ASSERT_TRUE(tip.Tick()) << t;
  // Eighteen steps of float subtraction leave a small error, so an exact compare on 0.05 could
  // fail.
  EXPECT_NEAR(tip.Alpha(), 0.05f, 1e-6);
  EXPECT_TRUE(tip.Drawing());
  EXPECT_FALSE(tip.Tick());  // 39th: reaches 0, hidden, timer ends (3.9 s)
  EXPECT_FALSE(tip.Drawing());
  EXPECT_EQ(tip.Ticks(), 39);

  // Restart after leaving and entering full screen again.
  tip.Start();
  EXPECT_TRUE(tip.Tick());
  EXPECT_FLOAT_EQ(tip.Alpha(), 1.0f);
  // End hides the tip at once, whatever the tick count.
  tip.End();
  EXPECT_FALSE(tip.Drawing());
  EXPECT_FALSE(tip.Tick());
}

using A = ClickMachine::Action;

// Two downs at most 0.5 s apart make a double click, the bound included, unless over an ad or with
// the same time stamp. A third down after a double click starts a new pair.
TEST(Clicks, SingleDoubleAndAdCases) {
  struct Event {
    char kind;  // 'd' mouse down at t, 't' single-click timer fires
    double t;
    bool ad;
    A expect;
  };
  const struct {
    const char* name;
    std::vector<Event> events;
  } cases[] = {
      {"double click", {{'d', 10.0, false, A::kStartTimer}, {'d', 10.3, false, A::kDoubleClick}}},
      {"at exactly 0.5 s", {{'d', 10.0, false, A::kStartTimer}, {'d', 10.5, false, A::kDoubleClick}}},
      {"double click over an ad",
       {{'d', 10.0, true, A::kStartTimer}, {'d', 10.2, true, A::kNothing}}},
      {"same time stamp", {{'d', 10.0, false, A::kStartTimer}, {'d', 10.0, false, A::kNothing}}},
      {"two single clicks",
       {{'d', 10.0, false, A::kStartTimer},
        {'t', 10.5, false, A::kNothing},
        {'d', 10.8, false, A::kStartTimer}}},
      {"third click starts over",
       {{'d', 10.0, false, A::kStartTimer},
        {'d', 10.2, false, A::kDoubleClick},
        {'d', 10.3, false, A::kStartTimer},
        {'d', 10.4, false, A::kDoubleClick}}},
  };
  for (const auto& c : cases) {
    ClickMachine m;
    for (const Event& e : c.events) {
      if (e.kind == 'd') {
        EXPECT_EQ(m.MouseDown(e.t, e.ad), e.expect) << c.name << " at " << e.t;
      } else {
        // The timer reports a pending single click and leaves none pending.
        EXPECT_TRUE(m.SingleClickTimer()) << c.name;
        EXPECT_EQ(m.Pending(), 0) << c.name;
      }
    }
  }
}

// A double click consumes the pending click, so the timer that started with the first down finds
// nothing.
TEST(Clicks, TimerAfterADoubleClickFindsNothingPending) {
  ClickMachine m;
  m.MouseDown(1.0, false);
  m.MouseDown(1.2, false);
  EXPECT_FALSE(m.SingleClickTimer());
}

}  // namespace
}  // namespace qeb::view
