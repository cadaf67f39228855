// Once a cycle: review the connections (drop the silent ones), open at most
// one new connection from the candidates, and discard the weakest
// connection when there are too many.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "stream/engine/engine_internal.h"

using qeb::engine::Now;
using qeb::engine::NowSeconds;
using qeb::engine::Since;

namespace {

// Bounds v to the range lo..hi.
std::uint32_t Clamp(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// A connection with no block status yet is dropped once it is older than dropTime. One with status
// is dropped when its last status is more than kBlockStatusMaxSeconds old; the difference is
// compared as signed, so a status time just ahead of nowSec reads as negative and does not drop.
// Cache-class links are also dropped when too much of the window is buffered or when they pass
// kCacheMaxAge.
bool ShouldDrop(const speer_tag* tag, const speer_data* data, std::uint32_t now,
                std::uint32_t nowSec, std::uint32_t dropTime) {
  std::uint32_t age = Since(now, tag->started);
  if (tag->blockStatusTime == 0) {
    if (age > dropTime) return true;
  } else if (static_cast<std::int32_t>(nowSec - tag->blockStatusTime) >
             static_cast<std::int32_t>(speer_const::kBlockStatusMaxSeconds)) {
    return true;
  }
  if (IsLinkType(ntohs(tag->peer.linkType), SPEER_LINK_CLASS_CACHE)) {
    std::uint64_t w = spbuf_window_size(data);
    std::uint64_t buffered = spbuf_buffered_blocks(data);
    // Compared in 64 bits without division: with w = 100 and a percent of 80, 81 buffered blocks
    // gives 8100 > 8000 and drops. A window of 0 skips the test.
    if (w > 0 && buffered * 100 > w * speer_const::kCacheWindowPercent) return true;
    if (age > speer_const::kCacheMaxAge) return true;
  }
  return false;
}

void Review(speer_data* data) {
  std::uint32_t now = Now();
  std::uint32_t nowSec = NowSeconds();
  // The grace for connections without status grows by kDropPerStatus for each connection that had
  // status in the previous review, kept within kDropMin..kDropMax.
  std::uint32_t dropTime =
      Clamp(speer_const::kDropPerStatus * static_cast<std::uint32_t>(data->reviewStatusCount),
            speer_const::kDropMin, speer_const::kDropMax);
  int withStatus = 0;
  queue_elm* e = data->connections.head;
  // next is read before the element may be deleted and closed, so removal does not break the walk.
  while (e) {
    queue_elm* next = e->next;
    auto* tag = static_cast<speer_tag*>(e->data);
    if (ShouldDrop(tag, data, now, nowSec, dropTime)) {
      // Logging the dropped peer makes the candidate loop in spsc_check_peers skip it until the
      // log expires it.
      speer_peersLog_add(data, tag->peer.id);
      queue_del(&data->connections, e);
      speer_close(tag, data);
    } else {
      if (tag->blockStatusTime != 0) ++withStatus;
      speer_check_sndque(tag, data);
    }
    e = next;
  }
  // Saved for the next review's dropTime.
  data->reviewStatusCount = withStatus;
}

// Masks off the delete flag, so a connection marked for deletion still counts by its kind.
bool IsOutgoing(const speer_tag* tag) {
  return (tag->kind & ~SPEER_KIND_DELETE) == SPEER_KIND_OUTGOING;
}

}  // namespace

// Over the limit, new work is paced: fastConnect while few blocks are buffered, slowConnect
// otherwise. If the limit is still exceeded after the log expires, one connection may be discarded
// instead of connecting. Otherwise candidates are taken from the head, and self, already-connected
// and recently dropped ones are freed, until one connect is tried.
int spsc_check_peers(speer_data* data) {
  Review(data);
  std::uint32_t now = Now();
  const int limit = data->tuning.connectionLimit;
  if (queue_size(&data->connections) > limit) {
    std::uint32_t interval = spbuf_buffered_blocks(data) <= static_cast<std::uint32_t>(data->tuning.pacingBlocks)
                                 ? data->tuning.fastConnect
                                 : data->tuning.slowConnect;
    if (Since(now, data->lastConnect) < interval) return 0;
    data->lastConnect = now;
  }
  speer_peersLog_expire(data);
  if (queue_size(&data->connections) > limit) {
    spsc_check_discard(data);
    return 0;
  }
  for (;;) {
    auto* cand = static_cast<speer_candidate*>(queue_get(&data->candidates, nullptr, QUEUE_HEAD));
    if (cand == nullptr) return SPEER_NO_CANDIDATE;
    const peerAddr& peer = cand->peer;
    std::uint32_t link = ntohs(peer.linkType);
    if (speer_is_self(data, &peer)) {
      std::free(cand);
      continue;
    }
    if (speer_tag* existing = speer_is_connected(data, &peer)) {
      bool relayKnown = (link & SPEER_LINK_RELAY) != 0 &&
                        (cand->reporterRelayAddr != 0 || peer.relayAddr != 0);
      // Moving lastConnect back by a quarter of fastConnect shortens the pacing wait, when pacing
      // applies, before this candidate comes round again.
      if (IsOutgoing(existing) && relayKnown) {
        // Try it again a little later, through the relay.
        if (queue_insert(&data->candidates, cand, sizeof *cand, QUEUE_TAIL) != 0) std::free(cand);
        data->lastConnect -= data->tuning.fastConnect / 4;
        return 0;
      }
      std::free(cand);
      continue;
    }
    if (speer_peersLog_exist(data, peer.id)) {
      std::free(cand);
      continue;
    }
    speer_tag* tag = nullptr;
    // The relay path needs the relay flag on both this node and the peer.
    if ((data->global->linkFlags & SPEER_LINK_RELAY) && (link & SPEER_LINK_RELAY)) {
      tag = speer_connect_udp_relay(data, &peer, cand->reporterRelayAddr, cand->reporterRelayPort);
    } else {
      tag = speer_connect(data, &peer);
    }
    if (tag == nullptr) {
      std::free(cand);
      // A failed connect ends this cycle with SPEER_SOCKET_CLOSED rather than trying the next
      // candidate.
      return SPEER_SOCKET_CLOSED;
    }
    // A V2 peer gets protocolFlag 1, a send key generated from its id, and the node's shared key
    // as its receive key.
    if (link & SPEER_LINK_V2) {
      tag->protocolFlag = 1;
      GenCommunicationKey(tag->sendKey, peer.id);
      std::memcpy(tag->recvKey, data->global->commKey, SPEER_KEY_SIZE);
    }
    tag->state = SPEER_STATE_CONNECTING;
    tag->hook = hook_sc_all;
    // A tag that cannot be queued is closed at once.
    if (queue_insert(&data->connections, tag, 0, QUEUE_TAIL) != 0) speer_close(tag, data);
    std::free(cand);
    return 0;
  }
}

// Runs at most once every kDiscardEvery. Among connections at least discardAge old and not
// cache-like, it picks the one with the lowest peak rate (the larger of upload and download). Ties
// go to the lower average of bytes per second.
int spsc_check_discard(speer_data* data) {
  std::uint32_t now = Now();
  if (Since(now, data->lastDiscard) < speer_const::kDiscardEvery) return 0;
  data->lastDiscard = now;
  int total = 0;
  int established = 0;
  speer_tag* pick = nullptr;
  std::uint32_t pickRate = 0;
  std::uint64_t pickAverage = 0;
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    auto* tag = static_cast<speer_tag*>(e->data);
    ++total;
    // Every connection moves from 9 to 10 in its first working cycle, so
    // both count as established.
    if (tag->state == SPEER_STATE_ACCEPTED || tag->state == SPEER_STATE_WORKING) ++established;
    std::uint32_t age = Since(now, tag->started);
    if (IsCacheOrSo(tag) || age < data->tuning.discardAge) continue;
    std::uint32_t rate = tag->uploadRate > tag->downloadRate ? tag->uploadRate : tag->downloadRate;
    std::uint64_t bytes = tag->bytesSent > tag->bytesReceived ? tag->bytesSent : tag->bytesReceived;
    std::uint32_t seconds = age / 1000;
    // Under one second, the byte total serves as the average. For example, 5000 bytes over 2500 ms
    // gives 5000 / 2 = 2500.
    std::uint64_t average = seconds == 0 ? bytes : bytes / seconds;
    if (pick == nullptr || rate < pickRate || (rate == pickRate && average < pickAverage)) {
      pick = tag;
      pickRate = rate;
      pickAverage = average;
    }
  }
  if (pick == nullptr) return 0;
  // Nothing is discarded unless the established connections reach the limit and make up more than
  // a third of all connections. For example, 10 established of 30 total gives 30 <= 30, so all are
  // kept.
  if (established < data->tuning.connectionLimit || established * 3 <= total) return 0;
  speer_peersLog_add(data, pick->peer.id);
  speer_remove(data, pick);
  return 1;
}
