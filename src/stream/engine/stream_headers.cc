/*
 * Keeps up to sixteen stream headers in a ring of owning slots, where insert is both the next slot
 * to fill and the oldest header, and current marks the header in use. Lookups walk ring order from
 * current, so the slot after current holds the next newer header. Insertion overwrites the oldest
 * slot unless that slot is the current one; in that case it shifts the newer headers down instead.
 * Trimming frees by age relative to current, and a separate table per sequence number throttles
 * asks for headers whether or not they are stored.
 */
#include "stream/engine/stream_headers.h"

#include <cassert>
#include <utility>

namespace {

constexpr std::uint32_t kRing = SPHMAN_RING_SIZE;

std::uint32_t Next(std::uint32_t i, std::uint32_t step = 1) { return (i + step) % kRing; }

// Position in ring order: 0 is the oldest slot (the insert index).
std::uint32_t Age(const sphman_ring& ring, std::uint32_t i) {
  // Example: with insert 5, slot 7 has age 2 and slot 3 has age 14.
  return (i + kRing - ring.insert) % kRing;
}

bool HasCurrent(const sphman_ring& ring) {
  // A slot can be emptied through sphman_free_header while current still points at it, so the flag
  // alone is not enough.
  return ring.has_current && ring.slot[ring.current] != nullptr;
}

void Use(sphman_ring& ring, std::uint32_t i) {
  ring.current = i;
  ring.has_current = true;
}

}  // namespace

int sphman_check_desc(const sphman_desc& desc) {
  if (desc.block_duration == 0 || desc.window_size < 2) return SPHMAN_BAD_HEADER;
  return 0;
}

int sphman_check_peer_desc(const sphman_desc& d) {
  if (sphman_check_desc(d) != 0) return SPHMAN_BAD_HEADER;
  if (d.block_duration < SPHMAN_MIN_BLOCK_MS || d.block_duration > SPHMAN_MAX_BLOCK_MS ||
      d.window_size > SPHMAN_MAX_WINDOW || d.block_size > SPHMAN_MAX_BLOCK_SIZE) {
    return SPHMAN_BAD_HEADER;
  }
  // The product is taken in 64 bits to avoid overflow. Example: 100000 B/s and 40 ms give 4000
  // bytes per block, so block sizes above 16 x 4000 + 65536 = 129536 are refused.
  const std::uint64_t perBlock = std::uint64_t{d.bit_rate} * d.block_duration / 1000;
  if (d.block_size > SPHMAN_BLOCK_RATE_FACTOR * perBlock + SPHMAN_BLOCK_SLACK) {
    return SPHMAN_BAD_HEADER;
  }
  return 0;
}

// spare, vouched and the voucher and sender lists are not compared.
bool sphman_same_header(const sphman_header& h, const sphman_desc& d,
                        const std::vector<std::uint8_t>& data) {
  const sphman_desc& a = h.desc;
  return a.stream_type == d.stream_type && a.bit_rate == d.bit_rate &&
         a.block_size == d.block_size && a.block_duration == d.block_duration &&
         a.seq == d.seq && a.flags == d.flags && a.window_size == d.window_size &&
         a.ref_block == d.ref_block && a.extra1 == d.extra1 && a.extra2 == d.extra2 &&
         h.data == data;
}

int sphman_insert_header(sphman_ring& ring, std::unique_ptr<sphman_header>& header,
                         std::uint32_t* index) {
  if (!header) return SPHMAN_BAD_HEADER;
  if (sphman_check_desc(header->desc) != 0) return SPHMAN_BAD_HEADER;
  const std::uint8_t seq = header->desc.seq;
  // Sequence number 0 means none, so any number of unnumbered headers may be stored.
  if (seq != 0) {
    for (const auto& h : ring.slot) {
      if (h && h->desc.seq == seq) return 1;
    }
  }
  std::uint32_t at = ring.insert;
  if (at == ring.current && HasCurrent(ring)) {
    // Every other slot is newer than the header in use. Drop the oldest of
    // them and close the gap, so the current header stays and "the header
    // after the current one" keeps meaning the next newer one.
    const std::uint32_t c = ring.current;
    // Example with current 4: slot 5's header is overwritten by slot 6's, and so on up to slot 2
    // taking slot 3's; the new header then lands in slot 3, and insert stays at 4, the current
    // header's slot.
    for (std::uint32_t k = 1; k + 1 < kRing; ++k) {
      ring.slot[Next(c, k)] = std::move(ring.slot[Next(c, k + 1)]);
    }
    at = Next(c, kRing - 1);
    ring.slot[at] = std::move(header);
    // The oldest slot is still the current header's.
    if (index) *index = at;
    return 0;
  }
  ring.slot[at] = std::move(header);
  ring.insert = Next(at);
  if (index) *index = at;
  return 0;
}

sphman_header* sphman_get_header(sphman_ring& ring, std::uint8_t seq, bool use) {
  for (std::uint32_t k = 0; k < kRing; ++k) {
    // k = 0 checks the current slot itself. Without a current header the search starts at slot 0,
    // where current starts.
    const std::uint32_t i = Next(ring.current, k);
    if (ring.slot[i] && ring.slot[i]->desc.seq == seq) {
      if (use) Use(ring, i);
      return ring.slot[i].get();
    }
  }
  return nullptr;
}

sphman_header* sphman_get_next_header(sphman_ring& ring, bool use) {
  // Without a current header this looks at slot 1, because current starts at 0.
  const std::uint32_t i = Next(ring.current);
  sphman_header* h = ring.slot[i].get();
  if (h && use) Use(ring, i);
  return h;
}

sphman_header* sphman_get_next_vouched(sphman_ring& ring, bool use) {
  if (!HasCurrent(ring)) return nullptr;
  // Newer than the current one: from the slot after it up to the newest.
  for (std::uint32_t k = 1; k < kRing; ++k) {
    const std::uint32_t i = Next(ring.current, k);
    // The insert slot holds the oldest header, so stopping there keeps the search from wrapping
    // into headers older than the current one.
    if (i == ring.insert) break;
    sphman_header* h = ring.slot[i].get();
    if (h && h->vouched) {
      if (use) Use(ring, i);
      return h;
    }
  }
  return nullptr;
}

bool sphman_use_slot(sphman_ring& ring, std::uint32_t index) {
  if (index >= kRing || !ring.slot[index]) return false;
  Use(ring, index);
  return true;
}

sphman_header* sphman_current(const sphman_ring& ring) {
  return HasCurrent(ring) ? ring.slot[ring.current].get() : nullptr;
}

bool sphman_is_using_header(const sphman_ring& ring, std::uint8_t seq) {
  return HasCurrent(ring) && ring.slot[ring.current]->desc.seq == seq;
}

std::uint8_t sphman_get_current_seq(const sphman_ring& ring) {
  return HasCurrent(ring) ? ring.slot[ring.current]->desc.seq : 0;
}

std::uint8_t sphman_get_newest_seq(const sphman_ring& ring) {
  // The newest header sits just before insert; with insert 0 it is slot 15. After a shift in a
  // full ring, the newest is still just before insert.
  const auto& h = ring.slot[(ring.insert + kRing - 1) % kRing];
  return h ? h->desc.seq : 0;
}

bool sphman_need_request(sphman_ring& ring, std::uint8_t seq, std::uint32_t now) {
  // A number never asked for may be asked at once, whatever the clock says.
  if (ring.requested[seq] &&
      static_cast<std::uint32_t>(now - ring.request_time[seq]) <= SPHMAN_REQUEST_GAP_MS) {
    return false;
  }
  ring.requested[seq] = true;
  ring.request_time[seq] = now;
  return true;
}

void sphman_free_timeout_header(sphman_ring& ring) {
  if (!HasCurrent(ring)) return;
  // cur is how many places the current header sits after the oldest slot.
  const std::uint32_t cur = Age(ring, ring.current);
  if (cur <= SPHMAN_KEEP_BEHIND) return;
  // Ring order, not slot order: only slots strictly older than current - 3.
  for (std::uint32_t a = 0; a < cur - SPHMAN_KEEP_BEHIND; ++a) {
    sphman_free_header(ring.slot[Next(ring.insert, a)]);
  }
  assert(ring.slot[ring.current] != nullptr);
}

void sphman_free_header(std::unique_ptr<sphman_header>& slot) { slot.reset(); }

void sphman_free_all_header(sphman_ring& ring) {
  for (auto& h : ring.slot) h.reset();
  // The ask throttle tables are left as they are.
  ring.insert = 0;
  ring.current = 0;
  ring.has_current = false;
  ring.zero_seq_pending = 0;
  ring.switched = false;
  ring.switch_time = 0;
}
