/*
 * Pure layout rules for the view: picture letterboxing, aspect-change tests, the video and bar
 * split, bar visibility and speaker level.
 */
#include "app/view/view_geometry.h"

#include <cmath>

namespace qeb::view {

Letterbox FitPicture(int W, int H, int iw, int ih, int num, int den) {
  Letterbox box{0, 0, static_cast<float>(W > 0 ? W : 0), static_cast<float>(H > 0 ? H : 0)};
  if (W <= 0 || H <= 0 || iw <= 0 || ih <= 0) return box;
  // A sample aspect with a zero or negative part is no aspect: square pixels.
  const bool square = num <= 0 || den <= 0;
  const double ratio = square ? static_cast<double>(iw) / ih
                              : static_cast<double>(iw) / ih * num / den;
  const double dw = ratio * ih;           // display width at the picture's height
  const double ph = ih * (W / dw);        // height when fitted to the width
  // Fitting to the width would overflow the height, so the picture is fitted to the height
  // instead: a 720x576 square-pixel picture in 640x360 gives ph 512, pw 450, and x from 95 to 545.
  if (ph > H) {
    const double pw = dw * H / ih;
    box.y0 = 0;
    box.y1 = static_cast<float>(H);
    box.x0 = static_cast<float>(std::trunc((W - pw) / 2));
    box.x1 = static_cast<float>(box.x0 + pw);
  } else {
    box.x0 = 0;
    box.x1 = static_cast<float>(W);
    // Offsets are truncated to whole points while the extent stays fractional.
    box.y0 = static_cast<float>(std::trunc((H - ph) / 2));
    box.y1 = static_cast<float>(box.y0 + ph);
  }
  return box;
}

bool AspectChanged(int old_num, int old_den, int num, int den) {
  // With no stored aspect the dens are not compared at all.
  if (old_num == 0) return num != 0;
  return old_num != num || old_den != den;
}

BarLayout BarShown(const Rect& b) {
  BarLayout l;
  // Above 50 points high, so the video box keeps more than 20 points beside the 30-point bar.
  if (b.width > 0 && b.height > 50) {
    l.change = true;
    l.video = {b.x, b.y, b.width, b.height - kControlBarHeight};
    l.bar_shown = true;
  }
  return l;
}

BarLayout BarHidden(const Rect& b) {
  BarLayout l;
  if (b.width > 0 && b.height > 0) {
    l.change = true;
    l.video = b;
    l.bar_shown = false;
  }
  return l;
}

bool BarFollowsPointer(const BarContext& c) {
  return c.play_instance && c.subscribe_state == 0 && !c.connecting && c.show_status &&
         !c.full_screen;
}

int SpeakerLevel(int volume) {
  if (volume <= 0) return 0;
  if (volume <= 33) return 1;
  if (volume <= 66) return 2;
  return 3;
}

}  // namespace qeb::view
