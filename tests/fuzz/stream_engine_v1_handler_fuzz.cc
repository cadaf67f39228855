// Feeds plain peer messages to the version-1 handler as they arrive from
// the socket (length already in host order), on a connection in each
// state, with and without a stream header; and peer records to the
// candidate merge. Nothing may read past a message, overrun a block
// buffer or leave the window inconsistent.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "stream/engine/engine_internal.h"
#include "stream/engine/protocol_v1.h"

namespace {

class ScriptSocket : public NetPeerTcp {
 public:
  std::deque<std::vector<std::uint8_t>> inbox;
  int room = 1400;
  int connect_state() override { return 1; }
  int readable() override { return inbox.empty() ? 0 : 1; }
  int sendable() override { return 1; }
  int getmss() override { return room; }
  int getsndbuf() override { return 1 << 16; }
  int sendpacketHiPri(void*, int length, int, int, const std::uint8_t*) override { return length; }
  int sendpacket(void*, int length, int, int, const std::uint8_t*) override { return length; }
  int recvpacket(NetMessage* message, int, const std::uint8_t*, int* mode) override {
    if (inbox.empty()) return NET_PEER_NOT_YET;
    auto m = std::move(inbox.front());
    inbox.pop_front();
    // Exactly the message's bytes, so a read past its end is caught.
    message->reset(new std::uint8_t[m.empty() ? 1 : m.size()]);
    if (!m.empty()) std::memcpy(message->get(), m.data(), m.size());
    if (mode) *mode = 0;
    return static_cast<int>(m.size());
  }
  int gettype() override { return NET_PEER_TYPE_TCP; }
};

speer_global_data* Global() {
  static auto* g = [] {
    auto* global = new speer_global_data();
    spchannel_init_sc(global, "0", "", "", 0, nullptr, nullptr, 0);
    spchannel_schedule_sc_init(global, "0", 4000, 9000, 0, 0, nullptr);
    return global;
  }();
  return g;
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// A small stream description: block size 3000, 100 ms blocks, W 40.
void AdoptHeader(speer_data* data) {
  std::uint8_t m[28 + 4] = {};
  m[3] = 29;
  Put32(m + 4, 1);
  Put32(m + 8, 10000);
  Put32(m + 12, 3000);
  Put32(m + 16, 100);
  m[20] = 1;
  m[23] = 40;
  auto* s = new ScriptSocket();
  speer_tag* t = speer_new(s, nullptr, SPEER_KIND_OUTGOING);
  t->state = SPEER_STATE_WORKING;
  s->inbox.emplace_back(m, m + sizeof m);
  std::uint16_t len = sizeof m;
  std::memcpy(s->inbox.back().data(), &len, 2);
  hook_sc_all_v1(t, data, nullptr);
  speer_close(t, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  speer_global_data* global = Global();
  speer_data* data = &global->streams[0];
  spdata_init_sc(data, global);
  data->streamId = 0x01020304;
  const std::uint8_t mode = bytes[0];
  global->clientType = (mode & 0x40) ? 5 : 210;
  if (mode & 1) AdoptHeader(data);
  static const std::int32_t states[] = {SPEER_STATE_FIRST, SPEER_STATE_CONNECTED,
                                        SPEER_STATE_ACCEPTED, SPEER_STATE_WORKING};
  auto* socket = new ScriptSocket();
  socket->room = (mode & 0x20) ? 513 : 1400;
  speer_tag* tag = speer_new(socket, nullptr, SPEER_KIND_ACCEPTED);
  tag->connected = 1;
  tag->state = states[(mode >> 1) & 3];
  queue_insert(&data->connections, tag, 0, QUEUE_TAIL);
  // The rest: messages, each a 16-bit length and that many bytes.
  std::size_t at = 1;
  while (at + 2 <= size) {
    std::size_t n = std::size_t{bytes[at]} << 8 | bytes[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    std::vector<std::uint8_t> m(bytes + at, bytes + at + n);
    if (m.size() >= 2) {
      auto len = static_cast<std::uint16_t>(m.size());
      std::memcpy(m.data(), &len, 2);
    }
    socket->inbox.push_back(std::move(m));
    at += n;
  }
  // When the connection reads first, the state-0 message is its connect.
  if (tag->state == SPEER_STATE_FIRST && !socket->inbox.empty()) {
    speer_read(tag, nullptr, 1);
    tag->protocolFlag = 0;
  }
  for (int i = 0; i < 64 && !socket->inbox.empty(); ++i) {
    // Asked for every block of the window, so that pieces reach the window.
    const spbuf_window& w = data->window;
    for (std::uint32_t o = 0; o < w.size; ++o) spbuf_note_asked(w, tag->req, w.start_block + o);
    if (hook_sc_all_v1(tag, data, nullptr) < 0) break;
    if (speer_check_sndque(tag, data) < 0) break;
  }
  // The same bytes as peer records, from a reporter and from the broker.
  std::vector<peerAddr> records(size / sizeof(peerAddr));
  if (!records.empty()) std::memcpy(records.data(), bytes, records.size() * sizeof(peerAddr));
  save_resource_peers(tag, data, records.data(), static_cast<int>(records.size()));
  save_resource_peers(nullptr, data, records.data(), static_cast<int>(records.size()));
  const char* bad = spbuf_check_invariants(data->window);
  if (bad != nullptr) __builtin_trap();
  spdata_init_sc(data, global);  // closes the connection, frees everything
  return 0;
}
