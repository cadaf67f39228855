/*
 * Reconciles the subscribed ids held in m_items with each X_GET_SUBSCRIBED_CHANNELS_RESPONSE
 * answer. It sets or clears the subscribed flag and the PW text on the matching records, which the
 * channel list finds by id. Every show-status change raises CHANNEL_EVENT_SHOW_STATUS through the
 * deliverer, and DoCommand follows once per answer.
 */
#include "service/channel/subscribe_update.h"

#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/xml.h"

bool CSubscribeUpdate::Initialize(IEventDeliverer* deliverer) {
  if (deliverer == nullptr) return false;
  m_deliverer = deliverer;
  return true;
}

bool CSubscribeUpdate::UpdateSubscribeInfo(CXml& answer, ISubscribeChannelList* list) {
  const char* op = "UpdateSubscribeInfo";
  if (list == nullptr) return false;
  auto root = answer.GetRoot();
  if (!root || std::strcmp(root->GetName(), "X_GET_SUBSCRIBED_CHANNELS_RESPONSE") != 0) return false;
  const char* result = root->GetAttribute("result");
  if (result == nullptr || std::strcmp(result, "success") != 0) {
    qeb::diag::Out("%s - XML file is not download successfully.\n", op);
    return false;
  }
  const char* docver = root->GetAttribute("docver");
  if (docver == nullptr) return false;
  if (std::strcmp(docver, "2.0") != 0) {
    qeb::diag::Out("%s - docver isn't correct.\n", op);
    return false;
  }
  auto kids = root->GetChildren();
  if (!kids || kids->GetCount() == 0) {
    qeb::diag::Out("%s - node count error %d\n", op, 0);
    return false;
  }

  std::map<std::uint32_t, std::string> fresh;
  for (unsigned i = 0; i < kids->GetCount(); ++i) {
    auto ch = kids->GetItem(i);
    if (std::strcmp(ch->GetName(), "CH") != 0) continue;
    const char* f = ch->GetAttribute("FCHID");
    if (f == nullptr) continue;
    // FCHID is read as a signed 32-bit number and its low 12 bits are dropped: "8192" gives id 2,
    // and "-1" gives 0xFFFFF.
    auto id = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::strtoll(f, nullptr, 10))) >> 12;
    const char* pw = ch->GetAttribute("PW");
    fresh.emplace(id, pw != nullptr ? pw : "");  // the first entry of an id counts
  }

  // Ids already held that are still in the answer keep their entry with the new PW and leave
  // fresh, so the second pass sees only new ids; the other held ids lose the flag and the entry.
  for (auto it = m_items.begin(); it != m_items.end();) {
    _CHANNEL_ITEM* rec = list->FindChannelByID(it->first);
    auto f = fresh.find(it->first);
    if (f != fresh.end()) {
      if (rec != nullptr) rec->pw = f->second;
      it->second = f->second;
      fresh.erase(f);
      ++it;
      continue;
    }
    if (rec != nullptr) {
      rec->subscribed = 0;
      std::uint16_t before = rec->showStatus;
      // before holds the stored status; an event goes out only when recomputing it with the flag
      // cleared gives a different value.
      if (rec->GetChannelShowStatus() != before && m_deliverer != nullptr) {
        m_deliverer->DeliverEvent(CHANNEL_EVENT_SHOW_STATUS, 0, rec);
      }
    }
    it = m_items.erase(it);
  }
  for (auto& [id, pw] : fresh) {
    _CHANNEL_ITEM* rec = list->FindChannelByID(id);
    if (rec == nullptr) continue;  // seen as new again at the next answer
    rec->subscribed = 1;
    std::uint16_t before = rec->showStatus;
    if (rec->GetChannelShowStatus() != before) {
      rec->pw = pw;
      if (m_deliverer != nullptr) m_deliverer->DeliverEvent(CHANNEL_EVENT_SHOW_STATUS, 0, rec);
    }
    m_items[id] = pw;
  }
  if (m_deliverer != nullptr) m_deliverer->DoCommand();
  return true;
}

// Empties the held ids; with a list, the sign-out events come from BanAllSubscribe, and without
// one only DoCommand runs.
void CSubscribeUpdate::ClearSubscribe(ISubscribeChannelList* list) {
  m_items.clear();
  if (list != nullptr) {
    list->BanAllSubscribe();  // raises the show-status events and DoCommand
  } else if (m_deliverer != nullptr) {
    m_deliverer->DoCommand();
  }
}
