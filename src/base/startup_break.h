// Breaking off the start-up of the streaming services. Its blocking waits
// (the time sync, the NAT probes, the locator's exchange) each take
// seconds when their servers stay silent; when the view that asked for
// the start-up goes away meanwhile, its shutdown waits behind them.
// BreakOff makes those waits give up at their next round (tens of ms to
// 100 ms), as if their servers had not answered; Resume lets the next
// start-up wait again. Their timers and results are otherwise unchanged.
//
// Threads: any.
#pragma once

namespace qeb::startup {

void BreakOff();
void Resume();
bool BrokenOff();

}  // namespace qeb::startup
