// Inside the engine's message codec, shared by its source files
// (message_common.cc, message_broker.cc, message_v2.cc, message_v1.cc):
// big-endian field access, the builder that writes one message, the two
// framings, and the body codecs that versions 2 and 1 share. Callers of
// the codec use message.h; nothing outside the codec includes this.
//
// A shared body is written and read once, given the framing: the
// protocol decides where the type byte sits and where the body starts,
// the body codec does the rest (length limits, length checks before any
// read, the fields). Each protocol's Write*/Read* is a thin wrapper that
// names its type byte and, for maps, its rule for short maps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stream/engine/message.h"

namespace qeb::engine::codec {

using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t Get24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[2]};
}
inline std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// How a protocol frames a message: version 2 has 2 bytes length, type,
// version and 4 zero bytes; version 1 has 2 bytes length, version, type.
enum class Framing { kV2, kV1 };

inline constexpr std::size_t BodyOffset(Framing f) {
  return f == Framing::kV2 ? v2::BODY_OFFSET : v1::BODY_OFFSET;
}
inline constexpr std::size_t TypeAt(Framing f) { return f == Framing::kV2 ? 2 : 3; }

// At least `min` bytes (and never less than a header) and the type byte
// says `type`.
inline bool Is(Framing f, const std::uint8_t* p, std::size_t len, std::size_t min,
               std::uint8_t type) {
  return p != nullptr && len >= min && len >= MSG_HEADER_SIZE && p[TypeAt(f)] == type;
}
inline bool V2Is(const std::uint8_t* p, std::size_t len, std::size_t min, std::uint8_t type) {
  return Is(Framing::kV2, p, len, min, type);
}
inline bool V1Is(const std::uint8_t* p, std::size_t len, std::size_t min, std::uint8_t type) {
  return Is(Framing::kV1, p, len, min, type);
}

inline bool FitsLength(std::size_t total) { return total <= MSG_MAX_LENGTH; }

// Builds one message at the end of `out`: the header first, fields
// appended in order, the big-endian length stored by Finish().
class Builder {
 public:
  // Version 2 header (type, version) with bytes 4-7 zero.
  static Builder V2(std::vector<std::uint8_t>& out, std::uint8_t type,
                    std::uint8_t version = MSG_VERSION_2) {
    Builder b(out);
    b.U16(0);
    b.U8(type);
    b.U8(version);
    b.Zero(4);
    return b;
  }
  // Version 1 header (version, type).
  static Builder V1(std::vector<std::uint8_t>& out, std::uint8_t type) {
    Builder b(out);
    b.U16(0);
    b.U8(MSG_VERSION_1);
    b.U8(type);
    return b;
  }
  static Builder Open(Framing f, std::vector<std::uint8_t>& out, std::uint8_t type) {
    return f == Framing::kV2 ? V2(out, type) : V1(out, type);
  }

  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) {
    std::uint8_t b[2];
    Put16(b, v);
    out_.insert(out_.end(), b, b + 2);
  }
  void U32(std::uint32_t v) {
    std::uint8_t b[4];
    Put32(b, v);
    out_.insert(out_.end(), b, b + 4);
  }
  void U24(std::uint32_t v) {
    U8(static_cast<std::uint8_t>(v >> 16));
    U8(static_cast<std::uint8_t>(v >> 8));
    U8(static_cast<std::uint8_t>(v));
  }
  void Zero(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void Bytes(const std::uint8_t* p, std::size_t n) {
    if (n > 0) out_.insert(out_.end(), p, p + n);
  }
  template <std::size_t N>
  void Bytes(const std::array<std::uint8_t, N>& a) {
    out_.insert(out_.end(), a.begin(), a.end());
  }
  void Span(std::span<const std::uint8_t> s) { Bytes(s.data(), s.size()); }
  void Peer(const PeerAddrRec& rec) { WritePeerAddr(rec, out_); }
  // The stream description, 24 bytes or (wide) 32.
  void Info(const StreamInfoRec& info, bool wide) { WriteStreamInfo(info, wide, out_); }

  void Finish() {
    Put16(out_.data() + start_, static_cast<std::uint16_t>(out_.size() - start_));
  }

 private:
  explicit Builder(std::vector<std::uint8_t>& out) : out_(out), start_(out.size()) {}
  std::vector<std::uint8_t>& out_;
  std::size_t start_;
};

// Whole 28-byte records from `from` to the end; a trailing part record is
// not one.
void ReadPeerArray(const std::uint8_t* p, std::size_t len, std::size_t from,
                   std::vector<PeerAddrRec>* peers);
// The map bytes from `from` that the message holds, zero-filled up to
// ceil(W / 8).
void TakeMap(const std::uint8_t* p, std::size_t len, std::size_t from, std::uint32_t window_size,
             std::vector<std::uint8_t>* map);

// Reads the stream description at p; p must hold 24 or (wide) 32 bytes.
void GetInfo(const std::uint8_t* p, bool wide, StreamInfoRec* out);

// ---------------------------------------------------------------------
// Shared bodies. Sizes are of the fixed part after the header.

inline constexpr std::size_t BLOCK_INFO_BODY = 4;         // then the map
inline constexpr std::size_t GET_BLOCK_DATA_BODY = 8;     // then the map
inline constexpr std::size_t CANCEL_BLOCK_DATA_BODY = 4;  // then the map
inline constexpr std::size_t BLOCK_DATA_FIRST_BODY = 9;   // then the payload
inline constexpr std::size_t BLOCK_DATA_NEXT_BODY = 8;    // then the piece

// How much of a block map a reader needs.
enum class MapRule {
  kWhole,    // all ceil(W / 8) map bytes inside the message
  kPartial,  // from W / 8 + 4 message bytes on; missing map bytes read as 0
};

bool WriteBody(Framing f, std::uint8_t type, const BlockInfoBody& m, Bytes& out);
bool WriteBody(Framing f, std::uint8_t type, const GetBlockDataBody& m, Bytes& out);
bool WriteBody(Framing f, std::uint8_t type, const CancelBlockDataBody& m, Bytes& out);
bool WriteBody(Framing f, std::uint8_t type, const BlockDataFirstBody& m, Bytes& out);
bool WriteBody(Framing f, std::uint8_t type, const BlockDataNextBody& m, Bytes& out);

// Map readers: the fixed fields whole, then the map as `rule` asks.
bool ReadBody(Framing f, std::uint8_t type, MapRule rule, std::uint32_t window_size,
              const std::uint8_t* p, std::size_t len, BlockInfoBody* out);
bool ReadBody(Framing f, std::uint8_t type, MapRule rule, std::uint32_t window_size,
              const std::uint8_t* p, std::size_t len, GetBlockDataBody* out);
bool ReadBody(Framing f, std::uint8_t type, MapRule rule, std::uint32_t window_size,
              const std::uint8_t* p, std::size_t len, CancelBlockDataBody* out);
bool ReadBody(Framing f, std::uint8_t type, const std::uint8_t* p, std::size_t len,
              BlockDataFirstBody* out);
bool ReadBody(Framing f, std::uint8_t type, const std::uint8_t* p, std::size_t len,
              BlockDataNextBody* out);

// The tail of every first piece (BLOCK_DATA_FIRST of both versions, and
// version 2's form 37 after its own 8 bytes): block, block size, queued
// byte, payload. A first piece never carries more than its block.
// True when a piece whose payload starts at `fixed` can be written.
bool FirstPieceWritable(std::size_t fixed, const BlockDataFirstBody& m);
void PutFirstPiece(Builder& b, const BlockDataFirstBody& m);
// The block number sits at `at`. Refused when the message is shorter than
// at + BLOCK_DATA_FIRST_BODY bytes or the payload is longer than the block
// size.
bool GetFirstPiece(const std::uint8_t* p, std::size_t len, std::size_t at,
                   BlockDataFirstBody* out);

// Stream headers: the description, then the stream's header data. The
// reader leaves the type check to the protocol (each has its own set of
// header types) and checks the length.
bool WriteHeaderBody(Framing f, std::uint8_t type, const StreamInfoRec& info, bool wide,
                     std::span<const std::uint8_t> data, Bytes& out);
bool ReadHeaderBody(Framing f, const std::uint8_t* p, std::size_t len, bool wide,
                    StreamInfoRec* info, std::span<const std::uint8_t>* data);

// Header-only messages.
void WriteEmpty(Framing f, std::uint8_t type, Bytes& out);
bool ReadEmpty(Framing f, const std::uint8_t* p, std::size_t len, std::uint8_t type);

// The connect head both peer protocols send first in their body: stream
// id, the sender's address record (relay never announced), protocol
// version; 34 bytes. M is v2::Connect or v1::Connect.
inline constexpr std::size_t CONNECT_HEAD_SIZE = 4 + PEER_ADDR_SIZE + 2;
template <typename M>
void PutConnectHead(Builder& b, const M& m) {
  b.U32(m.stream_id);
  PeerAddrRec addr = m.addr;
  addr.relay_addr = 0;  // a node announces itself without a relay
  addr.relay_port = 0;
  b.Peer(addr);
  b.U16(m.protocol_version);
}
// `body` must hold CONNECT_HEAD_SIZE bytes.
template <typename M>
void GetConnectHead(const std::uint8_t* body, M* m) {
  m->stream_id = Get32(body);
  ReadPeerAddr(body + 4, PEER_ADDR_SIZE, &m->addr);
  m->protocol_version = Get16(body + 4 + PEER_ADDR_SIZE);
}

// The rates of a peer-info report (PEER_RATES_SIZE bytes); `at` must
// hold them all.
void PutRates(Builder& b, const PeerRates& m);
void GetRates(const std::uint8_t* at, PeerRates* m);

}  // namespace qeb::engine::codec
