// The console commands that read the engine's records into the values
// the line builders print (see console.h).
#include <algorithm>
#include <cstring>

#include "stream/engine/console.h"
#include "stream/sys/time_client.h"

namespace {

// Returns the description of the header in use. It returns null when the stream has no header ring
// or the ring has no current header, and callers then leave the header fields of their values at
// their defaults.
const sphman_desc* CurrentDesc(const sply_stream& s) {
  if (s.headers == nullptr) return nullptr;
  const sphman_header* h = sphman_current(*s.headers);
  return h != nullptr ? &h->desc : nullptr;
}

// A window counts only when it exists and holds at least one block. A zero-sized window is treated
// like a missing one, so no window field is filled from it.
bool HasWindow(const sply_stream& s) { return s.window != nullptr && s.window->size != 0; }

template <class F>
void ForEachConnection(const speer_data* data, F f) {
  // The next element is read only after the callback returns, so the callback must not remove the
  // element it is given from the connections queue.
  for (const queue_elm* e = data->connections.head; e != nullptr; e = e->next) {
    f(static_cast<const speer_tag*>(e->data));
  }
}

// The stream's own clock function is used when set, otherwise the system one. For example, the
// status time comes from s.now if present, else from getNowTime.
std::uint32_t Clock(std::uint32_t (*f)(), std::uint32_t (*fallback)()) {
  return f != nullptr ? f() : fallback();
}

}  // namespace

// Copies one connection's record into the values the peer and block lines print. The transport,
// socket peer and map fields stay at their defaults when the socket is null or no map is held.
sply_peer_values sply_peer_values_of(const speer_tag* tag) {
  sply_peer_values v;
  v.peer = tag->peer;
  v.version = static_cast<std::uint32_t>(tag->peerVersion);
  v.downloadRate = tag->downloadRate;
  v.uploadRate = tag->uploadRate;
  if (tag->socket != nullptr) {
    v.transport = tag->socket->gettype();
    v.socketPeer = tag->socket->getpeer();
  }
  v.kind = tag->kind;
  v.connected = tag->connected != 0;
  // The stated map length is clamped to what the stored map vector really holds. For example,
  // map_len 64 with 48 stored bytes gives 48, so printers never read past the vector.
  const std::size_t mapLength = std::min<std::size_t>(tag->req.map_len, tag->req.map.size());
  if (tag->req.has_map && mapLength != 0) {
    v.mapStart = tag->req.map_start;
    // Points into the tag's own map vector rather than copying it, so the values must be printed
    // while the tag and its map are unchanged.
    v.map = tag->req.map.data();
    v.mapLength = static_cast<std::uint32_t>(mapLength);
  }
  v.reportedQueue = tag->req.queue;
  v.blockQueue = static_cast<std::uint32_t>(queue_size(&tag->blockQueue));
  v.msgQueue = static_cast<std::uint32_t>(queue_size(&tag->msgQueue));
  v.reportedDownload = tag->peerDownloadRate;
  v.reportedUpload = tag->peerUploadRate;
  v.instantDownload = tag->req.down.instant;
  v.instantUpload = tag->req.up.instant;
  return v;
}

// Gathers stream-wide values and prints them in one status text. Nothing is printed at all when
// the stream has no data.
void sply_control_cmd_status(splayer_tag* p, sply_stream& s) {
  const speer_data* data = s.data;
  if (data == nullptr) return;
  sply_status_values v;
  v.streamId = data->streamId;
  v.now = Clock(s.now, getNowTime);
  v.timeDiff = Clock(s.time_diff, getTimeDiff);
  v.timeDiffNew = Clock(s.time_diff_new, getTimeDiffNew);
  if (HasWindow(s)) {
    v.startBlock = s.window->start_block;
    v.windowSize = s.window->size;
    v.buffered = static_cast<std::uint32_t>(s.window->buffered);
  }
  v.nextGenBlock = data->nextGenBlock;
  if (const sphman_desc* d = CurrentDesc(s)) {
    v.headerFlags = d->flags;
    v.blockDuration = d->block_duration;
  }
  v.downloadRate = data->downStat.smoothed;
  v.uploadRate = data->upStat.smoothed;
  v.downloadTotal = data->downStat.total;
  v.uploadTotal = data->upStat.total;
  v.highestDownload = data->downStat.highest;
  v.highestUpload = data->upStat.highest;
  v.connections = static_cast<std::uint32_t>(queue_size(&data->connections));
  if (data->global != nullptr) {
    std::memcpy(v.peerId, data->global->peerId, sizeof v.peerId);
    v.externalAddr = data->global->externalAddr;
    v.internalAddr = data->global->internalAddr;
    v.linkFlags = data->global->linkFlags;
  }
  v.announcedPort = data->announcedPort;
  v.listenPort = data->listenPort;
  v.role = static_cast<std::uint32_t>(data->role);
  sply_status_text(p, v);
}

void sply_control_cmd_peers(splayer_tag* p, sply_stream& s) {
  if (s.data == nullptr) return;
  // Prints one line per connection in queue order, then a blank line.
  ForEachConnection(s.data, [&](const speer_tag* tag) { sply_dumppeer(p, sply_peer_values_of(tag)); });
  sply_out_text(p, "\r\n");
}

void sply_control_cmd_blocks(splayer_tag* p, sply_stream& s) {
  const speer_data* data = s.data;
  if (data == nullptr) return;
  // Without a usable window, w0 stays 0 and every peer's block line is measured from block 0.
  std::uint32_t w0 = 0;
  // The own line is printed only when the status vector covers the whole window, so the printer
  // reading windowSize entries stays inside it.
  if (HasWindow(s) && s.window->status.size() >= s.window->size) {
    sply_self_values self;
    self.status = s.window->status.data();
    self.windowSize = s.window->size;
    self.startSlot = s.window->start_slot;
    self.startBlock = s.window->start_block;
    w0 = s.window->start_block;
    self.rates[0] = data->downStat.highest;
    self.rates[1] = data->upStat.highest;
    if (data->global != nullptr) {
      // One highest value per direction is kept for the node; it fills both
      // pairs of the line.
      self.rates[2] = self.rates[4] = data->global->highestRates[1];
      self.rates[3] = self.rates[5] = data->global->highestRates[0];
    }
    sply_dumpblock_myself(p, self);
  }
  ForEachConnection(data, [&](const speer_tag* tag) { sply_dumpblock(p, sply_peer_values_of(tag), w0); });
  sply_out_text(p, "\r\n");
}

void sply_control_cmd_all_peers(splayer_tag* p, sply_stream& s) {
  const speer_data* data = s.data;
  if (data == nullptr) return;
  // Both sections, connected peers and candidates, share this one column title.
  static constexpr char kTitle[] = "external ip\tport\tinternal ip\tport\tsuper ip\tsuper port\r\n";
  sply_out_text(p, "connect\r\n");
  sply_out_text(p, kTitle);
  ForEachConnection(data, [&](const speer_tag* tag) {
    // For a connected peer, the relay columns come from its own address record.
    sply_addr_row(p, tag->peer, tag->peer.relayAddr, tag->peer.relayPort);
  });
  sply_out_text(p, "peerlist\r\n");
  sply_out_text(p, kTitle);
  for (const queue_elm* e = data->candidates.head; e != nullptr; e = e->next) {
    const auto* c = static_cast<const speer_candidate*>(e->data);
    // For a candidate, the relay columns come from the reporter's relay fields rather than its own
    // address.
    sply_addr_row(p, c->peer, c->reporterRelayAddr, c->reporterRelayPort);
  }
  sply_out_text(p, "\r\n");
}

void sply_control_cmd_variables(splayer_tag* p, sply_stream& s) {
  const speer_data* data = s.data;
  if (data == nullptr) return;
  sply_variables_values v;
  if (const sphman_desc* d = CurrentDesc(s)) {
    v.blockDuration = d->block_duration;
    v.windowSize = d->window_size;
  }
  // The slide step comes from the window's configuration when a window exists, otherwise from the
  // stream's tuning.
  v.slide = HasWindow(s) ? static_cast<std::uint32_t>(s.window->cfg.slide_step)
                         : data->tuning.slideStep;
  v.connectionLimit = data->tuning.connectionLimit;
  v.connectionMargin = data->tuning.connectionMargin;
  v.connections = static_cast<std::uint32_t>(queue_size(&data->connections));
  sply_variables_text(p, v);
}

