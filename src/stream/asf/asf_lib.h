// ASF stream library: the standard object GUIDs, the header parser, the
// preroll editor, the data-packet reader that rebases packet times and spots
// the in-band ad command, the key-frame packet finder and the packet
// demultiplexer. Every multi-byte field is little-endian; nothing here keeps
// state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

struct ASF_GUID_ENTRY {
  const char* name;
  std::uint8_t guid[16];  // as stored in a file
};

// Entries 0 ("error") and 42 (end mark) are all-zero.
extern const ASF_GUID_ENTRY guids[43];

// Indices into guids[] that the code names.
enum AsfGuidIndex : int {
  ASF_GUID_HEADER = 1,
  ASF_GUID_DATA = 2,
  ASF_GUID_FILE_PROPERTIES = 7,
  ASF_GUID_STREAM_PROPERTIES = 8,
  ASF_GUID_HEADER_EXTENSION = 9,
  ASF_GUID_CODEC_LIST = 10,
  ASF_GUID_AUDIO_MEDIA = 20,
  ASF_GUID_VIDEO_MEDIA = 21,
  ASF_GUID_COMMAND_MEDIA = 22,
  ASF_GUID_JFIF_MEDIA = 23,
  ASF_GUID_DEGRADABLE_JPEG_MEDIA = 24,
};

// 1..41 for a known GUID at buffer + offset, else 0. The caller guarantees
// 16 readable bytes there.
int get_guid(const std::uint8_t* buffer, std::size_t offset);

enum StreamKind : std::uint32_t {
  STREAM_KIND_AUDIO = 1,
  STREAM_KIND_VIDEO = 2,
  STREAM_KIND_COMMAND = 3,
  STREAM_KIND_JFIF = 4,
  STREAM_KIND_DEGRADABLE_JPEG = 5,
};

// One stream of the header: its kind and the leading bytes of its
// type-specific data (16 for audio, 51 for video, 8 for the JPEG kinds).
struct stream_obj {
  std::uint32_t kind = 0;
  std::uint8_t data[51] = {};
};

struct ASFHEADER {
  std::uint32_t headerSize = 0;
  std::uint32_t objectCount = 0;
  std::uint32_t packetSize = 0;
  std::uint32_t maxBitrate = 0;
  std::uint64_t sendDuration = 0;  // 100-ns units
  std::vector<std::vector<std::uint8_t>> codecInfos;
  std::map<std::uint8_t, std::unique_ptr<stream_obj>> streams;
};

// 0 ok; 1 null argument; 2 shorter than 30 bytes or than the header size;
// 3 bad object; 4 an object runs past the header size; 5 duplicate stream
// number; 6 no memory.
int ParseASFHeader(const std::uint8_t* buffer, std::size_t length, ASFHEADER* header);

// 0 when equal, else the first difference (1 packet size, 2 bitrate,
// 3 stream count, 4 stream missing, 5 kind, 6 audio, 7 video, 8 JFIF,
// 9 degradable JPEG).
int JudgeASFHeader(const ASFHEADER& a, const ASFHEADER& b);

using PrerollEditor = std::uint64_t (*)(std::uint64_t preroll);
// 0 done (or no editor); -1 no File Properties Object; -2 it would end
// beyond the buffer.
int ModifyASFHeaderPreroll(std::uint8_t* buffer, std::size_t length, PrerollEditor editor);
// Caps the preroll at 1000 ms so the player starts soon.
std::uint64_t ModifyPreroll(std::uint64_t preroll);

// Type of the in-band ad command in the command stream.
extern const char16_t SCRIPT_NAME[];

// The fixed fields of a data packet: flags (1), length-type and property
// flags (2), send time (4) and duration (2). No data packet is shorter.
constexpr std::uint32_t ASF_MIN_DATA_PACKET_SIZE = 9;

// 1 when the payload holds a command of type `name` (UTF-16LE) and its
// parameter was copied (UTF-16LE, terminated) into buffer; else 0.
// size must be at least 48.
int GetScriptInfo(const std::uint8_t* payload, std::size_t length, const char16_t* name,
                  std::uint8_t* buffer, std::size_t size);

// Rebases the send time and the payloads' presentation times of one packet
// on *timeBase (taken from this packet when !*started) and looks for the ad
// command in the command stream. 0 ok; 2 truncated; 3 null, shorter than 9
// or bad packet length; 4 no error correction data or media object number
// type 0; 5 implied payload length with several payloads; 6 payloads run
// past the packet.
int ModifyTimeStampAndCheckSignal(std::uint8_t* packet, std::size_t length, bool* started,
                                  std::uint32_t* timeBase, std::uint32_t* sendTime,
                                  std::uint32_t commandStream, const char16_t* name,
                                  std::uint8_t* buffer, std::size_t size, int* signal);

// First packet (in steps of packetSize, resynchronising on 82 00 00 after a
// packet that does not parse) holding the start of a key frame, or null.
const std::uint8_t* GetIFramePacket(const std::uint8_t* buffer, std::size_t length,
                                    std::uint32_t packetSize);

// One payload of a packet; positions point into the packet.
struct CASFPayloadInfo {
  const std::uint8_t* streamNumberPos = nullptr;  // bit 7: key frame
  const std::uint8_t* mediaObjectNumberPos = nullptr;
  const std::uint8_t* offsetPos = nullptr;
  const std::uint8_t* replicatedLengthPos = nullptr;
  const std::uint8_t* replicatedDataPos = nullptr;
  const std::uint8_t* payloadLengthPos = nullptr;
  const std::uint8_t* payloadDataPos = nullptr;
  std::uint32_t mediaObjectNumber = 0;
  std::uint32_t offsetIntoMediaObject = 0;
  std::uint32_t replicatedDataLength = 0;
  std::uint32_t payloadLength = 0;
  std::uint32_t totalLength = 0;  // payload with its header
  std::uint32_t mediaObjectSize = 0;
  const std::uint8_t* presentationTimePos = nullptr;
  std::uint32_t headerLength = 0;
};

class CASFPacketInfo {
 public:
  CASFPacketInfo() = default;
  ~CASFPacketInfo() { Reset(); }
  CASFPacketInfo(const CASFPacketInfo&) = delete;
  CASFPacketInfo& operator=(const CASFPacketInfo&) = delete;

  // 0 ok; 1 no memory; 2 truncated; 4 no error correction data or media
  // object number type 0; 5 implied payload length with several payloads
  // or without padding; 6 fewer payloads than announced; 7 null or shorter
  // than 9 bytes.
  int DemuxPacket(const std::uint8_t* packet, std::size_t length);
  void Reset();

  const std::uint8_t* packetPos = nullptr;
  const std::uint8_t* lengthTypeFlagsPos = nullptr;
  const std::uint8_t* propertyFlagsPos = nullptr;
  const std::uint8_t* packetLengthPos = nullptr;
  const std::uint8_t* sequencePos = nullptr;
  const std::uint8_t* paddingLengthPos = nullptr;
  const std::uint8_t* sendTimePos = nullptr;
  const std::uint8_t* durationPos = nullptr;
  const std::uint8_t* payloadFlagsPos = nullptr;
  std::uint32_t packetLength = 0;
  std::uint32_t paddingLength = 0;
  std::uint32_t payloadBytes = 0;
  std::vector<std::unique_ptr<CASFPayloadInfo>> payloads;
};
