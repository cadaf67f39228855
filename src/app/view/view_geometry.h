// Geometry of the player view, free of any toolkit: the letterbox
// rectangle of a picture, the split between the video box and the
// control bar, and the speaker image level. Pure functions; any thread.
//
// Rectangles here are in view points with the origin at the top-left
// corner and y growing downwards (GTK's convention).
#pragma once

namespace qeb::view {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// Where the picture goes in a W x H view: x0, y0 (top-left) to x1, y1.
struct Letterbox {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A picture of iw x ih pixels whose sample aspect is num:den (num 0 for
// square pixels) fitted into W x H, centred, keeping its display aspect.
// Without a picture or an area (any size 0 or less) the whole view.
Letterbox FitPicture(int W, int H, int iw, int ih, int num, int den);

// The aspect must be recomputed: a stored num of 0 changes whenever the
// new num is not 0; otherwise when num or den differ.
bool AspectChanged(int old_num, int old_den, int num, int den);

// The control bar is 30 points high at the bottom of the view.
inline constexpr int kControlBarHeight = 30;

struct BarLayout {
  bool change = false;  // false: leave the boxes as they are
  Rect video;           // the video box
  bool bar_shown = false;
};

// The pointer entered the view (or a connection began): with W > 0 and
// H > 50 the video box leaves the bottom 30 points to the shown bar.
BarLayout BarShown(const Rect& bounds);
// The pointer left (or the player launched, or the status area was turned
// off): with W > 0 and H > 0 the video box takes the whole view, bar
// hidden.
BarLayout BarHidden(const Rect& bounds);

// When the pointer may bring up the control bar at all.
struct BarContext {
  bool play_instance = false;
  int subscribe_state = 0;
  bool connecting = false;  // isDoLaunch
  bool show_status = true;
  bool full_screen = false;
};
bool BarFollowsPointer(const BarContext& c);

// Speaker image level for a volume: 0 for 0 or less, 1 for 1..33, 2 for
// 34..66, 3 for 67 and above.
int SpeakerLevel(int volume);

}  // namespace qeb::view
