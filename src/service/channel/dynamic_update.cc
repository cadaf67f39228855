/*
 * Parses the binary live-list answer into a map of QC and status values keyed by channel id, and
 * pushes each change into the matching channel record of the static list. UpdateDynamicInfo checks
 * the header, decodes every record into a fresh map, then walks the held entries: each one still
 * listed is updated and applied to its record, each one missing is reported and dropped, and
 * whatever remains in the fresh map is added. Events go through the deliverer given to Initialize;
 * without it the map is still kept, but nothing is reported. DoCommand runs once per accepted
 * non-empty answer.
 */
#include "service/channel/dynamic_update.h"

#include <vector>

#include "base/diag.h"
#include "service/channel/static_update.h"

bool CDynamicUpdate::Initialize(IEventDeliverer* deliverer) {
  if (deliverer == nullptr) return false;
  m_deliverer = deliverer;
  return true;
}

// Copies the held entry into `out`; `out` is left untouched when the id is unknown.
bool CDynamicUpdate::FindDynamicItem(std::uint32_t id, _DYNAMIC_CHANNEL_INFO& out) const {
  auto it = m_items.find(id);
  if (it == m_items.end()) return false;
  out = it->second;
  return true;
}

namespace {

// Copies new live values into a known channel record and reports them.
void ApplyToRecord(const _DYNAMIC_CHANNEL_INFO& live, CStaticUpdate* list, IEventDeliverer* d) {
  // With no list or no record for this id nothing happens here, but the caller still keeps the
  // live entry in its map.
  _CHANNEL_ITEM* rec = list != nullptr ? list->FindChannelByID(live.id) : nullptr;
  if (rec == nullptr) return;
  std::uint32_t mask = 0;
  if (rec->status != live.status) {
    rec->status = live.status;
    mask |= CHANNEL_CHANGE_STATUS;
  }
  if (rec->qc != live.qc) {
    rec->qc = live.qc;
    mask |= CHANNEL_CHANGE_QC;
  }
  // The deliverer receives a pointer to this local copy, not to the map entry or the caller's
  // value.
  _DYNAMIC_CHANNEL_INFO record = live;
  if (mask > 0 && d != nullptr) d->DeliverEvent(CHANNEL_EVENT_LIVE_CHANGED, mask, &record);
  // The show status depends on the record's fields, so it is recomputed after status and QC are
  // copied, and an event is raised only when it actually changes.
  std::uint16_t before = rec->showStatus;
  if (rec->GetChannelShowStatus() != before && d != nullptr) {
    d->DeliverEvent(CHANNEL_EVENT_SHOW_STATUS, 0, rec);
  }
}

}  // namespace

bool CDynamicUpdate::UpdateDynamicInfo(const char* answer, int length, bool& changed,
                                       CStaticUpdate* list) {
  if (answer == nullptr || length <= 0) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(answer);
  if (b[0] != kKind) {
    qeb::diag::Out("%s - Failed to request Subscription info'\n", "UpdateDynamicInfo");
    return false;
  }
  if (length < 4) return false;
  // Bytes 1 to 3 hold the whole answer's length as a 24-bit big-endian number, which must equal
  // `length`; for example 00 00 14 means 20 bytes, an 8-byte header and two records.
  const int total = (b[1] << 16) | (b[2] << 8) | b[3];
  if (total != length) return false;
  if (length < kHeaderSize) return false;
  // Trailing bytes that do not fill a whole record are ignored: a length of 17 gives (17 - 8) / 6
  // = 1 record.
  const int n = (length - kHeaderSize) / kRecordSize;
  // An answer with no records returns before the merge, so the held entries are kept rather than
  // all removed.
  if (n == 0) return true;

  std::map<std::uint32_t, _DYNAMIC_CHANNEL_INFO> fresh;
  for (int i = 0; i < n; ++i) {
    const unsigned char* r = b + kHeaderSize + i * kRecordSize;
    std::uint32_t fchid = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) |
                          (std::uint32_t{r[2]} << 8) | r[3];
    _DYNAMIC_CHANNEL_INFO e;
    // The low 12 bits of the FCHID are dropped to get the channel id: 0x00123456 gives 0x123.
    e.id = fchid >> 12;
    e.qc = r[4];
    e.status = r[5];
    fresh[e.id] = e;  // a later record of the same id wins
  }

  for (auto it = m_items.begin(); it != m_items.end();) {
    auto f = fresh.find(it->first);
    if (f != fresh.end()) {
      if (f->second.qc != it->second.qc || f->second.status != it->second.status) {
        it->second.qc = f->second.qc;
        it->second.status = f->second.status;
        ApplyToRecord(it->second, list, m_deliverer);
      }
      fresh.erase(f);
      ++it;
    } else {
      // The removal event gets a copy made before the entry is erased.
      _DYNAMIC_CHANNEL_INFO last = it->second;
      if (m_deliverer != nullptr) m_deliverer->DeliverEvent(CHANNEL_EVENT_LIVE_REMOVED, last.id, &last);
      it = m_items.erase(it);
    }
  }
  // Only channels absent from the held map reach this loop, and only they set `changed`.
  for (auto& [id, e] : fresh) {
    m_items[id] = e;
    ApplyToRecord(e, list, m_deliverer);
    _DYNAMIC_CHANNEL_INFO record = e;
    if (m_deliverer != nullptr) m_deliverer->DeliverEvent(CHANNEL_EVENT_LIVE_ADDED, id, &record);
    changed = true;
  }
  if (m_deliverer != nullptr) m_deliverer->DoCommand();
  return true;
}
