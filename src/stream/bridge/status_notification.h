// The status message that background threads post to the front end:
// "QEBRecvMSG" with a QEBSendMag under the key "sendmsg". The front end's
// observer only schedules work on its own thread, so posters never wait
// for the user interface.
#pragma once

#include <cstdint>

#include "stream/bridge/notification_center.h"

inline constexpr char kQEBRecvMSG[] = "QEBRecvMSG";
inline constexpr char kSendMsgKey[] = "sendmsg";

enum : std::int32_t {
  NOTIFY_TYPE_STREAM = 2,
  NOTIFY_TYPE_INSTANCE_EXIT = 6,
  NOTIFY_TYPE_AD = 7,
};

// Commands of NOTIFY_TYPE_STREAM.
enum : std::int32_t {
  STREAM_CMD_CONNECTING = 1,
  STREAM_CMD_BUFFERING = 2,        // value: buffer percent 0..100
  STREAM_CMD_STOP = 3,             // value: the engine's exit value
  STREAM_CMD_LAUNCH_PLAYER = 4,
  STREAM_CMD_RELAUNCH_PLAYER = 5,
  STREAM_CMD_RECHECK_CHANNEL = 6,
};

// Commands of NOTIFY_TYPE_AD.
enum : std::int32_t {
  AD_CMD_CONTINUE_LOAD = 1,
  AD_CMD_FINISH_LOAD = 2,
  AD_CMD_CLOSE_VOLUME = 3,
  AD_CMD_LOAD_INSTREAM = 4,
  AD_CMD_DISPLAY_INSTREAM = 5,
};

class QEBSendMag {
 public:
  QEBSendMag() = default;

  std::int32_t Get_CmdType() const { return m_cmdtype; }
  void Set_CmdType(std::int32_t v) { m_cmdtype = v; }
  std::int32_t Get_Cmd() const { return m_cmd; }
  void Set_Cmd(std::int32_t v) { m_cmd = v; }
  std::int32_t Get_IntValue() const { return m_intvalue; }
  void Set_IntValue(std::int32_t v) { m_intvalue = v; }

 private:
  std::int32_t m_cmdtype = 0;
  std::int32_t m_cmd = 0;
  std::int32_t m_intvalue = 0;
};

// Posts "QEBRecvMSG" on the default centre; returns after every observer
// has run. Any code is posted: observers ignore the ones they do not know.
void QEBNotification(std::int32_t type, std::int32_t cmd, std::int32_t value);

// The message of a "QEBRecvMSG" notification, or null when it carries none.
const QEBSendMag* QEBMessageOf(const qeb::Notification& n);
