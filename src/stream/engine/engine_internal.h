// Inside the engine: the prototypes its files share, the seams through
// which the loop reaches time, sleep, poll, the network service, host
// resolution and socket creation (tests replace them), and the read set.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/diag.h"
#include "stream/engine/engine.h"
#include "stream/engine/engine_records.h"
#include "stream/net/network_mng.h"

// The engine's diagnostics: "function - text", texts as the engine has
// always printed them.
#define SPEER_PRINT(...) qeb::diag::Out(__VA_ARGS__)

// A trace a peer can cause with every message it sends ("Block Out
// range:%u"): at most one line a second per call site, carrying the count
// of occurrences since the last line. Engine thread only.
struct speer_trace_limit {
  std::uint32_t last = 0;
  std::uint32_t count = 0;
  bool printed = false;
};
// Prints "<text><block>\n", or "<text><block> (<n> times)\n" when n > 1
// occurrences were held back, unless a line of this site went out less
// than a second ago.
void speer_trace_limited(speer_trace_limit& limit, const char* text, std::uint32_t block);

// Sockets the loop waits on (TCP only; reliable-UDP sockets are filled by
// the network thread and read without waiting).
struct spsc_read_set {
  std::vector<pollfd> fds;
  // True when the descriptor was reported readable (or was not waited on).
  bool ready(int fd) const;
};

namespace qeb::engine {

struct EngineSeams {
  // Synchronised milliseconds (32-bit, compared by wrap-around difference)
  // and wall-clock seconds.
  std::function<std::uint32_t()> now;
  std::function<std::uint32_t()> nowSeconds;
  // The same synchronised clock in full 64 bits (the block window's time).
  // Left empty with `now` set, it is `now` widened across its wrap.
  std::function<std::uint64_t()> now64;
  // The plain wall clock in ms (not synchronised): candidate report times.
  std::function<std::uint32_t()> wallMs;
  // The cycle's sleep.
  std::function<void(std::uint32_t us)> sleepUs;
  std::function<int(pollfd* fds, nfds_t n, int timeoutMs)> poll;
  // 1 and the address in network order, or 0.
  std::function<int(const char* host, std::uint32_t* address)> resolve;
  std::function<void()> syncTime;  // the time client's first synchronisation again
  std::function<int()> reinitNa;   // the NAT probes again
  // Asks the time client for a re-synchronisation (this node lags its peers).
  std::function<void()> requestResync;
  // The network service.
  std::function<std::uint32_t()> linkType;
  std::function<std::uint32_t()> externalIp;  // network order
  std::function<std::uint32_t()> internalIp;  // network order
  std::function<std::uint16_t()> listenPort;
  std::function<bool()> port80only;
  std::function<NetWorkMng*()> manager;  // null: nothing registered
  std::function<NetPeerTcp*()> tcpListener;
  std::function<NetPeerTcp*()> udpListener;
  // A new, unconnected socket of type 6 (TCP) or 17 (reliable UDP) on the
  // manager; null when it cannot be made.
  std::function<NetPeerTcp*(NetWorkMng* manager, int type)> newSocket;
  // The C library's generator.
  std::function<void(unsigned)> seed;
  std::function<int()> random;
  // Observers for test drivers, empty by default: a stream header was
  // adopted; a block became complete in the window (its payload).
  std::function<void(std::span<const std::uint8_t> header)> onHeader;
  std::function<void(std::uint32_t block, std::span<const std::uint8_t> payload)> onBlock;
};

EngineSeams DefaultEngineSeams();
// Empty members are filled from the defaults.
void SetEngineSeams(EngineSeams seams);
const EngineSeams& Seams();

inline std::uint32_t Now() { return Seams().now(); }
// The synchronised clock in 64 bits.
inline std::uint64_t Now64() { return Seams().now64(); }
inline std::uint32_t NowSeconds() { return Seams().nowSeconds(); }
// Wrap-around elapsed time.
inline std::uint32_t Since(std::uint32_t now, std::uint32_t then) { return now - then; }

// Stand-ins for the data path's entry points (window_seam.cc): each one
// that is set replaces the real adapter, for tests of the loop and the
// send queues that need no window.
struct DataPathStubs {
  std::function<int(speer_tag*, speer_data*, put_block_data_info*)> sendBlockPiece;
  std::function<int(speer_tag*, speer_data*, std::uint32_t block, int code)> blockNotice;
  std::function<void(speer_data*, speer_tag*)> reopenRequested;
  std::function<std::uint32_t(const speer_data*)> bufferedBlocks;
  std::function<std::uint32_t(const speer_data*)> windowSize;
  std::function<bool(const speer_data*, std::uint32_t)> inWindow;
  std::function<int(speer_data*)> slide;
  std::function<int(speer_data*)> schedule;
};
void SetDataPathStubs(DataPathStubs stubs);

// Reads [qebplayer] continusblock and releasetimeout into the record.
void ReadStreamSettings(speer_data* data);

}  // namespace qeb::engine

// --- Records and identities (channel.cc) ---
int spdata_init_sc(speer_data* data, speer_global_data* global);
int spglb_init_sc(speer_global_data* global);
int sprd_login(speer_global_data* global, std::uint16_t version);
void GenPeerid(std::uint8_t* id, std::uint32_t address, int kind);
void GenCommunicationKey(std::uint8_t* key, const std::uint8_t* id);
bool IsLinkType(std::uint32_t type, std::uint32_t linkClass);
bool IsClientType(std::uint32_t type, std::uint32_t value);
bool IsCacheOrSo(const speer_tag* tag);
char* strlwr(char* text);
// Peers from a text file of blank-separated "host,external port,internal
// port" entries, each with a random 8-byte id; entries that do not read or
// whose host does not resolve are skipped. Returns the number appended.
int ReadPeerFromConfig(const char* path, std::vector<peerAddr>* peers);
// Writes the exit value only while it is 0 or 100: the first cause wins.
void spdata_set_exit(speer_data* data, int value);
int spdata_stat(speer_data* data, speer_stat* stat);
int spdata_stat_restartPlayer(speer_data* data);
// The stream's ad signal: the flag (0: nothing in the engine raises it), its
// 1024-byte wide text and three values.
int spdata_stat_advflag(speer_data* data, const std::uint8_t** text, std::uint32_t* count,
                        std::uint32_t* a, std::uint32_t* b);

// --- The loop (schedule.cc) ---
int sprd_schedule(speer_data* data, const char* host, int port, std::uint32_t streamId,
                  const char* user, const char* password, const char* serverText, int localPort,
                  int portOverride, int playerPort);
int spsc_select_read(queue* connections, speer_tag* broker, speer_tag* tcpListener,
                     speer_tag* udpListener, speer_tag* player, spsc_read_set* set, int timeout);
// Opens a broker connection with the broker key both ways and the hook;
// TCP when `tcp`, else reliable UDP with the connect flag. Null on failure.
speer_tag* spsc_broker_open(speer_data* data, bool tcp, int udpFlag, speer_hook hook);
int speer_check_put_peer_info(speer_data* data, speer_tag** connection);
int spdata_check_time_drift(speer_data* data);

// --- Review, discard, clean-up (peer_review.cc, cleanup.cc) ---
int spsc_check_peers(speer_data* data);
int spsc_check_discard(speer_data* data);
int spsc_cleanup(speer_data* data);
int spsc_broker_send_quit(speer_data* data, speer_tag** broker, const peerAddr* peer, int cause);
// Serves a quit connection for at most 1500 ms, then closes it.
void spsc_serve_quit(speer_data* data, speer_tag** quitConnection);

// --- Connections (connection.cc) ---
// Whether a peer is reached on its internal address: it sits behind the
// same external address as this node (same NAT) and announced an internal
// address at all. A node that could not learn its own announces 0, which
// names no host: such a peer is reached on its external address.
inline bool speer_reach_internal(const peerAddr& peer, std::uint32_t ownExternal) {
  return peer.externalAddr == ownExternal && peer.internalAddr != 0;
}
speer_tag* speer_new(NetPeerTcp* socket, const peerAddr* peer, std::uint32_t kind);
speer_tag* speer_connect(speer_data* data, const peerAddr* peer);
speer_tag* speer_connect_udp(speer_data* data, const peerAddr* peer, int flag);
speer_tag* speer_connect_udp_relay(speer_data* data, const peerAddr* peer,
                                   std::uint32_t relayAddress, std::uint16_t relayPort);
speer_tag* speer_listen(speer_data* data);
speer_tag* speer_listen_udp(speer_data* data);
// Connections (of any kind and state) whose remote address is `address`
// (network order).
std::int32_t speer_count_from(speer_data* data, std::uint32_t address);
// Both take one waiting connection from the listener; beyond
// tuning.peersPerAddress connections from its address it is closed at once.
int hook_sc_listen(speer_tag* listener, speer_data* data, const spsc_read_set* set);
int hook_so_listen(speer_tag* listener, speer_data* data, const spsc_read_set* set);
int hook_sc_all(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int hook_so_all(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int speer_read(speer_tag* tag, const spsc_read_set* set, int first);
// A read result that ends the connection (closed, failed socket, no memory);
// other negative reads only mean "nothing usable this time".
inline bool speer_read_fatal(int r) {
  return r == SPEER_READ_ERROR || r == SPEER_CLOSED || r == SPEER_NO_MEMORY;
}
int speer_close(speer_tag* tag, speer_data* data);
int speer_peername(speer_tag* tag, std::uint32_t* address, std::uint16_t* port);
bool speer_is_no_msg(speer_tag* tag);
speer_tag* speer_is_connected(speer_data* data, const peerAddr* peer);
bool speer_is_self(speer_data* data, const peerAddr* peer);
int speer_mark_del_connected(speer_data* data, const std::uint8_t* id);
// A working connection of peer `id` whose remote address differs from that
// of `tag` (a newcomer claiming the id); null when none. Ids travel in
// every peers list, so an id alone proves nothing: a newcomer from another
// address must not displace the peer that holds it.
speer_tag* speer_id_held_elsewhere(speer_data* data, speer_tag* tag, const std::uint8_t* id);
int speer_check_del_connected(speer_data* data);
bool speer_peersLog_exist(speer_data* data, const std::uint8_t* id);
int speer_peersLog_expire(speer_data* data);
int speer_peersLog_add(speer_data* data, const std::uint8_t* id);
// Removes the connection from the list and closes it.
void speer_remove(speer_data* data, speer_tag* tag);
int AcceptCallBack(std::uint32_t application, std::uint32_t streamId, const std::uint8_t* message,
                   int length, int mode);

// --- Send queues (send_queue.cc) ---
int speer_send(speer_tag* tag, const void* message, int length, int flags);
int speer_check_sndque(speer_tag* tag, speer_data* data);
bool speer_sndqueBlock_is_sending(speer_tag* tag);
int speer_sndqueBlock_add(speer_tag* tag, const put_block_data_info* info);
int speer_sndqueBlock_delete(speer_tag* tag, std::uint32_t block);
int spbuf_clear_sndque(speer_data* data, std::uint32_t block);
int speer_sndqueBlock_cancel(speer_tag* tag, speer_data* data, std::uint32_t block);
int speer_sndqueBlock_discard(speer_tag* tag, speer_data* data, std::uint32_t before);
// A block map as the peer announces it: start block, one byte per block.
struct speer_block_map {
  std::uint32_t start;
  std::uint32_t length;
  const std::uint8_t* present;
};
int speer_sndqueBlock_discard_map(speer_tag* tag, speer_data* data, const speer_block_map* map);
bool speer_sndqueBlock_discard_map_is_needed(const speer_block_map* map, std::uint32_t block);

// --- Candidates (candidates.cc) ---
// Merges peer records into the candidate list; `reporter` is the
// connection that sent them, null for the broker. Always 0.
int save_resource_peers(speer_tag* reporter, speer_data* data, const peerAddr* records, int n);

// --- Broker (broker.cc) ---
int hook_broker_all(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int hook_broker_put_peer_info(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int hook_broker_send_quit(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int speer_read_broker(speer_tag* tag, const spsc_read_set* set);
int hook_broker_all_v2(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int hook_broker_put_peer_info_v2(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int hook_broker_send_quit_v2(speer_tag* tag, speer_data* data, const spsc_read_set* set);

// --- Entry points of the data path (window_seam.cc) ---
int spbuf_slide(speer_data* data, int force);
int spbuf_schedule_get_block_data(speer_data* data);
void spbuf_reopen_requested(speer_data* data, speer_tag* tag);
void spbuf_count_pending(speer_data* data, speer_tag* tag);
std::uint32_t spbuf_buffered_blocks(const speer_data* data);
std::uint32_t spbuf_window_size(const speer_data* data);
bool spbuf_in_window(const speer_data* data, std::uint32_t block);
std::uint32_t spdata_stream_type(const speer_data* data);
void spbuf_free_all(speer_data* data);
int speer_sndqueBlock_send(speer_tag* tag, speer_data* data, put_block_data_info* info);
int speer_send_block_notice(speer_tag* tag, speer_data* data, std::uint32_t block, int code);

// --- Peer protocols and play feed, filled in by later work (protocol_seam.cc) ---
int hook_sc_all_v2(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int hook_sc_all_v1(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int hook_so_all_v2(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int hook_so_all_v1(speer_tag* tag, speer_data* data, const spsc_read_set* set);
// Releases and closes every live player client (control clients stay):
// the stream switched to a new header and the players restart.
void sply_release_live(speer_data* data);
int hook_broker_all_v1(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int hook_broker_put_peer_info_v1(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int hook_broker_send_quit_v1(speer_tag* tag, speer_data* data, const spsc_read_set* set);
// The play feed: the listening player record and every player record.
int sply_listen_open(speer_data* data);
int sply_listen_run(speer_data* data, const spsc_read_set* set);
void sply_listen_close(speer_data* data);
int speer_play(speer_data* data, const spsc_read_set* set);
void sply_close_all(speer_data* data);

// --- Version-1 writers the shared data path dispatches to (protocol_v1.cc) ---
// GET_BLOCK_DATA from the connection's request map (req.request_start).
int speer_msg_get_block_data_v1(speer_tag* tag, speer_data* data);
// Queue a block for the peer (code 0) or answer it with a 13-byte
// BLOCK_DATA_FIRST of size 0 (empty block) or 0xFFFFFFFF (code -1).
int speer_msg_put_block_data_v1(speer_tag* tag, speer_data* data, std::uint32_t block, int code);
// Next piece of a queued block (one call, one piece; see speer_send_piece).
int speer_sndqueBlock_send_v1(speer_tag* tag, speer_data* data, put_block_data_info* info);
// NEW_RESOURCE_HEADER for a stored header.
int speer_msg_new_resource_header(speer_tag* tag, speer_data* data, const sphman_header* header);

// --- Version-neutral data path (data_path.cc): both protocol handlers call these ---
// The current stream description; null before a header is adopted.
const sphman_desc* spdata_desc(const speer_data* data);
// Description from a received stream_info / stream_info_2 (host order),
// and back for sending.
sphman_desc spdata_desc_from(const qeb::engine::StreamInfoRec& info);
qeb::engine::StreamInfoRec spdata_info_of(const sphman_desc& desc);
// The connections' scheduler records in list order; `working` keeps only
// connections in state 10.
std::vector<spbuf_peer*> spdata_peers(speer_data* data, bool working);
// Adopts the first stream header and builds the window: 0 adopted; 1 not
// taken (a header is already in use, or its number is stored); -26 a
// description no window can be built from or beyond the limits of a real
// stream; -9 no memory. `from` (may be null) becomes the header source.
int spdata_adopt_header(speer_data* data, const sphman_desc& desc,
                        std::span<const std::uint8_t> bytes, const speer_tag* from = nullptr);
// A new-resource header (also PUT_HEADER_BY_SEQ, `answer`): stored without
// making it current. It may change the stream, and is announced to every
// connection but `from`, once vouched for: sent by the header source, or
// the same header by peers of two different addresses whose maps overlap
// the window. When the header source's connection has ended, the next
// connection that delivers a whole block becomes the header source, and
// the headers it sent meanwhile are vouched for then. 0 stored (or newly
// vouched); 1 ignored (not newer and not an answer to our ask, number
// stored, a second unnumbered one, or nothing new); -26 bad description;
// -23 no memory.
int spdata_new_header(speer_data* data, speer_tag* from, const sphman_desc& desc,
                      std::span<const std::uint8_t> bytes, bool answer = false);
// A first piece of any form: counted in the statistics, stored in its slot,
// new blocks marked for the map difference. `messageLength` is counted.
spbuf_piece spdata_receive_first(speer_data* data, speer_tag* tag, const spbuf_first_piece& head,
                                 const std::uint8_t* payload, std::size_t length,
                                 std::size_t messageLength);
// A continuation piece of any form.
spbuf_piece spdata_receive_next(speer_data* data, speer_tag* tag, std::uint32_t block,
                                std::uint32_t offset, const std::uint8_t* payload,
                                std::size_t length, std::uint8_t queued,
                                std::size_t messageLength);
// A peer's BLOCK_INFO map: stored, and blocks it now has leave its send
// queue. 0; -26 a map that does not cover the window; -13 no overlap.
// With `version1`, the version-1 rule instead: queued blocks the peer has
// or that lie outside its map are dropped and the last one dropped is
// answered with the -1 notice.
int speer_store_block_map(speer_tag* tag, speer_data* data, std::uint32_t start,
                          const std::uint8_t* bits, std::size_t length, bool version1 = false);
// A peer's request map (GET_BLOCK_DATA): queued blocks before its window
// start are dropped, the map goes into the put map, which is served.
int speer_take_request(speer_tag* tag, speer_data* data, std::uint32_t requestStart,
                       std::uint32_t peerWindowStart, const std::uint8_t* bits,
                       std::size_t length);
// A resume request: serve one block from `offset`. 0; -26 an offset at or
// past the block's size. A block outside the window is ignored.
int speer_take_resume(speer_tag* tag, speer_data* data, std::uint32_t block, std::uint32_t offset);
// Serves the put map: each marked block is queued (or answered at once).
int speer_serve_put_map(speer_tag* tag, speer_data* data);
// CANCEL_BLOCK_DATA: drops the marked blocks inside the own window from the
// block send queue. 0; -26 a short map.
int speer_cancel_map(speer_tag* tag, speer_data* data, std::uint32_t start,
                     const std::uint8_t* bits, std::size_t length);
// Puts a complete block with data into the peer's block send queue,
// starting `resumeOffset` payload bytes in. 0; -24 queue full; -9 no memory.
int speer_queue_block(speer_tag* tag, speer_data* data, std::uint32_t block,
                      std::uint32_t resumeOffset);
// Frees a block send queue record and the buffer reference it holds.
void speer_block_info_free(put_block_data_info* info);
// Drops `block` from every send queue where it is not being sent.
void spdata_drop_unsent(speer_data* data, std::uint32_t block);

// How the pieces of one block are cut and framed for a protocol form.
struct speer_piece_form {
  std::uint32_t minRoom;   // less room than this: try later
  std::uint32_t firstCut;  // first piece: payload at most room - firstCut
  std::uint32_t nextCut;   // continuation: payload at most room - nextCut
  int mode;                // protection mode of the pieces
  // Builds one whole piece into `out`: the first (first = true, offset 0)
  // or a continuation at payload `offset`. False: it cannot be framed.
  bool (*build)(std::vector<std::uint8_t>& out, const put_block_data_info& info, bool first,
                std::uint32_t offset, std::span<const std::uint8_t> payload,
                std::uint8_t queued);
};
// Sends the next piece of a queued block in `form` and advances
// info->offset (the first piece counts 13 more). 0 when the block is
// complete; -25 while more is to go or when there is no room yet.
int speer_send_piece(speer_tag* tag, speer_data* data, put_block_data_info* info,
                     const speer_piece_form& form);

// Counts received / sent bytes in the stream's and the connection's rates.
void spdata_count_download(speer_data* data, speer_tag* tag, std::uint32_t bytes,
                           std::uint8_t queued);
void spdata_count_upload(speer_data* data, speer_tag* tag, std::uint32_t bytes);
// The 28-byte peer record to and from the codec's host-order form.
peerAddr speer_addr_from_rec(const qeb::engine::PeerAddrRec& r);
qeb::engine::PeerAddrRec speer_addr_to_rec(const peerAddr& a);
// PEER_INFO figures of this node (both versions).
qeb::engine::v2::PeerInfo spdata_peer_info(const speer_data* data);
// A stream originator's health (role 1): over the newest min(buffered,
// health range, W) generated blocks, the sum of their sizes x 100 / (count x
// block size), at most 100; 0 without a window. A receiving node reports
// its buffered blocks instead.
std::uint8_t speer_so_health(const speer_data* data);
// PEERSLIST records: every other connection that is connected, has a
// known external address and is not a cache.
std::vector<qeb::engine::PeerAddrRec> spdata_peers_list(speer_data* data, const speer_tag* except);

// Version dispatch by the connection's protocol flag.
int speer_msg_get_block_data(speer_tag* tag, speer_data* data);
int speer_msg_put_block_data(speer_tag* tag, speer_data* data, std::uint32_t block, int code);
// Announces a new stream header to every connection except `from`.
int speer_new_program(speer_data* data, speer_tag* from, const sphman_header* header);

// --- Version-2 writers (protocol_v2.cc) ---
int qeb_msg_get_block_data2(speer_tag* tag, speer_data* data);
int qeb_msg_put_block_data2(speer_tag* tag, speer_data* data, std::uint32_t block, int code);
int qeb_sndqueBlock_send2(speer_tag* tag, speer_data* data, put_block_data_info* info);
int qeb_sndqueBlock_send21(speer_tag* tag, speer_data* data, put_block_data_info* info);
int qeb_msg_new_resource_header2(speer_tag* tag, speer_data* data, const sphman_header* header);
