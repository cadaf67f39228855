/*
 * Tests for CASFPacketInfo::DemuxPacket, ModifyTimeStampAndCheckSignal and GetIFramePacket, fed
 * with ASF data packets that the asftest builders produce from a Packet description. Each test
 * sets the fields of a Packet, serializes it with BuildPacket and hands the bytes to the function
 * under test. Results are then read back through a fresh DemuxPacket call or with Le32At on the
 * rewritten bytes. The integer return codes asserted here are the ones each function gives for
 * each kind of malformed or truncated input.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "stream/asf/asf_lib.h"
#include "stream/asf/asf_test_builders.h"

using namespace asftest;

namespace {

// Moves the replicated and data buffers into the Payload, so callers can pass temporaries without
// a copy.
Payload MakePayload(int stream, bool key, std::uint32_t object, std::uint32_t offset, Bytes replicated, Bytes data) {
  Payload p;
  p.stream = stream;
  p.key = key;
  p.object = object;
  p.offset = offset;
  p.replicated = std::move(replicated);
  p.data = std::move(data);
  return p;
}

// Writes each UTF-16 code unit as 2 little-endian bytes with no length prefix, unlike PutWide;
// u"AB" gives 41 00 42 00.
Bytes Wide(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) Put(b, c, 2);
  return b;
}

}  // namespace

// Covers all 27 combinations of 1-, 2- and 4-byte object, offset and payload-length fields in one
// two-payload packet.
TEST(AsfDemux, FieldSizesOfEveryLengthType) {
  // Offsets, object numbers and replicated-data lengths of 1, 2 and 4 bytes;
  // payload lengths of 1, 2 and 4 bytes.
  for (int offsetType = 1; offsetType <= 3; ++offsetType) {
    for (int objectType = 1; objectType <= 3; ++objectType) {
      for (int lengthType = 1; lengthType <= 3; ++lengthType) {
        Packet p;
        p.size = 400;
        p.offsetType = offsetType;
        p.objectType = objectType;
        p.payloadLengthType = lengthType;
        p.sendTime = 777;
        // Each value needs the full width of its field, so a field read at the wrong size would
        // give a different number; type 3 means 4 bytes.
        std::uint32_t offset = offsetType == 1 ? 0xAB : offsetType == 2 ? 0xABCD : 0x01ABCDEF;
        std::uint32_t object = objectType == 1 ? 0x12 : objectType == 2 ? 0x1234 : 0x12345678;
        // Stream 2 with the key flag is written as stream byte 0x82; Replicated gives 8 bytes:
        // object size 9000, then presentation time 1234.
        p.payloads.push_back(MakePayload(2, true, object, offset, Replicated(9000, 1234), Bytes(30, 0x55)));
        p.payloads.push_back(MakePayload(1, false, object + 1, 0, Replicated(20, 1250), Bytes(20, 0x66)));
        Bytes b = BuildPacket(p);
        CASFPacketInfo info;
        ASSERT_EQ(info.DemuxPacket(b.data(), b.size()), 0) << offsetType << objectType << lengthType;
        ASSERT_EQ(info.payloads.size(), 2u);
        const CASFPayloadInfo& a = *info.payloads[0];
        EXPECT_EQ(a.offsetIntoMediaObject, offset);
        EXPECT_EQ(a.mediaObjectNumber, object);
        EXPECT_EQ(a.replicatedDataLength, 8u);
        EXPECT_EQ(a.mediaObjectSize, 9000u);
        // presentationTimePos points at the second 4 bytes of the replicated data, so copying 4
        // bytes from it recovers 1234.
        EXPECT_EQ(Le32At(Bytes(a.presentationTimePos, a.presentationTimePos + 4), 0), 1234u);
        EXPECT_EQ(a.payloadLength, 30u);
        EXPECT_EQ(*a.payloadDataPos, 0x55);
        // streamNumberPos points at the raw stream byte, key bit included: 2 | 0x80 = 0x82.
        EXPECT_EQ(*a.streamNumberPos, 0x82);
        // The replicated-length field is always 1 byte here (replicatedType 1). With all types 3
        // this is 4+4+1+4 = 13, and headerLength is 1 + 13 + 8 = 22.
        int fieldBytes = FieldSize(objectType) + FieldSize(offsetType) + 1 + FieldSize(lengthType);
        EXPECT_EQ(a.headerLength, static_cast<std::uint32_t>(1 + fieldBytes + 8));
        EXPECT_EQ(a.totalLength, a.headerLength + 30);
        EXPECT_EQ(info.payloads[1]->payloadLength, 20u);
        EXPECT_EQ(*info.payloads[1]->payloadDataPos, 0x66);
        // payloadBytes is the sum of the payload data lengths, 30 + 20.
        EXPECT_EQ(info.payloadBytes, 50u);
        EXPECT_EQ(Le32At(Bytes(info.sendTimePos, info.sendTimePos + 4), 0), 777u);
        // No packet length field is written, and the buffer is 400 bytes long, so packetLength
        // matches the bytes handed over.
        EXPECT_EQ(info.packetLength, 400u);
      }
    }
  }
}

// A single-payload packet has no payload length field, so the payload length is what remains of
// the packet after its head and padding.
TEST(AsfDemux, SinglePayloadNeedsPadding) {
  Packet p;
  p.multiple = false;
  p.payloads.push_back(MakePayload(2, true, 1, 0, Replicated(100, 5), Bytes(60, 0x77)));
  // With size 0 the 2-byte padding field is still written, but it holds 0.
  p.size = 0;  // exactly the payload, no padding
  Bytes noPadding = BuildPacket(p);
  CASFPacketInfo info;
  // Without padding, demuxing the single-payload packet fails with code 5.
  EXPECT_EQ(info.DemuxPacket(noPadding.data(), noPadding.size()), 5);

  // BuildPacket patches the padding field with 25, and those 25 zero bytes follow the payload.
  p.size = static_cast<std::uint32_t>(noPadding.size() + 25);
  Bytes padded = BuildPacket(p);
  ASSERT_EQ(info.DemuxPacket(padded.data(), padded.size()), 0);
  EXPECT_EQ(info.paddingLength, 25u);
  ASSERT_EQ(info.payloads.size(), 1u);
  EXPECT_EQ(info.payloads[0]->payloadLength, 60u);

  // Packet length field present (2 bytes) with a 1-byte padding field.
  p.packetLengthType = 2;
  // The 1-byte padding field now follows a 2-byte packet length field that holds 200.
  p.paddingType = 1;
  p.size = 200;
  Bytes withLength = BuildPacket(p);
  ASSERT_EQ(info.DemuxPacket(withLength.data(), withLength.size()), 0);
  EXPECT_EQ(info.packetLength, 200u);
  EXPECT_EQ(info.payloads[0]->payloadLength, 60u);
}

// A replicated-data length of 1 marks a compressed payload: the offset field (4321) then carries
// the presentation time, and no media object size is present.
TEST(AsfDemux, CompressedPayloadTakesPresentationTimeFromOffset) {
  Packet p;
  p.size = 300;
  p.payloads.push_back(MakePayload(1, true, 3, 4321, Bytes{10}, Bytes{5, 1, 2, 3, 4, 5}));
  Bytes b = BuildPacket(p);
  CASFPacketInfo info;
  ASSERT_EQ(info.DemuxPacket(b.data(), b.size()), 0);
  const auto& pl = *info.payloads[0];
  EXPECT_EQ(pl.replicatedDataLength, 1u);
  EXPECT_EQ(pl.presentationTimePos, pl.offsetPos);
  EXPECT_EQ(pl.mediaObjectSize, 0u);
}

// DemuxPacket return codes for one well-formed packet and for variants that each break one rule;
// the expected codes are those the parser gives.
TEST(AsfDemux, ErrorCodes) {
  Packet good;
  good.size = 200;
  good.payloads.push_back(MakePayload(2, true, 1, 0, Replicated(10, 10), Bytes(10, 1)));

  Packet noEc = good;
  noEc.errorCorrection = false;
  Packet noObject = good;
  noObject.objectType = 0;
  Packet impliedMany = good;
  impliedMany.payloadLengthType = 0;
  // The count byte claims 3 payloads, but only one is built. With no padding field and size 0,
  // nothing follows it, so the count cannot be met (code 6).
  Packet announced = good;
  announced.size = 0;
  announced.paddingType = 0;
  announced.announced = 3;
  Packet lengthField = good;
  lengthField.packetLengthType = 2;
  // A packet with no padding: head 3+2+4+2+1 = 12 bytes, payload head 1+1+4+1 = 7, so the
  // replicated data spans bytes 19..26, and a 20-byte cut lands inside it.
  Packet replicatedPast = good;
  replicatedPast.size = 0;
  replicatedPast.paddingType = 0;

  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t length;  // bytes handed over
    int expected;
  } cases[] = {
      {"good", BuildPacket(good), 200, 0},
      {"shorter than 9", BuildPacket(good), 8, 7},
      {"no error correction", BuildPacket(noEc), 200, 4},
      {"object number type 0", BuildPacket(noObject), 200, 4},
      {"implied length, several payloads", BuildPacket(impliedMany), 200, 5},
      {"fewer payloads than announced", BuildPacket(announced), BuildPacket(announced).size(), 6},
      {"packet length beyond buffer", BuildPacket(lengthField), 150, 2},
      {"head truncated", BuildPacket(good), 10, 2},
      {"replicated data past end", BuildPacket(replicatedPast), 20, 2},
      {"payload past end", BuildPacket(replicatedPast), BuildPacket(replicatedPast).size() - 1, 2},
  };
  // A fresh CASFPacketInfo per case keeps payloads from an earlier case out of the check.
  for (const auto& c : cases) {
    CASFPacketInfo info;
    EXPECT_EQ(info.DemuxPacket(c.bytes.data(), c.length), c.expected) << c.name;
  }
  CASFPacketInfo info;
  // A null buffer gives the same code as a buffer shorter than 9 bytes.
  EXPECT_EQ(info.DemuxPacket(nullptr, 100), 7);
}

// Checks how the first packet sets the time base and how later packets are measured against it.
TEST(AsfTimestamps, RebasesSendAndPresentationTimes) {
  Packet p;
  p.size = 300;
  p.sendTime = 5000;
  p.payloads.push_back(MakePayload(2, true, 1, 0, Replicated(40, 5100), Bytes(40, 1)));
  p.payloads.push_back(MakePayload(1, false, 7, 0, Replicated(10, 5090), Bytes(10, 2)));
  Bytes b = BuildPacket(p);
  // The packet length and sequence types are 0, so those fields take no bytes, and the send time
  // starts at byte 7.
  const std::size_t sendPos = 3 + 2 + 2;  // ec, flags, padding field

  bool started = false;
  // send starts at 1, so reading 0 afterwards shows the call wrote the rebased send time back.
  std::uint32_t base = 0, send = 1;
  ASSERT_EQ(ModifyTimeStampAndCheckSignal(b.data(), b.size(), &started, &base, &send, 0, SCRIPT_NAME, nullptr, 0,
                                          nullptr),
            0);
  // With started false, the packet's send time becomes the base, and all times are shifted by it:
  // 5100 becomes 100, and 5090 becomes 90.
  EXPECT_EQ(base, 5000u);
  EXPECT_EQ(send, 0u);
  EXPECT_EQ(Le32At(b, sendPos), 0u);
  CASFPacketInfo info;
  ASSERT_EQ(info.DemuxPacket(b.data(), b.size()), 0);
  EXPECT_EQ(Le32At(Bytes(info.payloads[0]->presentationTimePos, info.payloads[0]->presentationTimePos + 4), 0), 100u);
  EXPECT_EQ(Le32At(Bytes(info.payloads[1]->presentationTimePos, info.payloads[1]->presentationTimePos + 4), 0), 90u);

  // A later packet keeps the base; times before it wrap around 32 bits.
  p.sendTime = 5040;
  Bytes later = BuildPacket(p);
  // With started already true, the stored base of 5000 is kept: 5040 - 5000 = 40.
  started = true;
  ASSERT_EQ(ModifyTimeStampAndCheckSignal(later.data(), later.size(), &started, &base, &send, 0, SCRIPT_NAME, nullptr,
                                          0, nullptr),
            0);
  EXPECT_EQ(send, 40u);
  EXPECT_EQ(base, 5000u);
  p.sendTime = 4990;
  Bytes earlier = BuildPacket(p);
  ASSERT_EQ(ModifyTimeStampAndCheckSignal(earlier.data(), earlier.size(), &started, &base, &send, 0, SCRIPT_NAME,
                                          nullptr, 0, nullptr),
            0);
  // 4990 - 5000 wraps modulo 2^32 to 0xFFFFFFF6, which is 2^32 - 10.
  EXPECT_EQ(send, 0xFFFFFFF6u);
}

// In a compressed payload the offset field holds the presentation time. It is rebased by the
// send-time base of 100 only when the field is 4 bytes wide.
TEST(AsfTimestamps, CompressedPayloadOffsetRebasedOnlyWhenFourBytes) {
  for (int offsetType = 1; offsetType <= 3; ++offsetType) {
    Packet p;
    p.size = 200;
    p.sendTime = 100;
    p.offsetType = offsetType;
    // 70000 does not fit in 2 bytes, so the 4-byte case has a value of its own; it is expected
    // back as 69900.
    std::uint32_t pres = offsetType == 1 ? 200 : offsetType == 2 ? 300 : 70000;
    p.payloads.push_back(MakePayload(1, true, 1, pres, Bytes{5}, Bytes{3, 9, 9, 9}));
    Bytes b = BuildPacket(p);
    bool started = false;
    std::uint32_t base = 0, send = 0;
    ASSERT_EQ(ModifyTimeStampAndCheckSignal(b.data(), b.size(), &started, &base, &send, 0, SCRIPT_NAME, nullptr, 0,
                                            nullptr),
              0);
    CASFPacketInfo info;
    ASSERT_EQ(info.DemuxPacket(b.data(), b.size()), 0);
    EXPECT_EQ(info.payloads[0]->offsetIntoMediaObject, offsetType == 3 ? pres - 100 : pres) << offsetType;
  }
}

// Stream 3 carries UTF-16 text starting with "QEBAD_". The signal is raised only when 3 is passed
// as the command stream.
TEST(AsfTimestamps, SpotsAdCommandInCommandStream) {
  Packet p;
  p.size = 300;
  p.payloads.push_back(MakePayload(2, true, 1, 0, Replicated(10, 0), Bytes(10, 1)));
  // Replicated(22, 0) gives an object size equal to the 22 bytes of the 11-unit text.
  p.payloads.push_back(MakePayload(3, true, 1, 0, Replicated(22, 0), Wide(u"QEBAD_1-300")));
  Bytes b = BuildPacket(p);
  std::uint8_t buffer[512];
  for (std::uint32_t commandStream : {3u, 0u, 2u}) {
    // The call rewrites the packet in place, so each iteration works on an untouched copy.
    Bytes copy = b;
    bool started = true;
    std::uint32_t base = 0, send = 0;
    int signal = 0;
    ASSERT_EQ(ModifyTimeStampAndCheckSignal(copy.data(), copy.size(), &started, &base, &send, commandStream,
                                            SCRIPT_NAME, buffer, sizeof buffer, &signal),
              0);
    EXPECT_EQ(signal, commandStream == 3 ? 1 : 0) << commandStream;
    if (commandStream == 3) {
      // Only the first five code units are checked: the text after the "QEBAD_" prefix.
      std::u16string text(reinterpret_cast<const char16_t*>(buffer), 5);
      EXPECT_EQ(text, u"1-300");
    }
  }
}

// The same kinds of damage as the DemuxPacket cases, but this function uses its own codes: 3 for
// short input or bad length fields, and 6 or 2 for payloads running past the end.
TEST(AsfTimestamps, ErrorCodes) {
  Packet good;
  good.size = 200;
  good.payloads.push_back(MakePayload(2, true, 1, 0, Replicated(10, 10), Bytes(10, 1)));
  Packet noEc = good;
  noEc.errorCorrection = false;
  Packet noObject = good;
  noObject.objectType = 0;
  Packet impliedMany = good;
  impliedMany.payloadLengthType = 0;
  Packet lengthField = good;
  lengthField.packetLengthType = 2;
  Packet tight = good;
  tight.size = 0;
  tight.paddingType = 0;

  Bytes bigLength = BuildPacket(lengthField);
  // The length field holds the built size S while 3 more bytes are handed over, so the field is S
  // but the length is S+3.
  bigLength.resize(bigLength.size() + 3, 0);  // field is now 3 below the buffer length
  Bytes nearLength = BuildPacket(lengthField);
  nearLength.resize(nearLength.size() + 2, 0);  // 2 below: still accepted

  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t length;
    int expected;
  } cases[] = {
      {"good", BuildPacket(good), 200, 0},
      {"shorter than 9", BuildPacket(good), 8, 3},
      {"packet length field too small", bigLength, bigLength.size(), 3},
      {"packet length field 2 below", nearLength, nearLength.size(), 0},
      {"packet length field beyond buffer", BuildPacket(lengthField), 190, 3},
      {"no error correction", BuildPacket(noEc), 200, 4},
      {"object number type 0", BuildPacket(noObject), 200, 4},
      {"implied length, several payloads", BuildPacket(impliedMany), 200, 5},
      {"payload past packet", BuildPacket(tight), BuildPacket(tight).size() - 1, 6},
      {"payload head truncated", BuildPacket(tight), 20, 2},
  };
  // The bytes are copied per case, because the call rewrites timestamps in place.
  for (auto& c : cases) {
    Bytes b = c.bytes;
    bool started = false;
    std::uint32_t base = 0, send = 0;
    EXPECT_EQ(ModifyTimeStampAndCheckSignal(b.data(), c.length, &started, &base, &send, 0, SCRIPT_NAME, nullptr, 0,
                                            nullptr),
              c.expected)
        << c.name;
  }
  bool started = false;
  std::uint32_t base = 0;
  // A null buffer with a null send pointer gives the same code as the too-short case.
  EXPECT_EQ(ModifyTimeStampAndCheckSignal(nullptr, 100, &started, &base, nullptr, 0, SCRIPT_NAME, nullptr, 0, nullptr),
            3);
}

// Six 160-byte packets, each with one video payload. Only packet i == 4 is a key frame, so the hit
// is at byte 4 * 160 = 640.
TEST(AsfKeyFrame, FindsFirstKeyFramePacket) {
  const std::uint32_t size = 160;
  Bytes stream;
  for (int i = 0; i < 6; ++i) stream = stream + SimplePacket(size, 1000 + 40 * i, i == 4, i + 1);
  EXPECT_EQ(GetIFramePacket(stream.data(), stream.size(), size), stream.data() + 4 * size);

  // A key-frame payload that continues an object (offset not 0) is no start.
  Packet cont;
  cont.size = size;
  // Key flag set but offset 500, so this payload is not the start of an object.
  cont.payloads.push_back(MakePayload(2, true, 1, 500, Replicated(900, 0), Bytes(20, 1)));
  Bytes c = BuildPacket(cont);
  EXPECT_EQ(GetIFramePacket(c.data(), c.size(), size), nullptr);

  // Misaligned bytes before the packets are skipped up to 82 00 00.
  Bytes garbage(7, 0x11);
  Bytes shifted = garbage + stream;
  // The 7 skipped bytes move the expected hit to 7 + 640.
  EXPECT_EQ(GetIFramePacket(shifted.data(), shifted.size(), size), shifted.data() + 7 + 4 * size);

  // A single-payload packet without padding does not demultiplex, so it is
  // not taken even though it holds a key frame.
  Packet single;
  single.multiple = false;
  // The single-payload head is 3+2+2+4+2 = 13 bytes, the payload head 1+1+4+1 = 7, and the
  // replicated data 8, so 28 bytes plus 132 of data make exactly 160.
  single.payloads.push_back(MakePayload(2, true, 1, 0, Replicated(10, 0), Bytes(size - 28, 1)));
  Bytes s = BuildPacket(single);
  ASSERT_EQ(s.size(), size);
  EXPECT_EQ(GetIFramePacket(s.data(), s.size(), size), nullptr);

  // A null buffer, a zero packet size, or a buffer shorter than one packet each give nullptr.
  EXPECT_EQ(GetIFramePacket(nullptr, 100, size), nullptr);
  EXPECT_EQ(GetIFramePacket(stream.data(), stream.size(), 0), nullptr);
  EXPECT_EQ(GetIFramePacket(stream.data(), size - 1, size), nullptr);
}
