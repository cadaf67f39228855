// One version-2 connection's hook fed scripted messages, as a peer we do
// not control would send them: handshake answers, headers, maps, requests,
// resume requests, cancels and pieces of any length and content, with the
// clock moving between them so the window slides and the scheduler runs.
// Nothing may read past a message, and the window and the header in use
// must stay sound.
//
// Input: byte 0 picks the start (bits 0-1: accepted and waiting for its
// connect, outgoing waiting for the answer, working without a header,
// working with a header; bit 2: the peer takes the long piece form); then
// records of [2-byte big-endian length][1-byte clock step in 20 ms][bytes].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "stream/engine/engine_internal.h"

namespace {

std::uint32_t gNow = 1000000;

class ScriptSocket : public NetPeerTcp {
 public:
  std::deque<std::vector<std::uint8_t>> inbox;
  int connect_state() override { return 1; }
  int readable() override { return inbox.empty() ? 0 : 1; }
  int sendable() override { return 1; }
  int getmss() override { return 1400; }
  int getsndbuf() override { return 1400; }
  int getpeername(sockaddr* address, socklen_t* length) override {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002);
    a.sin_port = htons(5000);
    std::memcpy(address, &a, sizeof a);
    *length = sizeof a;
    return 0;
  }
  int sendpacketHiPri(void*, int length, int, int, const std::uint8_t*) override { return length; }
  int sendpacket(void*, int length, int, int, const std::uint8_t*) override { return length; }
  int recvpacket(NetMessage* message, int, const std::uint8_t*, int* mode) override {
    if (inbox.empty()) return NET_PEER_NOT_YET;
    auto m = std::move(inbox.front());
    inbox.pop_front();
    // Exactly the message's bytes, so a read past its end is caught.
    message->reset(new std::uint8_t[m.empty() ? 1 : m.size()]);
    if (!m.empty()) std::memcpy(message->get(), m.data(), m.size());
    if (mode) *mode = 1;
    return static_cast<int>(m.size());
  }
  int gettype() override { return NET_PEER_TYPE_TCP; }
  int getsockfd() override { return -1; }
};

speer_global_data* Global() {
  static auto* g = [] {
    qeb::engine::EngineSeams s;
    s.now = [] { return gNow; };
    s.nowSeconds = [] { return gNow / 1000; };
    s.wallMs = [] { return gNow; };
    s.requestResync = [] {};
    s.syncTime = [] {};
    qeb::engine::SetEngineSeams(s);
    auto* global = new speer_global_data();
    spchannel_init_sc(global, "0", "", "", 0, nullptr, nullptr, 0);
    spchannel_schedule_sc_init(global, "0", 4000, 9000, 0, 0, nullptr);
    return global;
  }();
  return g;
}

speer_tag* NewConnection(speer_data* stream, ScriptSocket** socket, std::int32_t state,
                         bool longForm) {
  *socket = new ScriptSocket();
  peerAddr p{};
  std::memset(p.id, 0x21, 8);
  p.linkType = htons(longForm ? 0x8040 : 0x8000);
  speer_tag* tag = speer_new(*socket, &p, state == SPEER_STATE_FIRST ? SPEER_KIND_ACCEPTED
                                                                       : SPEER_KIND_OUTGOING);
  tag->protocolFlag = 1;
  tag->state = state;
  tag->connected = 1;
  tag->peerConnectVersion = 3;
  tag->hook = hook_sc_all;
  queue_insert(&stream->connections, tag, 0, QUEUE_TAIL);
  return tag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  speer_global_data* global = Global();
  speer_data* stream = &global->streams[0];
  gNow = 1000000;  // reference block 10000 at 100 ms: the window starts at 10000
  spdata_init_sc(stream, global);
  stream->streamId = 0x1101;
  const int start = data[0] & 3;
  const bool longForm = (data[0] & 4) != 0;
  const std::int32_t states[] = {SPEER_STATE_FIRST, SPEER_STATE_CONNECTED, SPEER_STATE_WORKING,
                                 SPEER_STATE_WORKING};
  ScriptSocket* socket = nullptr;
  ScriptSocket* otherSocket = nullptr;
  speer_tag* tag = NewConnection(stream, &socket, states[start], longForm);
  NewConnection(stream, &otherSocket, SPEER_STATE_WORKING, !longForm);
  if (start == 3) {
    sphman_desc d;
    d.bit_rate = 30000;
    d.block_size = 3000;
    d.block_duration = 100;
    d.seq = 1;
    d.window_size = 16;
    d.ref_block = 10000;
    const std::uint8_t header[4] = {1, 2, 3, 4};
    // The stream came from this connection: its new headers may switch it.
    spdata_adopt_header(stream, d, header, tag);
  }
  const sphman_header* inUse = sphman_current(stream->headers);

  std::size_t at = 1;
  bool open = true;
  while (open && at + 3 <= size) {
    std::size_t n = std::size_t{data[at]} << 8 | data[at + 1];
    gNow += 20u * data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    socket->inbox.emplace_back(data + at, data + at + n);
    // Asked for every block of the window, so that pieces reach the window.
    const spbuf_window& w = stream->window;
    for (std::uint32_t o = 0; o < w.size; ++o) spbuf_note_asked(w, tag->req, w.start_block + o);
    at += n;
    if (tag->state == SPEER_STATE_FIRST && speer_read(tag, nullptr, 1) < 0) break;
    int r = hook_sc_all_v2(tag, stream, nullptr);
    if (r < 0) open = false;
    if (open) speer_check_sndque(tag, stream);
    if (spbuf_slide(stream, 0) == SPEER_EXIT_STARVED) break;
    spbuf_schedule_get_block_data(stream);
    if (spbuf_check_invariants(stream->window) != nullptr) std::abort();
    // The header in use stays the one adopted (or a switch made it another
    // stored one); never a freed one.
    const sphman_header* now = sphman_current(stream->headers);
    if (now != nullptr && now->data.size() > 65535) std::abort();
    if (inUse != nullptr && now == nullptr) std::abort();
  }
  spdata_init_sc(stream, global);
  spbuf_free_all(stream);
  return 0;
}
