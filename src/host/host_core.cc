/*
 * Turns URLs into web origins and checks them against the served list, splits the page's
 * qebplugin: requests into target, name and decoded parameters, decodes the tagged values they
 * carry, and renders answers as JSON text. The free functions keep no state; ParseSchemeRequest
 * leans on PercentDecode for every piece it decodes. TickLog is the one stateful part: each OnTick
 * compares its time with the previous call's and with the last tick line it wrote.
 */
#include "host/host_core.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qeb::host {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string OriginOf(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string scheme = Lower(url.substr(0, colon));
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return {};
  // Only the web's own schemes have an origin a page can share.
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = url.substr(colon + 1);
  // Without "//" there is no authority: "http:example.com" gives no origin.
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // A bracketed address holds colons of its own, so the port is read only after ']': "[::1]:8080"
  // gives host "[::1]" and port "8080", and any other character after ']' refuses the URL.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {};
      port = after.substr(1);
    }
  } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return {};
  // A name of the URL grammar's characters, or an address in brackets;
  // anything else is no host a page can come from.
  const bool bracketed = host.front() == '[';
  const std::string_view allowed =
      bracketed ? std::string_view("0123456789abcdefABCDEF:.[]")
                : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~%!$&'()*+,;=");
  if (host.find_first_not_of(allowed) != std::string_view::npos) return {};
  if (bracketed && (host.size() < 3 || host.find('[', 1) != std::string_view::npos ||
                    host.find(']') != host.size() - 1))
    return {};
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // Zeros were stripped down to one digit, so "0080" is "80"; more than five digits or a value
  // above 65535, such as "65536", is refused, and the length test keeps atol off long strings.
  if (port.size() > 5 || (!port.empty() && std::atol(std::string(port).c_str()) > 65535))
    return {};
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port = {};
  std::string out = scheme + "://" + Lower(host);
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

// Unusable entries are dropped and duplicates kept. The start page counts only when the list is
// empty, not when every entry failed, so the result can be empty and then OriginAllowed accepts
// nothing.
std::vector<std::string> ServiceOrigins(const std::vector<std::string>& listed,
                                        std::string_view start_page) {
  std::vector<std::string> out;
  for (const std::string& entry : listed) {
    std::string o = OriginOf(entry);
    if (!o.empty()) out.push_back(std::move(o));
  }
  if (listed.empty()) {
    std::string o = OriginOf(start_page);
    if (!o.empty()) out.push_back(std::move(o));
  }
  return out;
}

bool OriginAllowed(const std::vector<std::string>& allowed, std::string_view origin) {
  if (origin.empty()) return false;
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

PageValue DecodeValue(std::string_view encoded) {
  PageValue v;
  if (encoded.empty()) return v;
  if (encoded.front() == 's') {
    v.type = PageValue::kString;
    v.text = std::string(encoded.substr(1));
  } else if (encoded.front() == 'n') {
    // The number must be finite and read whole by strtod: "n2.5" is 2.5, while "n", "n12px" and
    // "ninf" stay undefined.
    const std::string digits(encoded.substr(1));
    char* end = nullptr;
    const double d = std::strtod(digits.c_str(), &end);
    if (!digits.empty() && end == digits.c_str() + digits.size() && std::isfinite(d)) {
      v.type = PageValue::kNumber;
      v.number = d;
    }
  }
  return v;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two characters after '%': in "a%2" the '%' is at 1, 1 + 2 is not below the
    // length 3, and the whole decode fails.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<SchemeRequest> ParseSchemeRequest(std::string_view uri) {
  const std::string prefix = std::string(kScheme) + "://";
  if (uri.size() < prefix.size() || Lower(uri.substr(0, prefix.size())) != prefix)
    return std::nullopt;
  uri.remove_prefix(prefix.size());
  if (const size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  std::string_view query;
  if (const size_t q = uri.find('?'); q != std::string_view::npos) {
    query = uri.substr(q + 1);
    uri = uri.substr(0, q);
  }
  const size_t slash = uri.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  SchemeRequest r;
  r.target = Lower(uri.substr(0, slash));
  auto name = PercentDecode(uri.substr(slash + 1));
  // Checked after decoding, so "1/a/b" and "1/a%2Fb" are both refused, as is an empty name.
  if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
  r.name = std::move(*name);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs from "&&" are skipped; a key without '=' gets an empty value, and repeated keys
    // are all kept in order.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq));
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!k || !v) return std::nullopt;
    r.params.emplace_back(std::move(*k), std::move(*v));
  }
  return r;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Whole numbers below 1e15 in size print bare, 3.0 as "3"; others take 17 significant digits,
// enough to read the same double back, so 0.1 is "0.10000000000000001".
std::string JsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[40];
  if (v == std::trunc(v) && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else
    std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Example, ticks at 0, 50 and 230 ms: the first call writes "tick 0" and no gap, having no
// previous tick; 50 writes nothing; at 230 the 180 ms since 50 give "gap 230 180". A gap line
// comes before a tick line of the same call.
std::string TickLog::OnTick(int64_t now_ms) {
  std::string out;
  if (m_last && now_ms - *m_last >= kGapMs)
    out += "gap " + std::to_string(now_ms) + " " + std::to_string(now_ms - *m_last) + "\n";
  if (!m_lastLine || now_ms - *m_lastLine >= kTickLineMs) {
    out += "tick " + std::to_string(now_ms) + "\n";
    m_lastLine = now_ms;
  }
  m_last = now_ms;
  return out;
}

}  // namespace qeb::host
