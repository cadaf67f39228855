// sprd_schedule: one stream id from broker login to clean-up, one cycle
// every 5 ms, and the exit value that tells the bridge why it ended.
#include <arpa/inet.h>
#include <errno.h>

#include <cstring>

#include "stream/engine/engine_internal.h"
#include "stream/playport/play_port_server.h"

using qeb::engine::Now;
using qeb::engine::Seams;
using qeb::engine::Since;

namespace {

// A hook that neither reads nor ends must not hold the loop: at most this
// many calls per connection and cycle.
constexpr int kHookCallsPerCycle = 64;

bool IsTcp(speer_tag* tag) {
  return tag && tag->socket && tag->socket->gettype() == NET_PEER_TYPE_TCP;
}

void AddFd(spsc_read_set* set, speer_tag* tag) {
  // Null tags, tags without a socket and negative descriptors are skipped.
  if (tag == nullptr || tag->socket == nullptr) return;
  int fd = tag->socket->getsockfd();
  if (fd >= 0) set->fds.push_back(pollfd{fd, POLLIN, 0});
}

// Cycle step 8: every connection's hook, its send queues, and the end of
// the ones whose hook failed.
void RunConnections(speer_data* data, const spsc_read_set* set) {
  queue_elm* e = data->connections.head;
  while (e) {
    // next is saved before the hook runs, because a failing connection's element is removed and
    // its tag closed below.
    queue_elm* next = e->next;
    auto* tag = static_cast<speer_tag*>(e->data);
    int r = 0;
    // The hook is called again while it returns 0, so several buffered messages can be handled in
    // one cycle. The loop stops on a non-zero result, while connecting, when speer_is_no_msg
    // holds, or after kHookCallsPerCycle calls.
    for (int calls = 0; calls < kHookCallsPerCycle; ++calls) {
      r = tag->hook ? tag->hook(tag, data, set) : 0;
      if (r != 0) break;
      if (tag->state == SPEER_STATE_CONNECTING || speer_is_no_msg(tag)) break;
    }
    // Only a negative result ends a connection. Its peer id goes into the peers log before the
    // element is removed.
    if (r < 0) {
      speer_peersLog_add(data, tag->peer.id);
      queue_del(&data->connections, e);
      speer_close(tag, data);
    } else {
      // Every surviving connection's send queue is checked each cycle, whether or not its hook
      // read anything.
      speer_check_sndque(tag, data);
    }
    e = next;
  }
}

void PublishStat(speer_data* data) {
  // Atomic stores, so the counts can be read while the loop runs.
  data->connectionCount.store(static_cast<std::uint32_t>(queue_size(&data->connections)));
  data->statWindowSize.store(spbuf_window_size(data));
  data->statBuffered.store(spbuf_buffered_blocks(data));
  data->statStreamType.store(spdata_stream_type(data));
}

void FreeListener(speer_tag** listener, speer_data* data) {
  // The pointer is always nulled; a second call finds null and closes nothing.
  if (*listener) speer_close(*listener, data);
  *listener = nullptr;
}

}  // namespace

int spsc_select_read(queue* connections, speer_tag* broker, speer_tag* tcpListener,
                     speer_tag* udpListener, speer_tag* player, spsc_read_set* set, int timeout) {
  // The set is rebuilt on each call. Only TCP connections and a TCP broker join the listeners in
  // the poll.
  set->fds.clear();
  for (queue_elm* e = connections->head; e; e = e->next) {
    auto* tag = static_cast<speer_tag*>(e->data);
    if (IsTcp(tag)) AddFd(set, tag);
  }
  if (IsTcp(broker)) AddFd(set, broker);
  AddFd(set, tcpListener);
  AddFd(set, udpListener);
  (void)player;
  int r = Seams().poll(set->fds.data(), set->fds.size(), timeout);
  // An interrupted poll counts as a timeout, so the cycle goes on instead of ending with a select
  // error.
  if (r < 0 && errno == EINTR) return 0;
  return r;
}

// Once per peerInfoInterval, any previous report connection is closed and a fresh one is opened.
// Failure returns -1 for TCP or -2 for UDP. Success also refreshes lastBrokerContact.
int speer_check_put_peer_info(speer_data* data, speer_tag** connection) {
  std::uint32_t now = Now();
  if (Since(now, data->lastPeerInfo) < data->tuning.peerInfoInterval) return 0;
  data->lastPeerInfo = now;
  if (*connection) {
    speer_close(*connection, data);
    *connection = nullptr;
  }
  bool tcp = (data->global->linkFlags & SPEER_LINK_TCP_BROKER) != 0;
  *connection = spsc_broker_open(data, tcp, 1, hook_broker_put_peer_info);
  if (*connection == nullptr) return tcp ? -1 : -2;
  data->lastBrokerContact = now;
  return 0;
}

// Once per driftInterval, every connection's send queue is checked. With a window, the drift test
// then runs against the peers from spdata_peers. It returns 1 only when a resync was requested.
int spdata_check_time_drift(speer_data* data) {
  std::uint32_t now = Now();
  if (Since(now, data->lastDriftCheck) < data->tuning.driftInterval) return 0;
  data->lastDriftCheck = now;
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    speer_check_sndque(static_cast<speer_tag*>(e->data), data);
  }
  // A node whose window starts well behind its peers' windows while it
  // holds no more than they do has a clock that lags: synchronise again.
  if (data->window.size == 0) return 0;
  std::vector<spbuf_peer*> peers = spdata_peers(data, false);
  if (spdata_drift_test(data->window, peers, data->tuning.driftThreshold)) {
    SPEER_PRINT("spdata_check_time_drift - clock lags the peers, synchronising again\n");
    Seams().requestResync();
    return 1;
  }
  return 0;
}

int sprd_schedule(speer_data* data, const char* host, int port, std::uint32_t streamId,
                  const char* user, const char* password, const char* serverText, int,
                  int portOverride, int playerPort) {
  const auto& s = Seams();
  speer_global_data* global = data->global;

  // Start.
  std::uint32_t brokerAddress = 0;
  // Every early exit also raises stopRequest, as the normal end does.
  if (host == nullptr || s.resolve(host, &brokerAddress) == 0) {
    SPEER_PRINT("sprd_schedule - Error broker hostname resolve\n");
    spdata_set_exit(data, SPEER_EXIT_UNREACHABLE);
    data->stopRequest.store(1);
    return SPRD_HOST;
  }
  std::uint16_t brokerPort = SPEER_BROKER_PORT;
  // port80only overrides the port argument. A port of 0 or above 0xFFFF, such as 70000, keeps
  // SPEER_BROKER_PORT.
  if (s.port80only()) {
    brokerPort = SPEER_BROKER_PORT_80;
  } else if (port > 0 && port <= 0xFFFF) {
    brokerPort = static_cast<std::uint16_t>(port);
  }
  data->broker = peerAddr{};
  data->broker.externalAddr = data->broker.internalAddr = brokerAddress;
  // The resolved address is stored as resolve returned it. The port is converted with htons.
  data->broker.externalPort = data->broker.internalPort = htons(brokerPort);

  data->streamId = streamId;
  data->brokerHost = host;
  data->user = user ? user : "";
  data->password = password ? password : "";
  data->serverText = serverText ? serverText : "";
  s.syncTime();
  std::uint32_t now = Now();
  s.seed(now);
  data->startTime = data->lastBrokerContact = data->lastPeerInfo = data->lastDriftCheck = now;
  data->lastWithConnection = data->lastWithBuffer = now;
  s.reinitNa();

  data->listenPort = s.listenPort();
  // A non-zero portOverride announces a port other than the one listened on.
  if (portOverride != 0) {
    data->announcedPort = static_cast<std::uint16_t>(portOverride);
    data->portOverride = 1;
  } else {
    data->announcedPort = data->listenPort;
  }
  data->playerPort = static_cast<std::uint16_t>(playerPort);
  data->internalAddr = global->internalAddr;
  data->externalAddr = global->externalAddr;
  data->mng = s.manager();

  speer_tag* tcpListener = speer_listen(data);
  speer_tag* udpListener = speer_listen_udp(data);
  // A listener that failed to open stays null and is skipped by the cycle.
  if (tcpListener) tcpListener->hook = hook_sc_listen;
  if (udpListener) udpListener->hook = hook_sc_listen;

  if (data->playPort != nullptr) {
    SPEER_PRINT("stream = %d\n", static_cast<int>(streamId));
    data->playHandle = data->playPort->Register(streamId, &data->playClients);
    sply_listen_open(data);
  }

  bool tcpBroker = (global->linkFlags & SPEER_LINK_TCP_BROKER) != 0;
  speer_tag* broker = spsc_broker_open(data, tcpBroker, 1, hook_broker_all);
  // Without a broker login, the play listener and both listeners opened above are closed again.
  if (broker == nullptr) {
    spdata_set_exit(data, SPEER_EXIT_UNREACHABLE);
    sply_listen_close(data);
    FreeListener(&tcpListener, data);
    FreeListener(&udpListener, data);
    data->stopRequest.store(1);
    return tcpBroker ? SPRD_BROKER_TCP : SPRD_BROKER_UDP;
  }
  // The NAT probes above can take many seconds; counting the re-login wait
  // from before them would replace this login before its answer is read.
  data->lastBrokerContact = Now();

  SPEER_PRINT("localaddr:\t%x:%d, externaladdr:%x:%d\n", data->internalAddr, data->listenPort,
              data->externalAddr, data->announcedPort);
  qeb::engine::ReadStreamSettings(data);
  if (data->mng != nullptr) {
    data->mng->regApplication(SPEER_APP_ID, streamId,
                              [](std::uint32_t app, std::uint32_t inst, const std::uint8_t* m,
                                 int length, int mode) {
                                return AcceptCallBack(app, inst, m, length, mode);
                              });
  }

  // Cycles.
  int result = SPRD_OK;
  spsc_read_set set;
  speer_tag* report = nullptr;
  for (;;) {
    now = Now();
    // 1. The release time-out asks for the player even without enough blocks.
    spdata_check_release(data->launch, data->startTime, now,
                         static_cast<std::uint32_t>(data->releasetimeout));
    // 3.
    if (spsc_select_read(&data->connections, broker, tcpListener, udpListener, nullptr, &set,
                         data->tuning.selectTimeout) < 0) {
      // A poll failure other than EINTR ends the stream as unreachable.
      spdata_set_exit(data, SPEER_EXIT_UNREACHABLE);
      result = SPRD_SELECT;
      break;
    }
    // 4.
    if (data->stopRequest.load() != 0) {
      result = SPRD_OK;
      break;
    }
    // 5.
    spdata_check_time_drift(data);
    // 6. The broker connection.
    if (broker != nullptr) {
      // A negative broker result closes it. QUIT, a denial, or a closed socket before any login
      // was sent ends the stream. Any other failure leaves broker null until step 15 logs in
      // again.
      int r = broker->hook(broker, data, &set);
      if (r < 0) {
        speer_close(broker, data);
        broker = nullptr;
        // Counting from the failure delays the next re-login by a full interval.
        data->lastBrokerContact = Now();
        if (r == SPEER_QUIT) {
          SPEER_PRINT("sprd_schedule - SO_QUIT\n");
          spdata_set_exit(data, SPEER_EXIT_QUIT);
          result = SPRD_BROKER_QUIT;
          break;
        }
        if (r == SPEER_DENIED) {
          SPEER_PRINT("sprd_schedule - SC can't pass authentication\n");
          spdata_set_exit(data, SPEER_EXIT_REFUSED);
          result = SPRD_BROKER_REFUSED;
          break;
        }
        // A socket closed after the login was sent is not fatal; the stream waits for a re-login.
        if (r == SPEER_SOCKET_CLOSED && data->loginSent == 0) {
          SPEER_PRINT("sprd_schedule - can not reach peer service\n");
          spdata_set_exit(data, SPEER_EXIT_UNREACHABLE);
          result = SPRD_BROKER_REFUSED;
          break;
        }
      }
    }
    //    The report connection (its own broker connection, every 100 s).
    //    The broker may say QUIT on it as well as on the login: the same end.
    if (report != nullptr) {
      // Other report failures only drop it; step 14 opens the next one when its interval comes.
      int r = report->hook(report, data, &set);
      if (r < 0) {
        speer_close(report, data);
        report = nullptr;
        if (r == SPEER_QUIT) {
          SPEER_PRINT("sprd_schedule - SO_QUIT\n");
          spdata_set_exit(data, SPEER_EXIT_QUIT);
          result = SPRD_BROKER_QUIT;
          break;
        }
      }
    }
    // 7.-8.
    speer_check_del_connected(data);
    RunConnections(data, &set);
    // 9. New inbound connections; a failing listener is not used again.
    if (tcpListener && tcpListener->hook(tcpListener, data, &set) < 0) {
      FreeListener(&tcpListener, data);
    }
    if (udpListener && udpListener->hook(udpListener, data, &set) < 0) {
      FreeListener(&udpListener, data);
    }
    if (sply_listen_run(data, &set) < 0) sply_listen_close(data);
    // 10.
    speer_play(data, &set);
    // 11.
    for (queue_elm* e = data->connections.head; e; e = e->next) {
      auto* tag = static_cast<speer_tag*>(e->data);
      // Pending requests are counted only for connections that have some.
      if (!tag->req.pending.empty()) spbuf_count_pending(data, tag);
    }
    // 12.-13.
    if (spbuf_slide(data, 0) == SPEER_EXIT_STARVED) {
      spdata_set_exit(data, SPEER_EXIT_STARVED);
      result = SPRD_SLIDE;
      break;
    }
    if (spbuf_schedule_get_block_data(data) < 0) {
      spdata_set_exit(data, SPEER_EXIT_STARVED);
      result = SPRD_SCHEDULE;
      break;
    }
    // 14.
    speer_check_put_peer_info(data, &report);
    // 15. Out of candidates: ask the broker again.
    now = Now();
    // A re-login is due after brokerRelogin since the last contact. With no connections at all, it
    // is due after the shorter or longer kReloginNoConnection.
    if (spsc_check_peers(data) == SPEER_NO_CANDIDATE) {
      std::uint32_t since = Since(now, data->lastBrokerContact);
      int connections = queue_size(&data->connections);
      if (since > data->tuning.brokerRelogin ||
          (connections == 0 && since > speer_const::kReloginNoConnection)) {
        data->lastBrokerContact = now;
        if (broker) speer_close(broker, data);
        // UDP is used only when connections exist and the relay flag is set; otherwise the login
        // goes by TCP.
        bool udp = connections > 0 && (global->linkFlags & SPEER_LINK_RELAY) != 0;
        broker = spsc_broker_open(data, !udp, 1, hook_broker_all);
        if (broker == nullptr) {
          if (udp) {
            // No reliable-UDP slot free just now (a flood may hold them):
            // the stream goes on with its partners and asks again soon.
            SPEER_PRINT("sprd_schedule - broker re-login found no slot, retrying\n");
            // Backdating makes the next attempt come kReloginRetryMs later. With brokerRelogin
            // 60000 and a retry of 5000, lastBrokerContact becomes now minus 55000, so the check
            // fires about 5000 ms on.
            data->lastBrokerContact =
                now - data->tuning.brokerRelogin + speer_const::kReloginRetryMs;
          } else {
            SPEER_PRINT("sprd_schedule - can not reach peer service by TCP\n");
            spdata_set_exit(data, SPEER_EXIT_UNREACHABLE);
            result = SPRD_RELOGIN_TCP;
            break;
          }
        }
      }
    }
    // 16.
    PublishStat(data);
    // Any connection refreshes the time. After noConnectionTimeout without one, the stream ends.
    if (queue_size(&data->connections) > 0) {
      data->lastWithConnection = now;
    } else if (Since(now, data->lastWithConnection) > data->tuning.noConnectionTimeout) {
      spdata_set_exit(data, SPEER_EXIT_STARVED);
      result = SPRD_NO_CONNECTION;
      break;
    }
    // More than kLowBufferBlocks buffered refreshes the time. After lowBufferTimeout at or below
    // it, the stream ends as starved.
    if (spbuf_buffered_blocks(data) > static_cast<std::uint32_t>(speer_const::kLowBufferBlocks)) {
      data->lastWithBuffer = now;
    } else if (Since(now, data->lastWithBuffer) > data->tuning.lowBufferTimeout) {
      spdata_set_exit(data, SPEER_EXIT_STARVED);
      result = SPRD_LOW_BUFFER;
      break;
    }
    // 17.
    s.sleepUs(speer_const::kCycleSleepUs);
  }

  // End.
  SPEER_PRINT("retv = %d\n", result);
  // The stop and ended flags are raised before any connection, listener, play port or manager
  // registration is released.
  data->stopRequest.store(1);
  data->ended.store(1);
  if (broker) speer_close(broker, data);
  if (report) speer_close(report, data);
  FreeListener(&tcpListener, data);
  FreeListener(&udpListener, data);
  sply_listen_close(data);
  spsc_cleanup(data);
  if (data->mng != nullptr) data->mng->unregApplication(SPEER_APP_ID, streamId);
  return result;
}
