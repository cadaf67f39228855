/*
 * Parses and edits ASF data. The header object is walked into an ASFHEADER holding the packet
 * size, bitrate, per-stream format bytes and codec info; two such headers can be compared, and a
 * preroll field can be patched in place. Data packets first go through ReadPacketHead, which finds
 * their fixed fields. DemuxPacket then records pointers into the caller's packet, while
 * ModifyTimeStampAndCheckSignal rewrites send and presentation times in place and extracts script
 * text from one command stream. Object and media types are identified by their row in the guids
 * table, and time rebasing keeps its state across calls in the caller's started and timeBase
 * variables.
 */
#include "stream/asf/asf_lib.h"

#include <cassert>
#include <cstring>
#include <new>

namespace {

// Little-endian readers and writers with no bounds check, so each caller must first prove that 2,
// 4 or 8 bytes are there.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Built from two 32-bit reads, low word first.
std::uint64_t Le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Le32(p)) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Size in bytes of a length-type field of type 0..3.
constexpr std::uint32_t kFieldSize[4] = {0, 1, 2, 4};

// Reads a field of 0, 1, 2 or 4 bytes, the sizes kFieldSize yields. Size 0 means the field is
// absent and reads as 0.
std::uint32_t ReadField(const std::uint8_t* p, std::uint32_t size) {
  switch (size) {
    case 1: return p[0];
    case 2: return Le16(p);
    case 4: return Le32(p);
    default: return 0;
  }
}

// The fixed part of a data packet, up to its first payload.
struct PacketHead {
  // All positions are byte offsets from the start of the packet. They are turned into pointers
  // only by DemuxPacket.
  std::size_t lengthTypeFlags = 0;
  std::size_t propertyFlags = 0;
  std::size_t packetLengthPos = 0;
  std::size_t sequencePos = 0;
  std::size_t paddingLengthPos = 0;
  std::size_t sendTimePos = 0;
  std::size_t durationPos = 0;
  std::size_t payloadFlagsPos = 0;  // 0 when there is a single payload
  bool hasPacketLength = false;
  // Equals the buffer length when the packet has no length field.
  std::uint32_t packetLength = 0;
  std::uint32_t paddingLength = 0;
  bool multiple = false;
  std::uint32_t payloadCount = 1;
  std::uint32_t payloadLengthType = 0;
  std::uint32_t replicatedLengthSize = 0;
  std::uint32_t offsetSize = 0;
  // The raw 2-bit code. 0 means there is no media object number field, which both packet walkers
  // reject with result 4.
  std::uint32_t objectNumberType = 0;
  std::uint32_t objectNumberSize = 0;
  std::size_t firstPayload = 0;
};

// Reads the packet head. Results: 0 ok, 2 truncated, 4 no error
// correction data, 8 packet length field larger than the buffer.
int ReadPacketHead(const std::uint8_t* p, std::size_t len, PacketHead* h) {
  // Byte 0 must have its top bit set, and its low four bits give the number of error correction
  // bytes that follow it.
  if ((p[0] & 0x80) == 0) return 4;
  std::size_t pos = 1 + (p[0] & 0x0F);
  if (pos + 2 > len) return 2;
  std::uint8_t ltf = p[pos];
  std::uint8_t pf = p[pos + 1];
  h->lengthTypeFlags = pos;
  h->propertyFlags = pos + 1;
  pos += 2;
  h->multiple = (ltf & 0x01) != 0;
  // Each 2-bit code maps through kFieldSize. Example: with byte 0 equal to 0x81 and flags 0x48,
  // the packet is single-payload, has no sequence field, a 1-byte padding length and a 2-byte
  // packet length. The length flags sit at 2 and the property flags at 3, the packet length at
  // 4..5, padding at 6, send time at 7..10 and duration at 11..12, so the first payload starts at
  // 13.
  std::uint32_t seqSize = kFieldSize[(ltf >> 1) & 3];
  std::uint32_t padSize = kFieldSize[(ltf >> 3) & 3];
  std::uint32_t lenSize = kFieldSize[(ltf >> 5) & 3];
  h->replicatedLengthSize = kFieldSize[pf & 3];
  h->offsetSize = kFieldSize[(pf >> 2) & 3];
  h->objectNumberType = (pf >> 4) & 3;
  h->objectNumberSize = kFieldSize[h->objectNumberType];
  // The 6 covers the 4-byte send time and the 2-byte duration, so everything up to the payload
  // flags is known to be in the buffer.
  if (pos + lenSize + seqSize + padSize + 6 > len) return 2;
  h->packetLengthPos = pos;
  h->hasPacketLength = lenSize != 0;
  h->packetLength = lenSize != 0 ? ReadField(p + pos, lenSize) : static_cast<std::uint32_t>(len);
  // A declared length beyond the buffer is reported apart from truncation; each caller maps it to
  // its own code.
  if (h->packetLength > len) return 8;
  pos += lenSize;
  h->sequencePos = pos;
  pos += seqSize;
  h->paddingLengthPos = pos;
  h->paddingLength = ReadField(p + pos, padSize);
  pos += padSize;
  h->sendTimePos = pos;
  pos += 4;
  h->durationPos = pos;
  pos += 2;
  h->payloadFlagsPos = 0;
  h->payloadCount = 1;
  h->payloadLengthType = 0;
  if (h->multiple) {
    if (pos + 1 > len) return 2;
    h->payloadFlagsPos = pos;
    // The low six bits give the payload count, and the top two bits give the size code of each
    // payload's length field.
    h->payloadCount = p[pos] & 0x3F;
    h->payloadLengthType = (p[pos] >> 6) & 3;
    pos += 1;
  }
  h->firstPayload = pos;
  return 0;
}

}  // namespace

// Each row pairs a name with a 16-byte identifier. The row's position is the index get_guid
// returns, so rows must not be reordered. Row 0 is what get_guid reports for an unknown
// identifier, and the null row ends the table.
const ASF_GUID_ENTRY guids[43] = {
    {"error", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // 00000000-0000-0000-0000-000000000000
    {"header", {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}},  // 75B22630-668E-11CF-A6D9-00AA0062CE6C
    {"data", {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}},  // 75B22636-668E-11CF-A6D9-00AA0062CE6C
    {"simple index", {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11, 0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB}},  // 33000890-E5B1-11CF-89F4-00A0C90349CB
    {"index", {0xD3, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE}},  // D6E229D3-35DA-11D1-9034-00A0C90349BE
    {"media object index", {0xF8, 0x03, 0xB1, 0xFE, 0xAD, 0x12, 0x64, 0x4C, 0x84, 0x0F, 0x2A, 0x1D, 0x2F, 0x7A, 0xD4, 0x8C}},  // FEB103F8-12AD-4C64-840F-2A1D2F7AD48C
    {"timecode index", {0xD0, 0x3F, 0xB7, 0x3C, 0x4A, 0x0C, 0x03, 0x48, 0x95, 0x3D, 0xED, 0xF7, 0xB6, 0x22, 0x8F, 0x0C}},  // 3CB73FD0-0C4A-4803-953D-EDF7B6228F0C
    {"file properties", {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}},  // 8CABDCA1-A947-11CF-8EE4-00C00C205365
    {"stream header", {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}},  // B7DC0791-A9B7-11CF-8EE6-00C00C205365
    {"header extension", {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11, 0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}},  // 5FBF03B5-A92E-11CF-8EE3-00C00C205365
    {"codec list", {0x40, 0x52, 0xD1, 0x86, 0x1D, 0x31, 0xD0, 0x11, 0xA3, 0xA4, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6}},  // 86D15240-311D-11D0-A3A4-00A0C90348F6
    {"script command", {0x30, 0x1A, 0xFB, 0x1E, 0x62, 0x0B, 0xD0, 0x11, 0xA3, 0x9B, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6}},  // 1EFB1A30-0B62-11D0-A39B-00A0C90348F6
    {"marker", {0x01, 0xCD, 0x87, 0xF4, 0x51, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}},  // F487CD01-A951-11CF-8EE6-00C00C205365
    {"bitrate mutual exclusion", {0xDC, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE}},  // D6E229DC-35DA-11D1-9034-00A0C90349BE
    {"error correction", {0x35, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}},  // 75B22635-668E-11CF-A6D9-00AA0062CE6C
    {"content description", {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}},  // 75B22633-668E-11CF-A6D9-00AA0062CE6C
    {"extended content description", {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11, 0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50}},  // D2D0A440-E307-11D2-97F0-00A0C95EA850
    {"stream bitrate properties", {0xCE, 0x75, 0xF8, 0x7B, 0x8D, 0x46, 0xD1, 0x11, 0x8D, 0x82, 0x00, 0x60, 0x97, 0xC9, 0xA2, 0xB2}},  // 7BF875CE-468D-11D1-8D82-006097C9A2B2
    {"extended content encryption", {0x14, 0xE6, 0x8A, 0x29, 0x22, 0x26, 0x17, 0x4C, 0xB9, 0x35, 0xDA, 0xE0, 0x7E, 0xE9, 0x28, 0x9C}},  // 298AE614-2622-4C17-B935-DAE07EE9289C
    {"padding", {0x74, 0xD4, 0x06, 0x18, 0xDF, 0xCA, 0x09, 0x45, 0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8}},  // 1806D474-CADF-4509-A4BA-9AABCB96AAE8
    {"audio media", {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}},  // F8699E40-5B4D-11CF-A8FD-00805F5C442B
    {"video media", {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}},  // BC19EFC0-5B4D-11CF-A8FD-00805F5C442B
    {"command media", {0xC0, 0xCF, 0xDA, 0x59, 0xE6, 0x59, 0xD0, 0x11, 0xA3, 0xAC, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6}},  // 59DACFC0-59E6-11D0-A3AC-00A0C90348F6
    {"JFIF media", {0x00, 0xE1, 0x1B, 0xB6, 0x4E, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}},  // B61BE100-5B4E-11CF-A8FD-00805F5C442B
    {"Degradable JPEG media", {0xE0, 0x7D, 0x90, 0x35, 0x15, 0xE4, 0xCF, 0x11, 0xA9, 0x17, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}},  // 35907DE0-E415-11CF-A917-00805F5C442B
    {"File Transfer media", {0x2C, 0x22, 0xBD, 0x91, 0x1C, 0xF2, 0x7A, 0x49, 0x8B, 0x6D, 0x5A, 0xA8, 0x6B, 0xFC, 0x01, 0x85}},  // 91BD222C-F21C-497A-8B6D-5AA86BFC0185
    {"Binary media", {0xE2, 0x65, 0xFB, 0x3A, 0xEF, 0x47, 0xF2, 0x40, 0xAC, 0x2C, 0x70, 0xA9, 0x0D, 0x71, 0xD3, 0x43}},  // 3AFB65E2-47EF-40F2-AC2C-70A90D71D343
    {"no error correction", {0x00, 0x57, 0xFB, 0x20, 0x55, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}},  // 20FB5700-5B55-11CF-A8FD-00805F5C442B
    {"audio spread", {0x50, 0xCD, 0xC3, 0xBF, 0x8F, 0x61, 0xCF, 0x11, 0x8B, 0xB2, 0x00, 0xAA, 0x00, 0xB4, 0xE2, 0x20}},  // BFC3CD50-618F-11CF-8BB2-00AA00B4E220
    {"mutex bitrate", {0x01, 0x2A, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE}},  // D6E22A01-35DA-11D1-9034-00A0C90349BE
    {"mutex unknown", {0x02, 0x2A, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE}},  // D6E22A02-35DA-11D1-9034-00A0C90349BE
    {"reserved_1", {0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}},  // ABD3D211-A9BA-11CF-8EE6-00C00C205365
    {"reserved script command", {0xE3, 0xCB, 0x1A, 0x4B, 0x0B, 0x10, 0xD0, 0x11, 0xA3, 0x9B, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6}},  // 4B1ACBE3-100B-11D0-A39B-00A0C90348F6
    {"reserved marker", {0x20, 0xDB, 0xFE, 0x4C, 0xF6, 0x75, 0xCF, 0x11, 0x9C, 0x0F, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB}},  // 4CFEDB20-75F6-11CF-9C0F-00A0C90349CB
    {"audio conceal none", {0x40, 0xA4, 0xF1, 0x49, 0xCE, 0x4E, 0xD0, 0x11, 0xA3, 0xAC, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6}},  // 49F1A440-4ECE-11D0-A3AC-00A0C90348F6
    {"codec comment1 header", {0x41, 0x52, 0xD1, 0x86, 0x1D, 0x31, 0xD0, 0x11, 0xA3, 0xA4, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6}},  // 86D15241-311D-11D0-A3A4-00A0C90348F6
    {"asf 2.0 header", {0xD1, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE}},  // D6E229D1-35DA-11D1-9034-00A0C90349BE
    {"stream properties extend", {0xCB, 0xA5, 0xE6, 0x14, 0x72, 0xC6, 0x32, 0x43, 0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A}},  // 14E6A5CB-C672-4332-8399-A96952065B5A
    {"language list object", {0xA9, 0x46, 0x43, 0x7C, 0xE0, 0xEF, 0xFC, 0x4B, 0xB2, 0x29, 0x39, 0x3E, 0xDE, 0x41, 0x5C, 0x85}},  // 7C4346A9-EFE0-4BFC-B229-393EDE415C85
    {"metadata object", {0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48, 0x84, 0x67, 0xAA, 0x8C, 0x44, 0xFA, 0x4C, 0xCA}},  // C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA
    {"advanced mutual exclusion object", {0xCF, 0x49, 0x86, 0xA0, 0x75, 0x47, 0x70, 0x46, 0x8A, 0x16, 0x6E, 0x35, 0x35, 0x75, 0x66, 0xCD}},  // A08649CF-4775-4670-8A16-6E35357566CD
    {"stream prioritization object", {0x5B, 0xD1, 0xFE, 0xD4, 0xD3, 0x88, 0x4F, 0x45, 0x81, 0xF0, 0xED, 0x5C, 0x45, 0x99, 0x9E, 0x24}},  // D4FED15B-88D3-454F-81F0-ED5C45999E24
    {nullptr, {}},
};

const char16_t SCRIPT_NAME[] = u"QEBAD";

// Compares 16 bytes at buffer+offset against rows 1..41, which are every named row, and returns
// the first match or 0. The caller must ensure the 16 bytes exist.
int get_guid(const std::uint8_t* buffer, std::size_t offset) {
  for (int i = 1; i <= 41; ++i) {
    if (std::memcmp(buffer + offset, guids[i].guid, 16) == 0) return i;
  }
  return 0;
}

// Results: 0 ok, 1 null argument, 2 buffer shorter than 30 bytes or than the declared header size,
// 3 not a header object or a malformed object, 4 an object larger than 32 bits or running past the
// header, 5 a repeated stream number, 6 allocation failure. Fields already stored in header stay
// set on any error.
int ParseASFHeader(const std::uint8_t* buffer, std::size_t length, ASFHEADER* header) {
  if (buffer == nullptr || header == nullptr) return 1;
  if (length < 30) return 2;
  try {
    // Only the low 32 bits of the header's 64-bit size field are read.
    header->headerSize = Le32(buffer + 16);
    header->objectCount = Le32(buffer + 24);
    if (get_guid(buffer, 0) != ASF_GUID_HEADER) return 3;
    const std::uint64_t headerSize = header->headerSize;
    if (length < headerSize) return 2;
    std::uint64_t pos = 30;
    // Each object starts with a 16-byte identifier and a 64-bit size, and the loop only starts an
    // object whose 24-byte head fits inside the header.
    while (pos + 24 < headerSize) {
      const std::uint8_t* obj = buffer + pos;
      int index = get_guid(obj, 0);
      std::uint64_t size = Le64(obj + 16);
      if (size > 0xFFFFFFFFull || pos + size > headerSize) return 4;
      // An object must at least hold its own head, or the walk would stall.
      if (size < 24) return 3;
      switch (index) {
        case ASF_GUID_FILE_PROPERTIES:
          if (size < 104) return 3;
          // A packet size above 65536 is treated as malformed.
          if (Le32(obj + 92) > 65536) return 3;
          header->packetSize = Le32(obj + 92);
          header->maxBitrate = Le32(obj + 100);
          header->sendDuration = Le64(obj + 72);
          break;
        case ASF_GUID_STREAM_PROPERTIES: {
          if (size < 78) return 3;
          // The stream number is the low seven bits. It is checked against streams stored so far,
          // and only streams of a known media kind are stored.
          std::uint8_t number = obj[72] & 0x7F;
          if (header->streams.count(number) != 0) return 5;
          // The type-specific data begins at offset 78 and is typeLen bytes long. Up to keep bytes
          // of it are copied, so each kind needs at least that many.
          std::uint64_t typeLen = Le32(obj + 64);
          if (typeLen + 78 > size) return 3;
          int type = get_guid(obj, 24);
          std::uint32_t kind = 0, keep = 0;
          switch (type) {
            case ASF_GUID_AUDIO_MEDIA: kind = STREAM_KIND_AUDIO; keep = 16; break;
            case ASF_GUID_VIDEO_MEDIA: kind = STREAM_KIND_VIDEO; keep = 51; break;
            case ASF_GUID_COMMAND_MEDIA: kind = STREAM_KIND_COMMAND; keep = 0; break;
            case ASF_GUID_JFIF_MEDIA: kind = STREAM_KIND_JFIF; keep = 8; break;
            case ASF_GUID_DEGRADABLE_JPEG_MEDIA: kind = STREAM_KIND_DEGRADABLE_JPEG; keep = 8; break;
            default: break;
          }
          if (kind != 0) {
            if (typeLen < keep) return 3;
            auto so = std::make_unique<stream_obj>();
            so->kind = kind;
            std::memcpy(so->data, obj + 78, keep);
            header->streams.emplace(number, std::move(so));
          }
          break;
        }
        case ASF_GUID_HEADER_EXTENSION:
          // The size must be exactly 46 plus the inner data length. Example: inner length 100
          // requires size 146, and the walk then enters at pos+46 and covers the next 100 bytes as
          // ordinary objects.
          if (size < 46 || size != static_cast<std::uint64_t>(Le32(obj + 42)) + 46) return 3;
          // The objects inside it are walked like the others.
          pos += 46;
          continue;
        case ASF_GUID_CODEC_LIST: {
          if (size < 44) return 3;
          // Entries start at 44. Each has a 2-byte type, a name and a description (each a 16-bit
          // character count followed by that many UTF-16 units), then a 16-bit info length and the
          // info bytes.
          std::uint32_t count = Le32(obj + 40);
          std::uint64_t p = 44;
          for (std::uint32_t i = 0; i < count && p + 8 <= size; ++i) {
            p += 2;  // codec type
            for (int text = 0; text < 2; ++text) {  // name, then description
              if (p + 2 > size) return 3;
              p += 2 + 2ull * Le16(obj + p);
              if (p > size) return 3;
            }
            if (p + 2 > size) return 3;
            std::uint32_t infoLen = Le16(obj + p);
            p += 2;
            if (p + infoLen > size) return 3;
            header->codecInfos.emplace_back(obj + p, obj + p + infoLen);
            p += infoLen;
          }
          // The entries must fill the object exactly. Example: one entry with a 3-character name,
          // an empty description and 4 info bytes ends at 44+2+8+2+2+4 = 62, so size must be 62.
          if (p != size) return 3;
          break;
        }
        default:
          break;
      }
      pos += size;
    }
  } catch (const std::bad_alloc&) {
    return 6;
  }
  return 0;
}

// Returns the first difference found as 1..9, or 0. Equal map sizes plus every stream of a being
// found in b mean both hold the same stream numbers. Command and other kinds are compared by kind
// only.
int JudgeASFHeader(const ASFHEADER& a, const ASFHEADER& b) {
  if (a.packetSize != b.packetSize) return 1;
  if (a.maxBitrate != b.maxBitrate) return 2;
  if (a.streams.size() != b.streams.size()) return 3;
  for (const auto& [number, sa] : a.streams) {
    auto it = b.streams.find(number);
    if (it == b.streams.end()) return 4;
    const stream_obj& x = *sa;
    const stream_obj& y = *it->second;
    if (x.kind != y.kind) return 5;
    auto same = [&](std::size_t off, std::size_t n) { return std::memcmp(x.data + off, y.data + off, n) == 0; };
    switch (x.kind) {
      case STREAM_KIND_AUDIO:
        // codec id, channels, sample rate, byte rate, block alignment, bits per sample
        if (!same(0, 16)) return 6;
        break;
      case STREAM_KIND_VIDEO:
        // encoded width and height, image width and height, bits per pixel, compression id
        if (!same(0, 8) || !same(15, 8) || !same(25, 6)) return 7;
        break;
      case STREAM_KIND_JFIF:
        if (!same(0, 8)) return 8;
        break;
      case STREAM_KIND_DEGRADABLE_JPEG:
        if (!same(0, 8)) return 9;
        break;
      default:
        break;
    }
  }
  return 0;
}

// Scans byte by byte for the first file-properties identifier anywhere in the buffer, without
// walking objects. It then replaces the 64-bit value at offset 80 with editor's result. Results:
// -1 not found, -2 the object's 104 bytes do not fit, 0 done. A null editor or buffer also gives 0
// and changes nothing.
int ModifyASFHeaderPreroll(std::uint8_t* buffer, std::size_t length, PrerollEditor editor) {
  if (editor == nullptr || buffer == nullptr) return 0;
  const std::uint8_t* guid = guids[ASF_GUID_FILE_PROPERTIES].guid;
  for (std::size_t off = 0; off + 16 <= length; ++off) {
    if (std::memcmp(buffer + off, guid, 16) != 0) continue;
    if (off + 104 > length) return -2;
    PutLe64(buffer + off + 80, editor(Le64(buffer + off + 80)));
    return 0;
  }
  return -1;
}

// Caps the value at 1000; for example 3000 becomes 1000 and 500 stays 500.
std::uint64_t ModifyPreroll(std::uint64_t preroll) { return preroll > 1000 ? 1000 : preroll; }

// Looks for name as 16-bit little-endian units at payload offset 0, then at offset 1. On a match
// it zeroes buffer and copies what follows the name and a 2-byte separator. At most size-2 bytes
// are copied, so the last two bytes stay zero. Example: a 5-unit name at offset 0 copies from
// offset 12, so a 40-byte payload gives 28 bytes. An empty name matches at offset 0 at once.
// Returns 1 on a match, else 0.
int GetScriptInfo(const std::uint8_t* payload, std::size_t length, const char16_t* name,
                  std::uint8_t* buffer, std::size_t size) {
  // The size check applies only in debug builds.
  assert(size >= 48);
  if (payload == nullptr || name == nullptr || buffer == nullptr) return 0;
  std::size_t n = 0;
  while (name[n] != 0) ++n;
  for (std::size_t start = 0; start < 2; ++start) {
    if (start + 2 * n > length) break;
    bool match = true;
    for (std::size_t i = 0; i < n && match; ++i) {
      std::uint16_t c = Le16(payload + start + 2 * i);
      match = c == static_cast<std::uint16_t>(name[i]);
    }
    if (!match) continue;
    std::memset(buffer, 0, size);
    std::size_t from = start + 2 * n + 2;  // the name and one separator
    if (from < length) {
      std::size_t count = length - from;
      if (count > size - 2) count = size - 2;
      std::memcpy(buffer, payload + from, count);
    }
    return 1;
  }
  return 0;
}

// Rebases the send time and payload presentation times of one packet, in place, against *timeBase.
// Results: 0 ok, 3 bad arguments, a declared length beyond the buffer or more than 2 bytes short
// of it, 2 truncated, 4 no error correction data or no object number field, 5 multiple payloads
// with no length field, 6 a payload past the end. Edits made before an error stay in the packet.
int ModifyTimeStampAndCheckSignal(std::uint8_t* packet, std::size_t length, bool* started,
                                  std::uint32_t* timeBase, std::uint32_t* sendTime,
                                  std::uint32_t commandStream, const char16_t* name,
                                  std::uint8_t* buffer, std::size_t size, int* signal) {
  if (packet == nullptr || length < ASF_MIN_DATA_PACKET_SIZE || started == nullptr || timeBase == nullptr) return 3;
  PacketHead h;
  int r = ReadPacketHead(packet, length, &h);
  if (r == 8) return 3;
  if (r != 0) return r;
  // Example: a declared length of 1000 accepts buffers of 1000 to 1002 bytes.
  if (h.hasPacketLength && (h.packetLength + 2 < length || h.packetLength > length)) return 3;

  std::uint8_t* st = packet + h.sendTimePos;
  std::uint32_t send = Le32(st);
  // The first packet's send time becomes the base. Example: a base of 5000 turns a later send time
  // of 5300 into 300. Earlier times wrap modulo 2^32.
  if (!*started) {
    *timeBase = send;
    send = 0;
  } else {
    send -= *timeBase;
  }
  PutLe32(st, send);
  if (sendTime != nullptr) *sendTime = send;

  const std::size_t end = length;
  std::size_t pos = h.firstPayload;
  for (std::uint32_t i = 0; i < h.payloadCount; ++i) {
    if (h.objectNumberType == 0) return 4;
    *started = true;
    std::size_t fieldsLen = 1 + h.objectNumberSize + h.offsetSize + h.replicatedLengthSize;
    if (pos + fieldsLen > end) return 2;
    std::uint8_t streamNumber = packet[pos] & 0x7F;
    std::size_t offsetPos = pos + 1 + h.objectNumberSize;
    std::size_t repLenPos = offsetPos + h.offsetSize;
    std::uint32_t repLen = ReadField(packet + repLenPos, h.replicatedLengthSize);
    std::size_t repPos = repLenPos + h.replicatedLengthSize;
    if (repLen == 1 && h.offsetSize == 4) {
      // Compressed payload: the offset field holds the presentation time.
      PutLe32(packet + offsetPos, Le32(packet + offsetPos) - *timeBase);
    } else if (repLen >= 8 && repPos + 8 <= end) {
      // With 8 or more replicated bytes, the second 32-bit word of replicated data is rebased; the
      // first is not touched.
      PutLe32(packet + repPos + 4, Le32(packet + repPos + 4) - *timeBase);
    }
    pos = repPos + repLen;
    if (pos > end) return 2;
    std::uint32_t payloadLen = 0;
    // In a single-payload packet payloadLen stays 0, so pos is not advanced past the payload data;
    // the loop runs only once anyway.
    if (h.multiple) {
      if (h.payloadLengthType == 0) return 5;
      std::uint32_t ls = kFieldSize[h.payloadLengthType];
      if (pos + ls > end) return 2;
      payloadLen = ReadField(packet + pos, ls);
      pos += ls;
    }
    // Script text is searched from the payload start to the end of the buffer, not just payloadLen
    // bytes. *signal is written only when such a payload is found, so the caller must set it
    // beforehand.
    if (commandStream != 0 && streamNumber == commandStream && signal != nullptr) {
      *signal = GetScriptInfo(packet + pos, end - pos, name, buffer, size);
    }
    if (pos + payloadLen > end) return 6;
    pos += payloadLen;
  }
  return 0;
}

// Clears all pointers and counts and drops earlier payloads, so a failed DemuxPacket never leaves
// results from a previous packet.
void CASFPacketInfo::Reset() {
  packetPos = lengthTypeFlagsPos = propertyFlagsPos = packetLengthPos = nullptr;
  sequencePos = paddingLengthPos = sendTimePos = durationPos = payloadFlagsPos = nullptr;
  packetLength = paddingLength = payloadBytes = 0;
  payloads.clear();
}

// Fills the pointers and payload list for one packet. Every pointer points into packet, so the
// results are valid only while that buffer lives. Results: 0 ok, 7 null or too short, 2 truncated
// or a length field beyond the buffer, 4 no error correction data or no object number field, 5 a
// missing length or padding, 6 payloads starting at or past the end, 1 allocation failure.
// Payloads parsed before an error stay in the list.
int CASFPacketInfo::DemuxPacket(const std::uint8_t* packet, std::size_t length) {
  Reset();
  if (packet == nullptr || length < ASF_MIN_DATA_PACKET_SIZE) return 7;
  PacketHead h;
  int r = ReadPacketHead(packet, length, &h);
  if (r == 8) return 2;
  if (r != 0) return r;
  packetPos = packet;
  lengthTypeFlagsPos = packet + h.lengthTypeFlags;
  propertyFlagsPos = packet + h.propertyFlags;
  packetLengthPos = h.hasPacketLength ? packet + h.packetLengthPos : nullptr;
  sequencePos = packet + h.sequencePos;
  paddingLengthPos = packet + h.paddingLengthPos;
  sendTimePos = packet + h.sendTimePos;
  durationPos = packet + h.durationPos;
  payloadFlagsPos = h.multiple ? packet + h.payloadFlagsPos : nullptr;
  packetLength = h.packetLength;
  paddingLength = h.paddingLength;

  // Payloads are bounded by the declared packet length, or by the buffer length when there is no
  // length field.
  const std::size_t end = h.packetLength;
  std::size_t pos = h.firstPayload;
  try {
    for (std::uint32_t i = 0; i < h.payloadCount; ++i) {
      if (h.objectNumberType == 0) return 4;
      if (pos >= end) return 6;
      std::size_t fieldsLen = 1 + h.objectNumberSize + h.offsetSize + h.replicatedLengthSize;
      if (pos + fieldsLen > end) return 2;
      auto pl = std::make_unique<CASFPayloadInfo>();
      const std::uint8_t* p = packet + pos;
      pl->streamNumberPos = p;
      pl->mediaObjectNumberPos = p + 1;
      pl->mediaObjectNumber = ReadField(p + 1, h.objectNumberSize);
      pl->offsetPos = p + 1 + h.objectNumberSize;
      pl->offsetIntoMediaObject = ReadField(pl->offsetPos, h.offsetSize);
      pl->replicatedLengthPos = pl->offsetPos + h.offsetSize;
      pl->replicatedDataLength = ReadField(pl->replicatedLengthPos, h.replicatedLengthSize);
      pl->replicatedDataPos = pl->replicatedLengthPos + h.replicatedLengthSize;
      std::size_t dataPos = pos + fieldsLen + pl->replicatedDataLength;
      if (dataPos > end) return 2;
      // The media object size and presentation time come from the replicated data when there are 8
      // or more bytes. With exactly 1 byte, the offset field holds the time. Otherwise neither is
      // set here.
      if (pl->replicatedDataLength >= 8) {
        pl->mediaObjectSize = Le32(pl->replicatedDataPos);
        pl->presentationTimePos = pl->replicatedDataPos + 4;
      } else if (pl->replicatedDataLength == 1) {
        pl->presentationTimePos = pl->offsetPos;
      }
      if (h.multiple) {
        if (h.payloadLengthType == 0) return 5;
        std::uint32_t ls = kFieldSize[h.payloadLengthType];
        if (dataPos + ls > end) return 2;
        pl->payloadLengthPos = packet + dataPos;
        pl->payloadLength = ReadField(packet + dataPos, ls);
        dataPos += ls;
      } else {
        // A single payload runs to the padding, which must be there.
        if (h.paddingLength == 0) return 5;
        if (static_cast<std::size_t>(h.paddingLength) + dataPos > end) return 2;
        // Example: packet length 1000, padding 20 and data at 30 give a payload of 950 bytes.
        pl->payloadLength = static_cast<std::uint32_t>(end - h.paddingLength - dataPos);
      }
      pl->payloadDataPos = packet + dataPos;
      pl->headerLength = static_cast<std::uint32_t>(dataPos - pos);
      if (dataPos + pl->payloadLength > end) return 2;
      pl->totalLength = pl->headerLength + pl->payloadLength;
      payloadBytes += pl->payloadLength;
      pos = dataPos + pl->payloadLength;
      payloads.push_back(std::move(pl));
    }
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

// Walks the buffer as consecutive packets of packetSize bytes. It returns the first packet holding
// a payload whose stream-number byte has its high bit set and whose offset into the media object
// is 0, or null. Example: with packetSize 3200 and 10000 bytes, packets start at 0, 3200 and 6400;
// the 400 bytes left at 9600 are not read.
const std::uint8_t* GetIFramePacket(const std::uint8_t* buffer, std::size_t length,
                                    std::uint32_t packetSize) {
  if (buffer == nullptr || packetSize == 0) return nullptr;
  std::size_t pos = 0;
  while (pos <= length && length - pos >= packetSize) {
    CASFPacketInfo info;
    // A packet that fails to parse makes the walk restart at the next later occurrence of the
    // three bytes checked below. If none is found, the search ends with null. A restart point with
    // less than packetSize bytes left also ends the loop.
    if (info.DemuxPacket(buffer + pos, packetSize) != 0) {
      std::size_t next = 0;
      for (std::size_t i = pos + 1; i + 3 <= length; ++i) {
        if (buffer[i] == 0x82 && buffer[i + 1] == 0x00 && buffer[i + 2] == 0x00) {
          next = i;
          break;
        }
      }
      if (next == 0) return nullptr;
      pos = next;
      continue;
    }
    for (const auto& pl : info.payloads) {
      if ((*pl->streamNumberPos & 0x80) != 0 && pl->offsetIntoMediaObject == 0) return buffer + pos;
    }
    pos += packetSize;
  }
  return nullptr;
}
