/*
 * Checks AdLinkPolicy's two decisions over a table of navigation types and URLs. Each case runs
 * twice, once through DecideNavigation and once through DecideNewWindow. Each run uses a fresh
 * policy whose open callback records the URLs it receives. Both the returned decision and the
 * recorded URLs are compared with the row. In these rows a clicked link is always refused in the
 * view, and only well-formed http or https links, in any letter case, are handed to the callback.
 */
#include "app/adview/link_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qeb::adview {
namespace {

TEST(AdLinks, OnlyWebLinksLeaveTheAdView) {
  // navigation and newWindow are the decisions expected from the two methods; opened says whether
  // the URL reaches the callback, the same for both methods.
  const struct {
    int type;
    const char* url;
    PolicyDecision navigation, newWindow;
    bool opened;
  } cases[] = {
      // A clicked link: opened outside when it is a web link, never loaded
      // in the ad view.
      {kNavigationLinkClicked, "http://ads.example.test/click?id=3", PolicyDecision::kIgnore, PolicyDecision::kNone,
       true},
      {kNavigationLinkClicked, "HTTPS://ads.example.test/", PolicyDecision::kIgnore, PolicyDecision::kNone, true},
      {kNavigationLinkClicked, "file:///etc/passwd", PolicyDecision::kIgnore, PolicyDecision::kNone, false},
      {kNavigationLinkClicked, "javascript:alert(1)", PolicyDecision::kIgnore, PolicyDecision::kNone, false},
      {kNavigationLinkClicked, "qeb://123", PolicyDecision::kIgnore, PolicyDecision::kNone, false},
      {kNavigationLinkClicked, "ftp://host/file", PolicyDecision::kIgnore, PolicyDecision::kNone, false},
      {kNavigationLinkClicked, "http:relative", PolicyDecision::kIgnore, PolicyDecision::kNone, false},
      {kNavigationLinkClicked, "httpx://host/", PolicyDecision::kIgnore, PolicyDecision::kNone, false},
      {kNavigationLinkClicked, "", PolicyDecision::kIgnore, PolicyDecision::kNone, false},
      // The ad view's own loads go on; other kinds (form, back/forward,
      // reload) are refused in the view and open nothing.
      {kNavigationOther, "http://localhost:8897/co/x.html", PolicyDecision::kUse, PolicyDecision::kUse, false},
      {1, "http://ads.example.test/form", PolicyDecision::kIgnore, PolicyDecision::kUse, false},
      {3, "http://ads.example.test/", PolicyDecision::kIgnore, PolicyDecision::kUse, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.url);
    for (bool newWindow : {false, true}) {
      std::vector<std::string> opened;
      // A new policy and list for each call, so a URL opened by one method cannot be counted
      // against the other.
      AdLinkPolicy policy([&](const std::string& url) { opened.push_back(url); });
      const PolicyDecision d =
          newWindow ? policy.DecideNewWindow(c.type, c.url) : policy.DecideNavigation(c.type, c.url);
      EXPECT_EQ(d, newWindow ? c.newWindow : c.navigation) << "new window " << newWindow;
      // Comparing with a one-element list proves the URL is passed through unchanged and opened
      // exactly once.
      if (c.opened)
        EXPECT_EQ(opened, std::vector<std::string>{c.url}) << "new window " << newWindow;
      else
        EXPECT_TRUE(opened.empty()) << "new window " << newWindow;
    }
  }
}

}  // namespace
}  // namespace qeb::adview
