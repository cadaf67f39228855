// The play feed: the engine's side of the local play port. Every stream
// keeps one listener record and one player record per play-port client it
// took. Each engine cycle the listener takes at most one new client from
// the play-port server, then every player record's hook runs: a live
// client is fed the stream header and the complete blocks in block-number
// order, a console client gets one command byte answered (console.h).
//
// The feed never touches a socket; it only queues private copies into the
// client's bounded queue (WriteClient), which the play-port server's client
// thread sends. Engine thread only; no lock of its own.
//
// The feed works on a narrow view of its stream (sply_stream) and on the
// play port through sply_port, so it can run over a window and a play port
// made up by a test. The engine builds the view from its stream record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream/engine/block_window.h"
#include "stream/engine/engine_queue.h"
#include "stream/engine/stream_headers.h"

class CQEBPlayPortServer;
class CPlayClientInfo;
struct CDLibPlayHandle;
struct speer_data;
struct splayer_tag;
struct sply_stream;

// Record types.
enum : std::uint32_t {
  SPLY_TYPE_LISTENER = 0,
  SPLY_TYPE_LIVE = 1,
  SPLY_TYPE_CONSOLE = 3,
};

// Results of the feed.
enum : int {
  SPLY_WRONG_TYPE = -1,      // asf_send_block on a record that is not live
  SPLY_NO_HEADER = -1,       // sply_init before the stream has a header
  SPLY_HEADER_CHANGED = -32, // the stream header changes at the client's position
};

// Blocks queued to one live client per cycle at most.
constexpr int SPLY_BLOCKS_PER_CYCLE = 3;
// The console's answer buffer, terminating zero included.
constexpr std::uint32_t SPLY_OUT_SIZE = 65536;

// What the feed uses of the play-port server.
class sply_port {
 public:
  virtual ~sply_port() = default;
  virtual int AcceptClient(CDLibPlayHandle* handle, CPlayClientInfo** client) = 0;
  virtual std::uint32_t GetContentType(CPlayClientInfo* client) = 0;
  virtual int NeedRelease(CPlayClientInfo* client) = 0;
  virtual std::uint32_t GetControlCmd(CPlayClientInfo* client, std::uint8_t* buffer,
                                      std::uint32_t size) = 0;
  virtual int ReleaseClient(CPlayClientInfo* client) = 0;
  virtual int WriteClient(CPlayClientInfo* client, const std::uint8_t* data, std::uint32_t length,
                          std::uint32_t blockDuration, std::uint64_t time) = 0;
};

// sply_port over the real server.
class sply_server_port final : public sply_port {
 public:
  explicit sply_server_port(CQEBPlayPortServer* server) : server_(server) {}
  int AcceptClient(CDLibPlayHandle* handle, CPlayClientInfo** client) override;
  std::uint32_t GetContentType(CPlayClientInfo* client) override;
  int NeedRelease(CPlayClientInfo* client) override;
  std::uint32_t GetControlCmd(CPlayClientInfo* client, std::uint8_t* buffer,
                              std::uint32_t size) override;
  int ReleaseClient(CPlayClientInfo* client) override;
  int WriteClient(CPlayClientInfo* client, const std::uint8_t* data, std::uint32_t length,
                  std::uint32_t blockDuration, std::uint64_t time) override;

 private:
  CQEBPlayPortServer* server_;
};

// What a hook sees of its stream. Pointers borrow from the stream record.
struct sply_stream {
  speer_data* data = nullptr;            // the engine record (the console reads it)
  const spbuf_window* window = nullptr;  // null, or size 0: no window yet
  sphman_ring* headers = nullptr;        // null: no header yet
  std::uint32_t key_block = 0;           // latest block at which a key frame starts
  sply_port* port = nullptr;
  CDLibPlayHandle* handle = nullptr;     // the stream's play handle
  queue* players = nullptr;              // splayer_tag*
  // The synchronised clock as the console shows it (time client by default).
  std::uint32_t (*now)() = nullptr;
  std::uint32_t (*time_diff)() = nullptr;
  std::uint32_t (*time_diff_new)() = nullptr;
};

using splayer_hook = int (*)(splayer_tag* player, sply_stream& stream);

// One play-port client of a stream, or the stream's listener.
struct splayer_tag {
  std::uint32_t type = SPLY_TYPE_LISTENER;
  std::uint32_t header_sent = 0;
  std::uint32_t next_block = 0;  // next block to queue to a live client
  CPlayClientInfo* client = nullptr;  // not owned: released through the server
  std::unique_ptr<char[]> out_buf;    // console answers, SPLY_OUT_SIZE bytes
  std::uint32_t out_len = 0;
  speer_data* engine = nullptr;
  splayer_hook hook = nullptr;
};

// A zeroed record for the stream; null when memory runs out.
splayer_tag* sply_new(speer_data* data);
// Sets next_block by the start rule; SPLY_NO_HEADER without a header.
int sply_init(splayer_tag* player, const sply_stream& stream);
void sply_close(splayer_tag* player);

// The start rule: the block after the window's first block, or the latest
// key-frame block when that is higher.
std::uint32_t sply_start_block(const sply_stream& stream);
// The stream's current header, null while there is none (or it is empty).
const sphman_header* sply_current_header(const sply_stream& stream);

int hook_sply_listen(splayer_tag* listener, sply_stream& stream);
int hook_sply_play(splayer_tag* player, sply_stream& stream);
int hook_sply_control(splayer_tag* player, sply_stream& stream);
int asf_send_block(splayer_tag* player, sply_stream& stream);

// One cycle over the player list: a record whose client the server wants
// released, or whose hook answers below 0, is released, freed and taken
// out of the list.
void sply_run_players(sply_stream& stream);
// Ends every record of the list of the given type (all when `type` is
// SPLY_TYPE_LISTENER).
void sply_end_players(sply_stream& stream, std::uint32_t type);

// The first place where the first six bytes of the ASF File Properties
// Object GUID occur; null when they do not.
const std::uint8_t* asf_seek_file_header_object(const std::uint8_t* buffer, std::size_t length);
// The first occurrence of the pattern; null when none (or it is empty).
const std::uint8_t* memfind(const std::uint8_t* buffer, std::size_t length,
                            const std::uint8_t* pattern, std::size_t patternLength);

// The view of an engine stream record. The loop's entry points
// (sply_listen_open/run/close, speer_play, sply_release_live,
// sply_close_all) are declared in engine_internal.h.
sply_stream sply_view(speer_data* data, sply_port* port);
