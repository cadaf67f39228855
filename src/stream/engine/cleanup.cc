// The end of a stream: tell the broker this node leaves, free everything
// the stream record holds, and give the QUIT a short time to go out.
#include <cstdlib>
#include <cstring>

#include "stream/engine/engine_internal.h"
#include "stream/playport/play_port_server.h"

using qeb::engine::Now;
using qeb::engine::Seams;
using qeb::engine::Since;

// Ends a stream's life on the network. spsc_cleanup first asks spsc_broker_send_quit for a fresh
// broker connection; that connection is built by spsc_broker_open with the broker key and
// hook_broker_send_quit, and is kept in a local rather than in data->connections, so the close
// loop that follows leaves it alone. After every connection, queue, player, play-port registration
// and buffer is released, spsc_serve_quit drives that connection's hook for up to kQuitServeMs,
// closes it and raises stopRequest.
speer_tag* spsc_broker_open(speer_data* data, bool tcp, int udpFlag, speer_hook hook) {
  speer_tag* tag =
      tcp ? speer_connect(data, &data->broker) : speer_connect_udp(data, &data->broker, udpFlag);
  if (tag == nullptr) return nullptr;
  tag->protocolFlag = 1;
  std::memcpy(tag->sendKey, data->global->brokerKey, SPEER_KEY_SIZE);
  std::memcpy(tag->recvKey, data->global->brokerKey, SPEER_KEY_SIZE);
  tag->state = SPEER_STATE_FIRST;
  tag->hook = hook;
  return tag;
}

int spsc_broker_send_quit(speer_data* data, speer_tag** broker, const peerAddr*, int cause) {
  // Only these three causes lead to a QUIT; any other cause returns 0 and leaves *broker
  // untouched.
  if (cause != SPEER_NO_MEMORY && cause != SPEER_READ_ERROR && cause != -15) return 0;
  if (*broker) {
    speer_close(*broker, data);
    *broker = nullptr;
  }
  bool tcp = (data->global->linkFlags & SPEER_LINK_TCP_BROKER) != 0;
  *broker = spsc_broker_open(data, tcp, 0, hook_broker_send_quit);
  // -1 reports a failed TCP connection and -2 a failed UDP one; *broker is null either way.
  if (*broker == nullptr) return tcp ? -1 : -2;
  return 0;
}

void spsc_serve_quit(speer_data* data, speer_tag** quit) {
  speer_tag* tag = *quit;
  if (tag == nullptr) return;
  const auto& s = Seams();
  std::uint32_t start = Now();
  while (Since(Now(), start) < speer_const::kQuitServeMs) {
    spsc_read_set set;
    // Only a TCP socket with a valid descriptor is polled; otherwise the loop sleeps one poll
    // period and calls the hook with an empty read set.
    if (tag->socket->gettype() == NET_PEER_TYPE_TCP && tag->socket->getsockfd() >= 0) {
      set.fds.push_back(pollfd{tag->socket->getsockfd(), POLLIN, 0});
      if (s.poll(set.fds.data(), set.fds.size(), speer_const::kQuitPollMs) < 0) break;
    } else {
      s.sleepUs(speer_const::kQuitPollMs * 1000);
    }
    // A negative result from the hook ends the wait early.
    if (tag->hook(tag, data, &set) < 0) break;
  }
  speer_close(tag, data);
  *quit = nullptr;
}

int spsc_cleanup(speer_data* data) {
  speer_tag* quit = nullptr;
  // SPEER_READ_ERROR is one of the causes that passes the filter in spsc_broker_send_quit.
  spsc_broker_send_quit(data, &quit, nullptr, SPEER_READ_ERROR);
  while (queue_size(&data->connections) > 0) {
    auto* tag = static_cast<speer_tag*>(queue_get(&data->connections, nullptr, QUEUE_HEAD));
    speer_close(tag, data);
  }
  queue_clear(&data->candidates, true);
  queue_clear(&data->failureLog, true);
  sply_close_all(data);
  if (data->playPort != nullptr && data->playHandle != nullptr) {
    data->playPort->Unregister(data->playHandle);
    data->playHandle = nullptr;
  }
  spbuf_free_all(data);
  spsc_serve_quit(data, &quit);
  data->stopRequest.store(1);
  return 0;
}
