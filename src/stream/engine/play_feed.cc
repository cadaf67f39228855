// The play feed's records, hooks and block feeding (see play_feed.h).
#include "stream/engine/play_feed.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "stream/engine/console.h"
#include "stream/engine/engine_internal.h"
#include "stream/playport/play_port_server.h"

// ---------------------------------------------------------------- the port

int sply_server_port::AcceptClient(CDLibPlayHandle* handle, CPlayClientInfo** client) {
  // Each port method passes its call unchanged to the wrapped server_.
  return server_->AcceptClient(handle, client);
}
std::uint32_t sply_server_port::GetContentType(CPlayClientInfo* client) {
  return server_->GetContentType(client);
}
int sply_server_port::NeedRelease(CPlayClientInfo* client) { return server_->NeedRelease(client); }
std::uint32_t sply_server_port::GetControlCmd(CPlayClientInfo* client, std::uint8_t* buffer,
                                              std::uint32_t size) {
  return server_->GetControlCmd(client, buffer, size);
}
int sply_server_port::ReleaseClient(CPlayClientInfo* client) {
  return server_->ReleaseClient(client);
}
int sply_server_port::WriteClient(CPlayClientInfo* client, const std::uint8_t* data,
                                  std::uint32_t length, std::uint32_t blockDuration,
                                  std::uint64_t time) {
  return server_->WriteClient(client, data, length, blockDuration, time);
}

// ---------------------------------------------------------------- records

splayer_tag* sply_new(speer_data* data) {
  // A failed allocation returns null, which both callers here check.
  auto* player = new (std::nothrow) splayer_tag{};
  if (player != nullptr) player->engine = data;
  return player;
}

void sply_close(splayer_tag* player) { delete player; }

namespace {

// A window counts only when it is present and non-empty, which also keeps the modulo by w.size in
// asf_send_block away from zero.
bool HasWindow(const sply_stream& s) { return s.window != nullptr && s.window->size != 0; }

}  // namespace

const sphman_header* sply_current_header(const sply_stream& s) {
  if (s.headers == nullptr) return nullptr;
  const sphman_header* h = sphman_current(*s.headers);
  // A header with empty data counts as none, so no client is sent an empty header.
  if (h == nullptr || h->data.empty()) return nullptr;
  return h;
}

std::uint32_t sply_start_block(const sply_stream& s) {
  // Playback starts one past the window's first block, or at key_block when that is later. For
  // example, start_block 100 and key_block 90 gives 101. Without a window it starts at key_block.
  std::uint32_t start = HasWindow(s) ? s.window->start_block + 1 : 0;
  return s.key_block > start ? s.key_block : start;
}

int sply_init(splayer_tag* player, const sply_stream& s) {
  // Refuses with SPLY_NO_HEADER unless both a usable header and a window exist.
  if (sply_current_header(s) == nullptr || !HasWindow(s)) return SPLY_NO_HEADER;
  player->next_block = sply_start_block(s);
  return 0;
}

// ---------------------------------------------------------------- listener

int hook_sply_listen(splayer_tag* listener, sply_stream& s) {
  // Clients wait at the play port until there is a header to give them.
  if (sply_current_header(s) == nullptr || !HasWindow(s)) return 0;
  if (s.port == nullptr || s.handle == nullptr || s.players == nullptr) return 0;
  CPlayClientInfo* client = nullptr;
  // A non-zero answer or no client means nobody is waiting, and the listener tries again on its
  // next run.
  if (s.port->AcceptClient(s.handle, &client) != 0 || client == nullptr) return 0;

  // The new player belongs to the listener's engine, or to the stream's when no listener is given.
  splayer_tag* player = sply_new(listener != nullptr ? listener->engine : s.data);
  if (player == nullptr) {
    s.port->ReleaseClient(client);
    return 0;
  }
  player->client = client;
  switch (s.port->GetContentType(client)) {
    case SPLY_TYPE_CONSOLE:
      // A console player gets a zeroed SPLY_OUT_SIZE output buffer and is driven by
      // hook_sply_control. A failed allocation or insert breaks out to close the player and
      // release its client.
      player->out_buf.reset(new (std::nothrow) char[SPLY_OUT_SIZE]());
      if (player->out_buf == nullptr) break;
      player->type = SPLY_TYPE_CONSOLE;
      player->out_len = 0;
      player->hook = hook_sply_control;
      if (queue_insert(s.players, player, 0, QUEUE_TAIL) != 0) break;
      return 0;
    case SPLY_TYPE_LIVE:
      player->type = SPLY_TYPE_LIVE;
      player->hook = hook_sply_play;
      // A live player starts where sply_start_block says and is fed by hook_sply_play.
      player->next_block = sply_start_block(s);
      if (queue_insert(s.players, player, 0, QUEUE_TAIL) != 0) break;
      return 0;
    default:
      break;
  }
  // Another kind of client, or no memory for it.
  sply_close(player);
  s.port->ReleaseClient(client);
  return 0;
}

// ---------------------------------------------------------------- feeding

namespace {

// 0 to go on with the block, else the result asf_send_block answers. Only
// headers vouched for count: one a single peer sent may never be switched
// to, so its blocks wait like those of a header not yet had, and no client
// is ended for it.
int HeaderCheck(std::uint32_t block, const spbuf_entry& entry, sply_stream& s) {
  const spbuf_window& w = *s.window;
  sphman_ring& ring = *s.headers;
  // While a zero-sequence change is pending, the next vouched header decides. With none, the flag
  // is cleared and the block goes on. A block at or past that header's reference block waits (1)
  // while the reference block is still ahead of the window start; otherwise the answer is
  // SPLY_HEADER_CHANGED.
  if (ring.zero_seq_pending != 0) {
    const sphman_header* next = sphman_get_next_vouched(ring, false);
    if (next == nullptr) {
      ring.zero_seq_pending = 0;
      return 0;
    }
    if (next->desc.ref_block <= block) {
      // Clients behind the change are fed up to it and wait there; once the
      // window reaches the new header they must start over.
      return next->desc.ref_block > w.start_block ? 1 : SPLY_HEADER_CHANGED;
    }
    return 0;
  }
  // Otherwise a block tagged with a header other than the current one waits (1) when that header
  // is unknown, not vouched, or referenced ahead of the window start. A block seq of 0 is not
  // checked.
  if (entry.seq != 0 && entry.seq != sphman_get_current_seq(ring)) {
    const sphman_header* h = sphman_get_header(ring, entry.seq, false);
    if (h == nullptr || !h->vouched || h->desc.ref_block > w.start_block) return 1;
    return SPLY_HEADER_CHANGED;
  }
  return 0;
}

}  // namespace

int asf_send_block(splayer_tag* p, sply_stream& s) {
  // Nothing is fed without a window, buffered blocks, a usable header and a port.
  if (!HasWindow(s) || s.window->buffered <= 0) return 0;
  const sphman_header* header = sply_current_header(s);
  if (header == nullptr || s.port == nullptr) return 0;
  const spbuf_window& w = *s.window;

  // A player that fell behind the window jumps to its start, skipping blocks no longer held.
  if (p->next_block < w.start_block) p->next_block = w.start_block;
  if (!spbuf_is_complete(w, p->next_block)) return 0;

  for (int i = 0; i < SPLY_BLOCKS_PER_CYCLE; ++i) {
    if (p->next_block < w.start_block) p->next_block = w.start_block;
    // Stops at the window's end. For example, with start 100 and size 64, next block 164 gives 64
    // >= 64.
    if (p->next_block - w.start_block >= w.size) return 0;
    if (!spbuf_is_complete(w, p->next_block)) return 0;
    const std::uint32_t slot = spbuf_slot(w, p->next_block);
    const spbuf_entry& entry = w.entries[slot];

    // SPLY_HEADER_CHANGED goes back to the caller. Any other non-zero answer means the block
    // waits, so feeding stops for this cycle.
    int check = HeaderCheck(p->next_block, entry, s);
    if (check == SPLY_HEADER_CHANGED) return check;
    if (check != 0) return 0;
    // The check may have cleared a stale change flag; the header stays.
    header = sply_current_header(s);
    if (header == nullptr) return 0;

    // The offset is the block's distance from the window start, taken on slot positions so it
    // stays in range. With size 64, start 100 and block 130: (64 + 2 - 36) % 64 = 30, so the time
    // is 30 block durations past time64.
    const std::uint32_t offset = (w.size + p->next_block % w.size - w.start_block % w.size) % w.size;
    const std::uint64_t time =
        std::uint64_t{offset} * w.block_duration + w.time64;

    // The header goes first, once per player, stamped with the time of the first block fed. Only a
    // live player may be sent it; any other type gets SPLY_WRONG_TYPE.
    if (p->header_sent == 0) {
      if (p->type != SPLY_TYPE_LIVE) return SPLY_WRONG_TYPE;
      if (s.port->WriteClient(p->client, header->data.data(),
                              static_cast<std::uint32_t>(header->data.size()), w.block_duration,
                              time) != 0) {
        return 0;  // offered again next cycle
      }
      p->header_sent = 1;
    }
    if (p->type == SPLY_TYPE_LIVE) {
      // A slot without a buffer that covers its payload is passed like an
      // empty block rather than read past the buffer.
      const bool hasPayload = entry.size != 0 && entry.data != nullptr &&
                              entry.data->size >= SPBUF_BLOCK_PREFIX + std::size_t{entry.size};
      if (hasPayload &&
          s.port->WriteClient(p->client, entry.data->payload(), entry.size, w.block_duration,
                              time) != 0) {
        return 0;  // queue full or no memory: the same block next cycle
      }
      // Also reached for a payload-less slot, so an empty block is skipped rather than holding the
      // player.
      ++p->next_block;
    }
  }
  return 0;
}

int hook_sply_play(splayer_tag* player, sply_stream& s) { return asf_send_block(player, s); }

int hook_sply_control(splayer_tag* player, sply_stream& s) {
  if (s.port == nullptr) return 0;
  std::uint8_t command = 0;
  // Reads one command byte per cycle; any other count means no command is waiting.
  if (s.port->GetControlCmd(player->client, &command, 1) != 1) return 0;
  return sply_control_cmd(player, s, &command);
}

// ---------------------------------------------------------------- the list

namespace {

// The client is released at the port before the player is unlinked and freed. Without a port, the
// client is not released.
void EndPlayer(sply_stream& s, queue_elm* e) {
  auto* p = static_cast<splayer_tag*>(e->data);
  if (p->client != nullptr && s.port != nullptr) s.port->ReleaseClient(p->client);
  queue_del(s.players, e);
  sply_close(p);
}

}  // namespace

void sply_run_players(sply_stream& s) {
  if (s.players == nullptr) return;
  // next is saved first because EndPlayer unlinks and frees the element.
  for (queue_elm* e = s.players->head; e != nullptr;) {
    queue_elm* next = e->next;
    auto* p = static_cast<splayer_tag*>(e->data);
    // A player ends when it has no client, when the port says its client needs release, or when
    // its hook returns a negative value.
    bool end = p->client == nullptr || (s.port != nullptr && s.port->NeedRelease(p->client) != 0);
    if (!end && p->hook != nullptr) end = p->hook(p, s) < 0;
    if (end) EndPlayer(s, e);
    e = next;
  }
}

void sply_end_players(sply_stream& s, std::uint32_t type) {
  if (s.players == nullptr) return;
  for (queue_elm* e = s.players->head; e != nullptr;) {
    queue_elm* next = e->next;
    auto* p = static_cast<splayer_tag*>(e->data);
    // SPLY_TYPE_LISTENER acts as a wildcard and ends every player.
    if (type == SPLY_TYPE_LISTENER || p->type == type) EndPlayer(s, e);
    e = next;
  }
}

// ---------------------------------------------------------------- searches

const std::uint8_t* memfind(const std::uint8_t* buffer, std::size_t length,
                            const std::uint8_t* pattern, std::size_t patternLength) {
  // Null input, an empty pattern or a pattern longer than the buffer gives null. Otherwise the
  // result is the first match, or null when there is none.
  if (buffer == nullptr || pattern == nullptr || patternLength == 0 || patternLength > length) {
    return nullptr;
  }
  const std::uint8_t* end = buffer + length;
  const std::uint8_t* at = std::search(buffer, end, pattern, pattern + patternLength);
  return at == end ? nullptr : at;
}

const std::uint8_t* asf_seek_file_header_object(const std::uint8_t* buffer, std::size_t length) {
  // Returns where this fixed six-byte marker first appears, or null.
  static constexpr std::uint8_t kFileProperties[6] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9};
  return memfind(buffer, length, kFileProperties, sizeof kFileProperties);
}

// ---------------------------------------------------------------- engine

sply_stream sply_view(speer_data* data, sply_port* port) {
  // The view holds pointers into data, so it must not outlive it. key_block comes from the launch
  // play start.
  sply_stream s;
  s.data = data;
  s.window = &data->window;
  s.headers = &data->headers;
  s.key_block = data->launch.play_start;
  s.port = port;
  s.handle = data->playHandle;
  s.players = &data->players;
  return s;
}

int sply_listen_open(speer_data* data) {
  // Any earlier listener is closed first, so at most one exists. Without a play port and handle,
  // none is made and 0 is returned.
  sply_listen_close(data);
  if (data->playPort == nullptr || data->playHandle == nullptr) return 0;
  splayer_tag* listener = sply_new(data);
  if (listener == nullptr) return SPEER_NO_MEMORY;
  listener->hook = hook_sply_listen;
  data->playListener = listener;
  return 0;
}

int sply_listen_run(speer_data* data, const spsc_read_set*) {
  splayer_tag* listener = data->playListener;
  if (listener == nullptr || data->playPort == nullptr) return 0;
  // Each run wraps the play port in a temporary sply_server_port that lives only for this call.
  sply_server_port port(data->playPort);
  sply_stream s = sply_view(data, &port);
  return listener->hook(listener, s);
}

void sply_listen_close(speer_data* data) {
  // Works with no listener, since deleting null does nothing.
  sply_close(data->playListener);
  data->playListener = nullptr;
}

int speer_play(speer_data* data, const spsc_read_set*) {
  if (data->playPort == nullptr) return 0;
  sply_server_port port(data->playPort);
  sply_stream s = sply_view(data, &port);
  sply_run_players(s);
  return 0;
}

void sply_release_live(speer_data* data) {
  if (data->playPort == nullptr) return;
  sply_server_port port(data->playPort);
  sply_stream s = sply_view(data, &port);
  sply_end_players(s, SPLY_TYPE_LIVE);
}

void sply_close_all(speer_data* data) {
  sply_server_port port(data->playPort);
  // With no play port, the view gets a null port, so players are unlinked and freed without their
  // clients being released.
  sply_stream s = sply_view(data, data->playPort != nullptr ? &port : nullptr);
  sply_end_players(s, SPLY_TYPE_LISTENER);
}
