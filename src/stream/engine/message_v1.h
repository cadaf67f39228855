// Version 1 of the peer protocol in the engine's message codec: the
// message types, sizes, readers and writers of the plain messages that
// version-1 peers exchange. Conventions: message_common.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stream/engine/message_common.h"

namespace qeb::engine {

// Protocol version 1: plain messages, body from byte 4.
namespace v1 {

enum Type : std::uint8_t {
  ACCEPT = 1,
  DENY = 2,
  CONNECT = 5,
  GET_PEERSLIST = 21,
  PEERSLIST = 22,
  GET_STREAM_HEADER = 28,
  STREAM_HEADER = 29,
  GET_BLOCK_INFO = 40,
  BLOCK_INFO = 41,
  GET_PEER_INFO = 42,
  PEER_INFO = 43,
  NEW_RESOURCE_HEADER = 45,
  GET_BLOCK_DATA = 60,
  BLOCK_DATA_FIRST = 61,
  BLOCK_DATA_NEXT = 62,
  CANCEL_BLOCK_DATA = 92,
};

inline constexpr std::size_t BODY_OFFSET = 4;

inline constexpr std::size_t ACCEPT_SIZE = 20;
inline constexpr std::size_t DENY_SIZE = 12;
inline constexpr std::size_t CONNECT_SIZE = 54;  // also GET_STREAM_HEADER
inline constexpr std::size_t CONNECT_MIN = 38;   // the fixed text is never read
inline constexpr std::size_t GET_PEERSLIST_SIZE = 10;
inline constexpr std::size_t PEERSLIST_FIXED = 14;
inline constexpr std::size_t HEADER_FIXED = 28;  // STREAM_HEADER, NEW_RESOURCE_HEADER
inline constexpr std::size_t REQUEST_SIZE = 4;   // GET_BLOCK_INFO, GET_PEER_INFO
inline constexpr std::size_t BLOCK_INFO_FIXED = 8;
inline constexpr std::size_t PEER_INFO_SIZE = 44;
inline constexpr std::size_t GET_BLOCK_DATA_FIXED = 12;
inline constexpr std::size_t BLOCK_DATA_FIRST_FIXED = 13;
inline constexpr std::size_t BLOCK_DATA_NEXT_FIXED = 12;
inline constexpr std::size_t CANCEL_BLOCK_DATA_FIXED = 8;

// Smallest length each reader takes (maps excluded); 0 for an unknown
// type.
std::size_t MinLength(std::uint8_t type);

// The value an acceptor puts at 6-7 of ACCEPT.
inline constexpr std::uint16_t ACCEPT_VALUE = 9;
// Bit of PEER_INFO's version word: announced port differs from the
// listening port.
inline constexpr std::uint16_t PEER_INFO_PORT_MAPPED = 0x8000;

// The 16 bytes at 38-53 of CONNECT and GET_STREAM_HEADER: a fixed text,
// the same in every node of ours; receivers do not check it.
inline constexpr char CONNECT_TEXT[17] = "QEB live node v1";

// CONNECT (5) / GET_STREAM_HEADER (28), 54 bytes: 4-7 stream id; 8-35
// the sender's peer address record (relay 30-35 written 0); 36-37
// protocol version; 38-53 CONNECT_TEXT. Read from 38 bytes on.
struct Connect {
  bool get_header = false;  // type 28
  std::uint32_t stream_id = 0;
  PeerAddrRec addr;
  std::uint16_t protocol_version = SPEER_VERSION;
};
void WriteConnect(const Connect& m, std::vector<std::uint8_t>& out);
bool ReadConnect(const std::uint8_t* p, std::size_t len, Connect* out);

// ACCEPT (1), 20 bytes: 4-5 protocol version, 6-7 ACCEPT_VALUE, 8-11
// stream id, 12-19 the acceptor's peer id. Short accepts exist (12 bytes
// without the peer id), so the reader takes any accept of 4 bytes or
// more and fills each field only when the message holds it.
struct Accept {
  bool has_version = false;  // bytes 4-5 there
  std::uint16_t protocol_version = SPEER_VERSION;
  std::uint16_t value = ACCEPT_VALUE;  // read as 0 when bytes 6-7 are missing
  bool has_stream_id = false;  // bytes 8-11 there
  std::uint32_t stream_id = 0;
  bool has_peer_id = false;  // bytes 12-19 there
  PeerId peer_id{};
};
// Writes the whole 20 bytes (the has_ flags are ignored).
void WriteAccept(const Accept& m, std::vector<std::uint8_t>& out);
bool ReadAccept(const std::uint8_t* p, std::size_t len, Accept* out);

// DENY (2), 12 bytes: 4-7 deny code. Receivers act on the type; the code
// is filled when the message holds it.
struct Deny {
  bool has_code = false;
  std::uint32_t code = 0;
};
void WriteDeny(const Deny& m, std::vector<std::uint8_t>& out);
bool ReadDeny(const std::uint8_t* p, std::size_t len, Deny* out);

// GET_PEERSLIST (21), 10 bytes: 4-7 stream id, 8-9 protocol version.
struct GetPeersList {
  std::uint32_t stream_id = 0;
  std::uint16_t protocol_version = SPEER_VERSION;
};
void WriteGetPeersList(const GetPeersList& m, std::vector<std::uint8_t>& out);
bool ReadGetPeersList(const std::uint8_t* p, std::size_t len, GetPeersList* out);

// PEERSLIST (22): 4-7 stream id, 8-13 zero, records from 14. The reader
// takes any list of 4 bytes or more: the stream id only when bytes 4-7
// are there, records only from 14 bytes on, whole records only.
struct PeersList {
  bool has_stream_id = false;
  std::uint32_t stream_id = 0;
  std::vector<PeerAddrRec> peers;
};
bool WritePeersList(const PeersList& m, std::vector<std::uint8_t>& out);
bool ReadPeersList(const std::uint8_t* p, std::size_t len, PeersList* out);

// STREAM_HEADER (29) / NEW_RESOURCE_HEADER (45): 4-27 the 24-byte
// stream description, data from 28. Refused below 28 bytes (the handler
// answers that with -23).
struct StreamHeader {
  std::uint8_t type = STREAM_HEADER;
  StreamInfoRec info;  // extras always 0
  std::span<const std::uint8_t> data;
};
bool WriteStreamHeader(const StreamHeader& m, std::vector<std::uint8_t>& out);
bool ReadStreamHeader(const std::uint8_t* p, std::size_t len, StreamHeader* out);

// GET_BLOCK_INFO (40), GET_PEER_INFO (42): header only, 4 bytes.
void WriteGetBlockInfo(std::vector<std::uint8_t>& out);
void WriteGetPeerInfo(std::vector<std::uint8_t>& out);
// True for one of these two types.
bool ReadRequest(const std::uint8_t* p, std::size_t len, std::uint8_t type);

// Maps in version 1 are taken from W / 8 + 4 bytes on (and never before
// their fixed fields are whole); map bytes the message does not hold
// count as 0. `map` always gets ceil(W / 8) bytes.

// BLOCK_INFO (41): 4-7 the sender's window start, map from 8.
using BlockInfo = BlockInfoBody;
bool WriteBlockInfo(const BlockInfo& m, std::vector<std::uint8_t>& out);
bool ReadBlockInfo(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                   BlockInfo* out);

// PEER_INFO (43), 44 bytes: 4-7 stream id, 8-9 protocol version,
// 10-11 version word, 12-39 the rates, 40-43 health.
struct PeerInfo : PeerRates {
  std::uint32_t stream_id = 0;
  std::uint16_t protocol_version = SPEER_VERSION;  // global record's
  std::uint16_t version_word = SPEER_VERSION;      // | PEER_INFO_PORT_MAPPED
  std::uint32_t health = 0;
};
void WritePeerInfo(const PeerInfo& m, std::vector<std::uint8_t>& out);
bool ReadPeerInfo(const std::uint8_t* p, std::size_t len, PeerInfo* out);

// GET_BLOCK_DATA (60): 4-7 request start, 8-11 the requester's window
// start, map from 12.
using GetBlockData = GetBlockDataBody;
bool WriteGetBlockData(const GetBlockData& m, std::vector<std::uint8_t>& out);
bool ReadGetBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                      GetBlockData* out);

// BLOCK_DATA_FIRST (61): 4-7 block, 8-11 size, 12 queued, payload from
// 13. Refused below 13 bytes and when the payload is longer than the
// size (the handler ignores both).
using BlockDataFirst = BlockDataFirstBody;
bool WriteBlockDataFirst(const BlockDataFirst& m, std::vector<std::uint8_t>& out);
bool ReadBlockDataFirst(const std::uint8_t* p, std::size_t len, BlockDataFirst* out);

// BLOCK_DATA_NEXT (62): 4-7 block, 8-10 offset (24 bits), 11 queued,
// piece from 12. Refused below 12 bytes (ignored by the handler).
using BlockDataNext = BlockDataNextBody;
bool WriteBlockDataNext(const BlockDataNext& m, std::vector<std::uint8_t>& out);
bool ReadBlockDataNext(const std::uint8_t* p, std::size_t len, BlockDataNext* out);

// CANCEL_BLOCK_DATA (92): 4-7 start block, map from 8; refused unless all
// ceil(W / 8) map bytes are there (the handler then changes nothing).
using CancelBlockData = CancelBlockDataBody;
bool WriteCancelBlockData(const CancelBlockData& m, std::vector<std::uint8_t>& out);
bool ReadCancelBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                         CancelBlockData* out);

// Piece sizes: room of MIN_ROOM - 1 (512) bytes or less sends nothing.
inline constexpr std::uint32_t MIN_ROOM = 513;
// First piece: the smaller of the block size and room - 13; 0 below
// MIN_ROOM.
std::uint32_t FirstPiecePayload(std::uint32_t room, std::uint32_t block_size);
// Later pieces: the smaller of the rest and room - 12; 0 below MIN_ROOM.
std::uint32_t NextPiecePayload(std::uint32_t room, std::uint32_t rest);

// Rewrites bytes 0-3 and 12 of a block buffer's prefix for sending its
// first piece of `payload` bytes: length payload + 13 big-endian,
// version 1, type 61, queued. False (nothing written) when the length
// does not fit 16 bits.
bool StampFirstPieceHeader(std::uint8_t* buf, std::uint32_t payload, std::uint8_t queued);

}  // namespace v1

}  // namespace qeb::engine
