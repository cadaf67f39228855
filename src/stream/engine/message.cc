/*
 * Encodes and decodes the engine's wire messages for both protocol versions, plus the block-map
 * bit packing and the 13-byte prefix of stored blocks. Writers append one whole message to a byte
 * vector through Builder: it reserves a two-byte length, appends big-endian fields, then stores
 * the size. Readers check the pointer, the minimum length and the type byte before reading fixed
 * offsets from the message start. Variable payloads come back as spans into the caller's buffer,
 * so that buffer must outlive the decoded record. Version 2 puts the type at byte 2 and the
 * version at byte 3, with the body at byte 8. Version 1 swaps those two bytes and starts the body
 * at byte 4.
 */
#include "stream/engine/message.h"

#include <algorithm>
#include <cstring>

namespace qeb::engine {
namespace {

// Big-endian readers and writers over raw bytes, with no alignment needed. Example: bytes 0x01
// 0x02 read as 0x0102 = 258, and Put32(0x0A0B0C0D) writes 0A 0B 0C 0D.
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t Get24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[2]};
}
std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Builds one message at the end of `out`: the header first, fields
// appended in order, the big-endian length stored by Finish().
class Builder {
 public:
  // Version 2 header (type, version) with bytes 4-7 zero.
  static Builder V2(std::vector<std::uint8_t>& out, std::uint8_t type,
                    std::uint8_t version = MSG_VERSION_2) {
    // Bytes 0-1 are a length placeholder, byte 2 the type, byte 3 the version and bytes 4-7 zero.
    // Every version 2 reader therefore finds the first body field at offset 8.
    Builder b(out);
    b.U16(0);
    b.U8(type);
    b.U8(version);
    b.Zero(4);
    return b;
  }
  // Version 1 header (version, type).
  static Builder V1(std::vector<std::uint8_t>& out, std::uint8_t type) {
    // Four header bytes only (length, version, type), so version 1 bodies start at offset 4.
    Builder b(out);
    b.U16(0);
    b.U8(MSG_VERSION_1);
    b.U8(type);
    return b;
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
  // Writes the low 24 bits big-endian and drops the top byte of v. The block-piece writers check
  // the offset against BLOCK_PIECE_MAX_OFFSET before calling it.
  void U24(std::uint32_t v) {
    U8(static_cast<std::uint8_t>(v >> 16));
    U8(static_cast<std::uint8_t>(v >> 8));
    U8(static_cast<std::uint8_t>(v));
  }
  void Zero(std::size_t n) { out_.insert(out_.end(), n, 0); }
  // The n > 0 test lets an empty field pass a null pointer without touching it.
  void Bytes(const std::uint8_t* p, std::size_t n) {
    if (n > 0) out_.insert(out_.end(), p, p + n);
  }
  template <std::size_t N>
  void Bytes(const std::array<std::uint8_t, N>& a) {
    out_.insert(out_.end(), a.begin(), a.end());
  }
  void Span(std::span<const std::uint8_t> s) { Bytes(s.data(), s.size()); }
  // Appends one encoded peer address (PEER_ADDR_SIZE bytes) through WritePeerAddr.
  void Peer(const PeerAddrRec& rec) { WritePeerAddr(rec, out_); }

  // The stored length is the whole message, header included, measured from where this builder
  // began. Several messages can therefore be built one after another in one vector. The value is
  // cut to 16 bits; writers with variable parts call FitsLength before building.
  void Finish() {
    Put16(out_.data() + start_, static_cast<std::uint16_t>(out_.size() - start_));
  }

 private:
  // start_ is this message's offset inside out_. Finish recomputes the pointer from out_.data(),
  // so reallocations during appends do no harm. The vector must outlive the builder.
  explicit Builder(std::vector<std::uint8_t>& out) : out_(out), start_(out.size()) {}
  std::vector<std::uint8_t>& out_;
  std::size_t start_;
};

// Writers check it before creating a Builder, so a message that fails leaves `out` unchanged.
bool FitsLength(std::size_t total) { return total <= MSG_MAX_LENGTH; }

// A message passes only if the pointer is non-null, len reaches both `min` and the header size,
// and the type byte sits at `type_at`. V2Is checks byte 2 and V1Is checks byte 3.
bool HasType(const std::uint8_t* p, std::size_t len, std::size_t min, std::size_t type_at,
             std::uint8_t type) {
  return p != nullptr && len >= min && len >= MSG_HEADER_SIZE && p[type_at] == type;
}
bool V2Is(const std::uint8_t* p, std::size_t len, std::size_t min, std::uint8_t type) {
  return HasType(p, len, min, 2, type);
}
bool V1Is(const std::uint8_t* p, std::size_t len, std::size_t min, std::uint8_t type) {
  return HasType(p, len, min, 3, type);
}

// Decodes only whole records after `from`, and an empty vector when the message ends first.
// Example with 28-byte records: len 100 and from 12 give (100 - 12) / 28 = 3 peers, and the 4
// leftover bytes are ignored.
void ReadPeerArray(const std::uint8_t* p, std::size_t len, std::size_t from,
                   std::vector<PeerAddrRec>* peers) {
  peers->clear();
  if (len < from) return;
  const std::size_t n = (len - from) / PEER_ADDR_SIZE;  // whole records only
  peers->resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    ReadPeerAddr(p + from + i * PEER_ADDR_SIZE, PEER_ADDR_SIZE, &(*peers)[i]);
  }
}

// Copies the map bytes that are there and zero-fills the rest up to
// ceil(W / 8).
void TakeMap(const std::uint8_t* p, std::size_t len, std::size_t from, std::uint32_t window_size,
             std::vector<std::uint8_t>* map) {
  // The result always has the full MapBytes(window_size) bytes, whatever arrived. Example: W 100
  // wants 13 bytes; if only 5 follow `from`, bytes 5-12 stay zero. Bytes past the map are ignored.
  const std::size_t want = MapBytes(window_size);
  map->assign(want, 0);
  if (len <= from) return;
  const std::size_t have = std::min(want, len - from);
  if (have > 0) std::memcpy(map->data(), p + from, have);
}

// A 40-byte node record placed right after the 8-byte version 2 header, so GetNodeInfo reads
// message offsets 8-47. The ten zero bytes fill offsets 34-43, and GetNodeInfo skips them.
void PutNodeInfo(Builder& b, const v2::BdNodeInfo& n) {
  b.U32(n.stream_id);
  b.Bytes(n.peer_id);
  b.U32(n.external_addr);
  b.U16(n.announced_port);
  b.U32(n.internal_addr);
  b.U16(n.listen_port);
  b.U16(n.link_type);
  b.Zero(10);
  b.U16(n.protocol_version);
  b.U16(n.client_type);
}
// Takes the message start, not the body start; the offsets include the 8-byte header.
void GetNodeInfo(const std::uint8_t* p, v2::BdNodeInfo* n) {
  n->stream_id = Get32(p + 8);
  std::memcpy(n->peer_id.data(), p + 12, 8);
  n->external_addr = Get32(p + 20);
  n->announced_port = Get16(p + 24);
  n->internal_addr = Get32(p + 26);
  n->listen_port = Get16(p + 30);
  n->link_type = Get16(p + 32);
  n->protocol_version = Get16(p + 44);
  n->client_type = Get16(p + 46);
}

// The stream description is 24 bytes, or 32 when `wide` adds extra1 and extra2. GetInfo takes a
// pointer to the record itself, so its offsets start at 0.
void PutInfo(Builder& b, const StreamInfoRec& info, bool wide) {
  b.U32(info.stream_type);
  b.U32(info.bit_rate);
  b.U32(info.block_size);
  b.U32(info.block_duration);
  b.U8(info.header_seq);
  b.U8(info.header_flags);
  b.U16(info.window_size);
  b.U32(info.ref_block);
  if (wide) {
    b.U32(info.extra1);
    b.U32(info.extra2);
  }
}
void GetInfo(const std::uint8_t* p, bool wide, StreamInfoRec* out) {
  out->stream_type = Get32(p);
  out->bit_rate = Get32(p + 4);
  out->block_size = Get32(p + 8);
  out->block_duration = Get32(p + 12);
  out->header_seq = p[16];
  out->header_flags = p[17];
  out->window_size = Get16(p + 18);
  out->ref_block = Get32(p + 20);
  // A narrow record leaves both extra words zero rather than unset.
  out->extra1 = wide ? Get32(p + 24) : 0;
  out->extra2 = wide ? Get32(p + 28) : 0;
}

// A header-only version 2 message, 8 bytes long.
void WriteV2Empty(std::uint8_t type, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, type);
  b.Finish();
}

}  // namespace

// ---------------------------------------------------------------------
// Shared

bool ReadHeaderV2(const std::uint8_t* p, std::size_t len, MsgHeader* out) {
  if (p == nullptr || len < MSG_HEADER_SIZE) return false;
  // The length is copied raw, with no byte swap; type and version are single bytes.
  std::memcpy(&out->length, p, 2);  // host order, as the socket left it
  out->type = p[2];
  out->version = p[3];
  return true;
}

bool ReadHeaderV1(const std::uint8_t* p, std::size_t len, MsgHeader* out) {
  if (p == nullptr || len < MSG_HEADER_SIZE) return false;
  std::memcpy(&out->length, p, 2);
  out->version = p[2];
  out->type = p[3];
  return true;
}

bool ReadHeader(const std::uint8_t* p, std::size_t len, int protocol_flag, MsgHeader* out) {
  // protocol_flag 1 selects the version 2 layout; any other value reads the version 1 layout.
  return protocol_flag == 1 ? ReadHeaderV2(p, len, out) : ReadHeaderV1(p, len, out);
}

// Byte offsets match the packed peerAddr record: id 0-7, external 8/12, internal 14/18, link type
// 20 and relay 22/26. Multi-byte fields come out in host order.
bool ReadPeerAddr(const std::uint8_t* p, std::size_t len, PeerAddrRec* out) {
  if (p == nullptr || len < PEER_ADDR_SIZE) return false;
  std::memcpy(out->id.data(), p, 8);
  out->external_addr = Get32(p + 8);
  out->external_port = Get16(p + 12);
  out->internal_addr = Get32(p + 14);
  out->internal_port = Get16(p + 18);
  out->link_type = Get16(p + 20);
  out->relay_addr = Get32(p + 22);
  out->relay_port = Get16(p + 26);
  return true;
}

void PutPeerAddr(const PeerAddrRec& rec, std::uint8_t* p) {
  std::memcpy(p, rec.id.data(), 8);
  Put32(p + 8, rec.external_addr);
  Put16(p + 12, rec.external_port);
  Put32(p + 14, rec.internal_addr);
  Put16(p + 18, rec.internal_port);
  Put16(p + 20, rec.link_type);
  Put32(p + 22, rec.relay_addr);
  Put16(p + 26, rec.relay_port);
}

// Grows the vector by one record, then encodes in place at the old end.
void WritePeerAddr(const PeerAddrRec& rec, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + PEER_ADDR_SIZE);
  PutPeerAddr(rec, out.data() + at);
}

// p points at the description record itself, not at a message; 24 bytes are needed, or 32 when
// `wide`.
bool ReadStreamInfo(const std::uint8_t* p, std::size_t len, bool wide, StreamInfoRec* out) {
  if (p == nullptr || len < (wide ? STREAM_INFO_2_SIZE : STREAM_INFO_SIZE)) return false;
  GetInfo(p, wide, out);
  return true;
}

void WriteStreamInfo(const StreamInfoRec& info, bool wide, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  const std::size_t n = wide ? STREAM_INFO_2_SIZE : STREAM_INFO_SIZE;
  out.resize(at + n);
  std::uint8_t* p = out.data() + at;
  Put32(p, info.stream_type);
  Put32(p + 4, info.bit_rate);
  Put32(p + 8, info.block_size);
  Put32(p + 12, info.block_duration);
  p[16] = info.header_seq;
  p[17] = info.header_flags;
  Put16(p + 18, info.window_size);
  Put32(p + 20, info.ref_block);
  if (wide) {
    Put32(p + 24, info.extra1);
    Put32(p + 28, info.extra2);
  }
}

std::size_t bitwise_encode(const std::uint8_t* status, std::uint32_t start, std::uint8_t* bits,
                           std::uint32_t n) {
  return bdbitwise_encode(status, start, bits, n, 0);
}

// Bit i, least significant bit first in each byte, is set when window slot (start + i) mod n has
// 0x80 set. The last `skip` bits stay zero. Example: n 10, start 7, skip 0: bits 0-2 come from
// slots 7-9 and bits 3-9 from slots 0-6, in 2 bytes. n 0 writes nothing and returns 0. `status`
// needs n entries and `bits` needs MapBytes(n) bytes.
std::size_t bdbitwise_encode(const std::uint8_t* status, std::uint32_t start,
                             std::uint8_t* bits, std::uint32_t n, std::uint32_t skip) {
  const std::size_t bytes = MapBytes(n);
  if (bytes == 0) return 0;
  std::memset(bits, 0, bytes);
  const std::uint32_t used = skip < n ? n - skip : 0;
  for (std::uint32_t i = 0; i < used; ++i) {
    const std::uint32_t slot = static_cast<std::uint32_t>((std::uint64_t{start} + i) % n);
    if (status[slot] & 0x80) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return bytes;
}

// The inverse without any rotation: status[i] becomes 0x80 or 0 from bit i. It returns how many
// bits were set and reads ceil(n / 8) bytes.
std::uint32_t bitwise_decode(const std::uint8_t* bits, std::uint8_t* status, std::uint32_t n) {
  std::uint32_t set = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool on = (bits[i / 8] >> (i % 8)) & 1;
    status[i] = on ? 0x80 : 0;
    set += on ? 1 : 0;
  }
  return set;
}

// Lays out the 13-byte head of a stored block as a version 1 BLOCK_DATA_FIRST message, so the
// buffer can go out as is. The length is copied in host order, block and size are big-endian at 4
// and 8, and `queued` sits at 12.
void PutBlockBufferPrefix(const BlockBufferPrefix& prefix, std::uint8_t* buf) {
  std::memcpy(buf, &prefix.length, 2);  // host order
  buf[2] = MSG_VERSION_1;
  buf[3] = v1::BLOCK_DATA_FIRST;
  Put32(buf + 4, prefix.block);
  Put32(buf + 8, prefix.size);
  buf[12] = prefix.queued;
}

// Reads back what PutBlockBufferPrefix wrote; the version and type bytes are not checked.
BlockBufferPrefix GetBlockBufferPrefix(const std::uint8_t* buf) {
  BlockBufferPrefix prefix;
  std::memcpy(&prefix.length, buf, 2);
  prefix.block = Get32(buf + 4);
  prefix.size = Get32(buf + 8);
  prefix.queued = buf[12];
  return prefix;
}

// ---------------------------------------------------------------------
// Version 2

namespace v2 {

// The smallest length a version 2 message of each type may have. It returns 0 for a type it does
// not list.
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

// ---- broker ----

namespace {
// A 20-byte message: header, stream id at 8 and the 8-byte peer id at 12.
void WriteBdRequest(std::uint8_t type, const BdStreamPeer& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, type);
  b.U32(m.stream_id);
  b.Bytes(m.peer_id);
  b.Finish();
}
bool ReadBdRequest(std::uint8_t type, const std::uint8_t* p, std::size_t len,
                   BdStreamPeer* out) {
  if (!V2Is(p, len, BD_REQUEST_SIZE, type)) return false;
  out->stream_id = Get32(p + 8);
  std::memcpy(out->peer_id.data(), p + 12, 8);
  return true;
}
}  // namespace

void WriteBdGetPeersList(const BdStreamPeer& m, std::vector<std::uint8_t>& out) {
  WriteBdRequest(BD_GET_PEERSLIST, m, out);
}
void WriteQuit(const BdStreamPeer& m, std::vector<std::uint8_t>& out) {
  WriteBdRequest(QUIT, m, out);
}
bool ReadBdGetPeersList(const std::uint8_t* p, std::size_t len, BdStreamPeer* out) {
  return ReadBdRequest(BD_GET_PEERSLIST, p, len, out);
}
bool ReadQuit(const std::uint8_t* p, std::size_t len, BdStreamPeer* out) {
  return ReadBdRequest(QUIT, p, len, out);
}

bool WriteBdStartStream(const BdStartStream& m, std::vector<std::uint8_t>& out) {
  // The extra length goes out as one byte, so it is refused above BD_START_STREAM_MAX_EXTRA before
  // anything is appended.
  if (m.login_extra.size() > BD_START_STREAM_MAX_EXTRA) return false;
  Builder b = Builder::V2(out, BD_START_STREAM);
  PutNodeInfo(b, m.node);
  b.Bytes(m.user_id);
  b.U32(m.affiliate);
  b.U8(static_cast<std::uint8_t>(m.login_extra.size()));
  b.Bytes(m.login_extra.data(), m.login_extra.size());
  b.Finish();
  return true;
}

bool ReadBdStartStream(const std::uint8_t* p, std::size_t len, BdStartStream* out) {
  if (!V2Is(p, len, BD_START_STREAM_FIXED, BD_START_STREAM)) return false;
  // The count byte at 60 follows the node record (8-47), the user id (48-55) and the affiliate
  // (56-59).
  const std::size_t n = p[60];
  // V2Is already guarantees len >= BD_START_STREAM_FIXED, so the subtraction cannot wrap. A count
  // larger than the bytes that arrived fails the read.
  if (len - BD_START_STREAM_FIXED < n) return false;
  GetNodeInfo(p, &out->node);
  std::memcpy(out->user_id.data(), p + 48, 8);
  out->affiliate = Get32(p + 56);
  out->login_extra.assign(p + BD_START_STREAM_FIXED, p + BD_START_STREAM_FIXED + n);
  return true;
}

// Node record at 8-47, narrow stream description at 48-71 and affiliate at 72-75, then 12 zero
// bytes.
void WriteBdSetOriginator(const BdSetOriginator& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, BD_SET_ORIGINATOR);
  PutNodeInfo(b, m.node);
  PutInfo(b, m.info, false);
  b.U32(m.affiliate);
  b.Zero(12);
  b.Finish();
}

bool ReadBdSetOriginator(const std::uint8_t* p, std::size_t len, BdSetOriginator* out) {
  if (!V2Is(p, len, BD_SET_ORIGINATOR_SIZE, BD_SET_ORIGINATOR)) return false;
  GetNodeInfo(p, &out->node);
  GetInfo(p + 48, false, &out->info);
  out->affiliate = Get32(p + 72);
  return true;
}

// Peer id at 12, connections at 20, two zero bytes, six 32-bit rates and totals from 24 to 44, and
// health as one byte at 48.
void WriteBdPeerInfo(const BdPeerInfo& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, BD_PEER_INFO);
  b.U32(m.stream_id);
  b.Bytes(m.peer_id);
  b.U16(m.connections);
  b.Zero(2);
  b.U32(m.upload_rate);
  b.U32(m.download_rate);
  b.U32(m.total_uploaded);
  b.U32(m.total_downloaded);
  b.U32(m.max_upload_rate);
  b.U32(m.max_download_rate);
  b.U8(m.health);
  b.Zero(3);
  b.Finish();
}

bool ReadBdPeerInfo(const std::uint8_t* p, std::size_t len, BdPeerInfo* out) {
  if (!V2Is(p, len, BD_PEER_INFO_SIZE, BD_PEER_INFO)) return false;
  out->stream_id = Get32(p + 8);
  std::memcpy(out->peer_id.data(), p + 12, 8);
  out->connections = Get16(p + 20);
  out->upload_rate = Get32(p + 24);
  out->download_rate = Get32(p + 28);
  out->total_uploaded = Get32(p + 32);
  out->total_downloaded = Get32(p + 36);
  out->max_upload_rate = Get32(p + 40);
  out->max_download_rate = Get32(p + 44);
  out->health = p[48];
  return true;
}

bool WriteBdPeersList(const BdPeersList& m, std::vector<std::uint8_t>& out) {
  // The size check covers the 12 zero bytes and every record before anything is written. Records
  // start right after the 20-byte fixed part.
  if (!FitsLength(BD_PEERSLIST_FIXED + m.peers.size() * PEER_ADDR_SIZE)) return false;
  Builder b = Builder::V2(out, BD_PEERSLIST);
  b.Zero(12);
  for (const PeerAddrRec& rec : m.peers) b.Peer(rec);
  b.Finish();
  return true;
}

bool ReadBdPeersList(const std::uint8_t* p, std::size_t len, BdPeersList* out) {
  if (!V2Is(p, len, BD_PEERSLIST_FIXED, BD_PEERSLIST)) return false;
  ReadPeerArray(p, len, BD_PEERSLIST_FIXED, &out->peers);
  return true;
}

void WriteBdAccepted(const BdAccepted& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, BD_ACCEPTED);
  b.Zero(12);
  // The two values at 20 and 24 are written only when has_values is set. The reader treats a
  // message as carrying them when it reaches BD_ACCEPTED_ORIGINATOR bytes.
  if (m.has_values) {
    b.U32(m.value1);
    b.U32(m.value2);
  }
  b.Finish();
}

bool ReadBdAccepted(const std::uint8_t* p, std::size_t len, BdAccepted* out) {
  if (!V2Is(p, len, BD_ACCEPTED_MIN, BD_ACCEPTED)) return false;
  // A shorter accepted message still decodes, with both values 0 and has_values false.
  out->has_values = len >= BD_ACCEPTED_ORIGINATOR;
  out->value1 = out->has_values ? Get32(p + 20) : 0;
  out->value2 = out->has_values ? Get32(p + 24) : 0;
  return true;
}

void WriteBdDeny(const BdDeny& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, BD_DENY);
  b.Zero(12);
  b.U32(m.code);
  b.Finish();
}

bool ReadBdDeny(const std::uint8_t* p, std::size_t len, BdDeny* out) {
  if (!V2Is(p, len, BD_DENY_MIN, BD_DENY)) return false;
  out->code = Get32(p + 20);
  return true;
}

// ---- peers ----

void WriteConnect(const Connect& m, std::vector<std::uint8_t>& out) {
  // The version byte comes from the record, not the default. Layout: stream id at 8, own address
  // at 12-39, protocol version at 40 and client type at 42.
  Builder b = Builder::V2(out, m.get_header ? CONNECT_GET_HEADER : CONNECT, m.version_byte);
  b.U32(m.stream_id);
  PeerAddrRec addr = m.addr;
  addr.relay_addr = 0;  // a node announces itself without a relay
  addr.relay_port = 0;
  b.Peer(addr);
  b.U16(m.protocol_version);
  b.U16(m.client_type);
  b.Finish();
}

bool ReadConnect(const std::uint8_t* p, std::size_t len, Connect* out) {
  if (p == nullptr || len < CONNECT_SIZE) return false;
  // It accepts two types, so it checks the type by hand instead of through V2Is.
  if (p[2] != CONNECT && p[2] != CONNECT_GET_HEADER) return false;
  out->get_header = p[2] == CONNECT_GET_HEADER;
  out->version_byte = p[3];
  out->stream_id = Get32(p + 8);
  ReadPeerAddr(p + 12, PEER_ADDR_SIZE, &out->addr);
  out->protocol_version = Get16(p + 40);
  out->client_type = Get16(p + 42);
  return true;
}

void WriteAccept(const Accept& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, ACCEPT, m.version_byte);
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

void WriteGetStreamHeader(std::vector<std::uint8_t>& out) { WriteV2Empty(GET_STREAM_HEADER, out); }
void WriteGetPeersList(std::vector<std::uint8_t>& out) { WriteV2Empty(GET_PEERSLIST, out); }
void WriteGetBlockInfo(std::vector<std::uint8_t>& out) { WriteV2Empty(GET_BLOCK_INFO, out); }
void WriteGetPeerInfo(std::vector<std::uint8_t>& out) { WriteV2Empty(GET_PEER_INFO, out); }

// Only the four header-only request types are checked. Any other type returns false even when the
// bytes would match.
bool ReadRequest(const std::uint8_t* p, std::size_t len, std::uint8_t type) {
  if (type != GET_STREAM_HEADER && type != GET_PEERSLIST && type != GET_BLOCK_INFO &&
      type != GET_PEER_INFO) {
    return false;  // not a header-only request
  }
  return V2Is(p, len, REQUEST_SIZE, type);
}

// Sequence number at 8, then one zero byte.
void WriteGetHeaderBySeq(const GetHeaderBySeq& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, GET_HEADER_BY_SEQ);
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
  return type == STREAM_HEADER || type == NEW_RESOURCE_HEADER || IsWideHeaderType(type);
}
}  // namespace

// The wide header types carry the 32-byte description and the others 24. The header data follows
// the fixed part and must keep the total within FitsLength.
bool WriteStreamHeader(const StreamHeader& m, std::vector<std::uint8_t>& out) {
  if (!IsHeaderType(m.type)) return false;
  const bool wide = IsWideHeaderType(m.type);
  const std::size_t fixed = wide ? HEADER_2_FIXED : HEADER_FIXED;
  if (!FitsLength(fixed + m.data.size())) return false;
  Builder b = Builder::V2(out, m.type);
  PutInfo(b, m.info, wide);
  b.Span(m.data);
  b.Finish();
  return true;
}

bool ReadStreamHeader(const std::uint8_t* p, std::size_t len, StreamHeader* out) {
  if (p == nullptr || len < MSG_HEADER_SIZE || !IsHeaderType(p[2])) return false;
  const bool wide = IsWideHeaderType(p[2]);
  const std::size_t fixed = wide ? HEADER_2_FIXED : HEADER_FIXED;
  if (len < fixed) return false;
  out->type = p[2];
  GetInfo(p + BODY_OFFSET, wide, &out->info);
  // The data span points into p, so it is valid only while the caller's buffer is.
  out->data = std::span<const std::uint8_t>(p + fixed, len - fixed);
  return true;
}

bool WritePeersList(const PeersList& m, std::vector<std::uint8_t>& out) {
  if (!FitsLength(PEERSLIST_FIXED + m.peers.size() * PEER_ADDR_SIZE)) return false;
  Builder b = Builder::V2(out, PEERSLIST);
  for (const PeerAddrRec& rec : m.peers) b.Peer(rec);
  b.Finish();
  return true;
}

bool ReadPeersList(const std::uint8_t* p, std::size_t len, PeersList* out) {
  if (!V2Is(p, len, PEERSLIST_FIXED, PEERSLIST)) return false;
  ReadPeerArray(p, len, PEERSLIST_FIXED, &out->peers);
  return true;
}

namespace {
// A version-2 map must be whole inside the message.
bool MapFits(std::size_t len, std::size_t from, std::uint32_t window_size) {
  // Version 2 needs the whole ceil(W / 8)-byte map inside the message. A short map fails the read
  // instead of being zero-filled.
  return len >= from && len - from >= MapBytes(window_size);
}
}  // namespace

bool WriteBlockInfo(const BlockInfo& m, std::vector<std::uint8_t>& out) {
  if (!FitsLength(BLOCK_INFO_FIXED + m.map.size())) return false;
  Builder b = Builder::V2(out, BLOCK_INFO);
  b.U32(m.start_block);
  b.Bytes(m.map.data(), m.map.size());
  b.Finish();
  return true;
}

// The window size comes from the caller, because the message does not carry it.
bool ReadBlockInfo(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                   BlockInfo* out) {
  if (!V2Is(p, len, BLOCK_INFO_FIXED, BLOCK_INFO)) return false;
  if (!MapFits(len, BLOCK_INFO_FIXED, window_size)) return false;
  out->start_block = Get32(p + 8);
  TakeMap(p, len, BLOCK_INFO_FIXED, window_size, &out->map);
  return true;
}

// Connections at 8, two zero bytes, six 32-bit words from 12 to 32, and health as one byte at 36.
void WritePeerInfo(const PeerInfo& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, PEER_INFO);
  b.U16(m.connections);
  b.Zero(2);
  b.U32(m.upload_rate);
  b.U32(m.download_rate);
  b.U32(m.total_uploaded);
  b.U32(m.total_downloaded);
  b.U32(m.max_upload_rate);
  b.U32(m.max_download_rate);
  b.U8(m.health);
  b.Finish();
}

bool ReadPeerInfo(const std::uint8_t* p, std::size_t len, PeerInfo* out) {
  if (!V2Is(p, len, PEER_INFO_SIZE, PEER_INFO)) return false;
  out->connections = Get16(p + 8);
  out->upload_rate = Get32(p + 12);
  out->download_rate = Get32(p + 16);
  out->total_uploaded = Get32(p + 20);
  out->total_downloaded = Get32(p + 24);
  out->max_upload_rate = Get32(p + 28);
  out->max_download_rate = Get32(p + 32);
  out->health = p[36];
  return true;
}

// Request start at 8, window start at 12, then the map.
bool WriteGetBlockData(const GetBlockData& m, std::vector<std::uint8_t>& out) {
  if (!FitsLength(GET_BLOCK_DATA_FIXED + m.map.size())) return false;
  Builder b = Builder::V2(out, GET_BLOCK_DATA);
  b.U32(m.request_start);
  b.U32(m.window_start);
  b.Bytes(m.map.data(), m.map.size());
  b.Finish();
  return true;
}

bool ReadGetBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                      GetBlockData* out) {
  if (!V2Is(p, len, GET_BLOCK_DATA_FIXED, GET_BLOCK_DATA)) return false;
  if (!MapFits(len, GET_BLOCK_DATA_FIXED, window_size)) return false;
  out->request_start = Get32(p + 8);
  out->window_start = Get32(p + 12);
  TakeMap(p, len, GET_BLOCK_DATA_FIXED, window_size, &out->map);
  return true;
}

// Block at 8, four zero bytes, then the resume offset at 16.
void WriteGetBlockData2(const GetBlockData2& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, GET_BLOCK_DATA_2);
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

bool WriteCancelBlockData(const CancelBlockData& m, std::vector<std::uint8_t>& out) {
  if (!FitsLength(CANCEL_BLOCK_DATA_FIXED + m.map.size())) return false;
  Builder b = Builder::V2(out, CANCEL_BLOCK_DATA);
  b.U32(m.start_block);
  b.Bytes(m.map.data(), m.map.size());
  b.Finish();
  return true;
}

bool ReadCancelBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                         CancelBlockData* out) {
  if (!V2Is(p, len, CANCEL_BLOCK_DATA_FIXED, CANCEL_BLOCK_DATA)) return false;
  if (!MapFits(len, CANCEL_BLOCK_DATA_FIXED, window_size)) return false;
  out->start_block = Get32(p + 8);
  TakeMap(p, len, CANCEL_BLOCK_DATA_FIXED, window_size, &out->map);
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

namespace {
// A first piece never carries more than its block.
bool PayloadWithinSize(std::size_t payload, std::uint32_t size) { return payload <= size; }
}  // namespace

// Block at 8, declared size at 12, queued byte at 16, then payload from 17. A payload larger than
// the declared size is refused.
bool WriteBlockDataFirst(const BlockDataFirst& m, std::vector<std::uint8_t>& out) {
  if (!PayloadWithinSize(m.payload.size(), m.size)) return false;
  if (!FitsLength(BLOCK_DATA_FIRST_FIXED + m.payload.size())) return false;
  Builder b = Builder::V2(out, BLOCK_DATA_FIRST);
  b.U32(m.block);
  b.U32(m.size);
  b.U8(m.queued);
  b.Span(m.payload);
  b.Finish();
  return true;
}

bool ReadBlockDataFirst(const std::uint8_t* p, std::size_t len, BlockDataFirst* out) {
  if (!V2Is(p, len, BLOCK_DATA_FIRST_FIXED, BLOCK_DATA_FIRST)) return false;
  const std::uint32_t size = Get32(p + 12);
  // The subtraction cannot wrap because V2Is has checked the fixed length.
  if (!PayloadWithinSize(len - BLOCK_DATA_FIRST_FIXED, size)) return false;
  out->block = Get32(p + 8);
  out->size = size;
  out->queued = p[16];
  out->payload = std::span<const std::uint8_t>(p + BLOCK_DATA_FIRST_FIXED,
                                               len - BLOCK_DATA_FIRST_FIXED);
  return true;
}

// Header sequence 8, flags 9, value16 at 10, value32 at 12, block 16, size 20, queued 24, then
// payload from 25.
bool WriteBlockDataFirst2(const BlockDataFirst2& m, std::vector<std::uint8_t>& out) {
  if (!PayloadWithinSize(m.payload.size(), m.size)) return false;
  if (!FitsLength(BLOCK_DATA_FIRST_2_FIXED + m.payload.size())) return false;
  Builder b = Builder::V2(out, BLOCK_DATA_FIRST_2);
  b.U8(m.header_seq);
  b.U8(m.flags);
  b.U16(m.value16);
  b.U32(m.value32);
  b.U32(m.block);
  b.U32(m.size);
  b.U8(m.queued);
  b.Span(m.payload);
  b.Finish();
  return true;
}

bool ReadBlockDataFirst2(const std::uint8_t* p, std::size_t len, BlockDataFirst2* out) {
  if (!V2Is(p, len, BLOCK_DATA_FIRST_2_FIXED, BLOCK_DATA_FIRST_2)) return false;
  const std::uint32_t size = Get32(p + 20);
  if (!PayloadWithinSize(len - BLOCK_DATA_FIRST_2_FIXED, size)) return false;
  out->header_seq = p[8];
  out->flags = p[9];
  out->value16 = Get16(p + 10);
  out->value32 = Get32(p + 12);
  out->block = Get32(p + 16);
  out->size = size;
  out->queued = p[24];
  out->payload = std::span<const std::uint8_t>(p + BLOCK_DATA_FIRST_2_FIXED,
                                               len - BLOCK_DATA_FIRST_2_FIXED);
  return true;
}

// Block at 8, 24-bit offset at 12, queued at 15, then payload from 16.
bool WriteBlockDataNext(const BlockDataNext& m, std::vector<std::uint8_t>& out) {
  if (m.offset > BLOCK_PIECE_MAX_OFFSET) return false;
  if (!FitsLength(BLOCK_DATA_NEXT_FIXED + m.payload.size())) return false;
  Builder b = Builder::V2(out, BLOCK_DATA_NEXT);
  b.U32(m.block);
  b.U24(m.offset);
  b.U8(m.queued);
  b.Span(m.payload);
  b.Finish();
  return true;
}

// Neither offset nor payload is checked against any block size, since this message carries none.
bool ReadBlockDataNext(const std::uint8_t* p, std::size_t len, BlockDataNext* out) {
  if (!V2Is(p, len, BLOCK_DATA_NEXT_FIXED, BLOCK_DATA_NEXT)) return false;
  out->block = Get32(p + 8);
  out->offset = Get24(p + 12);
  out->queued = p[15];
  out->payload = std::span<const std::uint8_t>(p + BLOCK_DATA_NEXT_FIXED,
                                               len - BLOCK_DATA_NEXT_FIXED);
  return true;
}

// Payload bytes a first piece can carry in `room` bytes: room minus 26 with form37, otherwise
// minus 18, never more than the block. Example: room 1000 and block 5000 give 982 (974 with
// form37); block 600 gives 600. Below MIN_ROOM it returns 0.
std::uint32_t FirstPiecePayload(std::uint32_t room, std::uint32_t block_size, bool form37) {
  if (room < MIN_ROOM) return 0;
  return std::min(block_size, room - (form37 ? 26u : 18u));
}

// Example: room 1000 and rest 2000 give 983; rest 300 gives 300.
std::uint32_t NextPiecePayload(std::uint32_t room, std::uint32_t rest) {
  if (room < MIN_ROOM) return 0;
  return std::min(rest, room - 17u);
}

}  // namespace v2

// ---------------------------------------------------------------------
// Version 1

namespace v1 {

// The smallest length a version 1 message of each type may have; 0 for a type it does not list.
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
  // Stream id at 4, own address at 8-35, protocol version at 36, then 16 bytes of CONNECT_TEXT.
  // Version 1 carries no client type.
  Builder b = Builder::V1(out, m.get_header ? GET_STREAM_HEADER : CONNECT);
  b.U32(m.stream_id);
  PeerAddrRec addr = m.addr;
  addr.relay_addr = 0;  // a node announces itself without a relay
  addr.relay_port = 0;
  b.Peer(addr);
  b.U16(m.protocol_version);
  b.Bytes(reinterpret_cast<const std::uint8_t*>(CONNECT_TEXT), 16);
  b.Finish();
}

// Accepts either type, and leaves the bytes after the protocol version unread.
bool ReadConnect(const std::uint8_t* p, std::size_t len, Connect* out) {
  if (p == nullptr || len < CONNECT_MIN) return false;
  if (p[3] != CONNECT && p[3] != GET_STREAM_HEADER) return false;
  out->get_header = p[3] == GET_STREAM_HEADER;
  out->stream_id = Get32(p + 4);
  ReadPeerAddr(p + 8, PEER_ADDR_SIZE, &out->addr);
  out->protocol_version = Get16(p + 36);
  return true;
}

void WriteAccept(const Accept& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V1(out, ACCEPT);
  b.U16(m.protocol_version);
  b.U16(m.value);
  b.U32(m.stream_id);
  b.Bytes(m.peer_id);
  b.Finish();
}

// Each field is present only if the message reaches it. Version needs 6 bytes, value 8, stream id
// 12 and peer id ACCEPT_SIZE. Example: len 10 gives version and value, with stream id 0 and
// has_stream_id false.
bool ReadAccept(const std::uint8_t* p, std::size_t len, Accept* out) {
  if (!V1Is(p, len, MSG_HEADER_SIZE, ACCEPT)) return false;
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
  b.Zero(4);
  b.Finish();
}

// A 4-byte deny is still accepted, with has_code false and code 0.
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
  if (!FitsLength(PEERSLIST_FIXED + m.peers.size() * PEER_ADDR_SIZE)) return false;
  Builder b = Builder::V1(out, PEERSLIST);
  // Stream id at 4 and six zero bytes, then the records.
  b.U32(m.stream_id);
  b.Zero(6);
  for (const PeerAddrRec& rec : m.peers) b.Peer(rec);
  b.Finish();
  return true;
}

bool ReadPeersList(const std::uint8_t* p, std::size_t len, PeersList* out) {
  if (!V1Is(p, len, MSG_HEADER_SIZE, PEERSLIST)) return false;
  // The stream id is optional. Peers are read from PEERSLIST_FIXED on, and a shorter message gives
  // an empty list.
  out->has_stream_id = len >= 8;
  out->stream_id = out->has_stream_id ? Get32(p + 4) : 0;
  ReadPeerArray(p, len, PEERSLIST_FIXED, &out->peers);
  return true;
}

bool WriteStreamHeader(const StreamHeader& m, std::vector<std::uint8_t>& out) {
  if (m.type != STREAM_HEADER && m.type != NEW_RESOURCE_HEADER) return false;
  if (!FitsLength(HEADER_FIXED + m.data.size())) return false;
  Builder b = Builder::V1(out, m.type);
  PutInfo(b, m.info, false);
  b.Span(m.data);
  b.Finish();
  return true;
}

bool ReadStreamHeader(const std::uint8_t* p, std::size_t len, StreamHeader* out) {
  if (p == nullptr || len < HEADER_FIXED) return false;
  if (p[3] != STREAM_HEADER && p[3] != NEW_RESOURCE_HEADER) return false;
  out->type = p[3];
  GetInfo(p + BODY_OFFSET, false, &out->info);
  out->data = std::span<const std::uint8_t>(p + HEADER_FIXED, len - HEADER_FIXED);
  return true;
}

namespace {
void WriteV1Empty(std::uint8_t type, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V1(out, type);
  b.Finish();
}
// Version-1 maps are taken from W / 8 + 4 bytes on, once the fixed
// fields before the map are whole.
bool MapAccepted(std::size_t len, std::size_t fixed, std::uint32_t window_size) {
  // Example: W 100 needs len of at least 100 / 8 + 4 = 16 and at least `fixed`. Whatever is
  // missing of the 13-byte map is zero-filled by TakeMap.
  return len >= fixed && len >= window_size / 8 + 4;
}
}  // namespace

void WriteGetBlockInfo(std::vector<std::uint8_t>& out) { WriteV1Empty(GET_BLOCK_INFO, out); }
void WriteGetPeerInfo(std::vector<std::uint8_t>& out) { WriteV1Empty(GET_PEER_INFO, out); }

// Version 1 has only two header-only requests; any other type returns false.
bool ReadRequest(const std::uint8_t* p, std::size_t len, std::uint8_t type) {
  if (type != GET_BLOCK_INFO && type != GET_PEER_INFO) return false;  // not header-only
  return V1Is(p, len, REQUEST_SIZE, type);
}

bool WriteBlockInfo(const BlockInfo& m, std::vector<std::uint8_t>& out) {
  if (!FitsLength(BLOCK_INFO_FIXED + m.map.size())) return false;
  Builder b = Builder::V1(out, BLOCK_INFO);
  b.U32(m.start_block);
  b.Bytes(m.map.data(), m.map.size());
  b.Finish();
  return true;
}

bool ReadBlockInfo(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                   BlockInfo* out) {
  // Only the header is checked here; MapAccepted then decides whether the fixed part and map are
  // long enough. Start block at 4.
  if (!V1Is(p, len, MSG_HEADER_SIZE, BLOCK_INFO)) return false;
  if (!MapAccepted(len, BLOCK_INFO_FIXED, window_size)) return false;
  out->start_block = Get32(p + 4);
  TakeMap(p, len, BLOCK_INFO_FIXED, window_size, &out->map);
  return true;
}

// Stream id at 4, protocol at 8, version word at 10, connections at 12, two zero bytes, six 32-bit
// words from 16, and health as a 32-bit word at 40.
void WritePeerInfo(const PeerInfo& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V1(out, PEER_INFO);
  b.U32(m.stream_id);
  b.U16(m.protocol_version);
  b.U16(m.version_word);
  b.U16(m.connections);
  b.Zero(2);
  b.U32(m.upload_rate);
  b.U32(m.download_rate);
  b.U32(m.total_uploaded);
  b.U32(m.total_downloaded);
  b.U32(m.max_upload_rate);
  b.U32(m.max_download_rate);
  b.U32(m.health);
  b.Finish();
}

bool ReadPeerInfo(const std::uint8_t* p, std::size_t len, PeerInfo* out) {
  if (!V1Is(p, len, PEER_INFO_SIZE, PEER_INFO)) return false;
  out->stream_id = Get32(p + 4);
  out->protocol_version = Get16(p + 8);
  out->version_word = Get16(p + 10);
  out->connections = Get16(p + 12);
  out->upload_rate = Get32(p + 16);
  out->download_rate = Get32(p + 20);
  out->total_uploaded = Get32(p + 24);
  out->total_downloaded = Get32(p + 28);
  out->max_upload_rate = Get32(p + 32);
  out->max_download_rate = Get32(p + 36);
  out->health = Get32(p + 40);
  return true;
}

bool WriteGetBlockData(const GetBlockData& m, std::vector<std::uint8_t>& out) {
  if (!FitsLength(GET_BLOCK_DATA_FIXED + m.map.size())) return false;
  Builder b = Builder::V1(out, GET_BLOCK_DATA);
  b.U32(m.request_start);
  b.U32(m.window_start);
  b.Bytes(m.map.data(), m.map.size());
  b.Finish();
  return true;
}

bool ReadGetBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                      GetBlockData* out) {
  if (!V1Is(p, len, MSG_HEADER_SIZE, GET_BLOCK_DATA)) return false;
  if (!MapAccepted(len, GET_BLOCK_DATA_FIXED, window_size)) return false;
  out->request_start = Get32(p + 4);
  out->window_start = Get32(p + 8);
  TakeMap(p, len, GET_BLOCK_DATA_FIXED, window_size, &out->map);
  return true;
}

// Block at 4, size at 8, queued at 12, payload from 13: the same 13 bytes PutBlockBufferPrefix
// lays out in a stored block.
bool WriteBlockDataFirst(const BlockDataFirst& m, std::vector<std::uint8_t>& out) {
  if (m.payload.size() > m.size) return false;
  if (!FitsLength(BLOCK_DATA_FIRST_FIXED + m.payload.size())) return false;
  Builder b = Builder::V1(out, BLOCK_DATA_FIRST);
  b.U32(m.block);
  b.U32(m.size);
  b.U8(m.queued);
  b.Span(m.payload);
  b.Finish();
  return true;
}

bool ReadBlockDataFirst(const std::uint8_t* p, std::size_t len, BlockDataFirst* out) {
  if (!V1Is(p, len, BLOCK_DATA_FIRST_FIXED, BLOCK_DATA_FIRST)) return false;
  const std::uint32_t size = Get32(p + 8);
  // The subtraction cannot wrap, since V1Is has checked the fixed length.
  if (len - BLOCK_DATA_FIRST_FIXED > size) return false;
  out->block = Get32(p + 4);
  out->size = size;
  out->queued = p[12];
  out->payload = std::span<const std::uint8_t>(p + BLOCK_DATA_FIRST_FIXED,
                                               len - BLOCK_DATA_FIRST_FIXED);
  return true;
}

bool WriteBlockDataNext(const BlockDataNext& m, std::vector<std::uint8_t>& out) {
  if (m.offset > BLOCK_PIECE_MAX_OFFSET) return false;
  if (!FitsLength(BLOCK_DATA_NEXT_FIXED + m.payload.size())) return false;
  Builder b = Builder::V1(out, BLOCK_DATA_NEXT);
  b.U32(m.block);
  b.U24(m.offset);
  b.U8(m.queued);
  b.Span(m.payload);
  b.Finish();
  return true;
}

bool ReadBlockDataNext(const std::uint8_t* p, std::size_t len, BlockDataNext* out) {
  if (!V1Is(p, len, BLOCK_DATA_NEXT_FIXED, BLOCK_DATA_NEXT)) return false;
  out->block = Get32(p + 4);
  out->offset = Get24(p + 8);
  out->queued = p[11];
  out->payload = std::span<const std::uint8_t>(p + BLOCK_DATA_NEXT_FIXED,
                                               len - BLOCK_DATA_NEXT_FIXED);
  return true;
}

bool WriteCancelBlockData(const CancelBlockData& m, std::vector<std::uint8_t>& out) {
  if (!FitsLength(CANCEL_BLOCK_DATA_FIXED + m.map.size())) return false;
  Builder b = Builder::V1(out, CANCEL_BLOCK_DATA);
  b.U32(m.start_block);
  b.Bytes(m.map.data(), m.map.size());
  b.Finish();
  return true;
}

bool ReadCancelBlockData(const std::uint8_t* p, std::size_t len, std::uint32_t window_size,
                         CancelBlockData* out) {
  if (!V1Is(p, len, CANCEL_BLOCK_DATA_FIXED, CANCEL_BLOCK_DATA)) return false;
  // A cancel, unlike the other version 1 maps, needs the whole map after the fixed part.
  if (len - CANCEL_BLOCK_DATA_FIXED < MapBytes(window_size)) return false;
  out->start_block = Get32(p + 4);
  TakeMap(p, len, CANCEL_BLOCK_DATA_FIXED, window_size, &out->map);
  return true;
}

// Example: room 1000 and block 5000 give 987; the next-piece form gives 988 for a rest of 2000.
// Both return 0 below MIN_ROOM.
std::uint32_t FirstPiecePayload(std::uint32_t room, std::uint32_t block_size) {
  if (room < MIN_ROOM) return 0;
  return std::min(block_size, room - 13u);
}

std::uint32_t NextPiecePayload(std::uint32_t room, std::uint32_t rest) {
  if (room < MIN_ROOM) return 0;
  return std::min(rest, room - 12u);
}

// Rewrites length, version, type and queued in a buffer already laid out as a version 1 first
// piece; block and size at 4-11 stay as they are. The length written is payload +
// BLOCK_DATA_FIRST_FIXED, big-endian. A payload that would pass MSG_MAX_LENGTH returns false, and
// the buffer is left unchanged.
bool StampFirstPieceHeader(std::uint8_t* buf, std::uint32_t payload, std::uint8_t queued) {
  if (payload > MSG_MAX_LENGTH - BLOCK_DATA_FIRST_FIXED) return false;
  Put16(buf, static_cast<std::uint16_t>(payload + BLOCK_DATA_FIRST_FIXED));
  buf[2] = MSG_VERSION_1;
  buf[3] = BLOCK_DATA_FIRST;
  buf[12] = queued;
  return true;
}

}  // namespace v1

}  // namespace qeb::engine
