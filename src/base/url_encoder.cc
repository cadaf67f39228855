#include "base/url_encoder.h"

bool CURLEncoder::isOrdinaryChar(char c) {
  // Plain ASCII tests: <cctype> would follow the locale and could let
  // bytes above 0x7F through.
  char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9');
}

std::string CURLEncoder::Encode(std::string text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    if (isOrdinaryChar(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
  }
  return out;
}
