// What a click in an ad page does: the link opens in the desktop's browser
// and the ad view stays on its page. Only http and https links leave the
// ad view; anything else (file:, javascript:, custom handlers) opens
// nothing, since an ad page is outside content.
//
// Threads: main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace qeb::adview {

// Navigation types as the web views number them.
inline constexpr int kNavigationLinkClicked = 0;
inline constexpr int kNavigationOther = 5;

enum class PolicyDecision {
  kUse,
  kIgnore,
  kNone,  // no decision given to the listener
};

// True for an absolute http: or https: URL (scheme in any case).
bool IsWebLink(std::string_view url);

class AdLinkPolicy {
 public:
  // Hands a URL to the desktop's browser.
  using Opener = std::function<void(const std::string& url)>;
  explicit AdLinkPolicy(Opener opener) : m_opener(std::move(opener)) {}

  // A navigation inside the ad view: its own loads go on, a clicked link
  // opens outside, everything else is refused.
  PolicyDecision DecideNavigation(int navigationType, const std::string& url);
  // A page asking for a new window: a clicked link opens outside and the
  // window is not made; other requests are left to the view.
  PolicyDecision DecideNewWindow(int navigationType, const std::string& url);

 private:
  void Open(const std::string& url);
  Opener m_opener;
};

}  // namespace qeb::adview
