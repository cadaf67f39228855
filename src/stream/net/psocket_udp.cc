/*
 * NetPeerUdp gives the same peer interface as NetPeerTcp over an ENetPlusHost that the manager
 * shares among its UDP sockets. Each object refers to a host peer slot plus the generation the
 * slot had when taken, and passes that generation to the peer calls that send, receive, close and
 * report state, so a slot reused by a later connection reads as gone for this one. Sending
 * encrypts into a packet the peer queues; receiving pulls packets from the peer and decrypts them.
 * A listener's accept_aux moves new host peers into the manager's pending list, checkFirstMsg
 * decrypts each one's first packet and files it in the accept queue, and accept hands the socket
 * out by application key.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "stream/net/network_mng.h"
#include "stream/net/psocket.h"
#include "base/diag.h"

using qeb::net::DecryptStatus;
using qeb::net::kWorkBufferSize;

namespace {

bool ToAddress(const sockaddr* sa, socklen_t len, ENetPlusAddress* out) {
  // Only IPv4 addresses convert; the port is stored in host byte order.
  if (!sa || len < static_cast<socklen_t>(sizeof(sockaddr_in)) || sa->sa_family != AF_INET) {
    return false;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  out->host = in->sin_addr.s_addr;
  out->port = ntohs(in->sin_port);
  return true;
}

int FromAddress(const ENetPlusAddress& a, sockaddr* sa, socklen_t* len) {
  // The caller's buffer must hold a sockaddr_in; on success *len is set to its size.
  if (!sa || !len || *len < static_cast<socklen_t>(sizeof(sockaddr_in))) return -1;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = a.host;
  in.sin_port = htons(a.port);
  std::memcpy(sa, &in, sizeof in);
  *len = sizeof in;
  return 0;
}

}  // namespace

NetPeerUdp::NetPeerUdp() { m_type = NET_PEER_TYPE_UDP; }

NetPeerUdp::NetPeerUdp(NetWorkMng* manager, ENetPlusHost* host, ENetPlusPeer* peer,
                       std::uint32_t generation, std::int64_t acceptTime)
    : m_generation(generation) {
  m_type = NET_PEER_TYPE_UDP;
  m_pMng = manager;
  m_pHost = host;
  m_pPeer = peer;
  m_acceptTime = acceptTime;
}

NetPeerUdp::~NetPeerUdp() {
  // Releases the held messages and the peer slot before the listener registration is dropped.
  NetPeerUdp::close();
  if (m_pMng && m_pMng->udpListener() == this) m_pMng->setUdpListener(nullptr);
}

std::uint32_t NetPeerUdp::peerState() const {
  // Without a slot the socket reads as disconnected; otherwise the slot answers for the recorded
  // generation.
  return m_pPeer ? m_pPeer->stateFor(m_generation) : ENET_PLUS_PEER_STATE_DISCONNECTED;
}

NetPeerTcp* NetPeerUdp::socket(NetWorkMng* manager, int, int, int) {
  m_pMng = manager;
  // The host comes from the manager; domain, type and protocol are ignored.
  m_pHost = manager ? manager->host() : nullptr;
  return this;
}

int NetPeerUdp::bind(const sockaddr*, socklen_t) {
  // The host's socket is bound already; this only registers the listener.
  if (!m_pMng || !m_pHost) return -1;
  m_pMng->setUdpListener(this);
  return 0;
}

int NetPeerUdp::listen(int) {
  // Only sets the flag; nothing else is started here.
  m_listening = 1;
  return 0;
}

NetPeerTcp* NetPeerUdp::accept(std::uint32_t appId, std::uint32_t instId, sockaddr* address,
                               socklen_t* length) {
  if (!m_pMng) return nullptr;
  NetPeerTcp* s = m_pMng->acceptApp(NetAppKey(appId, instId), NET_ACCEPT_UDP);
  if (s && address && length) s->getpeername(address, length);
  return s;
}

int NetPeerUdp::connectKind(int kind, const sockaddr* target, socklen_t targetLength,
                            const sockaddr* relay, socklen_t relayLength) {
  // Only a socket with a host and no peer yet can connect, so a second connect fails.
  if (!m_pHost || m_pPeer) return -1;
  ENetPlusConnectMsg m;
  m.kind = kind;
  if (!ToAddress(target, targetLength, &m.target)) return -1;
  // A relay address is required only for a relay connection.
  if (kind == ENET_PLUS_CONNECT_RELAY && !ToAddress(relay, relayLength, &m.relay)) return -1;
  std::uint32_t gen = 0;
  // The host returns the slot and its generation, stored together so later calls address that
  // connection.
  ENetPlusPeer* p = m_pHost->connectOut(m, &gen);
  if (!p) return -1;
  m_pPeer = p;
  m_generation = gen;
  return 0;
}

int NetPeerUdp::connect(const sockaddr* address, socklen_t length, int) {
  return connectKind(ENET_PLUS_CONNECT_NORMAL, address, length, nullptr, 0);
}

int NetPeerUdp::connect_relay(const sockaddr* target, socklen_t targetLength,
                              const sockaddr* relay, socklen_t relayLength) {
  return connectKind(ENET_PLUS_CONNECT_RELAY, target, targetLength, relay, relayLength);
}

int NetPeerUdp::stun_connect(const sockaddr* address, socklen_t length) {
  return connectKind(ENET_PLUS_CONNECT_STUN, address, length, nullptr, 0);
}

int NetPeerUdp::close() {
  // The raw and held first messages are dropped even when there is no peer; -1 then reports
  // nothing to close.
  m_rawFirst.reset();
  releaseHeld();
  if (!m_pMng || !m_pPeer) return -1;
  // Passing the generation keeps a slot already reused by another connection from being closed.
  m_pPeer->closePeer(m_generation);
  m_pPeer = nullptr;
  return 0;
}

int NetPeerUdp::getpeername(sockaddr* address, socklen_t* length) {
  // No address while the slot is missing or disconnected for this generation.
  if (!m_pPeer || peerState() == ENET_PLUS_PEER_STATE_DISCONNECTED) return -1;
  return FromAddress(m_pPeer->remoteAddress(), address, length);
}

int NetPeerUdp::getsockname(sockaddr* address, socklen_t* length) {
  if (!m_pHost) return -1;
  return FromAddress(m_pHost->boundAddress(), address, length);
}

int NetPeerUdp::getlastexternalname(sockaddr* address, socklen_t* length) {
  // External names are read only while the slot still belongs to this generation.
  if (!m_pPeer || m_pPeer->generation() != m_generation) return -1;
  return FromAddress(m_pPeer->lastExternalName(), address, length);
}

int NetPeerUdp::getexternalname(sockaddr* address, socklen_t* length) {
  if (!m_pPeer || m_pPeer->generation() != m_generation) return -1;
  return FromAddress(m_pPeer->externalName(), address, length);
}

// Does nothing and reports success.
int NetPeerUdp::shutdown(int) { return 0; }

int NetPeerUdp::sendable() {
  if (!m_pPeer || peerState() != ENET_PLUS_PEER_STATE_CONNECTED) return NET_PEER_GONE;
  // Sums in 64 bits. Example: cwnd 10 with 4 in transit, 3 outgoing and 2 queued gives busy 9, so
  // ready; one more queued gives 10 and waiting.
  std::uint64_t busy = std::uint64_t{m_pPeer->nInTransit.load()} + m_pPeer->nInOutgoing.load() +
                       m_pPeer->nInMsgList.load();
  return m_pPeer->nCwnd.load() > busy ? NET_PEER_READY : NET_PEER_WAITING;
}

int NetPeerUdp::readable() {
  if (!m_pPeer) return NET_PEER_GONE;
  // Ready when packets for this generation wait in the peer; otherwise gone once disconnected,
  // else waiting.
  if (m_pPeer->generation() == m_generation && m_pPeer->receivedCount() > 0) return NET_PEER_READY;
  return peerState() == ENET_PLUS_PEER_STATE_DISCONNECTED ? NET_PEER_GONE : NET_PEER_WAITING;
}

int NetPeerUdp::queue(void* data, int length, int mode, const std::uint8_t* key, bool hiPri) {
  // A missing or disconnected peer refuses before any encryption.
  if (!m_pPeer || peerState() == ENET_PLUS_PEER_STATE_DISCONNECTED) return NET_PEER_CLOSED;
  std::uint8_t work[kWorkBufferSize];
  int n = qeb::net::Encrypt(static_cast<std::uint8_t*>(data), length, work, sizeof work, mode,
                            key);
  if (n < 0) return n;
  // The encrypted bytes travel as a shared packet, so the work buffer can go out of scope after
  // the call.
  auto packet = std::make_shared<ENetPlusPacket>(work, static_cast<std::uint32_t>(n));
  bool ok = hiPri ? m_pPeer->sendPacketHiPri(std::move(packet), m_generation)
                  : m_pPeer->sendPacket(std::move(packet), m_generation);
  // Success reports the encrypted size n, not the caller's length.
  return ok ? n : NET_PEER_CLOSED;
}

int NetPeerUdp::queueVector(const ENetPlusBuffer* pieces, int count, int mode,
                            const std::uint8_t* key, bool hiPri) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].dataLength;
  if (total > static_cast<std::size_t>(kWorkBufferSize)) return NET_PEER_TOO_LARGE;
  // At least one byte is allocated, so an empty total still yields a buffer; allocation failure
  // returns 0.
  std::unique_ptr<std::uint8_t[]> joined(new (std::nothrow) std::uint8_t[total ? total : 1]);
  if (!joined) return 0;
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    // Empty pieces are skipped, so their data pointer is never passed to memcpy.
    if (pieces[i].dataLength) std::memcpy(joined.get() + at, pieces[i].data, pieces[i].dataLength);
    at += pieces[i].dataLength;
  }
  return queue(joined.get(), static_cast<int>(total), mode, key, hiPri);
}

int NetPeerUdp::send(void* data, int length, int, int mode, const std::uint8_t* key) {
  return queue(data, length, mode, key, false);
}

int NetPeerUdp::sendpacket(void* data, int length, int, int mode, const std::uint8_t* key) {
  return queue(data, length, mode, key, false);
}

int NetPeerUdp::sendHiPri(void* data, int length, int, int mode, const std::uint8_t* key) {
  return queue(data, length, mode, key, true);
}

int NetPeerUdp::sendpacketHiPri(void* data, int length, int flags, int mode,
                                const std::uint8_t* key) {
  return sendHiPri(data, length, flags, mode, key);
}

int NetPeerUdp::sendvector(const ENetPlusBuffer* pieces, int count, int, int mode,
                           const std::uint8_t* key) {
  return queueVector(pieces, count, mode, key, false);
}

int NetPeerUdp::sendvectorHiPri(const ENetPlusBuffer* pieces, int count, int, int mode,
                                const std::uint8_t* key) {
  return queueVector(pieces, count, mode, key, true);
}

int NetPeerUdp::unwrap(const ENetPlusPacketPtr& packet, NetMessage* message,
                       const std::uint8_t* key, int* mode) {
  const int len = static_cast<int>(packet->dataLength);
  // Two bytes or fewer, or a failed decrypt, return 0, the same value recvpacket uses for a closed
  // peer.
  if (len <= 2) return 0;
  const int capacity = qeb::net::RoundUp16(len);
  NetMessage out(new (std::nothrow) std::uint8_t[capacity]);
  if (!out) return NET_PEER_NO_MEMORY;
  int m = 0;
  int n = qeb::net::Decrypt(packet->data.get(), len, out.get(), capacity, key, &m);
  if (n <= 0) return 0;
  // The 16-bit header is rewritten from big-endian into host byte order, as in
  // NetPeerTcp::takeBuffered.
  std::uint16_t host = static_cast<std::uint16_t>((out[0] << 8) | out[1]);
  std::memcpy(out.get(), &host, 2);
  if (mode) *mode = m;
  *message = std::move(out);
  return n;
}

int NetPeerUdp::recvpacket(NetMessage* message, int, const std::uint8_t* key, int* mode) {
  int held = 0;
  if (takeHeld(message, mode, &held)) return held;
  if (!m_pPeer) return 0;
  bool gone = false;
  // gone is set when the slot no longer serves this generation; that reads as closed.
  ENetPlusPacketPtr p = m_pPeer->recvPacket(&gone, m_generation);
  if (gone) return 0;
  // No packet yet means wait, unless the peer has disconnected.
  if (!p) return peerState() == ENET_PLUS_PEER_STATE_DISCONNECTED ? 0 : NET_PEER_NOT_YET;
  return unwrap(p, message, key, mode);
}

int NetPeerUdp::checkFirstMsg() {
  if (!m_pMng) return NET_FIRST_MSG_CLOSE;
  // The raw first packet is kept in m_rawFirst across calls, so one waiting for the key is not
  // read twice or lost.
  if (!m_rawFirst) {
    if (!m_pPeer) return NET_FIRST_MSG_CLOSE;
    bool gone = false;
    m_rawFirst = m_pPeer->recvPacket(&gone, m_generation);
    if (gone) return NET_FIRST_MSG_CLOSE;
    // No packet: close if disconnected, else keep waiting.
    if (!m_rawFirst)
      return peerState() == ENET_PLUS_PEER_STATE_DISCONNECTED ? NET_FIRST_MSG_CLOSE
                                                              : NET_FIRST_MSG_WAIT;
  }
  std::vector<std::uint8_t> key = m_pMng->getCryptKey();
  const std::uint8_t first = m_rawFirst->dataLength ? m_rawFirst->data[0] : 0;
  // Protected bytes that came before the packet key exists wait for it,
  // within the manager's first-message limit.
  if (key.empty() && (first == 'C' || first == 'D')) return NET_FIRST_MSG_WAIT;
  // Taken out of m_rawFirst, so a packet that fails to decrypt is dropped along with the socket.
  ENetPlusPacketPtr raw = std::move(m_rawFirst);
  NetMessage msg;
  int mode = 0;
  int n = unwrap(raw, &msg, key.empty() ? nullptr : key.data(), &mode);
  if (n <= 0) return NET_FIRST_MSG_CLOSE;
  std::uint64_t appKey = m_pMng->getMessageAppInsId(msg.get(), n, mode);
  holdFirst(std::move(msg), n, mode);
  return m_pMng->putToAcceptQueue(this, appKey) == 0 ? NET_FIRST_MSG_QUEUED : NET_FIRST_MSG_CLOSE;
}

int NetPeerUdp::connect_last_state() {
  if (!m_pPeer || m_pPeer->generation() != m_generation) return NET_PEER_GONE;
  // The state is loaded between two generation checks, so a slot reused during the read counts as
  // gone.
  std::uint32_t s = m_pPeer->_nLastState.load();
  if (m_pPeer->generation() != m_generation || s == ENET_PLUS_PEER_STATE_DISCONNECTED)
    return NET_PEER_GONE;
  // DISCONNECT_DONE counts as ready, the same as CONNECTED.
  if (s == ENET_PLUS_PEER_STATE_CONNECTED || s == ENET_PLUS_PEER_STATE_DISCONNECT_DONE)
    return NET_PEER_READY;
  return NET_PEER_WAITING;
}

int NetPeerUdp::connect_state() {
  if (!m_pPeer) return NET_PEER_GONE;
  std::uint32_t s = peerState();
  // Uses the current state, where connect_last_state uses _nLastState.
  if (s == ENET_PLUS_PEER_STATE_DISCONNECTED) return NET_PEER_GONE;
  if (s == ENET_PLUS_PEER_STATE_CONNECTED || s == ENET_PLUS_PEER_STATE_DISCONNECT_DONE)
    return NET_PEER_READY;
  return NET_PEER_WAITING;
}

int NetPeerUdp::gettype() { return NET_PEER_TYPE_UDP; }

std::uint32_t NetPeerUdp::getpeer() {
  if (!m_pPeer || !m_pHost) return 0;
  // Packs the slot's index and the low byte of its state: index 3 with state 5 gives (0xF03 << 8)
  // + 5 = 0xF0305; a peer absent from the host's list gives 0xF0000 plus the state.
  std::uint32_t stateByte = m_pPeer->_nState.load() & 0xFF;
  for (int i = 0; i < m_pHost->peerCount(); ++i) {
    if (m_pHost->peerAt(i) == m_pPeer) {
      return ((0xF00u + (static_cast<std::uint32_t>(i) % 256u)) << 8) + stateByte;
    }
  }
  return 0xF0000u + stateByte;
}

int NetPeerUdp::getsockfd() { return m_pHost ? m_pHost->socketFd() : -1; }
void NetPeerUdp::sleep(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }
void NetPeerUdp::usleep(int us) { ::usleep(static_cast<useconds_t>(us)); }
// Without a peer the host-wide ENET_PLUS_MTU is used.
int NetPeerUdp::getmss() { return (m_pPeer ? m_pPeer->mtu : ENET_PLUS_MTU) - 44; }

int NetPeerUdp::getsndbuf() {
  if (!m_pPeer) return 0;
  // The window left after the same in-flight and queued counts that sendable adds up.
  return static_cast<int>(m_pPeer->nCwnd.load() - m_pPeer->nInTransit.load() -
                          m_pPeer->nInOutgoing.load() - m_pPeer->nInMsgList.load());
}

void NetPeerUdp::dumpInfo(int) {
  if (!m_pPeer) {
    qeb::diag::Out(" Invalid PEER:%p\n", static_cast<void*>(m_pPeer));
    return;
  }
  qeb::diag::Out(
      " peer %u state:%u cwnd:%u ssthresh:%u rtt:%u var:%u transit:%u outgoing:%u msgs:%u "
      "hipri:%u recv:%u\n",
      static_cast<unsigned>(m_pPeer->_nIncomingPeerID), m_pPeer->_nState.load(),
      m_pPeer->nCwnd.load(), m_pPeer->nSsthresh, m_pPeer->nRTT, m_pPeer->nRTTVariance,
      m_pPeer->nInTransit.load(), m_pPeer->nInOutgoing.load(), m_pPeer->nInMsgList.load(),
      m_pPeer->nInMsgHiPriList.load(), m_pPeer->nInRecvList.load());
}

void NetPeerUdp::setOutQueueId(int id) {
  // Ids outside 0 to ENET_PLUS_QUEUE_COUNT - 1 are ignored.
  if (m_pPeer && id >= 0 && id < ENET_PLUS_QUEUE_COUNT) {
    m_pPeer->outputQueue.store(static_cast<std::uint16_t>(id));
  }
}

NetPeerUdp* NetPeerUdp::accept_aux() {
  if (!m_pHost || !m_pMng) return nullptr;
  std::uint32_t gen = 0;
  // The host returns the next incoming peer and its generation, or null when none waits.
  ENetPlusPeer* p = m_pHost->acceptNormal(&gen);
  if (!p) return nullptr;
  auto s = std::make_unique<NetPeerUdp>(m_pMng, m_pHost, p, gen, m_pMng->nowSeconds());
  NetPeerUdp* raw = s.get();
  // The manager owns the socket; the raw pointer is only for the caller's use.
  m_pMng->addPendingUdp(std::move(s));
  return raw;
}

NetPeerUdp* NetPeerUdp::stun_accept(sockaddr* address, socklen_t* length) {
  if (!m_pHost) return nullptr;
  ENetPlusAddress from;
  if (!m_pHost->acceptStun(&from)) return nullptr;
  // The announcement's slot is given back at hand-over; the socket only
  // carries the announcer's address.
  auto* s = new NetPeerUdp(m_pMng, m_pHost, nullptr, 0, m_pMng ? m_pMng->nowSeconds() : 0);
  // The address is written only when the caller's buffer is large enough; the result is ignored.
  FromAddress(from, address, length);
  return s;
}

// Does nothing and reports success.
int NetPeerUdp::stun_close() { return 0; }
