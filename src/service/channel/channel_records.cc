/*
 * Helpers for single channel records: a channel's show status worked out from its flags, a
 * description cut to a whole UTF-8 character, a full channel id split into stream fields and text,
 * and field-by-field comparison and copy driven by a change mask. CompareChannelInfo builds the
 * mask and CopyChannelInfo applies one.
 */
#include "service/channel/channel_records.h"

#include <cstdio>

// The result is also stored in showStatus. A nonzero idForm plays whatever the other flags say.
// Otherwise vp and subscribed both zero means unavailable. Any status other than 0, 1 or 2 plays.
std::uint16_t _CHANNEL_ITEM::GetChannelShowStatus() {
  auto result = [&]() -> std::uint16_t {
    const bool oapOn = oap == 1;
    if (idForm != 0) return SHOW_STATUS_PLAY;
    if (vp == 0 && subscribed == 0) return SHOW_STATUS_UNAVAILABLE;
    switch (status) {
      case 1:
        if (subOnly == 1 && subscribed == 0) return SHOW_STATUS_SUBSCRIBE;
        return oapOn ? SHOW_STATUS_OFF_AIR : SHOW_STATUS_PLAY;
      case 0:
        if (bp == 0) return SHOW_STATUS_UNAVAILABLE;
        if (subOnly == 1 && subscribed == 0) return SHOW_STATUS_SUBSCRIBE;
        return oapOn ? SHOW_STATUS_OFF_AIR : SHOW_STATUS_NOT_HERE;
      case 2:
        // Under status 2 a subscribed channel plays, or is off air when oap is 1, even when bp is
        // 0.
        if (subscribed != 0) return oapOn ? SHOW_STATUS_OFF_AIR : SHOW_STATUS_PLAY;
        if (bp == 0) return SHOW_STATUS_UNAVAILABLE;
        if (subOnly == 1) return SHOW_STATUS_SUBSCRIBE;
        return oapOn ? SHOW_STATUS_OFF_AIR : SHOW_STATUS_NOT_HERE;
      default:
        return SHOW_STATUS_PLAY;
    }
  }();
  showStatus = result;
  return result;
}

void _CHANNEL_ITEM::SetDesc(const std::string& text) {
  // A text of up to kDescMax bytes is kept whole.
  if (text.size() <= kDescMax) {
    desc = text;
    return;
  }
  std::size_t cut = kDescMax;
  // Back off continuation bytes so that the kept text ends on a whole
  // character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  desc = text.substr(0, cut);
}

_STREAM_INFO _STREAM_INFO::FromFullId(std::uint32_t fchid) {
  _STREAM_INFO s;
  s.id = fchid >> 12;
  s.p1 = (fchid >> 8) % 16;
  // Example: 0x12145 gives id 18 and p1 1, so p0 is 4 and p3 is 5. With 0x12345, p1 is 3 and p0
  // copies it, and p3 keeps its default.
  if (s.p1 <= 1) {
    s.p0 = (fchid >> 4) % 16;
    s.p3 = fchid % 16;
  } else {
    s.p0 = s.p1;
  }
  return s;
}

std::string _STREAM_INFO::StreamIdText() const {
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(id), static_cast<int>(p1),
                static_cast<int>(p0), static_cast<int>(p3));
  return text;
}

namespace qeb::service {

std::uint32_t CompareChannelInfo(const _CHANNEL_ITEM* a, const _CHANNEL_ITEM* b) {
  // A null record on either side reports every bit as changed.
  if (a == nullptr || b == nullptr) return 0xFFFFFFFFu;
  std::uint32_t m = 0;
  if (a->num != b->num) m |= CHANNEL_CHANGE_NUM;
  if (a->name != b->name) m |= CHANNEL_CHANGE_NAME;
  if (a->desc != b->desc) m |= CHANNEL_CHANGE_DESC;
  if (a->subscribed != b->subscribed) m |= CHANNEL_CHANGE_SUBSCRIBED;
  if (a->subOnly != b->subOnly) m |= CHANNEL_CHANGE_SUBONLY;
  if (a->b != b->b) m |= CHANNEL_CHANGE_B;
  if (a->af != b->af) m |= CHANNEL_CHANGE_AF;
  if (a->c != b->c) m |= CHANNEL_CHANGE_C;
  if (a->idForm != b->idForm) m |= CHANNEL_CHANGE_IDFORM;
  if (a->pl != b->pl) m |= CHANNEL_CHANGE_PL;
  if (a->vp != b->vp) m |= CHANNEL_CHANGE_VP;
  if (a->oap != b->oap) m |= CHANNEL_CHANGE_OAP;
  if (a->bp != b->bp) m |= CHANNEL_CHANGE_BP;
  return m;
}

void CopyChannelInfo(_CHANNEL_ITEM* t, const _CHANNEL_ITEM* s, std::uint32_t m) {
  if (t == nullptr || s == nullptr) return;
  if (m & CHANNEL_CHANGE_NAME) t->name = s->name;
  if (m & CHANNEL_CHANGE_DESC) t->desc = s->desc;
  if (m & CHANNEL_CHANGE_SUBSCRIBED) t->subscribed = s->subscribed;
  if (m & CHANNEL_CHANGE_SUBONLY) t->subOnly = s->subOnly;
  if (m & CHANNEL_CHANGE_B) t->b = s->b;
  if (m & CHANNEL_CHANGE_AF) t->af = s->af;
  if (m & CHANNEL_CHANGE_C) t->c = s->c;
  if (m & CHANNEL_CHANGE_IDFORM) t->idForm = s->idForm;
  if (m & CHANNEL_CHANGE_PL) t->pl = s->pl;
  if (m & CHANNEL_CHANGE_VP) t->vp = s->vp;
  if (m & CHANNEL_CHANGE_OAP) t->oap = s->oap;
  if (m & CHANNEL_CHANGE_BP) t->bp = s->bp;
}

}  // namespace qeb::service
