/*
 * Ticks 1 to 19 stay opaque, ticks 20 to 38 fade one step each, and tick 39 hides.
 */
#include "app/view/tip_fade.h"

namespace qeb::view {

bool TipFade::Tick() {
  if (!m_drawing) return false;
  ++m_ticks;
  if (m_ticks <= kOpaqueTicks) return true;
  ++m_fadeSteps;
  if (m_fadeSteps >= kFadeSteps) {
    m_drawing = false;
    return false;
  }
  return true;
}

}  // namespace qeb::view
