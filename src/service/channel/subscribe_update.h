// The signed-in user's subscribed channels: ids with their PW texts; sets
// and clears the channel records' subscribed flag. The channel manager
// calls it under the list mutex.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "service/channel/channel_event.h"
#include "service/channel/channel_records.h"

class CXml;

// What the subscription side needs of the channel list. The static list
// implements it, so the two never include each other.
class ISubscribeChannelList {
 public:
  virtual _CHANNEL_ITEM* FindChannelByID(std::uint32_t id) const = 0;
  // Clears every record's subscribed flag, raising the list's events.
  virtual void BanAllSubscribe() = 0;

 protected:
  ~ISubscribeChannelList() = default;
};

class CSubscribeUpdate {
 public:
  bool Initialize(IEventDeliverer* deliverer);
  bool HasTheSubscribeChannel(std::uint32_t id) const { return m_items.count(id) != 0; }
  bool UpdateSubscribeInfo(CXml& answer, ISubscribeChannelList* list);
  void ClearSubscribe(ISubscribeChannelList* list);
  std::size_t GetCount() const { return m_items.size(); }

 private:
  std::map<std::uint32_t, std::string> m_items;
  IEventDeliverer* m_deliverer = nullptr;
};
