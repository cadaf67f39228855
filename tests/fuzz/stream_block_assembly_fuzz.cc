// Pieces of blocks arriving from peers with the block numbers, sizes and
// offsets they claim, landing in a block window that slides meanwhile and
// whose blocks may be held by a send in progress. Pieces come unchecked or
// from one of three peers that were (or were not) asked for the block.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "stream/engine/block_window.h"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint32_t take(int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v = v << 8 | (n > 0 ? *p : 0);
      if (n > 0) {
        ++p;
        --n;
      }
    }
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  sphman_desc desc;
  desc.window_size = static_cast<std::uint16_t>(in.take(1) % 70);  // 0 and 1 are refused
  desc.block_size = in.take(2) % 5000;
  desc.block_duration = 40;
  desc.ref_block = in.take(4);
  spbuf_window w;
  std::uint64_t now = 1000;
  if (spdata_init_block_sc(w, desc, now) != 0) return 0;

  std::vector<spbuf_ref> sending;
  spbuf_peer peers[3];
  std::vector<spbuf_peer*> view{&peers[0], &peers[1], &peers[2]};
  spbuf_slide_ctx ctx;
  ctx.role = 1;  // never gives up
  ctx.peers = view;
  while (in.n > 0) {
    const std::uint32_t code = in.take(1);
    const std::uint32_t op = code % 6;
    // Bits 4-5: unchecked, or from peer 0, 1 or 2.
    spbuf_peer* from = (code >> 4 & 3) == 0 ? nullptr : &peers[(code >> 4 & 3) - 1];
    const std::uint32_t block = w.start_block + in.take(1) - 8;
    switch (op) {
      case 0: {
        spbuf_first_piece h;
        h.block = block;
        const std::uint32_t s = in.take(2);
        h.size = s == 0xFFFF ? SPBUF_SIZE_NOT_SENT : s;
        h.queued = static_cast<std::uint8_t>(in.take(1));
        h.long_form = (h.queued & 1) != 0;
        h.head_len = h.long_form ? 25 : 17;
        const std::size_t len = std::min<std::size_t>(in.take(2), in.n);
        spbuf_put_first(w, h, in.p, len, from);
        in.p += len;
        in.n -= len;
        break;
      }
      case 1: {
        const std::uint32_t offset = in.take(3);
        const std::size_t len = std::min<std::size_t>(in.take(2), in.n);
        spbuf_put_next(w, block, offset, in.p, len, from);
        in.p += len;
        in.n -= len;
        break;
      }
      case 2:
        now += 40 * (in.take(1) % 40);
        spbuf_slide(w, ctx, now);
        break;
      case 5:
        // The scheduler asks a peer for the block (bit 6: a resume ask).
        spbuf_note_asked(w, from ? *from : peers[0], block, (code & 0x40) != 0);
        break;
      case 3:
        if (spbuf_in_window(w, block)) {
          const spbuf_entry& e = w.entries[spbuf_slot(w, block)];
          if (e.data) sending.push_back(e.data);
        }
        break;
      default:
        // A send finishes: it reads the whole buffer as it goes out.
        if (!sending.empty()) {
          volatile std::uint8_t sink = 0;
          for (std::size_t i = 0; i < sending.back()->size; ++i) sink = sink + sending.back()->bytes[i];
          sending.pop_back();
        }
        spbuf_delete_pending(w);
        break;
    }
    if (spbuf_check_invariants(w) != nullptr) std::abort();
    for (std::uint32_t s = 0; s < w.size; ++s) {
      const spbuf_entry& e = w.entries[s];
      if (e.size > desc.block_size) std::abort();
      if (e.data && e.data->size != e.size + std::size_t{SPBUF_BLOCK_PREFIX}) std::abort();
    }
  }
  return 0;
}
