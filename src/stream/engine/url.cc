#include "stream/engine/url.h"

#include <climits>
#include <cstring>
#include <new>

int URL::parse(const char* text, url_t* url) {
  if (url == nullptr) return -1;
  *url = url_t{};
  if (text == nullptr) return -1;
  try {
    const char* colon = std::strchr(text, ':');
    // Text with no colon, or without "//" right after the first one, fails.
    if (colon == nullptr || std::strncmp(colon + 1, "//", 2) != 0) return -1;
    url->scheme.assign(text, colon);

    const char* rest = colon + 3;
    const char* slash = std::strchr(rest, '/');
    const char* portColon = std::strchr(rest, ':');
    if (portColon != nullptr) {
      url->host.assign(rest, portColon);
      const char* p = portColon + 1;
      if (*p < '0' || *p > '9') {
        url->port = -1;
      } else {
        long v = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
          v = v * 10 + (*p - '0');
          if (v > INT_MAX) {
            // Not a port any more; rather than overflow, call it not a number.
            v = -1;
            break;
          }
        }
        url->port = static_cast<int>(v);
      }
    } else {
      // Without a port colon, the host runs to the first slash or to the end of the text.
      url->host = slash != nullptr ? std::string(rest, slash) : std::string(rest);
    }
    // The path keeps its leading slash, which parseURL in stream_id.cc skips.
    if (slash != nullptr) url->path = std::string(slash);
    return 0;
  } catch (const std::bad_alloc&) {
    *url = url_t{};
    return -1;
  }
}
