#include "stream/rudp/rudp_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include "base/diag.h"
#include "base/settings.h"

using namespace qeb::rudp;

std::atomic<std::uint32_t> g_nRxtPacket{0};
std::uint32_t g_uEnetPlusLogMask = 0;

namespace {

void Trace(const char* fmt, ...) {
  if (!(g_uEnetPlusLogMask & 1)) return;
  va_list ap;
  va_start(ap, fmt);
  qeb::diag::VOut(fmt, ap);
  va_end(ap);
}

std::string AddrText(const ENetPlusAddress& a) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = a.host;
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

// Packets moved from the protocol to a peer's received list per cycle, and
// high-priority application messages taken per peer per cycle.
constexpr int kDeliveriesPerCycle = 16;
constexpr int kHiPriTakenPerCycle = 16;

constexpr std::uint32_t kAcceptedState =
    ENET_PLUS_PEER_STATE_ACCEPT | ENET_PLUS_PEER_STATE_CONNECTED;  // 136
constexpr std::uint32_t kStunAcceptedState =
    ENET_PLUS_PEER_STATE_STUN_ACCEPT | ENET_PLUS_PEER_STATE_ACCEPTING;  // 258

}  // namespace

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

// ---------------------------------------------------------------------------
// Protocol arithmetic

void ENetPlus_Update_RTT(std::uint32_t* rtt, std::uint32_t* variance, std::uint32_t r) {
  if (r <= *rtt) {
    std::uint32_t d = *rtt - r;
    *variance = *variance - (*variance >> 5) + (d >> 5);
    *rtt = *rtt - (d >> 3);
  } else {
    std::uint32_t d = r - *rtt;
    *variance = *variance - (*variance >> 2) + (d >> 2);
    *rtt = *rtt + (d >> 3);
  }
}

std::uint32_t ENetPlus_Initial_RTO(std::uint32_t rtt, std::uint32_t variance) {
  return variance <= 200 ? rtt + 800 : rtt + 4 * variance;
}

void ENetPlus_Window_Acknowledged(std::uint32_t* window, std::uint32_t threshold,
                                  std::uint16_t mtu) {
  std::uint32_t s = mtu - 24u;
  if (*window >= threshold) {
    *window += s * s / (*window ? *window : 1);
  } else {
    *window += s;
  }
}

void ENetPlus_Window_Timeout(std::uint32_t* window, std::uint32_t* threshold, std::uint16_t mtu) {
  std::uint32_t s = mtu - 24u;
  *threshold = std::max(2 * s, *window / 2);
  *window = s;
}

namespace {

struct Range {
  std::uint32_t net;  // host order
  int bits;
  bool contains(std::uint32_t h) const {
    std::uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
    return (h & mask) == net;
  }
};

// Never a datagram's destination, whoever asks.
constexpr Range kNeverRanges[] = {
    {0x00000000u, 8},   // "this network"
    {0xA9FE0000u, 16},  // link-local
    {0xC0000000u, 24},  // protocol assignments
    {0xC0000200u, 24},  // documentation
    {0xC6120000u, 15},  // benchmarking
    {0xC6336400u, 24},  // documentation
    {0xCB007100u, 24},  // documentation
    {0xE0000000u, 4},   // multicast
    {0xF0000000u, 4},   // reserved and the limited broadcast
};
// Reached only when one of the host's own interfaces is on that subnet.
constexpr Range kPrivateRanges[] = {
    {0x0A000000u, 8},
    {0x64400000u, 10},  // carrier-grade NAT space
    {0xAC100000u, 12},
    {0xC0A80000u, 16},
};

}  // namespace

bool ENetPlus_Address_Allowed(const ENetPlusAddress& a, bool hostOnLoopback,
                              const std::vector<ENetPlusSubnet>& localSubnets) {
  if (a.port == 0) return false;
  const std::uint32_t h = ntohl(a.host);
  if ((h >> 24) == 127) return hostOnLoopback;
  for (const Range& r : kNeverRanges) {
    if (r.contains(h)) return false;
  }
  // A local subnet's broadcast address is as bad as the limited one.
  for (const ENetPlusSubnet& n : localSubnets) {
    const std::uint32_t mask = ntohl(n.mask);
    if (mask != 0 && mask != ~0u && (h & mask) == (ntohl(n.address) & mask) &&
        (h | mask) == ~0u) {
      return false;
    }
  }
  for (const Range& r : kPrivateRanges) {
    if (!r.contains(h)) continue;
    for (const ENetPlusSubnet& n : localSubnets) {
      const std::uint32_t mask = ntohl(n.mask);
      if (mask != 0 && (h & mask) == (ntohl(n.address) & mask)) return true;
    }
    return false;
  }
  return true;
}

std::vector<ENetPlusSubnet> ENetPlusDefaultLocalSubnets() {
  std::vector<ENetPlusSubnet> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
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
  auto get = [](const char* key, std::uint32_t def, long least) -> std::uint32_t {
    long v = qeb::settings::GetInt("rudp", key, static_cast<long>(def));
    if (v < least || v > 0x7FFFFFFFL) return def;
    return static_cast<std::uint32_t>(v);
  };
  l.peerReceiveBudget = get("peer_receive_budget", l.peerReceiveBudget, 16384);
  l.maxFragmentSets = get("max_fragment_sets", l.maxFragmentSets, 1);
  l.halfOpenPerAddress = get("half_open_per_address", l.halfOpenPerAddress, 1);
  return l;
}

// ---------------------------------------------------------------------------
// Peer, application side

ENetPlusPeer::ENetPlusPeer(ENetPlusHost* owner, std::uint16_t index)
    : host(owner), _nIncomingPeerID(index) {
  psmutex_init(&mutex);
}

ENetPlusPeer::~ENetPlusPeer() { psmutex_uninit(&mutex); }

bool ENetPlusPeer::sendPacket(ENetPlusPacketPtr packet, std::uint32_t gen) {
  PsMutexGuard g(&mutex);
  if (gen != _nGeneration.load() || !packet) return false;
  nInMsgList += packet->dataLength;
  msgList.push_back({ENET_PLUS_PEERMSG_DATA_SEND, std::move(packet)});
  return true;
}

bool ENetPlusPeer::sendPacketHiPri(ENetPlusPacketPtr packet, std::uint32_t gen) {
  PsMutexGuard g(&mutex);
  if (gen != _nGeneration.load() || !packet) return false;
  nInMsgHiPriList += packet->dataLength;
  msgHiPriList.push_back({ENET_PLUS_PEERMSG_DATA_SEND, std::move(packet)});
  return true;
}

ENetPlusPacketPtr ENetPlusPeer::recvPacket(bool* gone, std::uint32_t gen) {
  if (gone) *gone = false;
  PsMutexGuard g(&mutex);
  if (gen != _nGeneration.load() || recvList.empty()) return nullptr;
  ENetPlusPeerMsg m = std::move(recvList.front());
  recvList.pop_front();
  if (m.type == ENET_PLUS_PEERMSG_DISCONNECT) {
    if (gone) *gone = true;
    return nullptr;
  }
  nInRecvList -= m.packet->dataLength;
  return std::move(m.packet);
}

bool ENetPlusPeer::closePeer(std::uint32_t gen) {
  PsMutexGuard g(&mutex);
  if (gen != _nGeneration.load()) return false;
  msgHiPriList.push_back({ENET_PLUS_PEERMSG_DISCONNECT, nullptr});
  return true;
}

std::uint32_t ENetPlusPeer::stateFor(std::uint32_t gen) const {
  if (_nGeneration.load() != gen) return ENET_PLUS_PEER_STATE_DISCONNECTED;
  std::uint32_t s = _nState.load();
  if (_nGeneration.load() != gen) return ENET_PLUS_PEER_STATE_DISCONNECTED;
  return s;
}

std::size_t ENetPlusPeer::receivedCount() {
  PsMutexGuard g(&mutex);
  return recvList.size();
}

ENetPlusAddress ENetPlusPeer::remoteAddress() {
  PsMutexGuard g(&mutex);
  return address;
}

ENetPlusAddress ENetPlusPeer::externalName() {
  PsMutexGuard g(&mutex);
  return externalAddress;
}

ENetPlusAddress ENetPlusPeer::lastExternalName() {
  PsMutexGuard g(&mutex);
  return externalAddress2;
}

void ENetPlusPeer::setRemoteAddress(const ENetPlusAddress& a) {
  PsMutexGuard g(&mutex);
  address = a;
}

void ENetPlusPeer::setExternalNames(const ENetPlusAddress& a, const ENetPlusAddress& second) {
  PsMutexGuard g(&mutex);
  externalAddress = a;
  externalAddress2 = second;
}

// ---------------------------------------------------------------------------
// Host set-up

ENetPlusHost::ENetPlusHost(ENetPlusSeams seams, ENetPlusLimits limits)
    : seams_(std::move(seams)), limits_(limits) {
  if (!seams_.now) seams_.now = ENetPlusDefaultNow;
  if (!seams_.random) seams_.random = ENetPlusDefaultRandom;
  psmutex_init(&connectMutex_);
  psmutex_init(&acceptMutex_);
  for (auto& p : priority_) p = 0x7F7F7F7F;
  now_ = seams_.now();
}

ENetPlusHost::~ENetPlusHost() {
  EnetPlus_Host_Destroy();
  if (fd_ >= 0) close(fd_);
  psmutex_uninit(&connectMutex_);
  psmutex_uninit(&acceptMutex_);
}

int ENetPlusHost::ENetPlus_Host_Create(const ENetPlusAddress& address, int n) {
  if (fd_ >= 0 || n <= 0 || n > 0xFFFF) return -1;
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return -1;
  // Grow the receive buffer step by step; the last size taken stays.
  for (int size = 0; size < 0x40000; size += 16384) {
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
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  bound_.host = sa.sin_addr.s_addr;
  bound_.port = ntohs(sa.sin_port);
  onLoopback_ = (ntohl(bound_.host) >> 24) == 127;
  localSubnets_ = seams_.localSubnets ? seams_.localSubnets() : ENetPlusDefaultLocalSubnets();
  peers_.clear();
  for (int i = 0; i < n; ++i) {
    peers_.push_back(std::make_unique<ENetPlusPeer>(this, static_cast<std::uint16_t>(i)));
  }
  return 0;
}

void ENetPlusHost::EnetPlus_Host_Destroy() {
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

int ENetPlusHost::setPriorityNumber(int queue, std::uint32_t number) {
  if (queue < 0 || queue >= ENET_PLUS_QUEUE_COUNT) return -1;
  priority_[queue] = number;
  return 0;
}

ENetPlusPeer* ENetPlusHost::getFreePeer() {
  int n = static_cast<int>(peers_.size());
  for (int i = 0; i < n; ++i) {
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
    p->_nGeneration++;
    p->_nLastState = ENET_PLUS_PEER_STATE_CONNECTING;
    p->_nState = ENET_PLUS_PEER_STATE_CONNECTING;
    freeCursor_ = (idx + 1) % n;
    return p;
  }
  qeb::diag::Out("getFreePeer - No free peer\n");
  return nullptr;
}

ENetPlusPeer* ENetPlusHost::connectOut(ENetPlusConnectMsg message, std::uint32_t* generation) {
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
    for (int i = 0; i < kDeliveriesPerCycle || p->nInIncoming > limits_.peerReceiveBudget / 2;
         ++i) {
      ENetPlusPacketPtr packet = ENetPlus_Peer_Recv(p);
      if (!packet) break;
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
      p->_nState = ENET_PLUS_PEER_STATE_CONNECTED;
      acceptList_.push_back({p, p->generation(), p->address});
    }
    accepted_.clear();
    for (ENetPlusPeer* p : stunAccepted_) {
      p->_nState = ENET_PLUS_PEER_STATE_CONNECTED;
      stunAcceptList_.push_back({nullptr, 0, p->address});
      stunDone.push_back(p);
    }
    stunAccepted_.clear();
  }
  for (ENetPlusPeer* p : stunDone) ENetPlus_Peer_Reset(p, true);
  // 6. Wait for the socket.
  pollfd pfd{fd_, POLLIN, 0};
  poll(&pfd, 1, 5);
}

void ENetPlusHost::ENetPlus_Host_Service() {
  refreshTime();
  for (int i = 0; i < 4; ++i) {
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
  if (peer->inActiveList) return;
  peer->inActiveList = true;
  active_.push_back(peer);
}

void ENetPlusHost::ENetPlus_Host_Connect(ENetPlusPeer* peer, const ENetPlusAddress& target) {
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
  std::size_t n = BuildRelayConnectFw(cmd, peer->_nIncomingPeerID, relay.host, relay.port,
                                      target.host, target.port);
  ENetPlus_Peer_Queue_OutgoingCommand(peer, cmd, n, nullptr, 0, 0);
  n = BuildConnect(cmd, ENET_PLUS_PROTOCOL_COMMAND_CONNECT, peer->_nIncomingPeerID, true);
  ENetPlus_Peer_Queue_OutgoingCommand(peer, cmd, n, nullptr, 0, 0);
  linkActive(peer);
}

// ---------------------------------------------------------------------------
// Queues of one peer

void ENetPlusHost::ENetPlus_Peer_Queue_OutgoingCommand(ENetPlusPeer* peer,
                                                       const std::uint8_t* command,
                                                       std::size_t commandSize,
                                                       ENetPlusPacketPtr packet,
                                                       std::uint32_t fragmentOffset,
                                                       std::uint32_t fragmentLength) {
  ENetPlusOutgoingCommand oc;
  std::memcpy(oc.command, command, commandSize);
  oc.commandSize = static_cast<std::uint32_t>(commandSize);
  oc.reliableSequenceNumber = oc.channel() == ENET_PLUS_CHANNEL_CONTROL
                                  ? ++peer->connectSequenceNumber
                                  : ++peer->outgoingReliableSequenceNumber;
  PutBE32(oc.command + 8, oc.reliableSequenceNumber);
  oc.fragmentOffset = fragmentOffset;
  oc.fragmentLength = fragmentLength;
  oc.packet = std::move(packet);
  if (fragmentLength) peer->nInOutgoing += fragmentLength;
  peer->outgoingCommands.push_back(std::move(oc));
}

void ENetPlusHost::ENetPlus_Peer_Send(ENetPlusPeer* peer, ENetPlusPacketPtr packet) {
  // Only connected peers send; an empty packet would be ignored by the
  // receiver without an acknowledgement and retransmitted for ever.
  if (peer->_nState.load() != ENET_PLUS_PEER_STATE_CONNECTED || !packet ||
      packet->dataLength == 0) {
    return;
  }
  std::uint8_t cmd[ENET_PLUS_MAX_COMMAND_SIZE];
  std::uint32_t length = packet->dataLength;
  if (length <= ENET_PLUS_FRAGMENT_SIZE) {
    std::size_t n = BuildSendReliable(cmd, length);
    ENetPlus_Peer_Queue_OutgoingCommand(peer, cmd, n, packet, 0, length);
    return;
  }
  std::uint32_t count = (length + ENET_PLUS_FRAGMENT_SIZE - 1) / ENET_PLUS_FRAGMENT_SIZE;
  std::uint32_t start = peer->outgoingReliableSequenceNumber + 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t offset = i * ENET_PLUS_FRAGMENT_SIZE;
    std::uint32_t part = std::min(ENET_PLUS_FRAGMENT_SIZE, length - offset);
    std::size_t n = BuildSendFragment(cmd, start, count, i, length, offset, part);
    ENetPlus_Peer_Queue_OutgoingCommand(peer, cmd, n, packet, offset, part);
  }
}

void ENetPlusHost::fillOutgoingQueue(ENetPlusPeer* peer) {
  std::vector<ENetPlusPacketPtr> taken;
  {
    PsMutexGuard g(&peer->mutex);
    while (!peer->msgHiPriList.empty() &&
           peer->msgHiPriList.front().type != ENET_PLUS_PEERMSG_DISCONNECT) {
      ENetPlusPeerMsg& m = peer->msgHiPriList.front();
      peer->nInMsgHiPriList -= m.packet->dataLength;
      taken.push_back(std::move(m.packet));
      peer->msgHiPriList.pop_front();
    }
    if (!peer->msgList.empty() && peer->nInOutgoing.load() <= ENET_PLUS_MTU) {
      std::uint64_t total = peer->nInOutgoing.load();
      while (!peer->msgList.empty() && total < ENET_PLUS_MTU) {
        ENetPlusPeerMsg& m = peer->msgList.front();
        assert(m.type == ENET_PLUS_PEERMSG_DATA_SEND);
        total += m.packet->dataLength;
        peer->nInMsgList -= m.packet->dataLength;
        taken.push_back(std::move(m.packet));
        peer->msgList.pop_front();
      }
    }
  }
  for (auto& p : taken) ENetPlus_Peer_Send(peer, std::move(p));
}

static std::list<ENetPlusIncomingCommand>::iterator ENetPlusHost_QueueIncoming(
    ENetPlusPeer* peer, ENetPlusIncomingCommand cmd, bool* queued) {
  auto& list = peer->incomingCommands;
  auto it = list.end();
  while (it != list.begin()) {
    auto prev = std::prev(it);
    if (prev->reliableSequenceNumber == cmd.reliableSequenceNumber) {
      *queued = false;
      return list.end();
    }
    if (prev->reliableSequenceNumber < cmd.reliableSequenceNumber) break;
    it = prev;
  }
  *queued = true;
  peer->nInIncoming += cmd.packet ? cmd.packet->dataLength : 0;
  return list.insert(it, std::move(cmd));
}

bool ENetPlusHost::Queue_IncomingCommand(ENetPlusPeer* peer, ENetPlusIncomingCommand cmd) {
  bool queued = false;
  ENetPlusHost_QueueIncoming(peer, std::move(cmd), &queued);
  return true;  // queued, or a duplicate of one that is
}

bool ENetPlusHost::Peer_HasDeliverable(ENetPlusPeer* peer) {
  for (const auto& c : peer->incomingCommands) {
    if (c.reliableSequenceNumber <= peer->incomingReliableSequenceNumber) continue;
    return c.fragmentsRemaining == 0 &&
           c.reliableSequenceNumber == peer->incomingReliableSequenceNumber + 1;
  }
  return false;
}

ENetPlusPacketPtr ENetPlusHost::ENetPlus_Peer_Recv(ENetPlusPeer* peer) {
  auto& list = peer->incomingCommands;
  while (!list.empty()) {
    ENetPlusIncomingCommand& f = list.front();
    if (f.reliableSequenceNumber <= peer->incomingReliableSequenceNumber) {
      peer->nInIncoming -= f.packet ? f.packet->dataLength : 0;
      list.pop_front();
      continue;
    }
    if (f.fragmentsRemaining > 0 ||
        f.reliableSequenceNumber != peer->incomingReliableSequenceNumber + 1) {
      return nullptr;
    }
    peer->incomingReliableSequenceNumber =
        f.number == ENET_PLUS_PROTOCOL_COMMAND_SEND_FRAGMENT
            ? f.reliableSequenceNumber + f.fragmentCount - 1
            : f.reliableSequenceNumber;
    ENetPlusPacketPtr packet = std::move(f.packet);
    peer->nInIncoming -= packet ? packet->dataLength : 0;
    list.pop_front();
    if (packet) return packet;
  }
  return nullptr;
}

void ENetPlusHost::ENetPlus_Peer_Disconnect(ENetPlusPeer* peer) {
  switch (peer->_nState.load()) {
    case ENET_PLUS_PEER_STATE_CONNECTED: {
      std::uint8_t cmd[ENET_PLUS_COMMAND_HEADER_SIZE];
      std::size_t n = BuildBare(cmd, ENET_PLUS_PROTOCOL_COMMAND_DISCONNECT);
      ENetPlus_Peer_Queue_OutgoingCommand(peer, cmd, n, nullptr, 0, 0);
      break;
    }
    case ENET_PLUS_PEER_STATE_DISCONNECTED:
    case ENET_PLUS_PEER_STATE_DISCONNECTING:
    case ENET_PLUS_PEER_STATE_DISCONNECT_ACKING:
    case ENET_PLUS_PEER_STATE_DISCONNECT_DONE:
      break;
    default:
      ENetPlus_Peer_Reset(peer, true);
      break;
  }
}

void ENetPlusHost::notifyDisconnect(ENetPlusPeer* peer) {
  lastEvent_ = {ENET_PLUS_EVENT_TYPE_DISCONNECT, peer};
}

void ENetPlusHost::ENetPlus_Peer_Reset(ENetPlusPeer* peer, bool release) {
  if (release && peer->_fUsed) {
    Trace("%d  %s:%hu closed\n", peer->_nIncomingPeerID, AddrText(peer->address).c_str(),
          peer->address.port);
  }
  peer->outgoingPeerID = ENET_PLUS_PEER_ID_NONE;
  peer->challenge = 0;
  {
    PsMutexGuard g(&peer->mutex);
    peer->address = {};
    peer->externalAddress = {};
    peer->externalAddress2 = {};
  }
  peer->_nState = ENET_PLUS_PEER_STATE_DISCONNECTED;
  peer->halfOpenSince = 0;
  peer->earliestTimeout = 0;
  peer->nInTransit = 0;
  peer->nInOutgoing = 0;
  peer->nInIncoming = 0;
  peer->mtu = ENET_PLUS_MTU;
  peer->stun = 0;
  peer->nCwnd = ENET_PLUS_INITIAL_WINDOW;
  peer->nSsthresh = ENET_PLUS_INITIAL_THRESHOLD;
  peer->nextTimeout = 0;
  peer->lastReceiveTime = 0;
  peer->lastSendTime = 0;
  peer->nRTT = ENET_PLUS_INITIAL_RTT;
  peer->nRTTVariance = 0;
  peer->stateTime = 0;
  peer->connectSequenceNumber = 0;
  peer->outgoingReliableSequenceNumber = 0;
  peer->incomingReliableSequenceNumber = 0;
  peer->outputQueue = 0;
  if (peer->inActiveList) {
    active_.remove(peer);
    peer->inActiveList = false;
  }
  accepted_.remove(peer);
  stunAccepted_.remove(peer);
  peer->inAcceptedList = false;
  peer->acknowledgements.clear();
  peer->incomingCommands.clear();
  peer->outgoingCommands.clear();
  peer->sentReliableCommands.clear();
  if (release) {
    PsMutexGuard g(&peer->mutex);
    peer->_fUsed = 0;
  }
}

// ---------------------------------------------------------------------------
// Step 1: connections that ended

void ENetPlusHost::Dispatch_IncomingCommands() {
  std::vector<ENetPlusPeer*> snapshot(active_.begin(), active_.end());
  for (ENetPlusPeer* p : snapshot) {
    if (!p->inActiveList || p->_nState.load() != ENET_PLUS_PEER_STATE_DISCONNECT_DONE) continue;
    if (Peer_HasDeliverable(p)) continue;
    if (ENetPlusTimeDifference(now_, p->stateTime) > 1000) {
      notifyDisconnect(p);
      ENetPlus_Peer_Reset(p, true);
    }
  }
}

// ---------------------------------------------------------------------------
// Step 2: building and sending datagrams

void ENetPlusHost::beginDatagram() {
  commandCount_ = 0;
  buffers_[0] = {header_, ENET_PLUS_HEADER_SIZE};
  bufferCount_ = 1;
  packetSize_ = ENET_PLUS_HEADER_SIZE;
}

ENetPlusHost::SendResult ENetPlusHost::transmit(const ENetPlusAddress& to,
                                                const ENetPlusBuffer* pieces,
                                                std::size_t count) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = to.host;
  sa.sin_port = htons(to.port);
  iovec iov[ENET_PLUS_MAX_PIECES];
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = pieces[i].data;
    iov[i].iov_len = pieces[i].dataLength;
  }
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  ssize_t r = seams_.sendmsg ? seams_.sendmsg(fd_, &msg, flags) : ::sendmsg(fd_, &msg, flags);
  if (r >= 0) return SendResult::Sent;
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return SendResult::WouldBlock;
  qeb::diag::Err("Error sendmsg packets (%s) to %s:%hu\n", std::strerror(err),
               AddrText(to).c_str(), to.port);
  for (std::size_t i = 0; i < count; ++i) {
    qeb::diag::Err("  piece %zu: %u bytes\n", i, pieces[i].dataLength);
  }
  return SendResult::Error;
}

std::uint32_t ENetPlusHost::Send_Reliable_OutgoingCommands(ENetPlusPeer* peer) {
  std::uint32_t added = 0;
  auto& out = peer->outgoingCommands;
  auto& sent = peer->sentReliableCommands;
  auto it = out.begin();
  while (it != out.end()) {
    ENetPlusOutgoingCommand& oc = *it;
    if (oc.number() == ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT_FW) {
      // Travels alone, straight to the relay, and is never acknowledged.
      std::uint8_t hdr[ENET_PLUS_HEADER_SIZE];
      DatagramHeader h;
      h.peerId = peer->outgoingPeerID;
      h.commandCount = 1;
      h.sentTime = now_;
      h.challenge = peer->challenge;
      WriteDatagramHeader(hdr, h);
      PutBE32(oc.command + 4, oc.commandSize);
      ENetPlusBuffer pieces[2] = {{hdr, ENET_PLUS_HEADER_SIZE}, {oc.command, oc.commandSize}};
      ENetPlusAddress relay{GetAddr(oc.command + 44), GetBE16(oc.command + 48)};
      transmit(relay, pieces, 2);
      it = out.erase(it);
      continue;
    }
    if (oc.number() == ENET_PLUS_PROTOCOL_COMMAND_DISCONNECT &&
        peer->_nState.load() == ENET_PLUS_PEER_STATE_CONNECTED) {
      peer->_nState = ENET_PLUS_PEER_STATE_DISCONNECTING;
    }
    std::size_t piecesNeeded = oc.fragmentLength ? 2 : 1;
    if (commandCount_ >= ENET_PLUS_MAX_COMMANDS ||
        bufferCount_ + piecesNeeded > ENET_PLUS_MAX_PIECES) {
      break;
    }
    std::size_t room = peer->mtu > packetSize_ ? peer->mtu - packetSize_ : 0;
    if (room < oc.commandSize) break;
    if (oc.fragmentLength && room < oc.commandSize + oc.fragmentLength) break;
    if (std::uint64_t(peer->nInTransit.load()) + oc.fragmentLength > peer->nCwnd.load()) break;
    if (oc.roundTripTimeout == 0) {
      oc.roundTripTimeout = ENetPlus_Initial_RTO(peer->nRTT, peer->nRTTVariance);
      oc.roundTripTimeoutLimit = oc.roundTripTimeout * 32;
    }
    oc.sentTime = now_;
    if (sent.empty()) peer->nextTimeout = now_ + oc.roundTripTimeout;
    std::uint8_t* slot = commands_[commandCount_++];
    std::memcpy(slot, oc.command, oc.commandSize);
    PutBE32(slot + 4, oc.commandSize + oc.fragmentLength);
    buffers_[bufferCount_++] = {slot, oc.commandSize};
    packetSize_ += oc.commandSize;
    if (oc.fragmentLength) {
      buffers_[bufferCount_++] = {oc.packet->data.get() + oc.fragmentOffset, oc.fragmentLength};
      packetSize_ += oc.fragmentLength;
      peer->nInTransit += oc.fragmentLength;
      peer->nInOutgoing -= oc.fragmentLength;
      added += oc.fragmentLength;
    }
    Trace(">> %s seq %u len %u\n", CommandName(oc.number()), oc.reliableSequenceNumber,
          oc.commandSize + oc.fragmentLength);
    // Sent list ordered by time-out.
    std::uint32_t due = oc.sentTime + oc.roundTripTimeout;
    auto pos = sent.begin();
    while (pos != sent.end() && ENetPlusTimeEarlier(pos->sentTime + pos->roundTripTimeout, due)) {
      ++pos;
    }
    auto next = std::next(it);
    sent.splice(pos, out, it);
    it = next;
  }
  return added;
}

int ENetPlusHost::ENetPlus_Protocol_CheckTimeouts(ENetPlusPeer* peer) {
  auto& sent = peer->sentReliableCommands;
  auto& out = peer->outgoingCommands;
  auto it = sent.begin();
  while (it != sent.end()) {
    ENetPlusOutgoingCommand& oc = *it;
    if (ENetPlusTimeDifference(now_, oc.sentTime) < oc.roundTripTimeout) {
      ++it;
      continue;
    }
    if (peer->earliestTimeout == 0 || ENetPlusTimeEarlier(oc.sentTime, peer->earliestTimeout)) {
      peer->earliestTimeout = oc.sentTime;
    }
    if (peer->earliestTimeout != 0) {
      std::uint32_t waited = ENetPlusTimeDifference(now_, peer->earliestTimeout);
      if (waited >= 30000 ||
          (oc.roundTripTimeout >= oc.roundTripTimeoutLimit && waited >= 5000)) {
        notifyDisconnect(peer);
        ENetPlus_Peer_Reset(peer, true);
        return 1;
      }
    }
    peer->nInTransit -= oc.fragmentLength;
    peer->nInOutgoing += oc.fragmentLength;
    oc.roundTripTimeout *= 2;
    std::uint32_t window = peer->nCwnd.load();
    ENetPlus_Window_Timeout(&window, &peer->nSsthresh, peer->mtu);
    peer->nCwnd = window;
    g_nRxtPacket++;
    oc.retransmitted = true;
    auto pos = std::find_if(out.begin(), out.end(), [&](const ENetPlusOutgoingCommand& o) {
      return o.reliableSequenceNumber > oc.reliableSequenceNumber;
    });
    if (pos == out.end()) pos = out.begin();
    auto next = std::next(it);
    out.splice(pos, sent, it);
    it = next;
    if (!sent.empty()) {
      peer->nextTimeout = sent.front().sentTime + sent.front().roundTripTimeout;
    }
  }
  return 0;
}

void ENetPlusHost::Send_OutgoingCommands() {
  for (int sweep = 0; sweep < 100 && !active_.empty(); ++sweep) {
    if (keepLength_ > 0) {
      ENetPlusBuffer kept{keep_, static_cast<std::uint32_t>(keepLength_)};
      SendResult r = transmit(keepDest_, &kept, 1);
      if (r == SendResult::WouldBlock) return;
      keepLength_ = 0;
      if (r == SendResult::Error) return;
    }
    bool sentDatagram = false;
    bool blocked = false;
    std::uint32_t dataSent = 0;
    std::vector<ENetPlusPeer*> senders;
    std::vector<ENetPlusPeer*> snapshot(active_.begin(), active_.end());
    for (ENetPlusPeer* peer : snapshot) {
      if (!peer->inActiveList) continue;
      if (budget_[peer->outputQueue.load() % ENET_PLUS_QUEUE_COUNT] <= 0) continue;
      std::uint32_t state = peer->_nState.load();
      if (state == ENET_PLUS_PEER_STATE_DISCONNECTED ||
          state == ENET_PLUS_PEER_STATE_DISCONNECT_DONE) {
        continue;
      }
      beginDatagram();
      for (int n = 0; n < 8 && !peer->acknowledgements.empty() &&
                      commandCount_ < ENET_PLUS_MAX_COMMANDS &&
                      bufferCount_ < ENET_PLUS_MAX_PIECES &&
                      packetSize_ + ENET_PLUS_ACK_SIZE <= peer->mtu;
           ++n) {
        const ENetPlusAcknowledgement& a = peer->acknowledgements.front();
        std::uint8_t* slot = commands_[commandCount_++];
        BuildAck(slot, a.command[1], GetBE32(a.command + 8), a.sentTime);
        buffers_[bufferCount_++] = {slot, ENET_PLUS_ACK_SIZE};
        packetSize_ += ENET_PLUS_ACK_SIZE;
        if (a.command[0] == ENET_PLUS_PROTOCOL_COMMAND_DISCONNECT) {
          peer->_nState = ENET_PLUS_PEER_STATE_DISCONNECT_DONE;
          peer->stateTime = now_;
        }
        peer->acknowledgements.pop_front();
      }
      if (commandCount_ <= 31 && !peer->sentReliableCommands.empty() &&
          ENetPlusTimeNotEarlier(now_, peer->nextTimeout)) {
        if (ENetPlus_Protocol_CheckTimeouts(peer) == 1) continue;
      }
      fillOutgoingQueue(peer);
      if (!peer->outgoingCommands.empty()) {
        std::uint32_t added = Send_Reliable_OutgoingCommands(peer);
        budget_[peer->outputQueue.load() % ENET_PLUS_QUEUE_COUNT] -=
            static_cast<std::int32_t>(added);
        dataSent += added;
      } else if (peer->sentReliableCommands.empty() &&
                 ENetPlusTimeNotEarlier(now_, peer->lastReceiveTime + 5000) &&
                 packetSize_ + ENET_PLUS_COMMAND_HEADER_SIZE <= peer->mtu && !peer->stun) {
        std::uint8_t cmd[ENET_PLUS_COMMAND_HEADER_SIZE];
        std::size_t n = BuildBare(cmd, ENET_PLUS_PROTOCOL_COMMAND_PING);
        ENetPlus_Peer_Queue_OutgoingCommand(peer, cmd, n, nullptr, 0, 0);
      }
      if (commandCount_ == 0) continue;
      DatagramHeader h;
      h.peerId = peer->outgoingPeerID;
      h.commandCount = static_cast<std::uint8_t>(commandCount_);
      h.sentTime = now_;
      h.challenge = peer->challenge;
      WriteDatagramHeader(header_, h);
      SendResult r = transmit(peer->address, buffers_, bufferCount_);
      if (r == SendResult::Sent) {
        peer->lastSendTime = now_;
        senders.push_back(peer);
        sentDatagram = true;
        continue;
      }
      if (r == SendResult::WouldBlock) {
        // Keep it for the next sweep, unless it could never fit.
        if (packetSize_ < sizeof keep_) {
          std::size_t pos = 0;
          for (std::size_t i = 0; i < bufferCount_; ++i) {
            std::memcpy(keep_ + pos, buffers_[i].data, buffers_[i].dataLength);
            pos += buffers_[i].dataLength;
          }
          keepLength_ = pos;
          keepDest_ = peer->address;
        }
        blocked = true;
        break;
      }
      // Any other error loses this datagram only; the other peers go on.
    }
    if (!senders.empty()) {
      std::list<ENetPlusPeer*> order;
      for (ENetPlusPeer* p : active_) {
        if (std::find(senders.begin(), senders.end(), p) == senders.end()) order.push_back(p);
      }
      for (auto r = senders.rbegin(); r != senders.rend(); ++r) {
        if ((*r)->inActiveList) order.push_back(*r);
      }
      active_.swap(order);
    }
    if (dataSent == 0) {
      for (int q = 0; q < ENET_PLUS_QUEUE_COUNT; ++q) {
        budget_[q] = static_cast<std::int32_t>(priority_[q] * 1500u);
      }
    }
    if (blocked || !sentDatagram) break;
  }
}

// ---------------------------------------------------------------------------
// Step 3: receiving

void ENetPlusHost::Receive_IncomingCommands() {
  for (int i = 0; i < 100; ++i) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t r = recvfrom(fd_, receiveBuffer_, sizeof receiveBuffer_, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&sa), &len);
    if (r < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        qeb::diag::Err("Error recvmsg packets (%s)\n", std::strerror(errno));
      }
      return;
    }
    if (sa.sin_family != AF_INET) continue;
    Handle_IncomingCommands(receiveBuffer_, static_cast<std::size_t>(r),
                            {sa.sin_addr.s_addr, ntohs(sa.sin_port)});
  }
}

void ENetPlusHost::Handle_IncomingCommands(const std::uint8_t* data, std::size_t length,
                                           const ENetPlusAddress& from) {
  DatagramView dg;
  if (!ParseDatagram(data, length, &dg)) return;
  ENetPlusPeer* peer = nullptr;
  if (dg.header.peerId != ENET_PLUS_PEER_ID_NONE) {
    if (dg.header.peerId >= peers_.size()) return;
    peer = peers_[dg.header.peerId].get();
    if (peer->_nState.load() == ENET_PLUS_PEER_STATE_DISCONNECTED ||
        peer->address.host != from.host || peer->challenge != dg.header.challenge) {
      return;
    }
    if (peer->address.port != from.port) peer->setRemoteAddress(from);
  }
  for (const CommandView& c : dg.commands) {
    bool connectKind = c.number == ENET_PLUS_PROTOCOL_COMMAND_CONNECT ||
                       c.number == ENET_PLUS_PROTOCOL_COMMAND_STUN_CONNECT ||
                       c.number == ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT ||
                       c.number == ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT_FW;
    if (!peer && !connectKind) break;
    if (!CommandLongEnough(c)) continue;
    Trace("<< %s seq %u len %u\n", CommandName(c.number), c.sequence, c.length);
    bool taken = true;  // false: no room, leave it unacknowledged
    switch (c.number) {
      case ENET_PLUS_PROTOCOL_COMMAND_ACKNOWLEDGE:
        if (peer->stun) {
          Trace("ACK stun.\n");
          ENetPlus_Peer_Reset(peer, true);
        } else {
          Handle_Acknowledge(peer, c);
        }
        break;
      case ENET_PLUS_PROTOCOL_COMMAND_CONNECT:
        if (ENetPlusPeer* p = ENetPlus_Protocol_Handle_Connect(c, from, dg.header.challenge)) {
          peer = p;
        }
        break;
      case ENET_PLUS_PROTOCOL_COMMAND_STUN_CONNECT:
        if (ENetPlusPeer* p = Handle_StunConnect(c, from, dg.header.challenge)) peer = p;
        break;
      case ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT: {
        RelayConnectBody body;
        if (!ReadRelayConnect(c, &body)) break;
        // Only a request that came through the relay it names is answered:
        // a request sent straight to us must not make us send VERIFY
        // datagrams to whatever address it names.
        if (from.host != body.relayAddr || from.port != body.relayPort) break;
        ENetPlusAddress requester{body.requesterAddr, body.requesterPort};
        if (!AddressAllowed(requester)) break;
        if (ENetPlusPeer* p = ENetPlus_Protocol_Handle_Connect(c, requester, dg.header.challenge)) {
          peer = p;
        }
        break;
      }
      case ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT_FW:
        Handle_RelayForward(dg.header, c, from);
        break;
      case ENET_PLUS_PROTOCOL_COMMAND_VERIFY_CONNECT:
        Handle_VerifyConnect(peer, c);
        break;
      case ENET_PLUS_PROTOCOL_COMMAND_DISCONNECT:
        Handle_Disconnect(peer, c);
        break;
      case ENET_PLUS_PROTOCOL_COMMAND_SEND_RELIABLE: {
        SendReliableBody body;
        if (!ReadSendReliable(c, &body)) break;
        if (c.sequence <= peer->incomingReliableSequenceNumber) break;  // delivered already
        if (!HasRoomFor(peer, c.sequence, body.dataLength)) {
          // A repeat of one we hold is acknowledged again; anything new waits.
          taken = std::any_of(peer->incomingCommands.begin(), peer->incomingCommands.end(),
                              [&](const ENetPlusIncomingCommand& ic) {
                                return ic.reliableSequenceNumber == c.sequence;
                              });
          break;
        }
        ENetPlusIncomingCommand ic;
        ic.reliableSequenceNumber = c.sequence;
        ic.number = c.number;
        ic.packet = std::make_shared<ENetPlusPacket>(body.data, body.dataLength);
        taken = Queue_IncomingCommand(peer, std::move(ic));
        break;
      }
      case ENET_PLUS_PROTOCOL_COMMAND_SEND_FRAGMENT:
        taken = Handle_SendFragment(peer, c);
        break;
      default:  // PING and unknown numbers: only the acknowledgement
        break;
    }
    if (!peer) continue;
    std::uint32_t state = peer->_nState.load();
    if (state == ENET_PLUS_PEER_STATE_DISCONNECTED) break;  // reset by this command
    if (!taken) continue;
    if (!(c.flags & ENET_PLUS_COMMAND_FLAG_ACKNOWLEDGE)) continue;
    if (state == ENET_PLUS_PEER_STATE_DISCONNECTING) continue;
    if (state == ENET_PLUS_PEER_STATE_DISCONNECT_ACKING &&
        c.number != ENET_PLUS_PROTOCOL_COMMAND_DISCONNECT) {
      continue;
    }
    // A sender that outruns our acknowledgements gets some of them later,
    // through its retransmissions, rather than an ever longer list here.
    if (peer->acknowledgements.size() >= ENET_PLUS_MAX_PENDING_ACKS) continue;
    ENetPlusAcknowledgement a;
    std::memcpy(a.command, c.data, ENET_PLUS_COMMAND_HEADER_SIZE);
    a.sentTime = dg.header.sentTime;
    peer->acknowledgements.push_back(a);
  }
}

bool ENetPlusHost::AddressAllowed(const ENetPlusAddress& a) const {
  return ENetPlus_Address_Allowed(a, onLoopback_, localSubnets_);
}

bool ENetPlusHost::HasRoomFor(const ENetPlusPeer* peer, std::uint32_t sequence,
                              std::uint64_t bytes) const {
  // Packets delivered but not taken count against the budget while nobody
  // can take them (the handshake is not finished, so no application holds
  // the peer). Afterwards the application reads them; a generous cap only
  // catches one that stopped reading.
  const std::uint32_t state = peer->_nState.load();
  const bool handedOver = state != ENET_PLUS_PEER_STATE_ACCEPTING && state != kAcceptedState;
  const std::uint64_t budget = limits_.peerReceiveBudget;
  const std::uint64_t delivered = peer->nInRecvList.load();
  const std::uint64_t deliveredCap =
      handedOver ? budget * ENET_PLUS_RECEIVED_LIST_FACTOR : budget;
  std::uint64_t held = std::uint64_t{peer->nInIncoming} +
                       (peer->incomingCommands.size() + 1) * ENET_PLUS_INCOMING_COMMAND_CHARGE;
  if (!handedOver) held += delivered;
  if (delivered + bytes > deliveredCap) return false;
  // The packet delivery waits for is taken even over the budget: refusing
  // it could stall a peer whose budget is full of packets that come after
  // it.
  return held + bytes <= budget || sequence == peer->incomingReliableSequenceNumber + 1;
}

ENetPlusPeer* ENetPlusHost::oldestHalfOpen(std::uint32_t host) {
  ENetPlusPeer* oldest = nullptr;
  for (auto& slot : peers_) {
    ENetPlusPeer* p = slot.get();
    if (p->_nState.load() != ENET_PLUS_PEER_STATE_ACCEPTING) continue;
    if (host != 0 && p->address.host != host) continue;
    if (!oldest || ENetPlusTimeEarlier(p->halfOpenSince, oldest->halfOpenSince)) oldest = p;
  }
  return oldest;
}

ENetPlusPeer* ENetPlusHost::claimInboundSlot(const CommandView& c, const ENetPlusAddress& from,
                                             std::uint32_t challenge, int state) {
  ConnectBody body;
  if (!ReadConnect(c, &body)) return nullptr;
  std::uint32_t openFromThere = 0;
  bool anyFree = false;
  for (auto& slot : peers_) {
    ENetPlusPeer* p = slot.get();
    if (!p->_fUsed) {
      anyFree = true;
      continue;
    }
    if (p->address == from && p->challenge == challenge) return nullptr;
    if (p->_nState.load() == ENET_PLUS_PEER_STATE_ACCEPTING && p->address.host == from.host) {
      ++openFromThere;
    }
  }
  // One address may not hold more than its share of handshakes: a flood of
  // CONNECTs with fresh challenges would otherwise take every slot.
  if (openFromThere >= limits_.halfOpenPerAddress) return nullptr;
  if (!anyFree) {
    // Give up the handshake that has waited longest rather than refuse a
    // newcomer: a real peer answers its VERIFY within a round trip.
    ENetPlusPeer* victim = oldestHalfOpen(0);
    if (!victim) {
      getFreePeer();  // prints that no slot is free
      return nullptr;
    }
    Trace("%d  reclaimed from %s\n", victim->_nIncomingPeerID, AddrText(victim->address).c_str());
    ENetPlus_Peer_Reset(victim, true);
  }
  ENetPlusPeer* peer = getFreePeer();
  if (!peer) return nullptr;
  peer->_nState = state;
  peer->challenge = challenge;
  peer->setRemoteAddress(from);
  peer->outgoingPeerID = body.senderSlot;
  peer->halfOpenSince = now_;
  return peer;
}

ENetPlusPeer* ENetPlusHost::ENetPlus_Protocol_Handle_Connect(const CommandView& c,
                                                             const ENetPlusAddress& from,
                                                             std::uint32_t challenge) {
  ENetPlusPeer* peer = claimInboundSlot(c, from, challenge, ENET_PLUS_PEER_STATE_ACCEPTING);
  if (!peer) return nullptr;
  std::uint8_t cmd[ENET_PLUS_MAX_COMMAND_SIZE];
  std::size_t n = BuildVerify(cmd, peer->_nIncomingPeerID, c.data, from.host, from.port);
  ENetPlus_Peer_Queue_OutgoingCommand(peer, cmd, n, nullptr, 0, 0);
  linkActive(peer);
  return peer;
}

ENetPlusPeer* ENetPlusHost::Handle_StunConnect(const CommandView& c, const ENetPlusAddress& from,
                                               std::uint32_t challenge) {
  ENetPlusPeer* peer = claimInboundSlot(c, from, challenge, kStunAcceptedState);
  if (!peer) return nullptr;
  stunAccepted_.push_back(peer);
  return peer;
}

void ENetPlusHost::Handle_VerifyConnect(ENetPlusPeer* peer, const CommandView& c) {
  VerifyBody body;
  if (!ReadVerify(c, &body)) return;
  if (peer->_nState.load() != ENET_PLUS_PEER_STATE_CONNECTING) return;
  peer->_nState = ENET_PLUS_PEER_STATE_CONNECTED;
  peer->_nLastState = ENET_PLUS_PEER_STATE_CONNECTED;
  peer->outgoingPeerID = body.senderSlot;
  const ENetPlusAddress external{body.externalAddr, body.externalPort};
  peer->setExternalNames(external, external);
  // The VERIFY stands for the acknowledgement of our CONNECT.
  peer->acknowledgements.clear();
  peer->incomingCommands.clear();
  peer->outgoingCommands.clear();
  peer->sentReliableCommands.clear();
  peer->nInTransit = 0;
  peer->nInOutgoing = 0;
  peer->nInIncoming = 0;
  lastEvent_ = {ENET_PLUS_EVENT_TYPE_CONNECT, peer};
}

void ENetPlusHost::Handle_Acknowledge(ENetPlusPeer* peer, const CommandView& c) {
  AckBody body;
  if (!ReadAck(c, &body)) return;
  const std::uint32_t seq = body.receivedSequence;
  const std::uint32_t sentTime = body.receivedSentTime;
  if (static_cast<std::uint32_t>(now_ - sentTime) >= ENET_PLUS_TIME_OVERFLOW) return;
  auto match = [&](const ENetPlusOutgoingCommand& o) {
    return o.reliableSequenceNumber == seq && o.channel() == c.channel;
  };
  std::uint8_t number;
  auto& sent = peer->sentReliableCommands;
  auto it = std::find_if(sent.begin(), sent.end(), match);
  if (it != sent.end()) {
    number = it->number();
    peer->nInTransit -= it->fragmentLength;
    sent.erase(it);
    if (!sent.empty()) peer->nextTimeout = sent.front().sentTime + sent.front().roundTripTimeout;
  } else {
    auto& out = peer->outgoingCommands;
    auto o = std::find_if(out.begin(), out.end(), match);
    if (o == out.end()) return;
    number = o->number();
    peer->nInOutgoing -= o->fragmentLength;
    out.erase(o);
  }
  peer->earliestTimeout = 0;
  peer->lastReceiveTime = now_;
  ENetPlus_Update_RTT(&peer->nRTT, &peer->nRTTVariance, ENetPlusTimeDifference(now_, sentTime));
  std::uint32_t window = peer->nCwnd.load();
  ENetPlus_Window_Acknowledged(&window, peer->nSsthresh, peer->mtu);
  peer->nCwnd = window;
  std::uint32_t state = peer->_nState.load();
  if (number == ENET_PLUS_PROTOCOL_COMMAND_VERIFY_CONNECT &&
      state == ENET_PLUS_PEER_STATE_ACCEPTING) {
    peer->_nState = kAcceptedState;
    if (!peer->inAcceptedList) {
      peer->inAcceptedList = true;
      accepted_.push_back(peer);
    }
  } else if (number == ENET_PLUS_PROTOCOL_COMMAND_DISCONNECT &&
             state == ENET_PLUS_PEER_STATE_DISCONNECTING) {
    notifyDisconnect(peer);
    ENetPlus_Peer_Reset(peer, true);
  }
}

bool ENetPlusHost::Handle_SendFragment(ENetPlusPeer* peer, const CommandView& c) {
  SendFragmentBody f;
  if (!ReadSendFragment(c, &f)) return true;
  // Fragments that overtake the acknowledgement of our VERIFY (states 2 and
  // 136) are as good as those of a connected peer.
  std::uint32_t state = peer->_nState.load();
  if (state != ENET_PLUS_PEER_STATE_CONNECTED && state != ENET_PLUS_PEER_STATE_ACCEPTING &&
      state != kAcceptedState) {
    return true;
  }
  if (f.fragmentOffset >= f.totalLength ||
      std::uint64_t(f.fragmentOffset) + f.dataLength > f.totalLength ||
      f.fragmentNumber >= f.fragmentCount ||
      f.startSequence <= peer->incomingReliableSequenceNumber) {
    return true;
  }
  // The block is sized from the wire: refuse what no peer of ours sends.
  if (f.totalLength > ENET_PLUS_MAX_FRAGMENT_TOTAL || f.fragmentCount > ENET_PLUS_MAX_FRAGMENT_COUNT) {
    return true;
  }
  auto& list = peer->incomingCommands;
  ENetPlusIncomingCommand* ic = nullptr;
  std::uint32_t unfinished = 0;
  for (auto r = list.rbegin(); r != list.rend(); ++r) {
    if (r->number != ENET_PLUS_PROTOCOL_COMMAND_SEND_FRAGMENT) continue;
    if (r->reliableSequenceNumber == f.startSequence) {
      ic = &*r;
      break;
    }
    if (r->fragmentsRemaining > 0) ++unfinished;
  }
  if (!ic) {
    // A new set takes its whole block at once: it must fit the budget, and
    // only so many sets may be open.
    const bool next = f.startSequence == peer->incomingReliableSequenceNumber + 1;
    if (!next) {
      for (const auto& other : list) {
        if (other.number == ENET_PLUS_PROTOCOL_COMMAND_SEND_FRAGMENT &&
            other.fragmentsRemaining > 0 && other.reliableSequenceNumber > f.startSequence) {
          ++unfinished;
        }
      }
      if (unfinished >= limits_.maxFragmentSets) return false;
    }
    const std::uint32_t bitmapBytes = (f.fragmentCount + 31) / 32 * 4;
    if (!HasRoomFor(peer, f.startSequence, std::uint64_t{f.totalLength} + bitmapBytes)) {
      return false;
    }
    ENetPlusIncomingCommand nc;
    nc.reliableSequenceNumber = f.startSequence;
    nc.number = ENET_PLUS_PROTOCOL_COMMAND_SEND_FRAGMENT;
    nc.fragmentCount = f.fragmentCount;
    nc.fragmentsRemaining = f.fragmentCount;
    nc.fragments.assign((f.fragmentCount + 31) / 32, 0);
    nc.totalLength = f.totalLength;
    nc.packet = std::make_shared<ENetPlusPacket>(nullptr, f.totalLength);
    bool queued = false;
    auto it = ENetPlusHost_QueueIncoming(peer, std::move(nc), &queued);
    if (!queued) return true;
    ic = &*it;
  } else if (ic->totalLength != f.totalLength || ic->fragmentCount != f.fragmentCount) {
    return true;
  }
  std::uint32_t bit = 1u << (f.fragmentNumber % 32);
  if (ic->fragments[f.fragmentNumber / 32] & bit) return true;
  ic->fragments[f.fragmentNumber / 32] |= bit;
  ic->fragmentsRemaining--;
  std::memcpy(ic->packet->data.get() + f.fragmentOffset, f.data, f.dataLength);
  return true;
}

void ENetPlusHost::Handle_Disconnect(ENetPlusPeer* peer, const CommandView& c) {
  if (peer->_nState.load() != ENET_PLUS_PEER_STATE_CONNECTED) {
    notifyDisconnect(peer);
    ENetPlus_Peer_Reset(peer, true);
  } else if (!(c.flags & ENET_PLUS_COMMAND_FLAG_ACKNOWLEDGE)) {
    peer->_nState = ENET_PLUS_PEER_STATE_DISCONNECT_DONE;
    peer->stateTime = now_;
  } else {
    peer->_nState = ENET_PLUS_PEER_STATE_DISCONNECT_ACKING;
  }
}

void ENetPlusHost::Handle_RelayForward(const DatagramHeader& h, const CommandView& c,
                                       const ENetPlusAddress& from) {
  RelayConnectBody body;
  if (!ReadRelayConnect(c, &body)) return;
  ENetPlusAddress target{body.targetAddr, body.targetPort};
  if (!AddressAllowed(target) || !AddressAllowed(from)) return;
  std::uint8_t out[ENET_PLUS_HEADER_SIZE + ENET_PLUS_RELAY_CONNECT_SIZE];
  DatagramHeader fh = h;
  fh.flags = 0;
  fh.commandCount = 1;
  WriteDatagramHeader(out, fh);
  BuildRelayConnectForward(out + ENET_PLUS_HEADER_SIZE, c, from.host, from.port);
  ENetPlusBuffer piece{out, sizeof out};
  transmit(target, &piece, 1);
}
