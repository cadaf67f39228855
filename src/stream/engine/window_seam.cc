// Entry points of the data path (block window, stream headers, rate
// estimators): the loop and the connection code call only these. Until the
// block window is wired in they are trivial: no window, nothing buffered,
// nothing to send.
#include "stream/engine/engine_internal.h"

namespace qeb::engine {
namespace {
DataPathStubs& Stubs() {
  static DataPathStubs stubs;
  return stubs;
}
}  // namespace
void SetDataPathStubs(DataPathStubs stubs) { Stubs() = std::move(stubs); }
}  // namespace qeb::engine

using qeb::engine::Stubs;

int spbuf_slide(speer_data* data, int) { return Stubs().slide ? Stubs().slide(data) : 0; }

int spbuf_schedule_get_block_data(speer_data* data) {
  return Stubs().schedule ? Stubs().schedule(data) : 0;
}

// speer_close: every slot requested from this connection and not complete
// is opened again, so the block is asked of another peer.
void spbuf_reopen_requested(speer_data* data, speer_tag* tag) {
  if (Stubs().reopenRequested) Stubs().reopenRequested(data, tag);
}

// Cycle step 11: walk the window from its start slot; a complete slot
// clears the connection's pending mark, the others are counted into its
// pending count.
void spbuf_count_pending(speer_data*, speer_tag*) {}

std::uint32_t spbuf_buffered_blocks(const speer_data* data) {
  return Stubs().bufferedBlocks ? Stubs().bufferedBlocks(data) : 0;
}

std::uint32_t spbuf_window_size(const speer_data* data) {
  return Stubs().windowSize ? Stubs().windowSize(data) : 0;
}

bool spbuf_in_window(const speer_data* data, std::uint32_t block) {
  return Stubs().inWindow ? Stubs().inWindow(data, block) : false;
}

std::uint32_t spdata_stream_type(const speer_data*) { return 0; }

// Clean-up: every stream header, every block's data, the window arrays.
void spbuf_free_all(speer_data*) {}

// Sends the next piece of a queued block and advances its offset.
int speer_sndqueBlock_send(speer_tag* tag, speer_data* data, put_block_data_info* info) {
  return Stubs().sendBlockPiece ? Stubs().sendBlockPiece(tag, data, info) : 0;
}

// Tells the peer that a block will not come (code -1).
int speer_send_block_notice(speer_tag* tag, speer_data* data, std::uint32_t block, int code) {
  return Stubs().blockNotice ? Stubs().blockNotice(tag, data, block, code) : 0;
}
