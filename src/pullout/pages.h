// Which pages the pull-out window opens and what it does with a clicked
// link: the sign-in URL, the link rules and the "SendMail" rule for a
// window asked for without a request. Pure functions, used on the main
// thread.
#pragma once

#include <string>
#include <string_view>

namespace qeb::pullout {

inline constexpr std::string_view kCommanderScheme = "qeb://";
inline constexpr std::string_view kSendMail = "SendMail";

// The first page: the service's sign-in page on `host` ("name" or
// "name:port"), asking for a signed-out form of width 300 in `lang`.
std::string SigninUrl(std::string_view host, std::string_view lang);

// A text a browser would take as an absolute URL: a scheme, ':', and no
// blanks or control characters. Anything else is no URL at all.
bool IsValidUrl(std::string_view url);

// http: or https: (scheme compared without case).
bool IsWebUrl(std::string_view url);

// The host part of a URL ("" when it has none), without user or port.
std::string UrlHost(std::string_view url);

struct LinkDecision {
  bool reply = false;          // send the URL to the commander
  bool openInBrowser = false;  // hand it to the user's default browser
  bool navigate = false;       // let the window follow it
};

// A link clicked in the page. `helpHost` is the host of the service's help
// pages, whose FAQ pages open in the window only.
LinkDecision DecideLinkClicked(std::string_view url, std::string_view helpHost);

// A link clicked that asks for a new window: never a new window.
LinkDecision DecideNewWindowLinkClicked(std::string_view url);

// A new web view asked for by the page: true when it came without a
// request (window.open() with no URL), which the commander hears as
// "SendMail".
bool IsRequestlessWindow(std::string_view requestUrl);

}  // namespace qeb::pullout
