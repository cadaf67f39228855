// The ring of the most recent stream headers of one stream and the header
// in use. A live stream may change format while it runs; every block names
// the sequence number of the header it belongs to, so a node keeps the last
// few headers and knows which one the window and the players use.
//
// Engine thread only. The ring owns its headers; the stream record and the
// play feed may hold a non-owning pointer to the current header, which is
// why the trim and a full ring never free the current one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// A stream description in host order (the 32-byte long form as it travels;
// the short form leaves the two extra values 0).
struct sphman_desc {
  std::uint32_t stream_type = 0;
  std::uint32_t bit_rate = 0;        // bytes per second
  std::uint32_t block_size = 0;      // bytes, the largest block
  std::uint32_t block_duration = 0;  // ms
  std::uint8_t seq = 0;              // header sequence number, 0 = none
  std::uint8_t flags = 0;
  std::uint16_t window_size = 0;     // blocks
  std::uint32_t ref_block = 0;       // sender's window start block
  std::uint32_t extra1 = 0;          // carried unchanged
  std::uint32_t extra2 = 0;
};

// One stored header: its description and its bytes (for an ASF stream the
// header object).
struct sphman_header {
  sphman_desc desc;
  std::vector<std::uint8_t> data;
  std::uint32_t spare = 0;
  // A header that would change the stream is only switched to once the
  // source side stands behind it (see spdata_new_header); until then it
  // is kept, not relayed and not used. The first header is vouched.
  bool vouched = false;
  // External addresses (network order) of the peers that sent this very
  // header while the source side had not.
  std::vector<std::uint32_t> vouchers;
  // The connections (serials) that sent it while it was not vouched for.
  std::vector<std::uint64_t> senders;
};

enum : int {
  SPHMAN_RING_SIZE = 16,
  SPHMAN_KEEP_BEHIND = 3,           // headers older than the current one kept
  SPHMAN_REQUEST_GAP_MS = 3000,     // least gap between two asks for one number
  SPHMAN_BAD_HEADER = -26,          // a description the window cannot be built from
  SPHMAN_VOUCHERS = 2,              // peers of different addresses that vouch for a header
  SPHMAN_SWITCH_GAP_MS = 5000,      // least gap between two switches of the stream
  SPHMAN_ANSWER_WAIT_MS = 10000,    // an answer to our own header ask counts this long
};

// What a description from a peer may say. Real streams stay far inside:
// blocks of tens of ms, windows of a few hundred blocks, blocks of a few
// kB. A description outside them could stall the window (a 1 ms block
// ends the stream at the first slow cycle) or make every slot allocate
// megabytes, so it is refused like a malformed message.
inline constexpr std::uint32_t SPHMAN_MIN_BLOCK_MS = 20;
inline constexpr std::uint32_t SPHMAN_MAX_BLOCK_MS = 10000;
inline constexpr std::uint32_t SPHMAN_MAX_WINDOW = 8192;
inline constexpr std::uint32_t SPHMAN_MAX_BLOCK_SIZE = 4u << 20;
// The largest block may exceed what the bit rate fills in one block
// duration (a key frame) by this factor, plus a fixed slack for low rates.
inline constexpr std::uint64_t SPHMAN_BLOCK_RATE_FACTOR = 16;
inline constexpr std::uint64_t SPHMAN_BLOCK_SLACK = 64u << 10;

struct sphman_ring {
  std::array<std::unique_ptr<sphman_header>, SPHMAN_RING_SIZE> slot;
  std::uint32_t insert = 0;   // next slot to fill; the oldest header sits here
  std::uint32_t current = 0;  // the header in use, when has_current
  bool has_current = false;   // set once a header was made current
  std::array<std::uint32_t, 256> request_time{};
  std::array<bool, 256> requested{};
  // A new header without sequence number is waiting to be switched to.
  std::uint32_t zero_seq_pending = 0;
  // When the window last switched to another header (64-bit synchronised
  // ms), so that switches stay rare whatever peers send.
  bool switched = false;
  std::uint64_t switch_time = 0;
};

// 0 when a window can be built from the description; SPHMAN_BAD_HEADER for
// a block duration of 0 or a window below 2 blocks (they would divide by
// zero in the window and the buffer percentage).
int sphman_check_desc(const sphman_desc& desc);
// sphman_check_desc and the limits above, for descriptions that came from
// a peer: 0 or SPHMAN_BAD_HEADER.
int sphman_check_peer_desc(const sphman_desc& desc);
// Same description (every field) and same bytes.
bool sphman_same_header(const sphman_header& h, const sphman_desc& desc,
                        const std::vector<std::uint8_t>& data);

// Stores *header (taking it) and answers 0 with *index (when given) set to
// its slot. A non-zero sequence number that is already stored is not stored
// again: 1, and *header stays with the caller. A description that fails
// sphman_check_desc: SPHMAN_BAD_HEADER, *header stays with the caller.
// When the slot to fill holds the current header (the ring is full of it
// and newer ones), the oldest other header gives way instead; ring order is
// kept.
int sphman_insert_header(sphman_ring& ring, std::unique_ptr<sphman_header>& header,
                         std::uint32_t* index = nullptr);

// The first stored header with that number, searching from the current slot
// onward; with use it becomes the current one. Null when none.
sphman_header* sphman_get_header(sphman_ring& ring, std::uint8_t seq, bool use);
// The header in the slot after the current one; with use (and a header
// there) it becomes current.
sphman_header* sphman_get_next_header(sphman_ring& ring, bool use);
// The first vouched header newer than the current one (ring order); with
// use it becomes the current one. Null when none.
sphman_header* sphman_get_next_vouched(sphman_ring& ring, bool use);
// Makes the header in that slot current; false for an empty slot.
bool sphman_use_slot(sphman_ring& ring, std::uint32_t index);
sphman_header* sphman_current(const sphman_ring& ring);

bool sphman_is_using_header(const sphman_ring& ring, std::uint8_t seq);
std::uint8_t sphman_get_current_seq(const sphman_ring& ring);
std::uint8_t sphman_get_newest_seq(const sphman_ring& ring);

// Whether a header of that number may be asked for at now (synchronised
// ms): not when the last ask was at most 3000 ms ago; otherwise yes, and
// now is recorded.
bool sphman_need_request(sphman_ring& ring, std::uint8_t seq, std::uint32_t now);

// Frees the headers more than three places older than the current one in
// ring order. The current header and the three before it stay, and so does
// every newer one.
void sphman_free_timeout_header(sphman_ring& ring);
void sphman_free_header(std::unique_ptr<sphman_header>& slot);
void sphman_free_all_header(sphman_ring& ring);
