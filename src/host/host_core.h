// The toolkit-free part of the page host: web origins, the page's requests
// to the qebplugin: scheme, and the JSON text of the answers.
// Pure functions and one small value type; any thread.
#pragma once

#include <cstdint>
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

// The main loop's tick log ($QEB_HOST_TICK_LOG): a timer on the main loop
// feeds each tick's monotonic time (ms) in; the answer is the text to
// append: "tick <ms>\n" once a second, and "gap <ms> <gap_ms>\n" when the
// time since the previous tick was kGapMs or more (the loop stood still).
// Tests read it to judge the window's thread by its own clock.
class TickLog {
 public:
  static constexpr int kIntervalMs = 50;
  static constexpr int64_t kGapMs = 100;
  static constexpr int64_t kTickLineMs = 1000;

  std::string OnTick(int64_t now_ms);

 private:
  std::optional<int64_t> m_last;       // the previous tick
  std::optional<int64_t> m_lastLine;   // the last "tick" line
};

}  // namespace qeb::host
