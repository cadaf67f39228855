/*
 * Wraps text in double quotes, backslash-escaping quotes and backslashes and writing control bytes
 * and 0x7f as \xNN.
 */
#include "quoted.h"

#include <cstdio>

namespace qeb_ads {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  // Reading bytes as unsigned char keeps bytes 0x80 and above out of the control test, so they
  // pass through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      // A newline, byte 0x0a, becomes the four characters \x0a, which fit in buf with the
      // terminator.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace qeb_ads
