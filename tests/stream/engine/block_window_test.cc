/*
 * Exercises the block window engine through its public calls: it derives configuration from the
 * block duration, places the window's start block, creates windows, and slides them, which covers
 * peer pending marks, blocks still being sent, header switches and the launch search. It also
 * covers request selection and scheduling, peer block maps, piece assembly, serving and resume
 * checks, the invariant checker and the drift test. Windows and peers come from the wintest
 * helpers, and Describe renders the window as one character per slot from the start block onward.
 * Table rows stream their key into the failure message so a failing row can be told apart.
 */
#include "stream/engine/block_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/asf/asf_test_builders.h"
#include "window_builders.h"

namespace {

using wintest::Describe;
using wintest::MakePeer;
using wintest::MakeWindow;
using wintest::Peers;

// Each row pairs a block duration with a window size W. In every row the slide step is twice the
// block duration (40 gives 80, 1000 gives 2000). The request timeout stays 300 whatever the
// duration.
TEST(BlockWindowConfig, DerivedFromBlockDuration) {
  struct {
    std::uint32_t bd, W, continus, slide, need, map_limit, map_pieces;
  } cases[] = {
      {40, 448, 52, 80, 375, 12, 12},
      {1000, 112, 13, 2000, 15, 2, 1},
      {100, 224, 26, 200, 150, 5, 5},
      {600, 50, 0, 1200, 25, 2, 1},
  };
  for (const auto& c : cases) {
    // The configuration receives only the block duration. W reaches nothing but the
    // continuous-block scaling call, which gives 0 for W 50.
    const spbuf_config cfg = spdata_init_config(c.bd);
    EXPECT_EQ(spbuf_scale_continusblock(13, c.W), c.continus) << c.bd;
    EXPECT_EQ(cfg.slide_step, c.slide) << c.bd;
    EXPECT_EQ(cfg.request_timeout, 300u);
    EXPECT_EQ(spbuf_launch_need(c.bd), c.need) << c.bd;
    EXPECT_EQ(cfg.map_limit, c.map_limit) << c.bd;
    EXPECT_EQ(cfg.map_pieces, c.map_pieces) << c.bd;
  }
}

// Row one: the reference product is 1000 × 40 = 40000, and 85 ms later is two whole blocks, so
// 1002. Row two: 85 ms earlier lands three blocks back at 997, so a partial block rounds toward
// the earlier block. Rows three and four differ only above bit 32 of the clock and expect the same
// start, so those bits do not affect the result.
TEST(BlockWindowCreate, StartBlockAcrossTheClockWrap) {
  struct {
    std::uint64_t now;
    std::uint32_t ref, bd, start;
  } cases[] = {
      {40085, 1000, 40, 1002},  // peer behind: 80 ms later
      {39915, 1000, 40, 997},   // peer ahead
      // r x bd just below 2^32, the clock just past the wrap.
      {(1ull << 32) + 200, 107374172, 40, 107374187},
      {(7ull << 32) + 200, 107374172, 40, 107374187},
      // r x bd itself wraps: 8e9 - 2^32 = 3705032704; t mod 40 = 24.
      {3705036704ull, 200000000, 40, 200000099},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spbuf_start_block(c.now, c.ref, c.bd), c.start) << c.now;
  }
}

// A zero block duration and a window of size 1 are both refused. The refused window keeps size 0.
TEST(BlockWindowCreate, RefusesUnusableDescriptionsAndBuildsZeroed) {
  spbuf_window w;
  sphman_desc d;
  d.block_duration = 0;
  d.window_size = 448;
  EXPECT_EQ(spdata_init_block_sc(w, d, 1000), SPHMAN_BAD_HEADER);
  d.block_duration = 40;
  d.window_size = 1;
  EXPECT_EQ(spdata_init_block_sc(w, d, 1000), SPHMAN_BAD_HEADER);
  EXPECT_EQ(w.size, 0u);

  d.window_size = 448;
  d.block_size = 1200;
  d.ref_block = 1000;
  // The clock and reference match the first start-block row, so the new window starts at 1002, in
  // slot 1002 % 448 = 106.
  ASSERT_EQ(spdata_init_block_sc(w, d, 40085), 0);
  EXPECT_EQ(w.size, 448u);
  EXPECT_EQ(w.start_block, 1002u);
  EXPECT_EQ(w.start_slot, 1002u % 448);
  EXPECT_EQ(w.buffered, 0);
  EXPECT_EQ(w.time, 40085u);
  EXPECT_EQ(w.time64, 40085u);
  EXPECT_EQ(w.cfg.slide_step, 80u);
  // A fresh window has every slot empty, and both clocks hold the creation time.
  EXPECT_EQ(Describe(w), std::string(448, '.'));
  EXPECT_EQ(spbuf_check_invariants(w), nullptr);
}

// Windows start at block 16 with the default 40 ms blocks, which gives an 80 ms slide step. At 85
// ms, two blocks leave, so start 18. At 1280 ms, 16 steps move 32 blocks. At 1281 ms, a role-2
// window is refused with -37 and left untouched, while a role-1 window still slides. Row "xp.x0"
// loses 3 blocks at 120 ms, and the partial slot stops counting.
TEST(BlockWindowSlide, Table) {
  struct {
    const char* slots;
    std::uint32_t elapsed, role;
    int rc;
    std::uint32_t start;
    std::int32_t buffered;
    const char* after;
  } cases[] = {
      {"xx..x...", 79, 2, 0, 16, 3, "xx..x..."},     // below the slide step
      {"xx..x...", 85, 2, 0, 18, 1, "..x....."},     // two blocks leave
      {"xx..x...", 1280, 2, 0, 48, 0, "........"},   // 16 slide steps: still going
      {"xx..x...", 1281, 2, -37, 16, 3, "xx..x..."}, // too far behind
      {"xx..x...", 1281, 1, 0, 48, 0, "........"},   // an originator never stalls
      {"x3px", 800, 2, 0, 36, 0, "...."},             // W < step count: each slot once
      {"xp.x0", 120, 2, 0, 19, 2, "x0..."},
  };
  for (const auto& c : cases) {
    // The second argument is the window's start block.
    spbuf_window w = MakeWindow(c.slots, 16);
    w.time = 1000;
    spbuf_slide_ctx ctx;
    ctx.role = c.role;
    EXPECT_EQ(spbuf_slide(w, ctx, 1000 + c.elapsed), c.rc) << c.slots << " " << c.elapsed;
    EXPECT_EQ(w.start_block, c.start) << c.slots << " " << c.elapsed;
    EXPECT_EQ(w.start_slot, c.start % w.size);
    EXPECT_EQ(w.buffered, c.buffered) << c.slots << " " << c.elapsed;
    EXPECT_EQ(Describe(w), c.after) << c.slots << " " << c.elapsed;
    EXPECT_EQ(spbuf_check_invariants(w), nullptr);
    // Time advances by whole blocks moved, not to the new clock. Row two moves 2 blocks, so time
    // becomes 1080 and time64 becomes 80, which shows time64 started at zero here.
    if (c.rc == 0 && c.start != 16) {
      const std::uint32_t n = c.start - 16;
      EXPECT_EQ(w.time, 1000 + n * 40);
      EXPECT_EQ(w.time64, std::uint64_t{n} * 40);
    }
  }
}

// A default-built window keeps no blocks, so each slide only records the clock and sets the
// sliding flag.
TEST(BlockWindowSlide, FirstCallAndNoDescriptionOnlyFollowTheClock) {
  spbuf_window w;
  spbuf_slide_ctx ctx;
  EXPECT_EQ(spbuf_slide(w, ctx, 5000), 0);
  EXPECT_EQ(w.sliding, static_cast<std::uint32_t>(SPBUF_SLIDING));
  EXPECT_EQ(w.time, 5000u);
  EXPECT_EQ(spbuf_slide(w, ctx, 9000), 0);
  EXPECT_EQ(w.time, 9000u);

  // The first call on a fresh window restarts its time: nothing slides.
  spbuf_window v = MakeWindow("xxxx", 8);
  v.sliding = 0;
  v.time = 0;
  EXPECT_EQ(spbuf_slide(v, ctx, 100000), 0);
  EXPECT_EQ(v.start_block, 8u);
}

// Sliding 85 ms removes blocks 16 and 17. The peer's mark at index 0, block 16, is cleared and its
// count drops from 2 to 1. The mark at index 3 belongs to a block still in the window and
// survives.
TEST(BlockWindowSlide, ClearsPendingMarksOfLeavingSlots) {
  spbuf_window w = MakeWindow("........", 16);
  w.time = 0;
  Peers peers;
  spbuf_peer& p = peers.add(MakePeer("11111111", 16, 1000));
  p.pending[0] = p.pending[3] = SPBUF_MAP_PRESENT;
  p.pending_count = 2;
  spbuf_slide_ctx ctx;
  ctx.peers = peers.view();
  ASSERT_EQ(spbuf_slide(w, ctx, 85), 0);
  EXPECT_EQ(p.pending[0], 0);
  EXPECT_EQ(p.pending[3], SPBUF_MAP_PRESENT);
  EXPECT_EQ(p.pending_count, 1u);
}

// A stand-in for the connections' block send queues: entries hold a
// reference to the block's buffer; one with an offset is being sent.
struct FakeSendQueue {
  // One queued send of a block. A nonzero offset means transmission has started.
  struct Item {
    std::uint32_t block;
    spbuf_ref data;
    std::uint32_t offset;
  };
  std::vector<Item> items;
  // Only unstarted entries for the block are erased. A half-sent entry keeps its buffer reference
  // alive.
  void drop(std::uint32_t block) {
    std::erase_if(items, [block](const Item& i) { return i.block == block && i.offset == 0; });
  }
};

// Sliding 85 ms drops blocks 16 and 17 from the send queues, in that order. Block 17 was only
// queued, so its buffer goes with the queue entry. Block 16 is mid-send, so the window parks it in
// pending, and spbuf_delete_pending releases it only once nothing else holds it.
TEST(BlockWindowSlide, BlockLeavingWhileSentStaysUntilDone) {
  spbuf_window w = MakeWindow("xx..", 16);
  w.time = 0;
  FakeSendQueue q;
  q.items.push_back({16, w.entries[0].data, 500});  // half sent
  q.items.push_back({17, w.entries[1].data, 0});    // not started
  // Weak pointers observe each buffer's lifetime without extending it.
  std::weak_ptr<spbuf_data> sending_w = w.entries[0].data, queued_w = w.entries[1].data;

  spbuf_slide_ctx ctx;
  std::vector<std::uint32_t> dropped;
  ctx.drop_from_send_queues = [&](std::uint32_t b) {
    dropped.push_back(b);
    q.drop(b);
  };
  ASSERT_EQ(spbuf_slide(w, ctx, 85), 0);
  EXPECT_EQ(dropped, (std::vector<std::uint32_t>{16, 17}));
  EXPECT_TRUE(queued_w.expired());        // freed at once
  ASSERT_FALSE(sending_w.expired());      // still in the send queue
  ASSERT_EQ(w.pending.size(), 1u);
  EXPECT_EQ(w.pending[0].block, 16u);
  // The sender may still read every byte of it.
  EXPECT_EQ(q.items[0].data->payload()[999], 16);

  // The queue still holds block 16's reference, so the first cleanup keeps it.
  spbuf_delete_pending(w);
  EXPECT_EQ(w.pending.size(), 1u);  // not done yet
  q.items.clear();                  // the last piece went out
  spbuf_delete_pending(w);
  EXPECT_TRUE(w.pending.empty());
  EXPECT_TRUE(sending_w.expired());
}

// Builds a header description with block size 1000. By default it has an 8-slot window, a 40 ms
// block duration, and vouched set, which are the values the switch tests vary.
std::unique_ptr<sphman_header> Header(std::uint8_t seq, std::uint32_t ref, std::uint16_t W = 8,
                                      std::uint32_t bd = 40, bool vouched = true) {
  auto h = std::make_unique<sphman_header>();
  h->vouched = vouched;
  h->desc.seq = seq;
  h->desc.ref_block = ref;
  h->desc.window_size = W;
  h->desc.block_duration = bd;
  h->desc.block_size = 1000;
  return h;
}

// Window "xx..x..." at block 16 with its clock at zero. Header seq 1 with reference 0 is inserted
// and made current through the slot index returned by the insert. Sliding to 85 ms then puts block
// 18, slot 2, at the start. Tests add later headers with add() before sliding.
struct SwitchFixture {
  sphman_ring ring;
  spdata_launch launch;
  spbuf_window w = MakeWindow("xx..x...", 16);
  Peers peers;
  spbuf_slide_ctx ctx;
  SwitchFixture() {
    w.time = 0;
    auto first = Header(1, 0);
    std::uint32_t at = 99;
    EXPECT_EQ(sphman_insert_header(ring, first, &at), 0);
    sphman_use_slot(ring, at);
    ctx.headers = &ring;
    ctx.launch = &launch;
    ctx.peers = peers.view();
  }
  void add(std::unique_ptr<sphman_header> h) { EXPECT_EQ(sphman_insert_header(ring, h), 0); }
};

// A stored header is switched to when its reference block is at or before the new start 18 and
// block 18 names that header's seq. The switch returns -33 and sets a launch request. Reference 19
// is not reached yet. Seq 0 names no header, and seq 3 names no stored header.
TEST(BlockWindowSlide, SwitchesHeaderWhenItsBlocksReachTheStart) {
  struct {
    std::uint32_t ref;
    std::uint8_t entry_seq;
    int rc;
    std::uint8_t current;
  } cases[] = {
      {18, 2, -33, 2},  // reference block reached
      {17, 2, -33, 2},
      {19, 2, 0, 1},    // not yet
      {18, 0, 0, 1},    // the block names no header
      {18, 3, 0, 1},    // a header that is not stored
  };
  for (const auto& c : cases) {
    SwitchFixture f;
    f.add(Header(2, c.ref));
    // With start block 16 in an 8-slot window, block 18 lives in slot 18 % 8 = 2.
    f.w.entries[2].seq = c.entry_seq;  // block 18, the new start
    EXPECT_EQ(spbuf_slide(f.w, f.ctx, 85), c.rc) << int(c.ref);
    EXPECT_EQ(sphman_get_current_seq(f.ring), c.current);
    EXPECT_EQ(f.launch.request.load(), c.rc == -33 ? 1u : 0u);
  }
}

// A header whose window size differs resizes the window and its status array, empties it, and
// recomputes the start. The peer's pending marks and map are dropped, and the next scheduling call
// rebuilds them at 16 entries.
TEST(BlockWindowSlide, HeaderWithOtherWindowRebuildsTheWindow) {
  SwitchFixture f;
  spbuf_peer& p = f.peers.add(MakePeer("11111111", 16, 1000));
  f.ctx.peers = f.peers.view();
  p.pending[5] = SPBUF_MAP_PRESENT;
  p.pending_count = 1;
  f.add(Header(2, 18, 16, 40));
  f.w.entries[2].seq = 2;
  ASSERT_EQ(spbuf_slide(f.w, f.ctx, 85), -33);
  EXPECT_EQ(f.w.size, 16u);
  EXPECT_EQ(f.w.status.size(), 16u);
  EXPECT_EQ(f.w.buffered, 0);
  // a = 80, 18 x 40 - 80 = 640 ahead: 18 - 16.
  EXPECT_EQ(f.w.start_block, 2u);
  EXPECT_EQ(spbuf_check_invariants(f.w), nullptr);
  EXPECT_EQ(p.pending_count, 0u);
  EXPECT_FALSE(p.has_map);

  // The scheduler then sizes the maps by the new window.
  ASSERT_EQ(spbuf_schedule_get_block_data(f.w, f.peers.view(), 100, 5, 0), 0);
  EXPECT_EQ(p.pending.size(), 16u);
  EXPECT_EQ(p.map.size(), 16u);

  // Another block duration with the same size: rebuilt as well.
  SwitchFixture g;
  // Same size 8 but an 80 ms block duration also rebuilds, and the slide step follows as 2 × 80.
  g.add(Header(2, 18, 8, 80));
  g.w.entries[2].seq = 2;
  ASSERT_EQ(spbuf_slide(g.w, g.ctx, 85), -33);
  EXPECT_EQ(g.w.block_duration, 80u);
  EXPECT_EQ(g.w.cfg.slide_step, 160u);
}

// A header without a number waits on zero_seq_pending. Reference 18 is reached by the slide, so
// the switch happens and the flag clears. Reference 30 is still ahead, so the flag stays and seq 1
// remains current. With no later header stored, the flag is cleared and nothing switches.
TEST(BlockWindowSlide, HeaderWithoutNumberWaitsForItsReferenceBlock) {
  {
    SwitchFixture f;
    f.add(Header(0, 18));
    f.ring.zero_seq_pending = 1;
    EXPECT_EQ(spbuf_slide(f.w, f.ctx, 85), -33);
    EXPECT_EQ(f.ring.zero_seq_pending, 0u);
    EXPECT_EQ(sphman_get_current_seq(f.ring), 0);
  }
  {
    SwitchFixture f;
    f.add(Header(0, 30));
    f.ring.zero_seq_pending = 1;
    EXPECT_EQ(spbuf_slide(f.w, f.ctx, 85), 0);
    EXPECT_EQ(f.ring.zero_seq_pending, 1u);
    EXPECT_EQ(sphman_get_current_seq(f.ring), 1);
  }
  {
    SwitchFixture f;  // nothing stored after the current header
    f.ring.zero_seq_pending = 1;
    EXPECT_EQ(spbuf_slide(f.w, f.ctx, 85), 0);
    EXPECT_EQ(f.ring.zero_seq_pending, 0u);
  }
}

// An unvouched numbered header is never switched to, even when its blocks reach the start.
TEST(BlockWindowSlide, SwitchesOnlyToVouchedHeadersAndNotTooOften) {
  {
    // A numbered header a single peer sent: its blocks reach the start,
    // the stream stays.
    SwitchFixture f;
    f.add(Header(2, 18, 8, 40, false));
    f.w.entries[2].seq = 2;
    EXPECT_EQ(spbuf_slide(f.w, f.ctx, 85), 0);
    EXPECT_EQ(sphman_get_current_seq(f.ring), 1);
    EXPECT_EQ(f.launch.request.load(), 0u);
  }
  {
    // An unnumbered one from a single peer sits before a vouched one: the
    // switch goes to the vouched one.
    SwitchFixture f;
    // The unvouched unnumbered header at reference 17 comes first, yet the current header ends up
    // with reference 18.
    f.add(Header(0, 17, 8, 40, false));
    f.add(Header(0, 18, 8, 40, true));
    f.ring.zero_seq_pending = 1;
    EXPECT_EQ(spbuf_slide(f.w, f.ctx, 85), -33);
    EXPECT_EQ(sphman_current(f.ring)->desc.ref_block, 18u);
  }
  {
    // Two vouched switches in a row: the second waits out the gap.
    SwitchFixture f;
    // After the switch to header 2 at 85 ms, header 3 at reference 19 is already passed. It still
    // has to wait SPHMAN_SWITCH_GAP_MS.
    f.add(Header(2, 18));
    f.add(Header(3, 19));
    f.w.entries[2].seq = 2;
    ASSERT_EQ(spbuf_slide(f.w, f.ctx, 85), -33);
    const std::uint64_t t0 = 85;
    std::uint64_t t = t0;
    // Every later block names header 3; the slide steps on block by block.
    for (auto& e : f.w.entries) e.seq = 3;
    int switches = 0;
    // The loop ends with t at least t0 + gap − 80 and below t0 + gap, so every slide inside it
    // falls within the gap.
    while (t < t0 + SPHMAN_SWITCH_GAP_MS - 80) {
      t += 80;
      for (auto& e : f.w.entries) e.seq = 3;
      if (spbuf_slide(f.w, f.ctx, t) == -33) ++switches;
    }
    EXPECT_EQ(switches, 0);
    EXPECT_EQ(sphman_get_current_seq(f.ring), 2);
    // Adding 160 moves t to at least t0 + gap + 80, which is past the gap, so the pending switch
    // to header 3 happens.
    t += 160;
    for (auto& e : f.w.entries) e.seq = 3;
    EXPECT_EQ(spbuf_slide(f.w, f.ctx, t), -33);
    EXPECT_EQ(sphman_get_current_seq(f.ring), 3);
  }
}

// 2 × 0x80000001 needs 33 bits, so the step must be held in 64 bits.
TEST(BlockWindowConfig, TimeProductsIn64Bits) {
  // Twice a block duration above 2^31 ms does not wrap to a tiny step.
  EXPECT_EQ(spdata_init_config(0x80000001u).slide_step, 0x100000002ull);
}

// --- launch search --------------------------------------------------------

struct LaunchFixture {
  // Packet size of the test stream, also used as the block size, so each block holds one packet.
  static constexpr std::uint32_t kPacket = 160;
  sphman_header header;
  spdata_launch launch;
  spbuf_window w;

  // bd 1000: 15 consecutive blocks needed; each block is one ASF packet.
  LaunchFixture(const std::string& slots, int key_offset) {
    // Window at block 500 with 1000 ms blocks. Each present block gets a packet whose second
    // argument steps by 1000 per offset. Only the packet at key_offset gets the key-frame flag.
    // Slots are walked by offset from the start slot, so offsets match Describe order.
    header.data = asftest::StandardHeader(kPacket, 3000);
    w = MakeWindow(slots, 500, 1000, kPacket);
    for (std::uint32_t o = 0; o < w.size; ++o) {
      spbuf_entry& e = w.entries[(w.start_slot + o) % w.size];
      if (!e.data) continue;
      const auto packet = asftest::SimplePacket(kPacket, 1000 * o, static_cast<int>(o) == key_offset, o + 1);
      std::copy(packet.begin(), packet.end(), e.data->payload());
    }
  }
};

// The 15-block run matches spbuf_launch_need(1000) from the config table. play_start is the first
// block of the qualifying run, not the key frame. Row one's key at offset 5 still gives 500.
// "x.x.x" plus 15 blocks gives the run beginning at offset 4, so 504. A key frame found only in a
// shorter run is not enough.
TEST(BlockWindowLaunch, NeedsFifteenSecondsWithAKeyFrame) {
  const std::string x15(15, 'x');
  struct {
    std::string slots;
    int key;  // offset of the key-frame packet, -1 none
    bool found;
    std::uint32_t play_start;
  } cases[] = {
      {x15 + "x....", 5, true, 500},
      {x15 + "x....", -1, false, 0},
      {std::string(14, 'x') + "......", 3, false, 0},    // a run too short
      {"..." + x15 + "..", 10, true, 503},                // run ended by a gap
      {"xx." + x15 + "..", 1, false, 0},                   // key frame only in the short run
      {"....." + x15, 19, true, 505},                      // run reaching the window's end
      {"x.x.x" + x15, 19, true, 504},
  };
  for (const auto& c : cases) {
    LaunchFixture f(c.slots, c.key);
    EXPECT_EQ(spbuf_launch_search(f.w, &f.header, f.launch), c.found) << c.slots;
    EXPECT_EQ(f.launch.request.load(), c.found ? 1u : 0u) << c.slots;
    if (c.found) {
      EXPECT_EQ(f.launch.play_start, c.play_start) << c.slots;
    }
  }

  // Without the file properties in the header there is nothing to test with.
  LaunchFixture g(x15 + "x....", 5);
  // 200 zero bytes replace the ASF header, and a null header is refused too. Neither sets a
  // result.
  g.header.data.assign(200, 0);
  EXPECT_FALSE(spbuf_launch_search(g.w, &g.header, g.launch));
  EXPECT_FALSE(spbuf_launch_search(g.w, nullptr, g.launch));
}

// The stored header matches the window's 20 slots and 1000 ms blocks. The slide therefore only
// moves the window by one 2000 ms step, two blocks, and the search runs only while launched is
// zero. The key frame sits at offset 2, block 502, which becomes the new start and the play start.
TEST(BlockWindowLaunch, SlideRunsTheSearchOnlyUntilLaunched) {
  for (std::uint32_t launched : {0u, 1u}) {
    LaunchFixture f(std::string(20, 'x'), 2);
    sphman_ring ring;
    auto h = std::make_unique<sphman_header>();
    h->desc.window_size = 20;
    h->desc.block_duration = 1000;
    h->data = f.header.data;
    std::uint32_t at = 0;
    ASSERT_EQ(sphman_insert_header(ring, h, &at), 0);
    sphman_use_slot(ring, at);
    f.launch.launched = launched;
    f.w.time = 0;
    spbuf_slide_ctx ctx;
    ctx.headers = &ring;
    ctx.launch = &f.launch;
    ASSERT_EQ(spbuf_slide(f.w, ctx, 2000), 0);  // two blocks leave, 18 remain
    EXPECT_EQ(f.launch.request.load(), launched ? 0u : 1u);
    if (!launched) {
      EXPECT_EQ(f.launch.play_start, 502u);
    }
  }
}

// --- selection ------------------------------------------------------------

TEST(BlockWindowSelect, DeadlineAndExpectedTime) {
  // W 32, bd 40: the only offered block sits at offset 25, deadline 1000 ms.
  struct {
    // The expected transfer time is (queue × 1000 + 1000) × block_size / rate in ms. A request is
    // made only below half the 1000 ms deadline, with the queue below its limit and at most 5
    // pending. The 600 ms row lies between half and the whole deadline: it makes no request, yet
    // unlike the 1000 ms row the block is not counted as lacking a peer.
    std::uint32_t block_size, rate, queue, pending, limit;
    bool requested;
    std::uint32_t without_peer;
  } cases[] = {
      {600, 1000, 0, 0, 24, false, 0},  // 600 ms: not below half the deadline
      {499, 1000, 0, 0, 24, true, 0},
      {250, 2000, 1, 0, 24, true, 0},   // (1000 + 1000) x 250 / 2000 = 250
      {1000, 1000, 0, 0, 24, false, 1}, // 1000 ms: not below the deadline
      {499, 1000, 3, 0, 3, false, 1},   // queue at its limit
      {499, 1000, 0, 6, 24, false, 1},  // too many pending
      {499, 1000, 0, 5, 24, true, 0},
  };
  for (const auto& c : cases) {
    spbuf_window w = MakeWindow(std::string(32, '.'), 100, 40, c.block_size);
    Peers peers;
    // Peer map of 32 entries offering only offset 25, block 125.
    spbuf_peer& p = peers.add(MakePeer(std::string(25, '0') + "1000000", 100, c.rate, c.queue));
    p.pending_count = c.pending;
    p.limit = c.limit;
    std::uint32_t without_rate = 0, without_peer = 0;
    std::vector<spbuf_request> made;
    EXPECT_EQ(spbuf_seg_select(w, peers.view(), 0, &without_rate, &without_peer, &made), 32u);
    EXPECT_EQ(made.size(), c.requested ? 1u : 0u) << c.block_size << "/" << c.queue;
    EXPECT_EQ(without_peer, c.without_peer) << c.block_size << "/" << c.queue;
    EXPECT_EQ(without_rate, 0u);
    // Start block 100 in 32 slots is slot 4, so offset 25 is slot 29.
    const std::uint32_t slot = (w.start_slot + 25) % 32;
    if (c.requested) {
      EXPECT_EQ(made[0].block, 125u);
      EXPECT_EQ(made[0].slot, slot);
      EXPECT_EQ(p.request[25], SPBUF_MAP_PRESENT);
      EXPECT_EQ(p.requests_cycle, 1u);
      EXPECT_EQ(w.status[slot], 14);  // 4000 / 300 + 1
    } else {
      EXPECT_EQ(w.status[slot], 0);
    }
  }
}

// Expected times up to 1799 ms map to 14. The value then rises with the expected time and is
// capped at 63, as the 9300 and 2^40 rows show.
TEST(BlockWindowSelect, CountdownFormula) {
  struct {
    std::uint64_t expected;
    std::uint32_t countdown;
  } cases[] = {{0, 14}, {599, 14}, {1799, 14}, {2100, 16}, {3000, 22}, {9000, 62}, {9300, 63}, {1ull << 40, 63}};
  for (const auto& c : cases) EXPECT_EQ(spbuf_countdown_for(c.expected), c.countdown) << c.expected;
}

// Queue 23, block 180000 and rate 1000 overflow 32 bits before the division by the rate. A single
// block at equal size and rate takes 1000 ms.
TEST(BlockWindowSelect, ExpectedTimeIn64Bits) {
  // (23 x 1000 + 1000) x 180000 = 4.32e9 does not fit 32 bits.
  EXPECT_EQ(spbuf_expected_ms(23, 180000, 1000), 4320000u);
  EXPECT_EQ(spbuf_expected_ms(0, 1000, 1000), 1000u);
}

// Block size 100 takes 100 ms at rate 1000 and 25 ms at 4000. The two offered blocks go newest
// first to the fastest peers in list order, one each. The 1000-rate peer gets none.
TEST(BlockWindowSelect, FastestPeerWinsOneRequestEachPerCall) {
  spbuf_window w = MakeWindow(std::string(32, '.'), 0, 40, 100);
  Peers peers;
  const std::string last2 = std::string(30, '0') + "11";
  peers.add(MakePeer(last2, 0, 1000));   // 100 ms
  peers.add(MakePeer(last2, 0, 4000));   // 25 ms
  peers.add(MakePeer(last2, 0, 4000));   // 25 ms, later in the list
  std::uint32_t without_rate = 0, without_peer = 0;
  std::vector<spbuf_request> made;
  spbuf_seg_select(w, peers.view(), 0, &without_rate, &without_peer, &made);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].peer, 1u);  // newest block to the first of the fastest
  EXPECT_EQ(made[0].block, 31u);
  EXPECT_EQ(made[1].peer, 2u);
  EXPECT_EQ(made[1].block, 30u);
}

TEST(BlockWindowSelect, ConsidersAtMost32Blocks) {
  // 40 offered blocks: the walk stops after the 32 newest; the older ones
  // keep their countdown because the walk never reached them.
  spbuf_window w = MakeWindow(std::string(8, '3') + std::string(40, '.'), 0, 40, 10);
  // With a countdown step of 1, any walked block's countdown would have changed. The untouched
  // '3's prove the walk stopped before offsets 0 to 7.
  w.countdown_step = 1;
  Peers peers;
  peers.add(MakePeer(std::string(48, '1'), 0, 0));  // offers all, no rate
  std::uint32_t without_rate = 0, without_peer = 0;
  spbuf_seg_select(w, peers.view(), 0, &without_rate, &without_peer);
  EXPECT_EQ(without_rate, 32u);
  EXPECT_EQ(without_peer, 32u);
  EXPECT_EQ(Describe(w), std::string(8, '3') + std::string(40, '.'));
}

// Rate-less peers are asked in a second walk, newest block first, at most one block each per call.
// A queue of 2 or more than 4 pending excludes a peer. An asked peer's queue grows by one and its
// download measurement starts.
TEST(BlockWindowSchedule, SecondWalkAsksRateLessPeersOneEach) {
  struct {
    std::vector<std::uint32_t> rates, queues, pendings;
    const char* after;
    std::vector<std::uint32_t> asked;  // requests per peer
  } cases[] = {
      {{0, 0}, {0, 0}, {0, 0}, "......99", {1, 1}},
      {{0, 0}, {2, 0}, {0, 0}, ".......9", {0, 1}},   // queue 2: not asked
      {{0, 0}, {0, 0}, {5, 4}, ".......9", {0, 1}},   // more than 4 pending
      {{0}, {0}, {0}, ".......9", {1}},
  };
  for (const auto& c : cases) {
    spbuf_window w = MakeWindow("........", 0, 40, 1000);
    Peers peers;
    for (std::size_t k = 0; k < c.rates.size(); ++k) {
      spbuf_peer& p = peers.add(MakePeer("11111111", 0, c.rates[k], c.queues[k]));
      p.pending_count = c.pendings[k];
    }
    ASSERT_EQ(spbuf_schedule_get_block_data(w, peers.view(), 1, 5, 0), 0);
    EXPECT_EQ(Describe(w), c.after);
    for (std::size_t k = 0; k < c.asked.size(); ++k) {
      EXPECT_EQ(peers.own[k]->requests_cycle, c.asked[k]) << c.after << " peer " << k;
      if (c.asked[k]) {
        EXPECT_EQ(peers.own[k]->queue, c.queues[k] + 1);
        EXPECT_TRUE(peers.own[k]->down.started);  // measured from the first request
      }
    }
  }
}

// The rated peer takes the newest block 7 in the first walk. The rate-less peer then takes block 6
// in the second walk.
TEST(BlockWindowSchedule, RatedPeerFirstThenRateLessPeer) {
  spbuf_window w = MakeWindow("........", 0, 40, 10);
  Peers peers;
  peers.add(MakePeer("11111111", 0, 100000));
  peers.add(MakePeer("11111111", 0, 0));
  std::vector<spbuf_request> made;
  ASSERT_EQ(spbuf_schedule_get_block_data(w, peers.view(), 1, 5, 0, &made), 0);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].peer, 0u);
  EXPECT_EQ(made[0].block, 7u);
  EXPECT_EQ(made[1].peer, 1u);
  EXPECT_EQ(made[1].block, 6u);
  EXPECT_EQ(Describe(w), "......9#");
}

// Countdowns tick once per 300 ms past step_time, so 301 and 602 tick but 400 does not. step_time
// advances by whole steps and ends at 600, not 650. A countdown reaching 0 leaves the block
// skipped in that cycle. It is requested again in the next cycle.
TEST(BlockWindowSchedule, ExpiredCountdownMakesTheBlockRequestableAgain) {
  spbuf_window w = MakeWindow(".......2", 0, 40, 10);
  w.step_time = 0;
  Peers peers;
  spbuf_peer& p = peers.add(MakePeer("11111111", 0, 100000));
  struct {
    std::uint32_t now;
    std::uint32_t block;  // requested this cycle
    char last;            // countdown of block 7 afterwards
  } steps[] = {
      {301, 6, '1'},  // 300 ms tick: 2 -> 1
      {400, 5, '1'},  // no tick
      {602, 4, '.'},  // tick: 1 -> 0, skipped this time
      {650, 7, '#'},  // requested again
  };
  for (const auto& s : steps) {
    std::vector<spbuf_request> made;
    ASSERT_EQ(spbuf_schedule_get_block_data(w, peers.view(), s.now, 5, 0, &made), 0);
    ASSERT_EQ(made.size(), 1u) << s.now;
    EXPECT_EQ(made[0].block, s.block) << s.now;
    EXPECT_EQ(Describe(w).back(), s.last) << s.now;
  }
  // The pending map holds the last cycle's requests only.
  EXPECT_EQ(p.pending_count, 1u);
  EXPECT_EQ(w.step_time, 600u);
}

// The limit is 12000 divided by the block's transfer time in ms, clamped to 3..24. A peer behind
// its own address gets 24, and a rate-less peer gets 3.
TEST(BlockWindowSchedule, RequestLimits) {
  struct {
    bool behind;
    std::uint32_t rate, block_size, limit;
  } cases[] = {
      {true, 0, 1000, 24},
      {false, 0, 1000, 3},
      {false, 1000, 1000, 12},     // 1000 ms a block: 12000 / 1000
      {false, 1500, 1000, 18},     // 666 ms: 18
      {false, 100, 1000, 3},       // 10 s a block: at least 3
      {false, 10000, 1000, 24},    // 100 ms: at most 24
      {false, 1000, 0, 24},        // no transfer time
      {false, 5, 180000, 3},
  };
  for (const auto& c : cases) {
    spbuf_peer p;
    p.behind_own_address = c.behind;
    p.down.rate = c.rate;
    EXPECT_EQ(spbuf_adjust_queue_size(p, c.block_size), c.limit) << c.rate << "/" << c.block_size;
  }
}

// A peer counts as saturated when it is rate-less with queue 2, or when its queue is at its limit:
// rate 5000 gives 200 ms a block, so 12000 / 200 = 60, clamped to 24. If it was not active
// recently, its last_activity moves, and only a rate-less peer's queue is cleared. Activity at 995
// within the cycle, or a queue of 10 under its limit, leaves the peer as it was.
TEST(BlockWindowSchedule, SaturatedPeerIsRevived) {
  struct {
    std::uint32_t rate, queue, last_activity;
    std::uint32_t queue_after, activity_after;
  } cases[] = {
      {0, 2, 0, 0, 993},          // rate-less, queue 2: cleared
      {5000, 24, 0, 24, 993},     // limit 24 reached: only the time moves
      {0, 2, 995, 2, 995},        // active within the last cycle
      {5000, 10, 0, 10, 0},       // not saturated
  };
  for (const auto& c : cases) {
    spbuf_window w = MakeWindow("xxxx", 0, 40, 1000);
    Peers peers;
    spbuf_peer& p = peers.add(MakePeer("1111", 0, c.rate, c.queue));
    p.last_activity = c.last_activity;
    p.down.time_last = 1000;  // no rate recomputation in this cycle
    ASSERT_EQ(spbuf_schedule_get_block_data(w, peers.view(), 1000, 10, 0), 0);
    EXPECT_EQ(p.queue, c.queue_after) << c.rate << "/" << c.queue;
    EXPECT_EQ(p.last_activity, c.activity_after) << c.rate << "/" << c.queue;
  }
}

// --- block maps -----------------------------------------------------------

TEST(BlockMaps, BitwiseEncodeAndDecode) {
  // A status byte of 0x80 marks a present slot, here at indices 0, 3, 8 and 9.
  std::uint8_t status[10] = {0x80, 0, 0, 0x80, 0, 0, 0, 0, 0x80, 0x80};
  std::uint8_t bits[2] = {0xFF, 0xFF};
  // Bit i of the output is slot (start + i) modulo the count, and the call returns the number of
  // bytes written.
  EXPECT_EQ(bitwise_encode(status, 0, bits, 10), 2u);
  EXPECT_EQ(bits[0], 0x09);
  EXPECT_EQ(bits[1], 0x03);  // bits 8 and 9 in the second byte's lowest bits
  EXPECT_EQ(bitwise_encode(status, 8, bits, 10), 2u);
  EXPECT_EQ(bits[0], 0x27);  // 8, 9, 0, 3 land at 0, 1, 2, 5
  EXPECT_EQ(bits[1], 0x00);
  EXPECT_EQ(bdbitwise_encode(status, 0, bits, 10, 2), 2u);
  EXPECT_EQ(bits[0], 0x09);
  EXPECT_EQ(bits[1], 0x00);

  const std::uint8_t in[2] = {0x09, 0x03};
  std::uint8_t out[10];
  // Decode returns the set-bit count, 4, and writes 0x80 or 0 for each slot.
  EXPECT_EQ(bitwise_decode(in, out, 10), 4u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], status[i]) << i;
}

TEST(BlockMaps, StoringAPeerMap) {
  // 0x0F and 0x02 set bits 0 to 3 and bit 9, which are the five blocks counted below.
  const std::uint8_t bits[2] = {0x0F, 0x02};
  struct {
    std::uint32_t start;
    std::size_t length;
    int rc;
  } cases[] = {
      {100, 1, -26},   // 10 slots need 2 bytes
      {100, 2, 0},
      {109, 2, 0},
      {91, 2, 0},
      {110, 2, -13},   // a whole window apart
      {90, 2, -13},
  };
  for (const auto& c : cases) {
    spbuf_window w = MakeWindow("..........", 100);
    spbuf_peer p;
    // A map start less than a whole window from block 100 (91 to 109) is accepted; 90 and 110 are
    // refused with -13. Ten slots need two bytes, so one byte gives -26.
    EXPECT_EQ(spbuf_store_peer_map(w, p, c.start, bits, c.length, 77), c.rc) << c.start;
    if (c.rc != 0) continue;
    EXPECT_EQ(p.map_count, 5u);
    EXPECT_EQ(p.map_start, c.start);
    EXPECT_TRUE(speer_has_block(p, c.start + 9));
    EXPECT_FALSE(speer_has_block(p, c.start + 8));
    EXPECT_FALSE(speer_has_block(p, c.start + 10));
    // A block before the map start has offset -1.
    EXPECT_EQ(speer_blockMap_off(p, c.start - 1), -1);
    EXPECT_EQ(p.map_time_sec, 77u);
  }
}

TEST(BlockMaps, DifferenceDecidesWhenToSendAMap) {
  // For 40 ms blocks the config table gives 12 pieces and a limit of 12.
  spbuf_window w = MakeWindow("..........", 1000, 40);  // pieces 12, limit 12
  struct {
    std::uint32_t up, down, fresh, moved, answer;
  } cases[] = {
      {0, 0, 0, 0, 0},
      {0, 0, 0, 203, 0},     // 8192 / 40 = 204 blocks of sliding
      {0, 0, 0, 204, 1},
      {0, 0, 3, 23, 0},      // slow peer: limit doubled to 24
      {0, 0, 3, 24, 3},
      {0, 0, 23, 0, 0},      // pieces doubled to 24
      {0, 0, 24, 0, 24},
      {100, 0, 12, 0, 12},   // one rate above 99: not doubled
      {100, 0, 3, 12, 3},
      {100, 0, 3, 11, 0},
  };
  for (const auto& c : cases) {
    spbuf_peer p;
    p.up.rate = c.up;
    p.down.rate = c.down;
    // With no map yet, the first call builds one sized to the window and returns 1.
    EXPECT_EQ(blk_diff(p, w), 1u);  // no map yet: made, and sent
    EXPECT_TRUE(p.has_map);
    EXPECT_EQ(p.map.size(), 10u);
    blk_diff_clear(p, w);
    p.diff_new = c.fresh;
    // diff_start is set the given number of blocks behind the window start.
    p.diff_start = w.start_block - c.moved;
    // With 12 pieces and a limit of 12, moving 204 blocks returns 1 even with no fresh blocks.
    // Otherwise the fresh count is returned once it reaches the piece count, or once fresh blocks
    // exist and the movement reaches the limit. Both thresholds double when neither rate exceeds
    // 99.
    EXPECT_EQ(blk_diff(p, w), c.answer) << c.fresh << "/" << c.moved;
  }
}

TEST(BlockMaps, MarkCountsBlocksThePeerLacks) {
  spbuf_window w = MakeWindow("..........", 100);
  Peers peers;
  // The peer holds blocks 100 and 101 of a 10-slot window at 100.
  spbuf_peer& p = peers.add(MakePeer("1100000000", 100, 0));
  spbuf_peer& none = peers.add(std::make_unique<spbuf_peer>());
  struct {
    std::uint32_t block, count;
  } cases[] = {{100, 0}, {102, 1}, {109, 1}, {110, 1}, {119, 1}, {120, 0}, {99, 0}};
  // Blocks from 100 up to 119 that the peer lacks add one. The held block 100, block 99 before the
  // window, and block 120 add nothing. A peer built without a map never counts.
  for (const auto& c : cases) {
    p.diff_new = 0;
    blk_diff_mark(w, peers.view(), c.block);
    EXPECT_EQ(p.diff_new, c.count) << c.block;
  }
  EXPECT_EQ(none.diff_new, 0u);
}

// --- block assembly -------------------------------------------------------

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

// Builds a short-form first-piece header. queued defaults to 0.
spbuf_first_piece First(std::uint32_t block, std::uint32_t size, std::uint8_t queued = 0) {
  spbuf_first_piece h;
  h.block = block;
  h.size = size;
  h.queued = queued;
  return h;
}

// Each partial buffer counts its block size plus 13 header bytes against the cap. Three 4 MiB
// partials fill it, so the fourth is refused and its slot stays without data. A completed block no
// longer counts, and sliding out the partial block 17 releases its share, leaving 2 × (size + 13).
TEST(BlockAssembly, PartialBuffersAreCappedPerStream) {
  // Blocks of 4 MiB: the cap holds three partial ones, whole blocks pass.
  const std::uint32_t size = 4u << 20;
  spbuf_window w = MakeWindow("........", 16, 40, size);
  const auto piece = Bytes(18, 1);
  for (std::uint32_t b = 16; b < 19; ++b) {
    EXPECT_EQ(spbuf_put_first(w, First(b, size), piece.data(), piece.size()),
              spbuf_piece::partial);
  }
  EXPECT_EQ(w.partial_bytes, 3u * (size + 13));
  EXPECT_EQ(spbuf_put_first(w, First(19, size), piece.data(), piece.size()),
            spbuf_piece::ignored);
  EXPECT_EQ(Describe(w), "ppp.....");  // the fourth is asked for again later
  EXPECT_FALSE(w.entries[3].data);
  // Completing one frees room for another.
  const auto rest = Bytes(size - 18, 2);
  EXPECT_EQ(spbuf_put_next(w, 16, 18, rest.data(), rest.size()), spbuf_piece::completed);
  EXPECT_EQ(spbuf_put_first(w, First(19, size), piece.data(), piece.size()),
            spbuf_piece::partial);
  // Leaving the window releases a partial buffer's share.
  Peers peers;
  spbuf_slide_ctx ctx;
  ctx.peers = peers.view();
  w.time = 0;
  ASSERT_EQ(spbuf_slide(w, ctx, 80), 0);  // blocks 16 and 17 leave
  EXPECT_EQ(w.partial_bytes, 2u * (size + 13));
  EXPECT_EQ(spbuf_check_invariants(w), nullptr);
}

// The stored buffer is the 13-byte block header followed by the payload, 1000 + 13 = 1013 bytes.
// The 2-byte prefix and the next 11 bytes are compared verbatim.
TEST(BlockAssembly, WholeBlockInOnePiece) {
  spbuf_window w = MakeWindow("........", 16, 40, 1000);
  const auto data = Bytes(1000, 0x5A);
  EXPECT_EQ(spbuf_put_first(w, First(17, 1000, 5), data.data(), data.size()), spbuf_piece::completed);
  EXPECT_EQ(Describe(w), ".x......");
  EXPECT_EQ(w.buffered, 1);
  const spbuf_entry& e = w.entries[1];
  ASSERT_TRUE(e.data);
  ASSERT_EQ(e.data->size, 1013u);
  const std::uint8_t* b = e.data->bytes.get();
  std::uint16_t prefix = 0;
  std::memcpy(&prefix, b, 2);
  EXPECT_EQ(prefix, 1013);  // 17 + 1000 - 4
  const std::uint8_t head[11] = {1, 61, 0, 0, 0, 17, 0, 0, 0x03, 0xE8, 5};
  EXPECT_EQ(std::memcmp(b + 2, head, 11), 0);
  EXPECT_EQ(std::memcmp(b + 13, data.data(), 1000), 0);
}

// Each case runs its steps on a fresh 8-slot window at block 16 with a stream block size of 1000.
// received[0] is block 16's byte count. A piece ending past the announced size is ignored, and a
// size above 1000 is refused. A new first piece with another size restarts the buffer, so 100 +
// 700 overruns 600 but 100 + 500 completes it. Extra payload beyond the size is cut to 10. A
// not-sent marker empties the slot but leaves received at 400.
TEST(BlockAssembly, PiecesAndTheirSizeRules) {
  struct Step {
    bool first;
    std::uint32_t block, size_or_offset, length;
    spbuf_piece result;
  };
  struct {
    const char* name;
    std::vector<Step> steps;
    const char* after;
    std::uint32_t received;  // of block 16
  } cases[] = {
      {"two pieces", {{true, 16, 1000, 400, spbuf_piece::partial}, {false, 16, 400, 600, spbuf_piece::completed}}, "x.......", 1000},
      {"overrun ignored", {{true, 16, 1000, 400, spbuf_piece::partial}, {false, 16, 700, 301, spbuf_piece::ignored}}, "p.......", 400},
      {"too big for the stream", {{true, 16, 1001, 10, spbuf_piece::ignored}}, "........", 0},
      {"size 0", {{true, 16, 0, 0, spbuf_piece::completed}}, "0.......", 0},
      {"outside", {{true, 24, 10, 10, spbuf_piece::out_of_range}, {true, 15, 10, 10, spbuf_piece::out_of_range}, {false, 24, 0, 1, spbuf_piece::out_of_range}}, "........", 0},
      {"duplicate", {{true, 16, 10, 10, spbuf_piece::completed}, {true, 16, 10, 10, spbuf_piece::duplicate}, {false, 16, 0, 10, spbuf_piece::duplicate}}, "x.......", 10},
      {"continuation without buffer", {{false, 16, 0, 10, spbuf_piece::ignored}}, "........", 0},
      {"another size starts again", {{true, 16, 800, 400, spbuf_piece::partial}, {true, 16, 600, 100, spbuf_piece::partial}, {false, 16, 100, 700, spbuf_piece::ignored}, {false, 16, 100, 500, spbuf_piece::completed}}, "x.......", 600},
      {"more payload than size", {{true, 16, 10, 20, spbuf_piece::completed}}, "x.......", 10},
      {"not sent", {{true, 16, 1000, 400, spbuf_piece::partial}, {true, 16, SPBUF_SIZE_NOT_SENT, 0, spbuf_piece::not_available}}, "........", 400},
  };
  for (const auto& c : cases) {
    spbuf_window w = MakeWindow("........", 16, 40, 1000);
    const auto data = Bytes(1000, 7);
    for (const Step& s : c.steps) {
      const spbuf_piece r = s.first ? spbuf_put_first(w, First(s.block, s.size_or_offset), data.data(), s.length)
                                    : spbuf_put_next(w, s.block, s.size_or_offset, data.data(), s.length);
      EXPECT_EQ(r, s.result) << c.name;
    }
    EXPECT_EQ(Describe(w), c.after) << c.name;
    EXPECT_EQ(w.received[0], c.received) << c.name;
    EXPECT_EQ(spbuf_check_invariants(w), nullptr) << c.name;
  }
}

// Completion follows the largest end seen: 100 bytes at 0 and 100 at 900 reach 1000. The
// unreceived bytes 100 to 899 read as zero.
TEST(BlockAssembly, LargestEndSeenLeavesZeroedGap) {
  spbuf_window w = MakeWindow("....", 16, 40, 1000);
  const auto a = Bytes(100, 0xAA);
  ASSERT_EQ(spbuf_put_first(w, First(16, 1000), a.data(), a.size()), spbuf_piece::partial);
  ASSERT_EQ(spbuf_put_next(w, 16, 900, a.data(), a.size()), spbuf_piece::completed);
  const std::uint8_t* p = w.entries[0].data->payload();
  EXPECT_EQ(p[99], 0xAA);
  for (int i = 100; i < 900; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(p[900], 0xAA);
}

// The long form stores its carried values in the entry. The prefix follows head_len, 25, instead
// of the short header's 13. Block 18 of a 4-slot window at 16 is slot 2.
TEST(BlockAssembly, LongFormKeepsTheCarriedValues) {
  spbuf_window w = MakeWindow("....", 16, 40, 1000);
  spbuf_first_piece h = First(18, 4);
  h.long_form = true;
  h.seq = 7;
  h.flag = 0x11;
  h.value16 = 0x2233;
  h.value32 = 0x44556677;
  h.head_len = 25;
  const auto d = Bytes(4, 1);
  ASSERT_EQ(spbuf_put_first(w, h, d.data(), d.size()), spbuf_piece::completed);
  const spbuf_entry& e = w.entries[2];
  EXPECT_EQ(e.seq, 7);
  EXPECT_EQ(e.flag, 0x11);
  EXPECT_EQ(e.value16, 0x2233);
  EXPECT_EQ(e.value32, 0x44556677u);
  std::uint16_t prefix = 0;
  std::memcpy(&prefix, e.data->bytes.get(), 2);
  EXPECT_EQ(prefix, 25);  // 25 + 4 - 4
}

TEST(BlockServing, AnswersAndResumeChecks) {
  // A present block is queued. A zero-size block answers empty. An absent or out-of-window block
  // is not available.
  spbuf_window w = MakeWindow("x0..", 16, 40, 1000);
  EXPECT_EQ(spbuf_serve_block(w, 16), spbuf_serve::queue);
  EXPECT_EQ(spbuf_serve_block(w, 17), spbuf_serve::empty);
  EXPECT_EQ(spbuf_serve_block(w, 18), spbuf_serve::not_available);
  EXPECT_EQ(spbuf_serve_block(w, 30), spbuf_serve::not_available);
  // A resume offset must be below the stream block size of 1000 for blocks inside the window, even
  // for absent block 18. Block 17 is present with size 0, so it rejects offset 1. Blocks outside
  // the window return 1.
  struct {
    std::uint32_t block, offset;
    int rc;
  } cases[] = {
      {30, 0, 1}, {15, 5, 1},   // outside the window: ignored
      {16, 0, 0}, {16, 999, 0}, {16, 1000, -26}, {16, 0xFFFFFFFF, -26},
      {17, 1, -26},             // a block without data has no byte 1
      {18, 10, 0}, {18, 1000, -26},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spbuf_check_resume(w, c.block, c.offset), c.rc) << c.block << "@" << c.offset;
  }
}

// The checker is expected to flag a buffered count that disagrees with the slots, a start slot
// that is not the start block modulo the size, and a present slot with no data.
TEST(BlockWindowInvariants, SpotsInconsistentState) {
  spbuf_window w = MakeWindow("x.x.", 16);
  EXPECT_EQ(spbuf_check_invariants(w), nullptr);
  w.buffered = 3;
  EXPECT_NE(spbuf_check_invariants(w), nullptr);
  w = MakeWindow("x.x.", 16);
  w.start_slot = 1;
  EXPECT_NE(spbuf_check_invariants(w), nullptr);
  w = MakeWindow("x.x.", 16);
  w.entries[0].data.reset();
  EXPECT_NE(spbuf_check_invariants(w), nullptr);
}

// The peer 200 blocks ahead (8000 ms at 40 ms blocks) makes drift true. A level peer changes that
// only once map_announced is set.
TEST(BlockWindowDrift, UsesPeersThatAnnouncedAMap) {
  spbuf_window w = MakeWindow(std::string(448, '.'), 1000, 40);
  Peers peers;
  spbuf_peer& ahead = peers.add(MakePeer("", 1200, 0, 0, 448));  // 200 blocks = 8000 ms
  ahead.map_count = 300;
  EXPECT_TRUE(spdata_drift_test(w, peers.view()));
  spbuf_peer& level = peers.add(MakePeer("", 1000, 0, 0, 448));
  level.map_announced = false;  // made locally, never announced
  EXPECT_TRUE(spdata_drift_test(w, peers.view()));
  level.map_announced = true;
  EXPECT_FALSE(spdata_drift_test(w, peers.view()));
}

}  // namespace
