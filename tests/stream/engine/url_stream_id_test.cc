/*
 * Pins down the URL parser and the stream id codec with tables of inputs and exact results.
 * URL::parse splits scheme, host, optional port and optional path, and resets its output on
 * failure. STREAMID turns dotted ids into a packed 32-bit value, with the channel from bit 12, the
 * kind at bit 8 and the remaining fields below, and back again. parseURL reads a '-' separated
 * list of such ids from a URL path. Fields that overflow their bits are added, not masked, so
 * different texts can pack to one value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "stream/engine/stream_id.h"
#include "stream/engine/url.h"

namespace {

TEST(URLParse, Table) {
  struct {
    const char* text;
    int result;
    const char* scheme;
    const char* host;
    const char* path;  // null: none
    // Port is 0 without a ':', -1 when no digits follow it or they overflow, and the leading
    // digits otherwise, so 80x reads 80.
    int port;
  } cases[] = {
      {"qebp://host:3920/12.1.0.2", 0, "qebp", "host", "/12.1.0.2", 3920},
      {"qebp://host/5.2.7", 0, "qebp", "host", "/5.2.7", 0},
      {"qebp://host:abc/5.2.7", 0, "qebp", "host", "/5.2.7", -1},
      {"qebp://host:3920", 0, "qebp", "host", nullptr, 3920},
      {"qebp://host", 0, "qebp", "host", nullptr, 0},
      {"qebp://10.0.0.1:80x/1", 0, "qebp", "10.0.0.1", "/1", 80},
      {"qebp://h:/1", 0, "qebp", "h", "/1", -1},
      {"qebp://", 0, "qebp", "", nullptr, 0},
      {"://x/", 0, "", "x", "/", 0},
      // A ":" anywhere after "//" decides host and port, even in the path.
      {"qebp://host/a:b", 0, "qebp", "host/a", "/a:b", -1},
      {"qebp://host/a:81", 0, "qebp", "host/a", "/a:81", 81},
      {"qebp://host:99999999999/1", 0, "qebp", "host", "/1", -1},
      {"qebp:/host:3920/1", -1, "", "", nullptr, 0},
      {"qebp//host", -1, "", "", nullptr, 0},
      {"", -1, "", "", nullptr, 0},
  };
  for (const auto& c : cases) {
    url_t u;
    // A stale host shows that each parse overwrites the output; failing cases expect it emptied,
    // with port 0 and no path.
    u.host = "stale";
    EXPECT_EQ(URL::parse(c.text, &u), c.result) << c.text;
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    if (c.path == nullptr) {
      EXPECT_FALSE(u.path.has_value()) << c.text;
    } else {
      ASSERT_TRUE(u.path.has_value()) << c.text;
      EXPECT_EQ(*u.path, c.path) << c.text;
    }
  }
  url_t u;
  // A null text and a null output both fail with -1.
  EXPECT_EQ(URL::parse(nullptr, &u), -1);
  EXPECT_EQ(URL::parse("qebp://h", nullptr), -1);
}

// Three dots pack channel<<12 + kind<<8 + third<<4 + fourth, and two dots put the third field in
// the low byte. No dot reads one C-style number (0x hex, leading 0 octal) that saturates at
// 0xFFFFFFFF. One dot or more than three gives 0, and each field keeps only its leading digits.
TEST(StreamId, TextToPacked) {
  struct {
    const char* text;
    std::uint32_t packed;
  } cases[] = {
      {"12.1.0.2", (12u << 12) + (1u << 8) + 2},
      {"5.2.7", (5u << 12) + (2u << 8) + 7},
      {"7.1", 0},                      // one dot
      {"1.2.3.4.5", 0},                // more than three
      {"4096", 4096},
      {"0x1101", 0x1101},
      {"0X1f", 0x1f},
      {"010", 8},                      // octal
      {"09", 0},                       // octal stops at 9
      {"", 0},
      {"x", 0},
      {"99999999999", 0xFFFFFFFFu},    // saturates
      // Fields are added, not masked: they spill into the next field.
      {"1.1.16.0", (1u << 12) + (1u << 8) + (16u << 4)},   // == 1.2.0.0
      {"1.1.0.17", (1u << 12) + (1u << 8) + 17},           // == 1.1.1.1
      {"1.16.0.0", (2u << 12)},                            // kind spills into channel
      {"3.2.300", (3u << 12) + (2u << 8) + 300},          // == 3.3.44
      {"a.b.c.d", 0},
      {"12x.1y.2.3z", (12u << 12) + (1u << 8) + (2u << 4) + 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(STREAMID::STRtoINT(c.text, std::strlen(c.text)), c.packed) << c.text;
  }
  EXPECT_EQ(STREAMID::STRtoINT("1.1.16.0", 8), STREAMID::STRtoINT("1.2.0.0", 7));
  // Only the first `length` characters count.
  EXPECT_EQ(STREAMID::STRtoINT("4096-77", 4), 4096u);
  // Eight characters end this text before its fourth dot, so it packs as 12.1.0.2.
  EXPECT_EQ(STREAMID::STRtoINT("12.1.0.2.9", 8), (12u << 12) + (1u << 8) + 2);

  // Length over 512 gives 0; 512 itself is read.
  std::string longText(600, '1');
  // 513 is over the limit, so even an all-digit text gives 0.
  EXPECT_EQ(STREAMID::STRtoINT(longText.c_str(), 513), 0u);
  std::string padded = "7.1.2.3" + std::string(505, 'z');
  ASSERT_EQ(padded.size(), 512u);
  // The run of z is only a suffix of the last field, read as 3 the way 12x reads as 12.
  EXPECT_EQ(STREAMID::STRtoINT(padded.c_str(), 512), (7u << 12) + (1u << 8) + (2u << 4) + 3);
}

// Kind 1 splits the low byte into two 4-bit fields and prints the three-part form when the second
// is 0, while kind 2 keeps the low byte whole. Other kinds fail with -1, yet still fill channel
// and kind and zero both fields.
TEST(StreamId, UnpackAndPrint) {
  struct {
    std::uint32_t id;
    int result;
    stream_id s;
    const char* text;
  } cases[] = {
      {(12u << 12) + (1u << 8) + 2, 0, {12, 1, 0, 2}, "12.1.0.2"},
      {(12u << 12) + (1u << 8) + (3u << 4), 0, {12, 1, 3, 0}, "12.1.3"},
      {(5u << 12) + (2u << 8) + 7, 0, {5, 2, 7, 0}, "5.2.7"},
      {(5u << 12) + (2u << 8) + 255, 0, {5, 2, 255, 0}, "5.2.255"},
      {0xFFFFF1FFu, 0, {0xFFFFF, 1, 15, 15}, "1048575.1.15.15"},
      {(5u << 12) + (3u << 8) + 7, -1, {5, 3, 0, 0}, nullptr},
      {4096, -1, {1, 0, 0, 0}, nullptr},
  };
  for (const auto& c : cases) {
    stream_id s{9, 9, 9, 9};
    EXPECT_EQ(STREAMID::parseINT(c.id, &s), c.result) << c.id;
    EXPECT_EQ(s.channel, c.s.channel) << c.id;
    EXPECT_EQ(s.kind, c.s.kind) << c.id;
    EXPECT_EQ(s.first, c.s.first) << c.id;
    EXPECT_EQ(s.second, c.s.second) << c.id;
    char text[32] = "unchanged";
    EXPECT_EQ(STREAMID::printINT(c.id, text, sizeof text), c.result) << c.id;
    if (c.text != nullptr) {
      EXPECT_STREQ(text, c.text);
      // Text form back to the same id, except the short kind-1 form: "12.1.3"
      // reads back as a two-dot id, 12.1.0.3.
      std::uint32_t back = STREAMID::STRtoINT(text, std::strlen(text));
      if (c.s.kind == 1 && c.s.second == 0) {
        EXPECT_EQ(back, (c.s.channel << 12) + (1u << 8) + c.s.first) << text;
      } else {
        EXPECT_EQ(back, c.id) << text;
      }
    }
  }
  // The size limit is kept.
  char small[5];
  std::memset(small, 'X', sizeof small);
  // Five bytes hold four characters and the terminator, so the text is cut to "123." while the
  // call still returns 0.
  EXPECT_EQ(STREAMID::printINT((123u << 12) + (1u << 8) + 0x45, small, sizeof small), 0);
  EXPECT_STREQ(small, "123.");

  stream_id s;
  EXPECT_EQ(STREAMID::parseSTR("12.1.0.2", &s), 0);
  EXPECT_EQ(s.channel, 12u);
  EXPECT_EQ(s.second, 2u);
  // A one-dot text fails and leaves kind 0.
  EXPECT_EQ(STREAMID::parseSTR("7.1", &s), -1);
  EXPECT_EQ(s.kind, 0u);
}

// A field counts when a '-' follows it, or when it is last and numeric, so a trailing '-' or 'x'
// adds nothing. Only one '/' before the list is skipped.
TEST(StreamId, ParseURL) {
  const std::uint32_t a = (1u << 12) + (1u << 8) + 1;  // 1.1.0.1
  const std::uint32_t b = (2u << 12) + (1u << 8) + 1;  // 2.1.0.1
  struct {
    const char* url;
    int count;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {"qebp://host:3920/12.1.0.2", 1, {(12u << 12) + (1u << 8) + 2}},
      {"qebp://host/5.2.7", 1, {(5u << 12) + (2u << 8) + 7}},
      {"qebp://h:1/1.1.0.1-2.1.0.1-", 2, {a, b}},
      {"qebp://h:1/1.1.0.1-x", 1, {a}},
      {"qebp://h:1/1.1.0.1-2.1.0.1", 2, {a, b}},
      {"qebp://h:1/0x1101-010", 2, {0x1101, 8}},
      {"qebp://h:1/x-1.1.0.1", 2, {0, a}},       // non-numeric before a "-" still counts
      {"qebp://h:1/", 0, {}},
      {"qebp://h:1/abc", 0, {}},
      {"qebp://h:1//1.1.0.1", 0, {}},            // only one "/" is skipped
      {"qebp://h:3920", -1, {}},
      {"nonsense", -1, {}},
  };
  for (const auto& c : cases) {
    // One slot past kMaxIds, marked so stray writes show; parseURL gives -1 when the URL fails or
    // has no path, else the count of ids stored.
    std::uint32_t ids[STREAMID::kMaxIds + 1];
    std::fill(std::begin(ids), std::end(ids), 0xDEADBEEFu);
    EXPECT_EQ(STREAMID::parseURL(c.url, ids), c.count) << c.url;
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(ids[i], c.ids[i]) << c.url << " " << i;
  }
}

TEST(StreamId, AtMostSixteenIds) {
  std::string url = "qebp://broker.example:3920/";
  for (int i = 1; i <= 20; ++i) {
    if (i > 1) url += "-";
    // A fourth field of i % 16 stays within its 4 bits, so each packed id is the plain sum checked
    // below.
    url += std::to_string(i) + ".1.0." + std::to_string(i % 16);
  }
  std::uint32_t ids[STREAMID::kMaxIds + 4];
  std::fill(std::begin(ids), std::end(ids), 0xDEADBEEFu);
  // Twenty ids are listed, but only the first 16 are stored and counted.
  EXPECT_EQ(STREAMID::parseURL(url.c_str(), ids), 16);
  for (int i = 1; i <= 16; ++i) {
    EXPECT_EQ(ids[i - 1], (static_cast<std::uint32_t>(i) << 12) + (1u << 8) + i % 16) << i;
  }
  for (int i = 16; i < 20; ++i) EXPECT_EQ(ids[i], 0xDEADBEEFu);  // nothing written past 16
}

}  // namespace
