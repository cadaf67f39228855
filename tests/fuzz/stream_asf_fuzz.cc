// Feeds arbitrary bytes to every ASF reader. The first byte picks a packet
// size for the packet-level readers; the rest is the data.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "stream/asf/asf_lib.h"
#include "stream/playport/asf_parser.h"

namespace {

// Returns a node that owns its own copy of the bytes, with at least one byte allocated so an empty
// piece still has a buffer; the length is the real size.
std::unique_ptr<CDataQueueNode> Node(const std::uint8_t* data, std::size_t size) {
  auto n = std::make_unique<CDataQueueNode>();
  n->data = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(n->data.get(), data, size);
  n->length = static_cast<std::uint32_t>(size);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The packet size runs from 9 to 774; for example, a first byte of 5 gives 9 + 15 = 24.
  const std::uint32_t packetSize = 9u + data[0] * 3u;
  ++data;
  --size;
  // The readers that take a writable pointer get a copy, so `data` stays as it came for
  // GetIFramePacket and the parser.
  std::vector<std::uint8_t> copy(data, data + size);

  ASFHEADER header;
  ParseASFHeader(copy.data(), copy.size(), &header);
  ModifyASFHeaderPreroll(copy.data(), copy.size(), ModifyPreroll);

  std::uint8_t param[512];
  GetScriptInfo(copy.data(), copy.size(), SCRIPT_NAME, param, sizeof param);

  // Only whole packets are read and a trailing partial packet is skipped; for example, 50 bytes
  // with 24-byte packets gives packets at 0 and 24.
  for (std::size_t pos = 0; pos + packetSize <= copy.size(); pos += packetSize) {
    CASFPacketInfo info;
    info.DemuxPacket(copy.data() + pos, packetSize);
    // Only the first packet starts with `started` false.
    bool started = pos != 0;
    std::uint32_t base = 7, send = 0;
    int signal = 0;
    ModifyTimeStampAndCheckSignal(copy.data() + pos, packetSize, &started, &base, &send, 2, SCRIPT_NAME, param,
                                  sizeof param, &signal);
  }
  GetIFramePacket(data, size, packetSize);

  // The rewriter: the input split into a header node and two data nodes.
  CASFParser parser;
  // The three nodes split the input; for example, size 100 gives 0–50, 50–75 and 75–100.
  std::size_t cut1 = size / 2, cut2 = size - size / 4;
  const std::pair<std::size_t, std::size_t> parts[] = {{0, cut1}, {cut1, cut2}, {cut2, size}};
  for (const auto& [from, to] : parts) {
    auto node = Node(data + from, to - from);
    // Once AddData returns a negative value, no further nodes are fed.
    if (parser.AddData(node) < 0) break;
    const std::uint8_t* out = nullptr;
    bool isHeader = false;
    int signal = 0;
    // Drains every send the parser has ready, until GetSendData returns 0.
    while (parser.GetSendData(&out, &isHeader, SCRIPT_NAME, param, sizeof param, &signal) != 0) {
    }
  }
  return 0;
}
