/*
 * Runs a network host with an optional worker thread and hands new TCP and UDP connections to
 * registered applications. bind creates the host and starts threadFunc. Each pass of its loop
 * accepts on the listeners, runs one host cycle, refreshes m_currentTime and dispatches the
 * pending sockets. For each pending socket, checkFirstMsg decides whether it was queued, keeps
 * waiting or is closed. Applications register a first-message filter under a key built from
 * application and instance ids, and acceptApp hands out queued sockets. m_regMutex guards the
 * filters and queues; m_keyMutex guards the packet key.
 */
#include "stream/net/network_mng.h"

#include <netinet/in.h>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "stream/net/psocket.h"
#include "base/diag.h"
#include "base/settings.h"

namespace {

// Trace lines of the manager print only when bit 2 of the log mask is set.
template <class... Args>
void Trace(const char* fmt, Args... args) {
  if (!(g_uEnetPlusLogMask & 2)) return;
  // With no arguments, fmt is printed through "%s", so a '%' in it comes out as written.
  if constexpr (sizeof...(args) == 0) {
    qeb::diag::Out("%s", fmt);
  } else {
    qeb::diag::Out(fmt, args...);
  }
}

std::int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

NetWorkMng::NetWorkMng() : NetWorkMng(NetWorkMngSeams{}) {}

NetWorkMng::NetWorkMng(NetWorkMngSeams seams) : m_seams(std::move(seams)) {
  // The wall clock is used unless the seams provide a clock. Reading it here sets m_currentTime
  // before any thread runs.
  if (!m_seams.nowSeconds) m_seams.nowSeconds = WallSeconds;
  m_currentTime = m_seams.nowSeconds();
}

NetWorkMng::~NetWorkMng() {
  // Only a bound manager needs close, which also joins the thread.
  if (m_pHost) close();
}

std::int64_t NetWorkMng::nowSeconds() const { return m_seams.nowSeconds(); }

int NetWorkMng::bind(const sockaddr* address, socklen_t length, int peers) {
  // The peer count is only asserted, so builds without asserts pass any value to the host.
  assert(peers >= 1 && peers <= 4095);
  // Binding twice fails, and only IPv4 addresses are accepted.
  if (m_pHost || !address || length < static_cast<socklen_t>(sizeof(sockaddr_in)) ||
      address->sa_family != AF_INET) {
    return -1;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  auto host = std::make_unique<ENetPlusHost>(m_seams.host);
  // The host gets the address in network byte order and the port in host byte order.
  if (host->ENetPlus_Host_Create({in->sin_addr.s_addr, ntohs(in->sin_port)}, peers) != 0) {
    return -1;
  }
  m_pHost = std::move(host);
  // m_quit is cleared before a thread starts, so a manager closed earlier can loop again.
  m_quit = false;
  // Without startThread no thread is started, and the host stays bound.
  if (!m_seams.startThread) return 0;
  m_running = true;
  try {
    m_thread = std::thread(&NetWorkMng::threadFunc, this);
  } catch (...) {
    Trace("Create thread failed.\n");
    m_running = false;
    m_pHost->EnetPlus_Host_Destroy();
    m_pHost.reset();
    return -1;
  }
  return 0;
}

int NetWorkMng::setPriorityNumber(int queue, std::uint32_t number) {
  return m_pHost ? m_pHost->setPriorityNumber(queue, number) : -1;
}

int NetWorkMng::regApplication(std::uint32_t appId, std::uint32_t instId,
                               FirstMsgFilter filter) {
  std::lock_guard<std::mutex> lock(m_regMutex);
  const std::uint64_t key = NetAppKey(appId, instId);
  // Registering again replaces the filter but keeps any sockets already queued under the key.
  m_filters[key] = std::move(filter);
  m_tcpQueues.try_emplace(key);
  m_udpQueues.try_emplace(key);
  return 0;
}

int NetWorkMng::unregApplication(std::uint32_t appId, std::uint32_t instId) {
  std::deque<std::unique_ptr<NetPeerTcp>> tcp;
  std::deque<std::unique_ptr<NetPeerUdp>> udp;
  {
    std::lock_guard<std::mutex> lock(m_regMutex);
    const std::uint64_t key = NetAppKey(appId, instId);
    m_filters.erase(key);
    if (auto it = m_tcpQueues.find(key); it != m_tcpQueues.end()) {
      // The swap empties the map's queue before the entry is erased, so its sockets are destroyed
      // only after the lock is released.
      tcp.swap(it->second);
      m_tcpQueues.erase(it);
    }
    if (auto it = m_udpQueues.find(key); it != m_udpQueues.end()) {
      udp.swap(it->second);
      m_udpQueues.erase(it);
    }
  }
  // The queued sockets close as they go out of scope, outside the lock.
  return 0;
}

void NetWorkMng::unregAllApp() {
  // As in unregApplication, the sockets close when these maps go out of scope after the lock is
  // released.
  std::map<std::uint64_t, std::deque<std::unique_ptr<NetPeerTcp>>> tcp;
  std::map<std::uint64_t, std::deque<std::unique_ptr<NetPeerUdp>>> udp;
  {
    std::lock_guard<std::mutex> lock(m_regMutex);
    m_filters.clear();
    tcp.swap(m_tcpQueues);
    udp.swap(m_udpQueues);
  }
}

// Ownership passes to the caller as a raw pointer. The result is nullptr when the key is unknown
// or its queue is empty.
NetPeerTcp* NetWorkMng::acceptApp(std::uint64_t key, int kind) {
  assert(kind == NET_ACCEPT_TCP || kind == NET_ACCEPT_UDP);
  std::lock_guard<std::mutex> lock(m_regMutex);
  if (kind == NET_ACCEPT_TCP) {
    auto it = m_tcpQueues.find(key);
    if (it == m_tcpQueues.end() || it->second.empty()) return nullptr;
    NetPeerTcp* s = it->second.front().release();
    it->second.pop_front();
    return s;
  }
  auto it = m_udpQueues.find(key);
  if (it == m_udpQueues.end() || it->second.empty()) return nullptr;
  NetPeerUdp* s = it->second.front().release();
  it->second.pop_front();
  return s;
}

std::uint64_t NetWorkMng::getMessageAppInsId(const std::uint8_t* message, int length, int mode) {
  std::lock_guard<std::mutex> lock(m_regMutex);
  // Filters are tried in ascending key order, and the first that returns 0 wins. With two matching
  // applications, the lower application id gets the message.
  for (const auto& [key, filter] : m_filters) {
    if (filter && filter(static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key),
                         message, length, mode) == 0) {
      return key;
    }
  }
  return 0;
}

int NetWorkMng::putToAcceptQueue(NetPeerTcp* socket, std::uint64_t key) {
  // Key 0 is getMessageAppInsId's no-match result and is refused. An unregistered key fails too,
  // and on every failure the socket stays with the caller.
  if (key == 0 || socket == nullptr) return -1;
  std::lock_guard<std::mutex> lock(m_regMutex);
  auto it = m_tcpQueues.find(key);
  if (it == m_tcpQueues.end()) return -1;
  it->second.emplace_back(socket);
  Trace("putToAcceptQueue Tcp AppId:0x%X == size:%d\n", static_cast<unsigned>(key >> 32),
        static_cast<int>(it->second.size()));
  return 0;
}

int NetWorkMng::putToAcceptQueue(NetPeerUdp* socket, std::uint64_t key) {
  if (key == 0 || socket == nullptr) return -1;
  std::lock_guard<std::mutex> lock(m_regMutex);
  auto it = m_udpQueues.find(key);
  if (it == m_udpQueues.end()) return -1;
  it->second.emplace_back(socket);
  Trace("putToAcceptQueue Udp AppId:0x%X == size:%d\n", static_cast<unsigned>(key >> 32),
        static_cast<int>(it->second.size()));
  return 0;
}

std::vector<std::uint8_t> NetWorkMng::getCryptKey() const {
  std::lock_guard<std::mutex> lock(m_keyMutex);
  // The cipher always reads a whole 32-byte key: anything else is no key.
  if (m_key.size() != kPacketKeySize) return {};
  return m_key;
}

void NetWorkMng::setCryptKey(const std::uint8_t* key, std::size_t length) {
  std::lock_guard<std::mutex> lock(m_keyMutex);
  // Any length is stored; getCryptKey hands out only a key of kPacketKeySize bytes.
  m_key.assign(key, key + length);
}

void NetWorkMng::close() {
  // Filters and queues are dropped before the stop request, so no application is handed new
  // sockets while the thread winds down.
  unregAllApp();
  m_quit = true;
  // The join waits until the loop sees m_quit; a manager started without a thread skips it.
  if (m_thread.joinable()) m_thread.join();
  m_running = false;
  // Connections the thread queued meanwhile, and those still pending.
  unregAllApp();
  m_lstPendingTcp.clear();
  m_lstPendingUdp.clear();
  if (m_pHost) {
    m_pHost->EnetPlus_Host_Destroy();
    m_pHost.reset();
  }
}

NetPendingLimits NetPendingLimitsFromSettings() {
  NetPendingLimits l;
  // Settings outside 1..65536 keep the defaults of NetPendingLimits.
  long total = qeb::settings::GetInt("network", "pending_max", static_cast<long>(l.total));
  long per =
      qeb::settings::GetInt("network", "pending_per_address", static_cast<long>(l.perAddress));
  if (total >= 1 && total <= 65536) l.total = static_cast<std::size_t>(total);
  if (per >= 1 && per <= 65536) l.perAddress = static_cast<std::size_t>(per);
  return l;
}

void NetWorkMng::addPendingTcp(std::unique_ptr<NetPeerTcp> s) {
  // The dispatcher rotates the list, so age is the arrival order, not the
  // position.
  auto oldest = [this](bool sameSourceOnly, std::uint32_t from) {
    auto found = m_lstPendingTcp.end();
    for (auto it = m_lstPendingTcp.begin(); it != m_lstPendingTcp.end(); ++it) {
      if (sameSourceOnly && (*it)->acceptedFrom() != from) continue;
      if (found == m_lstPendingTcp.end() || (*it)->pendingOrder() < (*found)->pendingOrder()) {
        found = it;
      }
    }
    return found;
  };
  // Example: with perAddress 2 and two sockets from the same address already pending, the older of
  // the two is closed. Then the oldest overall are closed until the list is below total.
  const std::uint32_t from = s->acceptedFrom();
  std::size_t sameSource = 0;
  for (const auto& p : m_lstPendingTcp) sameSource += p->acceptedFrom() == from ? 1 : 0;
  if (sameSource >= m_pendingLimits.perAddress) {
    m_lstPendingTcp.erase(oldest(true, from));  // closes it
  }
  // Keeping the size below total means the push leaves at most total entries.
  while (!m_lstPendingTcp.empty() && m_lstPendingTcp.size() >= m_pendingLimits.total) {
    m_lstPendingTcp.erase(oldest(false, 0));
  }
  // Arrival numbers grow with each add, and oldest compares them.
  s->setPendingOrder(++m_pendingArrivals);
  m_lstPendingTcp.push_back(std::move(s));
}

void NetWorkMng::addPendingUdp(std::unique_ptr<NetPeerUdp> s) {
  // UDP pending sockets have no limit here.
  m_lstPendingUdp.push_back(std::move(s));
}

void NetWorkMng::threadFunc() {
  Trace("Begin network_threadFun()\n");
  // Seeds the C generator once for this thread's run.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  m_currentTime = nowSeconds();
  while (!m_quit.load()) runOneLoop();
  Trace("End network_threadFun()\n");
  m_running = false;
}

void NetWorkMng::runOneLoop() {
  assert(m_pHost);
  // Either listener may be unset; dispatch for that protocol is then skipped as well.
  if (NetPeerTcp* l = m_pTcpListener.load()) l->accept_aux();
  if (NetPeerUdp* l = m_pUdpListener.load()) l->accept_aux();
  m_pHost->doOneCircle();
  // Refreshed after the host cycle; dispatch measures each socket's wait against it.
  m_currentTime = nowSeconds();
  doTcpDispatchAccept();
  doUdpDispatchAccept();
}

template <class Socket>
void NetWorkMng::dispatch(std::list<std::unique_ptr<Socket>>& pending) {
  if (pending.empty()) return;
  // The socket at the back on entry marks one full pass. Sockets pushed behind it are not seen
  // again this loop, and at most kDispatchPerLoop are handled.
  Socket* last = pending.back().get();
  for (int handled = 0; handled < kDispatchPerLoop && !pending.empty(); ++handled) {
    std::unique_ptr<Socket> s = std::move(pending.front());
    pending.pop_front();
    Socket* raw = s.get();
    int r = raw->checkFirstMsg();
    if (r == NET_FIRST_MSG_QUEUED) {
      s.release();  // now in an application's accept queue
    } else if (r == NET_FIRST_MSG_WAIT &&
               m_currentTime.load() - raw->acceptTime() <= kFirstMessageSeconds) {
      pending.push_back(std::move(s));
    }
    // Otherwise it closes as `s` goes out of scope.
    if (raw == last) break;
  }
}

void NetWorkMng::doTcpDispatchAccept() {
  if (!m_pTcpListener.load()) return;
  Trace("m_lstPendingTcp.size=%d\n", static_cast<int>(m_lstPendingTcp.size()));
  dispatch(m_lstPendingTcp);
}

void NetWorkMng::doUdpDispatchAccept() {
  if (!m_pUdpListener.load()) return;
  Trace("m_lstPendingUdp.size=%d\n", static_cast<int>(m_lstPendingUdp.size()));
  dispatch(m_lstPendingUdp);
}
