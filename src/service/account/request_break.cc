/*
 * One process-wide atomic flag, set, cleared and read from any thread, that running requests poll
 * so they can stop early.
 */
#include "service/account/request_break.h"

#include <atomic>

namespace qeb::account {
namespace {
std::atomic<bool> g_brokenOff{false};
}  // namespace

void BreakOffRequests() { g_brokenOff.store(true); }
void ResumeRequests() { g_brokenOff.store(false); }
bool RequestsBrokenOff() { return g_brokenOff.load(); }

}  // namespace qeb::account
