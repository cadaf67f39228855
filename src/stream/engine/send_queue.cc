// Sending on a connection: the message queue (messages wait while the
// socket is busy, in order), the block send queue (blocks go out piece by
// piece) and the rule that a message never cuts into a half-sent block.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream/engine/engine_internal.h"

using qeb::engine::NowSeconds;

namespace {

int ProtectionMode(const speer_tag* tag) { return tag->protocolFlag == 1 ? 1 : 0; }

// The socket did not take the message now (TCP: not writable, or an
// earlier message still going out; reliable UDP: no memory).
bool Busy(int r) { return r == 0 || r == -1; }

int QueueCopy(speer_tag* tag, const void* message, int length, int flags) {
  if (flags & SPEER_SEND_NO_QUEUE) return SPEER_NOT_QUEUED;
  return queue_insert(&tag->msgQueue, const_cast<void*>(message), length, QUEUE_COPY | QUEUE_TAIL);
}

put_block_data_info* HeadBlock(speer_tag* tag) {
  return tag->blockQueue.head ? static_cast<put_block_data_info*>(tag->blockQueue.head->data)
                              : nullptr;
}

void DropHeadBlock(speer_tag* tag) {
  speer_block_info_free(
      static_cast<put_block_data_info*>(queue_get(&tag->blockQueue, nullptr, QUEUE_HEAD)));
}

// Whether the peer still needs block `b`: the block lies inside the
// peer's map and is missing there, or lies 1..4 windows beyond the map's
// start; never while the peer announced no map or when it is outside this
// node's window.
bool PeerWantsBlock(const speer_tag* tag, const speer_data* data, std::uint32_t b) {
  const spbuf_peer& p = tag->req;
  if (!p.map_announced) return false;
  if (!spbuf_in_window(data, b)) return false;
  std::uint32_t w = spbuf_window_size(data);
  std::uint32_t d = b - p.map_start;
  if (d >= 4 * w) return false;
  if (d < p.map_len && d < p.map.size() && p.map[d] != 0) return false;
  return true;
}

// One queued message to the socket: 1 taken, 0 busy (it went back to the
// head), or a negative code.
int SendQueuedHead(speer_tag* tag) {
  int len = 0;
  void* m = queue_get(&tag->msgQueue, &len, QUEUE_HEAD);
  if (m == nullptr) return 0;
  int r = tag->socket->sendpacketHiPri(m, len, 0, ProtectionMode(tag), tag->sendKey);
  if (r > 0) {
    std::free(m);
    return 1;
  }
  if (r == NET_PEER_CLOSED) {
    std::free(m);
    return SPEER_SOCKET_CLOSED;
  }
  if (Busy(r)) {
    if (queue_insert(&tag->msgQueue, m, len, QUEUE_HEAD) != 0) std::free(m);
    return 0;
  }
  // The message can never be sent (its protection failed): it is dropped.
  std::free(m);
  return r;
}

}  // namespace

int speer_send(speer_tag* tag, const void* message, int length, int flags) {
  if (queue_size(&tag->msgQueue) > tag->msgQueueLimit) return SPEER_MSG_QUEUE_FULL;
  tag->lastSend = NowSeconds();
  // Pieces of a block and messages never interleave inside a block.
  if (speer_sndqueBlock_is_sending(tag)) return QueueCopy(tag, message, length, flags);
  if (queue_size(&tag->msgQueue) > 0) {
    // Keep the order: the new one waits at the tail, the oldest goes.
    int q = QueueCopy(tag, message, length, flags);
    if (q != 0) return q;
    int r = SendQueuedHead(tag);
    return r < 0 ? r : 0;
  }
  // Protection writes into bytes 4..7: send a copy of the caller's bytes.
  std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(message),
                                 static_cast<const std::uint8_t*>(message) + length);
  int r = tag->socket->sendpacketHiPri(copy.data(), length, 0, ProtectionMode(tag), tag->sendKey);
  if (r > 0) return 0;
  if (r == NET_PEER_CLOSED) return SPEER_SOCKET_CLOSED;
  if (Busy(r)) return QueueCopy(tag, message, length, flags);
  return r;
}

int speer_check_sndque(speer_tag* tag, speer_data* data) {
  int messages = 0;
  for (;;) {
    bool blockWaits = queue_size(&tag->blockQueue) > 0;
    bool messageWaits = queue_size(&tag->msgQueue) > 0;
    if (!blockWaits && !messageWaits) return 0;
    // A half-sent block is finished before any waiting message goes.
    if (blockWaits && (!messageWaits || speer_sndqueBlock_is_sending(tag))) {
      int w = tag->socket->sendable();
      if (w < 0) return SPEER_SOCKET_CLOSED;
      if (w == 0) return 0;
      put_block_data_info* info = HeadBlock(tag);
      if (!PeerWantsBlock(tag, data, info->block)) {
        std::uint32_t b = info->block;
        DropHeadBlock(tag);
        speer_send_block_notice(tag, data, b, -1);
        continue;
      }
      std::uint32_t before = info->offset;
      int r = speer_sndqueBlock_send(tag, data, info);
      // The offset counts the 13-byte head of the first piece.
      bool done = info->offset >= info->size + SPBUF_BLOCK_PREFIX;
      bool moved = info->offset != before;
      if (done) DropHeadBlock(tag);
      if (r == SPEER_BLOCK_IN_PROGRESS) r = 0;
      if (r < 0) return r;
      // Nothing moved: try again on the next flush rather than spin.
      if (!done && !moved) return 0;
      continue;
    }
    int r = SendQueuedHead(tag);
    if (r <= 0) return r;
    if (++messages >= speer_const::kFlushMessages) return 0;
  }
}

bool speer_sndqueBlock_is_sending(speer_tag* tag) {
  put_block_data_info* info = HeadBlock(tag);
  return info != nullptr && info->offset > 0;
}

int speer_sndqueBlock_add(speer_tag* tag, const put_block_data_info* info) {
  if (queue_size(&tag->blockQueue) >= tag->blockQueueLimit) return SPEER_BLOCK_QUEUE_FULL;
  return queue_insert(&tag->blockQueue, const_cast<put_block_data_info*>(info), sizeof *info,
                      QUEUE_COPY | QUEUE_TAIL);
}

int speer_sndqueBlock_delete(speer_tag* tag, std::uint32_t block) {
  put_block_data_info* info = HeadBlock(tag);
  if (info == nullptr || info->block != block) return 0;
  if (info->offset > 0) return SPEER_BLOCK_IN_PROGRESS;
  DropHeadBlock(tag);
  return 0;
}

int spbuf_clear_sndque(speer_data* data, std::uint32_t block) {
  int result = 0;
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    if (speer_sndqueBlock_delete(static_cast<speer_tag*>(e->data), block) ==
        SPEER_BLOCK_IN_PROGRESS) {
      result = SPEER_BLOCK_IN_PROGRESS;
    }
  }
  return result;
}

namespace {
// Removes every record for which `drop` says so; the number removed and
// the last removed block.
template <class Pred>
int RemoveBlocks(speer_tag* tag, Pred drop, std::uint32_t* last) {
  int n = 0;
  queue_elm* e = tag->blockQueue.head;
  while (e) {
    queue_elm* next = e->next;
    auto* info = static_cast<put_block_data_info*>(e->data);
    if (drop(info->block)) {
      *last = info->block;
      speer_block_info_free(info);
      queue_del(&tag->blockQueue, e);
      ++n;
    }
    e = next;
  }
  return n;
}
}  // namespace

int speer_sndqueBlock_cancel(speer_tag* tag, speer_data*, std::uint32_t block) {
  std::uint32_t last = 0;
  return RemoveBlocks(tag, [block](std::uint32_t b) { return b == block; }, &last);
}

int speer_sndqueBlock_discard(speer_tag* tag, speer_data* data, std::uint32_t before) {
  std::uint32_t span = 256 * spbuf_window_size(data);
  std::uint32_t last = 0;
  int n = RemoveBlocks(tag, [&](std::uint32_t b) { return b - before >= span; }, &last);
  if (n > 0) speer_send_block_notice(tag, data, last, -1);
  return n;
}

bool speer_sndqueBlock_discard_map_is_needed(const speer_block_map* map, std::uint32_t block) {
  std::uint32_t d = block - map->start;
  return d < map->length && map->present != nullptr && map->present[d] == 0;
}

int speer_sndqueBlock_discard_map(speer_tag* tag, speer_data* data, const speer_block_map* map) {
  std::uint32_t last = 0;
  int n = RemoveBlocks(
      tag, [map](std::uint32_t b) { return !speer_sndqueBlock_discard_map_is_needed(map, b); },
      &last);
  if (n > 0) speer_send_block_notice(tag, data, last, -1);
  return n;
}
