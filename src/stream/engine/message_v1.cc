// Version-1 peer messages: readers and writers, minimum lengths, piece
// sizes and the first-piece stamp on a block buffer.
#include "stream/engine/message_v1.h"

#include <algorithm>
#include <cstring>

#include "stream/engine/message_internal.h"

namespace qeb::engine::v1 {

using codec::Builder;
using codec::FitsLength;
using codec::Framing;
using codec::Get16;
using codec::Get32;
using codec::MapRule;
using codec::Put16;
using codec::ReadBody;
using codec::V1Is;
using codec::WriteBody;

// The fixed parts of the bodies shared with version 2 sit after this
// protocol's 4-byte header.
static_assert(BLOCK_INFO_FIXED == BODY_OFFSET + codec::BLOCK_INFO_BODY);
// Each body shared with version 2 must start right after the 4-byte header, so the fixed size here
// is 4 plus the shared body size; for GET_BLOCK_DATA that is 4 + 8 = 12.
static_assert(GET_BLOCK_DATA_FIXED == BODY_OFFSET + codec::GET_BLOCK_DATA_BODY);
static_assert(CANCEL_BLOCK_DATA_FIXED == BODY_OFFSET + codec::CANCEL_BLOCK_DATA_BODY);
static_assert(BLOCK_DATA_FIRST_FIXED == BODY_OFFSET + codec::BLOCK_DATA_FIRST_BODY);
static_assert(BLOCK_DATA_NEXT_FIXED == BODY_OFFSET + codec::BLOCK_DATA_NEXT_BODY);
static_assert(HEADER_FIXED == BODY_OFFSET + STREAM_INFO_SIZE);
// CONNECT_MIN is 4 + 34 = 38, so a connect can be read without its 16 trailing text bytes.
static_assert(CONNECT_MIN == BODY_OFFSET + codec::CONNECT_HEAD_SIZE);
// PEER_INFO is 4 header bytes, then 8 bytes of stream id, protocol version and version word, then
// the rates, then 4 bytes of health: 4 + 8 + 28 + 4 = 44.
static_assert(PEER_INFO_SIZE == BODY_OFFSET + 8 + PEER_RATES_SIZE + 4);
// A block buffer's prefix is exactly one first-piece header long, so StampFirstPieceHeader can
// turn the prefix into a sendable message in place.
static_assert(BLOCK_DATA_FIRST_FIXED == BLOCK_BUFFER_PREFIX);

// Mirrors the readers. ACCEPT, DENY and PEERSLIST answer MSG_HEADER_SIZE because their readers
// take short forms, and CONNECT answers 38 rather than 54. A 0 lets a caller tell an unknown type
// from a known one.
std::size_t MinLength(std::uint8_t type) {
  switch (type) {
    case ACCEPT:
    case DENY:
    case GET_BLOCK_INFO:
    case GET_PEER_INFO:
    case PEERSLIST:
      return MSG_HEADER_SIZE;
    case CONNECT:
    case GET_STREAM_HEADER:
      return CONNECT_MIN;
    case GET_PEERSLIST:
      return GET_PEERSLIST_SIZE;
    case STREAM_HEADER:
    case NEW_RESOURCE_HEADER:
      return HEADER_FIXED;
    case BLOCK_INFO:
      return BLOCK_INFO_FIXED;
    case PEER_INFO:
      return PEER_INFO_SIZE;
    case GET_BLOCK_DATA:
      return GET_BLOCK_DATA_FIXED;
    case BLOCK_DATA_FIRST:
      return BLOCK_DATA_FIRST_FIXED;
    case BLOCK_DATA_NEXT:
      return BLOCK_DATA_NEXT_FIXED;
    case CANCEL_BLOCK_DATA:
      return CANCEL_BLOCK_DATA_FIXED;
    default:
      return 0;
  }
}

void WriteConnect(const Connect& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V1(out, m.get_header ? GET_STREAM_HEADER : CONNECT);
  codec::PutConnectHead(b, m);
  // CONNECT_TEXT is 17 chars with its terminating NUL; only 16 are sent. That makes 4 + 34 + 16 =
  // 54 bytes.
  b.Bytes(reinterpret_cast<const std::uint8_t*>(CONNECT_TEXT), 16);
  b.Finish();
}

bool ReadConnect(const std::uint8_t* p, std::size_t len, Connect* out) {
  // V1Is is not used here because two type bytes are valid. Length is checked before byte 3 is
  // read.
  if (p == nullptr || len < CONNECT_MIN) return false;
  if (p[3] != CONNECT && p[3] != GET_STREAM_HEADER) return false;
  out->get_header = p[3] == GET_STREAM_HEADER;
  codec::GetConnectHead(p + BODY_OFFSET, out);
  return true;
}

void WriteAccept(const Accept& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V1(out, ACCEPT);
  // Always writes all 20 bytes: 4 + 2 + 2 + 4 + 8.
  b.U16(m.protocol_version);
  b.U16(m.value);
  b.U32(m.stream_id);
  b.Bytes(m.peer_id);
  b.Finish();
}

bool ReadAccept(const std::uint8_t* p, std::size_t len, Accept* out) {
  if (!V1Is(p, len, MSG_HEADER_SIZE, ACCEPT)) return false;
  // Each field is filled only when the message reaches its last byte. A 12-byte accept gives a
  // version, a value and a stream id but no peer id, and the peer id is zeroed.
  out->has_version = len >= 6;
  out->protocol_version = out->has_version ? Get16(p + 4) : 0;
  out->value = len >= 8 ? Get16(p + 6) : 0;
  out->has_stream_id = len >= 12;
  out->stream_id = out->has_stream_id ? Get32(p + 8) : 0;
  out->has_peer_id = len >= ACCEPT_SIZE;
  out->peer_id = {};
  if (out->has_peer_id) std::memcpy(out->peer_id.data(), p + 12, 8);
  return true;
}

void WriteDeny(const Deny& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V1(out, DENY);
  b.U32(m.code);
  // Bytes 8-11 are padding, making 12 bytes.
  b.Zero(4);
  b.Finish();
}

bool ReadDeny(const std::uint8_t* p, std::size_t len, Deny* out) {
  if (!V1Is(p, len, MSG_HEADER_SIZE, DENY)) return false;
  out->has_code = len >= 8;
  out->code = out->has_code ? Get32(p + 4) : 0;
  return true;
}

void WriteGetPeersList(const GetPeersList& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V1(out, GET_PEERSLIST);
  b.U32(m.stream_id);
  b.U16(m.protocol_version);
  b.Finish();
}

bool ReadGetPeersList(const std::uint8_t* p, std::size_t len, GetPeersList* out) {
  if (!V1Is(p, len, GET_PEERSLIST_SIZE, GET_PEERSLIST)) return false;
  out->stream_id = Get32(p + 4);
  out->protocol_version = Get16(p + 8);
  return true;
}

bool WritePeersList(const PeersList& m, std::vector<std::uint8_t>& out) {
  // Checked before the Builder appends anything, so a refused list leaves `out` as it was.
  // Example: 3 peers need 14 + 3 × 28 = 98 bytes.
  if (!FitsLength(PEERSLIST_FIXED + m.peers.size() * PEER_ADDR_SIZE)) return false;
  Builder b = Builder::V1(out, PEERSLIST);
  b.U32(m.stream_id);
  // Bytes 8-13 are zero, so the records start at PEERSLIST_FIXED (14).
  b.Zero(6);
  for (const PeerAddrRec& rec : m.peers) b.Peer(rec);
  b.Finish();
  return true;
}

bool ReadPeersList(const std::uint8_t* p, std::size_t len, PeersList* out) {
  if (!V1Is(p, len, MSG_HEADER_SIZE, PEERSLIST)) return false;
  out->has_stream_id = len >= 8;
  out->stream_id = out->has_stream_id ? Get32(p + 4) : 0;
  // A 70-byte list gives (70 − 14) / 28 = 2 whole records, and the 0 spare bytes are ignored.
  codec::ReadPeerArray(p, len, PEERSLIST_FIXED, &out->peers);
  return true;
}

namespace {
// Version 1 has no wide header types, so `wide` is always false below and the description is 24
// bytes.
bool IsHeaderType(std::uint8_t type) {
  return type == STREAM_HEADER || type == NEW_RESOURCE_HEADER;
}
}  // namespace

bool WriteStreamHeader(const StreamHeader& m, std::vector<std::uint8_t>& out) {
  if (!IsHeaderType(m.type)) return false;
  return codec::WriteHeaderBody(Framing::kV1, m.type, m.info, false, m.data, out);
}

bool ReadStreamHeader(const std::uint8_t* p, std::size_t len, StreamHeader* out) {
  // ReadHeaderBody leaves the type to the protocol. The header-size check comes before p[3] is
  // read.
  if (p == nullptr || len < MSG_HEADER_SIZE || !IsHeaderType(p[3])) return false;
  if (!codec::ReadHeaderBody(Framing::kV1, p, len, false, &out->info, &out->data)) return false;
  out->type = p[3];
  return true;
}

void WriteGetBlockInfo(std::vector<std::uint8_t>& out) {
  codec::WriteEmpty(Framing::kV1, GET_BLOCK_INFO, out);
}
void WriteGetPeerInfo(std::vector<std::uint8_t>& out) {
  codec::WriteEmpty(Framing::kV1, GET_PEER_INFO, out);
}

bool ReadRequest(const std::uint8_t* p, std::size_t len, std::uint8_t type) {
  // ReadEmpty would take whatever type it is handed, so the set of header-only requests is
  // enforced here.
  if (type != GET_BLOCK_INFO && type != GET_PEER_INFO) return false;  // not header-only
  return codec::ReadEmpty(Framing::kV1, p, len, type);
}

void WritePeerInfo(const PeerInfo& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V1(out, PEER_INFO);
  b.U32(m.stream_id);
  b.U16(m.protocol_version);
  b.U16(m.version_word);
  codec::PutRates(b, m);
  b.U32(m.health);
  b.Finish();
}

bool ReadPeerInfo(const std::uint8_t* p, std::size_t len, PeerInfo* out) {
  if (!V1Is(p, len, PEER_INFO_SIZE, PEER_INFO)) return false;
  out->stream_id = Get32(p + 4);
  out->protocol_version = Get16(p + 8);
  out->version_word = Get16(p + 10);
  codec::GetRates(p + 12, out);
  // Health follows the 28 rate bytes that start at 12.
  out->health = Get32(p + 40);
  return true;
}

// Block information and requests take short maps; a cancel changes
// nothing unless its whole map is there.

bool WriteBlockInfo(const BlockInfo& m, std::vector<std::uint8_t>& out) {
  return WriteBody(Framing::kV1, BLOCK_INFO, m, out);
}
bool ReadBlockInfo(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                   BlockInfo* out) {
  // Partial rule: with W = 100 the map is ceil(100 / 8) = 13 bytes, and any of those bytes the
  // message lacks come back as 0.
  return ReadBody(Framing::kV1, BLOCK_INFO, MapRule::kPartial, window_size, p, len, out);
}

bool WriteGetBlockData(const GetBlockData& m, std::vector<std::uint8_t>& out) {
  return WriteBody(Framing::kV1, GET_BLOCK_DATA, m, out);
}
bool ReadGetBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                      GetBlockData* out) {
  return ReadBody(Framing::kV1, GET_BLOCK_DATA, MapRule::kPartial, window_size, p, len, out);
}

bool WriteCancelBlockData(const CancelBlockData& m, std::vector<std::uint8_t>& out) {
  return WriteBody(Framing::kV1, CANCEL_BLOCK_DATA, m, out);
}
bool ReadCancelBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                         CancelBlockData* out) {
  // Whole rule: with W = 100 a cancel needs 8 + 13 = 21 bytes, or it is refused.
  return ReadBody(Framing::kV1, CANCEL_BLOCK_DATA, MapRule::kWhole, window_size, p, len, out);
}

bool WriteBlockDataFirst(const BlockDataFirst& m, std::vector<std::uint8_t>& out) {
  return WriteBody(Framing::kV1, BLOCK_DATA_FIRST, m, out);
}
bool ReadBlockDataFirst(const std::uint8_t* p, std::size_t len, BlockDataFirst* out) {
  return ReadBody(Framing::kV1, BLOCK_DATA_FIRST, p, len, out);
}

bool WriteBlockDataNext(const BlockDataNext& m, std::vector<std::uint8_t>& out) {
  return WriteBody(Framing::kV1, BLOCK_DATA_NEXT, m, out);
}
bool ReadBlockDataNext(const std::uint8_t* p, std::size_t len, BlockDataNext* out) {
  return ReadBody(Framing::kV1, BLOCK_DATA_NEXT, p, len, out);
}

// 13 is BLOCK_DATA_FIRST_FIXED, so header plus payload fit in `room`. Examples: room 1000 and
// block 4000 give 987; block 300 gives 300; room 512 gives 0. The MIN_ROOM test also keeps room −
// 13 from wrapping.
std::uint32_t FirstPiecePayload(std::uint32_t room, std::uint32_t block_size) {
  if (room < MIN_ROOM) return 0;
  return std::min(block_size, room - 13u);
}

// 12 is BLOCK_DATA_NEXT_FIXED. Example: room 600 and rest 1000 give 588.
std::uint32_t NextPiecePayload(std::uint32_t room, std::uint32_t rest) {
  if (room < MIN_ROOM) return 0;
  return std::min(rest, room - 12u);
}

bool StampFirstPieceHeader(std::uint8_t* buf, std::uint32_t payload, std::uint8_t queued) {
  // Written as a subtraction so payload + 13 cannot wrap. Bytes 4-11 (block and size) are not
  // touched, so they must already be in the prefix.
  if (payload > MSG_MAX_LENGTH - BLOCK_DATA_FIRST_FIXED) return false;
  Put16(buf, static_cast<std::uint16_t>(payload + BLOCK_DATA_FIRST_FIXED));
  buf[2] = MSG_VERSION_1;
  buf[3] = BLOCK_DATA_FIRST;
  buf[12] = queued;
  return true;
}

}  // namespace qeb::engine::v1
