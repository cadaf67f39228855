// Version 2 between peers: the writers (each frames one message with the
// codec and sends it with speer_send) and the piece forms 21/23 and 37/23.
#include <arpa/inet.h>

#include <cstring>

#include "stream/engine/engine_internal.h"

namespace msg = qeb::engine;
namespace v2 = qeb::engine::v2;

namespace qeb::engine::v2h {

using qeb::engine::Now;

// Sends one framed message. An empty buffer sends nothing and returns 0. Otherwise the result of
// speer_send is returned unchanged, and callers here treat a negative value as a failed send.
int Send(speer_tag* tag, const std::vector<std::uint8_t>& out) {
  if (out.empty()) return 0;
  return speer_send(tag, out.data(), static_cast<int>(out.size()), 0);
}

// The peer's linkType is kept in network byte order, so ntohs comes before the bit test. When bit
// 0x40 is set, the peer gets the _2 header types and the long piece form.
bool LongForm(const speer_tag* tag) { return (ntohs(tag->peer.linkType) & 0x40) != 0; }

// Shared by the stream-header, new-resource-header and header-by-seq answers. type picks the
// message. ownStart decides whether ref_block is replaced by this node's window start. data is
// only read when ownStart is true.
int SendHeader(speer_tag* tag, const sphman_header* h, std::uint8_t type, bool ownStart,
               const speer_data* data) {
  if (h == nullptr) return 0;  // nothing to send yet
  v2::StreamHeader m;
  m.type = type;
  m.info = spdata_info_of(h->desc);
  // Only the wide header types carry extra1 and extra2; for any other type both are zeroed before
  // encoding.
  if (!v2::IsWideHeaderType(type)) m.info.extra1 = m.info.extra2 = 0;
  // The receiver builds its window from the sender's current start.
  if (ownStart && data->window.size != 0) m.info.ref_block = data->window.start_block;
  m.data = h->data;
  std::vector<std::uint8_t> out;
  // If the codec cannot encode the header, nothing is sent and 0 is returned.
  if (!v2::WriteStreamHeader(m, out)) return 0;
  return Send(tag, out);
}

// Answers GET_STREAM_HEADER and the connect that asks for a header. It sends the header manager's
// current header, typed long or short by the peer's form. When this node has a window, ref_block
// is its start. With no current header, SendHeader returns 0.
int SendStreamHeader(speer_tag* tag, speer_data* data) {
  return SendHeader(tag, sphman_current(data->headers),
                    LongForm(tag) ? v2::STREAM_HEADER_2 : v2::STREAM_HEADER, true, data);
}

// peersListTime is stamped only after a successful encode but before the send. The interval checks
// in Dispatch and Working therefore hold back both requested and unsolicited lists, even when that
// send fails.
int SendPeersList(speer_tag* tag, speer_data* data) {
  v2::PeersList m;
  m.peers = spdata_peers_list(data, tag);
  std::vector<std::uint8_t> out;
  if (!v2::WritePeersList(m, out)) return 0;
  tag->peersListTime = Now();
  return Send(tag, out);
}

int SendBlockInfo(speer_tag* tag, speer_data* data) {
  const spbuf_window& w = data->window;
  if (w.size == 0) return 0;
  v2::BlockInfo m;
  m.start_block = w.start_block;
  m.map.resize(spbuf_map_bytes(w.size));
  bitwise_encode(w.status.data(), w.start_slot, m.map.data(), w.size);
  std::vector<std::uint8_t> out;
  if (!v2::WriteBlockInfo(m, out)) return 0;
  return Send(tag, out);
}

// The writer's result is not checked; if it leaves the buffer empty, Send returns 0.
int SendPeerInfo(speer_tag* tag, speer_data* data) {
  std::vector<std::uint8_t> out;
  v2::WritePeerInfo(spdata_peer_info(data), out);
  return Send(tag, out);
}

// For messages without body fields. write is a codec writer such as v2::WriteGetPeersList,
// v2::WriteGetPeerInfo or v2::WriteGetStreamHeader.
int SendSimple(speer_tag* tag, void (*write)(std::vector<std::uint8_t>&)) {
  std::vector<std::uint8_t> out;
  write(out);
  return Send(tag, out);
}

// Asks for a header by its one-byte sequence. On this side's code a peer answers GET_HEADER_BY_SEQ
// with PUT_HEADER_BY_SEQ, which Dispatch passes to spdata_new_header.
int SendGetHeaderBySeq(speer_tag* tag, std::uint8_t seq) {
  std::vector<std::uint8_t> out;
  v2::WriteGetHeaderBySeq(v2::GetHeaderBySeq{seq}, out);
  return Send(tag, out);
}

namespace {

// Short-form builder. The first piece carries the block number and its total size. Every later
// piece carries the byte offset within the block instead. Both report queued.
bool BuildShort(std::vector<std::uint8_t>& out, const put_block_data_info& info, bool first,
                std::uint32_t offset, std::span<const std::uint8_t> payload,
                std::uint8_t queued) {
  if (first) {
    return v2::WriteBlockDataFirst(v2::BlockDataFirst{info.block, info.size, queued, payload},
                                   out);
  }
  return v2::WriteBlockDataNext(v2::BlockDataNext{info.block, offset, queued, payload}, out);
}

// Long-form builder. Only the first piece differs: it adds the header sequence, the flags and the
// two values copied from the entry fields of info. Continuation pieces use the same BlockDataNext
// form as the short builder.
bool BuildLong(std::vector<std::uint8_t>& out, const put_block_data_info& info, bool first,
               std::uint32_t offset, std::span<const std::uint8_t> payload,
               std::uint8_t queued) {
  if (first) {
    v2::BlockDataFirst2 m;
    // The receiver's OnFirstPiece reads this sequence to decide whether to ask for the header with
    // GET_HEADER_BY_SEQ.
    m.header_seq = info.entryByte0;
    m.flags = info.entryByte1;
    m.value16 = info.entryValue16;
    m.value32 = info.entryValue32;
    m.block = info.block;
    m.size = info.size;
    m.queued = queued;
    m.payload = payload;
    return v2::WriteBlockDataFirst2(m, out);
  }
  return v2::WriteBlockDataNext(v2::BlockDataNext{info.block, offset, queued, payload}, out);
}

// Pieces go in protection mode 2: only their first 16 bytes enciphered.
constexpr int kPieceMode = 2;
// The two forms share MIN_ROOM, 17 and the protection mode. They differ only in 18 versus 26 and
// in their builder.
const speer_piece_form kShortForm{v2::MIN_ROOM, 18, 17, kPieceMode, BuildShort};
const speer_piece_form kLongForm{v2::MIN_ROOM, 26, 17, kPieceMode, BuildLong};

}  // namespace

}  // namespace qeb::engine::v2h

namespace v2h = qeb::engine::v2h;

// Hands the queued block to speer_send_piece with the short form, so BuildShort frames its pieces.
int qeb_sndqueBlock_send2(speer_tag* tag, speer_data* data, put_block_data_info* info) {
  return speer_send_piece(tag, data, info, v2h::kShortForm);
}

// Same as the short entry, but BuildLong frames the pieces, so first pieces carry the header
// sequence and entry values.
int qeb_sndqueBlock_send21(speer_tag* tag, speer_data* data, put_block_data_info* info) {
  return speer_send_piece(tag, data, info, v2h::kLongForm);
}

// Answers one requested block. A complete block with data, requested with code 0 and inside the
// window, is not answered here: it is queued from tag->resumeOffset. A complete block with size 0
// or no data gets BLOCK_SIZE_EMPTY. A non-zero code, a block outside the window or an incomplete
// block gets BLOCK_SIZE_UNAVAILABLE.
int qeb_msg_put_block_data2(speer_tag* tag, speer_data* data, std::uint32_t block, int code) {
  std::uint32_t size = msg::BLOCK_SIZE_UNAVAILABLE;
  if (code == 0 && spbuf_in_window(data, block) && spbuf_is_complete(data->window, block)) {
    const spbuf_entry& e = data->window.entries[spbuf_slot(data->window, block)];
    if (e.size != 0 && e.data) return speer_queue_block(tag, data, block, tag->resumeOffset);
    size = msg::BLOCK_SIZE_EMPTY;
  }
  // The 17-byte answer alone: an empty block, or one that will not come.
  v2::BlockDataFirst m{block, size,
                       static_cast<std::uint8_t>(queue_size(&tag->blockQueue)), {}};
  std::vector<std::uint8_t> out;
  // The payload is empty, and queued carries the current length of this connection's block queue.
  v2::WriteBlockDataFirst(m, out);
  return v2h::Send(tag, out);
}

// Sends this node's marked requests to the peer. Nothing is sent unless the window exists and
// tag->req.request is exactly as long as the window. A marked block that is partly received, for a
// peer whose connect version is above 2, becomes its own GET_BLOCK_DATA_2 and is unmarked. Every
// other mark stays and goes out in one GET_BLOCK_DATA bitmap.
int qeb_msg_get_block_data2(speer_tag* tag, speer_data* data) {
  spbuf_window& w = data->window;
  spbuf_peer& p = tag->req;
  if (w.size == 0 || p.request.size() != w.size) return 0;
  int result = 0;
  std::uint32_t marks = 0;
  // o indexes the request array, which starts at request_start, not at the window start. For
  // example, request_start 500 and o 3 mean block 503.
  for (std::uint32_t o = 0; o < w.size; ++o) {
    if ((p.request[o] & SPBUF_MAP_PRESENT) == 0) continue;
    const std::uint32_t block = p.request_start + o;
    // Part of it already here: a resume request, where the peer can take one.
    if (tag->peerConnectVersion > 2 && spbuf_in_window(w, block)) {
      const std::uint32_t slot = spbuf_slot(w, block);
      const spbuf_entry& e = w.entries[slot];
      // A resume needs some bytes but not all, and the slot must still hold this block. For
      // example, size 4000 with 1500 received asks from offset 1500. A slot with nothing received,
      // or one that is full, stays in the bitmap.
      if (w.received[slot] > 0 && e.data && e.block == block && w.received[slot] < e.size) {
        std::vector<std::uint8_t> out;
        v2::WriteGetBlockData2(v2::GetBlockData2{block, w.received[slot]}, out);
        int r = v2h::Send(tag, out);
        // A failed send is remembered but the loop goes on; the last failure is what gets
        // returned.
        if (r < 0) result = r;
        spbuf_note_asked(w, p, block, true);  // its continuations are now welcome
        // Clearing the mark keeps the block out of the bitmap below, so it is not asked for twice.
        p.request[o] = 0;
        continue;
      }
    }
    ++marks;
  }
  // When every mark became a resume request, no GET_BLOCK_DATA is sent.
  if (marks == 0) return result;
  v2::GetBlockData m;
  m.request_start = p.request_start;
  m.window_start = w.start_block;
  m.map.resize(spbuf_map_bytes(w.size));
  // Encoded from index 0 because request is a flat array starting at request_start. Both
  // request_start and the window start travel with the map.
  bitwise_encode(p.request.data(), 0, m.map.data(), w.size);
  std::vector<std::uint8_t> out;
  if (!v2::WriteGetBlockData(m, out)) return result;
  int r = v2h::Send(tag, out);
  // A failure of the bitmap send takes precedence over any earlier resume failure.
  return r < 0 ? r : result;
}

// Announces a new header to the peer. ownStart false keeps the header's own ref_block rather than
// the local window start.
int qeb_msg_new_resource_header2(speer_tag* tag, speer_data* data, const sphman_header* header) {
  return v2h::SendHeader(tag, header,
                         v2h::LongForm(tag) ? v2::NEW_RESOURCE_HEADER_2 : v2::NEW_RESOURCE_HEADER,
                         false, data);
}

// --- The handler ------------------------------------------------------------

namespace {

using qeb::engine::Now;
using qeb::engine::NowSeconds;
using qeb::engine::Since;

// Milliseconds between the GET_PEER_INFO requests Working sends unasked, measured with Since on
// Now() values.
constexpr std::uint32_t kGetPeerInfoMs = 30000;
// Seconds AwaitHeader waits after this side's last send, measured against NowSeconds().
constexpr std::uint32_t kHeaderWaitSeconds = 9;


// True while the candidate queue holds fewer than half of candidateLimit. With integer division, a
// limit of 40 or 41 both mean fewer than 20.
bool FewCandidates(const speer_data* data) {
  return queue_size(&data->candidates) < data->tuning.candidateLimit / 2;
}

int SendGetPeersList(speer_tag* tag) { return v2h::SendSimple(tag, v2::WriteGetPeersList); }

// getHeader asks the accepting side to push the stream header at once. The 8-byte peer id is
// copied. The stored addresses are converted with ntohl to host order. Only the low 16 bits of
// linkFlags are sent.
v2::Connect OwnConnect(const speer_data* data, bool getHeader) {
  const speer_global_data* g = data->global;
  v2::Connect c;
  c.get_header = getHeader;
  c.stream_id = data->streamId;
  std::memcpy(c.addr.id.data(), g->peerId, 8);
  c.addr.external_addr = ntohl(data->externalAddr);
  c.addr.external_port = data->announcedPort;
  c.addr.internal_addr = ntohl(data->internalAddr);
  c.addr.internal_port = data->listenPort;
  c.addr.link_type = static_cast<std::uint16_t>(g->linkFlags & 0xFFFF);
  c.protocol_version = g->protocolVersion;
  c.client_type = g->clientType;
  return c;
}

// State 0: the first message of an accepted connection, read by
// hook_sc_all. 0 when accepted (state 9), else the result to end it.
int TakeConnect(speer_tag* tag, speer_data* data) {
  const std::uint8_t* p = tag->lastMessage.get();
  const auto len = static_cast<std::size_t>(tag->lastMessageLength);
  // Fewer than 4 bytes cannot hold the type byte at offset 2 and the connect version at offset 3
  // read below.
  if (p == nullptr || len < 4) return SPEER_SHORT_MESSAGE;
  const std::uint8_t type = p[2];
  if (type != v2::CONNECT && type != v2::CONNECT_GET_HEADER) return SPEER_UNEXPECTED;
  v2::Connect c;
  if (!v2::ReadConnect(p, len, &c)) return SPEER_SHORT_MESSAGE;
  // This byte later decides whether qeb_msg_get_block_data2 sends resume requests; it sends them
  // only above 2.
  tag->peerConnectVersion = p[3];
  // The send key is derived from the connector's id before any of the checks below, so it is
  // already set when a Deny or peers list is sent.
  GenCommunicationKey(tag->sendKey, c.addr.id.data());
  // Set before the checks. On any refusal the negative result makes the caller end the connection,
  // so the state is never used.
  tag->state = SPEER_STATE_ACCEPTED;
  if (c.stream_id != data->streamId) {
    std::vector<std::uint8_t> out;
    v2::WriteDeny(v2::Deny{v2::DENY_CODE_OTHER_STREAM}, out);
    v2h::Send(tag, out);
    return SPEER_DENIED;
  }
  // Full: name the peers instead, so the connector goes elsewhere.
  if (queue_size(&data->connections) >
      data->tuning.connectionLimit + data->tuning.connectionMargin) {
    // Refusal starts only above limit plus margin. With limit 20 and margin 5, it applies once
    // more than 25 connections are queued.
    v2h::SendPeersList(tag, data);
    return SPEER_DENIED;
  }
  // Another address claiming a working partner's id: refused, the
  // partner stays. From the same address it is the partner reconnecting.
  if (speer_id_held_elsewhere(data, tag, c.addr.id.data()) != nullptr) {
    SPEER_PRINT("peer id already connected from another address\n");
    return SPEER_DENIED;
  }
  speer_mark_del_connected(data, c.addr.id.data());
  tag->peer = speer_addr_from_rec(c.addr);
  tag->peerVersion = c.protocol_version;
  tag->peerClientType = c.client_type;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  // The socket's peer name, when it can be read, replaces the external address and port the
  // connector announced.
  if (speer_peername(tag, &address, &port) == 0) {
    tag->peer.externalAddr = address;
    tag->peer.externalPort = port;
  }
  v2::Accept a;
  a.protocol_version = data->global->protocolVersion;
  a.client_type = data->global->clientType;
  std::vector<std::uint8_t> out;
  v2::WriteAccept(a, out);
  // Accept is the first reply. If it cannot be sent, the send's result ends the connection.
  int r = v2h::Send(tag, out);
  if (r < 0) {
    SPEER_PRINT("accept fail\n");
    return r;
  }
  tag->started = Now();
  if (FewCandidates(data)) SendGetPeersList(tag);
  // Honours the flag OwnConnect sets when the connector had no stream description yet.
  if (c.get_header) v2h::SendStreamHeader(tag, data);
  return 0;
}

// State 1: the outgoing connect. 1 when connected (state 2), 0 not yet, or
// the result to end it.
int FinishConnect(speer_tag* tag, speer_data* data) {
  // Negative means the connect failed. 0 means it is still pending, so the hook returns 0 and is
  // called again on a later cycle.
  int cs = tag->socket->connect_state();
  if (cs < 0) return SPEER_SOCKET_CLOSED;
  if (cs == 0) return 0;
  tag->connected = 1;
  std::vector<std::uint8_t> out;
  // Asks for the header inside the connect itself when this node has no stream description.
  v2::WriteConnect(OwnConnect(data, spdata_desc(data) == nullptr), out);
  int r = v2h::Send(tag, out);
  if (r < 0) return r;
  // Returning 1 makes hook_sc_all_v2 copy the receive key and return. The answer is read on a
  // later call in the connected state.
  tag->state = SPEER_STATE_CONNECTED;
  return 1;
}

// State 2: the answer to the connect.
int TakeAnswer(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  int type = speer_read(tag, set, 0);
  // A read that has no complete message yet returns 0 so the hook is polled again. Short messages
  // and fatal errors end the connection.
  if (type < 0) return speer_read_fatal(type) || type == SPEER_SHORT_MESSAGE ? type : 0;
  const std::uint8_t* p = tag->lastMessage.get();
  const auto len = static_cast<std::size_t>(tag->lastMessageLength);
  switch (type) {
    case v2::ACCEPT: {
      v2::Accept a;
      if (!v2::ReadAccept(p, len, &a)) return SPEER_SHORT_MESSAGE;
      tag->peerConnectVersion = a.version_byte;
      tag->peerVersion = a.protocol_version;
      tag->peerClientType = a.client_type;
      tag->state = SPEER_STATE_ACCEPTED;
      tag->started = Now();
      if (FewCandidates(data)) SendGetPeersList(tag);
      // 1 lets hook_sc_all_v2 go on to the accepted handling in the same call.
      return 1;
    }
    // A peer list in place of an accept refuses the connection. The listed addresses are handed to
    // save_resource_peers before the connection ends as denied.
    case v2::PEERSLIST: {
      v2::PeersList list;
      if (!v2::ReadPeersList(p, len, &list)) return SPEER_SHORT_MESSAGE;
      std::vector<peerAddr> peers;
      for (const auto& r : list.peers) peers.push_back(speer_addr_from_rec(r));
      save_resource_peers(tag, data, peers.data(), static_cast<int>(peers.size()));
      return SPEER_DENIED;
    }
    case v2::DENY:
      return SPEER_DENIED;
    default:
      return SPEER_UNEXPECTED;
  }
}

// State 10 before the stream has a header: only a stream header counts.
int AwaitHeader(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  int type = speer_read(tag, set, 0);
  // Once the header is adopted, the next call sees a description and goes to Working instead.
  if (type == v2::STREAM_HEADER || type == v2::STREAM_HEADER_2) {
    v2::StreamHeader h;
    if (!v2::ReadStreamHeader(tag->lastMessage.get(),
                              static_cast<std::size_t>(tag->lastMessageLength), &h)) {
      return SPEER_SHORT_MESSAGE;
    }
    int r = spdata_adopt_header(data, spdata_desc_from(h.info), h.data, tag);
    if (r < 0) return r;
    return 0;
  }
  if (speer_read_fatal(type)) return type;
  // Other messages are ignored. With no header within kHeaderWaitSeconds of the last send, the
  // connection ends with a read error.
  if (NowSeconds() - tag->lastSend > kHeaderWaitSeconds) return SPEER_READ_ERROR;
  return 0;
}

// Decodes either first-piece form into spbuf_first_piece. head_len is the fixed header length of
// the form. The whole message length len is passed on beside the payload.
int OnFirstPiece(speer_tag* tag, speer_data* data, const std::uint8_t* p, std::size_t len,
                 bool longForm) {
  spbuf_first_piece head;
  std::span<const std::uint8_t> payload;
  if (longForm) {
    v2::BlockDataFirst2 m;
    if (!v2::ReadBlockDataFirst2(p, len, &m)) return SPEER_SHORT_MESSAGE;
    head.block = m.block;
    head.size = m.size;
    head.queued = m.queued;
    head.long_form = true;
    head.seq = m.header_seq;
    head.flag = m.flags;
    head.value16 = m.value16;
    head.value32 = m.value32;
    head.head_len = v2::BLOCK_DATA_FIRST_2_FIXED;
    payload = m.payload;
  } else {
    v2::BlockDataFirst m;
    if (!v2::ReadBlockDataFirst(p, len, &m)) return SPEER_SHORT_MESSAGE;
    head.block = m.block;
    head.size = m.size;
    head.queued = m.queued;
    head.head_len = v2::BLOCK_DATA_FIRST_FIXED;
    payload = m.payload;
  }
  spbuf_piece r = spdata_receive_first(data, tag, head, payload.data(), payload.size(), len);
  // Lack of memory is reported as SPBUF_STALLED instead of 0.
  if (r == spbuf_piece::no_memory) return SPBUF_STALLED;
  // Only pieces actually stored, partial or completed, can lead to a header request.
  const bool stored = r == spbuf_piece::partial || r == spbuf_piece::completed;
  // Blocks of a header the node lacks, or holds only from a single peer:
  // ask the peer that sends them (its answer may vouch for it).
  const sphman_header* known =
      stored && head.long_form && head.seq != 0 ? sphman_get_header(data->headers, head.seq, false)
                                                : nullptr;
  // Asks only for a long-form piece with a non-zero sequence whose header is missing or not
  // vouched for. sphman_need_request must also agree at the current time.
  if (stored && head.long_form && head.seq != 0 && (known == nullptr || !known->vouched) &&
      sphman_need_request(data->headers, head.seq, Now())) {
    SPEER_PRINT("requesting header %d\n", head.seq);
    v2h::SendGetHeaderBySeq(tag, head.seq);
  }
  return 0;
}

// One message in state 10 with a header.
int Dispatch(speer_tag* tag, speer_data* data, int type) {
  const std::uint8_t* p = tag->lastMessage.get();
  const auto len = static_cast<std::size_t>(tag->lastMessageLength);
  // The local window size is passed to the map readers, which check incoming maps against it.
  const std::uint32_t W = data->window.size;
  const std::uint32_t now = Now();
  switch (type) {
    case v2::GET_STREAM_HEADER:
      return v2h::SendStreamHeader(tag, data);
    case v2::GET_PEERSLIST:
      // A requested list obeys the same interval as unasked ones; a request inside the interval
      // gets no answer.
      if (Since(now, tag->peersListTime) >= data->tuning.peersListInterval) {
        return v2h::SendPeersList(tag, data);
      }
      return 0;
    case v2::PEERSLIST: {
      v2::PeersList list;
      if (!v2::ReadPeersList(p, len, &list)) return SPEER_SHORT_MESSAGE;
      std::vector<peerAddr> peers;
      for (const auto& r : list.peers) peers.push_back(speer_addr_from_rec(r));
      // Unlike in TakeAnswer, a peer list here keeps the connection.
      return save_resource_peers(tag, data, peers.data(), static_cast<int>(peers.size()));
    }
    case v2::GET_BLOCK_INFO:
      return v2h::SendBlockInfo(tag, data);
    case v2::BLOCK_INFO: {
      v2::BlockInfo m;
      if (!v2::ReadBlockInfo(p, len, W, &m)) return SPEER_SHORT_MESSAGE;
      return speer_store_block_map(tag, data, m.start_block, m.map.data(), m.map.size());
    }
    case v2::GET_PEER_INFO:
      return v2h::SendPeerInfo(tag, data);
    case v2::PEER_INFO: {
      v2::PeerInfo m;
      if (!v2::ReadPeerInfo(p, len, &m)) return SPEER_SHORT_MESSAGE;
      tag->peerUploadRate = m.upload_rate;
      tag->peerDownloadRate = m.download_rate;
      return 0;
    }
    case v2::BLOCK_DATA_FIRST:
      return OnFirstPiece(tag, data, p, len, false);
    case v2::BLOCK_DATA_FIRST_2:
      return OnFirstPiece(tag, data, p, len, true);
    case v2::GET_BLOCK_DATA: {
      v2::GetBlockData m;
      if (!v2::ReadGetBlockData(p, len, W, &m)) return SPEER_SHORT_MESSAGE;
      int r = speer_take_request(tag, data, m.request_start, m.window_start, m.map.data(),
                                 m.map.size());
      if (r < 0) return r;
      // The send queue is checked right after the request is taken, so serving can begin in this
      // call.
      return speer_check_sndque(tag, data);
    }
    case v2::BLOCK_DATA_NEXT: {
      v2::BlockDataNext m;
      if (!v2::ReadBlockDataNext(p, len, &m)) return SPEER_SHORT_MESSAGE;
      // The result of spdata_receive_next is not used; the message always yields 0.
      spdata_receive_next(data, tag, m.block, m.offset, m.payload.data(), m.payload.size(),
                          m.queued, len);
      return 0;
    }
    case v2::NEW_RESOURCE_HEADER:
    case v2::NEW_RESOURCE_HEADER_2:
    case v2::PUT_HEADER_BY_SEQ: {
      v2::StreamHeader h;
      if (!v2::ReadStreamHeader(p, len, &h)) return SPEER_SHORT_MESSAGE;
      int r = spdata_new_header(data, tag, spdata_desc_from(h.info), h.data,
                                type == v2::PUT_HEADER_BY_SEQ);
      return r < 0 ? r : 0;
    }
    case v2::CANCEL_BLOCK_DATA: {
      v2::CancelBlockData m;
      if (!v2::ReadCancelBlockData(p, len, W, &m)) return SPEER_SHORT_MESSAGE;
      return speer_cancel_map(tag, data, m.start_block, m.map.data(), m.map.size());
    }
    case v2::GET_HEADER_BY_SEQ: {
      v2::GetHeaderBySeq m;
      if (!v2::ReadGetHeaderBySeq(p, len, &m)) return SPEER_SHORT_MESSAGE;
      const sphman_header* h = sphman_get_header(data->headers, m.seq, false);
      // An unknown sequence gets no answer.
      return h ? v2h::SendHeader(tag, h, v2::PUT_HEADER_BY_SEQ, false, data) : 0;
    }
    case v2::GET_BLOCK_DATA_2: {
      v2::GetBlockData2 m;
      if (!v2::ReadGetBlockData2(p, len, &m)) return SPEER_SHORT_MESSAGE;
      // Hands the block and the offset the peer already holds to speer_take_resume.
      return speer_take_resume(tag, data, m.block, m.offset);
    }
    default:
      return 0;  // PUT_PEER_MASTER and anything else: ignored
  }
}

int Working(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  const std::uint32_t now = Now();
  // When the local window changed since the peer was last told, a fresh BLOCK_INFO goes out and
  // the difference is cleared.
  if (blk_diff(tag->req, data->window) > 0) {
    v2h::SendBlockInfo(tag, data);
    blk_diff_clear(tag->req, data->window);
  }
  // For example, the last request at 10000 and now 40001 give 30001, which is over 30000, so
  // GET_PEER_INFO is sent.
  if (Since(now, tag->lastGetPeerInfo) > kGetPeerInfoMs) {
    tag->lastGetPeerInfo = now;
    v2h::SendSimple(tag, v2::WriteGetPeerInfo);
  }
  if (Since(now, tag->peersListTime) >= data->tuning.peersListInterval) {
    v2h::SendPeersList(tag, data);
  }
  int type = speer_read(tag, set, 0);
  // As in TakeAnswer, a read without a complete message is not an error.
  if (type < 0) return speer_read_fatal(type) || type == SPEER_SHORT_MESSAGE ? type : 0;
  int r = Dispatch(tag, data, type);
  // Positive dispatch results become 0, so RunConnections keeps calling the hook within the cycle.
  return r < 0 ? r : 0;
}

}  // namespace

// In the first state the incoming connect is taken and control falls through. While connecting,
// the hook returns after sending its own connect. In the connected state it falls through only
// once accepted. An accepted connection asks for the header if none is known, then becomes
// working. From then on each call goes to AwaitHeader or Working.
int hook_sc_all_v2(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  switch (tag->state) {
    case SPEER_STATE_FIRST: {
      int r = TakeConnect(tag, data);
      if (r < 0) return r;
      // The receive key is the node-wide communication key, copied only after the connect exchange
      // succeeded.
      std::memcpy(tag->recvKey, data->global->commKey, SPEER_KEY_SIZE);
      break;
    }
    case SPEER_STATE_CONNECTING: {
      int r = FinishConnect(tag, data);
      if (r <= 0) return r;
      std::memcpy(tag->recvKey, data->global->commKey, SPEER_KEY_SIZE);
      return 0;
    }
    case SPEER_STATE_CONNECTED: {
      int r = TakeAnswer(tag, data, set);
      if (r <= 0) return r;
      break;
    }
    default:
      break;
  }
  if (tag->state == SPEER_STATE_ACCEPTED) {
    // The header request is sent once, at this transition; AwaitHeader only waits for it.
    if (spdata_desc(data) == nullptr) v2h::SendSimple(tag, v2::WriteGetStreamHeader);
    tag->state = SPEER_STATE_WORKING;
  }
  if (spdata_desc(data) == nullptr) return AwaitHeader(tag, data, set);
  return Working(tag, data, set);
}

// An originator's connections: the same exchange.
int hook_so_all_v2(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  return hook_sc_all_v2(tag, data, set);
}
