// The play instance's start-up as the page's calls see it. The view's
// start-up (stream bridge and hub) runs in the background; meanwhile the
// page may already call it. Calls that need the started services (Play,
// SignIn, SignOut, SetTVGuideUrl) are kept in order and handed back once
// the start-up has succeeded: of the Plays only the last counts, and a
// Stop forgets it; after a failed start-up nothing kept is carried out.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qeb::view {

class StartupGate {
 public:
  enum class State { kNotStarted, kStarting, kUp, kFailed };
  using Call = std::function<void()>;

  State state() const { return m_state; }
  bool starting() const { return m_state == State::kStarting; }

  // The background start-up has been handed over.
  void Begin();
  // Start-up has ended; the calls to carry out now, in the page's order.
  std::vector<Call> Finish(bool ok);
  // True when the call is to run now; otherwise it is kept for later. A
  // kept Play replaces the Play kept before.
  bool Now(Call call, bool isPlay = false);
  // stop: a kept Play is forgotten.
  void Stop();

 private:
  struct Kept {
    Call call;
    bool play;
  };
  State m_state = State::kNotStarted;
  std::vector<Kept> m_kept;
};

}  // namespace qeb::view
