// Entry points of the data path that the loop and the connection code
// call: thin adapters from the engine's records onto the block window, the
// header ring and the rate estimators. Tests may replace each one with a
// stand-in (SetDataPathStubs).
#include <arpa/inet.h>

#include "stream/engine/engine_internal.h"

namespace qeb::engine {
namespace {
// A function-local static built on first use and shared by every entry point below. A member that
// tests false lets the real code path run.
DataPathStubs& Stubs() {
  static DataPathStubs stubs;
  return stubs;
}
}  // namespace
// Replaces the whole set at once, so a call also replaces every member set by an earlier call.
void SetDataPathStubs(DataPathStubs stubs) { Stubs() = std::move(stubs); }
}  // namespace qeb::engine

using qeb::engine::Now;
using qeb::engine::Now64;
using qeb::engine::Stubs;

// The unnamed int parameter is ignored. The peers, header ring, launch state and role go into one
// slide context, and the window slides to the current 64-bit time.
int spbuf_slide(speer_data* data, int) {
  if (Stubs().slide) return Stubs().slide(data);
  std::vector<spbuf_peer*> peers = spdata_peers(data, false);
  spbuf_slide_ctx ctx;
  ctx.peers = peers;
  ctx.headers = &data->headers;
  ctx.launch = &data->launch;
  ctx.role = static_cast<std::uint32_t>(data->role);
  // Lets the window code remove a block from the send queues through data, without holding
  // speer_data itself.
  ctx.drop_from_send_queues = [data](std::uint32_t block) { spdata_drop_unsent(data, block); };
  int r = spbuf_slide(data->window, ctx, Now64());
  if (r == SPBUF_NEW_HEADER) {
    // A new header may have brought another window size.
    data->continusblock = static_cast<std::int32_t>(spbuf_scale_continusblock(
        static_cast<std::uint32_t>(data->continusblockSetting), data->window.size));
    SPEER_PRINT("new resource force restart\n");
    // After the window is rescaled, the live play state is released; the log line calls this a
    // forced restart.
    sply_release_live(data);
  }
  return r;
}

int spbuf_schedule_get_block_data(speer_data* data) {
  if (Stubs().schedule) return Stubs().schedule(data);
  // prevCycle is the time since the previous call. Unsigned subtraction keeps it right across a
  // clock wrap. lastSchedule is updated before the early return, so a call without a description
  // still starts a new cycle.
  const std::uint32_t now = Now();
  const std::uint32_t prevCycle = now - data->lastSchedule;
  data->lastSchedule = now;
  spbuf_window& w = data->window;
  const sphman_desc* desc = spdata_desc(data);
  if (desc == nullptr || w.size == 0) return 0;
  // Every connection's send queue is checked before the statistics and the scheduler run.
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    speer_check_sndque(static_cast<speer_tag*>(e->data), data);
  }
  // || short-circuits, so when the download statistic returns true, the upload statistic is not
  // evaluated in this call.
  if (spdata_statistic_download(data->downStat, 0, now) ||
      spdata_statistic_upload(data->upStat, 0, now)) {
    spdata_count_download(data, nullptr, 0, 0);  // publishes the words
  }
  std::vector<spbuf_peer*> peers = spdata_peers(data, true);
  // The bit rate from the stream description drives the scheduler. A negative result is returned
  // before any request goes out.
  int r = spbuf_schedule_get_block_data(w, peers, now, prevCycle, desc->bit_rate);
  if (r < 0) return r;
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    auto* tag = static_cast<speer_tag*>(e->data);
    // Rates are copied for every connection, including ones not working. Requests go only to
    // working connections with at least one request this cycle.
    tag->downloadRate = tag->req.down.rate;
    tag->uploadRate = tag->req.up.rate;
    if (tag->state != SPEER_STATE_WORKING || tag->req.requests_cycle == 0) continue;
    speer_msg_get_block_data(tag, data);
  }
  return 0;
}

void spbuf_reopen_requested(speer_data* data, speer_tag* tag) {
  if (Stubs().reopenRequested) {
    Stubs().reopenRequested(data, tag);
    return;
  }
  spbuf_window& w = data->window;
  const auto& pending = tag->req.pending;
  // The scan stops at the shorter of the peer's pending map and the window.
  for (std::uint32_t s = 0; s < pending.size() && s < w.size; ++s) {
    if ((pending[s] & SPBUF_MAP_PRESENT) == 0) continue;
    // Blocks already complete keep their status.
    if ((w.status[s] & SPBUF_COMPLETE) != 0) continue;
    // Countdown (or the in-progress mark) cleared: ask another peer now.
    w.status[s] &= SPBUF_KEEP;
  }
}

void spbuf_count_pending(speer_data* data, speer_tag* tag) {
  // An empty window leaves pending_count unchanged.
  if (data->window.size == 0) return;
  tag->req.pending_count = spbuf_recount_pending(data->window, tag->req);
}

std::uint32_t spbuf_buffered_blocks(const speer_data* data) {
  if (Stubs().bufferedBlocks) return Stubs().bufferedBlocks(data);
  // A negative buffered count reads as 0.
  return data->window.buffered > 0 ? static_cast<std::uint32_t>(data->window.buffered) : 0;
}

std::uint32_t spbuf_window_size(const speer_data* data) {
  if (Stubs().windowSize) return Stubs().windowSize(data);
  return data->window.size;
}

bool spbuf_in_window(const speer_data* data, std::uint32_t block) {
  if (Stubs().inWindow) return Stubs().inWindow(data, block);
  // An empty window contains no block, so the window helper is not consulted.
  return data->window.size != 0 && spbuf_in_window(data->window, block);
}

std::uint32_t spdata_stream_type(const speer_data* data) {
  const sphman_desc* d = spdata_desc(data);
  return d ? d->stream_type : 0;
}

// Frees the header storage and then resets ring and window to defaults. This entry point has no
// stub.
void spbuf_free_all(speer_data* data) {
  sphman_free_all_header(data->headers);
  data->headers = sphman_ring{};
  data->window = spbuf_window{};
}

int speer_sndqueBlock_send(speer_tag* tag, speer_data* data, put_block_data_info* info) {
  if (Stubs().sendBlockPiece) return Stubs().sendBlockPiece(tag, data, info);
  // Any protocolFlag other than 1 uses the v1 sender. With flag 1, a bit of linkType, compared in
  // network byte order, chooses between the two other senders.
  if (tag->protocolFlag != 1) return speer_sndqueBlock_send_v1(tag, data, info);
  if (tag->peer.linkType & htons(0x40)) return qeb_sndqueBlock_send21(tag, data, info);
  return qeb_sndqueBlock_send2(tag, data, info);
}

int speer_send_block_notice(speer_tag* tag, speer_data* data, std::uint32_t block, int code) {
  if (Stubs().blockNotice) return Stubs().blockNotice(tag, data, block, code);
  return speer_msg_put_block_data(tag, data, block, code);
}
