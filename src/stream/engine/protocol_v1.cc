// The plain (version 1) exchange with older peers of a stream: connect
// handshake both ways, stream header, block maps, block requests and
// pieces, peer lists and peer statistics. One handler drives every such
// connection; blocks land in and leave from the shared block window
// through the version-neutral data path.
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


// The connection's last received message as speer_read left it; every reader below parses from
// this buffer.
const std::uint8_t* Body(const speer_tag* tag) { return tag->lastMessage.get(); }
// A zero or negative stored length becomes 0, so the readers fail on a short message instead of
// converting a negative int into a huge size_t.
std::size_t Length(const speer_tag* tag) {
  return tag->lastMessageLength > 0 ? static_cast<std::size_t>(tag->lastMessageLength) : 0;
}

// An empty vector means the writer produced nothing; that counts as success (0) and nothing is
// sent, otherwise speer_send's result is passed up unchanged.
int Send(speer_tag* tag, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return 0;
  return speer_send(tag, bytes.data(), static_cast<int>(bytes.size()), 0);
}

// This node as it announces itself in CONNECT and GET_STREAM_HEADER (no
// relay).
msg::PeerAddrRec OwnRec(const speer_data* data) {
  // Addresses are kept in network order and converted with ntohl here; the id is the first 8 bytes
  // of the global peer id, and the link type is the low 16 bits of linkFlags.
  msg::PeerAddrRec r;
  std::memcpy(r.id.data(), data->global->peerId, 8);
  r.external_addr = ntohl(data->externalAddr);
  r.external_port = data->announcedPort;
  r.internal_addr = ntohl(data->internalAddr);
  r.internal_port = data->listenPort;
  r.link_type = static_cast<std::uint16_t>(data->global->linkFlags & 0xFFFF);
  return r;
}

// CONNECT and GET_STREAM_HEADER share one layout and differ only in get_header: speer_msg_connect
// passes false, speer_msg_get_stream_header passes true.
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
  // Integer division: a limit of 50 asks while fewer than 25 candidates are held, and a limit of 1
  // gives 0, so it never asks.
  return queue_size(&data->candidates) < data->tuning.candidateLimit / 2;
}

std::int32_t ConnectionCount(const speer_data* data) { return queue_size(&data->connections); }

// Marks an older connection of the same peer for deletion; never the one
// that is being admitted.
void MarkOlderDuplicate(speer_data* data, const speer_tag* self, const std::uint8_t* id) {
  // Only the first matching older connection is marked, and only by setting SPEER_KIND_DELETE, so
  // the list is not changed while it is walked.
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    auto* t = static_cast<speer_tag*>(e->data);
    if (t != self && std::memcmp(t->peer.id, id, 8) == 0) {
      t->kind |= SPEER_KIND_DELETE;
      return;
    }
  }
}

// Only the newest block map should wait: older BLOCK_INFO of the same
// length still in the message queue are dropped.
void DropWaitingMaps(speer_tag* tag, std::size_t length) {
  // next is read before the element is removed, so the walk can go on after queue_del.
  queue_elm* e = tag->msgQueue.head;
  while (e) {
    queue_elm* next = e->next;
    const auto* m = static_cast<const std::uint8_t*>(e->data);
    // The length test also guards the reads of bytes 2 and 3; equal length means the same window
    // size, since the map size follows it.
    if (e->size == static_cast<std::int32_t>(length) && length >= msg::MSG_HEADER_SIZE &&
        m[2] == msg::MSG_VERSION_1 && m[3] == v1::BLOCK_INFO) {
      // The stored message is freed separately before its queue element is taken out of the list.
      std::free(e->data);
      queue_del(&tag->msgQueue, e);
    }
    e = next;
  }
}

bool HasHeader(const speer_data* data) { return spdata_desc(data) != nullptr; }

// A null header sends nothing and reports 0; so does a header the writer refuses.
int SendHeader(speer_tag* tag, const speer_data* data, const sphman_header* h, std::uint8_t type,
               bool ownStart) {
  if (h == nullptr) return 0;
  v1::StreamHeader m;
  m.type = type;
  m.info = spdata_info_of(h->desc);
  // ownStart replaces the header's ref_block with our window's first block once we have a window;
  // NEW_RESOURCE_HEADER passes false and keeps the header's own value.
  if (ownStart && data->window.size != 0) m.info.ref_block = data->window.start_block;
  m.data = h->data;
  std::vector<std::uint8_t> out;
  if (!v1::WriteStreamHeader(m, out)) return 0;
  return Send(tag, out);
}

// --- Data-path steps ------------------------------------------------------

// STREAM_HEADER while the stream has none.
int AdoptFirstHeader(speer_tag* tag, speer_data* data) {
  v1::StreamHeader m;
  // Any parse failure, a header message under 28 bytes included, is reported as the no-memory
  // code.
  if (!v1::ReadStreamHeader(Body(tag), Length(tag), &m)) return SPEER_V1_NO_HEADER_MEMORY;
  int r = spdata_adopt_header(data, spdata_desc_from(m.info), m.data, tag);
  if (r >= 0) return 0;
  // A description no window can be built from is as fatal as no memory
  // for the window: this peer cannot feed us.
  return SPEER_NO_MEMORY;
}

// NEW_RESOURCE_HEADER: stored for later and passed on.
int TakeNewHeader(speer_tag* tag, speer_data* data) {
  v1::StreamHeader m;
  if (!v1::ReadStreamHeader(Body(tag), Length(tag), &m)) return SPEER_V1_NO_HEADER_MEMORY;
  // Only SPBUF_NO_MEMORY ends the connection; any other negative result from spdata_new_header is
  // ignored.
  int r = spdata_new_header(data, tag, spdata_desc_from(m.info), m.data);
  return r == SPBUF_NO_MEMORY ? SPEER_V1_NO_HEADER_MEMORY : 0;
}

int ServeRequest(speer_tag* tag, speer_data* data) {
  // Without a window the request map has no known size, so the request is ignored and the
  // connection stays up.
  const std::uint32_t W = data->window.size;
  if (W == 0) return 0;
  v1::GetBlockData m;
  // The reader takes W to know how many map bits the request carries; a message too short for them
  // is fatal.
  if (!v1::ReadGetBlockData(Body(tag), Length(tag), W, &m)) return SPEER_SHORT_MESSAGE;
  return speer_take_request(tag, data, m.request_start, m.window_start, m.map.data(),
                            m.map.size());
}

int ReceiveFirst(speer_tag* tag, speer_data* data) {
  v1::BlockDataFirst m;
  // Under 13 bytes, or more payload than the size it declares: nothing.
  if (!v1::ReadBlockDataFirst(Body(tag), Length(tag), &m)) return 0;
  spbuf_first_piece head;
  head.block = m.block;
  head.size = m.size;
  head.queued = m.queued;
  // The fixed head length of BLOCK_DATA_FIRST goes with the piece, next to the whole message
  // length, so the data path can tell head bytes from payload.
  head.head_len = v1::BLOCK_DATA_FIRST_FIXED;
  spbuf_piece r = spdata_receive_first(data, tag, head, m.payload.data(), m.payload.size(),
                                       Length(tag));
  if (r == spbuf_piece::not_available) {
    // The limit is function-static, so one trace budget is shared by every connection.
    static speer_trace_limit limit;
    speer_trace_limited(limit, "\t\tBlock UNvailable:", m.block);
  }
  // Only no_memory ends the connection; an unavailable block or any other result leaves it open.
  return r == spbuf_piece::no_memory ? SPEER_V1_NO_BLOCK_MEMORY : 0;
}

void ReceiveNext(speer_tag* tag, speer_data* data) {
  v1::BlockDataNext m;
  // A malformed BLOCK_DATA_NEXT is dropped silently; nothing here can end the connection.
  if (!v1::ReadBlockDataNext(Body(tag), Length(tag), &m)) return;
  spbuf_piece r = spdata_receive_next(data, tag, m.block, m.offset, m.payload.data(),
                                      m.payload.size(), m.queued, Length(tag));
  // Out-of-range and duplicate pieces are only traced under their own shared limits.
  if (r == spbuf_piece::out_of_range) {
    static speer_trace_limit limit;
    speer_trace_limited(limit, "\t\toffset:Block Out range:", m.block);
  }
  if (r == spbuf_piece::duplicate) {
    static speer_trace_limit limit;
    speer_trace_limited(limit, "\t\toffset:Block duplicated:", m.block);
  }
}

void CancelBlocks(speer_tag* tag, speer_data* data) {
  // Cancels are ignored without a window or when malformed, because the map size depends on W.
  const std::uint32_t W = data->window.size;
  if (W == 0) return;
  v1::CancelBlockData m;
  if (!v1::ReadCancelBlockData(Body(tag), Length(tag), W, &m)) return;
  speer_cancel_map(tag, data, m.start_block, m.map.data(), m.map.size());
}

// --- States -------------------------------------------------------------

// State 0: the admitted CONNECT of an accepted connection.
int AdmitConnect(speer_tag* tag, speer_data* data) {
  v1::Connect c;
  // The type byte at offset 3 is checked before parsing; the length test keeps that read inside
  // the message.
  if (Length(tag) < msg::MSG_HEADER_SIZE || Body(tag)[3] != v1::CONNECT ||
      !v1::ReadConnect(Body(tag), Length(tag), &c)) {
    return SPEER_UNEXPECTED;
  }
  // The network service claims only connects of this stream; anything else
  // reaching here was not meant for it.
  if (c.stream_id != data->streamId) return SPEER_V1_OTHER_STREAM;
  // A client of type 5 admits peers of link class 0x6000 past the limit below.
  bool openClass = data->global->clientType == kClientTypeOpenToClass6 &&
                   IsLinkType(c.addr.link_type, kLinkClass6);
  // With a limit of 40 and a margin of 5, connections are refused once more than 45 are counted;
  // the refused peer first gets our peers list, and a send error takes precedence over
  // SPEER_DENIED.
  std::int32_t most = data->tuning.connectionLimit + data->tuning.connectionMargin;
  if (!openClass && ConnectionCount(data) > most) {
    int r = speer_msg_put_stream_peerslist(tag, data);
    return r < 0 ? r : SPEER_DENIED;
  }
  peerAddr peer = speer_addr_from_rec(c.addr);
  // A working partner's id from another address: refused, the partner stays.
  if (speer_id_held_elsewhere(data, tag, peer.id) != nullptr) {
    SPEER_PRINT("peer id already connected from another address\n");
    return SPEER_DENIED;
  }
  MarkOlderDuplicate(data, tag, peer.id);
  tag->peer = peer;
  tag->peerVersion = c.protocol_version;
  // The state moves to accepted only after the accept was sent; a send error ends the connection.
  int r = speer_msg_accept(tag, data->streamId, v1::ACCEPT_VALUE, data->global->peerId);
  if (r < 0) return r;
  tag->state = SPEER_STATE_ACCEPTED;
  // The result of asking for more candidates is ignored; admission has already succeeded.
  if (WantsCandidates(data)) speer_msg_get_stream_peerslist(tag, data, v1::GET_PEERSLIST);
  return 0;
}

// State 1: the outgoing connect in progress. 1 once CONNECT went out.
int AwaitConnect(speer_tag* tag, speer_data* data) {
  // connect_state: negative means the socket closed, 0 means still connecting, so the handler
  // waits for a later cycle.
  int c = tag->socket->connect_state();
  if (c < 0) return SPEER_SOCKET_CLOSED;
  if (c == 0) return 0;
  tag->connected = 1;
  int r = speer_msg_connect(tag, data);
  if (r < 0) return r;
  tag->state = SPEER_STATE_CONNECTED;
  // Returning 1 lets hook_sc_all_v1 go straight on to AwaitAccept in the same call.
  return 1;
}

// Each wire record is converted to a peerAddr before the whole list is handed over at once.
void SavePeers(speer_tag* tag, speer_data* data, const v1::PeersList& list) {
  std::vector<peerAddr> peers;
  peers.reserve(list.peers.size());
  for (const auto& r : list.peers) peers.push_back(speer_addr_from_rec(r));
  save_resource_peers(tag, data, peers.data(), static_cast<int>(peers.size()));
}

// State 2: the answer to our CONNECT.
int AwaitAccept(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  int type = speer_read(tag, set, 0);
  // A non-fatal read result, such as nothing arriving yet, keeps the connection waiting in this
  // state.
  if (type < 0) return speer_read_fatal(type) ? type : 0;
  switch (type) {
    case v1::ACCEPT: {
      v1::Accept a;
      if (!v1::ReadAccept(Body(tag), Length(tag), &a)) return SPEER_UNEXPECTED;
      // Stream id 0 (or none at all, in the shortest accepts) means "the
      // one you asked for".
      if (a.has_stream_id && a.stream_id != 0 && a.stream_id != data->streamId) {
        return SPEER_V1_OTHER_STREAM;
      }
      // Only accepts longer than 12 bytes can carry the version and peer id.
      if (Length(tag) > 12) {
        // Only whole fields are taken: the peer id needs all 8 bytes.
        if (a.has_version) tag->peerVersion = a.protocol_version;
        if (a.has_peer_id) std::memcpy(tag->peer.id, a.peer_id.data(), 8);
      }
      tag->state = SPEER_STATE_ACCEPTED;
      // started is stamped only on this outgoing path; AdmitConnect does not set it.
      tag->started = Now();
      if (WantsCandidates(data)) speer_msg_get_stream_peerslist(tag, data, v1::GET_PEERSLIST);
      return 0;
    }
    // A block map that arrives ahead of the accept is stored; the state does not change.
    case v1::BLOCK_INFO:
      save_msg_exchange_block_info(tag, data);
      return 0;
    case v1::PEERSLIST: {
      v1::PeersList list;
      // While we wait for an accept, a peers list means refusal: its peers are saved, but the
      // connection still ends, and a malformed list ends it too.
      if (!v1::ReadPeersList(Body(tag), Length(tag), &list)) return SPEER_DENIED;
      // A list too short to name its stream holds no records either: it
      // is a refusal all the same.
      if (list.has_stream_id && list.stream_id != data->streamId) return SPEER_V1_OTHER_STREAM;
      SavePeers(tag, data, list);
      return SPEER_DENIED;
    }
    case v1::DENY:
      return SPEER_DENIED;
    default:
      return SPEER_UNEXPECTED;
  }
}

// State 10 before the stream has a header.
int AwaitHeader(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  int type = speer_read(tag, set, 0);
  // Non-fatal read results fall through to the timeout. With GET_STREAM_HEADER as the last send,
  // 10 seconds without STREAM_HEADER ends the connection.
  if (type < 0 && speer_read_fatal(type)) return type;
  if (type == v1::STREAM_HEADER) return AdoptFirstHeader(tag, data);
  if (Since(NowSeconds(), tag->lastSend) > SPEER_V1_HEADER_WAIT_SECONDS) return SPEER_READ_ERROR;
  return 0;
}

// State 10 with a header: maps, statistics, peers, then one message.
int Work(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  // Our map goes out only when the peer's view differs from the window, and the difference is
  // cleared only after the send succeeded.
  if (blk_diff(tag->req, data->window) != 0) {
    int r = speer_msg_exchange_block_info(tag, data, 0);
    if (r < 0) return r;
    blk_diff_clear(tag->req, data->window);
  }
  std::uint32_t now = Now();
  // Every 30000 ms the peer is asked for its statistics; a send failure is ignored.
  if (Since(now, tag->peerInfoTime) > SPEER_V1_PEER_INFO_INTERVAL) {
    tag->peerInfoTime = now;
    speer_msg_get_peer_info(tag);
  }
  // The periodic list push stamps its time even when the send fails.
  if (Since(now, tag->peersListTime) >= data->tuning.peersListInterval) {
    speer_msg_put_stream_peerslist(tag, data);
    tag->peersListTime = now;
  }
  int type = speer_read(tag, set, 0);
  if (type < 0) return speer_read_fatal(type) ? type : 0;
  switch (type) {
    case v1::GET_PEERSLIST:
      // A request inside the interval since our last list is ignored, which rate-limits peers that
      // ask often.
      if (Since(now, tag->peersListTime) >= data->tuning.peersListInterval) {
        tag->peersListTime = now;
        return speer_msg_put_stream_peerslist(tag, data);
      }
      return 0;
    case v1::PEERSLIST: {
      v1::PeersList list;
      // Here a malformed list is just dropped, unlike in AwaitAccept, where any list ends the
      // connection.
      if (v1::ReadPeersList(Body(tag), Length(tag), &list)) SavePeers(tag, data, list);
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
      // After a request is taken, the send queue is checked at once so serving can start in this
      // cycle.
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
    // Unknown message types are ignored and the connection stays up.
    default:
      return 0;
  }
}

// Pieces of a queued block: BLOCK_DATA_FIRST with the 13-byte head, then
// BLOCK_DATA_NEXT, all plain.
bool BuildPiece(std::vector<std::uint8_t>& out, const put_block_data_info& info, bool first,
                std::uint32_t offset, std::span<const std::uint8_t> payload,
                std::uint8_t queued) {
  // The first piece carries the block's total size; later pieces carry their offset within the
  // block.
  if (first) {
    return v1::WriteBlockDataFirst(v1::BlockDataFirst{info.block, info.size, queued, payload},
                                   out);
  }
  return v1::WriteBlockDataNext(v1::BlockDataNext{info.block, offset, queued, payload}, out);
}
constexpr int kPlain = 0;
// Minimum room, both fixed head sizes, the plain flag and the builder, handed together to the
// shared speer_send_piece path.
const speer_piece_form kPieceForm{v1::MIN_ROOM, v1::BLOCK_DATA_FIRST_FIXED,
                                  v1::BLOCK_DATA_NEXT_FIXED, kPlain, BuildPiece};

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

// The int argument is not used; the request names our stream and the global protocol version.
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
  m.peers = spdata_peers_list(data, tag);
  std::vector<std::uint8_t> out;
  // An empty or unwritable list sends nothing and reports success.
  if (!v1::WritePeersList(m, out)) return 0;
  return Send(tag, out);
}

int speer_msg_put_stream_header(speer_tag* tag, speer_data* data) {
  return SendHeader(tag, data, sphman_current(data->headers), v1::STREAM_HEADER, true);
}

int speer_msg_new_resource_header(speer_tag* tag, speer_data* data, const sphman_header* header) {
  // A missing or empty new header is never passed on.
  if (header == nullptr || header->data.empty()) return 0;
  return SendHeader(tag, data, header, v1::NEW_RESOURCE_HEADER, false);
}

int speer_msg_exchange_block_info(speer_tag* tag, speer_data* data, int flags) {
  const spbuf_window& w = data->window;
  if (w.size == 0) return 0;
  v1::BlockInfo m;
  m.start_block = w.start_block;
  m.map.resize(spbuf_map_bytes(w.size));
  // The originator encodes with bdbitwise_encode, so its map announces none of its blocks.
  if (data->role == SPEER_ROLE_ORIGINATOR) {
    // An originator announces no blocks of its own.
    bdbitwise_encode(w.status.data(), w.start_slot, m.map.data(), w.size, w.size);
  } else {
    // Window status is a ring, so encoding starts at start_slot so that bit 0 is start_block.
    bitwise_encode(w.status.data(), w.start_slot, m.map.data(), w.size);
  }
  std::vector<std::uint8_t> out;
  if (!v1::WriteBlockInfo(m, out)) return 0;
  // Older waiting maps are dropped before this one is sent, unless the caller passes
  // SPEER_V1_KEEP_OLD_MAPS.
  if ((flags & SPEER_V1_KEEP_OLD_MAPS) == 0) DropWaitingMaps(tag, out.size());
  return Send(tag, out);
}

int speer_msg_get_peer_info(speer_tag* tag) {
  std::vector<std::uint8_t> out;
  v1::WriteGetPeerInfo(out);
  return Send(tag, out);
}

int speer_msg_put_peer_info(speer_tag* tag, speer_data* data) {
  const msg::v2::PeerInfo figures = spdata_peer_info(data);
  v1::PeerInfo m;
  m.stream_id = data->streamId;
  m.protocol_version = data->global->protocolVersion;
  m.version_word = SPEER_VERSION;
  if (data->announcedPort != data->listenPort) m.version_word |= v1::PEER_INFO_PORT_MAPPED;
  m.connections = figures.connections;
  m.upload_rate = figures.upload_rate;
  m.download_rate = figures.download_rate;
  // The low 32 bits of the totals, in units of 64 KiB.
  m.total_uploaded = static_cast<std::uint32_t>(data->upStat.total) >> 16;
  m.total_downloaded = static_cast<std::uint32_t>(data->downStat.total) >> 16;
  m.max_upload_rate = figures.max_upload_rate;
  m.max_download_rate = figures.max_download_rate;
  m.health = figures.health;
  std::vector<std::uint8_t> out;
  v1::WritePeerInfo(m, out);
  return Send(tag, out);
}

int speer_msg_get_block_data_v1(speer_tag* tag, speer_data* data) {
  const spbuf_window& w = data->window;
  const spbuf_peer& p = tag->req;
  // A request map that does not match the window size sends nothing.
  if (w.size == 0 || p.request.size() != w.size) return 0;
  v1::GetBlockData m;
  m.request_start = p.request_start;
  m.window_start = w.start_block;
  m.map.resize(spbuf_map_bytes(w.size));
  // Unlike the window status, the request array is encoded from slot 0.
  bitwise_encode(p.request.data(), 0, m.map.data(), w.size);
  std::vector<std::uint8_t> out;
  if (!v1::WriteGetBlockData(m, out)) return 0;
  return Send(tag, out);
}

int speer_msg_put_block_data_v1(speer_tag* tag, speer_data* data, std::uint32_t block, int code) {
  std::uint32_t size = msg::BLOCK_SIZE_UNAVAILABLE;
  // Three answers: a nonzero code, or a block outside the window or not complete, is UNAVAILABLE;
  // a complete block with no data is EMPTY; a complete block with data is queued whole.
  if (code == 0 && spbuf_in_window(data, block) && spbuf_is_complete(data->window, block)) {
    const spbuf_entry& e = data->window.entries[spbuf_slot(data->window, block)];
    if (e.size != 0 && e.data) return speer_queue_block(tag, data, block, 0);
    size = msg::BLOCK_SIZE_EMPTY;
  }
  // The 13-byte answer alone: an empty block, or one that will not come.
  v1::BlockDataFirst m{block, size, static_cast<std::uint8_t>(queue_size(&tag->blockQueue)), {}};
  std::vector<std::uint8_t> out;
  v1::WriteBlockDataFirst(m, out);
  return Send(tag, out);
}

int speer_sndqueBlock_send_v1(speer_tag* tag, speer_data* data, put_block_data_info* info) {
  return speer_send_piece(tag, data, info, kPieceForm);
}

// --- Readers ----------------------------------------------------------------

int save_msg_exchange_block_info(speer_tag* tag, speer_data* data) {
  const std::uint32_t W = data->window.size;
  if (W == 0) return 0;
  v1::BlockInfo m;
  // Shorter than W / 8 + 4 bytes; map bytes past the end count as absent.
  if (!v1::ReadBlockInfo(Body(tag), Length(tag), W, &m)) return SPEER_SHORT_MESSAGE;
  return speer_store_block_map(tag, data, m.start_block, m.map.data(), m.map.size(), true);
}

int spso_msg_put_peer_status(speer_tag* tag, speer_data*) {
  v1::PeerInfo m;
  if (!v1::ReadPeerInfo(Body(tag), Length(tag), &m)) return SPEER_SHORT_MESSAGE;
  // Only the peer's two rates are kept from its statistics.
  tag->peerUploadRate = m.upload_rate;
  tag->peerDownloadRate = m.download_rate;
  return 0;
}

// --- The handler ------------------------------------------------------------

int hook_sc_all_v1(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  // The states are tested in order, so one call can advance through several: an admitted CONNECT
  // goes on through accepted to working and reads a message in the same call.
  if (tag->state == SPEER_STATE_FIRST) {
    int r = AdmitConnect(tag, data);
    if (r < 0) return r;
  }
  if (tag->state == SPEER_STATE_CONNECTING) {
    int r = AwaitConnect(tag, data);
    // 0 means still connecting and a negative value is an error; only 1 falls through to
    // AwaitAccept.
    if (r <= 0) return r;
  }
  if (tag->state == SPEER_STATE_CONNECTED) return AwaitAccept(tag, data, set);
  if (tag->state == SPEER_STATE_ACCEPTED) {
    // The header is requested once, on the move to working; its send result is ignored, and
    // AwaitHeader's timeout covers a header that never comes.
    if (!HasHeader(data)) speer_msg_get_stream_header(tag, data);
    tag->state = SPEER_STATE_WORKING;
  }
  if (tag->state != SPEER_STATE_WORKING) return 0;
  if (!HasHeader(data)) return AwaitHeader(tag, data, set);
  return Work(tag, data, set);
}
