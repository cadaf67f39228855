// A live client's stream rewriter: turns the header and blocks queued for
// one player into what the player receives: the header with its preroll
// capped, then whole data packets from the first one that starts a key
// frame, their times made relative to that packet's send time.
#pragma once

#include <cstdint>
#include <memory>

#include "stream/playport/data_queue.h"

// AddData results.
enum AsfParserResult : int {
  ASF_PARSER_OK = 0,
  ASF_PARSER_PENDING = 1,
  ASF_PARSER_BAD_HEADER = -1,
  ASF_PARSER_BAD_SIZE = -2,
  ASF_PARSER_SHORT_HEADER = -3,
  ASF_PARSER_NO_MEMORY = -4,
};

class CASFParser {
 public:
  CASFParser() = default;
  CASFParser(const CASFParser&) = delete;
  CASFParser& operator=(const CASFParser&) = delete;

  // Takes the node (moved out of `node`) unless the result is 1.
  // 0 ok; 1 data already pending; -1 header does not parse; -2 header size
  // 0 or a packet size too small for a data packet; -3 header size + 50
  // beyond the node; -4 no memory.
  int AddData(std::unique_ptr<CDataQueueNode>& node);

  // Bytes to send from *data (valid until the next call), 0 when nothing
  // is ready. *signal is set when a handed-out packet carried the ad
  // command named `name`; its parameter is then in buffer.
  std::uint32_t GetSendData(const std::uint8_t** data, bool* isHeader, const char16_t* name,
                            std::uint8_t* buffer, std::size_t size, int* signal);

  std::uint32_t PacketSize() const { return m_packetSize; }
  std::uint32_t CommandStream() const { return m_commandStream; }
  std::uint32_t TimeBase() const { return m_timeBase; }

 private:
  bool m_bExpectHeader = true;
  bool m_bHeaderPending = true;
  bool m_bStarted = false;
  bool m_bDataReady = false;
  std::uint32_t m_packetSize = 0;
  std::uint32_t m_commandStream = 0;
  std::uint32_t m_readPos = 0;
  std::uint32_t m_assembled = 0;
  std::uint32_t m_timeBase = 0;
  std::unique_ptr<CDataQueueNode> m_node;
  std::unique_ptr<std::uint8_t[]> m_packet;
  std::unique_ptr<std::uint8_t[]> m_rebased;  // the packet being rebased
};
