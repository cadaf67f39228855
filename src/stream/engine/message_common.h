// The part of the engine's message codec that the broker protocol and the
// two peer protocols share: the conventions, the header readers, the
// records carried inside messages (peer address, stream description,
// block maps) and the message bodies that versions 2 and 1 lay out alike.
// The per-protocol readers and writers live in message_broker.h,
// message_v2.h and message_v1.h; message.h includes them all.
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
//   The handlers turn a refusal into -26 unless the comment at the reader
//   says the protocol ignores such a message instead.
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

// The figures every peer-info report carries (the broker's and both peer
// protocols'), 28 bytes in this order: connections, 2 zero bytes, upload
// and download rate, the two totals, the two highest rates.
inline constexpr std::size_t PEER_RATES_SIZE = 28;
struct PeerRates {
  std::uint16_t connections = 0;
  std::uint32_t upload_rate = 0;  // bytes per second
  std::uint32_t download_rate = 0;
  std::uint32_t total_uploaded = 0;  // units of 65536 bytes
  std::uint32_t total_downloaded = 0;
  std::uint32_t max_upload_rate = 0;
  std::uint32_t max_download_rate = 0;
};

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
// Bodies that versions 2 and 1 share: the same fields in the same order
// after the protocol's header (8 bytes in version 2, 4 in version 1).
// Each protocol names them in its own namespace (v2::BlockInfo,
// v1::BlockInfo, ...) and says there how its reader treats short maps.

// BLOCK_INFO: the sender's window start block, then the map of complete
// blocks over the window.
struct BlockInfoBody {
  std::uint32_t start_block = 0;
  std::vector<std::uint8_t> map;
};

// GET_BLOCK_DATA: request start block, the requester's window start, then
// the request map over the window.
struct GetBlockDataBody {
  std::uint32_t request_start = 0;
  std::uint32_t window_start = 0;
  std::vector<std::uint8_t> map;
};

// CANCEL_BLOCK_DATA: start block, then the map of blocks no longer wanted.
struct CancelBlockDataBody {
  std::uint32_t start_block = 0;
  std::vector<std::uint8_t> map;
};

// BLOCK_DATA_FIRST: block, block size, queued-blocks byte, payload. A
// first piece is refused both ways when its payload is longer than its
// block size (so nothing beyond the block is ever copied from it); the
// two special sizes come as the fixed part alone.
struct BlockDataFirstBody {
  std::uint32_t block = 0;
  std::uint32_t size = 0;
  std::uint8_t queued = 0;
  std::span<const std::uint8_t> payload;
};

// BLOCK_DATA_NEXT: block, payload offset (24 bits), queued-blocks byte,
// the piece.
struct BlockDataNextBody {
  std::uint32_t block = 0;
  std::uint32_t offset = 0;
  std::uint8_t queued = 0;
  std::span<const std::uint8_t> payload;
};

}  // namespace qeb::engine
