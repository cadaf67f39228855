// Connections: creating them (outgoing, accepted, listeners), reading one
// message, closing, duplicate marks, the failure log and the first-message
// filter that the network thread runs.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <new>

#include "stream/engine/engine_internal.h"

using qeb::engine::Now;
using qeb::engine::Seams;
using qeb::engine::Since;

namespace {

// Where to reach a peer: its internal address when it sits behind the same
// external address as this node (same NAT), else its external one.
sockaddr_in PeerTarget(const speer_data* data, const peerAddr* peer) {
  // Port and address are copied as stored in peerAddr, with no byte-order conversion.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (speer_reach_internal(*peer, data->externalAddr)) {
    a.sin_addr.s_addr = peer->internalAddr;
    a.sin_port = peer->internalPort;
  } else {
    a.sin_addr.s_addr = peer->externalAddr;
    a.sin_port = peer->externalPort;
  }
  return a;
}

// If the record cannot be made, the socket is closed and deleted here and null is returned, so
// callers never free it twice.
speer_tag* Wrap(NetPeerTcp* socket, const peerAddr* peer, std::uint32_t kind) {
  speer_tag* tag = speer_new(socket, peer, kind);
  if (tag == nullptr) {
    socket->close();
    delete socket;
  }
  return tag;
}

// Reads four bytes big-endian: bytes 00 00 01 02 give 258.
std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The connect messages the filter recognises.
constexpr int kConnectV2Length = 44;
constexpr std::uint8_t kConnectV2Type = 9;
constexpr std::uint8_t kConnectGetHeaderV2Type = 10;
constexpr int kConnectV2StreamIdAt = 8;
constexpr int kConnectV1Length = 54;
constexpr std::uint8_t kConnectV1Type = 5;
constexpr int kConnectV1StreamIdAt = 4;

}  // namespace

// Serials start at 1 and rise atomically, so 0 never names a live record; speer_close relies on
// that when it compares against headerSource.
speer_tag* speer_new(NetPeerTcp* socket, const peerAddr* peer, std::uint32_t kind) {
  auto* tag = new (std::nothrow) speer_tag();
  if (tag == nullptr) return nullptr;
  tag->socket = socket;
  if (peer) tag->peer = *peer;
  tag->kind = kind;
  static std::atomic<std::uint64_t> serials{0};
  tag->serial = ++serials;
  queue_init(&tag->msgQueue);
  queue_init(&tag->blockQueue);
  tag->msgQueueLimit = speer_const::kMessageQueueLimit;
  tag->blockQueueLimit = speer_const::kBlockQueueLimit;
  std::uint32_t now = Now();
  tag->started = now;
  tag->lastActivity = now;
  // The subtraction is unsigned and wraps if now is smaller than the backdate.
  tag->peersListTime = now - speer_const::kPeersListBackdate;
  return tag;
}

speer_tag* speer_connect(speer_data* data, const peerAddr* peer) {
  NetPeerTcp* s = Seams().newSocket(data->mng, NET_PEER_TYPE_TCP);
  if (s == nullptr) return nullptr;
  sockaddr_in a = PeerTarget(data, peer);
  // On a failed connect the socket is deleted without close(); null tells the caller nothing was
  // made.
  if (s->connect(reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    delete s;
    return nullptr;
  }
  return Wrap(s, peer, SPEER_KIND_OUTGOING);
}

speer_tag* speer_connect_udp(speer_data* data, const peerAddr* peer, int flag) {
  NetPeerTcp* s = Seams().newSocket(data->mng, NET_PEER_TYPE_UDP);
  if (s == nullptr) return nullptr;
  sockaddr_in a = PeerTarget(data, peer);
  if (s->connect(reinterpret_cast<sockaddr*>(&a), sizeof a, flag) != 0) {
    delete s;
    return nullptr;
  }
  return Wrap(s, peer, SPEER_KIND_OUTGOING);
}

// A relayAddress of 0 takes both relay fields from the peer; if both are still zero, a plain UDP
// connection with flag 0 is made instead.
speer_tag* speer_connect_udp_relay(speer_data* data, const peerAddr* peer,
                                   std::uint32_t relayAddress, std::uint16_t relayPort) {
  if (relayAddress == 0) {
    relayAddress = peer->relayAddr;
    relayPort = peer->relayPort;
  }
  if (relayAddress == 0 && relayPort == 0) return speer_connect_udp(data, peer, 0);
  NetPeerTcp* s = Seams().newSocket(data->mng, NET_PEER_TYPE_UDP);
  if (s == nullptr) return nullptr;
  sockaddr_in target = PeerTarget(data, peer);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr.s_addr = relayAddress;
  relay.sin_port = relayPort;
  if (s->connect_relay(reinterpret_cast<sockaddr*>(&target), sizeof target,
                       reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) {
    delete s;
    return nullptr;
  }
  return Wrap(s, peer, SPEER_KIND_OUTGOING);
}

// Listener records wrap the network service's shared listening sockets;
// freeing them never closes those sockets.
speer_tag* speer_listen(speer_data*) {
  NetPeerTcp* s = Seams().tcpListener();
  if (s == nullptr) return nullptr;
  peerAddr zero{};
  return speer_new(s, &zero, SPEER_KIND_LISTENER);
}

speer_tag* speer_listen_udp(speer_data*) {
  NetPeerTcp* s = Seams().udpListener();
  if (s == nullptr) return nullptr;
  peerAddr zero{};
  return speer_new(s, &zero, SPEER_KIND_LISTENER);
}

// Counts connections by their live socket peer address, falling back to the recorded external
// address when getpeername fails.
std::int32_t speer_count_from(speer_data* data, std::uint32_t address) {
  std::int32_t n = 0;
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    auto* t = static_cast<speer_tag*>(e->data);
    std::uint32_t theirs = 0;
    if (speer_peername(t, &theirs, nullptr) != 0) theirs = t->peer.externalAddr;
    if (theirs == address) ++n;
  }
  return n;
}

namespace {
// Always returns 0, so a refused or failed accept never ends the listener's hook. With
// peersPerAddress 2 and two connections already from one address, a third from that address is
// closed at once. An accepted record decrypts with the comm key, counts as connected, and joins
// the tail of data->connections; if the insert fails it is closed.
int TakeAccepted(speer_tag* listener, speer_data* data, speer_hook hook) {
  if (listener == nullptr || listener->socket == nullptr) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  NetPeerTcp* s = listener->socket->accept(SPEER_APP_ID, data->streamId,
                                           reinterpret_cast<sockaddr*>(&a), &len);
  if (s == nullptr) return 0;
  if (speer_count_from(data, a.sin_addr.s_addr) >= data->tuning.peersPerAddress) {
    // One host holds its share of the slots already.
    s->close();
    delete s;
    return 0;
  }
  peerAddr zero{};
  speer_tag* tag = Wrap(s, &zero, SPEER_KIND_ACCEPTED);
  if (tag == nullptr) return 0;
  std::memcpy(tag->recvKey, data->global->commKey, SPEER_KEY_SIZE);
  tag->connected = 1;
  tag->hook = hook;
  if (queue_insert(&data->connections, tag, 0, QUEUE_TAIL) != 0) speer_close(tag, data);
  return 0;
}
}  // namespace

int hook_sc_listen(speer_tag* listener, speer_data* data, const spsc_read_set*) {
  return TakeAccepted(listener, data, hook_sc_all);
}

int hook_so_listen(speer_tag* listener, speer_data* data, const spsc_read_set*) {
  return TakeAccepted(listener, data, hook_so_all);
}

namespace {
// Reads only while the record is in SPEER_STATE_FIRST; that read passes first=1, which fixes
// protocolFlag. It returns 0 when a message was read or no read was due, 1 for a non-fatal read
// error (the caller then skips dispatch), or the fatal error itself.
int FirstRead(speer_tag* tag, const spsc_read_set* set) {
  if (tag->state != SPEER_STATE_FIRST) return 0;
  int r = speer_read(tag, set, 1);
  if (r >= 0) return 0;
  return speer_read_fatal(r) ? r : 1;
}
}  // namespace

int hook_sc_all(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  int r = FirstRead(tag, set);
  if (r < 0) return r;
  if (r > 0) return 0;
  // protocolFlag 1 picks the v2 handler; any other value picks v1.
  return tag->protocolFlag == 1 ? hook_sc_all_v2(tag, data, set) : hook_sc_all_v1(tag, data, set);
}

int hook_so_all(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  int r = FirstRead(tag, set);
  if (r < 0) return r;
  if (r > 0) return 0;
  return tag->protocolFlag == 1 ? hook_so_all_v2(tag, data, set) : hook_so_all_v1(tag, data, set);
}

// The previous message is dropped first, so after any failure lastMessage is empty and
// lastMessageLength is 0. It returns recvpacket's negative result, SPEER_CLOSED for a zero length
// or empty message, SPEER_SHORT_MESSAGE below 4 bytes, and otherwise the type byte (0 to 255).
int speer_read(speer_tag* tag, const spsc_read_set*, int first) {
  tag->lastMessage.reset();
  tag->lastMessageLength = 0;
  NetMessage m;
  int mode = 0;
  int r = tag->socket->recvpacket(&m, 0, tag->recvKey, &mode);
  if (r < 0) return r;
  if (r == 0 || !m) return SPEER_CLOSED;
  if (first) tag->protocolFlag = mode > 0 ? 1 : 0;
  tag->lastMessage = std::move(m);
  tag->lastMessageLength = r;
  tag->lastActivity = Now();
  // Shorter than the header: there is no type to read.
  if (r < 4) return SPEER_SHORT_MESSAGE;
  // The type sits at byte 2 in v2 and at byte 3 in v1, the same offsets AcceptCallBack checks.
  return tag->protocolFlag == 1 ? tag->lastMessage[2] : tag->lastMessage[3];
}

// Does not unlink the record from data->connections; speer_remove and speer_check_del_connected do
// that before calling here.
int speer_close(speer_tag* tag, speer_data* data) {
  if (tag == nullptr) return 0;
  // The DELETE bit is masked off so that a listener marked for deletion is still treated as a
  // listener.
  bool listener = (tag->kind & ~SPEER_KIND_DELETE) == SPEER_KIND_LISTENER;
  if (tag->socket && !listener) tag->socket->close();
  queue_clear(&tag->msgQueue, true);
  while (queue_size(&tag->blockQueue) > 0) {
    speer_block_info_free(
        static_cast<put_block_data_info*>(queue_get(&tag->blockQueue, nullptr, QUEUE_HEAD)));
  }
  // The slots this peer was asked for go back to be requested elsewhere.
  if (data) spbuf_reopen_requested(data, tag);
  // The way to the source is taken afresh from the next connection that
  // serves the stream (see spdata_new_header).
  if (data && tag->serial != 0 && tag->serial == data->headerSource) data->headerSource = 0;
  tag->lastMessage.reset();
  if (!listener) delete tag->socket;
  delete tag;
  return 0;
}

// Unlinks only the first match; the record is closed even when it was not in the queue.
void speer_remove(speer_data* data, speer_tag* tag) {
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    if (e->data == tag) {
      queue_del(&data->connections, e);
      break;
    }
  }
  speer_close(tag, data);
}

int speer_peername(speer_tag* tag, std::uint32_t* address, std::uint16_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (tag->socket == nullptr ||
      tag->socket->getpeername(reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  if (address) *address = a.sin_addr.s_addr;
  if (port) *port = a.sin_port;
  return 0;
}

// Looks for another working, connected record with the same 8-byte id from a different address.
// When this record's own address is unknown, any such record counts. A duplicate id from the same
// address is not reported.
speer_tag* speer_id_held_elsewhere(speer_data* data, speer_tag* tag, const std::uint8_t* id) {
  std::uint32_t own = 0;
  const bool known = speer_peername(tag, &own, nullptr) == 0;
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    auto* t = static_cast<speer_tag*>(e->data);
    if (t == tag || std::memcmp(t->peer.id, id, 8) != 0) continue;
    if (t->state != SPEER_STATE_WORKING || t->connected == 0) continue;
    std::uint32_t theirs = 0;
    if (speer_peername(t, &theirs, nullptr) != 0) theirs = t->peer.externalAddr;
    if (!known || theirs != own) return t;
  }
  return nullptr;
}

// True for any readable() result other than exactly 1.
bool speer_is_no_msg(speer_tag* tag) { return tag->socket->readable() != 1; }

// Returns the first record that matches either the 8-byte id or the external address and port
// pair.
speer_tag* speer_is_connected(speer_data* data, const peerAddr* peer) {
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    auto* tag = static_cast<speer_tag*>(e->data);
    if (std::memcmp(tag->peer.id, peer->id, 8) == 0) return tag;
    if (tag->peer.externalAddr == peer->externalAddr &&
        tag->peer.externalPort == peer->externalPort) {
      return tag;
    }
  }
  return nullptr;
}

bool speer_is_self(speer_data* data, const peerAddr* peer) {
  if (std::memcmp(peer->id, data->global->peerId, 8) == 0) return true;
  // announcedPort is kept in host order and the peer's port in network order, hence htons.
  return peer->externalAddr == data->externalAddr &&
         peer->externalPort == htons(data->announcedPort);
}

// Marks only the first record with this id, returning 1, or 0 when none matches;
// speer_check_del_connected later closes marked records.
int speer_mark_del_connected(speer_data* data, const std::uint8_t* id) {
  for (queue_elm* e = data->connections.head; e; e = e->next) {
    auto* tag = static_cast<speer_tag*>(e->data);
    if (std::memcmp(tag->peer.id, id, 8) == 0) {
      tag->kind |= SPEER_KIND_DELETE;
      return 1;
    }
  }
  return 0;
}

int speer_check_del_connected(speer_data* data) {
  int n = 0;
  queue_elm* e = data->connections.head;
  while (e) {
    // next is taken before the element is unlinked, so the walk never follows a removed element.
    queue_elm* next = e->next;
    auto* tag = static_cast<speer_tag*>(e->data);
    if (tag->kind & SPEER_KIND_DELETE) {
      queue_del(&data->connections, e);
      speer_close(tag, data);
      ++n;
    }
    e = next;
  }
  return n;
}

int speer_peersLog_add(speer_data* data, const std::uint8_t* id) {
  speer_failure f{};
  f.time = Now();
  std::memcpy(f.id, id, 8);
  // Returns queue_insert's result unchanged.
  return queue_insert(&data->failureLog, &f, sizeof f, QUEUE_COPY | QUEUE_TAIL);
}

bool speer_peersLog_exist(speer_data* data, const std::uint8_t* id) {
  for (queue_elm* e = data->failureLog.head; e; e = e->next) {
    if (std::memcmp(static_cast<speer_failure*>(e->data)->id, id, 8) == 0) return true;
  }
  return false;
}

int speer_peersLog_expire(speer_data* data) {
  std::uint32_t now = Now();
  int n = 0;
  queue_elm* e = data->failureLog.head;
  while (e) {
    queue_elm* next = e->next;
    auto* f = static_cast<speer_failure*>(e->data);
    // Entries older than failureLifetime are freed and then unlinked; the payload pointer is read
    // before the element goes.
    if (Since(now, f->time) > data->tuning.failureLifetime) {
      std::free(f);
      queue_del(&data->failureLog, e);
      ++n;
    }
    e = next;
  }
  return n;
}

// A 0 result accepts the first message and -1 rejects it. Modes 1 and 2 expect a 44-byte v2
// connect or get-header message with the stream id at byte 8; mode 0 expects a 54-byte v1 connect
// with the id at byte 4; any other mode is rejected. For example, v2 bytes 8 to 11 reading 00 00
// 01 02 pass only when streamId is 258.
int AcceptCallBack(std::uint32_t, std::uint32_t streamId, const std::uint8_t* message, int length,
                   int mode) {
  if (message == nullptr) return -1;
  std::uint32_t id = 0;
  if (mode == 1 || mode == 2) {
    if (length != kConnectV2Length) return -1;
    if (message[2] != kConnectV2Type && message[2] != kConnectGetHeaderV2Type) return -1;
    id = Be32(message + kConnectV2StreamIdAt);
  } else if (mode == 0) {
    if (length != kConnectV1Length || message[3] != kConnectV1Type) return -1;
    id = Be32(message + kConnectV1StreamIdAt);
  } else {
    return -1;
  }
  return id == streamId ? 0 : -1;
}
