// The data path that both peer protocols share: adopting and storing stream
// headers, landing received pieces in the block window, serving the blocks
// peers ask for, cutting queued blocks into pieces, the statistics and the
// version dispatchers. The protocol handlers only parse and frame.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "stream/engine/engine_internal.h"

namespace msg = qeb::engine;
using qeb::engine::Now;
using qeb::engine::Now64;
using qeb::engine::NowSeconds;

namespace {

void RetakeSource(speer_data* data, speer_tag* from);

// A block became complete: the map difference counts it, an observer sees it.
void Completed(speer_data* data, speer_tag* from, std::uint32_t block) {
  RetakeSource(data, from);
  const spbuf_window& w = data->window;
  blk_diff_mark(w, spdata_peers(data, false), block);
  const auto& observe = qeb::engine::Seams().onBlock;
  if (observe) {
    const spbuf_entry& e = w.entries[spbuf_slot(w, block)];
    if (e.data) {
      observe(block, std::span<const std::uint8_t>(e.data->payload(), e.size));
    } else {
      observe(block, {});
    }
  }
}

constexpr std::uint16_t kLinkClassMask = 0x7000;
constexpr std::uint16_t kLinkClassCache = 0x4000;

// Removes the records `drop` names from the block send queue; a record in
// the middle of being sent stays unless `evenSending`.
template <class Pred>
int RemoveQueued(speer_tag* tag, Pred drop, bool evenSending) {
  int n = 0;
  queue_elm* e = tag->blockQueue.head;
  while (e) {
    queue_elm* next = e->next;
    auto* info = static_cast<put_block_data_info*>(e->data);
    if ((evenSending || info->offset == 0) && drop(*info)) {
      speer_block_info_free(info);
      queue_del(&tag->blockQueue, e);
      ++n;
    }
    e = next;
  }
  return n;
}

}  // namespace

void speer_trace_limited(speer_trace_limit& limit, const char* text, std::uint32_t block) {
  ++limit.count;
  const std::uint32_t now = Now();
  if (limit.printed && now - limit.last < 1000) return;
  if (limit.count > 1) {
    SPEER_PRINT("%s%u (%u times)\n", text, block, limit.count);
  } else {
    SPEER_PRINT("%s%u\n", text, block);
  }
  limit.printed = true;
  limit.last = now;
  limit.count = 0;
}

const sphman_desc* spdata_desc(const speer_data* data) {
  const sphman_header* h = sphman_current(data->headers);
  return h ? &h->desc : nullptr;
}

sphman_desc spdata_desc_from(const msg::StreamInfoRec& i) {
  sphman_desc d;
  d.stream_type = i.stream_type;
  d.bit_rate = i.bit_rate;
  d.block_size = i.block_size;
  d.block_duration = i.block_duration;
  d.seq = i.header_seq;
  d.flags = i.header_flags;
  d.window_size = i.window_size;
  d.ref_block = i.ref_block;
  d.extra1 = i.extra1;
  d.extra2 = i.extra2;
  return d;
}

msg::StreamInfoRec spdata_info_of(const sphman_desc& d) {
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

std::vector<spbuf_peer*> spdata_peers(speer_data* data, bool working) {
  std::vector<spbuf_peer*> peers;
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    auto* tag = static_cast<speer_tag*>(e->data);
    if (working && tag->state != SPEER_STATE_WORKING) continue;
    tag->req.behind_own_address =
        data->externalAddr != 0 && tag->peer.externalAddr == data->externalAddr;
    peers.push_back(&tag->req);
  }
  return peers;
}

namespace {
std::unique_ptr<sphman_header> MakeHeader(const sphman_desc& desc,
                                          std::span<const std::uint8_t> bytes) {
  auto h = std::unique_ptr<sphman_header>(new (std::nothrow) sphman_header());
  if (!h) return h;
  h->desc = desc;
  try {
    h->data.assign(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    h.reset();
  }
  return h;
}
}  // namespace

int spdata_adopt_header(speer_data* data, const sphman_desc& desc,
                        std::span<const std::uint8_t> bytes, const speer_tag* from) {
  if (sphman_current(data->headers) != nullptr) return 1;
  // A block duration of 0 or a window below two blocks would divide by
  // zero in the window and the buffer percentage, and a description beyond
  // the limits of a real stream would stall or bloat it: not adopted.
  if (sphman_check_peer_desc(desc) != 0) return SPHMAN_BAD_HEADER;
  sphman_free_timeout_header(data->headers);
  if (desc.seq != 0 && sphman_get_header(data->headers, desc.seq, false) != nullptr) return 1;
  auto h = MakeHeader(desc, bytes);
  if (!h) return SPEER_NO_MEMORY;
  h->vouched = true;
  std::uint32_t index = 0;
  int r = sphman_insert_header(data->headers, h, &index);
  if (r != 0) return r < 0 ? r : 1;
  sphman_use_slot(data->headers, index);
  data->headerSource = from ? from->serial : 0;
  if (spdata_init_block_sc(data->window, desc, Now64()) != 0) {
    // No window: the header is kept but not used, so a later one may try.
    data->headers.has_current = false;
    return SPEER_NO_MEMORY;
  }
  if (qeb::engine::Seams().onHeader) qeb::engine::Seams().onHeader(bytes);
  data->continusblockSetting = data->continusblock;
  data->continusblock = static_cast<std::int32_t>(
      spbuf_scale_continusblock(static_cast<std::uint32_t>(data->continusblock), desc.window_size));
  return 0;
}

namespace {

bool FromSource(const speer_data* data, const speer_tag* from) {
  return from != nullptr && data->headerSource != 0 && from->serial == data->headerSource;
}

// A peer whose block map overlaps the own window: one that really takes
// part in this stream now.
bool InStream(const speer_data* data, const speer_tag* from) {
  const spbuf_window& w = data->window;
  if (from == nullptr || !from->req.map_announced || w.size == 0) return false;
  const std::int64_t apart = static_cast<std::int32_t>(from->req.map_start - w.start_block);
  return apart < std::int64_t{w.size} && -apart < std::int64_t{w.size};
}

// Header h is vouched for now: an unnumbered one waits for the window's
// switch, and every connection but `from` hears of it.
void Vouched(speer_data* data, speer_tag* from, sphman_header* h) {
  h->vouched = true;
  if (h->desc.seq == 0) data->headers.zero_seq_pending = 1;
  speer_new_program(data, from, h);
}

// `from` stands behind header h. It becomes vouched when `from` is the
// connection the stream came from, or once peers of SPHMAN_VOUCHERS
// different addresses, each taking part in the stream, sent the same
// header. A header that just became vouched is passed on: 0. 1 otherwise.
int Vouch(speer_data* data, speer_tag* from, sphman_header* h) {
  if (h->vouched) return 1;
  if (FromSource(data, from)) {
    Vouched(data, from, h);
    return 0;
  }
  // Kept so that the sender's word counts should it become the way to
  // the source (RetakeSource).
  if (from != nullptr &&
      std::find(h->senders.begin(), h->senders.end(), from->serial) == h->senders.end()) {
    h->senders.push_back(from->serial);
  }
  if (!InStream(data, from)) return 1;
  const std::uint32_t address = from->peer.externalAddr;
  if (std::find(h->vouchers.begin(), h->vouchers.end(), address) == h->vouchers.end()) {
    h->vouchers.push_back(address);
  }
  if (h->vouchers.size() < SPHMAN_VOUCHERS) return 1;
  Vouched(data, from, h);
  return 0;
}

// The connection the stream came from has ended (speer_close): the first
// connection that then delivers a whole block takes its place as the way
// to the source, and the headers it announced meanwhile count as the
// source's. Without this a header change after the source connection left
// would never be taken and the stream would stall at the change. A single
// peer still cannot change the stream while the source connection lives.
void RetakeSource(speer_data* data, speer_tag* from) {
  if (data->headerSource != 0 || from == nullptr || sphman_current(data->headers) == nullptr) {
    return;
  }
  data->headerSource = from->serial;
  for (auto& h : data->headers.slot) {
    if (h && !h->vouched &&
        std::find(h->senders.begin(), h->senders.end(), from->serial) != h->senders.end()) {
      Vouched(data, from, h.get());
    }
  }
}

// The stored header this one would be another copy of: the one of that
// sequence number, or for an unnumbered header an identical one.
sphman_header* StoredCopy(sphman_ring& ring, const sphman_desc& desc,
                          const std::vector<std::uint8_t>& bytes) {
  if (desc.seq != 0) return sphman_get_header(ring, desc.seq, false);
  for (auto& h : ring.slot) {
    if (h && sphman_same_header(*h, desc, bytes)) return h.get();
  }
  return nullptr;
}

}  // namespace

int spdata_new_header(speer_data* data, speer_tag* from, const sphman_desc& desc,
                      std::span<const std::uint8_t> bytes, bool answer) {
  const sphman_desc* current = spdata_desc(data);
  if (current == nullptr) return 1;
  if (sphman_check_peer_desc(desc) != 0) return SPHMAN_BAD_HEADER;
  sphman_ring& ring = data->headers;
  // An answer to the node's own recent ask for that number is taken even
  // when it is not newer than the header in use: the node asked because
  // blocks of it are in its window (for instance after a switch).
  const bool asked = answer && desc.seq != 0 && ring.requested[desc.seq] &&
                     Now() - ring.request_time[desc.seq] <= SPHMAN_ANSWER_WAIT_MS;
  // Otherwise only a header newer than the one in use.
  if (!asked && static_cast<std::int32_t>(desc.ref_block - current->ref_block) <= 0) return 1;
  sphman_free_timeout_header(ring);
  std::vector<std::uint8_t> copy;
  try {
    copy.assign(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return SPBUF_NO_MEMORY;
  }
  if (sphman_header* stored = StoredCopy(ring, desc, copy)) {
    if (sphman_same_header(*stored, desc, copy)) return Vouch(data, from, stored);
    // Another header under a stored number: ignored, unless the stored one
    // came from a single peer and the source side now says otherwise (a
    // peer must not be able to claim the stream's next number first).
    if (stored->vouched || !FromSource(data, from)) return 1;
    stored->desc = desc;
    stored->data = std::move(copy);
    stored->vouchers.clear();
    stored->senders.clear();
    return Vouch(data, from, stored);
  }
  if (desc.seq == 0 && ring.zero_seq_pending != 0) return 1;
  auto h = MakeHeader(desc, bytes);
  if (!h) return SPBUF_NO_MEMORY;
  std::uint32_t index = 0;
  int r = sphman_insert_header(ring, h, &index);
  if (r != 0) return r < 0 ? r : 1;
  Vouch(data, from, ring.slot[index].get());
  return 0;
}

spbuf_piece spdata_receive_first(speer_data* data, speer_tag* tag, const spbuf_first_piece& head,
                                 const std::uint8_t* payload, std::size_t length,
                                 std::size_t messageLength) {
  spdata_count_download(data, tag, static_cast<std::uint32_t>(messageLength), head.queued);
  spbuf_window& w = data->window;
  if (w.size == 0) return spbuf_piece::out_of_range;
  spbuf_piece r = spbuf_put_first(w, head, payload, length, tag ? &tag->req : nullptr);
  switch (r) {
    case spbuf_piece::out_of_range: {
      static speer_trace_limit limit;
      speer_trace_limited(limit, "\t\tBlock Out range:", head.block);
      break;
    }
    case spbuf_piece::duplicate: {
      static speer_trace_limit limit;
      speer_trace_limited(limit, "\t\tBlock duplicated:", head.block);
      break;
    }
    case spbuf_piece::completed:
      Completed(data, tag, head.block);
      break;
    default:
      break;
  }
  return r;
}

spbuf_piece spdata_receive_next(speer_data* data, speer_tag* tag, std::uint32_t block,
                                std::uint32_t offset, const std::uint8_t* payload,
                                std::size_t length, std::uint8_t queued,
                                std::size_t messageLength) {
  spdata_count_download(data, tag, static_cast<std::uint32_t>(messageLength), queued);
  spbuf_window& w = data->window;
  if (w.size == 0) return spbuf_piece::out_of_range;
  spbuf_piece r = spbuf_put_next(w, block, offset, payload, length, tag ? &tag->req : nullptr);
  if (r == spbuf_piece::completed) Completed(data, tag, block);
  return r;
}

int speer_store_block_map(speer_tag* tag, speer_data* data, std::uint32_t start,
                          const std::uint8_t* bits, std::size_t length, bool version1) {
  const spbuf_window& w = data->window;
  if (w.size == 0) return 0;
  int r = spbuf_store_peer_map(w, tag->req, start, bits, length, NowSeconds());
  if (r < 0) return r;
  tag->blockStatusTime = NowSeconds();
  if (version1) {
    // Version 1 drops what the peer has and what lies outside its map, and
    // tells it which was the last block dropped.
    const speer_block_map map{tag->req.map_start, static_cast<std::uint32_t>(tag->req.map.size()),
                              tag->req.map.data()};
    speer_sndqueBlock_discard_map(tag, data, &map);
    return 0;
  }
  // What the peer now holds need not be sent to it.
  RemoveQueued(
      tag, [tag](const put_block_data_info& i) { return speer_has_block(tag->req, i.block); },
      false);
  return 0;
}

int speer_take_request(speer_tag* tag, speer_data* data, std::uint32_t requestStart,
                       std::uint32_t peerWindowStart, const std::uint8_t* bits,
                       std::size_t length) {
  const std::uint32_t W = data->window.size;
  if (W == 0) return 0;
  if (length < spbuf_map_bytes(W)) return SPEER_SHORT_MESSAGE;
  tag->resumeOffset = 0;
  tag->putStart = requestStart;
  speer_sndqueBlock_discard(tag, data, peerWindowStart);
  try {
    tag->putMap.assign(W, 0);
  } catch (const std::bad_alloc&) {
    return SPBUF_NO_MEMORY;
  }
  bitwise_decode(bits, tag->putMap.data(), W);
  return speer_serve_put_map(tag, data);
}

int speer_take_resume(speer_tag* tag, speer_data* data, std::uint32_t block, std::uint32_t offset) {
  const std::uint32_t W = data->window.size;
  if (W == 0) return 0;
  // The block and the offset come from the peer: a block outside the
  // window is ignored, an offset at or past the block's end refused.
  int c = spbuf_check_resume(data->window, block, offset);
  if (c == 1) return 0;
  if (c < 0) return SPEER_SHORT_MESSAGE;
  try {
    tag->putMap.assign(W, 0);
  } catch (const std::bad_alloc&) {
    return SPBUF_NO_MEMORY;
  }
  tag->putStart = block;
  tag->putMap[0] = SPBUF_MAP_PRESENT;
  tag->resumeOffset = offset;
  int r = speer_serve_put_map(tag, data);
  tag->resumeOffset = 0;
  return r;
}

int speer_serve_put_map(speer_tag* tag, speer_data* data) {
  for (std::size_t i = 0; i < tag->putMap.size(); ++i) {
    if (tag->putMap[i] == 0) continue;
    tag->putMap[i] = 0;
    const std::uint32_t b = tag->putStart + static_cast<std::uint32_t>(i);
    if (spbuf_in_window(data, b) && spbuf_is_complete(data->window, b)) {
      int r = speer_msg_put_block_data(tag, data, b, 0);
      if (r == SPEER_BLOCK_QUEUE_FULL) {
        // Full: this one goes elsewhere; the rest waits for the next ask.
        speer_msg_put_block_data(tag, data, b, -1);
        return 0;
      }
      if (r < 0) return r;
    } else {
      int r = speer_msg_put_block_data(tag, data, b, -1);
      if (r < 0) return r;
    }
  }
  return 0;
}

int speer_cancel_map(speer_tag* tag, speer_data* data, std::uint32_t start,
                     const std::uint8_t* bits, std::size_t length) {
  const std::uint32_t W = data->window.size;
  if (W == 0) return 0;
  if (length < spbuf_map_bytes(W)) return SPEER_SHORT_MESSAGE;
  try {
    tag->req.cancel.assign(W, 0);
  } catch (const std::bad_alloc&) {
    return SPBUF_NO_MEMORY;
  }
  bitwise_decode(bits, tag->req.cancel.data(), W);
  for (std::uint32_t i = 0; i < W; ++i) {
    if (tag->req.cancel[i] == 0) continue;
    const std::uint32_t b = start + i;
    if (spbuf_in_window(data, b)) speer_sndqueBlock_cancel(tag, data, b);
  }
  return 0;
}

int speer_queue_block(speer_tag* tag, speer_data* data, std::uint32_t block,
                      std::uint32_t resumeOffset) {
  const spbuf_window& w = data->window;
  if (!spbuf_is_complete(w, block)) return 0;
  const std::uint32_t slot = spbuf_slot(w, block);
  const spbuf_entry& e = w.entries[slot];
  if (!e.data || e.size == 0) return 0;
  // A block queued for this peer a moment ago is not queued again: it is
  // on its way, and only a request after the requester's countdown means
  // it was lost. A peer asking for everything over and over would
  // otherwise draw the node's whole upload.
  const std::uint32_t now = Now();
  if (tag->served.size() != w.size) {
    tag->served.assign(w.size, 0);
    tag->servedBlock.assign(w.size, 0);
    tag->servedTime.assign(w.size, 0);
  }
  if (tag->served[slot] != 0 && tag->servedBlock[slot] == block &&
      now - tag->servedTime[slot] < SPBUF_LEAST_COUNTDOWN_MS) {
    return 0;
  }
  if (queue_size(&tag->blockQueue) >= tag->blockQueueLimit) return SPEER_BLOCK_QUEUE_FULL;
  put_block_data_info info{};
  info.block = block;
  info.size = e.size;
  info.offset = resumeOffset > 0 && resumeOffset < e.size ? resumeOffset + SPBUF_BLOCK_PREFIX : 0;
  info.entryByte0 = e.seq;
  info.entryByte1 = e.flag;
  info.entryValue16 = e.value16;
  info.entryValue32 = e.value32;
  info.data = e.data->bytes.get();
  info.hold = new (std::nothrow) spbuf_ref(e.data);
  if (info.hold == nullptr) return SPEER_NO_MEMORY;
  int r = speer_sndqueBlock_add(tag, &info);
  if (r != 0) {
    delete info.hold;
    return r == SPEER_BLOCK_QUEUE_FULL ? r : SPEER_NO_MEMORY;
  }
  tag->served[slot] = 1;
  tag->servedBlock[slot] = block;
  tag->servedTime[slot] = now;
  return 0;
}

void speer_block_info_free(put_block_data_info* info) {
  if (info == nullptr) return;
  delete info->hold;
  std::free(info);
}

void spdata_drop_unsent(speer_data* data, std::uint32_t block) {
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    RemoveQueued(
        static_cast<speer_tag*>(e->data),
        [block](const put_block_data_info& i) { return i.block == block; }, false);
  }
}

int speer_send_piece(speer_tag* tag, speer_data* data, put_block_data_info* info,
                     const speer_piece_form& form) {
  const std::uint32_t total = info->size + SPBUF_BLOCK_PREFIX;
  if (info->offset >= total) return 0;
  const int mss = tag->socket->getmss();
  const int sndbuf = tag->socket->getsndbuf();
  const int roomSigned = std::min(mss, sndbuf);
  if (roomSigned < 0 || static_cast<std::uint32_t>(roomSigned) < form.minRoom) {
    return SPEER_BLOCK_IN_PROGRESS;
  }
  const auto room = static_cast<std::uint32_t>(roomSigned);
  const bool first = info->offset == 0;
  const std::uint32_t sent = first ? 0 : info->offset - SPBUF_BLOCK_PREFIX;
  const std::uint32_t rest = info->size - sent;
  const std::uint32_t cut = first ? form.firstCut : form.nextCut;
  const std::uint32_t n = std::min(rest, room > cut ? room - cut : 0);
  const auto queued = static_cast<std::uint8_t>(queue_size(&tag->blockQueue) - 1);
  std::vector<std::uint8_t> out;
  std::span<const std::uint8_t> payload(info->data + SPBUF_BLOCK_PREFIX + sent, n);
  if (!form.build(out, *info, first, sent, payload, queued)) {
    // A block this form cannot carry is given up rather than sent wrong.
    info->offset = total;
    return 0;
  }
  const int r = tag->socket->sendpacket(out.data(), static_cast<int>(out.size()), 0, form.mode,
                                        tag->sendKey);
  if (r <= 0) {
    SPEER_PRINT("Send error\n");
    return SPEER_BLOCK_IN_PROGRESS;
  }
  info->offset += n + (first ? std::uint32_t{SPBUF_BLOCK_PREFIX} : 0u);
  tag->lastSend = NowSeconds();
  spdata_count_upload(data, tag, static_cast<std::uint32_t>(out.size()));
  return info->offset >= total ? 0 : SPEER_BLOCK_IN_PROGRESS;
}

void spdata_count_download(speer_data* data, speer_tag* tag, std::uint32_t bytes,
                           std::uint8_t queued) {
  const std::uint32_t now = Now();
  if (bytes != 0 && spdata_statistic_download(data->downStat, bytes, now)) {
    std::uint32_t& top = data->global->highestRates[1];
    top = std::max(top, data->downStat.highest);
  }
  data->downloadRate = data->downStat.rate;
  data->downloadTotal = data->downStat.total;
  if (tag != nullptr) {
    speer_statistic_download(tag->req.down, bytes, now);
    tag->req.queue = queued;
    tag->downloadRate = tag->req.down.rate;
    tag->bytesReceived = tag->req.down.total;
  }
}

void spdata_count_upload(speer_data* data, speer_tag* tag, std::uint32_t bytes) {
  const std::uint32_t now = Now();
  if (bytes != 0 && spdata_statistic_upload(data->upStat, bytes, now)) {
    std::uint32_t& top = data->global->highestRates[0];
    top = std::max(top, data->upStat.highest);
  }
  data->uploadRate = data->upStat.rate;
  data->uploadTotal = data->upStat.total;
  if (tag != nullptr) {
    speer_statistic_upload(tag->req.up, bytes, now);
    tag->uploadRate = tag->req.up.rate;
    tag->bytesSent = tag->req.up.total;
  }
}

peerAddr speer_addr_from_rec(const msg::PeerAddrRec& r) {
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

msg::PeerAddrRec speer_addr_to_rec(const peerAddr& a) {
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

msg::v2::PeerInfo spdata_peer_info(const speer_data* data) {
  msg::v2::PeerInfo m;
  m.connections = static_cast<std::uint16_t>(queue_size(&data->connections));
  m.upload_rate = data->upStat.rate;
  m.download_rate = data->downStat.rate;
  m.total_uploaded = static_cast<std::uint32_t>(data->upStat.total >> 16);
  m.total_downloaded = static_cast<std::uint32_t>(data->downStat.total >> 16);
  m.max_upload_rate = data->upStat.highest;
  m.max_download_rate = data->downStat.highest;
  const std::uint32_t buffered = spbuf_buffered_blocks(data);
  m.health = data->role == SPEER_ROLE_ORIGINATOR
                 ? speer_so_health(data)
                 : static_cast<std::uint8_t>(data->window.size == 0 ? 0 : std::min(buffered, 100u));
  return m;
}

std::uint8_t speer_so_health(const speer_data* data) {
  const spbuf_window& w = data->window;
  if (w.size == 0 || w.block_size == 0) return 0;
  const std::uint32_t count = std::min(
      {spbuf_buffered_blocks(data), data->tuning.healthRange, w.size});
  if (count == 0) return 0;
  // The newest generated blocks are those just below the generator's next.
  std::uint64_t sum = 0;
  for (std::uint32_t i = 1; i <= count; ++i) {
    const std::uint32_t b = data->nextGenBlock - i;
    if (spbuf_is_complete(w, b)) sum += w.entries[spbuf_slot(w, b)].size;
  }
  const std::uint64_t health = sum * 100 / (std::uint64_t{count} * w.block_size);
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(health, 100));
}

std::vector<msg::PeerAddrRec> spdata_peers_list(speer_data* data, const speer_tag* except) {
  std::vector<msg::PeerAddrRec> out;
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    auto* tag = static_cast<speer_tag*>(e->data);
    if (tag == except || tag->connected == 0 || tag->peer.externalAddr == 0) continue;
    if ((ntohs(tag->peer.linkType) & kLinkClassMask) == kLinkClassCache) continue;
    out.push_back(speer_addr_to_rec(tag->peer));
  }
  return out;
}

int speer_msg_get_block_data(speer_tag* tag, speer_data* data) {
  return tag->protocolFlag == 1 ? qeb_msg_get_block_data2(tag, data)
                                : speer_msg_get_block_data_v1(tag, data);
}

int speer_msg_put_block_data(speer_tag* tag, speer_data* data, std::uint32_t block, int code) {
  return tag->protocolFlag == 1 ? qeb_msg_put_block_data2(tag, data, block, code)
                                : speer_msg_put_block_data_v1(tag, data, block, code);
}

int speer_new_program(speer_data* data, speer_tag* from, const sphman_header* header) {
  if (header == nullptr) return 0;
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    auto* tag = static_cast<speer_tag*>(e->data);
    if (tag == from || tag->state < SPEER_STATE_ACCEPTED) continue;
    if (tag->protocolFlag == 1) {
      qeb_msg_new_resource_header2(tag, data, header);
    } else {
      speer_msg_new_resource_header(tag, data, header);
    }
  }
  return 0;
}
