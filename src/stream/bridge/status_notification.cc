/*
 * Wraps a type, command and value in a QEBSendMag, posts it under the status name, and lets
 * observers read it back.
 */
#include "stream/bridge/status_notification.h"

void QEBNotification(std::int32_t type, std::int32_t cmd, std::int32_t value) {
  QEBSendMag msg;
  msg.Set_CmdType(type);
  msg.Set_Cmd(cmd);
  msg.Set_IntValue(value);
  qeb::Notification n;
  n.name = kQEBRecvMSG;
  n.userInfo[kSendMsgKey] = msg;
  qeb::NotificationCenter::Default().Post(n);
}

const QEBSendMag* QEBMessageOf(const qeb::Notification& n) {
  auto it = n.userInfo.find(kSendMsgKey);
  if (it == n.userInfo.end()) return nullptr;
  // The pointer form of any_cast yields null when the stored value has another type.
  return std::any_cast<QEBSendMag>(&it->second);
}
