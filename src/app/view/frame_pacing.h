// When the player view's next frame timer is due. Toolkit-free; main
// thread only.
//
// The player hands the view the delay to the next picture each time the
// frame timer fires. A timer counted from "now" adds the time it fired
// late (the main loop's wake-up, a draw that ran over) to every interval,
// so the pictures fall behind the sound a little per picture until the
// player drops one as late, over and over. Counted from when the firing
// timer was due, that lateness does not add up. A timer that fired more
// than one delay late starts the chain again from now: there is nothing to
// catch up, the player drops what is late by the sound.
#pragma once

#include <cstdint>

namespace qeb::view {

// Due time (microseconds of a monotonic clock) of a timer asked for
// `delay_ms` at `now_us`. `firing_due_us` is when the frame timer that is
// firing was due, or 0 when the request comes from outside the chain (the
// player's first call on opening). Negative delays count as 0.
std::int64_t NextFrameDue(std::int64_t firing_due_us, int delay_ms, std::int64_t now_us);

}  // namespace qeb::view
