// Which page comes first and what happens to a clicked link.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pullout/pages.h"

namespace qeb::pullout {
namespace {

TEST(PullOutPages, SigninUrl) {
  // Only the host and lang change between calls. Every other query field is the same fixed text.
  EXPECT_EQ(SigninUrl("subscribe.example", "en"),
            "https://subscribe.example/accounts/pulloutSignin.do?method=signout&username=&password="
            "&channelid=&w=300&lang=en&aff=200");
  EXPECT_EQ(SigninUrl("127.0.0.1:8443", "zh-CN"),
            "https://127.0.0.1:8443/accounts/pulloutSignin.do?method=signout&username=&password="
            "&channelid=&w=300&lang=zh-CN&aff=200");
  // A language text can never add keys to the query.
  EXPECT_EQ(SigninUrl("h", "x&aff=1 #"),
            "https://h/accounts/pulloutSignin.do?method=signout&username=&password="
            "&channelid=&w=300&lang=x%26aff%3D1%20%23&aff=200");
}

TEST(PullOutPages, LinkClicked) {
  // reply, open and navigate are checked separately, since each link gets its own mix of the
  // three.
  struct Case {
    std::string url;
    bool reply, open, navigate;
  };
  const std::string help = "help.example";
  const std::vector<Case> cases = {
      {"qeb://channel/5?x=1", true, false, false},
      {"http://www.example/page", false, true, true},
      {"https://www.example/page", false, true, true},
      {"HTTPS://www.example/page", false, true, true},
      // The help host's FAQ pages stay in the window.
      {"http://help.example/doc/player_FAQ.html", false, false, true},
      {"http://help.example/cn/doc/player_FAQ#q3", false, false, true},
      {"http://help.example/doc/other.html", false, true, true},
      {"http://help.example.evil/doc/player_FAQ", false, true, true},
      // Nothing but web pages is opened or followed.
      {"file:///etc/passwd", false, false, false},
      {"foo:bar", false, false, false},
      {"smb://server/share", false, false, false},
      {"javascript:alert(1)", false, false, false},
      {"data:text/html,hi", false, false, false},
      {"QEB://channel/5", false, false, false},
      {"", false, false, false},
      {"http://bad host/", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const LinkDecision d = DecideLinkClicked(c.url, help);
    EXPECT_EQ(d.reply, c.reply);
    EXPECT_EQ(d.openInBrowser, c.open);
    EXPECT_EQ(d.navigate, c.navigate);
  }
}

TEST(PullOutPages, NewWindowLinkNeverOpensAWindow) {
  struct Case {
    std::string url;
    bool reply, open;
  };
  for (const Case& c : {Case{"qeb://mail", true, false}, Case{"https://x.example/", false, true},
                        Case{"file:///tmp/x", false, false}, Case{"mailto:a@b", false, false}}) {
    SCOPED_TRACE(c.url);
    const LinkDecision d = DecideNewWindowLinkClicked(c.url);
    EXPECT_EQ(d.reply, c.reply);
    EXPECT_EQ(d.openInBrowser, c.open);
    // navigate is false for every case here.
    EXPECT_FALSE(d.navigate);
  }
  // An empty URL and about:blank count as request-less windows; a web URL does not.
  EXPECT_TRUE(IsRequestlessWindow(""));
  EXPECT_TRUE(IsRequestlessWindow("about:blank"));
  EXPECT_FALSE(IsRequestlessWindow("http://x.example/"));
}

TEST(PullOutPages, UrlsAndHosts) {
  struct Case {
    std::string url;
    bool valid;
    std::string host;
  };
  for (const Case& c : {Case{"https://127.0.0.1:8443/a", true, "127.0.0.1"},
                        Case{"http://user:pw@Host.example:80/?q", true, "Host.example"},
                        Case{"http://[::1]:9/", true, "[::1]"},
                        Case{"qeb://channel", true, "channel"},
                        Case{"about:blank", true, ""},
                        Case{"no scheme", false, ""},
                        Case{"/relative", false, ""},
                        Case{"1http://x", false, ""},
                        Case{"http://x/\x7f", false, "x"},
                        Case{"", false, ""}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsValidUrl(c.url), c.valid);
    EXPECT_EQ(UrlHost(c.url), c.host);
  }
}

}  // namespace
}  // namespace qeb::pullout
