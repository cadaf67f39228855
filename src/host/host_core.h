// The toolkit-free part of the page host: web origins, the page's requests
// to the qebplugin: scheme, and the JSON text of the answers.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qeb::host {

inline constexpr char kScheme[] = "qebplugin";

// "scheme://host[:port]" of a hierarchical URL, lower case, with the
// scheme's default port left out (the form a page's Origin header takes);
// empty for anything else (about:, data:, file:, opaque or broken URLs).
std::string OriginOf(std::string_view url);

// The service origins: every entry of the list given as origins, or, when
// the list is empty, the origin of the start page. Entries may be URLs.
std::vector<std::string> ServiceOrigins(const std::vector<std::string>& listed,
                                        std::string_view start_page);

bool OriginAllowed(const std::vector<std::string>& allowed, std::string_view origin);

// One value of a request: the page's shim writes "n<number>", "s<text>"
// or "u" (undefined). Booleans arrive as numbers.
struct PageValue {
  enum Type { kUndefined, kNumber, kString } type = kUndefined;
  double number = 0;
  std::string text;
};
PageValue DecodeValue(std::string_view encoded);

// qebplugin://<target>/<name>?k=v&k=v
struct SchemeRequest {
  std::string target;  // an instance number, or "host"
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;  // decoded
};
std::optional<SchemeRequest> ParseSchemeRequest(std::string_view uri);

// %XX decoding; nullopt on a broken escape.
std::optional<std::string> PercentDecode(std::string_view s);

// JSON text of a string (quoted) and of a number (null when not finite).
std::string JsonString(std::string_view s);
std::string JsonNumber(double v);

}  // namespace qeb::host
