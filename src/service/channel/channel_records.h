// Channel and group records, the show-status rule and the change mask.
//
// Records are owned by the channel manager's static list; the front end
// reads them. Field writers: the list updaters on the refresh thread (and a
// subscription refresh on the caller's thread), under the list mutex.
#pragma once

#include <cstdint>
#include <string>

enum _eShowStatus : std::uint16_t {
  SHOW_STATUS_UNAVAILABLE = 0,
  SHOW_STATUS_PLAY = 1,
  SHOW_STATUS_SUBSCRIBE = 2,
  SHOW_STATUS_OFF_AIR = 3,
  SHOW_STATUS_NOT_HERE = 4,
};

enum _eChannelChange : std::uint32_t {
  CHANNEL_CHANGE_NUM = 2,
  CHANNEL_CHANGE_NAME = 4,
  CHANNEL_CHANGE_DESC = 8,
  CHANNEL_CHANGE_SUBSCRIBED = 16,
  CHANNEL_CHANGE_SUBONLY = 32,
  CHANNEL_CHANGE_QC = 64,
  CHANNEL_CHANGE_B = 128,
  CHANNEL_CHANGE_AF = 256,
  CHANNEL_CHANGE_STATUS = 512,
  CHANNEL_CHANGE_C = 1024,
  CHANNEL_CHANGE_IDFORM = 2048,
  CHANNEL_CHANGE_PL = 4096,
  CHANNEL_CHANGE_VP = 8192,
  CHANNEL_CHANGE_OAP = 16384,
  CHANNEL_CHANGE_BP = 32768,
};

struct _CHANNEL_ITEM {
  static constexpr std::size_t kDescMax = 2047;  // characters kept of D

  std::uint32_t id = 0;
  std::uint32_t num = 0;
  std::string name;
  std::string nameLang;
  std::string desc;  // at most kDescMax bytes, cut on a character boundary
  std::string descLang;
  std::uint16_t subscribed = 0;
  std::uint16_t subOnly = 0;
  std::uint16_t qc = 0;
  std::uint16_t b = 0;
  std::uint32_t af = 1;
  std::uint32_t status = 1;
  std::string c;
  std::uint16_t idForm = 0;
  std::string pl;
  std::uint16_t vp = 1;
  std::uint16_t oap = 0;
  std::uint16_t bp = 0;
  std::uint16_t showStatus = 0;
  std::string pw;

  // Computes the show status, stores it in showStatus and returns it.
  std::uint16_t GetChannelShowStatus();
  // Stores a description cut to kDescMax bytes without splitting a UTF-8
  // character (a split one would make the cache file unreadable).
  void SetDesc(const std::string& text);
};

struct _CHANNE_LGROUP {
  std::uint32_t id = 0;
  std::uint32_t sortIndex = 0xEFFFFFFF;
  std::string name;
};

struct _STREAM_INFO {
  std::uint32_t p0 = 0;
  std::uint32_t p1 = 0;
  std::uint32_t id = 0;  // the third number: the channel id
  std::uint32_t p3 = 0;

  // Parts of a channel from its FCHID (p3 stays 0 when p1 is 2 or more).
  static _STREAM_INFO FromFullId(std::uint32_t fchid);
  // "id.p1.p0.p3"
  std::string StreamIdText() const;
};

#pragma pack(push, 1)
struct _DYNAMIC_CHANNEL_INFO {
  std::uint32_t id = 0;
  std::uint8_t qc = 0;
  std::uint8_t status = 0;
};
#pragma pack(pop)
static_assert(sizeof(_DYNAMIC_CHANNEL_INFO) == 6, "the live record is 6 bytes");

struct _GROUP_INDEXID {
  std::uint32_t sortIndex = 0;
  std::uint32_t groupId = 0;
};

namespace qeb::service {

// Change mask between two records (all bits when either is missing).
std::uint32_t CompareChannelInfo(const _CHANNEL_ITEM* oldItem, const _CHANNEL_ITEM* newItem);
// Copies the fields of the set bits (never id, num, languages, qc, status,
// showStatus, pw); a mask of 0xFFFFFFFF copies all of those fields.
void CopyChannelInfo(_CHANNEL_ITEM* target, const _CHANNEL_ITEM* source, std::uint32_t mask);

}  // namespace qeb::service
