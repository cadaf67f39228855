#include "stream/playport/asf_parser.h"

#include <cassert>
#include <cstring>
#include <new>

#include "stream/asf/asf_lib.h"

namespace {
// Error correction flags with two bytes of error correction data: how a
// packet of a live stream begins.
constexpr std::uint8_t kPacketStart[] = {0x82, 0x00, 0x00};
// Bytes kept when no packet start is found: they may be the first bytes of
// the next one.
constexpr std::uint32_t kResyncTail = sizeof kPacketStart - 1;
}  // namespace

int CASFParser::AddData(std::unique_ptr<CDataQueueNode>& node) {
  if (m_bDataReady) return ASF_PARSER_PENDING;
  assert(m_node == nullptr);
  m_node = std::move(node);
  m_bDataReady = true;
  if (!m_bExpectHeader) return ASF_PARSER_OK;

  ASFHEADER header;
  if (m_node->data == nullptr || ParseASFHeader(m_node->data.get(), m_node->length, &header) != 0) return ASF_PARSER_BAD_HEADER;
  // A packet size that cannot hold a data packet's fixed fields would leave
  // the packet loop nothing to consume.
  if (header.headerSize == 0 || header.packetSize < ASF_MIN_DATA_PACKET_SIZE) return ASF_PARSER_BAD_SIZE;
  // The header is followed by the 50-byte head of the Data Object.
  std::uint64_t start = static_cast<std::uint64_t>(header.headerSize) + 50;
  if (start > m_node->length) return ASF_PARSER_SHORT_HEADER;
  m_readPos = static_cast<std::uint32_t>(start);
  m_packet.reset(new (std::nothrow) std::uint8_t[header.packetSize]);
  m_rebased.reset(new (std::nothrow) std::uint8_t[header.packetSize]);
  if (m_packet == nullptr || m_rebased == nullptr) return ASF_PARSER_NO_MEMORY;
  m_packetSize = header.packetSize;
  m_commandStream = 0;
  for (const auto& [number, so] : header.streams) {
    if (so->kind == STREAM_KIND_COMMAND) m_commandStream = number;
  }
  ModifyASFHeaderPreroll(m_node->data.get(), m_node->length, ModifyPreroll);
  m_bExpectHeader = false;
  return ASF_PARSER_OK;
}

std::uint32_t CASFParser::GetSendData(const std::uint8_t** data, bool* isHeader, const char16_t* name,
                                      std::uint8_t* buffer, std::size_t size, int* signal) {
  if (!m_bDataReady) return 0;
  if (m_bExpectHeader || m_packet == nullptr) {
    // The header never parsed: there is nothing to hand out.
    m_bDataReady = false;
    return 0;
  }
  if (m_bHeaderPending) {
    m_bHeaderPending = false;
    *data = m_node->data.get();
    *isHeader = true;
    return m_readPos;
  }
  *isHeader = false;
  for (;;) {
    if (m_node == nullptr) {
      m_bDataReady = false;
      return 0;
    }
    std::uint32_t avail = m_node->length - m_readPos;
    std::uint32_t want = m_packetSize - m_assembled;
    std::uint32_t n = avail < want ? avail : want;
    std::memcpy(m_packet.get() + m_assembled, m_node->data.get() + m_readPos, n);
    m_assembled += n;
    m_readPos += n;
    if (m_readPos >= m_node->length) {
      m_node.reset();
      m_readPos = 0;
    }
    if (m_assembled < m_packetSize) {
      m_bDataReady = false;
      return 0;
    }
    // Rebase a copy: when the packet is refused, resynchronisation keeps its
    // bytes, and a misaligned window would otherwise have written times into
    // the start of the next real packet.
    std::memcpy(m_rebased.get(), m_packet.get(), m_packetSize);
    bool started = m_bStarted;
    std::uint32_t sendTime = 0;
    int r = ModifyTimeStampAndCheckSignal(m_rebased.get(), m_packetSize, &started, &m_timeBase, &sendTime,
                                          m_commandStream, name, buffer, size, signal);
    if (r == 0 && (m_bStarted || GetIFramePacket(m_rebased.get(), m_packetSize, m_packetSize) != nullptr)) {
      m_bStarted = true;
      m_bDataReady = true;
      m_packet.swap(m_rebased);
      *data = m_packet.get();
      m_assembled = 0;
      return m_packetSize;
    }
    // Not a packet start (or not yet a key frame): keep what may begin the
    // next packet and go on. At least one byte is always dropped, so every
    // turn of this loop consumes input.
    std::uint32_t keepFrom = m_packetSize > kResyncTail ? m_packetSize - kResyncTail : 1;
    for (std::uint32_t i = 1; i + sizeof kPacketStart <= m_packetSize; ++i) {
      if (std::memcmp(m_packet.get() + i, kPacketStart, sizeof kPacketStart) == 0) {
        keepFrom = i;
        break;
      }
    }
    std::memmove(m_packet.get(), m_packet.get() + keepFrom, m_packetSize - keepFrom);
    m_assembled = m_packetSize - keepFrom;  // below m_packetSize: the next turn reads more
  }
}
