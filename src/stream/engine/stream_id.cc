/*
 * Converts stream ids between dotted text, channel URLs and the packed 32-bit form. STRtoINT
 * splits text at dots and adds the shifted fields. parseURL feeds each dash-separated path segment
 * through STRtoINT. parseINT unpacks a packed id into a stream_id, and printINT formats that back
 * as dotted text. parseSTR is STRtoINT followed by parseINT.
 */
#include "stream/engine/stream_id.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream/engine/url.h"

namespace {

// Leading decimal digits; none read as 0. Wraps like the 32-bit field sum.
std::uint32_t LeadingDecimal(const std::string& s) {
  // Example: "12a" gives 12, and "" or "x" gives 0. Digit runs beyond the uint32 range wrap modulo
  // 2^32.
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10u + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

}  // namespace

std::uint32_t STREAMID::STRtoINT(const char* text, std::size_t length) {
  // A null text, or one longer than kMaxText, packs to 0, the same value the text "0" gives.
  if (text == nullptr || length > kMaxText) return 0;
  // The text may be a piece of a longer string: stop at the length or NUL.
  std::string s(text, strnlen(text, length));

  // parts[dots] collects the characters after each dot. Returning before a fourth dot is stored
  // keeps the index within the four parts.
  std::string parts[4];
  int dots = 0;
  for (char c : s) {
    if (c == '.') {
      if (++dots > 3) return 0;
    } else {
      parts[dots].push_back(c);
    }
  }
  switch (dots) {
    case 3:
      return (LeadingDecimal(parts[0]) << 12) + (LeadingDecimal(parts[1]) << 8) +
             (LeadingDecimal(parts[2]) << 4) + LeadingDecimal(parts[3]);
    // Example: "5.2.200" packs to 20480+512+200 = 21192.
    case 2:
      return (LeadingDecimal(parts[0]) << 12) + (LeadingDecimal(parts[1]) << 8) +
             LeadingDecimal(parts[2]);
    case 0: {
      // A 32-bit value: beyond its range it saturates, as strtoul does on
      // a 32-bit long.
      unsigned long v = std::strtoul(s.c_str(), nullptr, 0);
      // strtoul negates text with a leading minus modulo the width of long. Skipping saturation
      // for such text lets the cast keep the low 32 bits, so "-1" still becomes 0xFFFFFFFF.
      if (v > 0xFFFFFFFFul && s.find('-') == std::string::npos) v = 0xFFFFFFFFul;
      return static_cast<std::uint32_t>(v);
    }
    default:
      return 0;
  }
}

int STREAMID::parseURL(const char* text, std::uint32_t* ids) {
  url_t url;
  // A URL without a path yields -1. A path holding only "/" yields 0 ids.
  if (URL::parse(text, &url) != 0 || !url.path) return -1;
  const char* p = url.path->c_str();
  if (*p == '/') ++p;

  int count = 0;
  const char* dash;
  // Each segment before a dash is packed even when ids is null or full; only the storing stops, so
  // count never exceeds kMaxIds.
  while ((dash = std::strchr(p, '-')) != nullptr) {
    std::uint32_t id = STRtoINT(p, static_cast<std::size_t>(dash - p));
    if (count < kMaxIds && ids != nullptr) ids[count++] = id;
    p = dash + 1;
  }
  // The segment after the last dash counts only when it starts with a digit, so a trailing dash or
  // a non-numeric tail adds no id.
  if (*p >= '0' && *p <= '9' && count < kMaxIds && ids != nullptr) {
    ids[count++] = STRtoINT(p, std::strlen(p));
  }
  return count;
}

int STREAMID::parseSTR(const char* text, stream_id* id) {
  // Null text is handled as id 0, whose kind 0 makes parseINT clear the output and return -1.
  if (text == nullptr) return parseINT(0, id);
  return parseINT(STRtoINT(text, std::strlen(text)), id);
}

int STREAMID::parseINT(std::uint32_t id, stream_id* out) {
  if (out == nullptr) return -1;
  *out = stream_id{};
  // Example: 20786 (0x5132) gives channel 5, kind 1, first 3 and second 2. For kind 2 the whole
  // low byte is the single sub-number.
  out->channel = id >> 12;
  out->kind = (id >> 8) & 15u;
  if (out->kind == 1) {
    out->first = (id >> 4) & 15u;
    out->second = id & 15u;
    return 0;
  }
  if (out->kind == 2) {
    out->first = id & 255u;
    out->second = 0;
    return 0;
  }
  // Other kinds leave first and second at 0 from the reset above.
  return -1;
}

int STREAMID::printINT(std::uint32_t id, char* text, std::size_t size) {
  stream_id s;
  if (parseINT(id, &s) != 0 || text == nullptr || size == 0) return -1;
  // A zero second field is left out of the text.
  if (s.kind == 1 && s.second != 0) {
    std::snprintf(text, size, "%u.1.%u.%u", s.channel, s.first, s.second);
  } else if (s.kind == 1) {
    std::snprintf(text, size, "%u.1.%u", s.channel, s.first);
  } else {
    std::snprintf(text, size, "%u.2.%u", s.channel, s.first);
  }
  return 0;
}
