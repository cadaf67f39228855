// The broker protocol's readers and writers: login, the originator's
// registration, peer-info reports, peers lists, the broker's answers.
#include "stream/engine/message_broker.h"

#include <cstring>

#include "stream/engine/message_internal.h"

namespace qeb::engine::v2 {

using codec::Builder;
using codec::FitsLength;
using codec::Get16;
using codec::Get32;
using codec::GetInfo;
using codec::GetRates;
using codec::PutRates;
using codec::ReadPeerArray;
using codec::V2Is;

static_assert(BD_PEER_INFO_SIZE == BODY_OFFSET + 12 + PEER_RATES_SIZE + 4);

namespace {

// Writes the 48-byte node record that GetNodeInfo reads back: stream id at offset 8, peer id at
// 12, external address and announced port at 20 and 24, internal address and listen port at 26 and
// 30, link type at 32, ten zero bytes, then protocol version at 44 and client type at 46.
void PutNodeInfo(Builder& b, const BdNodeInfo& n) {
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
// Takes the whole message pointer, not a body pointer, so the offsets match the writer; the zero
// bytes at 34 to 43 are skipped and never checked.
void GetNodeInfo(const std::uint8_t* p, BdNodeInfo* n) {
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

// Shared by the get-peers-list and quit requests, whose bodies are both just stream id and peer
// id; only the type byte tells them apart.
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

// The size check comes before the builder is created, so a refused message appends nothing to out.
bool WriteBdStartStream(const BdStartStream& m, std::vector<std::uint8_t>& out) {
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
  // The extra-data length byte sits right after node info (0 to 47), user id (48 to 55) and
  // affiliate (56 to 59).
  const std::size_t n = p[60];
  // Requires the declared extra bytes to be present; with n = 5 the message needs at least
  // BD_START_STREAM_FIXED + 5 bytes, and any bytes past that are ignored.
  if (len - BD_START_STREAM_FIXED < n) return false;
  GetNodeInfo(p, &out->node);
  std::memcpy(out->user_id.data(), p + 48, 8);
  out->affiliate = Get32(p + 56);
  out->login_extra.assign(p + BD_START_STREAM_FIXED, p + BD_START_STREAM_FIXED + n);
  return true;
}

void WriteBdSetOriginator(const BdSetOriginator& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, BD_SET_ORIGINATOR);
  PutNodeInfo(b, m.node);
  b.Info(m.info, false);
  b.U32(m.affiliate);
  b.Zero(12);
  b.Finish();
}

bool ReadBdSetOriginator(const std::uint8_t* p, std::size_t len, BdSetOriginator* out) {
  if (!V2Is(p, len, BD_SET_ORIGINATOR_SIZE, BD_SET_ORIGINATOR)) return false;
  GetNodeInfo(p, &out->node);
  // The info record fills offsets 48 to 71, so the affiliate is read at 72; the twelve trailing
  // zero bytes the writer adds are not read.
  GetInfo(p + 48, false, &out->info);
  out->affiliate = Get32(p + 72);
  return true;
}

void WriteBdPeerInfo(const BdPeerInfo& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, BD_PEER_INFO);
  b.U32(m.stream_id);
  b.Bytes(m.peer_id);
  PutRates(b, m);
  b.U8(m.health);
  b.Zero(3);
  b.Finish();
}

bool ReadBdPeerInfo(const std::uint8_t* p, std::size_t len, BdPeerInfo* out) {
  if (!V2Is(p, len, BD_PEER_INFO_SIZE, BD_PEER_INFO)) return false;
  out->stream_id = Get32(p + 8);
  std::memcpy(out->peer_id.data(), p + 12, 8);
  GetRates(p + 20, out);
  out->health = p[48];
  return true;
}

bool WriteBdPeersList(const BdPeersList& m, std::vector<std::uint8_t>& out) {
  // Checked before any bytes are written, so an oversized peers list leaves out unchanged and
  // returns false.
  if (!FitsLength(BD_PEERSLIST_FIXED + m.peers.size() * PEER_ADDR_SIZE)) return false;
  Builder b = Builder::V2(out, BD_PEERSLIST);
  b.Zero(12);
  for (const PeerAddrRec& rec : m.peers) b.Peer(rec);
  b.Finish();
  return true;
}

bool ReadBdPeersList(const std::uint8_t* p, std::size_t len, BdPeersList* out) {
  if (!V2Is(p, len, BD_PEERSLIST_FIXED, BD_PEERSLIST)) return false;
  // The twelve zero bytes after the header are skipped; records are read from BD_PEERSLIST_FIXED
  // onward.
  ReadPeerArray(p, len, BD_PEERSLIST_FIXED, &out->peers);
  return true;
}

void WriteBdAccepted(const BdAccepted& m, std::vector<std::uint8_t>& out) {
  Builder b = Builder::V2(out, BD_ACCEPTED);
  b.Zero(12);
  if (m.has_values) {
    b.U32(m.value1);
    b.U32(m.value2);
  }
  b.Finish();
}

bool ReadBdAccepted(const std::uint8_t* p, std::size_t len, BdAccepted* out) {
  if (!V2Is(p, len, BD_ACCEPTED_MIN, BD_ACCEPTED)) return false;
  // The two values are optional and detected only by length; a shorter message yields has_values
  // false and both values 0, which mirrors the writer omitting them.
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
  // The code follows twelve reserved bytes, so it is read at offset 20.
  out->code = Get32(p + 20);
  return true;
}

}  // namespace qeb::engine::v2
