// The block window of one stream and the choice of which block to ask from
// which peer.
//
// Block n covers n x bd .. (n + 1) x bd on the synchronised millisecond
// clock, so every node agrees which blocks are current. The window holds the
// W newest blocks in a ring of slots; it slides with the clock, switches to
// a new stream header when its blocks reach the start, and tells when enough
// is buffered to start the player.
//
// Everything here works on small records of its own: the window
// (`spbuf_window`) and, per connection, the request bookkeeping
// (`spbuf_peer`). Nothing touches a socket: requests come out in each
// peer's request map, blocks leaving the window are reported to a callback
// that drops them from the send queues. Times are 32-bit synchronised
// milliseconds passed in. Engine thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "stream/engine/message.h"
#include "stream/engine/statistics.h"
#include "stream/engine/stream_headers.h"

// Slot status bits.
enum : std::uint8_t {
  SPBUF_COMPLETE = 0x80,
  SPBUF_KEEP = 0x40,         // left as it is by every update
  SPBUF_COUNTDOWN = 0x3F,    // request countdown in 300 ms steps
  SPBUF_IN_PROGRESS = 63,    // first piece arrived, the rest outstanding
  SPBUF_MAP_PRESENT = 0x80,  // in peer, request and pending maps
  SPBUF_ASKED = 0x80,        // in the asked map
  SPBUF_FEEDING = 0x40,
};

// Tuning of the window and the scheduler; the figures are the protocol's.
enum : std::uint32_t {
  SPBUF_BLOCK_PREFIX = 13,         // bytes before a block's payload in its buffer
  SPBUF_REQUEST_TIMEOUT_MS = 300,  // one countdown step
  SPBUF_LOW_QUEUE = 2,             // queue below which a rate-less peer still gets asked
  SPBUF_REQUEST_HORIZON_MS = 12000,
  SPBUF_MIN_REQUESTS = 3,
  SPBUF_MAX_REQUESTS = 24,         // requests per peer
  SPBUF_SELECT_PENDING_MAX = 5,    // first walk: at most this many pending
  SPBUF_SECOND_PENDING_MAX = 4,    // second walk
  SPBUF_SECOND_COUNTDOWN = 9,
  // The shortest request countdown a requester gives a block (4000 / 300 + 1
  // steps of 300 ms): a new request for a block served to the same peer
  // sooner is a repeat, not a block that was lost.
  SPBUF_LEAST_COUNTDOWN_MS = (4000 / SPBUF_REQUEST_TIMEOUT_MS + 1) * SPBUF_REQUEST_TIMEOUT_MS,
  SPBUF_FIRST_QUOTA = 32,
  SPBUF_NEXT_QUOTA = 40,
  SPBUF_STALL_SLIDES = 16,         // a receiving node this far behind gives up
  SPBUF_LAUNCH_RUN_MS = 15000,     // consecutive blocks needed to launch
  SPBUF_MAP_IDLE_MS = 8192,        // BLOCK_INFO at least after this much sliding
  SPBUF_SLOW_PEER_RATE = 99,       // both rates at most this: maps half as often
  SPBUF_CONTINUS_BASE = 112,       // `continusblock` is given for W = 112
  SPBUF_ROLE_RECEIVER = 2,
  SPBUF_SLIDING = 9,
  // Bytes all partial block buffers of one stream may hold together: far
  // above what the outstanding requests of an honest swarm need, far below
  // what a peer announcing huge blocks could make the node allocate.
  SPBUF_PARTIAL_BYTES_MAX = 16 << 20,
};

enum : int {
  SPBUF_STALLED = -37,       // too far behind the clock: the stream ends
  SPBUF_NEW_HEADER = -33,    // switched to a new stream header
  SPBUF_NO_MEMORY = -23,
  SPBUF_SHORT = -26,         // a map or an offset that does not fit
  SPBUF_NO_OVERLAP = -13,    // the peer's window does not overlap the own one
};

// Derived per-stream values (integer division by the block duration bd).
struct spbuf_config {
  std::uint32_t request_timeout = SPBUF_REQUEST_TIMEOUT_MS;
  std::uint64_t slide_step = 1000;  // 2 x bd, in 64 bits like every time product
  std::uint32_t map_limit = 2;      // max(2, 512 / bd)
  std::uint32_t map_pieces = 1;     // max(1, 512 / bd)
};
spbuf_config spdata_init_config(std::uint32_t block_duration);

// A block's buffer: 13-byte prefix (a version 1 block-data head) and the
// payload. Allocated zeroed: a block completed by the largest end seen may
// still hold a gap. Shared: a send queue that is sending a block holds a
// reference, so the block outlives its slot until the send is done.
struct spbuf_data {
  explicit spbuf_data(std::size_t n) : bytes(new std::uint8_t[n]()), size(n) {}
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
  std::uint8_t* payload() { return bytes.get() + SPBUF_BLOCK_PREFIX; }
};
using spbuf_ref = std::shared_ptr<spbuf_data>;

struct spbuf_entry {
  std::uint32_t block = 0;
  std::uint32_t size = 0;  // payload bytes
  std::uint8_t seq = 0;    // header sequence number
  std::uint8_t flag = 0;   // carried with the block unchanged
  std::uint16_t value16 = 0;
  std::uint32_t value32 = 0;
  spbuf_ref data;          // null for a block without data
};

// A block that left the window while a send queue still held it.
struct spbuf_pending {
  std::uint32_t block = 0;
  spbuf_ref data;
};

struct spbuf_window {
  std::int32_t buffered = 0;       // complete slots
  std::uint32_t start_block = 0;   // block of the oldest slot
  std::uint32_t start_slot = 0;    // start_block mod size
  std::vector<std::uint8_t> status;
  std::vector<std::uint32_t> received;  // largest end seen per slot
  std::vector<spbuf_entry> entries;
  std::uint32_t size = 0;          // W; 0 = no window yet
  std::uint32_t block_duration = 0;
  std::uint32_t block_size = 0;    // largest block of the description
  std::uint32_t time = 0;          // synchronised ms, advances in whole bd
  std::uint64_t time64 = 0;
  std::uint32_t sliding = 0;
  std::uint32_t countdown_step = 0;
  std::uint32_t step_time = 0;
  std::vector<spbuf_pending> pending;  // blocks gone but still being sent
  spbuf_config cfg;
  // Bytes held by the buffers of slots that are not complete yet.
  std::uint64_t partial_bytes = 0;
};

// Request bookkeeping of one connection, as the scheduler sees it.
struct spbuf_peer {
  spdata_conn_rate down;
  spdata_conn_rate up;
  std::uint32_t queue = 0;          // peer's reported queue + requests made since
  std::uint32_t limit = SPBUF_MIN_REQUESTS;
  bool behind_own_address = false;  // same external address as this node
  std::uint32_t last_activity = 0;

  // The peer's block map, indexed by offset from map_start.
  bool has_map = false;
  bool map_announced = false;       // a BLOCK_INFO was stored
  std::uint32_t map_start = 0;
  std::vector<std::uint8_t> map;
  std::uint32_t map_len = 0;
  std::uint32_t map_count = 0;
  std::uint32_t map_time_sec = 0;

  // Block-map difference since the last BLOCK_INFO sent to it.
  std::uint32_t diff_start = 0;
  std::int32_t diff_buffered = 0;
  std::uint32_t diff_new = 0;

  // Requests: request map by offset from request_start (this cycle),
  // pending map by slot (asked and not complete), cancel map.
  std::uint32_t request_start = 0;
  std::vector<std::uint8_t> request;
  std::vector<std::uint8_t> pending;
  std::uint32_t pending_count = 0;
  std::vector<std::uint8_t> cancel;
  std::uint32_t requests_cycle = 0;
  bool requested_in_call = false;
  // By slot, kept until the slot leaves the window (unlike the pending map,
  // which only holds the last cycle's requests): SPBUF_ASKED this peer was
  // asked for the block; SPBUF_FEEDING its first piece of it arrived, or it
  // was asked to resume it. Only such pieces are taken from it.
  std::vector<std::uint8_t> asked;
};

using spbuf_peers = std::span<spbuf_peer* const>;

// --- creation -------------------------------------------------------------

// The start block for the synchronised time now64 from a reference block:
// now / bd counted from the reference block on 32 bits, so it stays right
// across the wrap of the millisecond clock.
std::uint32_t spbuf_start_block(std::uint64_t now64, std::uint32_t ref_block,
                                std::uint32_t block_duration);
// Builds the window from a description (clearing what was there). 0;
// SPHMAN_BAD_HEADER for a description a window cannot be built from;
// SPBUF_NO_MEMORY. The countdown step clock starts at now.
int spdata_init_block_sc(spbuf_window& w, const sphman_desc& desc, std::uint64_t now64);
// `continusblock` scaled for the window: value x (W / 112).
std::uint32_t spbuf_scale_continusblock(std::uint32_t value, std::uint32_t window_size);

// --- lookup ---------------------------------------------------------------

bool spbuf_in_window(const spbuf_window& w, std::uint32_t block);
std::uint32_t spbuf_slot(const spbuf_window& w, std::uint32_t block);  // block must be inside
bool spbuf_is_complete(const spbuf_window& w, std::uint32_t block);
// Offset of a block in the peer's map, -1 outside it.
std::int64_t speer_blockMap_off(const spbuf_peer& p, std::uint32_t block);
bool speer_has_block(const spbuf_peer& p, std::uint32_t block);
inline std::uint32_t speer_blockStart(std::uint32_t time, std::uint32_t bd) { return time / bd; }

// --- sliding --------------------------------------------------------------

struct spbuf_slide_ctx {
  spbuf_peers peers;
  sphman_ring* headers = nullptr;
  spdata_launch* launch = nullptr;
  std::uint32_t role = SPBUF_ROLE_RECEIVER;
  // Called for each complete block leaving the window: drop it from every
  // send queue except where it is being sent (that queue keeps its
  // reference until done).
  std::function<void(std::uint32_t block)> drop_from_send_queues;
};

// Advances the window to now64 (low 32 bits are the engine's clock).
// 0; SPBUF_STALLED; SPBUF_NEW_HEADER after switching to a new stream header
// (the caller restarts the players; when the header has another window size
// or block duration the window was rebuilt from it).
int spbuf_slide(spbuf_window& w, spbuf_slide_ctx& ctx, std::uint64_t now64);
// Frees the pending deletions that no send queue holds any more.
void spbuf_delete_pending(spbuf_window& w);
// The launch search: a run of 15 s of consecutive complete blocks whose
// payloads hold a key frame. True (play_start set, request raised) when
// found.
bool spbuf_launch_search(spbuf_window& w, const sphman_header* header, spdata_launch& launch);
std::uint32_t spbuf_launch_need(std::uint32_t block_duration);

// --- scheduling -----------------------------------------------------------

// One request made by a scheduling cycle.
struct spbuf_request {
  std::size_t peer = 0;  // index into the peers span
  std::uint32_t block = 0;
  std::uint32_t slot = 0;
};

// Request limit: 24 behind the own address, 3 without rate, else
// horizon / (block size x 1000 / rate) within 3..24.
std::uint32_t spbuf_adjust_queue_size(const spbuf_peer& p, std::uint32_t block_size);
bool spbuf_is_saturated(const spbuf_peer& p);

// One scheduling cycle at now; prev_cycle is the duration of the previous
// loop cycle. The caller flushes the send queues first, and afterwards sends
// every peer's request map where requests_cycle > 0 (its queue and pending
// map are already updated). `bit_rate` feeds the negligible-rate rule.
// 0, or SPBUF_NO_MEMORY.
int spbuf_schedule_get_block_data(spbuf_window& w, spbuf_peers peers, std::uint32_t now,
                                  std::uint32_t prev_cycle, std::uint32_t bit_rate,
                                  std::vector<spbuf_request>* made = nullptr);
// Makes sure the peer's maps have W entries; maps of another size are
// dropped (the window was rebuilt).
void spbuf_ensure_maps(spbuf_peer& p, std::uint32_t window_size);
// Assigns requests for the newest missing blocks; returns W.
std::uint32_t spbuf_seg_select(spbuf_window& w, spbuf_peers peers, std::uint32_t first,
                               std::uint32_t* peers_without_rate,
                               std::uint32_t* blocks_without_peer,
                               std::vector<spbuf_request>* made = nullptr);
std::uint64_t spbuf_expected_ms(std::uint32_t queue, std::uint32_t block_size,
                                std::uint32_t rate);
std::uint32_t spbuf_countdown_for(std::uint64_t expected_ms);
std::uint32_t get_seg_size(std::uint32_t i);
std::uint32_t get_seg_boundry(std::uint32_t i, std::uint32_t window_size);
// Clears pending marks of slots that became complete; the pending count.
std::uint32_t spbuf_recount_pending(const spbuf_window& w, spbuf_peer& p);

// --- block maps -----------------------------------------------------------

// Stores a peer's BLOCK_INFO map: bits has `length` bytes. 0; SPBUF_SHORT
// when the map does not cover the window; SPBUF_NO_OVERLAP when the windows
// do not overlap.
int spbuf_store_peer_map(const spbuf_window& w, spbuf_peer& p, std::uint32_t start,
                         const std::uint8_t* bits, std::size_t length, std::uint32_t now_sec);
void blk_diff_mark(const spbuf_window& w, spbuf_peers peers, std::uint32_t block);
std::uint32_t blk_diff(spbuf_peer& p, const spbuf_window& w);
void blk_diff_clear(spbuf_peer& p, const spbuf_window& w);

// The block-map bit helpers live with the message codec that carries the maps.
using qeb::engine::bdbitwise_encode;
using qeb::engine::bitwise_decode;
using qeb::engine::bitwise_encode;
static_assert(SPBUF_COMPLETE == 0x80 && SPBUF_MAP_PRESENT == 0x80, "the bit helpers test and set 0x80");
std::size_t spbuf_map_bytes(std::uint32_t window_size);

// --- block assembly -------------------------------------------------------

enum class spbuf_piece {
  out_of_range,   // not in the window
  duplicate,      // slot already complete
  ignored,        // size or offset that does not fit, no buffer to continue
  not_available,  // the peer will not send it: requestable again
  partial,        // stored, more to come
  completed,      // the slot became complete (caller: blk_diff_mark)
  no_memory,
  unasked,        // from a peer that was not asked for it (or not feeding it)
};

// The head of a first piece as it arrived.
struct spbuf_first_piece {
  std::uint32_t block = 0;
  std::uint32_t size = 0;      // 0: no data; 0xFFFFFFFF: will not be sent
  std::uint8_t queued = 0;
  bool long_form = false;      // carries seq, flag and the two values
  std::uint8_t seq = 0;
  std::uint8_t flag = 0;
  std::uint16_t value16 = 0;
  std::uint32_t value32 = 0;
  std::uint32_t head_len = 17;  // bytes of the message before the payload
};

enum : std::uint32_t { SPBUF_SIZE_NOT_SENT = 0xFFFFFFFFu };

// Notes that peer p was asked for a block inside the window (`resume`: to
// send the rest of it from an offset, so its continuations are welcome).
void spbuf_note_asked(const spbuf_window& w, spbuf_peer& p, std::uint32_t block,
                      bool resume = false);

// A piece of a block. With `from` (the peer that sent it), only pieces of
// blocks that peer was asked for are taken, a continuation only after its
// own first piece (or a resume ask), and a first piece never throws away a
// partial block another peer is sending. Without `from`, no such check.
spbuf_piece spbuf_put_first(spbuf_window& w, const spbuf_first_piece& head,
                            const std::uint8_t* payload, std::size_t length,
                            spbuf_peer* from = nullptr);
spbuf_piece spbuf_put_next(spbuf_window& w, std::uint32_t block, std::uint32_t offset,
                           const std::uint8_t* payload, std::size_t length,
                           spbuf_peer* from = nullptr);

// --- serving --------------------------------------------------------------

enum class spbuf_serve { queue, empty, not_available };
// What to answer for a block a peer asks for.
spbuf_serve spbuf_serve_block(const spbuf_window& w, std::uint32_t block);
// A resume request (block and offset from the wire): 0 to serve from the
// offset; 1 for a block outside the window (ignored); SPBUF_SHORT for an
// offset at or past the block's size.
int spbuf_check_resume(const spbuf_window& w, std::uint32_t block, std::uint32_t offset);

// --- consistency ----------------------------------------------------------

// Null when the window is consistent, else what is wrong. Debug builds check
// it after every change.
const char* spbuf_check_invariants(const spbuf_window& w);

// Drift test over the connections that announced a map, in list order.
bool spdata_drift_test(const spbuf_window& w, spbuf_peers peers,
                       std::uint32_t threshold = SPDATA_DRIFT_THRESHOLD_MS);
