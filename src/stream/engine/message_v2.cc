// Version-2 peer messages: readers and writers, and the minimum length of
// every version-2 type (broker types included).
#include "stream/engine/message_v2.h"

#include <algorithm>

#include "stream/engine/message_broker.h"
#include "stream/engine/message_internal.h"

namespace qeb::engine::v2 {

using codec::Builder;
using codec::FitsLength;
using codec::Framing;
using codec::Get16;
using codec::Get32;
using codec::MapRule;
using codec::ReadBody;
using codec::V2Is;
using codec::WriteBody;

// The fixed parts of the bodies shared with version 1 sit after this
// protocol's 8-byte header.
static_assert(BLOCK_INFO_FIXED == BODY_OFFSET + codec::BLOCK_INFO_BODY);
static_assert(GET_BLOCK_DATA_FIXED == BODY_OFFSET + codec::GET_BLOCK_DATA_BODY);
static_assert(CANCEL_BLOCK_DATA_FIXED == BODY_OFFSET + codec::CANCEL_BLOCK_DATA_BODY);
static_assert(BLOCK_DATA_FIRST_FIXED == BODY_OFFSET + codec::BLOCK_DATA_FIRST_BODY);
static_assert(BLOCK_DATA_NEXT_FIXED == BODY_OFFSET + codec::BLOCK_DATA_NEXT_BODY);
// Form 37 is the 8-byte header, 8 bytes of its own, then the 9-byte first-piece tail: 25.
static_assert(BLOCK_DATA_FIRST_2_FIXED == BODY_OFFSET + 8 + codec::BLOCK_DATA_FIRST_BODY);
static_assert(HEADER_FIXED == BODY_OFFSET + STREAM_INFO_SIZE);
static_assert(HEADER_2_FIXED == BODY_OFFSET + STREAM_INFO_2_SIZE);
// 8 + 34 + 2 = 44. The client type is last, at 42-43.
static_assert(CONNECT_SIZE == BODY_OFFSET + codec::CONNECT_HEAD_SIZE + 2);
// 8 + 28 rate bytes + 1 health byte = 37, so health sits at 36.
static_assert(PEER_INFO_SIZE == BODY_OFFSET + PEER_RATES_SIZE + 1);

// Covers the broker types from message_broker.h as well as peer types. 0 means the type is unknown
// here.
std::size_t MinLength(std::uint8_t type) {
  switch (type) {
    case BD_GET_PEERSLIST:
    case QUIT:
      return BD_REQUEST_SIZE;
    case BD_PEERSLIST:
      return BD_PEERSLIST_FIXED;
    case BD_ACCEPTED:
      return BD_ACCEPTED_MIN;
    case BD_DENY:
      return BD_DENY_MIN;
    case CONNECT:
    case CONNECT_GET_HEADER:
      return CONNECT_SIZE;
    case GET_STREAM_HEADER:
    case GET_PEERSLIST:
    case GET_BLOCK_INFO:
    case GET_PEER_INFO:
      return REQUEST_SIZE;
    case STREAM_HEADER:
    case NEW_RESOURCE_HEADER:
      return HEADER_FIXED;
    case STREAM_HEADER_2:
    case NEW_RESOURCE_HEADER_2:
    case PUT_HEADER_BY_SEQ:
      return HEADER_2_FIXED;
    case DENY:
      return DENY_SIZE;
    case ACCEPT:
      return ACCEPT_SIZE;
    case PEERSLIST:
      return PEERSLIST_FIXED;
    case BLOCK_INFO:
      return BLOCK_INFO_FIXED;
    case PEER_INFO:
      return PEER_INFO_SIZE;
    case BLOCK_DATA_FIRST:
      return BLOCK_DATA_FIRST_FIXED;
    case GET_BLOCK_DATA:
      return GET_BLOCK_DATA_FIXED;
    case BLOCK_DATA_NEXT:
      return BLOCK_DATA_NEXT_FIXED;
    case PUT_PEER_MASTER:
      return PUT_PEER_MASTER_SIZE;
    case CANCEL_BLOCK_DATA:
      return CANCEL_BLOCK_DATA_FIXED;
    case BD_PEER_INFO:
      return BD_PEER_INFO_SIZE;
    case BD_SET_ORIGINATOR:
      return BD_SET_ORIGINATOR_SIZE;
    case BLOCK_DATA_FIRST_2:
      return BLOCK_DATA_FIRST_2_FIXED;
    case GET_HEADER_BY_SEQ:
      return GET_HEADER_BY_SEQ_MIN;
    case GET_BLOCK_DATA_2:
      return GET_BLOCK_DATA_2_SIZE;
    case BD_START_STREAM:
      return BD_START_STREAM_FIXED;
    default:
      return 0;
  }
}

void WriteConnect(const Connect& m, std::vector<std::uint8_t>& out) {
  // The version byte comes from the message, so byte 3 can carry a value other than MSG_VERSION_2.
  Builder b = Builder::V2(out, m.get_header ? CONNECT_GET_HEADER : CONNECT, m.version_byte);
  codec::PutConnectHead(b, m);
  b.U16(m.client_type);
  b.Finish();
}

bool ReadConnect(const std::uint8_t* p, std::size_t len, Connect* out) {
  // Unlike version 1, a connect is read only at full size, since its last field (client type) is
  // needed. The type is at byte 2 in this framing.
  if (p == nullptr || len < CONNECT_SIZE) return false;
  if (p[2] != CONNECT && p[2] != CONNECT_GET_HEADER) return false;
  out->get_header = p[2] == CONNECT_GET_HEADER;
  out->version_byte = p[3];
  codec::GetConnectHead(p + BODY_OFFSET, out);
  out->client_type = Get16(p + 42);
  return true;
}

void WriteAccept(const Accept& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, ACCEPT, m.version_byte);
  // Protocol version at 8-9, client type at 10-11; ReadAccept reads both back.
  b.U16(m.protocol_version);
  b.U16(m.client_type);
  b.Finish();
}

bool ReadAccept(const std::uint8_t* p, std::size_t len, Accept* out) {
  if (!V2Is(p, len, ACCEPT_SIZE, ACCEPT)) return false;
  out->version_byte = p[3];
  out->protocol_version = Get16(p + 8);
  out->client_type = Get16(p + 10);
  return true;
}

void WriteDeny(const Deny& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, DENY);
  b.U32(m.code);
  b.Finish();
}

bool ReadDeny(const std::uint8_t* p, std::size_t len, Deny* out) {
  if (!V2Is(p, len, DENY_SIZE, DENY)) return false;
  out->code = Get32(p + 8);
  return true;
}

void WriteGetStreamHeader(std::vector<std::uint8_t>& out) {
  codec::WriteEmpty(Framing::kV2, GET_STREAM_HEADER, out);
}
void WriteGetPeersList(std::vector<std::uint8_t>& out) {
  codec::WriteEmpty(Framing::kV2, GET_PEERSLIST, out);
}
void WriteGetBlockInfo(std::vector<std::uint8_t>& out) {
  codec::WriteEmpty(Framing::kV2, GET_BLOCK_INFO, out);
}
void WriteGetPeerInfo(std::vector<std::uint8_t>& out) {
  codec::WriteEmpty(Framing::kV2, GET_PEER_INFO, out);
}

bool ReadRequest(const std::uint8_t* p, std::size_t len, std::uint8_t type) {
  // ReadEmpty checks only what it is given, so the four header-only requests are enforced here.
  if (type != GET_STREAM_HEADER && type != GET_PEERSLIST && type != GET_BLOCK_INFO &&
      type != GET_PEER_INFO) {
    return false;  // not a header-only request
  }
  return codec::ReadEmpty(Framing::kV2, p, len, type);
}

void WriteGetHeaderBySeq(const GetHeaderBySeq& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, GET_HEADER_BY_SEQ);
  // seq at byte 8, byte 9 zero. The reader looks only at byte 8.
  b.U8(m.seq);
  b.U8(0);
  b.Finish();
}

bool ReadGetHeaderBySeq(const std::uint8_t* p, std::size_t len, GetHeaderBySeq* out) {
  if (!V2Is(p, len, GET_HEADER_BY_SEQ_MIN, GET_HEADER_BY_SEQ)) return false;
  out->seq = p[8];
  return true;
}

namespace {
bool IsHeaderType(std::uint8_t type) {
  // Wide types use the 32-byte description, the others the 24-byte one. The same test at 886 and
  // 892 picks the width for writing and reading.
  return type == STREAM_HEADER || type == NEW_RESOURCE_HEADER || IsWideHeaderType(type);
}
}  // namespace

bool WriteStreamHeader(const StreamHeader& m, std::vector<std::uint8_t>& out) {
  if (!IsHeaderType(m.type)) return false;
  return codec::WriteHeaderBody(Framing::kV2, m.type, m.info, IsWideHeaderType(m.type), m.data,
                                out);
}

bool ReadStreamHeader(const std::uint8_t* p, std::size_t len, StreamHeader* out) {
  // The header-size check precedes reading the type at p[2]. ReadHeaderBody does not check types.
  if (p == nullptr || len < MSG_HEADER_SIZE || !IsHeaderType(p[2])) return false;
  if (!codec::ReadHeaderBody(Framing::kV2, p, len, IsWideHeaderType(p[2]), &out->info,
                             &out->data)) {
    return false;
  }
  out->type = p[2];
  return true;
}

bool WritePeersList(const PeersList& m, std::vector<std::uint8_t>& out) {
  // Checked before any byte is appended. The records follow the header directly, with no stream id
  // or padding.
  if (!FitsLength(PEERSLIST_FIXED + m.peers.size() * PEER_ADDR_SIZE)) return false;
  Builder b = Builder::V2(out, PEERSLIST);
  for (const PeerAddrRec& rec : m.peers) b.Peer(rec);
  b.Finish();
  return true;
}

bool ReadPeersList(const std::uint8_t* p, std::size_t len, PeersList* out) {
  // Unlike version 1, a list shorter than PEERSLIST_FIXED is refused outright.
  if (!V2Is(p, len, PEERSLIST_FIXED, PEERSLIST)) return false;
  codec::ReadPeerArray(p, len, PEERSLIST_FIXED, &out->peers);
  return true;
}

void WritePeerInfo(const PeerInfo& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, PEER_INFO);
  codec::PutRates(b, m);
  // Health is a single byte here, at 36, after the 28 rate bytes from 8.
  b.U8(m.health);
  b.Finish();
}

bool ReadPeerInfo(const std::uint8_t* p, std::size_t len, PeerInfo* out) {
  if (!V2Is(p, len, PEER_INFO_SIZE, PEER_INFO)) return false;
  codec::GetRates(p + BODY_OFFSET, out);
  out->health = p[36];
  return true;
}

// A version-2 map must be whole inside the message.

bool WriteBlockInfo(const BlockInfo& m, std::vector<std::uint8_t>& out) {
  return WriteBody(Framing::kV2, BLOCK_INFO, m, out);
}
bool ReadBlockInfo(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                   BlockInfo* out) {
  // Whole rule: with W = 100 a BLOCK_INFO needs 12 + 13 = 25 bytes, or it is refused.
  return ReadBody(Framing::kV2, BLOCK_INFO, MapRule::kWhole, window_size, p, len, out);
}

bool WriteGetBlockData(const GetBlockData& m, std::vector<std::uint8_t>& out) {
  return WriteBody(Framing::kV2, GET_BLOCK_DATA, m, out);
}
bool ReadGetBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                      GetBlockData* out) {
  return ReadBody(Framing::kV2, GET_BLOCK_DATA, MapRule::kWhole, window_size, p, len, out);
}

bool WriteCancelBlockData(const CancelBlockData& m, std::vector<std::uint8_t>& out) {
  return WriteBody(Framing::kV2, CANCEL_BLOCK_DATA, m, out);
}
bool ReadCancelBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                         CancelBlockData* out) {
  return ReadBody(Framing::kV2, CANCEL_BLOCK_DATA, MapRule::kWhole, window_size, p, len, out);
}

void WriteGetBlockData2(const GetBlockData2& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, GET_BLOCK_DATA_2);
  // Block at 8-11, zero at 12-15, offset at 16-19; 20 bytes in all.
  b.U32(m.block);
  b.Zero(4);
  b.U32(m.offset);
  b.Finish();
}

bool ReadGetBlockData2(const std::uint8_t* p, std::size_t len, GetBlockData2* out) {
  if (!V2Is(p, len, GET_BLOCK_DATA_2_SIZE, GET_BLOCK_DATA_2)) return false;
  out->block = Get32(p + 8);
  out->offset = Get32(p + 16);
  return true;
}

void WritePutPeerMaster(const PutPeerMaster& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, PUT_PEER_MASTER);
  b.U32(m.value);
  b.Finish();
}

bool ReadPutPeerMaster(const std::uint8_t* p, std::size_t len, PutPeerMaster* out) {
  if (!V2Is(p, len, PUT_PEER_MASTER_SIZE, PUT_PEER_MASTER)) return false;
  out->value = Get32(p + 8);
  return true;
}

bool WriteBlockDataFirst(const BlockDataFirst& m, std::vector<std::uint8_t>& out) {
  return WriteBody(Framing::kV2, BLOCK_DATA_FIRST, m, out);
}
bool ReadBlockDataFirst(const std::uint8_t* p, std::size_t len, BlockDataFirst* out) {
  return ReadBody(Framing::kV2, BLOCK_DATA_FIRST, p, len, out);
}

// Form 37 has no version-1 twin: 8 bytes of its own, then the tail every
// first piece has.
bool WriteBlockDataFirst2(const BlockDataFirst2& m, std::vector<std::uint8_t>& out) {
  // Repacked into the shared tail type so the same length and payload checks and the same writer
  // serve form 37.
  const BlockDataFirstBody piece{m.block, m.size, m.queued, m.payload};
  // Checked with the tail starting at 25, before the Builder appends, so a refused piece writes
  // nothing.
  if (!codec::FirstPieceWritable(BLOCK_DATA_FIRST_2_FIXED, piece)) return false;
  Builder b = Builder::V2(out, BLOCK_DATA_FIRST_2);
  // Bytes 8-15: sequence, flags, a 16-bit value and a 32-bit value.
  b.U8(m.header_seq);
  b.U8(m.flags);
  b.U16(m.value16);
  b.U32(m.value32);
  codec::PutFirstPiece(b, piece);
  b.Finish();
  return true;
}

bool ReadBlockDataFirst2(const std::uint8_t* p, std::size_t len, BlockDataFirst2* out) {
  if (!V2Is(p, len, BLOCK_DATA_FIRST_2_FIXED, BLOCK_DATA_FIRST_2)) return false;
  BlockDataFirstBody piece;
  // The tail starts at 16. It is refused below 16 + 9 = 25 bytes or when the payload exceeds the
  // block size. No field of `out` is set before this check passes.
  if (!codec::GetFirstPiece(p, len, BODY_OFFSET + 8, &piece)) return false;
  out->header_seq = p[8];
  out->flags = p[9];
  out->value16 = Get16(p + 10);
  out->value32 = Get32(p + 12);
  out->block = piece.block;
  out->size = piece.size;
  out->queued = piece.queued;
  out->payload = piece.payload;
  return true;
}

bool WriteBlockDataNext(const BlockDataNext& m, std::vector<std::uint8_t>& out) {
  return WriteBody(Framing::kV2, BLOCK_DATA_NEXT, m, out);
}
bool ReadBlockDataNext(const std::uint8_t* p, std::size_t len, BlockDataNext* out) {
  return ReadBody(Framing::kV2, BLOCK_DATA_NEXT, p, len, out);
}

// Example: room 1000 and block 5000 give 982, or 974 for form 37. A block of 300 gives 300.
std::uint32_t FirstPiecePayload(std::uint32_t room, std::uint32_t block_size, bool form37) {
  if (room < MIN_ROOM) return 0;
  return std::min(block_size, room - (form37 ? 26u : 18u));
}

// Example: room 600 and rest 1000 give 583, the room less 17.
std::uint32_t NextPiecePayload(std::uint32_t room, std::uint32_t rest) {
  if (room < MIN_ROOM) return 0;
  return std::min(rest, room - 17u);
}

}  // namespace qeb::engine::v2
