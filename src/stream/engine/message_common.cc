// Shared part of the message codec: headers, records, block maps, the
// block buffer prefix, and the bodies versions 2 and 1 lay out alike.
#include "stream/engine/message_common.h"

#include <algorithm>
#include <cstring>

#include "stream/engine/message_internal.h"

namespace qeb::engine {

using codec::Get16;
using codec::Get32;
using codec::GetInfo;
using codec::Put16;
using codec::Put32;

// Bytes 0-1 are copied as they lie, because the socket has already rewritten them in host order;
// the version-2 header has the type at byte 2 and the version at byte 3.
bool ReadHeaderV2(const std::uint8_t* p, std::size_t len, MsgHeader* out) {
  if (p == nullptr || len < MSG_HEADER_SIZE) return false;
  std::memcpy(&out->length, p, 2);  // host order, as the socket left it
  out->type = p[2];
  out->version = p[3];
  return true;
}

// The same as ReadHeaderV2 with bytes 2 and 3 swapped: version 1 keeps the version byte first,
// then the type.
bool ReadHeaderV1(const std::uint8_t* p, std::size_t len, MsgHeader* out) {
  if (p == nullptr || len < MSG_HEADER_SIZE) return false;
  std::memcpy(&out->length, p, 2);
  out->version = p[2];
  out->type = p[3];
  return true;
}

// Only a flag of exactly 1 selects the version-2 layout; 0 and every other value read the message
// as version 1.
bool ReadHeader(const std::uint8_t* p, std::size_t len, int protocol_flag, MsgHeader* out) {
  return protocol_flag == 1 ? ReadHeaderV2(p, len, out) : ReadHeaderV1(p, len, out);
}

// Fields are taken at fixed offsets from p, with addresses and ports turned from big-endian into
// host order; the 8 id bytes are copied unchanged.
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

// The caller must provide 28 writable bytes at p; nothing is checked here.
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

// Grows `out` by exactly 28 bytes and fills them in place, so any bytes already in `out` stay in
// front of the record.
void WritePeerAddr(const PeerAddrRec& rec, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + PEER_ADDR_SIZE);
  PutPeerAddr(rec, out.data() + at);
}

// Checks that 24 bytes (narrow) or 32 bytes (wide) are present before GetInfo reads them without a
// bound.
bool ReadStreamInfo(const std::uint8_t* p, std::size_t len, bool wide, StreamInfoRec* out) {
  if (p == nullptr || len < (wide ? STREAM_INFO_2_SIZE : STREAM_INFO_SIZE)) return false;
  GetInfo(p, wide, out);
  return true;
}

// The first 24 bytes are the same in both forms; the wide form adds extra1 and extra2 at bytes
// 24-31, and the narrow form never writes them.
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

// A plain encode is bdbitwise_encode with nothing skipped, so all n entries are mapped.
std::size_t bitwise_encode(const std::uint8_t* status, std::uint32_t start, std::uint8_t* bits,
                           std::uint32_t n) {
  return bdbitwise_encode(status, start, bits, n, 0);
}

// The whole ceil(n / 8) byte map is cleared first, so bits for skipped entries and the padding
// bits past n stay 0; for example n = 10, skip = 3 writes 2 bytes with only bits 0-6 possibly set.
std::size_t bdbitwise_encode(const std::uint8_t* status, std::uint32_t start,
                             std::uint8_t* bits, std::uint32_t n, std::uint32_t skip) {
  const std::size_t bytes = MapBytes(n);
  if (bytes == 0) return 0;
  std::memset(bits, 0, bytes);
  // A skip of n or more gives an all-zero map of full length instead of wrapping the unsigned
  // count.
  const std::uint32_t used = skip < n ? n - skip : 0;
  for (std::uint32_t i = 0; i < used; ++i) {
    // The sum is formed in 64 bits so that start + i cannot wrap before the modulo; for example n
    // = 10, start = 7, i = 5 reads status[2].
    const std::uint32_t slot = static_cast<std::uint32_t>((std::uint64_t{start} + i) % n);
    if (status[slot] & 0x80) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return bytes;
}

// Writes all n status bytes, 0x80 or 0, and reads ceil(n / 8) map bytes; the count of set bits
// lets the caller know how many entries are on without scanning again.
std::uint32_t bitwise_decode(const std::uint8_t* bits, std::uint8_t* status, std::uint32_t n) {
  std::uint32_t set = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool on = (bits[i / 8] >> (i % 8)) & 1;
    status[i] = on ? 0x80 : 0;
    set += on ? 1 : 0;
  }
  return set;
}

// The length is copied in host order, and bytes 2 and 3 are fixed to version 1 and
// BLOCK_DATA_FIRST, so the buffer reads as a version-1 first piece; block and size are written
// big-endian.
void PutBlockBufferPrefix(const BlockBufferPrefix& prefix, std::uint8_t* buf) {
  std::memcpy(buf, &prefix.length, 2);  // host order
  buf[2] = MSG_VERSION_1;
  buf[3] = v1::BLOCK_DATA_FIRST;
  Put32(buf + 4, prefix.block);
  Put32(buf + 8, prefix.size);
  buf[12] = prefix.queued;
}

// Bytes 2 and 3 are not read back, since PutBlockBufferPrefix always writes them as constants.
BlockBufferPrefix GetBlockBufferPrefix(const std::uint8_t* buf) {
  BlockBufferPrefix prefix;
  std::memcpy(&prefix.length, buf, 2);
  prefix.block = Get32(buf + 4);
  prefix.size = Get32(buf + 8);
  prefix.queued = buf[12];
  return prefix;
}


// ---------------------------------------------------------------------
// Inside the codec

namespace codec {

// The output is cleared first, so a message shorter than `from` yields an empty list and no
// failure; for example, 80 bytes from 20 gives (80 - 20) / 28 = 2 records, and the last 4 bytes
// are ignored.
void ReadPeerArray(const std::uint8_t* p, std::size_t len, std::size_t from,
                   std::vector<PeerAddrRec>* peers) {
  peers->clear();
  if (len < from) return;
  const std::size_t n = (len - from) / PEER_ADDR_SIZE;  // whole records only
  peers->resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each slice given here is exactly 28 bytes long, so ReadPeerAddr cannot refuse it and its
    // result is not checked.
    ReadPeerAddr(p + from + i * PEER_ADDR_SIZE, PEER_ADDR_SIZE, &(*peers)[i]);
  }
}

// The map always ends up exactly ceil(window_size / 8) bytes long: missing bytes stay 0 and
// surplus bytes are not copied. For example, a window of 100 with 5 bytes present gives 13 bytes,
// of which bytes 5-12 are zero.
void TakeMap(const std::uint8_t* p, std::size_t len, std::size_t from, std::uint32_t window_size,
             std::vector<std::uint8_t>* map) {
  const std::size_t want = MapBytes(window_size);
  map->assign(want, 0);
  if (len <= from) return;
  const std::size_t have = std::min(want, len - from);
  if (have > 0) std::memcpy(map->data(), p + from, have);
}

// Reads without a bound, so the caller must already have checked 24 or 32 bytes; in the narrow
// form the extras are set to 0 rather than left unchanged.
void GetInfo(const std::uint8_t* p, bool wide, StreamInfoRec* out) {
  out->stream_type = Get32(p);
  out->bit_rate = Get32(p + 4);
  out->block_size = Get32(p + 8);
  out->block_duration = Get32(p + 12);
  out->header_seq = p[16];
  out->header_flags = p[17];
  out->window_size = Get16(p + 18);
  out->ref_block = Get32(p + 20);
  out->extra1 = wide ? Get32(p + 24) : 0;
  out->extra2 = wide ? Get32(p + 28) : 0;
}

// The two zero bytes after `connections` keep the six 32-bit figures at offsets 4-27, the layout
// GetRates reads.
void PutRates(Builder& b, const PeerRates& m) {
  b.U16(m.connections);
  b.Zero(2);
  b.U32(m.upload_rate);
  b.U32(m.download_rate);
  b.U32(m.total_uploaded);
  b.U32(m.total_downloaded);
  b.U32(m.max_upload_rate);
  b.U32(m.max_download_rate);
}

// Bytes 2-3 are padding and are skipped; `at` must point at 28 readable bytes.
void GetRates(const std::uint8_t* at, PeerRates* m) {
  m->connections = Get16(at);
  m->upload_rate = Get32(at + 4);
  m->download_rate = Get32(at + 8);
  m->total_uploaded = Get32(at + 12);
  m->total_downloaded = Get32(at + 16);
  m->max_upload_rate = Get32(at + 20);
  m->max_download_rate = Get32(at + 24);
}

namespace {

// 32-bit words then a block map: the form of BLOCK_INFO, GET_BLOCK_DATA
// and CANCEL_BLOCK_DATA in both versions.
template <std::size_t N>
bool WriteWordsAndMap(Framing f, std::uint8_t type, const std::array<std::uint32_t, N>& words,
                      const std::vector<std::uint8_t>& map, Bytes& out) {
  // The size is checked before the builder is opened, so a refused message appends nothing to
  // `out`.
  if (!FitsLength(BodyOffset(f) + 4 * N + map.size())) return false;
  Builder b = Builder::Open(f, out, type);
  for (std::uint32_t w : words) b.U32(w);
  b.Bytes(map.data(), map.size());
  b.Finish();
  return true;
}

// True when the words before the map are whole and the map is there as
// far as `rule` asks; then fills the words and the map.
template <std::size_t N>
bool ReadWordsAndMap(Framing f, std::uint8_t type, MapRule rule, std::uint32_t window_size,
                     const std::uint8_t* p, std::size_t len, std::array<std::uint32_t*, N> words,
                     std::vector<std::uint8_t>* map) {
  // `fixed` covers the header and the N words; `words` holds pointers so that one template can
  // fill whichever fields each body type names.
  const std::size_t fixed = BodyOffset(f) + 4 * N;
  if (!Is(f, p, len, fixed, type)) return false;
  // kWhole asks that the whole ceil(window / 8) map follow the words; the other rule counts only
  // window_size / 8 + 4 bytes over the whole message. Either way TakeMap zero-fills whatever part
  // of the map is missing.
  const bool map_ok = rule == MapRule::kWhole ? len - fixed >= MapBytes(window_size)
                                              : len >= window_size / 8 + 4;
  if (!map_ok) return false;
  for (std::size_t i = 0; i < N; ++i) *words[i] = Get32(p + BodyOffset(f) + 4 * i);
  TakeMap(p, len, fixed, window_size, map);
  return true;
}

}  // namespace

bool WriteBody(Framing f, std::uint8_t type, const BlockInfoBody& m, Bytes& out) {
  return WriteWordsAndMap<1>(f, type, {m.start_block}, m.map, out);
}
bool WriteBody(Framing f, std::uint8_t type, const GetBlockDataBody& m, Bytes& out) {
  return WriteWordsAndMap<2>(f, type, {m.request_start, m.window_start}, m.map, out);
}
bool WriteBody(Framing f, std::uint8_t type, const CancelBlockDataBody& m, Bytes& out) {
  return WriteWordsAndMap<1>(f, type, {m.start_block}, m.map, out);
}

bool ReadBody(Framing f, std::uint8_t type, MapRule rule, std::uint32_t window_size,
              const std::uint8_t* p, std::size_t len, BlockInfoBody* out) {
  return ReadWordsAndMap<1>(f, type, rule, window_size, p, len, {&out->start_block}, &out->map);
}
bool ReadBody(Framing f, std::uint8_t type, MapRule rule, std::uint32_t window_size,
              const std::uint8_t* p, std::size_t len, GetBlockDataBody* out) {
  return ReadWordsAndMap<2>(f, type, rule, window_size, p, len,
                            {&out->request_start, &out->window_start}, &out->map);
}
bool ReadBody(Framing f, std::uint8_t type, MapRule rule, std::uint32_t window_size,
              const std::uint8_t* p, std::size_t len, CancelBlockDataBody* out) {
  return ReadWordsAndMap<1>(f, type, rule, window_size, p, len, {&out->start_block}, &out->map);
}

// The payload may not be longer than the block it belongs to; for example, a size of 0
// (BLOCK_SIZE_EMPTY) allows only an empty payload.
bool FirstPieceWritable(std::size_t fixed, const BlockDataFirstBody& m) {
  return m.payload.size() <= m.size && FitsLength(fixed + m.payload.size());
}

// The order is block, size, queued byte, payload, matching the offsets that GetFirstPiece reads at
// `at`, `at + 4` and `at + 8`.
void PutFirstPiece(Builder& b, const BlockDataFirstBody& m) {
  b.U32(m.block);
  b.U32(m.size);
  b.U8(m.queued);
  b.Span(m.payload);
}

// `at` is the body offset for the framing; the payload is everything after the fixed part and
// borrows from p.
bool GetFirstPiece(const std::uint8_t* p, std::size_t len, std::size_t at,
                   BlockDataFirstBody* out) {
  const std::size_t fixed = at + BLOCK_DATA_FIRST_BODY;
  if (len < fixed) return false;  // callers check too; the reader never trusts them
  const std::uint32_t size = Get32(p + at + 4);
  // Written as a subtraction, which cannot wrap because len >= fixed has already been checked; for
  // example, a size of 1000 with 1200 payload bytes is refused.
  if (len - fixed > size) return false;  // never more than the block
  out->block = Get32(p + at);
  out->size = size;
  out->queued = p[at + 8];
  out->payload = std::span<const std::uint8_t>(p + fixed, len - fixed);
  return true;
}

bool WriteBody(Framing f, std::uint8_t type, const BlockDataFirstBody& m, Bytes& out) {
  if (!FirstPieceWritable(BodyOffset(f) + BLOCK_DATA_FIRST_BODY, m)) return false;
  Builder b = Builder::Open(f, out, type);
  PutFirstPiece(b, m);
  b.Finish();
  return true;
}

bool ReadBody(Framing f, std::uint8_t type, const std::uint8_t* p, std::size_t len,
              BlockDataFirstBody* out) {
  if (!Is(f, p, len, BodyOffset(f) + BLOCK_DATA_FIRST_BODY, type)) return false;
  return GetFirstPiece(p, len, BodyOffset(f), out);
}

bool WriteBody(Framing f, std::uint8_t type, const BlockDataNextBody& m, Bytes& out) {
  // The offset travels in 24 bits, so 0x1000000 and above cannot be represented and are refused
  // before anything is appended.
  if (m.offset > BLOCK_PIECE_MAX_OFFSET) return false;
  if (!FitsLength(BodyOffset(f) + BLOCK_DATA_NEXT_BODY + m.payload.size())) return false;
  Builder b = Builder::Open(f, out, type);
  b.U32(m.block);
  b.U24(m.offset);
  b.U8(m.queued);
  b.Span(m.payload);
  b.Finish();
  return true;
}

bool ReadBody(Framing f, std::uint8_t type, const std::uint8_t* p, std::size_t len,
              BlockDataNextBody* out) {
  const std::size_t fixed = BodyOffset(f) + BLOCK_DATA_NEXT_BODY;
  if (!Is(f, p, len, fixed, type)) return false;
  // The fixed body is 4 bytes block, 3 bytes offset, 1 byte queued; the piece follows and is
  // borrowed, not copied.
  const std::uint8_t* body = p + BodyOffset(f);
  out->block = Get32(body);
  out->offset = Get24(body + 4);
  out->queued = body[7];
  out->payload = std::span<const std::uint8_t>(p + fixed, len - fixed);
  return true;
}

// The stream info comes first, 24 or 32 bytes according to `wide`, followed by the caller's data;
// the size is checked before anything is appended.
bool WriteHeaderBody(Framing f, std::uint8_t type, const StreamInfoRec& info, bool wide,
                     std::span<const std::uint8_t> data, Bytes& out) {
  const std::size_t fixed = BodyOffset(f) + (wide ? STREAM_INFO_2_SIZE : STREAM_INFO_SIZE);
  if (!FitsLength(fixed + data.size())) return false;
  Builder b = Builder::Open(f, out, type);
  b.Info(info, wide);
  b.Span(data);
  b.Finish();
  return true;
}

// Only the length is checked here, not the type byte; `data` is the rest of the message after the
// stream info and borrows from p.
bool ReadHeaderBody(Framing f, const std::uint8_t* p, std::size_t len, bool wide,
                    StreamInfoRec* info, std::span<const std::uint8_t>* data) {
  const std::size_t fixed = BodyOffset(f) + (wide ? STREAM_INFO_2_SIZE : STREAM_INFO_SIZE);
  if (p == nullptr || len < fixed) return false;
  GetInfo(p + BodyOffset(f), wide, info);
  *data = std::span<const std::uint8_t>(p + fixed, len - fixed);
  return true;
}

// Only a header is written, so no size check is needed and there is nothing to refuse.
void WriteEmpty(Framing f, std::uint8_t type, Bytes& out) {
  Builder b = Builder::Open(f, out, type);
  b.Finish();
}

// Requires only the header with the expected type; no body fields are read.
bool ReadEmpty(Framing f, const std::uint8_t* p, std::size_t len, std::uint8_t type) {
  return Is(f, p, len, BodyOffset(f), type);
}

}  // namespace codec

}  // namespace qeb::engine
