// Stream ids: the packed 32-bit form that travels in the engine's messages
// and the dotted text form of channel URLs.
//
//   bits 31..12 channel, 11..8 kind (1 or 2),
//   kind 1: 7..4 first sub-number, 3..0 second; kind 2: 7..0 sub-number.
//
// Text: c.k.a.b packs to (c<<12)+(k<<8)+(a<<4)+b, c.k.a to (c<<12)+(k<<8)+a;
// fields are added, not masked, so a large field spills into the next.
// Undotted text is a plain number in C notation (decimal, 0x hex, 0 octal).
#pragma once

#include <cstddef>
#include <cstdint>

struct stream_id {
  std::uint32_t channel = 0;
  std::uint32_t kind = 0;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};

class STREAMID {
 public:
  static constexpr int kMaxIds = 16;
  static constexpr std::size_t kMaxText = 512;

  // The ids of a channel URL into ids[16]; their number (at most 16, later
  // ones ignored), or -1 when the URL has no path.
  static int parseURL(const char* text, std::uint32_t* ids);
  // Packs the first `length` characters; 0 for length above 512, one dot
  // or more than three.
  static std::uint32_t STRtoINT(const char* text, std::size_t length);
  static int parseSTR(const char* text, stream_id* id);
  // 0, or -1 for a kind other than 1 or 2 (then only channel and kind set).
  static int parseINT(std::uint32_t id, stream_id* out);
  static int printINT(std::uint32_t id, char* text, std::size_t size);
};
