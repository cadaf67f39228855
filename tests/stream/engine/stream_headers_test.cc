#include "stream/engine/stream_headers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::unique_ptr<sphman_header> Make(std::uint8_t seq, std::uint16_t W = 448, std::uint32_t bd = 40) {
  auto h = std::make_unique<sphman_header>();
  h->desc.seq = seq;
  h->desc.window_size = W;
  h->desc.block_duration = bd;
  h->data.assign(64, seq);
  return h;
}

void Insert(sphman_ring& ring, std::uint8_t seq, std::uint32_t* at = nullptr) {
  auto h = Make(seq);
  ASSERT_EQ(sphman_insert_header(ring, h, at), 0) << int(seq);
}

// Sequence numbers by slot, "-" for an empty slot.
std::string Slots(const sphman_ring& ring) {
  std::string out;
  for (const auto& h : ring.slot) {
    if (!out.empty()) out += ' ';
    out += h ? std::to_string(h->desc.seq) : "-";
  }
  return out;
}

TEST(StreamHeaders, DescriptionsAWindowCannotUseAreRefused) {
  struct {
    std::uint32_t bd;
    std::uint16_t W;
    int rc;
  } cases[] = {{0, 448, -26}, {40, 1, -26}, {40, 0, -26}, {40, 2, 0}, {1, 65535, 0}};
  for (const auto& c : cases) {
    sphman_desc d;
    d.block_duration = c.bd;
    d.window_size = c.W;
    EXPECT_EQ(sphman_check_desc(d), c.rc) << c.bd << "/" << c.W;
    sphman_ring ring;
    auto h = Make(5, c.W, c.bd);
    EXPECT_EQ(sphman_insert_header(ring, h), c.rc);
    EXPECT_EQ(h == nullptr, c.rc == 0);  // a refused header stays with the caller
  }
}

TEST(StreamHeaders, DescriptionsFromPeersStayWithinARealStream) {
  struct {
    const char* name;
    std::uint32_t bd, bit_rate, block_size;
    std::uint16_t W;
    int rc;
  } cases[] = {
      {"40 ms blocks of 5 kB, 448 slots", 40, 125000, 5000, 448, 0},
      {"1 ms blocks", 1, 125000, 5000, 448, -26},
      {"19 ms blocks", 19, 125000, 5000, 448, -26},
      {"20 ms blocks", 20, 125000, 5000, 448, 0},
      {"10 s blocks", 10000, 1000, 5000, 448, 0},
      {"a block time above 10 s", 10001, 1000, 5000, 448, -26},
      {"window of 8192", 40, 125000, 5000, 8192, 0},
      {"window of 8193", 40, 125000, 5000, 8193, -26},
      {"window of 2", 40, 125000, 5000, 2, 0},
      {"largest block 4 MiB at a rate that fills it", 1000, 4u << 20, 4u << 20, 448, 0},
      {"largest block above 4 MiB", 1000, 8u << 20, (4u << 20) + 1, 448, -26},
      // 16 times what the rate fills in one block, plus 64 kB.
      {"largest block at the rate limit", 40, 100000, 16 * 4000 + 65536, 448, 0},
      {"largest block beyond the rate", 40, 100000, 16 * 4000 + 65537, 448, -26},
      // The product bit rate x block time does not wrap in 32 bits.
      {"huge rate and long blocks", 10000, 0xFFFFFFFF, 4u << 20, 448, 0},
      {"no rate, a small block", 40, 0, 65536, 448, 0},
  };
  for (const auto& c : cases) {
    sphman_desc d;
    d.block_duration = c.bd;
    d.bit_rate = c.bit_rate;
    d.block_size = c.block_size;
    d.window_size = c.W;
    EXPECT_EQ(sphman_check_peer_desc(d), c.rc) << c.name;
  }
}

TEST(StreamHeaders, SeventeenthHeaderReplacesTheOldest) {
  sphman_ring ring;
  for (int s = 1; s <= 17; ++s) Insert(ring, static_cast<std::uint8_t>(s));
  EXPECT_EQ(Slots(ring), "17 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
  EXPECT_EQ(ring.insert, 1u);
  EXPECT_EQ(sphman_get_newest_seq(ring), 17);
  EXPECT_EQ(sphman_get_current_seq(ring), 0);  // none in use yet
}

TEST(StreamHeaders, StoredNumberIsNotStoredAgain) {
  sphman_ring ring;
  Insert(ring, 1);
  Insert(ring, 2);
  auto again = Make(2);
  EXPECT_EQ(sphman_insert_header(ring, again), 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Slots(ring), "1 2 - - - - - - - - - - - - - -");
  EXPECT_EQ(ring.insert, 2u);
  // Headers without number are all kept.
  Insert(ring, 0);
  Insert(ring, 0);
  EXPECT_EQ(ring.insert, 4u);
}

TEST(StreamHeaders, LookupAndCurrent) {
  sphman_ring ring;
  for (int s = 1; s <= 4; ++s) Insert(ring, static_cast<std::uint8_t>(s));
  EXPECT_EQ(sphman_current(ring), nullptr);
  EXPECT_EQ(sphman_get_header(ring, 3, false)->desc.seq, 3);
  EXPECT_EQ(sphman_get_current_seq(ring), 0);
  EXPECT_EQ(sphman_get_header(ring, 2, true)->desc.seq, 2);
  EXPECT_EQ(sphman_get_current_seq(ring), 2);
  EXPECT_TRUE(sphman_is_using_header(ring, 2));
  EXPECT_FALSE(sphman_is_using_header(ring, 3));
  EXPECT_EQ(sphman_get_next_header(ring, false)->desc.seq, 3);
  EXPECT_EQ(sphman_get_current_seq(ring), 2);
  EXPECT_EQ(sphman_get_next_header(ring, true)->desc.seq, 3);
  EXPECT_EQ(sphman_get_next_header(ring, true)->desc.seq, 4);
  EXPECT_EQ(sphman_get_next_header(ring, true), nullptr);  // empty slot after it
  EXPECT_EQ(sphman_get_current_seq(ring), 4);
  EXPECT_EQ(sphman_get_header(ring, 9, true), nullptr);
  EXPECT_FALSE(sphman_use_slot(ring, 10));
  EXPECT_FALSE(sphman_use_slot(ring, 16));
}

TEST(StreamHeaders, NeedRequestAtMostOnceIn3000Ms) {
  struct {
    std::uint32_t first, second;
    bool again;
  } cases[] = {
      {10000, 13000, false},
      {10000, 13001, true},
      {10000, 10000, false},
      {0xFFFFF000u, 0x00000100u, true},  // 4352 ms across the wrap
      {0xFFFFF830u, 0, false},           // 2000 ms across the wrap
  };
  for (const auto& c : cases) {
    sphman_ring ring;
    EXPECT_TRUE(sphman_need_request(ring, 7, c.first));
    EXPECT_EQ(sphman_need_request(ring, 7, c.second), c.again) << c.first << " " << c.second;
    EXPECT_TRUE(sphman_need_request(ring, 8, c.second));  // numbers are independent
  }
  // A number never asked for may be asked at once, even at clock 0.
  sphman_ring ring;
  EXPECT_TRUE(sphman_need_request(ring, 1, 0));
  EXPECT_FALSE(sphman_need_request(ring, 1, 2999));
}

TEST(StreamHeaders, TrimKeepsTheCurrentAndThreeBefore) {
  struct {
    std::uint32_t insert, current;
    const char* after;
  } cases[] = {
      {0, 5, "- - 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
      {0, 3, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
      {0, 15, "- - - - - - - - - - - - 13 14 15 16"},
      // The current slot just after the oldest: slot order would wrap
      // through the current one; ring order frees nothing.
      {4, 6, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
      {4, 2, "1 2 3 4 - - - - - - - - - - - 16"},
      {4, 4, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
  };
  for (const auto& c : cases) {
    sphman_ring ring;
    for (int s = 1; s <= 16; ++s) Insert(ring, static_cast<std::uint8_t>(s));
    ring.insert = c.insert;
    ASSERT_TRUE(sphman_use_slot(ring, c.current));
    const sphman_header* cur = sphman_current(ring);
    sphman_free_timeout_header(ring);
    EXPECT_EQ(Slots(ring), c.after) << c.insert << "/" << c.current;
    EXPECT_EQ(sphman_current(ring), cur);
  }
  sphman_ring empty;
  sphman_free_timeout_header(empty);  // nothing in use: nothing to do
}

TEST(StreamHeaders, FloodOfNewHeadersNeverFreesTheCurrentOne) {
  sphman_ring ring;
  std::uint32_t at = 0;
  Insert(ring, 1, &at);
  ASSERT_TRUE(sphman_use_slot(ring, at));
  const sphman_header* cur = sphman_current(ring);
  // A peer announces new headers as fast as it can; each is trimmed for
  // and stored as the handler does.
  for (int s = 2; s <= 56; ++s) {
    sphman_free_timeout_header(ring);
    Insert(ring, static_cast<std::uint8_t>(s));
  }
  ASSERT_EQ(sphman_current(ring), cur);
  EXPECT_EQ(cur->data[63], 1);  // still readable
  EXPECT_EQ(sphman_get_current_seq(ring), 1);
  EXPECT_EQ(sphman_get_newest_seq(ring), 56);
  // The ring keeps its order: the current one, then the 15 newest.
  EXPECT_EQ(Slots(ring), "1 42 43 44 45 46 47 48 49 50 51 52 53 54 55 56");
  EXPECT_EQ(sphman_get_next_header(ring, false)->desc.seq, 42);

  // Switching on lets the trim free what lies behind.
  ASSERT_NE(sphman_get_header(ring, 50, true), nullptr);
  sphman_free_timeout_header(ring);
  EXPECT_EQ(Slots(ring), "- - - - - - 47 48 49 50 51 52 53 54 55 56");
  Insert(ring, 57);
  EXPECT_EQ(Slots(ring), "57 - - - - - 47 48 49 50 51 52 53 54 55 56");
  EXPECT_EQ(sphman_get_current_seq(ring), 50);
}

TEST(StreamHeaders, FullRingWithCurrentInTheMiddle) {
  sphman_ring ring;
  for (int s = 1; s <= 16; ++s) Insert(ring, static_cast<std::uint8_t>(s));
  ASSERT_NE(sphman_get_header(ring, 2, true), nullptr);  // slot 1, the second oldest
  Insert(ring, 17);  // the oldest (slot 0) gives way as usual
  EXPECT_EQ(Slots(ring), "17 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
  Insert(ring, 18);  // now the current one is the oldest: 3 gives way
  EXPECT_EQ(Slots(ring), "18 2 4 5 6 7 8 9 10 11 12 13 14 15 16 17");
  EXPECT_EQ(sphman_get_current_seq(ring), 2);
  EXPECT_EQ(sphman_get_newest_seq(ring), 18);

  sphman_free_all_header(ring);
  EXPECT_EQ(Slots(ring), "- - - - - - - - - - - - - - - -");
  EXPECT_EQ(sphman_current(ring), nullptr);
}

}  // namespace
