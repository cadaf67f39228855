/*
 * Turns press times into an action, keeping one pending press time that a double click or the
 * timer resets to zero.
 */
#include "app/view/click_machine.h"

namespace qeb::view {

ClickMachine::Action ClickMachine::MouseDown(double t, bool ad_shown) {
  if (m_lastMouseDown == 0) {
    m_lastMouseDown = t;
    return Action::kStartTimer;
  }
  const double d = t - m_lastMouseDown;
  // A later press beyond 0.5 s, or while an ad shows, keeps the pending press for the timer.
  if (d > 0 && d <= kDoubleClickInterval && !ad_shown) {
    m_lastMouseDown = 0;
    return Action::kDoubleClick;
  }
  return Action::kNothing;
}

bool ClickMachine::SingleClickTimer() {
  if (m_lastMouseDown == 0) return false;
  m_lastMouseDown = 0;
  return true;
}

}  // namespace qeb::view
