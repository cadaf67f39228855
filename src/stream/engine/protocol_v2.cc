// Version 2 between peers: the writers (each frames one message with the
// codec and sends it with speer_send) and the piece forms 21/23 and 37/23.
#include <arpa/inet.h>

#include <cstring>

#include "stream/engine/engine_internal.h"

namespace msg = qeb::engine;
namespace v2 = qeb::engine::v2;

namespace qeb::engine::v2h {

using qeb::engine::Now;

int Send(speer_tag* tag, const std::vector<std::uint8_t>& out) {
  if (out.empty()) return 0;
  return speer_send(tag, out.data(), static_cast<int>(out.size()), 0);
}

bool LongForm(const speer_tag* tag) { return (ntohs(tag->peer.linkType) & 0x40) != 0; }

msg::StreamInfoRec InfoOf(const sphman_desc& d) {
  msg::StreamInfoRec i;
  i.stream_type = d.stream_type;
  i.bit_rate = d.bit_rate;
  i.block_size = d.block_size;
  i.block_duration = d.block_duration;
  i.header_seq = d.seq;
  i.header_flags = d.flags;
  i.window_size = d.window_size;
  i.ref_block = d.ref_block;
  i.extra1 = d.extra1;
  i.extra2 = d.extra2;
  return i;
}

int SendHeader(speer_tag* tag, const sphman_header* h, std::uint8_t type, bool ownStart,
               const speer_data* data) {
  if (h == nullptr) return 0;  // nothing to send yet
  v2::StreamHeader m;
  m.type = type;
  m.info = InfoOf(h->desc);
  if (!v2::IsWideHeaderType(type)) m.info.extra1 = m.info.extra2 = 0;
  // The receiver builds its window from the sender's current start.
  if (ownStart && data->window.size != 0) m.info.ref_block = data->window.start_block;
  m.data = h->data;
  std::vector<std::uint8_t> out;
  if (!v2::WriteStreamHeader(m, out)) return 0;
  return Send(tag, out);
}

int SendStreamHeader(speer_tag* tag, speer_data* data) {
  return SendHeader(tag, sphman_current(data->headers),
                    LongForm(tag) ? v2::STREAM_HEADER_2 : v2::STREAM_HEADER, true, data);
}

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

int SendPeerInfo(speer_tag* tag, speer_data* data) {
  std::vector<std::uint8_t> out;
  v2::WritePeerInfo(spdata_peer_info(data), out);
  return Send(tag, out);
}

int SendSimple(speer_tag* tag, void (*write)(std::vector<std::uint8_t>&)) {
  std::vector<std::uint8_t> out;
  write(out);
  return Send(tag, out);
}

int SendGetHeaderBySeq(speer_tag* tag, std::uint8_t seq) {
  std::vector<std::uint8_t> out;
  v2::WriteGetHeaderBySeq(v2::GetHeaderBySeq{seq}, out);
  return Send(tag, out);
}

namespace {

bool BuildShort(std::vector<std::uint8_t>& out, const put_block_data_info& info, bool first,
                std::uint32_t offset, std::span<const std::uint8_t> payload,
                std::uint8_t queued) {
  if (first) {
    return v2::WriteBlockDataFirst(v2::BlockDataFirst{info.block, info.size, queued, payload},
                                   out);
  }
  return v2::WriteBlockDataNext(v2::BlockDataNext{info.block, offset, queued, payload}, out);
}

bool BuildLong(std::vector<std::uint8_t>& out, const put_block_data_info& info, bool first,
               std::uint32_t offset, std::span<const std::uint8_t> payload,
               std::uint8_t queued) {
  if (first) {
    v2::BlockDataFirst2 m;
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
const speer_piece_form kShortForm{v2::MIN_ROOM, 18, 17, kPieceMode, BuildShort};
const speer_piece_form kLongForm{v2::MIN_ROOM, 26, 17, kPieceMode, BuildLong};

}  // namespace

}  // namespace qeb::engine::v2h

namespace v2h = qeb::engine::v2h;

int qeb_sndqueBlock_send2(speer_tag* tag, speer_data* data, put_block_data_info* info) {
  return speer_send_piece(tag, data, info, v2h::kShortForm);
}

int qeb_sndqueBlock_send21(speer_tag* tag, speer_data* data, put_block_data_info* info) {
  return speer_send_piece(tag, data, info, v2h::kLongForm);
}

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
  v2::WriteBlockDataFirst(m, out);
  return v2h::Send(tag, out);
}

int qeb_msg_get_block_data2(speer_tag* tag, speer_data* data) {
  spbuf_window& w = data->window;
  spbuf_peer& p = tag->req;
  if (w.size == 0 || p.request.size() != w.size) return 0;
  int result = 0;
  std::uint32_t marks = 0;
  for (std::uint32_t o = 0; o < w.size; ++o) {
    if ((p.request[o] & SPBUF_MAP_PRESENT) == 0) continue;
    const std::uint32_t block = p.request_start + o;
    // Part of it already here: a resume request, where the peer can take one.
    if (tag->peerConnectVersion > 2 && spbuf_in_window(w, block)) {
      const std::uint32_t slot = spbuf_slot(w, block);
      const spbuf_entry& e = w.entries[slot];
      if (w.received[slot] > 0 && e.data && e.block == block && w.received[slot] < e.size) {
        std::vector<std::uint8_t> out;
        v2::WriteGetBlockData2(v2::GetBlockData2{block, w.received[slot]}, out);
        int r = v2h::Send(tag, out);
        if (r < 0) result = r;
        p.request[o] = 0;
        continue;
      }
    }
    ++marks;
  }
  if (marks == 0) return result;
  v2::GetBlockData m;
  m.request_start = p.request_start;
  m.window_start = w.start_block;
  m.map.resize(spbuf_map_bytes(w.size));
  bitwise_encode(p.request.data(), 0, m.map.data(), w.size);
  std::vector<std::uint8_t> out;
  if (!v2::WriteGetBlockData(m, out)) return result;
  int r = v2h::Send(tag, out);
  return r < 0 ? r : result;
}

int qeb_msg_new_resource_header2(speer_tag* tag, speer_data* data, const sphman_header* header) {
  return v2h::SendHeader(tag, header,
                         v2h::LongForm(tag) ? v2::NEW_RESOURCE_HEADER_2 : v2::NEW_RESOURCE_HEADER,
                         false, data);
}
