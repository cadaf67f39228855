// Builders of ASF bytes for tests, written from the format's published
// layout (objects, data packets, length-type fields), not from our parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace asftest {

using Bytes = std::vector<std::uint8_t>;

// Takes the left operand by value and appends the right, so chains like a + b + c build a new
// buffer.
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Little-endian: keeps only the low n bytes of v, so Put(b, 0x1234, 1) pushes just 0x34.
inline void Put(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A GUID from its text form "D1-D2-D3-D4-D5" into the stored byte order.
inline Bytes Guid(const std::string& text) {
  auto hex = [](const std::string& s) { return std::stoull(s, nullptr, 16); };
  Bytes b;
  // The first three groups are stored little-endian (4, 2 and 2 bytes). The substr offsets 0, 9,
  // 14, 19 and 24 skip the dashes.
  Put(b, hex(text.substr(0, 8)), 4);
  Put(b, hex(text.substr(9, 4)), 2);
  Put(b, hex(text.substr(14, 4)), 2);
  std::string rest = text.substr(19, 4) + text.substr(24, 12);
  // The last 4 + 12 hex digits are copied byte by byte in text order, not reversed. std::stoull
  // throws on non-hex text.
  for (std::size_t i = 0; i < 16; i += 2) b.push_back(static_cast<std::uint8_t>(hex(rest.substr(i, 2))));
  return b;
}

inline const char* kHeaderGuid = "75B22630-668E-11CF-A6D9-00AA0062CE6C";
inline const char* kDataGuid = "75B22636-668E-11CF-A6D9-00AA0062CE6C";
inline const char* kFilePropsGuid = "8CABDCA1-A947-11CF-8EE4-00C00C205365";
inline const char* kStreamPropsGuid = "B7DC0791-A9B7-11CF-8EE6-00C00C205365";
inline const char* kHeaderExtGuid = "5FBF03B5-A92E-11CF-8EE3-00C00C205365";
inline const char* kCodecListGuid = "86D15240-311D-11D0-A3A4-00A0C90348F6";
inline const char* kPaddingGuid = "1806D474-CADF-4509-A4BA-9AABCB96AAE8";
inline const char* kAudioGuid = "F8699E40-5B4D-11CF-A8FD-00805F5C442B";
inline const char* kVideoGuid = "BC19EFC0-5B4D-11CF-A8FD-00805F5C442B";
inline const char* kCommandGuid = "59DACFC0-59E6-11D0-A3AC-00A0C90348F6";
inline const char* kNoErrorCorrectionGuid = "20FB5700-5B55-11CF-A8FD-00805F5C442B";
inline const char* kReserved1Guid = "ABD3D211-A9BA-11CF-8EE6-00C00C205365";

// An object: GUID, 64-bit size, body.
inline Bytes Object(const std::string& guid, const Bytes& body) {
  Bytes b = Guid(guid);
  // The size counts the 16-byte GUID and the 8-byte size field as well as the body, hence 24.
  Put(b, 24 + body.size(), 8);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline Bytes FileProperties(std::uint32_t packetSize, std::uint64_t preroll, std::uint32_t bitrate) {
  Bytes body(56, 0);  // file id, file size, creation date, packets, play and send duration
  body[48] = 0x40;    // send duration (bytes 72-79 of the object) = 0x40
  Put(body, preroll, 8);
  Put(body, 2, 4);  // flags: seekable
  // The packet size goes into two consecutive 4-byte fields, the minimum and maximum data packet
  // sizes of the File Properties layout.
  Put(body, packetSize, 4);
  Put(body, packetSize, 4);
  Put(body, bitrate, 4);
  return Object(kFilePropsGuid, body);
}

inline Bytes StreamProperties(const std::string& typeGuid, int number, const Bytes& typeData) {
  Bytes body = Guid(typeGuid);
  Bytes ec = Guid(kNoErrorCorrectionGuid);
  body.insert(body.end(), ec.begin(), ec.end());
  Put(body, 0, 8);  // time offset
  Put(body, typeData.size(), 4);
  Put(body, 0, 4);  // error correction data length
  // The stream number goes into a 2-byte field, followed by 4 zero bytes.
  Put(body, number, 2);
  Put(body, 0, 4);
  body.insert(body.end(), typeData.begin(), typeData.end());
  return Object(kStreamPropsGuid, body);
}

// Writes 18 bytes of fields, then the 10 zero bytes that the extra-size field of 10 announces, 28
// bytes in all.
inline Bytes AudioFormat(std::uint16_t codec = 0x161, std::uint16_t channels = 2, std::uint32_t rate = 44100) {
  Bytes b;
  Put(b, codec, 2);
  Put(b, channels, 2);
  Put(b, rate, 4);
  Put(b, 16000, 4);  // byte rate
  Put(b, 2048, 2);   // block alignment
  Put(b, 16, 2);     // bits per sample
  Put(b, 10, 2);     // extra size
  b.resize(b.size() + 10, 0);
  return b;
}

// Writes 31 bytes of fields, then resize pads with zeros to 51.
inline Bytes VideoFormat(std::uint32_t width = 320, std::uint32_t height = 240) {
  Bytes b;
  Put(b, width, 4);
  Put(b, height, 4);
  b.push_back(2);
  Put(b, 40, 2);
  Put(b, 40, 4);
  Put(b, width, 4);
  Put(b, height, 4);
  Put(b, 1, 2);
  Put(b, 24, 2);
  Put(b, 0x32564D57, 4);  // "WMV2"
  b.resize(51, 0);
  return b;
}

inline Bytes HeaderExtension(const Bytes& inner) {
  Bytes body = Guid(kReserved1Guid);
  Put(body, 6, 2);
  // The 4-byte length counts only the inner objects, not the GUID or the 2-byte field before it.
  Put(body, inner.size(), 4);
  body.insert(body.end(), inner.begin(), inner.end());
  return Object(kHeaderExtGuid, body);
}

// The prefix counts code units, not bytes: u"Video" gives 05 00 and then 10 bytes.
inline void PutWide(Bytes& b, const std::u16string& s) {
  Put(b, s.size(), 2);
  for (char16_t c : s) Put(b, c, 2);
}

struct CodecEntry {
  std::u16string name, description;
  Bytes info;
};

// The count is passed apart from entries, so a test can declare a count that differs from the
// entries written.
inline Bytes CodecList(const std::vector<CodecEntry>& entries, std::uint32_t count) {
  Bytes body = Guid(kReserved1Guid);
  Put(body, count, 4);
  for (const auto& e : entries) {
    // Each entry begins with a 2-byte 1, then name, description, and a 2-byte length before its
    // info bytes.
    Put(body, 1, 2);
    PutWide(body, e.name);
    PutWide(body, e.description);
    Put(body, e.info.size(), 2);
    body.insert(body.end(), e.info.begin(), e.info.end());
  }
  return Object(kCodecListGuid, body);
}

// The Header Object around the given objects.
inline Bytes Header(const std::vector<Bytes>& objects) {
  Bytes body;
  // The object count comes from objects.size(), so it always matches the objects appended.
  Put(body, objects.size(), 4);
  body.push_back(1);
  body.push_back(2);
  for (const auto& o : objects) body.insert(body.end(), o.begin(), o.end());
  return Object(kHeaderGuid, body);
}

// The 50-byte head of the Data Object.
inline Bytes DataHead(std::uint64_t packets) {
  Bytes b = Guid(kDataGuid);
  // The size field is always 50, the head alone: GUID 16 + size 8 + file id 16 + packet count 8 +
  // 2 bytes.
  Put(b, 50, 8);
  b.resize(b.size() + 16, 0xAB);  // file id
  Put(b, packets, 8);
  b.push_back(1);
  b.push_back(1);
  return b;
}

// A header with an audio stream 1, a video stream 2 and optionally a
// command stream 3.
inline Bytes StandardHeader(std::uint32_t packetSize, std::uint64_t preroll, bool command = false) {
  std::vector<Bytes> objects = {FileProperties(packetSize, preroll, 500000),
                                StreamProperties(kAudioGuid, 1, AudioFormat()),
                                StreamProperties(kVideoGuid, 2, VideoFormat())};
  // The command stream is stream 3, with empty type data.
  if (command) objects.push_back(StreamProperties(kCommandGuid, 3, {}));
  objects.push_back(HeaderExtension(Object(kPaddingGuid, Bytes(10, 0))));
  // Two codec entries and a declared count of 2.
  objects.push_back(CodecList({{u"Video", u"v", {1, 2}}, {u"Audio", u"", {3}}}, 2));
  return Header(objects);
}

// Size in bytes of a length-type field of type 0..3.
inline int FieldSize(int type) { return type == 3 ? 4 : type; }

struct Payload {
  int stream = 1;
  bool key = false;
  std::uint32_t object = 0;
  std::uint32_t offset = 0;
  Bytes replicated;  // 8+ bytes: object size and presentation time; 1 byte: compressed
  Bytes data;
};

// Length-type fields take 0..3 and map through FieldSize to 0, 1, 2 or 4 bytes. The defaults give
// a 2-byte padding field, no length or sequence field, a 1-byte replicated length, a 4-byte
// offset, a 1-byte object number and a 2-byte payload length.
struct Packet {
  bool errorCorrection = true;  // 82 00 00
  bool multiple = true;
  int sequenceType = 0;
  int paddingType = 2;
  int packetLengthType = 0;
  int replicatedType = 1;
  int offsetType = 3;
  int objectType = 1;
  int payloadLengthType = 2;
  std::uint32_t sendTime = 0;
  std::uint16_t duration = 0;
  int announced = -1;  // payload count to announce; -1: the real count
  std::uint32_t size = 0;  // packet size; the rest is padding
  std::vector<Payload> payloads;
};

// Type 0 writes nothing, so that field is absent from the packet.
inline void PutField(Bytes& b, std::uint32_t v, int type) { Put(b, v, FieldSize(type)); }

// The 8-byte replicated data that marks an uncompressed payload: object size, then presentation
// time.
inline Bytes Replicated(std::uint32_t objectSize, std::uint32_t presentationTime) {
  Bytes b;
  Put(b, objectSize, 4);
  Put(b, presentationTime, 4);
  return b;
}

inline Bytes BuildPacket(const Packet& p) {
  Bytes b;
  if (p.errorCorrection) {
    b = {0x82, 0x00, 0x00};
  } else {
    b = {0x00};
  }
  // First flag byte: bit 0 for multiple payloads, bits 1-2 for the sequence type, bits 3-4 for the
  // padding type, bits 5-6 for the packet length type.
  b.push_back(static_cast<std::uint8_t>((p.multiple ? 1 : 0) | (p.sequenceType << 1) | (p.paddingType << 3) |
                                        (p.packetLengthType << 5)));
  // Second flag byte: replicated, offset and object types in bits 0-1, 2-3 and 4-5; bits 6-7
  // always hold 1.
  b.push_back(static_cast<std::uint8_t>(p.replicatedType | (p.offsetType << 2) | (p.objectType << 4) | (1 << 6)));
  // The length and padding fields are written as zero placeholders and patched once the final size
  // is known.
  std::size_t lengthPos = b.size();
  PutField(b, 0, p.packetLengthType);
  PutField(b, 0, p.sequenceType);
  std::size_t paddingPos = b.size();
  PutField(b, 0, p.paddingType);
  Put(b, p.sendTime, 4);
  Put(b, p.duration, 2);
  if (p.multiple) {
    // The payload count fills the low 6 bits and the payload length type the top 2. announced lets
    // a test claim a count other than the real one.
    int count = p.announced >= 0 ? p.announced : static_cast<int>(p.payloads.size());
    b.push_back(static_cast<std::uint8_t>(count | (p.payloadLengthType << 6)));
  }
  for (const auto& pl : p.payloads) {
    b.push_back(static_cast<std::uint8_t>(pl.stream | (pl.key ? 0x80 : 0)));
    PutField(b, pl.object, p.objectType);
    PutField(b, pl.offset, p.offsetType);
    PutField(b, static_cast<std::uint32_t>(pl.replicated.size()), p.replicatedType);
    b.insert(b.end(), pl.replicated.begin(), pl.replicated.end());
    // Single-payload packets carry no payload length field.
    if (p.multiple) PutField(b, static_cast<std::uint32_t>(pl.data.size()), p.payloadLengthType);
    b.insert(b.end(), pl.data.begin(), pl.data.end());
  }
  // Size 0 means exactly the built bytes. A size smaller than the built bytes yields padding 0,
  // and resize then cuts the packet short.
  std::uint32_t size = p.size != 0 ? p.size : static_cast<std::uint32_t>(b.size());
  std::uint32_t padding = size > b.size() ? static_cast<std::uint32_t>(size - b.size()) : 0;
  b.resize(size, 0);
  auto patch = [&](std::size_t pos, std::uint32_t v, int type) {
    for (int i = 0; i < FieldSize(type); ++i) b[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // The length field holds the whole packet size, and the padding field the zero bytes added: size
  // 200 over 120 built bytes gives 80.
  if (p.packetLengthType != 0) patch(lengthPos, size, p.packetLengthType);
  if (p.paddingType != 0) patch(paddingPos, padding, p.paddingType);
  return b;
}

inline std::uint32_t Le32At(const Bytes& b, std::size_t pos) {
  // There is no bounds check, so pos + 3 must lie inside b. The cast keeps the top-byte shift in
  // unsigned 32-bit arithmetic.
  return b[pos] | (b[pos + 1] << 8) | (b[pos + 2] << 16) | (static_cast<std::uint32_t>(b[pos + 3]) << 24);
}

// A simple multi-payload packet of `size` bytes at `sendTime`: one video
// payload (key frame start when `key`) with presentation time sendTime+100.
inline Bytes SimplePacket(std::uint32_t size, std::uint32_t sendTime, bool key, std::uint32_t object = 1) {
  Packet p;
  p.size = size;
  p.sendTime = sendTime;
  Payload pl;
  pl.stream = 2;
  pl.key = key;
  pl.object = object;
  pl.offset = 0;
  // The object size 40 equals the data length, and offset 0 makes the payload the start of its
  // object.
  pl.replicated = Replicated(40, sendTime + 100);
  // The fill byte 0x30 + object lets concatenated packets be told apart.
  pl.data = Bytes(40, static_cast<std::uint8_t>(0x30 + object));
  p.payloads.push_back(pl);
  return BuildPacket(p);
}

}  // namespace asftest
