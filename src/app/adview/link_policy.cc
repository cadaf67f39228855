/*
 * Decides for each navigation whether an ad view loads it itself, refuses it, or hands a clicked
 * web link to the opener; IsWebLink is the only test before the opener runs.
 */
#include "app/adview/link_policy.h"

#include <cctype>

namespace qeb::adview {

bool IsWebLink(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  // "http:foo" is relative to nothing; a browser needs a host.
  return url.substr(colon + 1).starts_with("//") && url.size() > colon + 3;
}

void AdLinkPolicy::Open(const std::string& url) {
  if (IsWebLink(url) && m_opener) m_opener(url);
}

PolicyDecision AdLinkPolicy::DecideNavigation(int navigationType, const std::string& url) {
  if (navigationType == kNavigationOther) return PolicyDecision::kUse;
  if (navigationType == kNavigationLinkClicked) Open(url);
  return PolicyDecision::kIgnore;
}

PolicyDecision AdLinkPolicy::DecideNewWindow(int navigationType, const std::string& url) {
  // Window requests that do not come from a click get kUse; only clicks are intercepted.
  if (navigationType != kNavigationLinkClicked) return PolicyDecision::kUse;
  Open(url);
  return PolicyDecision::kNone;
}

}  // namespace qeb::adview
