// The dynamic ("live") list: a binary answer of 6-byte records carrying
// each live channel's QC and STATUS, merged into the channel records.
// Called by the channel manager under the list mutex.
#pragma once

#include <cstdint>
#include <map>

#include "service/channel/channel_event.h"
#include "service/channel/channel_records.h"

class CStaticUpdate;

class CDynamicUpdate {
 public:
  static constexpr std::uint8_t kKind = 3;
  static constexpr int kHeaderSize = 8;
  static constexpr int kRecordSize = 6;

  bool Initialize(IEventDeliverer* deliverer);
  bool FindDynamicItem(std::uint32_t id, _DYNAMIC_CHANNEL_INFO& out) const;
  // True for a valid answer (an empty one included); `changed` becomes
  // true when a channel entered the list and is never set to false.
  bool UpdateDynamicInfo(const char* answer, int length, bool& changed, CStaticUpdate* list);
  std::size_t GetCount() const { return m_items.size(); }

 private:
  std::map<std::uint32_t, _DYNAMIC_CHANNEL_INFO> m_items;
  IEventDeliverer* m_deliverer = nullptr;
};
