// The plain (version 1) exchange with older peers of a stream: connect
// handshake both ways, stream header, block maps, block requests and
// pieces, peer lists and peer statistics. One handler drives every such
// connection; blocks land in and leave from the shared block window.
#include "stream/engine/protocol_v1.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream/engine/message.h"

namespace msg = qeb::engine;
namespace v1 = qeb::engine::v1;
using qeb::engine::Now;
using qeb::engine::NowSeconds;
using qeb::engine::Since;

namespace {

// Client type that admits link class 0x6000 peers beyond the limit.
constexpr std::uint16_t kClientTypeOpenToClass6 = 5;
constexpr std::uint32_t kLinkClass6 = 0x6000;

bool ReadError(int r) { return r == SPEER_READ_ERROR || r == SPEER_CLOSED || r == SPEER_NO_MEMORY; }

const std::uint8_t* Body(const speer_tag* tag) { return tag->lastMessage.get(); }
std::size_t Length(const speer_tag* tag) {
  return tag->lastMessageLength > 0 ? static_cast<std::size_t>(tag->lastMessageLength) : 0;
}

int Send(speer_tag* tag, const std::vector<std::uint8_t>& bytes) {
  return speer_send(tag, bytes.data(), static_cast<int>(bytes.size()), 0);
}

peerAddr ToPeerAddr(const msg::PeerAddrRec& r) {
  peerAddr a{};
  std::memcpy(a.id, r.id.data(), 8);
  a.externalAddr = htonl(r.external_addr);
  a.externalPort = htons(r.external_port);
  a.internalAddr = htonl(r.internal_addr);
  a.internalPort = htons(r.internal_port);
  a.linkType = htons(r.link_type);
  a.relayAddr = htonl(r.relay_addr);
  a.relayPort = htons(r.relay_port);
  return a;
}

msg::PeerAddrRec ToRec(const peerAddr& a) {
  msg::PeerAddrRec r;
  std::memcpy(r.id.data(), a.id, 8);
  r.external_addr = ntohl(a.externalAddr);
  r.external_port = ntohs(a.externalPort);
  r.internal_addr = ntohl(a.internalAddr);
  r.internal_port = ntohs(a.internalPort);
  r.link_type = ntohs(a.linkType);
  r.relay_addr = ntohl(a.relayAddr);
  r.relay_port = ntohs(a.relayPort);
  return r;
}

// This node as it announces itself in CONNECT and GET_STREAM_HEADER (no
// relay).
msg::PeerAddrRec OwnRec(const speer_data* data) {
  msg::PeerAddrRec r;
  std::memcpy(r.id.data(), data->global->peerId, 8);
  r.external_addr = ntohl(data->externalAddr);
  r.external_port = data->announcedPort;
  r.internal_addr = ntohl(data->internalAddr);
  r.internal_port = data->listenPort;
  r.link_type = static_cast<std::uint16_t>(data->global->linkFlags & 0xFFFF);
  return r;
}

int ConnectLike(speer_tag* tag, speer_data* data, bool getHeader) {
  v1::Connect m;
  m.get_header = getHeader;
  m.stream_id = data->streamId;
  m.addr = OwnRec(data);
  m.protocol_version = SPEER_VERSION;
  std::vector<std::uint8_t> out;
  v1::WriteConnect(m, out);
  return Send(tag, out);
}

// Half the candidate limit: below it every new connection asks for more.
bool WantsCandidates(const speer_data* data) {
  return queue_size(&data->candidates) < data->tuning.candidateLimit / 2;
}

std::int32_t ConnectionCount(const speer_data* data) { return queue_size(&data->connections); }

// Marks an older connection of the same peer for deletion; never the one
// that is being admitted.
void MarkOlderDuplicate(speer_data* data, const speer_tag* self, const std::uint8_t* id) {
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    auto* t = static_cast<speer_tag*>(e->data);
    if (t != self && std::memcmp(t->peer.id, id, 8) == 0) {
      t->kind |= SPEER_KIND_DELETE;
      return;
    }
  }
}

// --- Data path ------------------------------------------------------------

bool HasHeader(const speer_data* data) { return data->info != nullptr; }

// --- States -------------------------------------------------------------

// State 0: the admitted CONNECT of an accepted connection.
int AdmitConnect(speer_tag* tag, speer_data* data) {
  v1::Connect c;
  if (Length(tag) < msg::MSG_HEADER_SIZE || Body(tag)[3] != v1::CONNECT ||
      !v1::ReadConnect(Body(tag), Length(tag), &c)) {
    return SPEER_UNEXPECTED;
  }
  // The network service claims only connects of this stream; anything else
  // reaching here was not meant for it.
  if (c.stream_id != data->streamId) return SPEER_V1_OTHER_STREAM;
  bool openClass = data->global->clientType == kClientTypeOpenToClass6 &&
                   IsLinkType(c.addr.link_type, kLinkClass6);
  std::int32_t most = data->tuning.connectionLimit + data->tuning.connectionMargin;
  if (!openClass && ConnectionCount(data) > most) {
    int r = speer_msg_put_stream_peerslist(tag, data);
    return r < 0 ? r : SPEER_DENIED;
  }
  peerAddr peer = ToPeerAddr(c.addr);
  MarkOlderDuplicate(data, tag, peer.id);
  tag->peer = peer;
  tag->peerVersion = c.protocol_version;
  int r = speer_msg_accept(tag, data->streamId, v1::ACCEPT_VALUE, data->global->peerId);
  if (r < 0) return r;
  tag->state = SPEER_STATE_ACCEPTED;
  if (WantsCandidates(data)) speer_msg_get_stream_peerslist(tag, data, v1::GET_PEERSLIST);
  return 0;
}

// State 1: the outgoing connect in progress. 1 once CONNECT went out.
int AwaitConnect(speer_tag* tag, speer_data* data) {
  int c = tag->socket->connect_state();
  if (c < 0) return SPEER_SOCKET_CLOSED;
  if (c == 0) return 0;
  tag->connected = 1;
  int r = speer_msg_connect(tag, data);
  if (r < 0) return r;
  tag->state = SPEER_STATE_CONNECTED;
  return 1;
}

// State 2: the answer to our CONNECT.
int AwaitAccept(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  int type = speer_read(tag, set, 0);
  if (type < 0) return ReadError(type) ? type : 0;
  switch (type) {
    case v1::ACCEPT: {
      v1::Accept a;
      if (!v1::ReadAccept(Body(tag), Length(tag), &a)) return SPEER_UNEXPECTED;
      // Stream id 0 (or none at all, in the shortest accepts) means "the
      // one you asked for".
      if (a.has_stream_id && a.stream_id != 0 && a.stream_id != data->streamId) {
        return SPEER_V1_OTHER_STREAM;
      }
      if (Length(tag) > 12) {
        // Only whole fields are taken: the peer id needs all 8 bytes.
        if (a.has_version) tag->peerVersion = a.protocol_version;
        if (a.has_peer_id) std::memcpy(tag->peer.id, a.peer_id.data(), 8);
      }
      tag->state = SPEER_STATE_ACCEPTED;
      tag->started = Now();
      if (WantsCandidates(data)) speer_msg_get_stream_peerslist(tag, data, v1::GET_PEERSLIST);
      return 0;
    }
    case v1::BLOCK_INFO:
      save_msg_exchange_block_info(tag, data);
      return 0;
    case v1::PEERSLIST: {
      v1::PeersList list;
      if (!v1::ReadPeersList(Body(tag), Length(tag), &list)) return SPEER_DENIED;
      // A list too short to name its stream holds no records either: it
      // is a refusal all the same.
      if (list.has_stream_id && list.stream_id != data->streamId) return SPEER_V1_OTHER_STREAM;
      std::vector<peerAddr> peers;
      peers.reserve(list.peers.size());
      for (const auto& r : list.peers) peers.push_back(ToPeerAddr(r));
      save_resource_peers(tag, data, peers.data(), static_cast<int>(peers.size()));
      return SPEER_DENIED;
    }
    case v1::DENY:
      return SPEER_DENIED;
    default:
      return SPEER_UNEXPECTED;
  }
}

int AdoptFirstHeader(speer_tag* tag, speer_data* data);
int TakeNewHeader(speer_tag* tag, speer_data* data);
int ServeRequest(speer_tag* tag, speer_data* data);
int ReceiveFirst(speer_tag* tag, speer_data* data);
void ReceiveNext(speer_tag* tag, speer_data* data);
void CancelBlocks(speer_tag* tag, speer_data* data);
bool MapChanged(speer_tag* tag, speer_data* data);
void MapSent(speer_tag* tag, speer_data* data);

// State 10 before the stream has a header.
int AwaitHeader(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  int type = speer_read(tag, set, 0);
  if (type < 0 && ReadError(type)) return type;
  if (type == v1::STREAM_HEADER) return AdoptFirstHeader(tag, data);
  if (Since(NowSeconds(), tag->lastSend) > SPEER_V1_HEADER_WAIT_SECONDS) return SPEER_READ_ERROR;
  return 0;
}

// State 10 with a header: maps, statistics, peers, then one message.
int Work(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  if (MapChanged(tag, data)) {
    int r = speer_msg_exchange_block_info(tag, data, 0);
    if (r < 0) return r;
    MapSent(tag, data);
  }
  std::uint32_t now = Now();
  if (Since(now, tag->peerInfoTime) > SPEER_V1_PEER_INFO_INTERVAL) {
    tag->peerInfoTime = now;
    speer_msg_get_peer_info(tag);
  }
  if (Since(now, tag->peersListTime) >= data->tuning.peersListInterval) {
    speer_msg_put_stream_peerslist(tag, data);
    tag->peersListTime = now;
  }
  int type = speer_read(tag, set, 0);
  if (type < 0) return ReadError(type) ? type : 0;
  switch (type) {
    case v1::GET_PEERSLIST:
      if (Since(now, tag->peersListTime) >= data->tuning.peersListInterval) {
        tag->peersListTime = now;
        return speer_msg_put_stream_peerslist(tag, data);
      }
      return 0;
    case v1::PEERSLIST: {
      v1::PeersList list;
      if (!v1::ReadPeersList(Body(tag), Length(tag), &list)) return 0;
      std::vector<peerAddr> peers;
      peers.reserve(list.peers.size());
      for (const auto& r : list.peers) peers.push_back(ToPeerAddr(r));
      save_resource_peers(tag, data, peers.data(), static_cast<int>(peers.size()));
      return 0;
    }
    case v1::GET_STREAM_HEADER:
      return speer_msg_put_stream_header(tag, data);
    case v1::GET_BLOCK_INFO:
      return speer_msg_exchange_block_info(tag, data, 0);
    case v1::BLOCK_INFO:
      return save_msg_exchange_block_info(tag, data);
    case v1::GET_PEER_INFO:
      return speer_msg_put_peer_info(tag, data);
    case v1::PEER_INFO:
      return spso_msg_put_peer_status(tag, data);
    case v1::NEW_RESOURCE_HEADER:
      return TakeNewHeader(tag, data);
    case v1::GET_BLOCK_DATA: {
      int r = ServeRequest(tag, data);
      if (r < 0) return r;
      return speer_check_sndque(tag, data);
    }
    case v1::BLOCK_DATA_FIRST:
      return ReceiveFirst(tag, data);
    case v1::BLOCK_DATA_NEXT:
      ReceiveNext(tag, data);
      return 0;
    case v1::CANCEL_BLOCK_DATA:
      CancelBlocks(tag, data);
      return 0;
    default:
      return 0;
  }
}

// --- Data-path steps (first cut) -------------------------------------------

int AdoptFirstHeader(speer_tag* tag, speer_data*) {
  if (Length(tag) < v1::HEADER_FIXED) return SPEER_V1_NO_HEADER_MEMORY;
  return 0;
}
int TakeNewHeader(speer_tag* tag, speer_data*) {
  if (Length(tag) < v1::HEADER_FIXED) return SPEER_V1_NO_HEADER_MEMORY;
  return 0;
}
int ServeRequest(speer_tag*, speer_data*) { return 0; }
int ReceiveFirst(speer_tag*, speer_data*) { return 0; }
void ReceiveNext(speer_tag*, speer_data*) {}
void CancelBlocks(speer_tag*, speer_data*) {}
bool MapChanged(speer_tag*, speer_data*) { return false; }
void MapSent(speer_tag*, speer_data*) {}

}  // namespace

// --- Writers ----------------------------------------------------------------

int speer_msg_connect(speer_tag* tag, speer_data* data) { return ConnectLike(tag, data, false); }

int speer_msg_get_stream_header(speer_tag* tag, speer_data* data) {
  return ConnectLike(tag, data, true);
}

int speer_msg_accept(speer_tag* tag, std::uint32_t streamId, std::uint16_t value,
                     const std::uint8_t* peerId) {
  v1::Accept m;
  m.protocol_version = SPEER_VERSION;
  m.value = value;
  m.stream_id = streamId;
  std::memcpy(m.peer_id.data(), peerId, 8);
  std::vector<std::uint8_t> out;
  v1::WriteAccept(m, out);
  return Send(tag, out);
}

int speer_msg_get_stream_peerslist(speer_tag* tag, speer_data* data, int) {
  v1::GetPeersList m;
  m.stream_id = data->streamId;
  m.protocol_version = data->global->protocolVersion;
  std::vector<std::uint8_t> out;
  v1::WriteGetPeersList(m, out);
  return Send(tag, out);
}

int speer_msg_put_stream_peerslist(speer_tag* tag, speer_data* data) {
  v1::PeersList m;
  m.stream_id = data->streamId;
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    auto* t = static_cast<speer_tag*>(e->data);
    if (t == tag || !t->connected || t->peer.externalAddr == 0) continue;
    if (IsLinkType(ntohs(t->peer.linkType), SPEER_LINK_CLASS_CACHE)) continue;
    m.peers.push_back(ToRec(t->peer));
  }
  std::vector<std::uint8_t> out;
  if (!v1::WritePeersList(m, out)) return 0;
  return Send(tag, out);
}

int speer_msg_put_stream_header(speer_tag*, speer_data* data) {
  if (!HasHeader(data)) return 0;
  return 0;
}

int speer_msg_exchange_block_info(speer_tag*, speer_data*, int) { return 0; }

int speer_msg_get_peer_info(speer_tag* tag) {
  std::vector<std::uint8_t> out;
  v1::WriteGetPeerInfo(out);
  return Send(tag, out);
}

int speer_msg_put_peer_info(speer_tag* tag, speer_data* data) {
  v1::PeerInfo m;
  m.stream_id = data->streamId;
  m.protocol_version = data->global->protocolVersion;
  m.version_word = SPEER_VERSION;
  if (data->announcedPort != data->listenPort) m.version_word |= v1::PEER_INFO_PORT_MAPPED;
  m.connections = static_cast<std::uint16_t>(ConnectionCount(data));
  m.upload_rate = data->uploadRate;
  m.download_rate = data->downloadRate;
  // The low 32 bits of the totals, in units of 64 KiB.
  m.total_uploaded = static_cast<std::uint32_t>(data->uploadTotal.load()) >> 16;
  m.total_downloaded = static_cast<std::uint32_t>(data->downloadTotal.load()) >> 16;
  m.max_upload_rate = data->global->highestRates[0];
  m.max_download_rate = data->global->highestRates[1];
  m.health = HasHeader(data) ? std::min<std::uint32_t>(spbuf_buffered_blocks(data), 100) : 0;
  std::vector<std::uint8_t> out;
  v1::WritePeerInfo(m, out);
  return Send(tag, out);
}

// --- Readers ----------------------------------------------------------------

int save_msg_exchange_block_info(speer_tag*, speer_data*) { return 0; }

int spso_msg_put_peer_status(speer_tag* tag, speer_data*) {
  v1::PeerInfo m;
  if (!v1::ReadPeerInfo(Body(tag), Length(tag), &m)) return SPEER_SHORT_MESSAGE;
  tag->peerUploadRate = m.upload_rate;
  tag->peerDownloadRate = m.download_rate;
  return 0;
}

// --- The handler ------------------------------------------------------------

int hook_sc_all_v1(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  if (tag->state == SPEER_STATE_FIRST) {
    int r = AdmitConnect(tag, data);
    if (r < 0) return r;
  }
  if (tag->state == SPEER_STATE_CONNECTING) {
    int r = AwaitConnect(tag, data);
    if (r <= 0) return r;
  }
  if (tag->state == SPEER_STATE_CONNECTED) return AwaitAccept(tag, data, set);
  if (tag->state == SPEER_STATE_ACCEPTED) {
    if (!HasHeader(data)) speer_msg_get_stream_header(tag, data);
    tag->state = SPEER_STATE_WORKING;
  }
  if (tag->state != SPEER_STATE_WORKING) return 0;
  if (!HasHeader(data)) return AwaitHeader(tag, data, set);
  return Work(tag, data, set);
}
