/*
 * Counts the next due time from the firing timer's own due time, never earlier than now: due
 * 1,000,000 µs, 40 ms, now 1,010,000 gives 1,040,000.
 */
#include "app/view/frame_pacing.h"

#include <algorithm>

namespace qeb::view {

std::int64_t NextFrameDue(std::int64_t firing_due_us, int delay_ms, std::int64_t now_us) {
  const std::int64_t delay_us = static_cast<std::int64_t>(std::max(delay_ms, 0)) * 1000;
  if (firing_due_us <= 0) return now_us + delay_us;
  return std::max(firing_due_us + delay_us, now_us);
}

}  // namespace qeb::view
