/*
 * Keeps the receive window of a live stream. It has W slots, each with a status byte (completion,
 * progress, a countdown, and bits kept across reuse), the received length and a shared buffer.
 * spbuf_slide moves the window with time, releases old slots and switches to a vouched new header.
 * spbuf_schedule_get_block_data picks, for each missing block, the peer expected to deliver it
 * soonest. spbuf_put_first and spbuf_put_next assemble arriving pieces into buffers, and the
 * block-map functions track what each peer holds and when to announce ours. The counters buffered
 * and partial_bytes must match the slots.
 */
#include "stream/engine/block_window.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>

#include "stream/asf/asf_lib.h"

namespace {

#ifndef NDEBUG
// Debug builds assert every window invariant after each change; release builds skip the check.
void CheckWindow(const spbuf_window& w) {
  const char* problem = spbuf_check_invariants(w);
  (void)problem;
  assert(problem == nullptr);
}
#else
void CheckWindow(const spbuf_window&) {}
#endif

// a is not later than b on the wrapping block counter.
bool NotAfter(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }

// Clears every status bit except the SPBUF_KEEP ones, which survive a slot's reuse and reset.
std::uint8_t Keep(std::uint8_t status) { return status & SPBUF_KEEP; }

void PutBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Little-endian read: bytes 01 02 03 04 give 0x04030201.
std::uint32_t GetLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Bytes a slot's buffer counts against the partial-buffer cap.
std::uint64_t BufferBytes(const spbuf_entry& e) { return e.data ? e.data->size : 0; }

// Forgets a partial buffer (the slot is not complete).
void DropPartial(spbuf_window& w, spbuf_entry& e) {
  if (!e.data) return;
  // The min keeps the unsigned counter from wrapping below zero.
  w.partial_bytes -= std::min(w.partial_bytes, BufferBytes(e));
  e.data.reset();
}

// Callers first check that the slot is not already complete; otherwise buffered would count it
// twice.
void Complete(spbuf_window& w, std::uint32_t slot) {
  // Its buffer is no longer partial.
  w.partial_bytes -= std::min(w.partial_bytes, BufferBytes(w.entries[slot]));
  w.status[slot] = Keep(w.status[slot]) | SPBUF_COMPLETE;
  ++w.buffered;
}

// Clears every connection's request state that was indexed by the old
// window (after a rebuild with another size or block duration).
void ForgetWindow(spbuf_peers peers) {
  // Pending, request and asked marks and the peer's map are all slot-indexed, so none of them
  // survives a change of W.
  for (spbuf_peer* p : peers) {
    std::fill(p->pending.begin(), p->pending.end(), 0);
    p->pending_count = 0;
    std::fill(p->request.begin(), p->request.end(), 0);
    p->asked.clear();
    p->requests_cycle = 0;
    p->has_map = false;
    p->map_announced = false;
    p->map.clear();
    p->map_len = 0;
    p->map_count = 0;
    p->diff_new = 0;
  }
}

// The slot leaves the window: its block goes, unless a send queue still
// holds it, in which case it waits in the pending deletions.
void Leave(spbuf_window& w, spbuf_slide_ctx& ctx, std::uint32_t slot, std::uint32_t block) {
  spbuf_entry& e = w.entries[slot];
  e.seq = 0;
  // Every connection forgets its outstanding request for the slot, which keeps pending_count equal
  // to its marks.
  for (spbuf_peer* p : ctx.peers) {
    if (slot < p->pending.size() && (p->pending[slot] & SPBUF_MAP_PRESENT) != 0) {
      p->pending[slot] = 0;
      if (p->pending_count > 0) --p->pending_count;
    }
    if (slot < p->asked.size()) p->asked[slot] = 0;  // the slot's next block is new
  }
  // A complete block is withdrawn from the send queues. If its buffer is still shared after that,
  // it is parked in w.pending so its bytes stay alive until spbuf_delete_pending finds this list
  // the last owner.
  if ((w.status[slot] & SPBUF_COMPLETE) != 0) {
    if (ctx.drop_from_send_queues) ctx.drop_from_send_queues(block);
    if (e.data && e.data.use_count() > 1) w.pending.push_back({block, std::move(e.data)});
    --w.buffered;
  } else {
    DropPartial(w, e);
  }
  e = spbuf_entry{};
  // Only the kept bits remain, so the slot starts its next block as neither complete nor counting
  // down.
  w.status[slot] = Keep(w.status[slot]);
  w.received[slot] = 0;
}

// stop means the header cannot be tested at all, so the launch search ends instead of trying
// further runs.
enum class RunTest { found, not_found, stop };

// Tests count complete slots starting at offset first. It finds the fixed six-byte marker in the
// stream header and reads the four-byte little-endian value 92 bytes past it. It then joins the
// run's payloads and asks GetIFramePacket for a packet in them. On success, the run's first block
// becomes the play start and a launch is requested.
RunTest TestRun(spbuf_window& w, const sphman_header* header, spdata_launch& launch,
                std::uint32_t first, std::uint32_t count) {
  if (header == nullptr) return RunTest::stop;
  static constexpr std::uint8_t kFileProps[6] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9};
  const auto& h = header->data;
  auto it = std::search(h.begin(), h.end(), std::begin(kFileProps), std::end(kFileProps));
  if (it == h.end()) return RunTest::stop;
  const std::size_t at = static_cast<std::size_t>(it - h.begin());
  // The minimum data packet size sits 92 bytes into the object.
  if (h.size() < at + 96) return RunTest::stop;
  const std::uint32_t packet = GetLE32(h.data() + at + 92);

  std::vector<std::uint8_t> joined;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t slot = (w.start_slot + first + k) % w.size;
    // The join stops at the first slot that is not complete. A complete slot without a buffer (a
    // zero-size block) adds nothing.
    if ((w.status[slot] & SPBUF_COMPLETE) == 0) break;
    const spbuf_entry& e = w.entries[slot];
    if (!e.data) continue;
    // Copies no more than the buffer holds after its prefix.
    const std::size_t n = std::min<std::size_t>(e.size, e.data->size - SPBUF_BLOCK_PREFIX);
    joined.insert(joined.end(), e.data->payload(), e.data->payload() + n);
  }
  if (GetIFramePacket(joined.data(), joined.size(), packet) == nullptr) return RunTest::not_found;
  launch.play_start = w.start_block + first;
  launch.request.store(1);
  return RunTest::found;
}

}  // namespace

// A zero block duration returns the default config. For example, bd 40 gives slide_step 80 ms, and
// map_limit and map_pieces of 512/40 = 12. bd 1000 gives 0 from the division, which is raised to 2
// and 1.
spbuf_config spdata_init_config(std::uint32_t bd) {
  spbuf_config c;
  if (bd == 0) return c;
  c.request_timeout = SPBUF_REQUEST_TIMEOUT_MS;
  c.slide_step = 2 * std::uint64_t{bd};
  c.map_limit = std::max<std::uint32_t>(2, 512 / bd);
  c.map_pieces = std::max<std::uint32_t>(1, 512 / bd);
  return c;
}

// Numbers the block whose start is now rounded down to the block duration, counting block r as
// starting at r*bd, in wrapping 32-bit time. Example with bd 100 and r 50: now 7234 aligns to
// 7200, d = 5000-7200 is negative, so the result is 50 + 2200/100 = 72. Now 3050 aligns to 3000, d
// = 2000, so the result is 50 - 20 = 30.
std::uint32_t spbuf_start_block(std::uint64_t now64, std::uint32_t r, std::uint32_t bd) {
  const auto t = static_cast<std::uint32_t>(now64);
  const std::uint32_t a = t - t % bd;
  const std::uint32_t d = r * bd - a;
  if (static_cast<std::int32_t>(d) >= 0) return r - d / bd;
  return r + (a - r * bd) / bd;
}

// Rebuilds the window for a description: all slots empty, the start block taken from now, and the
// start slot equal to that block modulo W. On allocation failure the arrays are emptied and size
// is 0, which the other functions treat as no window. pending and sliding are not touched here.
int spdata_init_block_sc(spbuf_window& w, const sphman_desc& desc, std::uint64_t now64) {
  if (sphman_check_desc(desc) != 0) return SPHMAN_BAD_HEADER;
  const std::uint32_t W = desc.window_size;
  const std::uint32_t bd = desc.block_duration;
  try {
    w.status.assign(W, 0);
    w.received.assign(W, 0);
    w.entries.assign(W, spbuf_entry{});
  } catch (const std::bad_alloc&) {
    w.status.clear();
    w.received.clear();
    w.entries.clear();
    w.size = 0;
    return SPBUF_NO_MEMORY;
  }
  w.size = W;
  w.block_duration = bd;
  w.block_size = desc.block_size;
  w.start_block = spbuf_start_block(now64, desc.ref_block, bd);
  w.start_slot = w.start_block % W;
  w.buffered = 0;
  w.time = static_cast<std::uint32_t>(now64);
  w.time64 = now64;
  w.countdown_step = 0;
  w.step_time = w.time;
  w.cfg = spdata_init_config(bd);
  w.partial_bytes = 0;
  CheckWindow(w);
  return 0;
}

// The division comes first: a W below SPBUF_CONTINUS_BASE scales every value to 0, and a W three
// times the base turns 5 into 15.
std::uint32_t spbuf_scale_continusblock(std::uint32_t value, std::uint32_t W) {
  return value * (W / SPBUF_CONTINUS_BASE);
}

bool spbuf_in_window(const spbuf_window& w, std::uint32_t block) {
  // The unsigned subtraction also rejects blocks before the start: with start 10 and W 100, block
  // 9 gives 0xFFFFFFFF.
  return w.size != 0 && block - w.start_block < w.size;
}

std::uint32_t spbuf_slot(const spbuf_window& w, std::uint32_t block) {
  // The offset is summed in 64 bits, so offset plus start_slot cannot wrap. Example with
  // start_block 250 at slot 50 and W 100: block 260 lands in slot 60.
  return static_cast<std::uint32_t>((std::uint64_t{block - w.start_block} + w.start_slot) % w.size);
}

bool spbuf_is_complete(const spbuf_window& w, std::uint32_t block) {
  return spbuf_in_window(w, block) && (w.status[spbuf_slot(w, block)] & SPBUF_COMPLETE) != 0;
}

std::int64_t speer_blockMap_off(const spbuf_peer& p, std::uint32_t block) {
  // The subtraction is unsigned, so a block before map_start wraps to a large offset and returns
  // -1, like one past the end.
  const std::uint32_t off = block - p.map_start;
  if (!p.has_map || off >= p.map.size()) return -1;
  return off;
}

bool speer_has_block(const spbuf_peer& p, std::uint32_t block) {
  const std::int64_t off = speer_blockMap_off(p, block);
  return off >= 0 && (p.map[static_cast<std::size_t>(off)] & SPBUF_MAP_PRESENT) != 0;
}

// --- sliding --------------------------------------------------------------

void spbuf_delete_pending(spbuf_window& w) {
  // A parked buffer goes once nothing but this list holds it.
  std::erase_if(w.pending, [](const spbuf_pending& p) { return p.data.use_count() <= 1; });
}

int spbuf_slide(spbuf_window& w, spbuf_slide_ctx& ctx, std::uint64_t now64) {
  const auto now = static_cast<std::uint32_t>(now64);
  // The first call starts the clock at now, so the first step is measured from it.
  if (w.sliding == 0) {
    w.sliding = SPBUF_SLIDING;
    w.time = now;
  }
  if (w.size == 0 || w.block_duration == 0) {
    // Without a window the clock follows now, so no backlog of elapsed time builds up.
    w.time = now;
    return 0;
  }
  const std::uint32_t e = now - w.time;
  if (e < w.cfg.slide_step) return 0;
  // A receiver whose window has not moved for more than SPBUF_STALL_SLIDES steps reports a stall
  // and stays in place.
  if (ctx.role == SPBUF_ROLE_RECEIVER &&
      std::uint64_t{e} > std::uint64_t{SPBUF_STALL_SLIDES} * w.cfg.slide_step) {
    return SPBUF_STALLED;
  }
  spbuf_delete_pending(w);
  const std::uint32_t bd = w.block_duration;
  // Only whole blocks move; the remainder carries to the next call. For example, with bd 40 and e
  // 130, n is 3, time advances by 120, and 10 ms carry over.
  const std::uint32_t n = e / bd;
  w.time += n * bd;
  // A window smaller than the step clears each of its slots once.
  const std::uint32_t leaving = std::min(n, w.size);
  for (std::uint32_t i = 0; i < leaving; ++i) {
    Leave(w, ctx, (w.start_slot + i) % w.size, w.start_block + i);
  }
  // start_slot and start_block advance by the full n even when more than W blocks passed, so the
  // two keep moving together.
  w.start_slot = static_cast<std::uint32_t>((std::uint64_t{w.start_slot} + n) % w.size);
  w.start_block += n;
  w.time64 += std::uint64_t{n} * bd;
  CheckWindow(w);

  if (ctx.headers != nullptr) {
    sphman_ring& ring = *ctx.headers;
    sphman_header* next = nullptr;
    // Only headers the source side vouched for change the stream, and at
    // most one switch per SPHMAN_SWITCH_GAP_MS: a switch relaunches every
    // player of the node, so a peer must not be able to trigger them.
    const bool mayswitch =
        !ring.switched || now64 - ring.switch_time >= std::uint64_t{SPHMAN_SWITCH_GAP_MS};
    // There are two paths. A pending header without a number is taken from the ring; otherwise the
    // sequence number of the block now at the window start names the header that block belongs to.
    if (ring.zero_seq_pending != 0) {
      // A new header without number: the first vouched one after the
      // current (unvouched ones from single peers may sit in between).
      sphman_header* h = sphman_get_next_vouched(ring, false);
      // With no vouched successor, the pending flag is dropped.
      if (h == nullptr) {
        ring.zero_seq_pending = 0;
      } else if (mayswitch && NotAfter(h->desc.ref_block, w.start_block)) {
        next = sphman_get_next_vouched(ring, true);
        ring.zero_seq_pending = 0;
      }
    } else {
      const std::uint8_t seq = w.entries[w.start_slot].seq;
      // Sequence 0 carries no header number.
      if (mayswitch && seq != 0 && !sphman_is_using_header(ring, seq)) {
        sphman_header* h = sphman_get_header(ring, seq, false);
        if (h != nullptr && h->vouched && NotAfter(h->desc.ref_block, w.start_block)) {
          next = sphman_get_header(ring, seq, true);
        }
      }
    }
    // Every switch requests a player relaunch and returns SPBUF_NEW_HEADER, which skips the launch
    // search on this call.
    if (next != nullptr) {
      ring.switched = true;
      ring.switch_time = now64;
      if (ctx.launch != nullptr) ctx.launch->request.store(1);
      if (next->desc.window_size != w.size || next->desc.block_duration != w.block_duration) {
        // Everything is indexed by the window's own size and numbered by
        // its block duration: build it anew for the new header.
        std::vector<spbuf_pending> keep = std::move(w.pending);
        const std::uint32_t sliding = w.sliding;
        const int rc = spdata_init_block_sc(w, next->desc, now64);
        w.pending = std::move(keep);
        w.sliding = sliding;
        // Every peer's slot-indexed request state is cleared, as the slots now hold other blocks.
        ForgetWindow(ctx.peers);
        // If the new arrays cannot be allocated, the window is empty and the stall return tells
        // the caller.
        if (rc == SPBUF_NO_MEMORY) return SPBUF_STALLED;
      } else {
        // With the same geometry, only the largest block size changes and the slots stay.
        w.block_size = next->desc.block_size;
      }
      return SPBUF_NEW_HEADER;
    }
  }

  // A receiver with no player launched and no launch requested looks for a start point on each
  // slide.
  if (ctx.role == SPBUF_ROLE_RECEIVER && ctx.launch != nullptr &&
      ctx.launch->launched.load() == 0 && ctx.launch->request.load() == 0) {
    spbuf_launch_search(w, ctx.headers ? sphman_current(*ctx.headers) : nullptr, *ctx.launch);
  }
  return 0;
}

// The number of blocks needed to cover SPBUF_LAUNCH_RUN_MS; 0 for a zero duration.
std::uint32_t spbuf_launch_need(std::uint32_t bd) { return bd == 0 ? 0 : SPBUF_LAUNCH_RUN_MS / bd; }

bool spbuf_launch_search(spbuf_window& w, const sphman_header* header, spdata_launch& launch) {
  // Scans from the oldest slot for runs of complete slots. Each run ended by a missing slot is
  // tested when it is long enough and holds bytes; not_found moves on to the next run, and stop
  // ends the search.
  if (w.size == 0 || w.block_duration == 0) return false;
  const std::uint32_t need = spbuf_launch_need(w.block_duration);
  std::uint32_t run = 0, first = 0;
  std::uint64_t bytes = 0;
  for (std::uint32_t i = 0; i < w.size; ++i) {
    const std::uint32_t slot = (w.start_slot + i) % w.size;
    if ((w.status[slot] & SPBUF_COMPLETE) != 0) {
      if (run == 0) first = i;
      ++run;
      bytes += w.entries[slot].size;
      continue;
    }
    if (run >= need && bytes > 0) {
      switch (TestRun(w, header, launch, first, run)) {
        case RunTest::found: return true;
        case RunTest::stop: return false;
        case RunTest::not_found: break;
      }
    }
    run = 0;
    bytes = 0;
  }
  // The run that reaches the window's end is tested too; run > 0 keeps an empty tail from being
  // tested when need is 0.
  if (run >= need && run > 0) return TestRun(w, header, launch, first, run) == RunTest::found;
  return false;
}

// --- scheduling -----------------------------------------------------------

std::uint32_t spbuf_adjust_queue_size(const spbuf_peer& p, std::uint32_t block_size) {
  // Peers behind our own address get the most requests and peers without a measured rate the
  // fewest. Others get as many blocks as their rate delivers within SPBUF_REQUEST_HORIZON_MS,
  // clamped. For example, 10000-byte blocks at 50000 bytes/s take 200 ms each, giving horizon/200
  // requests.
  if (p.behind_own_address) return SPBUF_MAX_REQUESTS;
  if (p.down.rate == 0) return SPBUF_MIN_REQUESTS;
  const std::uint64_t per_block = std::uint64_t{block_size} * 1000 / p.down.rate;
  // This is zero when the rate exceeds block_size*1000 per second, that is, when a block takes
  // under a millisecond.
  if (per_block == 0) return SPBUF_MAX_REQUESTS;
  const std::uint64_t limit = SPBUF_REQUEST_HORIZON_MS / per_block;
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(limit, SPBUF_MIN_REQUESTS, SPBUF_MAX_REQUESTS));
}

bool spbuf_is_saturated(const spbuf_peer& p) {
  // Without a rate, a peer also counts as saturated at SPBUF_LOW_QUEUE.
  if (p.down.rate == 0) return p.queue >= SPBUF_LOW_QUEUE || p.queue >= p.limit;
  return p.queue >= p.limit;
}

void spbuf_ensure_maps(spbuf_peer& p, std::uint32_t W) {
  auto fit = [W](std::vector<std::uint8_t>& m) {
    if (m.size() != W) m.assign(W, 0);
  };
  // pending_count is cleared when the pending map is reallocated, as its marks are gone. Resizing
  // may throw bad_alloc, which the caller catches.
  if (p.pending.size() != W) p.pending_count = 0;
  fit(p.pending);
  fit(p.cancel);
  fit(p.request);
  fit(p.asked);
  if (p.map.size() != W) {
    p.map.assign(W, 0);
    p.map_count = 0;
    p.map_len = 0;
  }
}

std::uint64_t spbuf_expected_ms(std::uint32_t queue, std::uint32_t block_size, std::uint32_t rate) {
  // The time to deliver the queue plus one more block. For example, a queue of 2 with 10000-byte
  // blocks at 50000 bytes/s gives 3000*10000/50000 = 600 ms. No rate means the maximum value.
  if (rate == 0) return std::numeric_limits<std::uint64_t>::max();
  return (std::uint64_t{queue} * 1000 + 1000) * block_size / rate;
}

std::uint32_t spbuf_countdown_for(std::uint64_t expected) {
  // The countdown is counted in request-timeout ticks: twice the expected ticks plus one, at least
  // enough ticks to cover 4 s, and at most SPBUF_COUNTDOWN. For example, an expected time of three
  // timeouts gives 2*(3+1) = 8 ticks before the floor and cap apply.
  const std::uint64_t twice = 2 * (expected / SPBUF_REQUEST_TIMEOUT_MS + 1);
  const std::uint64_t least = 4000 / SPBUF_REQUEST_TIMEOUT_MS + 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(SPBUF_COUNTDOWN, std::max(least, twice)));
}

std::uint32_t get_seg_size(std::uint32_t i) { return i == 0 ? SPBUF_FIRST_QUOTA : SPBUF_NEXT_QUOTA; }

// Rounds offset i up to the end of its segment. The first segment spans SPBUF_FIRST_QUOTA offsets
// and later ones SPBUF_NEXT_QUOTA each, so i 0 stays 0 and i = SPBUF_FIRST_QUOTA + 1 gives
// SPBUF_FIRST_QUOTA + SPBUF_NEXT_QUOTA. The result never reaches W.
std::uint32_t get_seg_boundry(std::uint32_t i, std::uint32_t W) {
  std::uint32_t b = 0;
  if (i > 0) {
    b = SPBUF_FIRST_QUOTA;
    if (i > b) b += (i - b + SPBUF_NEXT_QUOTA - 1) / SPBUF_NEXT_QUOTA * SPBUF_NEXT_QUOTA;
  }
  if (W > 0 && b >= W) b = W - 1;
  return b;
}

std::uint32_t spbuf_seg_select(spbuf_window& w, spbuf_peers peers, std::uint32_t first,
                               std::uint32_t* peers_without_rate,
                               std::uint32_t* blocks_without_peer,
                               std::vector<spbuf_request>* made) {
  const std::uint32_t W = w.size;
  std::uint32_t quota = get_seg_size(first);
  // A first offset at or past W gives no quota.
  quota = first >= W ? 0 : std::min(quota, W - first);
  // This allows one request per peer per call.
  for (spbuf_peer* p : peers) p->requested_in_call = false;
  std::uint32_t considered = 0;
  // Walks from the newest slot down; only missing blocks that some peer offers count against the
  // quota.
  for (std::uint32_t o = W; o-- > 0 && considered < quota;) {
    const std::uint32_t slot = (w.start_slot + o) % W;
    const std::uint8_t st = w.status[slot];
    if ((st & SPBUF_COMPLETE) != 0) continue;
    // A slot that is counting down is not asked again; on a timeout tick its countdown is lowered
    // by one.
    if ((st & SPBUF_COUNTDOWN) != 0) {
      if (w.countdown_step != 0) w.status[slot] = static_cast<std::uint8_t>(st - 1);
      continue;
    }
    const std::uint32_t block = w.start_block + o;
    bool offered = false;
    for (const spbuf_peer* p : peers) offered = offered || speer_has_block(*p, block);
    if (!offered) continue;
    ++considered;
    // The deadline grows with the offset: offset 10 with 40 ms blocks allows 400 ms.
    const std::uint64_t deadline = std::uint64_t{o} * w.block_duration;
    std::size_t best = peers.size();
    std::uint64_t best_ms = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t k = 0; k < peers.size(); ++k) {
      const spbuf_peer& p = *peers[k];
      // Peers already given a block this call, peers with too many pending, and peers lacking the
      // block are skipped; those without a rate are only counted.
      if (p.requested_in_call || p.pending_count > SPBUF_SELECT_PENDING_MAX ||
          !speer_has_block(p, block)) {
        continue;
      }
      if (p.down.rate == 0) {
        if (peers_without_rate) ++*peers_without_rate;
        continue;
      }
      const std::uint32_t q = p.queue + p.requests_cycle;
      if (q >= p.limit) continue;
      const std::uint64_t ms = spbuf_expected_ms(q, w.block_size, p.down.rate);
      // The fastest peer under the deadline wins.
      if (ms < deadline && ms < best_ms) {
        best = k;
        best_ms = ms;
      }
    }
    if (best == peers.size()) {
      if (blocks_without_peer) ++*blocks_without_peer;
      continue;
    }
    // The winner must also finish in under half the deadline: with 400 ms, 150 ms passes and 250
    // ms does not.
    if (2 * best_ms >= deadline) continue;  // must be below half the deadline
    spbuf_peer& p = *peers[best];
    // request is indexed by offset from the window start, not by slot; the commit step converts
    // it.
    p.request[o] = SPBUF_MAP_PRESENT;
    ++p.requests_cycle;
    p.requested_in_call = true;
    // The slot counts down for a time derived from the winner's expected time, so it is not
    // reassigned meanwhile.
    w.status[slot] = static_cast<std::uint8_t>(Keep(st) | spbuf_countdown_for(best_ms));
    if (made) made->push_back({best, block, slot});
  }
  // Always returns W.
  return W;
}

std::uint32_t spbuf_recount_pending(const spbuf_window& w, spbuf_peer& p) {
  std::uint32_t n = 0;
  for (std::uint32_t s = 0; s < p.pending.size() && s < w.size; ++s) {
    if ((p.pending[s] & SPBUF_MAP_PRESENT) == 0) continue;
    // Marks of completed slots are cleared; the count covers only slots still missing.
    if ((w.status[s] & SPBUF_COMPLETE) != 0) {
      p.pending[s] = 0;
    } else {
      ++n;
    }
  }
  p.pending_count = n;
  return n;
}

int spbuf_schedule_get_block_data(spbuf_window& w, spbuf_peers peers, std::uint32_t now,
                                  std::uint32_t prev_cycle, std::uint32_t bit_rate,
                                  std::vector<spbuf_request>* made) {
  // A timeout tick moves step_time by one timeout, not to now, so a long pause yields a tick on
  // each following call until it catches up.
  if (now - w.step_time > w.cfg.request_timeout) {
    w.countdown_step = 1;
    w.step_time += w.cfg.request_timeout;
  } else {
    w.countdown_step = 0;
  }
  // The tick is taken even without a window.
  if (w.size == 0) return 0;
  const std::uint32_t W = w.size;

  for (spbuf_peer* pp : peers) {
    spbuf_peer& p = *pp;
    try {
      spbuf_ensure_maps(p, W);
    } catch (const std::bad_alloc&) {
      return SPBUF_NO_MEMORY;
    }
    std::fill(p.cancel.begin(), p.cancel.end(), 0);
    std::fill(p.request.begin(), p.request.end(), 0);
    p.requests_cycle = 0;
    p.request_start = w.start_block;
    p.limit = spbuf_adjust_queue_size(p, w.block_size);
    // This handles a saturated peer idle for longer than the last cycle. A rate-less peer has its
    // queue reset, and last_activity is set three quarters of a cycle back, so the check can
    // repeat a quarter cycle later.
    if (spbuf_is_saturated(p) && now - p.last_activity > prev_cycle) {
      if (p.down.rate == 0) p.queue = 0;
      p.last_activity = now - prev_cycle * 3 / 4;
    }
    if (p.down.started) speer_statistic_download(p.down, 0, now);
    speer_statistic_download_check_zero(p.down, bit_rate, W);
  }

  // The counts from the first pass decide whether rate-less peers get probed.
  std::uint32_t without_rate = 0, without_peer = 0;
  spbuf_seg_select(w, peers, 0, &without_rate, &without_peer, made);

  // This runs when some blocks found no usable peer while some peers had no rate. Each such peer
  // with no request this cycle, a short queue and few pending gets at most one missing block that
  // is not counting down, with the second-pass countdown.
  if (without_rate > 0 && without_peer > 0) {
    for (std::uint32_t o = W; o-- > 0;) {
      const std::uint32_t slot = (w.start_slot + o) % W;
      const std::uint8_t st = w.status[slot];
      if ((st & (SPBUF_COMPLETE | SPBUF_COUNTDOWN)) != 0) continue;
      const std::uint32_t block = w.start_block + o;
      for (std::size_t k = 0; k < peers.size(); ++k) {
        spbuf_peer& p = *peers[k];
        if (!speer_has_block(p, block) || p.pending_count > SPBUF_SECOND_PENDING_MAX ||
            p.down.rate != 0 || p.requests_cycle != 0 || p.queue >= SPBUF_LOW_QUEUE) {
          continue;
        }
        p.request[o] = SPBUF_MAP_PRESENT;
        ++p.requests_cycle;
        w.status[slot] = static_cast<std::uint8_t>(Keep(st) | SPBUF_SECOND_COUNTDOWN);
        if (made) made->push_back({k, block, slot});
        break;
      }
    }
  }

  for (spbuf_peer* pp : peers) {
    spbuf_peer& p = *pp;
    if (p.requests_cycle == 0) continue;
    // Download statistics start with the first request.
    if (!p.down.started) speer_statistic_download(p.down, 0, now);
    // Requests made this cycle join the peer's queue.
    p.queue += p.requests_cycle;
    // The pending map is rebuilt from this cycle's requests: a peer that
    // never answered older ones is not shut out by them for a whole window
    // (their countdowns expire and they go elsewhere).
    std::fill(p.pending.begin(), p.pending.end(), 0);
    for (std::uint32_t o = 0; o < W; ++o) {
      if ((p.request[o] & SPBUF_MAP_PRESENT) != 0) {
        // Offset o maps to slot (start_slot + o) mod W.
        p.pending[(w.start_slot + o) % W] = SPBUF_MAP_PRESENT;
        spbuf_note_asked(w, p, w.start_block + o);
      }
    }
    spbuf_recount_pending(w, p);
    // A peer filled by this cycle's requests is marked active now.
    if (spbuf_is_saturated(p)) p.last_activity = now;
  }
  return 0;
}

// --- block maps -----------------------------------------------------------

std::size_t spbuf_map_bytes(std::uint32_t W) { return (std::size_t{W} + 7) / 8; }

int spbuf_store_peer_map(const spbuf_window& w, spbuf_peer& p, std::uint32_t start,
                         const std::uint8_t* bits, std::size_t length, std::uint32_t now_sec) {
  const std::uint32_t W = w.size;
  // Needs at least ceil(W/8) bytes, for example 13 for W 100. The map's start must lie fewer than
  // W blocks from the window start either way, as a signed 32-bit distance: with start 1000 and W
  // 100, 1099 and 901 pass, while 1100 and 900 do not.
  if (W == 0 || length < spbuf_map_bytes(W)) return SPBUF_SHORT;
  const std::int64_t apart = static_cast<std::int32_t>(start - w.start_block);
  if (apart >= std::int64_t{W} || -apart >= std::int64_t{W}) return SPBUF_NO_OVERLAP;
  if (p.map.size() != W) p.map.assign(W, 0);
  p.map_start = start;
  // The map is replaced whole, and map_count takes bitwise_decode's result.
  p.map_count = bitwise_decode(bits, p.map.data(), W);
  p.map_len = W;
  p.map_time_sec = now_sec;
  p.has_map = true;
  p.map_announced = true;
  return 0;
}

// For each peer with a map, counts the new block as news to that peer: either up to W past the end
// of its map, or inside the map but not marked present.
void blk_diff_mark(const spbuf_window& w, spbuf_peers peers, std::uint32_t block) {
  const std::uint32_t W = w.size;
  for (spbuf_peer* p : peers) {
    if (!p->has_map) continue;
    const std::uint32_t off = block - p->map_start;
    if (off >= W && std::uint64_t{off} < 2ull * W) {
      ++p->diff_new;
    } else if (off < W && off < p->map.size() && (p->map[off] & SPBUF_MAP_PRESENT) == 0) {
      ++p->diff_new;
    }
  }
}

// Returns how many new pieces warrant sending the peer our map now; 0 means wait.
std::uint32_t blk_diff(spbuf_peer& p, const spbuf_window& w) {
  std::uint32_t pieces = w.cfg.map_pieces;
  std::uint32_t limit = w.cfg.map_limit;
  // A peer that is slow in both directions has both thresholds doubled.
  if (p.up.rate <= SPBUF_SLOW_PEER_RATE && p.down.rate <= SPBUF_SLOW_PEER_RATE) {
    pieces *= 2;
    limit *= 2;
  }
  // With no map yet, an empty one is set up and 1 asks for the first announcement.
  if (!p.has_map) {
    p.map.assign(w.size, 0);
    p.map_start = 0;
    p.map_count = 0;
    p.has_map = true;
    return 1;
  }
  const std::uint32_t c = p.diff_new;
  if (c >= pieces) return c;
  const std::uint32_t moved = w.start_block - p.diff_start;
  // With nothing new, a map still goes out once the window has moved SPBUF_MAP_IDLE_MS worth of
  // blocks since diff_start.
  if (c == 0) {
    const std::uint32_t idle = w.block_duration ? SPBUF_MAP_IDLE_MS / w.block_duration : 0;
    return moved >= idle ? 1 : 0;
  }
  // With some news, the map is sent once the window has moved map_limit blocks: for example, 3 new
  // blocks with a limit of 12 wait until the window has moved 12.
  return moved >= limit ? c : 0;
}

void blk_diff_clear(spbuf_peer& p, const spbuf_window& w) {
  // Sets the baseline from which blk_diff measures movement and news.
  p.diff_start = w.start_block;
  p.diff_buffered = w.buffered;
  p.diff_new = 0;
}

// --- block assembly -------------------------------------------------------

void spbuf_note_asked(const spbuf_window& w, spbuf_peer& p, std::uint32_t block, bool resume) {
  // Blocks outside the window are ignored. SPBUF_FEEDING, set for a resume, lets the peer continue
  // a partial block with spbuf_put_next.
  if (!spbuf_in_window(w, block)) return;
  if (p.asked.size() != w.size) p.asked.assign(w.size, 0);
  p.asked[spbuf_slot(w, block)] |= resume ? SPBUF_ASKED | SPBUF_FEEDING : SPBUF_ASKED;
}

namespace {
std::uint8_t AskedOf(const spbuf_peer* p, std::uint32_t slot) {
  return p != nullptr && slot < p->asked.size() ? p->asked[slot] : 0;
}
}  // namespace

// Takes the first piece of a block. A null sender skips the asked checks; otherwise the peer must
// have been asked for the slot. A sent size must not exceed the window's block size.
spbuf_piece spbuf_put_first(spbuf_window& w, const spbuf_first_piece& h,
                            const std::uint8_t* payload, std::size_t length, spbuf_peer* from) {
  if (!spbuf_in_window(w, h.block)) return spbuf_piece::out_of_range;
  const std::uint32_t slot = spbuf_slot(w, h.block);
  if ((w.status[slot] & SPBUF_COMPLETE) != 0) return spbuf_piece::duplicate;
  const std::uint8_t asked = AskedOf(from, slot);
  if (from != nullptr && (asked & SPBUF_ASKED) == 0) return spbuf_piece::unasked;
  // The description names the largest block; anything bigger is not ours
  // to allocate.
  if (h.size != SPBUF_SIZE_NOT_SENT && h.size > w.block_size) return spbuf_piece::ignored;

  spbuf_entry& e = w.entries[slot];
  const std::uint8_t keep = Keep(w.status[slot]);
  // A partial block that another peer is sending stays its own.
  const bool othersPartial = from != nullptr && e.data && (asked & SPBUF_FEEDING) == 0;
  // The sender lacks the block, so its ask is cleared. Unless another peer's partial block is in
  // the slot, the slot drops to its kept bits so the scheduler asks elsewhere.
  if (h.size == SPBUF_SIZE_NOT_SENT) {
    if (from != nullptr) from->asked[slot] = 0;
    if (!othersPartial) w.status[slot] = keep;  // ask again, elsewhere
    return spbuf_piece::not_available;
  }
  // Another peer's partial buffer is kept unless this piece names the same block and size, in
  // which case this sender continues it.
  if (othersPartial && (e.size != h.size || e.block != h.block)) return spbuf_piece::ignored;
  if (from != nullptr) from->asked[slot] |= SPBUF_FEEDING;
  w.status[slot] = keep | SPBUF_IN_PROGRESS;
  e.seq = h.long_form ? h.seq : 0;
  e.flag = h.long_form ? h.flag : 0;
  e.value16 = h.long_form ? h.value16 : 0;
  e.value32 = h.long_form ? h.value32 : 0;

  // A zero-size block is complete at once and holds no buffer.
  if (h.size == 0) {
    DropPartial(w, e);
    e.block = h.block;
    e.size = 0;
    w.received[slot] = 0;
    Complete(w, slot);
    CheckWindow(w);
    return spbuf_piece::completed;
  }
  if (e.data && (e.size != h.size || e.block != h.block)) {
    // A first piece of another size: what was kept belongs to another
    // version of the block.
    DropPartial(w, e);
    w.received[slot] = 0;
  }
  const std::size_t need = std::size_t{h.size} + SPBUF_BLOCK_PREFIX;
  // The cap applies only when a new buffer is needed and this piece does not already hold the
  // whole block.
  if (!e.data && length < h.size &&
      w.partial_bytes + need > std::uint64_t{SPBUF_PARTIAL_BYTES_MAX}) {
    // Partial buffers of this stream are at their cap: the block is asked
    // for again later instead of growing memory further.
    w.status[slot] = keep;
    w.received[slot] = 0;
    return spbuf_piece::ignored;
  }
  e.block = h.block;
  e.size = h.size;
  if (!e.data) {
    try {
      e.data = std::make_shared<spbuf_data>(need);
    } catch (const std::bad_alloc&) {
      w.status[slot] = keep;
      w.received[slot] = 0;
      return spbuf_piece::no_memory;
    }
    // The new buffer counts as partial until Complete subtracts it.
    w.partial_bytes += need;
  }
  std::uint8_t* b = e.data->bytes.get();
  // The prefix holds a two-byte length in host order (head length plus piece length, less 4), two
  // fixed bytes, the block number and size big-endian, then the queued byte; the payload follows.
  const auto prefix = static_cast<std::uint16_t>(h.head_len + length - 4);
  std::memcpy(b, &prefix, 2);
  b[2] = 1;
  b[3] = 61;
  PutBE32(b + 4, h.block);
  PutBE32(b + 8, h.size);
  b[12] = h.queued;
  const std::size_t n = std::min<std::size_t>(length, h.size);
  if (n > 0) std::memcpy(e.data->payload(), payload, n);
  // received never decreases, so a repeated first piece does not undo later progress.
  w.received[slot] = std::max<std::uint32_t>(w.received[slot], static_cast<std::uint32_t>(n));
  if (n == h.size) {
    Complete(w, slot);
    CheckWindow(w);
    return spbuf_piece::completed;
  }
  CheckWindow(w);
  return spbuf_piece::partial;
}

spbuf_piece spbuf_put_next(spbuf_window& w, std::uint32_t block, std::uint32_t offset,
                           const std::uint8_t* payload, std::size_t length, spbuf_peer* from) {
  // Later pieces must come from a sender whose first piece was accepted (SPBUF_FEEDING) and must
  // target the buffer's block. A piece ending beyond the block is ignored; the end is computed in
  // 64 bits.
  if (!spbuf_in_window(w, block)) return spbuf_piece::out_of_range;
  const std::uint32_t slot = spbuf_slot(w, block);
  if ((w.status[slot] & SPBUF_COMPLETE) != 0) return spbuf_piece::duplicate;
  if (from != nullptr && (AskedOf(from, slot) & SPBUF_FEEDING) == 0) return spbuf_piece::unasked;
  spbuf_entry& e = w.entries[slot];
  if (!e.data || e.block != block) return spbuf_piece::ignored;
  const std::uint64_t end = std::uint64_t{offset} + length;
  if (end > e.size) return spbuf_piece::ignored;
  if (length > 0) std::memcpy(e.data->payload() + offset, payload, length);
  w.received[slot] = std::max<std::uint32_t>(w.received[slot], static_cast<std::uint32_t>(end));
  // The block completes when a piece ends at its size.
  if (end == e.size) {
    Complete(w, slot);
    CheckWindow(w);
    return spbuf_piece::completed;
  }
  return spbuf_piece::partial;
}

// --- serving --------------------------------------------------------------

spbuf_serve spbuf_serve_block(const spbuf_window& w, std::uint32_t block) {
  // Returns empty for a complete zero-size block, and queue when the block has data to send.
  if (!spbuf_is_complete(w, block)) return spbuf_serve::not_available;
  return w.entries[spbuf_slot(w, block)].size == 0 ? spbuf_serve::empty : spbuf_serve::queue;
}

int spbuf_check_resume(const spbuf_window& w, std::uint32_t block, std::uint32_t offset) {
  // A block outside the window returns 1, and offset 0 always passes. Otherwise the offset must
  // fall inside the block's size, or inside the window's largest block size while the block is
  // incomplete.
  if (!spbuf_in_window(w, block)) return 1;
  if (offset == 0) return 0;
  const std::uint32_t slot = spbuf_slot(w, block);
  const std::uint32_t size =
      (w.status[slot] & SPBUF_COMPLETE) != 0 ? w.entries[slot].size : w.block_size;
  return offset >= size ? SPBUF_SHORT : 0;
}

// --- consistency ----------------------------------------------------------

const char* spbuf_check_invariants(const spbuf_window& w) {
  // Returns the first broken rule as text, or null when all hold; an empty window holds trivially.
  if (w.size == 0) return nullptr;
  if (w.status.size() != w.size || w.received.size() != w.size || w.entries.size() != w.size) {
    return "slot arrays differ from the window size";
  }
  if (w.start_slot != w.start_block % w.size) return "start slot is not start block mod W";
  std::int32_t complete = 0;
  std::uint64_t partial = 0;
  for (std::uint32_t o = 0; o < w.size; ++o) {
    const std::uint32_t s = (w.start_slot + o) % w.size;
    const spbuf_entry& e = w.entries[s];
    // Each buffer holds the block size plus the prefix and sits in the slot of its own block.
    if (e.data && e.data->size != std::size_t{e.size} + SPBUF_BLOCK_PREFIX) {
      return "buffer size differs from the block size";
    }
    if (e.data && e.block != w.start_block + o) return "buffer of a block outside its slot";
    if (e.data && w.received[s] > e.size) return "more received than the block holds";
    if ((w.status[s] & SPBUF_COMPLETE) == 0) {
      partial += BufferBytes(e);
      continue;
    }
    ++complete;
    if (e.block != w.start_block + o) return "complete slot names another block";
    if (e.size != 0 && !e.data) return "complete block without its buffer";
  }
  // Both counters must match a recount: buffered against the complete slots, and partial_bytes
  // against the buffers of incomplete slots.
  if (complete != w.buffered) return "buffered count differs from the complete slots";
  if (partial != w.partial_bytes) return "partial bytes differ from the partial buffers";
  return nullptr;
}

bool spdata_drift_test(const spbuf_window& w, spbuf_peers peers, std::uint32_t threshold) {
  // Only peers that announced a map give views; the decision is left to the overload that takes
  // the window's numbers.
  std::vector<spdata_peer_map_view> views;
  for (const spbuf_peer* p : peers) {
    if (p->map_announced) views.push_back({p->map_start, p->map_count});
  }
  return spdata_drift_test(w.start_block, w.buffered, w.size, w.block_duration, views,
                           threshold);
}
