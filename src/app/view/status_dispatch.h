// The player view's status messages: which handler a "QEBRecvMSG"
// message runs, and the hand-over from the posting thread to the main
// thread. Free of any toolkit: the main-thread queue is a function given
// by the view (g_idle_add there, a plain queue in tests).
//
// Threads: OnMessage runs on whatever thread posts (the bridge's status
// thread, the channel refresh thread, the main thread) and only reads the
// message, stores the buffer percentage and queues; every handler runs
// later on the main thread, never inline, so a poster never waits for the
// user interface and a handler never runs inside a notification.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "stream/bridge/status_notification.h"

namespace qeb::view {

enum class Handler {
  kNone,
  kConnecting,
  kBuffering,
  kStop,
  kLaunchPlayer,
  kReLaunchPlayer,
  kReCheck,
  kInstanceExit,
  kAdContinueLoad,
  kAdFinishLoad,
  kAdCloseVolume,
  kAdLoadInStream,
  kAdDisplayInStream,
};

// The table of the view's notifications; kNone for codes it ignores.
Handler Route(std::int32_t type, std::int32_t cmd);

class StatusDispatch {
 public:
  using Post = std::function<void(std::function<void()>)>;  // queue on the main thread
  using Run = std::function<void(Handler)>;                // main thread

  StatusDispatch(Post post, Run run);
  ~StatusDispatch();
  StatusDispatch(const StatusDispatch&) = delete;
  StatusDispatch& operator=(const StatusDispatch&) = delete;

  // Only the play instance takes messages (the guard's owner).
  void SetPlayInstance(bool v) { m_playInstance.store(v); }
  // Any thread.
  void OnMessage(const QEBSendMag& msg);
  // Main thread: queued handlers that have not run yet will not run.
  void Close();

  // m_buffer: written by the posting thread, read by the buffering handler.
  int Buffer() const { return m_buffer.load(); }
  void SetBuffer(int v) { m_buffer.store(v); }

 private:
  Post m_post;
  Run m_run;
  std::atomic<bool> m_playInstance{false};
  std::atomic<int> m_buffer{0};
  // Shared with every queued handler; cleared by Close, so a handler queued
  // before the view went away finds it false and does nothing.
  std::shared_ptr<std::atomic<bool>> m_alive;
};

}  // namespace qeb::view
