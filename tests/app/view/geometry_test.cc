#include <gtest/gtest.h>

#include "app/view/view_geometry.h"

namespace qeb::view {
namespace {

TEST(Letterbox, FitsByDisplayAspect) {
  const struct {
    int W, H, iw, ih, num, den;
    float x0, y0, x1, y1;
  } cases[] = {
      // 720x576 at 16:15 shows 768 wide: too tall for 640x360, fits the height.
      {640, 360, 720, 576, 16, 15, 80, 0, 560, 360},
      // The same picture fills 640x480 exactly.
      {640, 480, 720, 576, 16, 15, 0, 0, 640, 480},
      // Square pixels: 4:3 in a 16:9 view -> pillars; 16:9 in 4:3 -> bars.
      {640, 360, 320, 240, 0, 1, 80, 0, 560, 360},
      {640, 480, 640, 360, 0, 0, 0, 60, 640, 420},
      // An odd margin keeps the whole part on the left/top.
      {641, 360, 320, 240, 0, 1, 80, 0, 560, 360},
      {640, 481, 640, 360, 0, 0, 0, 60, 640, 420},
      // A broken aspect (zero or negative part) counts as square pixels.
      {640, 360, 320, 240, 4, 0, 80, 0, 560, 360},
      {640, 360, 320, 240, -1, 1, 80, 0, 560, 360},
      // No picture or no area: the whole view, nothing divided by zero.
      {640, 360, 0, 240, 1, 1, 0, 0, 640, 360},
      {640, 360, 320, 0, 1, 1, 0, 0, 640, 360},
      {0, 360, 320, 240, 1, 1, 0, 0, 0, 360},
  };
  for (const auto& c : cases) {
    const Letterbox b = FitPicture(c.W, c.H, c.iw, c.ih, c.num, c.den);
    EXPECT_FLOAT_EQ(b.x0, c.x0) << c.W << "x" << c.H << " " << c.iw << "x" << c.ih;
    EXPECT_FLOAT_EQ(b.y0, c.y0) << c.W << "x" << c.H << " " << c.iw << "x" << c.ih;
    EXPECT_FLOAT_EQ(b.x1, c.x1) << c.W << "x" << c.H << " " << c.iw << "x" << c.ih;
    EXPECT_FLOAT_EQ(b.y1, c.y1) << c.W << "x" << c.H << " " << c.iw << "x" << c.ih;
  }
}

TEST(Letterbox, AspectChangeRule) {
  EXPECT_FALSE(AspectChanged(0, 0, 0, 0));
  EXPECT_FALSE(AspectChanged(0, 1, 0, 5));  // both square
  EXPECT_TRUE(AspectChanged(0, 0, 16, 15));
  EXPECT_FALSE(AspectChanged(16, 15, 16, 15));
  EXPECT_TRUE(AspectChanged(16, 15, 16, 11));
  EXPECT_TRUE(AspectChanged(16, 15, 0, 15));
}

TEST(ControlBar, VideoBoxLeavesTheBottomThirtyPoints) {
  EXPECT_EQ(BarShown({0, 0, 640, 360}).video, (Rect{0, 0, 640, 330}));
  EXPECT_TRUE(BarShown({0, 0, 640, 360}).bar_shown);
  EXPECT_EQ(BarShown({5, 7, 640, 51}).video, (Rect{5, 7, 640, 21}));
  // Too small for a bar: nothing changes.
  EXPECT_FALSE(BarShown({0, 0, 640, 50}).change);
  EXPECT_FALSE(BarShown({0, 0, 0, 360}).change);

  EXPECT_EQ(BarHidden({0, 0, 640, 360}).video, (Rect{0, 0, 640, 360}));
  EXPECT_FALSE(BarHidden({0, 0, 640, 360}).bar_shown);
  EXPECT_TRUE(BarHidden({0, 0, 1, 1}).change);
  EXPECT_FALSE(BarHidden({0, 0, 640, 0}).change);
}

TEST(ControlBar, FollowsThePointerOnlyInAQuietPlayInstance) {
  const BarContext ok{true, 0, false, true, false};
  EXPECT_TRUE(BarFollowsPointer(ok));
  BarContext c = ok;
  c.play_instance = false;
  EXPECT_FALSE(BarFollowsPointer(c));
  c = ok;
  c.subscribe_state = 2;
  EXPECT_FALSE(BarFollowsPointer(c));
  c = ok;
  c.connecting = true;
  EXPECT_FALSE(BarFollowsPointer(c));
  c = ok;
  c.show_status = false;
  EXPECT_FALSE(BarFollowsPointer(c));
  c = ok;
  c.full_screen = true;
  EXPECT_FALSE(BarFollowsPointer(c));
}

TEST(Speaker, LevelsAtTheirBoundaries) {
  const int cases[][2] = {{-5, 0}, {0, 0}, {1, 1},  {33, 1},  {34, 2},
                          {66, 2}, {67, 3}, {100, 3}, {150, 3}};
  for (const auto& c : cases) EXPECT_EQ(SpeakerLevel(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace qeb::view
