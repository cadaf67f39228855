// Version 2 of the peer protocol in the engine's message codec: the
// message types, sizes, readers and writers of what peers send each
// other. The broker's messages share this framing and the type list; their
// readers and writers are in message_broker.h. Conventions: message_common.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stream/engine/message_common.h"

namespace qeb::engine {

// The body starts at byte 8; bytes 4-7 are 0 when written.
namespace v2 {

enum Type : std::uint8_t {
  BD_GET_PEERSLIST = 3,
  BD_PEERSLIST = 4,
  QUIT = 6,
  BD_ACCEPTED = 7,
  BD_DENY = 8,
  CONNECT = 9,
  CONNECT_GET_HEADER = 10,
  GET_STREAM_HEADER = 11,
  STREAM_HEADER = 12,
  DENY = 13,
  ACCEPT = 14,
  GET_PEERSLIST = 15,
  PEERSLIST = 16,
  GET_BLOCK_INFO = 17,
  BLOCK_INFO = 18,
  GET_PEER_INFO = 19,
  PEER_INFO = 20,
  BLOCK_DATA_FIRST = 21,
  GET_BLOCK_DATA = 22,
  BLOCK_DATA_NEXT = 23,
  NEW_RESOURCE_HEADER = 24,
  NEW_RESOURCE_HEADER_2 = 25,
  PUT_PEER_MASTER = 27,
  CANCEL_BLOCK_DATA = 32,
  BD_PEER_INFO = 34,
  BD_SET_ORIGINATOR = 35,
  BLOCK_DATA_FIRST_2 = 37,
  GET_HEADER_BY_SEQ = 38,
  PUT_HEADER_BY_SEQ = 39,
  STREAM_HEADER_2 = 40,
  GET_BLOCK_DATA_2 = 41,
  BD_START_STREAM = 42,
};

inline constexpr std::size_t BODY_OFFSET = 8;

// Wire sizes: exact sizes of fixed messages, and the fixed part of the
// others (before records, maps, header data or payload).
inline constexpr std::size_t CONNECT_SIZE = 44;
inline constexpr std::size_t ACCEPT_SIZE = 12;
inline constexpr std::size_t DENY_SIZE = 12;
inline constexpr std::size_t REQUEST_SIZE = 8;  // the header-only requests
inline constexpr std::size_t GET_HEADER_BY_SEQ_SIZE = 10;
inline constexpr std::size_t GET_HEADER_BY_SEQ_MIN = 9;  // byte 9 is never read
inline constexpr std::size_t HEADER_FIXED = 32;          // STREAM_HEADER, NEW_RESOURCE_HEADER
inline constexpr std::size_t HEADER_2_FIXED = 40;  // STREAM_HEADER_2, NEW_RESOURCE_HEADER_2,
                                                   // PUT_HEADER_BY_SEQ
inline constexpr std::size_t PEERSLIST_FIXED = 8;
inline constexpr std::size_t BLOCK_INFO_FIXED = 12;
inline constexpr std::size_t PEER_INFO_SIZE = 37;
inline constexpr std::size_t GET_BLOCK_DATA_FIXED = 16;
inline constexpr std::size_t GET_BLOCK_DATA_2_SIZE = 20;
inline constexpr std::size_t CANCEL_BLOCK_DATA_FIXED = 12;
inline constexpr std::size_t PUT_PEER_MASTER_SIZE = 12;
inline constexpr std::size_t BLOCK_DATA_FIRST_FIXED = 17;
inline constexpr std::size_t BLOCK_DATA_FIRST_2_FIXED = 25;
inline constexpr std::size_t BLOCK_DATA_NEXT_FIXED = 16;

// Smallest length each reader takes (maps excluded), broker messages
// included; 0 for a type the codec does not know.
std::size_t MinLength(std::uint8_t type);

// The deny code a peer sends to a node that asks for another stream.
inline constexpr std::uint32_t DENY_CODE_OTHER_STREAM = 0x12340001;  // peer DENY
// CONNECT (9) / CONNECT_GET_HEADER (10), 44 bytes, version byte 3:
// 8-11 stream id; 12-39 the sender's peer address record (the sender
// writes no relay: 34-39 are written 0, and read as they came);
// 40-41 protocol version; 42-43 client type.
struct Connect {
  bool get_header = false;  // type 10
  std::uint8_t version_byte = MSG_VERSION_2_CONNECT;
  std::uint32_t stream_id = 0;
  PeerAddrRec addr;
  std::uint16_t protocol_version = SPEER_VERSION;
  std::uint16_t client_type = 0;
};
void WriteConnect(const Connect& m, std::vector<std::uint8_t>& out);
// Takes either type.
bool ReadConnect(const std::uint8_t* p, std::size_t len, Connect* out);

// ACCEPT (14), 12 bytes, version byte 3: 8-9 protocol version,
// 10-11 client type.
struct Accept {
  std::uint8_t version_byte = MSG_VERSION_2_CONNECT;
  std::uint16_t protocol_version = SPEER_VERSION;
  std::uint16_t client_type = 0;
};
void WriteAccept(const Accept& m, std::vector<std::uint8_t>& out);
bool ReadAccept(const std::uint8_t* p, std::size_t len, Accept* out);

// DENY (13), 12 bytes: 8-11 deny code. The receiving handler acts on the
// type alone.
struct Deny {
  std::uint32_t code = 0;
};
void WriteDeny(const Deny& m, std::vector<std::uint8_t>& out);
bool ReadDeny(const std::uint8_t* p, std::size_t len, Deny* out);

// Header-only requests, 8 bytes: GET_STREAM_HEADER (11), GET_PEERSLIST
// (15), GET_BLOCK_INFO (17), GET_PEER_INFO (19). They carry nothing to
// read: handlers act on the type.
void WriteGetStreamHeader(std::vector<std::uint8_t>& out);
void WriteGetPeersList(std::vector<std::uint8_t>& out);
void WriteGetBlockInfo(std::vector<std::uint8_t>& out);
void WriteGetPeerInfo(std::vector<std::uint8_t>& out);
// True for one of these four types with at least 8 bytes.
bool ReadRequest(const std::uint8_t* p, std::size_t len, std::uint8_t type);

// GET_HEADER_BY_SEQ (38), 10 bytes: 8 header sequence number. Taken from
// 9 bytes on (byte 9 is padding).
struct GetHeaderBySeq {
  std::uint8_t seq = 0;
};
void WriteGetHeaderBySeq(const GetHeaderBySeq& m, std::vector<std::uint8_t>& out);
bool ReadGetHeaderBySeq(const std::uint8_t* p, std::size_t len, GetHeaderBySeq* out);

// Stream headers. Narrow form (32 + data): STREAM_HEADER (12),
// NEW_RESOURCE_HEADER (24). Wide form (40 + data): STREAM_HEADER_2 (40),
// NEW_RESOURCE_HEADER_2 (25), PUT_HEADER_BY_SEQ (39).
struct StreamHeader {
  std::uint8_t type = STREAM_HEADER;  // one of the five
  StreamInfoRec info;                 // extras are 0 in the narrow form
  std::span<const std::uint8_t> data;  // the stream's opaque header
};
inline constexpr bool IsWideHeaderType(std::uint8_t type) {
  return type == STREAM_HEADER_2 || type == NEW_RESOURCE_HEADER_2 || type == PUT_HEADER_BY_SEQ;
}
// Writes the form that m.type names; false for another type or when the
// data makes the message longer than 65535 bytes.
bool WriteStreamHeader(const StreamHeader& m, std::vector<std::uint8_t>& out);
// Takes any of the five types; data = everything after the description
// (never negative: a message shorter than its form is refused).
bool ReadStreamHeader(const std::uint8_t* p, std::size_t len, StreamHeader* out);

// PEERSLIST (16): peer records from byte 8; whole records only.
struct PeersList {
  std::vector<PeerAddrRec> peers;
};
bool WritePeersList(const PeersList& m, std::vector<std::uint8_t>& out);
bool ReadPeersList(const std::uint8_t* p, std::size_t len, PeersList* out);

// BLOCK_INFO (18): 8-11 the sender's window start block; 12.. the map of
// complete blocks over the window. The reader needs the own window size
// W and refuses a message whose map does not hold ceil(W / 8) bytes;
// `map` gets exactly that many bytes.
using BlockInfo = BlockInfoBody;
bool WriteBlockInfo(const BlockInfo& m, std::vector<std::uint8_t>& out);
bool ReadBlockInfo(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                   BlockInfo* out);

// PEER_INFO (20), 37 bytes: 8-35 the rates, 36 health.
struct PeerInfo : PeerRates {
  std::uint8_t health = 0;
};
void WritePeerInfo(const PeerInfo& m, std::vector<std::uint8_t>& out);
bool ReadPeerInfo(const std::uint8_t* p, std::size_t len, PeerInfo* out);

// GET_BLOCK_DATA (22): 8-11 request start block, 12-15 the requester's
// window start, 16.. request map over W entries; must hold ceil(W / 8)
// map bytes.
using GetBlockData = GetBlockDataBody;
bool WriteGetBlockData(const GetBlockData& m, std::vector<std::uint8_t>& out);
bool ReadGetBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                      GetBlockData* out);

// GET_BLOCK_DATA_2 (41), 20 bytes: 8-11 block, 16-19 offset already
// received.
struct GetBlockData2 {
  std::uint32_t block = 0;
  std::uint32_t offset = 0;
};
void WriteGetBlockData2(const GetBlockData2& m, std::vector<std::uint8_t>& out);
bool ReadGetBlockData2(const std::uint8_t* p, std::size_t len, GetBlockData2* out);

// CANCEL_BLOCK_DATA (32): 8-11 start block, 12.. map over W entries; must
// hold ceil(W / 8) map bytes.
using CancelBlockData = CancelBlockDataBody;
bool WriteCancelBlockData(const CancelBlockData& m, std::vector<std::uint8_t>& out);
bool ReadCancelBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                         CancelBlockData* out);

// PUT_PEER_MASTER (27), 12 bytes: a 32-bit value at 8.
struct PutPeerMaster {
  std::uint32_t value = 0;
};
void WritePutPeerMaster(const PutPeerMaster& m, std::vector<std::uint8_t>& out);
bool ReadPutPeerMaster(const std::uint8_t* p, std::size_t len, PutPeerMaster* out);

// Block pieces. Writers append header and payload as one message; a
// first piece never carries more than its block size.

// BLOCK_DATA_FIRST (21): 8-11 block, 12-15 block size, 16 queued-blocks
// byte, payload from 17.
using BlockDataFirst = BlockDataFirstBody;
bool WriteBlockDataFirst(const BlockDataFirst& m, std::vector<std::uint8_t>& out);
bool ReadBlockDataFirst(const std::uint8_t* p, std::size_t len, BlockDataFirst* out);

// BLOCK_DATA_FIRST_2 (37): 8 the block's header sequence number, 9 flag
// byte, 10-11 a 16-bit value, 12-15 a 32-bit value (carried unchanged),
// 16-19 block, 20-23 block size, 24 queued, payload from 25.
struct BlockDataFirst2 {
  std::uint8_t header_seq = 0;
  std::uint8_t flags = 0;
  std::uint16_t value16 = 0;
  std::uint32_t value32 = 0;
  std::uint32_t block = 0;
  std::uint32_t size = 0;
  std::uint8_t queued = 0;
  std::span<const std::uint8_t> payload;
};
bool WriteBlockDataFirst2(const BlockDataFirst2& m, std::vector<std::uint8_t>& out);
bool ReadBlockDataFirst2(const std::uint8_t* p, std::size_t len, BlockDataFirst2* out);

// BLOCK_DATA_NEXT (23): 8-11 block, 12-14 payload offset (24 bits),
// 15 queued, piece from 16.
using BlockDataNext = BlockDataNextBody;
bool WriteBlockDataNext(const BlockDataNext& m, std::vector<std::uint8_t>& out);
bool ReadBlockDataNext(const std::uint8_t* p, std::size_t len, BlockDataNext* out);

// Piece sizes for a socket with `room` bytes (the smaller of its segment
// size and send-buffer space). Below MIN_ROOM nothing may be sent.
inline constexpr std::uint32_t MIN_ROOM = 517;
// First piece: the smaller of the block size and room - 18 (form 21) or
// room - 26 (form 37). 0 when room is below MIN_ROOM.
std::uint32_t FirstPiecePayload(std::uint32_t room, std::uint32_t block_size, bool form37);
// Later pieces: the smaller of the rest and room - 17; 0 below MIN_ROOM.
std::uint32_t NextPiecePayload(std::uint32_t room, std::uint32_t rest);

}  // namespace v2

}  // namespace qeb::engine
