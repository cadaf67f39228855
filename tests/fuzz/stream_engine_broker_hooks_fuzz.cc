// Feeds broker answers to the broker connections' hooks as they arrive
// from the socket (length field already in host order): peers lists,
// accepts, denies and quits of any length must neither read past the
// message nor leave the stream record inconsistent.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "stream/engine/engine_internal.h"

namespace {

class ScriptSocket : public NetPeerTcp {
 public:
  std::deque<std::vector<std::uint8_t>> inbox;
  int connect_state() override { return 1; }
  int readable() override { return inbox.empty() ? 0 : 1; }
  int sendable() override { return 1; }
  int sendpacketHiPri(void*, int length, int, int, const std::uint8_t*) override { return length; }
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
  int gettype() override { return NET_PEER_TYPE_UDP; }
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  speer_data* stream = &Global()->streams[0];
  stream->exitValue.store(data[0] & 1 ? SPEER_EXIT_SOFT : 0);
  auto* socket = new ScriptSocket();
  speer_tag* tag = speer_new(socket, nullptr, SPEER_KIND_OUTGOING);
  tag->protocolFlag = 1;
  speer_hook hooks[] = {hook_broker_all, hook_broker_put_peer_info, hook_broker_send_quit};
  tag->hook = hooks[(data[0] >> 1) % 3];
  // The rest: messages, each one a length byte and that many bytes.
  std::size_t at = 1;
  while (at < size) {
    std::size_t n = data[at++];
    if (n > size - at) n = size - at;
    socket->inbox.emplace_back(data + at, data + at + n);
    at += n;
  }
  for (int i = 0; i < 8 && tag->hook(tag, stream, nullptr) >= 0; ++i) {
  }
  speer_close(tag, stream);
  queue_clear(&stream->candidates, true);
  return 0;
}
