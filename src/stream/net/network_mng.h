// The owner of incoming peer traffic: the reliable-UDP host and the
// network thread that drives it, the TCP and reliable-UDP listeners, the
// pending lists of accepted connections still waiting for their first
// message, the registry of applications (first-message filters and accept
// queues keyed by appId << 32 | instId) and the packet key.
//
// Locks: the registry mutex guards the filters and both queue maps; the
// filters run under it and must not call back into the manager. The
// pending lists and listeners belong to the network thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "stream/rudp/rudp_common.h"
#include "stream/rudp/rudp_host.h"

class NetPeerTcp;
class NetPeerUdp;

enum NetAcceptType : int {
  NET_ACCEPT_TCP = 1,
  NET_ACCEPT_UDP = 2,
};

// 0 when the connection belongs to this application. The message is
// unprotected, its length field in host order.
using FirstMsgFilter = std::function<int(std::uint32_t appId, std::uint32_t instId,
                                         const std::uint8_t* message, int length, int mode)>;

inline std::uint64_t NetAppKey(std::uint32_t appId, std::uint32_t instId) {
  return (std::uint64_t{appId} << 32) | instId;
}

// Pieces the tests replace.
struct NetWorkMngSeams {
  // Wall-clock seconds (the first-message limit and accept times).
  std::function<std::int64_t()> nowSeconds;
  // Seams of the reliable-UDP host.
  ENetPlusSeams host;
  // false: bind() starts no thread; the caller drives runOneLoop().
  bool startThread = true;
};

// Caps of the pending TCP list: connections accepted and still waiting for
// their first message hold descriptors that the process shares with
// everything else. Beyond a cap the oldest unclaimed connection is closed
// to make room (of the same source address for the per-address cap).
struct NetPendingLimits {
  std::size_t total = 128;
  std::size_t perAddress = 16;
};
// The caps with the values of the [network] settings, where set.
NetPendingLimits NetPendingLimitsFromSettings();

class NetWorkMng {
 public:
  // Pending connections handled per kind per loop, at most.
  static constexpr int kDispatchPerLoop = 11;
  // A connection whose first message has not come after more than this
  // many whole seconds is closed.
  static constexpr std::int64_t kFirstMessageSeconds = 5;

  NetWorkMng();
  explicit NetWorkMng(NetWorkMngSeams seams);
  virtual ~NetWorkMng();
  NetWorkMng(const NetWorkMng&) = delete;
  NetWorkMng& operator=(const NetWorkMng&) = delete;

  // Creates the reliable-UDP host on the address with `peers` slots
  // (1..4095) and starts the network thread. 0, or -1 with no host left.
  int bind(const sockaddr* address, socklen_t length, int peers);
  int setPriorityNumber(int queue, std::uint32_t number);

  int regApplication(std::uint32_t appId, std::uint32_t instId, FirstMsgFilter filter);
  int unregApplication(std::uint32_t appId, std::uint32_t instId);
  void unregAllApp();
  // The first queued socket of that kind for the key (the caller owns
  // it), or null.
  NetPeerTcp* acceptApp(std::uint64_t key, int kind);
  // The key of the first filter, in ascending key order, that claims the
  // message; 0 when none does.
  std::uint64_t getMessageAppInsId(const std::uint8_t* message, int length, int mode);
  // Takes ownership on success (0); -1 for key 0 or a key without queue.
  int putToAcceptQueue(NetPeerTcp* socket, std::uint64_t key);
  int putToAcceptQueue(NetPeerUdp* socket, std::uint64_t key);

  // Length of the packet key; the cipher reads exactly this many bytes.
  static constexpr std::size_t kPacketKeySize = 32;
  // The packet key, or empty while no key of exactly 32 bytes is set.
  std::vector<std::uint8_t> getCryptKey() const;
  void setCryptKey(const std::uint8_t* key, std::size_t length);

  // Unregisters everything, stops the network thread, destroys the host.
  void close();

  ENetPlusHost* host() const { return m_pHost.get(); }
  bool running() const { return m_running.load(); }

  // Listener registration, done by the listening sockets' bind().
  void setTcpListener(NetPeerTcp* s) { m_pTcpListener = s; }
  void setUdpListener(NetPeerUdp* s) { m_pUdpListener = s; }
  NetPeerTcp* tcpListener() const { return m_pTcpListener.load(); }
  NetPeerUdp* udpListener() const { return m_pUdpListener.load(); }

  // Network thread.
  void addPendingTcp(std::unique_ptr<NetPeerTcp> s);
  void addPendingUdp(std::unique_ptr<NetPeerUdp> s);
  std::int64_t nowSeconds() const;
  std::int64_t currentTime() const { return m_currentTime.load(); }
  // One loop of the network thread: accepts, host cycle, dispatch.
  void runOneLoop();
  void doTcpDispatchAccept();
  void doUdpDispatchAccept();
  std::size_t pendingTcpCount() const { return m_lstPendingTcp.size(); }
  // Before bind(), or on the network thread.
  void setPendingLimits(const NetPendingLimits& limits) { m_pendingLimits = limits; }
  const NetPendingLimits& pendingLimits() const { return m_pendingLimits; }
  std::size_t pendingUdpCount() const { return m_lstPendingUdp.size(); }

 private:
  void threadFunc();
  template <class Socket>
  void dispatch(std::list<std::unique_ptr<Socket>>& pending);

  NetWorkMngSeams m_seams;
  NetPendingLimits m_pendingLimits = NetPendingLimitsFromSettings();
  std::unique_ptr<ENetPlusHost> m_pHost;
  std::atomic<bool> m_quit{false};
  std::atomic<bool> m_running{false};
  std::thread m_thread;

  mutable std::mutex m_regMutex;
  std::map<std::uint64_t, FirstMsgFilter> m_filters;
  std::map<std::uint64_t, std::deque<std::unique_ptr<NetPeerTcp>>> m_tcpQueues;
  std::map<std::uint64_t, std::deque<std::unique_ptr<NetPeerUdp>>> m_udpQueues;

  std::list<std::unique_ptr<NetPeerUdp>> m_lstPendingUdp;
  std::list<std::unique_ptr<NetPeerTcp>> m_lstPendingTcp;
  std::uint64_t m_pendingArrivals = 0;
  // Set by the listening sockets, possibly while the thread runs.
  std::atomic<NetPeerTcp*> m_pTcpListener{nullptr};
  std::atomic<NetPeerUdp*> m_pUdpListener{nullptr};

  mutable std::mutex m_keyMutex;
  std::vector<std::uint8_t> m_key;
  std::atomic<std::int64_t> m_currentTime{0};
};
