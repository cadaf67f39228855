// The engine's message codec: one reader and one writer for every message
// the engine exchanges with the broker (protocol version 2) and with peers
// (versions 2 and 1). Plain structs in, wire bytes out; wire bytes in,
// plain structs out. No engine state, no sockets, no clocks: any thread
// may call it, and the handlers, fakes, fuzzers and tests share it.
//
// Conventions
// - Every multi-byte field is big-endian on the wire; every struct field
//   here is in host order. IPv4 addresses are host-order numbers
//   (127.0.0.1 is 0x7F000001). Peer ids, the user id and other opaque
//   byte strings stay as bytes.
// - Writers append the exact bytes of one whole message, header included,
//   to `out`. They store the length field big-endian, as a sender must.
//   Writers of fixed messages return nothing; those whose size depends on
//   the caller's data return false (and append nothing) when the message
//   cannot be represented (more than 65535 bytes, a count or offset that
//   does not fit its field).
// - Readers take (message, length, out) and return true when the message
//   holds every field they fill, false otherwise ("refused"); on false
//   `*out` is unspecified and no byte at or past `length` has been read.
//   The handlers turn a refusal into -26 unless a comment below says the
//   protocol ignores such a message instead.
// - The length field on received messages: the peer sockets cut the
//   stream into whole messages by that field and rewrite it in HOST order
//   before the engine sees the message. The readers therefore never
//   consult bytes 0-1 for sizes; the `length` argument (what the socket
//   returned) is the message length. ReadHeaderV2/V1 report bytes 0-1 as
//   a host-order number, the form a received message has.
// - Readers check the type byte and refuse another type; they do not
//   check the version byte (the connection's protocol flag chose the
//   reader) but report it where the protocol keeps it.
// - Fields that borrow (std::span) point into the reader's input or the
//   writer's argument; they live only as long as that buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qeb::engine {

// ---------------------------------------------------------------------
// Shared constants

// Protocol version that nodes announce in logins, connects and accepts.
inline constexpr std::uint16_t SPEER_VERSION = 50102;

// Header: 2 bytes length, then type and version (version 2) or version
// and type (version 1).
inline constexpr std::size_t MSG_HEADER_SIZE = 4;
inline constexpr std::size_t MSG_MAX_LENGTH = 0xFFFF;

inline constexpr std::uint8_t MSG_VERSION_1 = 1;
inline constexpr std::uint8_t MSG_VERSION_2 = 2;
// Version byte of the version-2 connect and accept messages; a peer whose
// connect carries a version byte above 2 understands GET_BLOCK_DATA_2.
inline constexpr std::uint8_t MSG_VERSION_2_CONNECT = 3;

// Block size values of a first block piece with a meaning of their own.
inline constexpr std::uint32_t BLOCK_SIZE_EMPTY = 0;                // complete, no data
inline constexpr std::uint32_t BLOCK_SIZE_UNAVAILABLE = 0xFFFFFFFF;  // will not be sent

// Block buffers start with a 13-byte version-1 BLOCK_DATA_FIRST header.
inline constexpr std::size_t BLOCK_BUFFER_PREFIX = 13;

// Largest offset a BLOCK_DATA_NEXT can carry (24 bits).
inline constexpr std::uint32_t BLOCK_PIECE_MAX_OFFSET = 0xFFFFFF;

// Link type bit: the node speaks version 2 with protected messages.
inline constexpr std::uint16_t LINK_TYPE_V2 = 0x8000;

struct MsgHeader {
  std::uint16_t length = 0;  // bytes 0-1 as a host-order number
  std::uint8_t type = 0;
  std::uint8_t version = 0;
};

// Version 2: byte 2 type, byte 3 version. Refused below 4 bytes.
bool ReadHeaderV2(const std::uint8_t* p, std::size_t len, MsgHeader* out);
// Version 1: byte 2 version, byte 3 type. Refused below 4 bytes.
bool ReadHeaderV1(const std::uint8_t* p, std::size_t len, MsgHeader* out);
// By a connection's protocol flag: 1 version 2, 0 version 1.
bool ReadHeader(const std::uint8_t* p, std::size_t len, int protocol_flag, MsgHeader* out);

// A peer id: 8 opaque bytes.
using PeerId = std::array<std::uint8_t, 8>;

// The 28-byte peer address record, in host order.
//   0-7 peer id, 8-11 external address, 12-13 external port,
//   14-17 internal address, 18-19 internal port, 20-21 link type,
//   22-25 relay address, 26-27 relay port.
inline constexpr std::size_t PEER_ADDR_SIZE = 28;
struct PeerAddrRec {
  PeerId id{};
  std::uint32_t external_addr = 0;
  std::uint16_t external_port = 0;
  std::uint32_t internal_addr = 0;
  std::uint16_t internal_port = 0;
  std::uint16_t link_type = 0;
  std::uint32_t relay_addr = 0;
  std::uint16_t relay_port = 0;
};
// Refused below 28 bytes.
bool ReadPeerAddr(const std::uint8_t* p, std::size_t len, PeerAddrRec* out);
// Writes exactly 28 bytes at p.
void PutPeerAddr(const PeerAddrRec& rec, std::uint8_t* p);
void WritePeerAddr(const PeerAddrRec& rec, std::vector<std::uint8_t>& out);

// The stream description carried by header messages: 24 bytes
// (`stream_info`) or 32 bytes (`stream_info_2`, the two extra values).
inline constexpr std::size_t STREAM_INFO_SIZE = 24;
inline constexpr std::size_t STREAM_INFO_2_SIZE = 32;
struct StreamInfoRec {
  std::uint32_t stream_type = 0;
  std::uint32_t bit_rate = 0;        // bytes per second
  std::uint32_t block_size = 0;      // largest block, bytes
  std::uint32_t block_duration = 0;  // ms
  std::uint8_t header_seq = 0;       // 0 = none
  std::uint8_t header_flags = 0;
  std::uint16_t window_size = 0;     // blocks
  std::uint32_t ref_block = 0;
  std::uint32_t extra1 = 0;  // 32-byte form only; 0 when read from 24 bytes
  std::uint32_t extra2 = 0;
};
// `wide` selects the 32-byte form. Refused when fewer bytes are there.
bool ReadStreamInfo(const std::uint8_t* p, std::size_t len, bool wide, StreamInfoRec* out);
void WriteStreamInfo(const StreamInfoRec& info, bool wide, std::vector<std::uint8_t>& out);

// ---------------------------------------------------------------------
// Block maps: bit i (byte i / 8, mask 1 << (i mod 8)) stands for window
// entry i. A map over W entries has ceil(W / 8) bytes.

inline constexpr std::size_t MapBytes(std::uint32_t entries) {
  return (static_cast<std::size_t>(entries) + 7) / 8;
}
// Bit i set when status[(start + i) mod n] has bit 7 (0x80). Clears and
// writes ceil(n / 8) bytes at `bits`; returns that count. n = 0 writes
// nothing.
std::size_t bitwise_encode(const std::uint8_t* status, std::uint32_t start, std::uint8_t* bits,
                           std::uint32_t n);
// The same over the first n - skip entries only (the rest stay 0).
std::size_t bdbitwise_encode(const std::uint8_t* status, std::uint32_t start,
                             std::uint8_t* bits, std::uint32_t n, std::uint32_t skip);
// status[i] = 0x80 for a set bit i, else 0, for i < n; reads ceil(n / 8)
// bytes. Returns the number of set bits.
std::uint32_t bitwise_decode(const std::uint8_t* bits, std::uint8_t* status, std::uint32_t n);

// ---------------------------------------------------------------------
// Protocol version 2: broker and peer messages. The body starts at byte
// 8; bytes 4-7 are 0 when written.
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
inline constexpr std::size_t BD_REQUEST_SIZE = 20;  // BD_GET_PEERSLIST, QUIT
inline constexpr std::size_t BD_START_STREAM_FIXED = 61;
inline constexpr std::size_t BD_START_STREAM_MAX_EXTRA = 255;
inline constexpr std::size_t BD_SET_ORIGINATOR_SIZE = 88;
inline constexpr std::size_t BD_PEER_INFO_SIZE = 52;
inline constexpr std::size_t BD_PEERSLIST_FIXED = 20;
inline constexpr std::size_t BD_ACCEPTED_MIN = 20;
inline constexpr std::size_t BD_ACCEPTED_ORIGINATOR = 28;  // with the two values
inline constexpr std::size_t BD_DENY_MIN = 24;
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

// Smallest length each reader takes (maps excluded); 0 for a type the
// codec does not know.
std::size_t MinLength(std::uint8_t type);

// Deny codes with a meaning to the node.
inline constexpr std::uint32_t BD_DENY_CODE_WAIT = 0x10102;      // login held, stay connected
inline constexpr std::uint32_t BD_DENY_CODE_REPORT_OK1 = 0x10109;  // report deny that
inline constexpr std::uint32_t BD_DENY_CODE_REPORT_OK2 = 0x1010a;  // clears the exit value
inline constexpr std::uint32_t DENY_CODE_OTHER_STREAM = 0x12340001;  // peer DENY

// ---- broker ----

// BD_GET_PEERSLIST (3) and QUIT (6), 20 bytes: 8-11 stream id,
// 12-19 peer id. The broker's QUIT has the same form; the node acts on
// its type alone.
struct BdStreamPeer {
  std::uint32_t stream_id = 0;
  PeerId peer_id{};
};
void WriteBdGetPeersList(const BdStreamPeer& m, std::vector<std::uint8_t>& out);
void WriteQuit(const BdStreamPeer& m, std::vector<std::uint8_t>& out);
bool ReadBdGetPeersList(const std::uint8_t* p, std::size_t len, BdStreamPeer* out);
bool ReadQuit(const std::uint8_t* p, std::size_t len, BdStreamPeer* out);

// Bytes 8-47, shared by the login and the originator's registration.
struct BdNodeInfo {
  std::uint32_t stream_id = 0;
  PeerId peer_id{};
  std::uint32_t external_addr = 0;  // as announced
  std::uint16_t announced_port = 0;
  std::uint32_t internal_addr = 0;
  std::uint16_t listen_port = 0;
  std::uint16_t link_type = 0;  // low 16 bits of the link flags
  std::uint16_t protocol_version = SPEER_VERSION;
  std::uint16_t client_type = 0;
};

// BD_START_STREAM (42), 61 + n bytes: node info, 48-55 user id (already
// in network order: copied as bytes), 56-59 affiliate number, 60 n,
// 61.. the login extra bytes (n at most 255).
struct BdStartStream {
  BdNodeInfo node;
  std::array<std::uint8_t, 8> user_id{};
  std::uint32_t affiliate = 0;
  std::vector<std::uint8_t> login_extra;
};
bool WriteBdStartStream(const BdStartStream& m, std::vector<std::uint8_t>& out);
// Refused below 61 bytes or when the n extra bytes are not all there.
bool ReadBdStartStream(const std::uint8_t* p, std::size_t len, BdStartStream* out);

// BD_SET_ORIGINATOR (35), 88 bytes: node info, 48-71 stream_info,
// 72-75 affiliate number. Sent only by a stream originator.
struct BdSetOriginator {
  BdNodeInfo node;
  StreamInfoRec info;  // 24-byte form
  std::uint32_t affiliate = 0;
};
void WriteBdSetOriginator(const BdSetOriginator& m, std::vector<std::uint8_t>& out);
bool ReadBdSetOriginator(const std::uint8_t* p, std::size_t len, BdSetOriginator* out);

// BD_PEER_INFO (34), 52 bytes.
struct BdPeerInfo {
  std::uint32_t stream_id = 0;
  PeerId peer_id{};
  std::uint16_t connections = 0;
  std::uint32_t upload_rate = 0;    // bytes per second
  std::uint32_t download_rate = 0;
  std::uint32_t total_uploaded = 0;  // units of 65536 bytes
  std::uint32_t total_downloaded = 0;
  std::uint32_t max_upload_rate = 0;
  std::uint32_t max_download_rate = 0;
  std::uint8_t health = 0;
};
void WriteBdPeerInfo(const BdPeerInfo& m, std::vector<std::uint8_t>& out);
bool ReadBdPeerInfo(const std::uint8_t* p, std::size_t len, BdPeerInfo* out);

// BD_PEERSLIST (4): peer records from byte 20. Only whole 28-byte records
// count; a trailing partial record is ignored. Refused below 20 bytes.
// Bytes 8-19 carry nothing the node reads; written as 0.
struct BdPeersList {
  std::vector<PeerAddrRec> peers;
};
bool WriteBdPeersList(const BdPeersList& m, std::vector<std::uint8_t>& out);
bool ReadBdPeersList(const std::uint8_t* p, std::size_t len, BdPeersList* out);

// BD_ACCEPTED (7), at least 20 bytes; an originator's answer carries two
// values at 20 and 24 (`has_values`, read only when both are there).
struct BdAccepted {
  bool has_values = false;
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
};
void WriteBdAccepted(const BdAccepted& m, std::vector<std::uint8_t>& out);
bool ReadBdAccepted(const std::uint8_t* p, std::size_t len, BdAccepted* out);

// BD_DENY (8), at least 24 bytes: deny code at 20.
struct BdDeny {
  std::uint32_t code = 0;
};
void WriteBdDeny(const BdDeny& m, std::vector<std::uint8_t>& out);
bool ReadBdDeny(const std::uint8_t* p, std::size_t len, BdDeny* out);

// ---- peers ----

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
struct BlockInfo {
  std::uint32_t start_block = 0;
  std::vector<std::uint8_t> map;
};
bool WriteBlockInfo(const BlockInfo& m, std::vector<std::uint8_t>& out);
bool ReadBlockInfo(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                   BlockInfo* out);

// PEER_INFO (20), 37 bytes.
struct PeerInfo {
  std::uint16_t connections = 0;
  std::uint32_t upload_rate = 0;
  std::uint32_t download_rate = 0;
  std::uint32_t total_uploaded = 0;  // units of 65536 bytes
  std::uint32_t total_downloaded = 0;
  std::uint32_t max_upload_rate = 0;
  std::uint32_t max_download_rate = 0;
  std::uint8_t health = 0;
};
void WritePeerInfo(const PeerInfo& m, std::vector<std::uint8_t>& out);
bool ReadPeerInfo(const std::uint8_t* p, std::size_t len, PeerInfo* out);

// GET_BLOCK_DATA (22): 8-11 request start block, 12-15 the requester's
// window start, 16.. request map over W entries; must hold ceil(W / 8)
// map bytes.
struct GetBlockData {
  std::uint32_t request_start = 0;
  std::uint32_t window_start = 0;
  std::vector<std::uint8_t> map;
};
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
struct CancelBlockData {
  std::uint32_t start_block = 0;
  std::vector<std::uint8_t> map;
};
bool WriteCancelBlockData(const CancelBlockData& m, std::vector<std::uint8_t>& out);
bool ReadCancelBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                         CancelBlockData* out);

// PUT_PEER_MASTER (27), 12 bytes: a 32-bit value at 8.
struct PutPeerMaster {
  std::uint32_t value = 0;
};
void WritePutPeerMaster(const PutPeerMaster& m, std::vector<std::uint8_t>& out);
bool ReadPutPeerMaster(const std::uint8_t* p, std::size_t len, PutPeerMaster* out);

// Block pieces. Writers append header and payload as one message.
// A first piece is refused when its payload is longer than its block
// size (so nothing beyond the block is ever copied from it); the two
// special sizes come as the header alone.

// BLOCK_DATA_FIRST (21): 8-11 block, 12-15 block size, 16 queued-blocks
// byte, payload from 17.
struct BlockDataFirst {
  std::uint32_t block = 0;
  std::uint32_t size = 0;
  std::uint8_t queued = 0;
  std::span<const std::uint8_t> payload;
};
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
struct BlockDataNext {
  std::uint32_t block = 0;
  std::uint32_t offset = 0;
  std::uint8_t queued = 0;
  std::span<const std::uint8_t> payload;
};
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

// ---------------------------------------------------------------------
// Block buffer prefix: the 13 bytes before a received block's payload
// have the form of a version-1 BLOCK_DATA_FIRST header, so that a version
// 1 sender can send the buffer on.
//   0-1 a length (host order when filled on receipt of a version-2
//   piece; rewritten big-endian by a version-1 sender), 2 the value 1,
//   3 the value 61, 4-7 block number, 8-11 block size (big-endian),
//   12 queued-blocks byte.
struct BlockBufferPrefix {
  std::uint16_t length = 0;  // host order
  std::uint32_t block = 0;
  std::uint32_t size = 0;
  std::uint8_t queued = 0;
};
// Writes 13 bytes at buf.
void PutBlockBufferPrefix(const BlockBufferPrefix& prefix, std::uint8_t* buf);
// Reads 13 bytes at buf (length as a host-order number).
BlockBufferPrefix GetBlockBufferPrefix(const std::uint8_t* buf);

// ---------------------------------------------------------------------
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
struct BlockInfo {
  std::uint32_t start_block = 0;
  std::vector<std::uint8_t> map;
};
bool WriteBlockInfo(const BlockInfo& m, std::vector<std::uint8_t>& out);
bool ReadBlockInfo(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                   BlockInfo* out);

// PEER_INFO (43), 44 bytes.
struct PeerInfo {
  std::uint32_t stream_id = 0;
  std::uint16_t protocol_version = SPEER_VERSION;  // global record's
  std::uint16_t version_word = SPEER_VERSION;      // | PEER_INFO_PORT_MAPPED
  std::uint16_t connections = 0;
  std::uint32_t upload_rate = 0;
  std::uint32_t download_rate = 0;
  std::uint32_t total_uploaded = 0;  // units of 65536 bytes
  std::uint32_t total_downloaded = 0;
  std::uint32_t max_upload_rate = 0;
  std::uint32_t max_download_rate = 0;
  std::uint32_t health = 0;
};
void WritePeerInfo(const PeerInfo& m, std::vector<std::uint8_t>& out);
bool ReadPeerInfo(const std::uint8_t* p, std::size_t len, PeerInfo* out);

// GET_BLOCK_DATA (60): 4-7 request start, 8-11 the requester's window
// start, map from 12.
struct GetBlockData {
  std::uint32_t request_start = 0;
  std::uint32_t window_start = 0;
  std::vector<std::uint8_t> map;
};
bool WriteGetBlockData(const GetBlockData& m, std::vector<std::uint8_t>& out);
bool ReadGetBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                      GetBlockData* out);

// BLOCK_DATA_FIRST (61): 4-7 block, 8-11 size, 12 queued, payload from
// 13. Refused below 13 bytes and when the payload is longer than the
// size (the handler ignores both).
struct BlockDataFirst {
  std::uint32_t block = 0;
  std::uint32_t size = 0;
  std::uint8_t queued = 0;
  std::span<const std::uint8_t> payload;
};
bool WriteBlockDataFirst(const BlockDataFirst& m, std::vector<std::uint8_t>& out);
bool ReadBlockDataFirst(const std::uint8_t* p, std::size_t len, BlockDataFirst* out);

// BLOCK_DATA_NEXT (62): 4-7 block, 8-10 offset (24 bits), 11 queued,
// piece from 12. Refused below 12 bytes (ignored by the handler).
struct BlockDataNext {
  std::uint32_t block = 0;
  std::uint32_t offset = 0;
  std::uint8_t queued = 0;
  std::span<const std::uint8_t> payload;
};
bool WriteBlockDataNext(const BlockDataNext& m, std::vector<std::uint8_t>& out);
bool ReadBlockDataNext(const std::uint8_t* p, std::size_t len, BlockDataNext* out);

// CANCEL_BLOCK_DATA (92): 4-7 start block, map from 8; refused unless all
// ceil(W / 8) map bytes are there (the handler then changes nothing).
struct CancelBlockData {
  std::uint32_t start_block = 0;
  std::vector<std::uint8_t> map;
};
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
