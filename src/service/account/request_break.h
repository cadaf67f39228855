// Breaking off the account requests (sign-in, plans, subscription check,
// card and account requests) when the process is on its way out. Each may
// wait out its time-out on every server of its list in turn (tens of
// seconds when a service accepts and never answers); once BreakOff is
// called, a request running ends at its next look (within a second) as if
// unanswered and tries no further server, and a new one gives up at once.
// Resume lets requests run again (tests).
//
// Threads: any.
#pragma once

namespace qeb::account {

void BreakOffRequests();
void ResumeRequests();
bool RequestsBrokenOff();

}  // namespace qeb::account
