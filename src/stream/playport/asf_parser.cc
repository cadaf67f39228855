#include "stream/playport/asf_parser.h"

#include <cassert>
#include <cstring>
#include <new>

#include "stream/asf/asf_lib.h"

int CASFParser::AddData(std::unique_ptr<CDataQueueNode>& node) {
  if (m_bDataReady) return 1;
  assert(m_node == nullptr);
  m_node = std::move(node);
  m_bDataReady = true;
  if (!m_bExpectHeader) return 0;

  ASFHEADER header;
  if (m_node->data == nullptr || ParseASFHeader(m_node->data.get(), m_node->length, &header) != 0) return -1;
  if (header.headerSize == 0 || header.packetSize == 0) return -2;
  // The header is followed by the 50-byte head of the Data Object.
  std::uint64_t start = static_cast<std::uint64_t>(header.headerSize) + 50;
  if (start > m_node->length) return -3;
  m_readPos = static_cast<std::uint32_t>(start);
  m_packet.reset(new (std::nothrow) std::uint8_t[header.packetSize]);
  if (m_packet == nullptr) return -4;
  m_packetSize = header.packetSize;
  m_commandStream = 0;
  for (const auto& [number, so] : header.streams) {
    if (so->kind == STREAM_KIND_COMMAND) m_commandStream = number;
  }
  ModifyASFHeaderPreroll(m_node->data.get(), m_node->length, ModifyPreroll);
  m_bExpectHeader = false;
  return 0;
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
    bool started = m_bStarted;
    std::uint32_t sendTime = 0;
    int r = ModifyTimeStampAndCheckSignal(m_packet.get(), m_packetSize, &started, &m_timeBase, &sendTime,
                                          m_commandStream, name, buffer, size, signal);
    if (r == 0 && (m_bStarted || GetIFramePacket(m_packet.get(), m_packetSize, m_packetSize) != nullptr)) {
      m_bStarted = true;
      m_bDataReady = true;
      *data = m_packet.get();
      m_assembled = 0;
      return m_packetSize;
    }
    // Not a packet start (or not yet a key frame): keep what may begin the
    // next packet and go on.
    std::uint32_t keepFrom = m_packetSize >= 2 ? m_packetSize - 2 : 0;
    for (std::uint32_t i = 1; i + 3 <= m_packetSize; ++i) {
      if (m_packet[i] == 0x82 && m_packet[i + 1] == 0x00 && m_packet[i + 2] == 0x00) {
        keepFrom = i;
        break;
      }
    }
    std::memmove(m_packet.get(), m_packet.get() + keepFrom, m_packetSize - keepFrom);
    m_assembled = m_packetSize - keepFrom;
  }
}
