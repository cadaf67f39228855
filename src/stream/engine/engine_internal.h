// Inside the engine: the prototypes its files share, the seams through
// which the loop reaches time, sleep, poll, the network service, host
// resolution and socket creation (tests replace them), and the read set.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "base/diag.h"
#include "stream/engine/engine.h"
#include "stream/engine/engine_records.h"
#include "stream/net/network_mng.h"

// The engine's diagnostics: "function - text", texts as the engine has
// always printed them.
#define SPEER_PRINT(...) qeb::diag::Out(__VA_ARGS__)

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
  // The plain wall clock in ms (not synchronised): candidate report times.
  std::function<std::uint32_t()> wallMs;
  // The cycle's sleep.
  std::function<void(std::uint32_t us)> sleepUs;
  std::function<int(pollfd* fds, nfds_t n, int timeoutMs)> poll;
  // 1 and the address in network order, or 0.
  std::function<int(const char* host, std::uint32_t* address)> resolve;
  std::function<void()> syncTime;  // the time client's first synchronisation again
  std::function<int()> reinitNa;   // the NAT probes again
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
};

EngineSeams DefaultEngineSeams();
// Empty members are filled from the defaults.
void SetEngineSeams(EngineSeams seams);
const EngineSeams& Seams();

inline std::uint32_t Now() { return Seams().now(); }
inline std::uint32_t NowSeconds() { return Seams().nowSeconds(); }
// Wrap-around elapsed time.
inline std::uint32_t Since(std::uint32_t now, std::uint32_t then) { return now - then; }

// Stand-ins for the data path's entry points (window_seam.cc): each one
// that is set replaces the trivial body. For tests, until the block
// window is wired in.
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
// Writes the exit value only while it is 0 or 100: the first cause wins.
void spdata_set_exit(speer_data* data, int value);
int spdata_stat(speer_data* data, speer_stat* stat);
int spdata_stat_restartPlayer(speer_data* data);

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
speer_tag* speer_new(NetPeerTcp* socket, const peerAddr* peer, std::uint32_t kind);
speer_tag* speer_connect(speer_data* data, const peerAddr* peer);
speer_tag* speer_connect_udp(speer_data* data, const peerAddr* peer, int flag);
speer_tag* speer_connect_udp_relay(speer_data* data, const peerAddr* peer,
                                   std::uint32_t relayAddress, std::uint16_t relayPort);
speer_tag* speer_listen(speer_data* data);
speer_tag* speer_listen_udp(speer_data* data);
int hook_sc_listen(speer_tag* listener, speer_data* data, const spsc_read_set* set);
int hook_so_listen(speer_tag* listener, speer_data* data, const spsc_read_set* set);
int hook_sc_all(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int hook_so_all(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int speer_read(speer_tag* tag, const spsc_read_set* set, int first);
int speer_close(speer_tag* tag, speer_data* data);
int speer_peername(speer_tag* tag, std::uint32_t* address, std::uint16_t* port);
bool speer_is_no_msg(speer_tag* tag);
speer_tag* speer_is_connected(speer_data* data, const peerAddr* peer);
bool speer_is_self(speer_data* data, const peerAddr* peer);
int speer_mark_del_connected(speer_data* data, const std::uint8_t* id);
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
int hook_broker_all_v1(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int hook_broker_put_peer_info_v1(speer_tag* tag, speer_data* data, const spsc_read_set* set);
int hook_broker_send_quit_v1(speer_tag* tag, speer_data* data, const spsc_read_set* set);
// The play feed: the listening player record and every player record.
int sply_listen_open(speer_data* data);
int sply_listen_run(speer_data* data, const spsc_read_set* set);
void sply_listen_close(speer_data* data);
int speer_play(speer_data* data, const spsc_read_set* set);
void sply_close_all(speer_data* data);
