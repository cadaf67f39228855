/*
 * Adapts the running hub to the ad timer's AdHub interface: the group list is built from the hub's
 * channel group manager, and the two ad requests are passed straight through, their texts handed
 * over as C strings.
 */
#include <string>

#include "app/adview/ad_interfaces.h"

namespace qeb::adview {

// Groups {3, 7} give "3;7;"; without a group manager, or with no groups, the text is empty.
std::string HubAdSource::GroupList(unsigned channelId) {
  std::string groups;
  CChannelGroupMgr* mgr = m_hub.ChannelGroupMgr();
  if (!mgr) return groups;
  // A std::set: already ascending.
  for (std::uint32_t id : mgr->GetChannelGroupSet(channelId)) groups += std::to_string(static_cast<int>(id)) + ";";
  return groups;
}

int HubAdSource::PlayStartAds(unsigned channelId, const std::string& groups, int af, const std::string& language,
                              int& command, int unused, bool newSession, std::string& adPageUrl, int duration) {
  return m_hub.PlayStartAds(channelId, groups.c_str(), af, language.c_str(), command, unused, newSession, adPageUrl,
                            duration);
}

int HubAdSource::GetInterstitialUrl(int channelId, int duration, std::list<_INTERADITEM>& list, bool newSession) {
  return m_hub.GetInterstitialUrl(channelId, duration, list, newSession);
}

}  // namespace qeb::adview
