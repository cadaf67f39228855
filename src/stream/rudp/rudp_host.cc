// The host: creation, the slot table, connect and accept requests, the
// network thread's cycle and the opening of connections.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "base/settings.h"
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "base/diag.h"
#include "stream/rudp/rudp_host.h"
#include "stream/rudp/rudp_host_internal.h"

using namespace qeb::rudp;
using namespace qeb::rudp::detail;

std::atomic<std::uint32_t> g_nRxtPacket{0};
std::uint32_t g_uEnetPlusLogMask = 0;

// Monotonic milliseconds cut to 32 bits, so the value wraps about every 49.7 days (2^32 ms);
// callers compare times by unsigned subtraction, as noFreePeer does with now - last, which stays
// correct across the wrap.
std::uint32_t ENetPlusDefaultNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::uint32_t ENetPlusDefaultRandom() {
  std::uint32_t v = 0;
  auto* p = reinterpret_cast<std::uint8_t*>(&v);
  std::size_t got = 0;
  // Partial reads go on from where the last one stopped and EINTR retries; any other error ends
  // the loop, leaving the bytes not yet filled at zero.
  while (got < sizeof v) {
    ssize_t r = getrandom(p + got, sizeof v - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  return v;
}

ENetPlusPacket::ENetPlusPacket(const void* bytes, std::uint32_t length)
    : data(std::make_unique<std::uint8_t[]>(length ? length : 1)), dataLength(length) {
  if (bytes && length) std::memcpy(data.get(), bytes, length);
}

std::vector<ENetPlusSubnet> ENetPlusDefaultLocalSubnets() {
  std::vector<ENetPlusSubnet> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Only IPv4 entries with both an address and a mask, on interfaces that are up, are kept; a
    // failed getifaddrs yields an empty list, and then ENetPlus_Address_Allowed refuses every
    // private address.
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP)) continue;
    ENetPlusSubnet n;
    n.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    n.mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    out.push_back(n);
  }
  freeifaddrs(list);
  return out;
}

ENetPlusLimits ENetPlusLimitsFromSettings() {
  ENetPlusLimits l;
  // A value below `least` or above 0x7FFFFFFF falls back to the default rather than being clamped:
  // peer_receive_budget = 8000 gives back 4 x 65536, not 16384.
  auto get = [](const char* key, std::uint32_t def, long least) -> std::uint32_t {
    long v = qeb::settings::GetInt("rudp", key, static_cast<long>(def));
    if (v < least || v > 0x7FFFFFFFL) return def;
    return static_cast<std::uint32_t>(v);
  };
  l.peerReceiveBudget = get("peer_receive_budget", l.peerReceiveBudget, 16384);
  l.sharedReceivePool = get("shared_receive_pool", l.sharedReceivePool, 0);
  l.maxFragmentSets = get("max_fragment_sets", l.maxFragmentSets, 1);
  l.halfOpenPerAddress = get("half_open_per_address", l.halfOpenPerAddress, 1);
  l.slotsPerAddress = get("slots_per_address", l.slotsPerAddress, 1);
  l.reservedOutgoing = get("reserved_outgoing", l.reservedOutgoing, 0);
  return l;
}

// ---------------------------------------------------------------------------
// Host set-up

ENetPlusHost::ENetPlusHost(ENetPlusSeams seams, ENetPlusLimits limits)
    : seams_(std::move(seams)), limits_(limits) {
  // Only the clock and random seams get defaults here; the subnet list is filled in
  // ENetPlus_Host_Create.
  if (!seams_.now) seams_.now = ENetPlusDefaultNow;
  if (!seams_.random) seams_.random = ENetPlusDefaultRandom;
  psmutex_init(&connectMutex_);
  psmutex_init(&acceptMutex_);
  for (auto& p : priority_) p = ENET_PLUS_DEFAULT_PRIORITY;
  // Read once here so currentTime() has a value before the first service refreshes it.
  now_ = seams_.now();
}

ENetPlusHost::~ENetPlusHost() {
  // Destroy runs first because it clears the lists of raw peer pointers and takes both mutexes,
  // which must still exist; they are uninitialised last.
  EnetPlus_Host_Destroy();
  if (fd_ >= 0) close(fd_);
  psmutex_uninit(&connectMutex_);
  psmutex_uninit(&acceptMutex_);
}

int ENetPlusHost::ENetPlus_Host_Create(const ENetPlusAddress& address, int n) {
  // A second create on a live socket is refused; n is capped at 0xFFFF because each slot's index
  // is stored as its 16-bit _nIncomingPeerID.
  if (fd_ >= 0 || n <= 0 || n > 0xFFFF) return -1;
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return -1;
  // Grow the receive buffer step by step; the last size taken stays.
  for (int size = 0; size < ENET_PLUS_RCVBUF_LIMIT; size += ENET_PLUS_RCVBUF_STEP) {
    // Failures are ignored; the sizes asked for run 0, 16384, ... up to 245760 (0x40000 less one
    // step), so the kernel keeps the largest one it accepted.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address.host;
  sa.sin_port = htons(address.port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd_);
    fd_ = -1;
    return -1;
  }
  socklen_t len = sizeof sa;
  // Reads back the port the kernel picked when port 0 was asked for, and the actual bound address.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  bound_.host = sa.sin_addr.s_addr;
  if (bound_.host == 0) {
    // Bound to every address: learn which one each connection was opened
    // on, so that it is answered from there (see ENetPlusPeer::localHost).
    int on = 1;
    setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  bound_.port = ntohs(sa.sin_port);
  onLoopback_ = (ntohl(bound_.host) >> 24) == 127;
  localSubnets_ = seams_.localSubnets ? seams_.localSubnets() : ENetPlusDefaultLocalSubnets();
  peers_.clear();
  for (int i = 0; i < n; ++i) {
    // Slot i gets incoming peer ID i, which getFreePeer asserts on every claim.
    peers_.push_back(std::make_unique<ENetPlusPeer>(this, static_cast<std::uint16_t>(i)));
  }
  return 0;
}

void ENetPlusHost::EnetPlus_Host_Destroy() {
  // Pointer lists are emptied before peers_ so none is left pointing at a freed slot; the accept
  // and connect queues are shared with other threads and so are cleared under their mutexes.
  active_.clear();
  accepted_.clear();
  stunAccepted_.clear();
  {
    PsMutexGuard g(&acceptMutex_);
    acceptList_.clear();
    stunAcceptList_.clear();
  }
  {
    PsMutexGuard g(&connectMutex_);
    connectRequests_.clear();
  }
  peers_.clear();
}

ENetPlusPeerView ENetPlusHost::viewOf(int i) const {
  const ENetPlusPeer& p = *peers_[static_cast<std::size_t>(i)];
  ENetPlusPeerView v;
  // Atomics are loaded; the other fields are read plainly, which holds only on the network thread
  // or an undriven host.
  v.used = p._fUsed.load() != 0;
  v.state = p._nState.load();
  v.address = p.address;
  v.heldBytes = p.nInIncoming;
  v.heldCommands = p.incomingCommands.size();
  v.deliveredBytes = p.nInRecvList.load();
  v.pendingAcks = p.acknowledgements.size();
  return v;
}

int ENetPlusHost::usedSlots() const {
  int n = 0;
  for (const auto& p : peers_) n += p->_fUsed.load() ? 1 : 0;
  return n;
}

int ENetPlusHost::setPriorityNumber(int queue, std::uint32_t number) {
  if (queue < 0 || queue >= ENET_PLUS_QUEUE_COUNT) return -1;
  priority_[queue] = number;
  return 0;
}

ENetPlusPeer* ENetPlusHost::getFreePeer() {
  int n = static_cast<int>(peers_.size());
  for (int i = 0; i < n; ++i) {
    // The scan starts after the last slot claimed and wraps: with n = 4 and the cursor at 3 it
    // tries 3, 0, 1, 2. Each slot is checked and claimed under its own mutex, so two threads
    // cannot take the same one.
    int idx = (freeCursor_ + i) % n;
    ENetPlusPeer* p = peers_[idx].get();
    PsMutexGuard g(&p->mutex);
    if (p->_fUsed) continue;
    // A free slot is always in its reset form (released slots are reset on
    // the network thread before they are given back).
    assert(p->_nState.load() == ENET_PLUS_PEER_STATE_DISCONNECTED);
    assert(p->_nIncomingPeerID == idx);
    p->msgList.clear();
    p->msgHiPriList.clear();
    p->recvList.clear();
    p->nInMsgList = 0;
    p->nInMsgHiPriList = 0;
    p->nInRecvList = 0;
    p->_fUsed = 1;
    // A new generation makes every call still holding the previous one a no-op on this slot.
    p->_nGeneration++;
    p->_nLastState = ENET_PLUS_PEER_STATE_CONNECTING;
    p->_nState = ENET_PLUS_PEER_STATE_CONNECTING;
    freeCursor_ = (idx + 1) % n;
    return p;
  }
  noFreePeer();
  return nullptr;
}

void ENetPlusHost::noFreePeer() {
  // Every miss is counted, but a line is written at most once per 1000 ms; the first miss ever
  // always logs. The compare-exchange lets only one thread log per window, and subtracting `count`
  // restarts the tally, so a miss 1000 ms after a log that follows five silent ones reports "(6
  // times)".
  const std::uint32_t count = ++noFreeCount_;
  const std::uint32_t now = seams_.now();
  const std::uint32_t last = noFreeLogged_.load();
  if (noFreeEver_.load() && now - last < 1000) return;
  std::uint32_t expected = last;
  if (!noFreeLogged_.compare_exchange_strong(expected, now) && noFreeEver_.load()) return;
  noFreeEver_ = true;
  noFreeCount_ -= count;
  if (count <= 1) {
    qeb::diag::Out("getFreePeer - No free peer\n");
  } else {
    qeb::diag::Out("getFreePeer - No free peer (%u times)\n", count);
  }
}

std::size_t ENetPlusHost::stunAcceptWaiting() {
  PsMutexGuard g(&acceptMutex_);
  return stunAcceptList_.size();
}

ENetPlusPeer* ENetPlusHost::connectOut(ENetPlusConnectMsg message, std::uint32_t* generation) {
  // The slot is claimed and its generation known at once; the network thread sends the connect
  // only when it drains connectRequests_ in its next cycle.
  ENetPlusPeer* peer = getFreePeer();
  if (!peer) return nullptr;
  if (generation) *generation = peer->generation();
  message.peer = peer;
  PsMutexGuard g(&connectMutex_);
  connectRequests_.push_back(message);
  return peer;
}

ENetPlusPeer* ENetPlusHost::acceptNormal(std::uint32_t* generation) {
  PsMutexGuard g(&acceptMutex_);
  if (acceptList_.empty()) return nullptr;
  ENetPlusAcceptMsg m = acceptList_.front();
  acceptList_.pop_front();
  if (generation) *generation = m.generation;
  return m.peer;
}

bool ENetPlusHost::acceptStun(ENetPlusAddress* from) {
  PsMutexGuard g(&acceptMutex_);
  if (stunAcceptList_.empty()) return false;
  // The announcement is removed even when `from` is null.
  if (from) *from = stunAcceptList_.front().address;
  stunAcceptList_.pop_front();
  return true;
}

// ---------------------------------------------------------------------------
// The cycle

void ENetPlusHost::refreshTime() { now_ = seams_.now(); }

void ENetPlusHost::doOneCircle() {
  if (fd_ < 0) return;
  // 1. Connect requests.
  std::deque<ENetPlusConnectMsg> requests;
  {
    PsMutexGuard g(&connectMutex_);
    // Swapping empties the shared queue in one short lock, so application threads can keep queuing
    // while these requests are run without it.
    requests.swap(connectRequests_);
  }
  for (const auto& m : requests) {
    switch (m.kind) {
      case ENET_PLUS_CONNECT_NORMAL:
        ENetPlus_Host_Connect(m.peer, m.target);
        break;
      case ENET_PLUS_CONNECT_RELAY:
        ENetPlus_Host_Relay_Connect(m.peer, m.target, m.relay);
        break;
      case ENET_PLUS_CONNECT_STUN:
        ENetPlus_Host_StunConnect(m.peer, m.target);
        break;
      default:
        assert(!"unknown connect kind");
    }
  }
  // 2. High-priority application messages.
  for (auto& slot : peers_) {
    ENetPlusPeer* p = slot.get();
    std::vector<ENetPlusPeerMsg> taken;
    {
      PsMutexGuard g(&p->mutex);
      // At most kHiPriTakenPerCycle messages per peer per cycle; the byte count drops as each is
      // taken, and the sends and disconnects run outside the lock.
      while (taken.size() < kHiPriTakenPerCycle && !p->msgHiPriList.empty()) {
        ENetPlusPeerMsg m = std::move(p->msgHiPriList.front());
        p->msgHiPriList.pop_front();
        if (m.packet) p->nInMsgHiPriList -= m.packet->dataLength;
        taken.push_back(std::move(m));
      }
    }
    for (auto& m : taken) {
      if (m.type == ENET_PLUS_PEERMSG_DISCONNECT) {
        ENetPlus_Peer_Disconnect(p);
      } else {
        assert(m.type == ENET_PLUS_PEERMSG_DATA_SEND);
        ENetPlus_Peer_Send(p, std::move(m.packet));
      }
    }
  }
  // 3. The protocol steps.
  ENetPlus_Host_Service();
  // 4. Deliveries: up to kDeliveriesPerCycle per peer, and on while the
  // packets waiting in order would otherwise fill its receive budget (they
  // would be refused only for want of a turn).
  for (auto& slot : peers_) {
    ENetPlusPeer* p = slot.get();
    // With the default budget of 262144 bytes, a peer holding 140000 bytes (above 131072) keeps
    // delivering past kDeliveriesPerCycle until ENetPlus_Peer_Recv has nothing in order.
    for (int i = 0; i < kDeliveriesPerCycle || p->nInIncoming > limits_.peerReceiveBudget / 2;
         ++i) {
      ENetPlusPacketPtr packet = ENetPlus_Peer_Recv(p);
      if (!packet) break;
      // The host holds the only reference, so the application receives a packet no other owner
      // touches.
      assert(packet.use_count() == 1);
      PsMutexGuard g(&p->mutex);
      p->nInRecvList += packet->dataLength;
      p->recvList.push_back({ENET_PLUS_PEERMSG_DATA_RECV, std::move(packet)});
    }
  }
  // 5. Hand accepted peers to the application. STUN announcements carry
  // their address; their slots are given back at once since nothing ever
  // sends on them.
  std::vector<ENetPlusPeer*> stunDone;
  {
    PsMutexGuard g(&acceptMutex_);
    for (ENetPlusPeer* p : accepted_) {
      p->inAcceptedList = false;
      // A connection closed by the other side before this hand-over keeps
      // its closing state; the application still gets what came before.
      if (p->_nState.load() == kAcceptedState) p->_nState = ENET_PLUS_PEER_STATE_CONNECTED;
      // The generation is taken now, at hand-over, and returned with the peer by acceptNormal.
      acceptList_.push_back({p, p->generation(), p->address});
    }
    accepted_.clear();
    for (ENetPlusPeer* p : stunAccepted_) {
      p->_nState = ENET_PLUS_PEER_STATE_CONNECTED;
      // Keeps the list at ENET_PLUS_STUN_ACCEPT_MAX (64) by dropping the oldest announcement
      // before adding.
      if (stunAcceptList_.size() >= ENET_PLUS_STUN_ACCEPT_MAX) stunAcceptList_.pop_front();
      stunAcceptList_.push_back({nullptr, 0, p->address});
      stunDone.push_back(p);
    }
    stunAccepted_.clear();
  }
  // Resets run after acceptMutex_ is released; the address was already copied into the
  // announcement.
  for (ENetPlusPeer* p : stunDone) ENetPlus_Peer_Reset(p, true);
  // 6. Wait for the socket.
  pollfd pfd{fd_, POLLIN, 0};
  // The poll result is ignored: the cycle ends after input arrives or 5 ms pass, and the next
  // cycle runs either way.
  poll(&pfd, 1, ENET_PLUS_SOCKET_WAIT_MS);
}

void ENetPlusHost::ENetPlus_Host_Service() {
  refreshTime();
  for (int i = 0; i < ENET_PLUS_STEPS_PER_SERVICE; ++i) {
    // The cursor moves before each step, so from its start value of -1 the first service runs
    // Dispatch, Send, Receive, Dispatch and the next starts with Send.
    circleCursor_ = (circleCursor_ + 1) % 3;
    switch (circleCursor_) {
      case 0:
        Dispatch_IncomingCommands();
        break;
      case 1:
        Send_OutgoingCommands();
        break;
      default:
        Receive_IncomingCommands();
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Opening connections

void ENetPlusHost::linkActive(ENetPlusPeer* peer) {
  // The flag keeps a peer in active_ only once however often a connect links it.
  if (peer->inActiveList) return;
  peer->inActiveList = true;
  active_.push_back(peer);
}

void ENetPlusHost::ENetPlus_Host_Connect(ENetPlusPeer* peer, const ENetPlusAddress& target) {
  // Both state words are set so the earliest state seen for this connection is CONNECTING; the
  // challenge is fresh for each attempt.
  peer->_nState = ENET_PLUS_PEER_STATE_CONNECTING;
  peer->_nLastState = ENET_PLUS_PEER_STATE_CONNECTING;
  peer->setExternalNames({}, {});
  peer->setRemoteAddress(target);
  peer->challenge = seams_.random();
  std::uint8_t cmd[ENET_PLUS_MAX_COMMAND_SIZE];
  std::size_t n = BuildConnect(cmd, ENET_PLUS_PROTOCOL_COMMAND_CONNECT, peer->_nIncomingPeerID,
                               false);
  ENetPlus_Peer_Queue_OutgoingCommand(peer, cmd, n, nullptr, 0, 0);
  linkActive(peer);
}

void ENetPlusHost::ENetPlus_Host_StunConnect(ENetPlusPeer* peer, const ENetPlusAddress& target) {
  peer->_nState = ENET_PLUS_PEER_STATE_CONNECTING;
  // Marks the slot as a STUN connect; the command differs from a normal connect only in its
  // number.
  peer->stun = 1;
  peer->setExternalNames({}, {});
  peer->setRemoteAddress(target);
  peer->challenge = seams_.random();
  std::uint8_t cmd[ENET_PLUS_MAX_COMMAND_SIZE];
  std::size_t n = BuildConnect(cmd, ENET_PLUS_PROTOCOL_COMMAND_STUN_CONNECT,
                               peer->_nIncomingPeerID, false);
  ENetPlus_Peer_Queue_OutgoingCommand(peer, cmd, n, nullptr, 0, 0);
  linkActive(peer);
}

void ENetPlusHost::ENetPlus_Host_Relay_Connect(ENetPlusPeer* peer, const ENetPlusAddress& target,
                                               const ENetPlusAddress& relay) {
  peer->_nState = ENET_PLUS_PEER_STATE_CONNECTING;
  peer->setRemoteAddress(target);
  peer->challenge = seams_.random();
  std::uint8_t cmd[ENET_PLUS_MAX_COMMAND_SIZE];
  // The forward request naming relay and target is queued before the CONNECT, which is built with
  // its relayed flag set; both go out in that order.
  std::size_t n = BuildRelayConnectFw(cmd, peer->_nIncomingPeerID, relay.host, relay.port,
                                      target.host, target.port);
  ENetPlus_Peer_Queue_OutgoingCommand(peer, cmd, n, nullptr, 0, 0);
  n = BuildConnect(cmd, ENET_PLUS_PROTOCOL_COMMAND_CONNECT, peer->_nIncomingPeerID, true);
  ENetPlus_Peer_Queue_OutgoingCommand(peer, cmd, n, nullptr, 0, 0);
  linkActive(peer);
}
