/*
 * Filters and forwards status messages. OnMessage drops them unless this is the play instance,
 * maps type and command to a Handler with Route, and queues a closure through the given post
 * function. That closure runs the handler later, and only while the shared alive flag is still
 * true.
 */
#include "app/view/status_dispatch.h"

#include <utility>

namespace qeb::view {

Handler Route(std::int32_t type, std::int32_t cmd) {
  if (type == NOTIFY_TYPE_STREAM) {
    switch (cmd) {
      case STREAM_CMD_CONNECTING: return Handler::kConnecting;
      case STREAM_CMD_BUFFERING: return Handler::kBuffering;
      case STREAM_CMD_STOP: return Handler::kStop;
      case STREAM_CMD_LAUNCH_PLAYER: return Handler::kLaunchPlayer;
      case STREAM_CMD_RELAUNCH_PLAYER: return Handler::kReLaunchPlayer;
      case STREAM_CMD_RECHECK_CHANNEL: return Handler::kReCheck;
      default: return Handler::kNone;
    }
  }
  // Every instance-exit message maps to the same handler whatever its command.
  if (type == NOTIFY_TYPE_INSTANCE_EXIT) return Handler::kInstanceExit;
  if (type == NOTIFY_TYPE_AD) {
    switch (cmd) {
      case AD_CMD_CONTINUE_LOAD: return Handler::kAdContinueLoad;
      case AD_CMD_FINISH_LOAD: return Handler::kAdFinishLoad;
      case AD_CMD_CLOSE_VOLUME: return Handler::kAdCloseVolume;
      case AD_CMD_LOAD_INSTREAM: return Handler::kAdLoadInStream;
      case AD_CMD_DISPLAY_INSTREAM: return Handler::kAdDisplayInStream;
      default: return Handler::kNone;
    }
  }
  return Handler::kNone;
}

StatusDispatch::StatusDispatch(Post post, Run run)
    : m_post(std::move(post)), m_run(std::move(run)),
      m_alive(std::make_shared<std::atomic<bool>>(true)) {}

StatusDispatch::~StatusDispatch() { Close(); }

void StatusDispatch::OnMessage(const QEBSendMag& msg) {
  if (!m_playInstance.load()) return;
  const Handler h = Route(msg.Get_CmdType(), msg.Get_Cmd());
  if (h == Handler::kNone) return;
  // Stored before queueing, so a buffering handler reads the newest percentage even when several
  // are queued.
  if (h == Handler::kBuffering) m_buffer.store(msg.Get_IntValue());
  // The flag is held by shared_ptr so it outlives this object; the closure checks it before
  // touching m_run through the raw pointer.
  std::shared_ptr<std::atomic<bool>> alive = m_alive;
  Run* run = &m_run;
  m_post([alive, run, h] {
    if (alive->load()) (*run)(h);
  });
}

void StatusDispatch::Close() { m_alive->store(false); }

}  // namespace qeb::view
