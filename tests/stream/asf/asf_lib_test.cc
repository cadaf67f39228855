/*
 * Tests the ASF helpers with headers built by the asftest builders object by object, so a test can
 * damage a single field. They cover the GUID table lookup, ParseASFHeader's numbered results,
 * JudgeASFHeader's code for the first difference, the preroll cap in the File Properties object,
 * and the search for a script command in a UTF-16 payload. Offsets written as 30 + n or 24 + n
 * count from the header object's 30-byte head or from an object's 24-byte GUID and size head.
 */
#include "stream/asf/asf_lib.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/test_util.h"
#include "stream/asf/asf_test_builders.h"

using namespace asftest;

namespace {

// Joins two little-endian 32-bit reads, low word first.
std::uint64_t Le64At(const Bytes& b, std::size_t pos) {
  return Le32At(b, pos) | (static_cast<std::uint64_t>(Le32At(b, pos + 4)) << 32);
}

// Returns the offset of the first copy of what inside b, or npos.
std::size_t Find(const Bytes& b, const Bytes& what) {
  auto it = std::search(b.begin(), b.end(), what.begin(), what.end());
  return it == b.end() ? std::string::npos : static_cast<std::size_t>(it - b.begin());
}

}  // namespace

// get_guid returns the index the table gives each known GUID; the test also pins the name and
// stored bytes of entry 7.
TEST(AsfGuids, TableMatchesPublishedIdentifiers) {
  struct Case {
    int index;
    const char* text;
  } cases[] = {{1, kHeaderGuid},      {2, kDataGuid},        {7, kFilePropsGuid},       {8, kStreamPropsGuid},
               {9, kHeaderExtGuid},   {10, kCodecListGuid},  {19, kPaddingGuid},        {20, kAudioGuid},
               {21, kVideoGuid},      {22, kCommandGuid},    {27, kNoErrorCorrectionGuid}, {31, kReserved1Guid}};
  for (const auto& c : cases) {
    Bytes g = Guid(c.text);
    EXPECT_EQ(get_guid(g.data(), 0), c.index) << c.text;
  }
  Bytes zero(16, 0);
  EXPECT_EQ(get_guid(zero.data(), 0), 0);
  EXPECT_STREQ(guids[7].name, "file properties");
  // The File Properties GUID as stored begins A1 DC AB 8C 47 A9.
  const std::uint8_t start[] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9};
  EXPECT_EQ(std::memcmp(guids[7].guid, start, 6), 0);
}

// A standard header with packet size 3200 must parse completely: headerSize covers the whole
// buffer and streams are keyed by stream numbers 1 to 3.
TEST(AsfHeader, ParsesStreamsCodecsAndFileProperties) {
  Bytes h = StandardHeader(3200, 3000, true);
  ASFHEADER header;
  ASSERT_EQ(ParseASFHeader(h.data(), h.size(), &header), 0);
  EXPECT_EQ(header.headerSize, h.size());
  EXPECT_EQ(header.objectCount, 6u);
  EXPECT_EQ(header.packetSize, 3200u);
  EXPECT_EQ(header.maxBitrate, 500000u);
  EXPECT_EQ(header.sendDuration, 0x40u);
  ASSERT_EQ(header.streams.size(), 3u);
  EXPECT_EQ(header.streams.at(1)->kind, STREAM_KIND_AUDIO);
  EXPECT_EQ(header.streams.at(2)->kind, STREAM_KIND_VIDEO);
  EXPECT_EQ(header.streams.at(3)->kind, STREAM_KIND_COMMAND);
  EXPECT_EQ(std::memcmp(header.streams.at(1)->data, AudioFormat().data(), 16), 0);
  EXPECT_EQ(std::memcmp(header.streams.at(2)->data, VideoFormat().data(), 51), 0);
  ASSERT_EQ(header.codecInfos.size(), 2u);
  EXPECT_EQ(header.codecInfos[0], (Bytes{1, 2}));
  EXPECT_EQ(header.codecInfos[1], (Bytes{3}));
}

// Each case damages one thing and expects one result: 0 parsed, 1 null argument, 2 too few bytes,
// 3 malformed object, 4 object reaching past the header, 5 repeated stream number.
TEST(AsfHeader, ErrorCodes) {
  auto withObjects = [](std::vector<Bytes> objects) { return Header(objects); };
  Bytes fp = FileProperties(3200, 0, 1);
  Bytes audio = StreamProperties(kAudioGuid, 1, AudioFormat());

  // An object that claims to reach past the header.
  Bytes pastEnd = withObjects({fp});
  // The first object begins at 30, after the header object's head, and +16 skips its GUID to the
  // low bytes of its 8-byte size.
  pastEnd[30 + 16] = 0xFF;  // File Properties size low byte
  pastEnd[30 + 17] = 0x01;

  Bytes badFirst = withObjects({fp});
  badFirst[0] ^= 1;

  // 24 + 60 bytes fall short of the 104 bytes a File Properties object needs.
  Bytes shortFp = Object(kFilePropsGuid, Bytes(60, 0));
  // 65537 is one above the largest packet size the parser takes.
  Bytes bigPacket = FileProperties(65537, 0, 1);
  Bytes shortAudio = StreamProperties(kAudioGuid, 1, Bytes(10, 0));
  Bytes shortVideo = StreamProperties(kVideoGuid, 2, Bytes(50, 0));
  Bytes typeLenPast = StreamProperties(kAudioGuid, 1, AudioFormat());
  typeLenPast[24 + 40] = 0x7F;  // type-specific length beyond the object
  Bytes ext = HeaderExtension(Object(kPaddingGuid, Bytes(4, 0)));
  Bytes extBadSize = ext;
  extBadSize[42] += 1;  // data size no longer matches the object size
  Bytes codecCount = CodecList({{u"A", u"B", {1}}}, 2);   // announces 2, holds 1: size check
  Bytes codecLong = CodecList({{u"A", u"B", {1}}}, 1);
  codecLong[44 + 2] = 50;  // name length runs past the object

  // An object of size 0 must not stall the walk.
  Bytes zeroSize = Object(kPaddingGuid, Bytes(8, 0));
  // Bytes 16 to 23 are the object's size field; zeroing them gives an object that would never
  // advance the walk.
  std::memset(zeroSize.data() + 16, 0, 8);

  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t cut;  // bytes to drop from the end
    int expected;
  } cases[] = {
      {"short", withObjects({fp}), 0, 0},
      {"below 30", withObjects({fp}), 0, 2},
      {"below header size", withObjects({fp, audio}), 1, 2},
      {"bad first guid", badFirst, 0, 3},
      {"object past header", pastEnd, 0, 4},
      {"file properties too short", withObjects({shortFp}), 0, 3},
      {"packet size above 65536", withObjects({bigPacket}), 0, 3},
      {"duplicate stream", withObjects({fp, audio, audio}), 0, 5},
      {"audio format too short", withObjects({shortAudio}), 0, 3},
      {"video format too short", withObjects({shortVideo}), 0, 3},
      {"type-specific length past object", withObjects({typeLenPast}), 0, 3},
      {"header extension", withObjects({fp, ext}), 0, 0},
      {"header extension size mismatch", withObjects({fp, extBadSize}), 0, 3},
      {"codec list leftover", withObjects({fp, codecCount}), 0, 0},
      {"codec name past object", withObjects({fp, codecLong}), 0, 3},
      {"object of size 0", withObjects({fp, zeroSize}), 0, 3},
  };
  for (auto& c : cases) {
    Bytes b = c.bytes;
    // Only this case is cut to 29 bytes, one short of the header object's 30-byte head.
    if (std::string(c.name) == "below 30") b.resize(29);
    // A cut of 1 leaves the buffer one byte shorter than the size the header announces.
    b.resize(b.size() - c.cut);
    ASFHEADER header;
    EXPECT_EQ(ParseASFHeader(b.data(), b.size(), &header), c.expected) << c.name;
  }
  ASFHEADER header;
  EXPECT_EQ(ParseASFHeader(nullptr, 100, &header), 1);
  Bytes ok = withObjects({fp});
  EXPECT_EQ(ParseASFHeader(ok.data(), ok.size(), nullptr), 1);
}

TEST(AsfHeader, CodecListEntryCountMustMatchContents) {
  // Two entries present but only one announced: the rest of the object is
  // left over, which is a bad object.
  Bytes codec = CodecList({{u"A", u"", {1}}, {u"B", u"", {2}}}, 1);
  Bytes h = Header({FileProperties(100, 0, 1), codec});
  ASFHEADER header;
  EXPECT_EQ(ParseASFHeader(h.data(), h.size(), &header), 3);
}

// JudgeASFHeader compares two parsed headers and reports the first difference in a fixed order:
// packet size 1, bitrate 2, stream count 3, stream number missing in the other 4, stream kind 5,
// audio format 6, video format 7.
TEST(AsfHeader, JudgeFindsFirstDifference) {
  auto parse = [](const Bytes& b) {
    auto h = std::make_unique<ASFHEADER>();
    EXPECT_EQ(ParseASFHeader(b.data(), b.size(), h.get()), 0);
    return h;
  };
  Bytes fp = FileProperties(3200, 0, 1000);
  Bytes audio = StreamProperties(kAudioGuid, 1, AudioFormat());
  Bytes video = StreamProperties(kVideoGuid, 2, VideoFormat());
  auto base = parse(Header({fp, audio, video}));
  struct Case {
    const char* name;
    Bytes other;
    int expected;
  } cases[] = {
      {"same", Header({fp, audio, video}), 0},
      {"packet size", Header({FileProperties(3000, 0, 1000), audio, video}), 1},
      {"bitrate", Header({FileProperties(3200, 0, 999), audio, video}), 2},
      {"stream count", Header({fp, audio}), 3},
      {"stream missing", Header({fp, audio, StreamProperties(kVideoGuid, 4, VideoFormat())}), 4},
      {"kind", Header({fp, audio, StreamProperties(kAudioGuid, 2, AudioFormat())}), 5},
      {"audio", Header({fp, StreamProperties(kAudioGuid, 1, AudioFormat(0x161, 1)), video}), 6},
      {"video", Header({fp, audio, StreamProperties(kVideoGuid, 2, VideoFormat(640, 480))}), 7},
  };
  for (const auto& c : cases) {
    auto other = parse(c.other);
    EXPECT_EQ(JudgeASFHeader(*base, *other), c.expected) << c.name;
  }
  // Only the compared video fields count: a different reserved byte does not.
  Bytes v = VideoFormat();
  v[8] = 7;
  auto other = parse(Header({fp, audio, StreamProperties(kVideoGuid, 2, v)}));
  EXPECT_EQ(JudgeASFHeader(*base, *other), 0);
}

// ModifyASFHeaderPreroll passes the stored preroll to the callback and writes back its result;
// with ModifyPreroll, 3000 and 1001 fall to 1000 while 1000, 500 and 0 stay.
TEST(AsfHeader, PrerollIsCappedAt1000) {
  struct Case {
    std::uint64_t preroll, expected;
  } cases[] = {{3000, 1000}, {1001, 1000}, {1000, 1000}, {500, 500}, {0, 0}};
  for (const auto& c : cases) {
    Bytes h = StandardHeader(3200, c.preroll);
    Bytes original = h;
    std::size_t at = Find(h, Guid(kFilePropsGuid));
    ASSERT_EQ(ModifyASFHeaderPreroll(h.data(), h.size(), ModifyPreroll), 0);
    // Preroll lies 80 bytes into File Properties: the 24-byte head, the 16-byte file id and five
    // 8-byte fields come before it.
    EXPECT_EQ(Le64At(h, at + 80), c.expected);
    // Nothing else changes.
    for (std::size_t i = 0; i < h.size(); ++i) {
      if (i >= at + 80 && i < at + 88) continue;
      ASSERT_EQ(h[i], original[i]) << i;
    }
  }
  // Without a File Properties object the result is -1.
  Bytes noFp = Header({StreamProperties(kAudioGuid, 1, AudioFormat())});
  EXPECT_EQ(ModifyASFHeaderPreroll(noFp.data(), noFp.size(), ModifyPreroll), -1);
  Bytes h = StandardHeader(3200, 3000);
  std::size_t at = Find(h, Guid(kFilePropsGuid));
  // Ending the buffer at at + 103 drops the last byte of the 104-byte object, which gives -2.
  EXPECT_EQ(ModifyASFHeaderPreroll(h.data(), at + 103, ModifyPreroll), -2);
  // A null callback changes nothing and still returns 0.
  EXPECT_EQ(ModifyASFHeaderPreroll(h.data(), h.size(), nullptr), 0);
}

namespace {

// Each UTF-16 unit becomes two bytes through Put, in the byte order the builders use.
Bytes Wide(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) Put(b, c, 2);
  return b;
}

}  // namespace

// The 48-byte buffer has room for 23 wide characters and a two-byte terminator.
TEST(AsfScript, FindsCommandAndCopiesBoundedParameter) {
  std::uint8_t buffer[48];
  Bytes cmd = Wide(u"QEBAD_1-300");
  ASSERT_EQ(GetScriptInfo(cmd.data(), cmd.size(), SCRIPT_NAME, buffer, sizeof buffer), 1);
  // The parameter after the command name comes back as its 10 bytes followed by a two-byte
  // terminator.
  EXPECT_EQ(Bytes(buffer, buffer + 12), (Wide(u"1-300") + Bytes{0, 0}));

  // One byte later.
  Bytes shifted = Bytes{0x7} + cmd;
  // The command starting at an odd offset must still be found.
  ASSERT_EQ(GetScriptInfo(shifted.data(), shifted.size(), SCRIPT_NAME, buffer, sizeof buffer), 1);
  EXPECT_EQ(Bytes(buffer, buffer + 10), Wide(u"1-300"));

  // A long parameter is cut so that the text stays terminated.
  Bytes longCmd = Wide(u"QEBAD_" + std::u16string(40, u'9'));
  ASSERT_EQ(GetScriptInfo(longCmd.data(), longCmd.size(), SCRIPT_NAME, buffer, sizeof buffer), 1);
  // A 40-character parameter is cut to 23 units: bytes 44 and 45 hold the last '9', and bytes 46
  // and 47 terminate the text.
  EXPECT_EQ(buffer[46], 0);
  EXPECT_EQ(buffer[47], 0);
  EXPECT_EQ(buffer[45], 0);
  EXPECT_EQ(buffer[44], '9');

  // Other commands and payloads shorter than the name are no match, and
  // nothing past the payload is read (the sanitizer watches the copies).
  Bytes other = Wide(u"URL_x");
  EXPECT_EQ(GetScriptInfo(other.data(), other.size(), SCRIPT_NAME, buffer, sizeof buffer), 0);
  // Each prefix of the command is copied into its own heap block, so a read beyond it leaves the
  // allocation; prefixes of 10 bytes or more are expected to match, shorter ones not.
  for (std::size_t n = 0; n < 11; ++n) {
    auto heap = std::make_unique<std::uint8_t[]>(n + 1);
    std::memcpy(heap.get(), cmd.data(), n);
    EXPECT_EQ(GetScriptInfo(heap.get(), n, SCRIPT_NAME, buffer, sizeof buffer), n >= 10 ? 1 : 0) << n;
  }
}
