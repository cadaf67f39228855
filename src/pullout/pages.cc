/*
 * Builds the sign-in URL and sorts URLs with plain string checks: a scheme is a letter, then
 * letters and a few signs before ':', and a host is cut out of the authority by hand. The link
 * rules build on these: commander links are only replied, and only http: or https: links may
 * navigate or go to the browser.
 */
#include "pullout/pages.h"

#include <cctype>

namespace qeb::pullout {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The scheme before ':' ("" when the text does not start with one).
std::string_view Scheme(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  for (std::size_t i = 1; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ':') return url.substr(0, i);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  // A text with no ':' has no scheme.
  return {};
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Query values are our own texts, but a language tag is still encoded as
// a value so that it can never add keys.
std::string FormValue(std::string_view v) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    // Every other byte becomes %XX in upper-case hex, so "zh CN" gives "zh%20CN".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string SigninUrl(std::string_view host, std::string_view lang) {
  std::string url = "https://";
  url += host;
  url += "/accounts/pulloutSignin.do?method=signout&username=&password=&channelid=&w=300&lang=";
  url += FormValue(lang);
  url += "&aff=200";
  return url;
}

bool IsValidUrl(std::string_view url) {
  if (Scheme(url).empty()) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool IsWebUrl(std::string_view url) {
  std::string_view s = Scheme(url);
  return IsValidUrl(url) && (EqualNoCase(s, "http") || EqualNoCase(s, "https"));
}

std::string UrlHost(std::string_view url) {
  std::string_view s = Scheme(url);
  if (s.empty()) return {};
  std::string_view rest = url.substr(s.size() + 1);
  if (!StartsWith(rest, "//")) return {};
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (StartsWith(rest, "[")) {
    auto close = rest.find(']');
    return std::string(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

LinkDecision DecideLinkClicked(std::string_view url, std::string_view helpHost) {
  LinkDecision d;
  if (StartsWith(url, kCommanderScheme)) {
    d.reply = true;
    return d;
  }
  // Only web pages leave the page: a clicked file:, data: or custom-scheme
  // link would otherwise start whatever program the desktop has for it.
  if (!IsWebUrl(url)) return d;
  const std::string faq = "http://" + std::string(helpHost) + "/doc/player_FAQ";
  const std::string faqCn = "http://" + std::string(helpHost) + "/cn/doc/player_FAQ";
  // A web link outside the two http: FAQ prefixes both navigates and opens in the browser; the
  // prefixes are compared with case, so an https: FAQ link also goes to the browser.
  d.openInBrowser = !StartsWith(url, faq) && !StartsWith(url, faqCn);
  d.navigate = true;
  return d;
}

LinkDecision DecideNewWindowLinkClicked(std::string_view url) {
  LinkDecision d;
  if (StartsWith(url, kCommanderScheme)) {
    d.reply = true;
  } else {
    // Any other scheme leaves all three flags false.
    d.openInBrowser = IsWebUrl(url);
  }
  return d;
}

bool IsRequestlessWindow(std::string_view requestUrl) {
  return requestUrl.empty() || requestUrl == "about:blank";
}

}  // namespace qeb::pullout
