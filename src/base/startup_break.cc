/*
 * One process-wide atomic flag: BreakOff sets it, Resume clears it, and start-up waits poll
 * BrokenOff.
 */
#include "base/startup_break.h"

#include <atomic>

namespace qeb::startup {
namespace {
std::atomic<bool> g_brokenOff{false};
}  // namespace

void BreakOff() { g_brokenOff.store(true); }
void Resume() { g_brokenOff.store(false); }
bool BrokenOff() { return g_brokenOff.load(); }

}  // namespace qeb::startup
