/*
 * Gives the engine one replaceable set of hooks for the clocks, sleeping, poll, name lookup, time
 * sync, random numbers and the network service's sockets and addresses. DefaultEngineSeams binds
 * each hook to the process's real function. SetEngineSeams fills every hook the caller left empty
 * from those defaults and replaces the single process-wide set, which Seams() hands out.
 * spsc_read_set::ready tells, for one descriptor, whether the last poll reported input, hang-up or
 * error on it.
 */
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "stream/engine/engine_internal.h"
#include "stream/net/network_service.h"
#include "stream/sys/sys_util.h"
#include "stream/sys/time_client.h"

namespace qeb::engine {
namespace {

// A function-local static, built on first use, so Seams() returns the real hooks even when
// SetEngineSeams was never called.
EngineSeams& Current() {
  static EngineSeams seams = DefaultEngineSeams();
  return seams;
}

// Makes a UDP or TCP peer object and registers it with the manager. Returns null when the
// allocation fails or socket() returns null; in that case it deletes the object itself.
NetPeerTcp* NewSocket(NetWorkMng* manager, int type) {
  NetPeerTcp* s = nullptr;
  if (type == NET_PEER_TYPE_UDP) {
    s = new (std::nothrow) NetPeerUdp();
  } else {
    s = new (std::nothrow) NetPeerTcp();
  }
  if (s == nullptr) return nullptr;
  if (s->socket(manager) == nullptr) {
    delete s;
    return nullptr;
  }
  return s;
}

}  // namespace

EngineSeams DefaultEngineSeams() {
  EngineSeams s;
  s.now = [] { return getNowTime(); };
  s.now64 = [] { return getNowTime64(); };
  s.nowSeconds = [] { return getNowSysTime(); };
  s.wallMs = [] { return getSysTime(); };
  s.sleepUs = [](std::uint32_t us) { ::usleep(us); };
  s.poll = [](pollfd* fds, nfds_t n, int timeoutMs) { return ::poll(fds, n, timeoutMs); };
  s.resolve = [](const char* host, std::uint32_t* address) { return _gethostaddr(host, address); };
  s.syncTime = [] { InitQEBTime(); };
  s.reinitNa = [] { return reinit_na(); };
  s.requestResync = [] { setStateTimeSync(1); };
  s.linkType = [] { return get_server_link_type(); };
  s.externalIp = [] { return get_server_external_ip(); };
  s.internalIp = [] { return get_server_internal_ip(); };
  s.listenPort = [] { return get_server_listen_port(); };
  s.port80only = [] { return port80only.load() != 0; };
  s.manager = [] { return get_server_phost(); };
  s.tcpListener = [] { return get_server_tcp_socket(); };
  s.udpListener = []() -> NetPeerTcp* { return get_server_udp_socket(); };
  s.newSocket = NewSocket;
  s.seed = [](unsigned v) { std::srand(v); };
  s.random = [] { return std::rand(); };
  return s;
}

void SetEngineSeams(EngineSeams seams) {
  EngineSeams d = DefaultEngineSeams();
  // Derives a 64-bit clock from a 32-bit one only when the caller gave the 32-bit clock alone.
  // `last` is shared by every copy of the lambda. Example: last 0xFFFFFF00, then now() gives
  // 0x00000100; the low word fell by 0xFFFFFE00, more than half the range, so the result is
  // 0x1_00000100. A small step back, such as 0x300 to 0x200, keeps the same high word.
  if (seams.now && !seams.now64) {
    // A stand-in clock of 32 bits only: widened across its wrap.
    auto last = std::make_shared<std::atomic<std::uint64_t>>(0);
    seams.now64 = [now = seams.now, last] {
      const std::uint32_t low = now();
      const std::uint64_t before = last->load();
      std::uint64_t high = before & ~std::uint64_t{0xFFFFFFFF};
      // A step back of more than half the range is the 32-bit wrap.
      if (low < static_cast<std::uint32_t>(before) &&
          static_cast<std::uint32_t>(before) - low > 0x80000000u) {
        high += std::uint64_t{1} << 32;
      }
      last->store(high | low);
      return high | low;
    };
  }
// Only empty hooks are filled, so a set that replaces a single hook still has working defaults for
// all the others.
#define FILL(name) \
  if (!seams.name) seams.name = d.name
  FILL(now);
  FILL(now64);
  FILL(nowSeconds);
  FILL(wallMs);
  FILL(sleepUs);
  FILL(poll);
  FILL(resolve);
  FILL(syncTime);
  FILL(reinitNa);
  FILL(requestResync);
  FILL(linkType);
  FILL(externalIp);
  FILL(internalIp);
  FILL(listenPort);
  FILL(port80only);
  FILL(manager);
  FILL(tcpListener);
  FILL(udpListener);
  FILL(newSocket);
  FILL(seed);
  FILL(random);
#undef FILL
  // Assigns into the one static object, so a reference taken earlier from Seams() reads the new
  // hooks from now on.
  Current() = std::move(seams);
}

const EngineSeams& Seams() { return Current(); }

}  // namespace qeb::engine

// A descriptor absent from the set counts as ready (true). Only POLLIN, POLLHUP and POLLERR in
// revents make a polled descriptor ready.
bool spsc_read_set::ready(int fd) const {
  for (const pollfd& p : fds) {
    if (p.fd == fd) return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return true;
}
