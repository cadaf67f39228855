// Helpers shared by the message codec tests: golden bytes written as hex
// text, and reads from a buffer of exactly the given length so that
// AddressSanitizer catches any byte read past the message.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qeb::engine::test {

using Bytes = std::vector<std::uint8_t>;

// "00 45 2A" -> {0x00, 0x45, 0x2A}; spaces, newlines and '|' are ignored.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                        : std::tolower(c) - 'a' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  EXPECT_LT(nibble, 0) << "odd number of hex digits";
  return out;
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Repeat(std::uint8_t v, std::size_t n) { return Bytes(n, v); }

// The first `len` bytes of `message` in a heap block of exactly that size.
inline bool ReadExact(const std::function<bool(const std::uint8_t*, std::size_t)>& reader,
                      const Bytes& message, std::size_t len) {
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[len == 0 ? 1 : len]);
  if (len > 0) std::memcpy(copy.get(), message.data(), len);
  return reader(copy.get(), len);
}

// A received message as the peer socket hands it over: the length field
// rewritten in host order.
inline Bytes AsReceived(Bytes message) {
  const std::uint16_t len = static_cast<std::uint16_t>(message.size());
  std::memcpy(message.data(), &len, 2);
  return message;
}

// One row of a hostile-length table: every length below `min` is refused
// and `min` itself is taken.
struct LengthCase {
  const char* name;
  std::function<bool(const std::uint8_t*, std::size_t)> reader;
  Bytes message;  // a valid message of at least `min` bytes
  std::size_t min;
};

inline void CheckLengths(const LengthCase& c) {
  SCOPED_TRACE(c.name);
  ASSERT_GE(c.message.size(), c.min);
  for (std::size_t len = 0; len < c.min; ++len) {
    EXPECT_FALSE(ReadExact(c.reader, c.message, len)) << "length " << len;
  }
  EXPECT_TRUE(ReadExact(c.reader, c.message, c.min)) << "length " << c.min;
  EXPECT_TRUE(ReadExact(c.reader, c.message, c.message.size()));
}

// One row of a writer-limit table: `write` appends one message whose
// variable part (map, header data or payload) is the given bytes, after
// `fixed` bytes of header and fixed fields; the last fixed byte is 7.
struct LimitCase {
  const char* name;
  std::size_t fixed;
  std::function<bool(const Bytes&, Bytes&)> write;
};

// The largest message is 65535 bytes with its length field FF FF and the
// data right after the fixed fields; one byte more is refused and
// nothing is appended.
inline void CheckLengthLimit(const LimitCase& c) {
  SCOPED_TRACE(c.name);
  Bytes out;
  ASSERT_TRUE(c.write(Bytes(65535 - c.fixed, 0x5A), out));
  ASSERT_EQ(out.size(), 65535u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[c.fixed - 1], 0x07);
  EXPECT_EQ(out[c.fixed], 0x5A);
  out.clear();
  EXPECT_FALSE(c.write(Bytes(65535 - c.fixed + 1, 0x5A), out));
  EXPECT_TRUE(out.empty());
}

}  // namespace qeb::engine::test
