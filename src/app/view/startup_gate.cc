/*
 * Holds page calls while start-up runs: Begin opens the gate, Now keeps calls, and Finish releases
 * them in order once, only on success.
 */
#include "app/view/startup_gate.h"

#include <algorithm>
#include <utility>

namespace qeb::view {

void StartupGate::Begin() {
  m_state = State::kStarting;
  m_kept.clear();
}

std::vector<StartupGate::Call> StartupGate::Finish(bool ok) {
  // A second Finish, or one without Begin, releases nothing.
  if (m_state != State::kStarting) return {};
  m_state = ok ? State::kUp : State::kFailed;
  std::vector<Call> calls;
  if (ok) {
    for (Kept& k : m_kept) calls.push_back(std::move(k.call));
  }
  m_kept.clear();
  return calls;
}

bool StartupGate::Now(Call call, bool isPlay) {
  // Before a start-up (a passive view) and after it the view decides itself.
  if (m_state != State::kStarting) return true;
  // Dropping earlier kept Plays first leaves at most one Play, the newest, in the queue.
  if (isPlay) Stop();
  m_kept.push_back({std::move(call), isPlay});
  return false;
}

void StartupGate::Stop() {
  m_kept.erase(std::remove_if(m_kept.begin(), m_kept.end(), [](const Kept& k) { return k.play; }), m_kept.end());
}

}  // namespace qeb::view
