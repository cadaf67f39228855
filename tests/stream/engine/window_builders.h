// Builds block windows and peer views from short strings, so a table of
// scheduling cases stays readable.
//
// Window string, one character per block from the window's start block:
//   x  complete, with a buffer of the block size (payload bytes = block & 0xFF)
//   0  complete without data
//   .  missing
//   1..9  missing with that request countdown
//   p  first piece arrived (countdown 63, half the payload received)
// Peer map string, one character per block from the map's start: 1 = has it.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stream/engine/block_window.h"

namespace wintest {

inline spbuf_window MakeWindow(const std::string& slots, std::uint32_t start_block,
                               std::uint32_t bd = 40, std::uint32_t block_size = 1000) {
  spbuf_window w;
  const auto W = static_cast<std::uint32_t>(slots.size());
  w.size = W;
  w.block_duration = bd;
  w.block_size = block_size;
  w.start_block = start_block;
  w.start_slot = start_block % W;
  w.status.assign(W, 0);
  w.received.assign(W, 0);
  w.entries.assign(W, spbuf_entry{});
  w.cfg = spdata_init_config(bd);
  w.sliding = SPBUF_SLIDING;
  for (std::uint32_t o = 0; o < W; ++o) {
    const std::uint32_t s = (w.start_slot + o) % W;
    const std::uint32_t block = start_block + o;
    spbuf_entry& e = w.entries[s];
    const char c = slots[o];
    if (c == 'x' || c == '0' || c == 'p') {
      e.block = block;
      e.size = c == '0' ? 0 : block_size;
      if (c != '0') {
        e.data = std::make_shared<spbuf_data>(block_size + SPBUF_BLOCK_PREFIX);
        std::memset(e.data->payload(), static_cast<int>(block & 0xFF), c == 'p' ? block_size / 2 : block_size);
      }
    }
    if (c == 'x' || c == '0') {
      w.status[s] = SPBUF_COMPLETE;
      w.received[s] = e.size;
      ++w.buffered;
    } else if (c == 'p') {
      w.status[s] = SPBUF_IN_PROGRESS;
      w.received[s] = block_size / 2;
      w.partial_bytes += e.data->size;
    } else if (c >= '1' && c <= '9') {
      w.status[s] = static_cast<std::uint8_t>(c - '0');
    }
  }
  return w;
}

// The window back as a string (complete x/0, countdown digits up to 9,
// 'p' for 63, '#' for other countdowns, '.' missing).
inline std::string Describe(const spbuf_window& w) {
  std::string out;
  for (std::uint32_t o = 0; o < w.size; ++o) {
    const std::uint32_t s = (w.start_slot + o) % w.size;
    const std::uint8_t st = w.status[s];
    if (st & SPBUF_COMPLETE) {
      out += w.entries[s].size == 0 ? '0' : 'x';
    } else if ((st & SPBUF_COUNTDOWN) == 0) {
      out += '.';
    } else if ((st & SPBUF_COUNTDOWN) == SPBUF_IN_PROGRESS) {
      out += 'p';
    } else if ((st & SPBUF_COUNTDOWN) <= 9) {
      out += static_cast<char>('0' + (st & SPBUF_COUNTDOWN));
    } else {
      out += '#';
    }
  }
  return out;
}

inline std::unique_ptr<spbuf_peer> MakePeer(const std::string& map, std::uint32_t map_start,
                                            std::uint32_t rate, std::uint32_t queue = 0,
                                            std::uint32_t window_size = 0) {
  auto p = std::make_unique<spbuf_peer>();
  const auto W = window_size ? window_size : static_cast<std::uint32_t>(map.size());
  p->has_map = true;
  p->map_announced = true;
  p->map_start = map_start;
  p->map.assign(W, 0);
  for (std::size_t i = 0; i < map.size() && i < W; ++i) {
    if (map[i] == '1') {
      p->map[i] = SPBUF_MAP_PRESENT;
      ++p->map_count;
    }
  }
  p->map_len = W;
  p->down.rate = rate;
  p->down.started = rate != 0;
  p->queue = queue;
  p->limit = SPBUF_MAX_REQUESTS;
  p->pending.assign(W, 0);
  p->request.assign(W, 0);
  p->cancel.assign(W, 0);
  return p;
}

struct Peers {
  std::vector<std::unique_ptr<spbuf_peer>> own;
  std::vector<spbuf_peer*> ptrs;
  spbuf_peer& add(std::unique_ptr<spbuf_peer> p) {
    own.push_back(std::move(p));
    ptrs.push_back(own.back().get());
    return *own.back();
  }
  spbuf_peers view() const { return spbuf_peers(ptrs.data(), ptrs.size()); }
};

}  // namespace wintest
