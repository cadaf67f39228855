// The player view's own click timing, free of any toolkit: a first click
// starts a 0.5-s wait; a second click within it is a double click (unless
// an ad is shown); the wait's end turns a still-pending first click into a
// single click, which changes nothing. Main thread only.
#pragma once

namespace qeb::view {

class ClickMachine {
 public:
  static constexpr double kDoubleClickInterval = 0.5;  // seconds

  enum class Action {
    kStartTimer,   // arm the one-shot timer of kDoubleClickInterval
    kDoubleClick,  // toggle full screen
    kNothing,
  };

  // A button press at time t (seconds, monotonic, > 0).
  Action MouseDown(double t, bool ad_shown);
  // The one-shot timer fired: true when a first click was still pending
  // (it is dropped as a single click).
  bool SingleClickTimer();

  double Pending() const { return m_lastMouseDown; }

 private:
  double m_lastMouseDown = 0;  // time of a pending first click, 0 none
};

}  // namespace qeb::view
