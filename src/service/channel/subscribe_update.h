// The signed-in user's subscribed channels: ids with their PW texts; sets
// and clears the channel records' subscribed flag. The channel manager
// calls it under the list mutex.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "service/channel/channel_event.h"

class CStaticUpdate;
class CXml;

class CSubscribeUpdate {
 public:
  bool Initialize(IEventDeliverer* deliverer);
  bool HasTheSubscribeChannel(std::uint32_t id) const { return m_items.count(id) != 0; }
  bool UpdateSubscribeInfo(CXml& answer, CStaticUpdate* list);
  void ClearSubscribe(CStaticUpdate* list);
  std::size_t GetCount() const { return m_items.size(); }

 private:
  std::map<std::uint32_t, std::string> m_items;
  IEventDeliverer* m_deliverer = nullptr;
};
