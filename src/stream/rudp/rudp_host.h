// The reliable-UDP host: one non-blocking UDP socket, a fixed table of peer
// slots and the protocol that runs them (acknowledgements, retransmission
// on a smoothed round-trip time, a congestion window, fragments, relay and
// STUN connects, dead-peer detection).
//
// Only the network thread runs the protocol, through doOneCircle().
// Application threads talk to a peer through its three application lists
// (send, high-priority send, received) under the peer's mutex, and to the
// host through connectOut() and the accept calls.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "stream/rudp/rudp_common.h"
#include "stream/rudp/rudp_wire.h"

// Retransmissions counted over the whole process.
extern std::atomic<std::uint32_t> g_nRxtPacket;
// Bit 1 turns on the trace lines; nothing sets it.
extern std::uint32_t g_uEnetPlusLogMask;

enum ENetPlusPeerState : std::uint32_t {
  ENET_PLUS_PEER_STATE_DISCONNECTED = 0,
  ENET_PLUS_PEER_STATE_CONNECTING = 1,
  ENET_PLUS_PEER_STATE_ACCEPTING = 2,
  ENET_PLUS_PEER_STATE_CONNECTED = 8,
  ENET_PLUS_PEER_STATE_DISCONNECTING = 16,
  ENET_PLUS_PEER_STATE_DISCONNECT_ACKING = 32,
  ENET_PLUS_PEER_STATE_DISCONNECT_DONE = 64,
  ENET_PLUS_PEER_STATE_ACCEPT = 128,
  ENET_PLUS_PEER_STATE_STUN_ACCEPT = 256,
};

enum ENetPlusPeerMsgType {
  ENET_PLUS_PEERMSG_DISCONNECT = 1,
  ENET_PLUS_PEERMSG_DATA_SEND = 2,
  ENET_PLUS_PEERMSG_DATA_RECV = 3,
};

enum ENetPlusConnectKind {
  ENET_PLUS_CONNECT_NORMAL = 1,
  ENET_PLUS_CONNECT_RELAY = 2,
  ENET_PLUS_CONNECT_STUN = 3,
};

enum ENetPlusEventType {
  ENET_PLUS_EVENT_TYPE_CONNECT = 1,
  ENET_PLUS_EVENT_TYPE_DISCONNECT = 2,
};

// Timers (milliseconds) and per-cycle bounds of the host, with the reason
// for each.
// A peer is dead when its oldest timed-out command waited this long ...
constexpr std::uint32_t ENET_PLUS_DEAD_PEER_TIMEOUT = 30000;
// ... or this long once a command's time-out reached its limit.
constexpr std::uint32_t ENET_PLUS_DEAD_PEER_LIMITED_TIMEOUT = 5000;
// A command's time-out doubles on each retransmission up to this factor.
constexpr std::uint32_t ENET_PLUS_RTO_LIMIT_FACTOR = 32;
// First time-out: RTT + 800 while the variance is at most 200, else
// RTT + 4 x variance.
constexpr std::uint32_t ENET_PLUS_RTO_STEADY_VARIANCE = 200;
constexpr std::uint32_t ENET_PLUS_RTO_STEADY_MARGIN = 800;
// An idle connection is pinged after this long without an acknowledgement.
constexpr std::uint32_t ENET_PLUS_PING_INTERVAL = 5000;
// A peer closed by the remote side is released this long after, once
// nothing is left to deliver.
constexpr std::uint32_t ENET_PLUS_DISCONNECT_LINGER = 1000;
// Window arithmetic uses the mtu less this much.
constexpr std::uint32_t ENET_PLUS_WINDOW_OVERHEAD = 24;
// Send sweeps per step, datagrams read per step, acknowledgements per
// datagram, protocol steps per service, the cycle's socket wait.
constexpr int ENET_PLUS_SEND_SWEEPS = 100;
constexpr int ENET_PLUS_RECEIVES_PER_STEP = 100;
constexpr int ENET_PLUS_ACKS_PER_DATAGRAM = 8;
constexpr int ENET_PLUS_STEPS_PER_SERVICE = 4;
constexpr int ENET_PLUS_SOCKET_WAIT_MS = 5;
// Queue budgets refill to priority x this many bytes; the default priority
// makes them unlimited in effect.
constexpr std::uint32_t ENET_PLUS_QUEUE_BUDGET_UNIT = 1500;
constexpr std::uint32_t ENET_PLUS_DEFAULT_PRIORITY = 0x7F7F7F7F;
// The socket's receive buffer is asked for in these steps, below the limit.
constexpr int ENET_PLUS_RCVBUF_STEP = 16384;
constexpr int ENET_PLUS_RCVBUF_LIMIT = 0x40000;

constexpr int ENET_PLUS_MAX_PEERS = 128;
constexpr int ENET_PLUS_QUEUE_COUNT = 16;
constexpr std::uint32_t ENET_PLUS_WINDOW_SEGMENT =
    ENET_PLUS_MTU - ENET_PLUS_WINDOW_OVERHEAD;  // 1276
constexpr std::uint32_t ENET_PLUS_INITIAL_WINDOW = 1300;
constexpr std::uint32_t ENET_PLUS_INITIAL_THRESHOLD = 65535;
constexpr std::uint32_t ENET_PLUS_INITIAL_RTT = 500;
constexpr std::size_t ENET_PLUS_RECEIVE_BUFFER = 4096;
constexpr std::size_t ENET_PLUS_MAX_PIECES = 65;

// IPv4 address in network order, port in host order.
struct ENetPlusAddress {
  std::uint32_t host = 0;
  std::uint16_t port = 0;
  bool operator==(const ENetPlusAddress&) const = default;
};

struct ENetPlusPacket {
  // A private copy of `data`, or a zero-filled block when `data` is null.
  ENetPlusPacket(const void* data, std::uint32_t length);
  std::unique_ptr<std::uint8_t[]> data;
  std::uint32_t dataLength = 0;
};
using ENetPlusPacketPtr = std::shared_ptr<ENetPlusPacket>;

struct ENetPlusPeerMsg {
  int type = 0;
  ENetPlusPacketPtr packet;
};

class ENetPlusPeer;

struct ENetPlusConnectMsg {
  int kind = ENET_PLUS_CONNECT_NORMAL;
  ENetPlusAddress target;
  ENetPlusAddress relay;  // relay connect only
  ENetPlusPeer* peer = nullptr;
};

struct ENetPlusAcceptMsg {
  ENetPlusPeer* peer = nullptr;
  std::uint32_t generation = 0;
  ENetPlusAddress address;
};

struct ENetPlusEvent {
  int type = 0;
  ENetPlusPeer* peer = nullptr;
};

struct ENetPlusAcknowledgement {
  std::uint8_t command[ENET_PLUS_COMMAND_HEADER_SIZE] = {};
  std::uint32_t sentTime = 0;
};

struct ENetPlusOutgoingCommand {
  std::uint32_t reliableSequenceNumber = 0;
  std::uint32_t sentTime = 0;
  std::uint32_t roundTripTimeout = 0;
  std::uint32_t roundTripTimeoutLimit = 0;
  std::uint32_t fragmentOffset = 0;
  std::uint32_t fragmentLength = 0;
  bool retransmitted = false;
  std::uint8_t command[ENET_PLUS_MAX_COMMAND_SIZE] = {};
  std::uint32_t commandSize = 0;  // fixed part, without the data slice
  ENetPlusPacketPtr packet;
  std::uint8_t number() const { return command[0]; }
  std::uint8_t channel() const { return command[1]; }
};

struct ENetPlusIncomingCommand {
  std::uint32_t reliableSequenceNumber = 0;
  std::uint8_t number = 0;
  std::uint32_t fragmentCount = 0;
  std::uint32_t fragmentsRemaining = 0;
  std::vector<std::uint32_t> fragments;  // one bit per fragment
  std::uint32_t totalLength = 0;
  ENetPlusPacketPtr packet;
};

class ENetPlusHost;

// One IPv4 subnet of a local interface (both in network order).
struct ENetPlusSubnet {
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
};

// Injectable pieces: the millisecond clock, the random source of
// challenges, the datagram send and the subnets of the host's own
// interfaces (tests and the fuzzer replace them).
struct ENetPlusSeams {
  std::function<std::uint32_t()> now;
  std::function<std::uint32_t()> random;
  std::function<ssize_t(int fd, const msghdr* msg, int flags)> sendmsg;
  std::function<std::vector<ENetPlusSubnet>()> localSubnets;
};
// The default interface list: the IPv4 subnets of the interfaces that are up.
std::vector<ENetPlusSubnet> ENetPlusDefaultLocalSubnets();

// What one remote sender may make the host hold. Beyond a limit the
// datagram's command is dropped without an acknowledgement (the sender
// retransmits it later), so nothing grows without bound and nothing that
// was acknowledged is lost.
struct ENetPlusLimits {
  // Bytes one peer may hold in received commands not yet delivered: data,
  // unfinished fragment sets at their full length, and a fixed charge per
  // command for its bookkeeping. The next packet in order is always taken.
  std::uint32_t peerReceiveBudget = 4 * 65536;
  // Held bytes beyond their own budgets that connected peers may share
  // (none for a peer still in its handshake). Acknowledgements are
  // selective, so a sender's window keeps growing past one lost packet
  // until its time-out (0.8 s and more); what is refused then costs it
  // further time-outs. The host holds at most this plus every peer's
  // budget.
  std::uint32_t sharedReceivePool = 32 << 20;
  // Fragmented packets one peer may have under reassembly at once.
  std::uint32_t maxFragmentSets = 8;
  // Inbound handshakes (CONNECT received, VERIFY not yet acknowledged) from
  // one source address.
  std::uint32_t halfOpenPerAddress = 4;
  // Slots one source address may hold through inbound connects, in any
  // state (handshake, connected, closing): completed handshakes cost an
  // attacker no more than open ones.
  std::uint32_t slotsPerAddress = 8;
  // Free slots inbound connects leave for the node's own outgoing
  // connections (broker, partners), at most a quarter of the table.
  std::uint32_t reservedOutgoing = 16;
};
// The limits with the values of the [rudp] settings, where set.
ENetPlusLimits ENetPlusLimitsFromSettings();

// STUN announcements kept for acceptStun; nothing may consume them, so the
// oldest give way.
constexpr std::size_t ENET_PLUS_STUN_ACCEPT_MAX = 64;

// Once a peer belongs to an application, packets delivered to it and not
// yet read may reach this many times the receive budget.
constexpr std::uint32_t ENET_PLUS_RECEIVED_LIST_FACTOR = 16;
// Charge of one held received command beyond its data.
constexpr std::uint32_t ENET_PLUS_INCOMING_COMMAND_CHARGE = 256;
// Acknowledgements one peer may have waiting to be sent; commands beyond
// them are dropped unacknowledged.
constexpr std::size_t ENET_PLUS_MAX_PENDING_ACKS = 4096;
// The default clock: monotonic milliseconds truncated to 32 bits.
std::uint32_t ENetPlusDefaultNow();
// The default challenge source: the kernel's random generator.
std::uint32_t ENetPlusDefaultRandom();

// One connection slot.
//
// Who owns what: the fields are grouped below by the thread that may write
// them. The network thread is the one that runs ENetPlusHost::doOneCircle;
// "any thread" includes it.
class ENetPlusPeer {
 public:
  ENetPlusPeer(ENetPlusHost* host, std::uint16_t index);
  virtual ~ENetPlusPeer();
  ENetPlusPeer(const ENetPlusPeer&) = delete;
  ENetPlusPeer& operator=(const ENetPlusPeer&) = delete;

  // Application side (any thread). Every call names the slot generation the
  // caller got with the peer; when the slot has since been given to another
  // connection the call does nothing and answers false / no packet.
  bool sendPacket(ENetPlusPacketPtr packet, std::uint32_t generation);
  bool sendPacketHiPri(ENetPlusPacketPtr packet, std::uint32_t generation);
  // Pops the first received message: its packet, or none with *gone set for
  // a close message, or none when the list is empty.
  ENetPlusPacketPtr recvPacket(bool* gone, std::uint32_t generation);
  bool closePeer(std::uint32_t generation);
  // The slot's state as seen by the holder of `generation`: 0 when the slot
  // now belongs to another connection.
  std::uint32_t stateFor(std::uint32_t generation) const;
  std::uint32_t generation() const { return _nGeneration.load(); }
  std::size_t receivedCount();
  // Copies of the addresses, taken under `mutex` (any thread).
  ENetPlusAddress remoteAddress();
  ENetPlusAddress externalName();
  ENetPlusAddress lastExternalName();
  // Network thread: changes the addresses under `mutex`.
  void setRemoteAddress(const ENetPlusAddress& a);
  void setExternalNames(const ENetPlusAddress& a, const ENetPlusAddress& second);

  // ---- Fixed at creation.
  ENetPlusHost* const host;
  const std::uint16_t _nIncomingPeerID;

  // ---- Guarded by `mutex` (any thread): the application lists.
  psmutex_t mutex;
  std::deque<ENetPlusPeerMsg> msgList;
  std::deque<ENetPlusPeerMsg> msgHiPriList;
  std::deque<ENetPlusPeerMsg> recvList;

  // ---- Written by the network thread under `mutex`; the network thread
  // reads them directly, other threads through the accessors above.
  ENetPlusAddress address;
  ENetPlusAddress externalAddress;
  ENetPlusAddress externalAddress2;
  // Network thread only: the own address the remote side reached this host
  // on when it opened the connection (network order; 0: whatever the kernel
  // picks). A host bound to every address answers from it, since the remote
  // side accepts datagrams only from the address it sent to.
  std::uint32_t localHost = 0;

  // ---- Single words read by any thread without a lock. The slot claim
  // (any thread, under `mutex`) and the network thread write them.
  std::atomic<std::uint8_t> _fUsed{0};
  std::atomic<std::uint32_t> _nGeneration{0};
  std::atomic<std::uint32_t> _nState{0};
  std::atomic<std::uint32_t> _nLastState{0};
  std::atomic<std::uint32_t> nInMsgList{0};
  std::atomic<std::uint32_t> nInMsgHiPriList{0};
  std::atomic<std::uint32_t> nInRecvList{0};
  std::atomic<std::uint32_t> nInTransit{0};
  std::atomic<std::uint32_t> nInOutgoing{0};
  std::atomic<std::uint32_t> nCwnd{ENET_PLUS_INITIAL_WINDOW};
  // Written by the application (NetPeerUdp::setOutQueueId), read by the
  // network thread.
  std::atomic<std::uint16_t> outputQueue{0};

  // ---- Network thread only.
  std::uint16_t outgoingPeerID = ENET_PLUS_PEER_ID_NONE;
  std::uint32_t challenge = 0;
  std::uint32_t earliestTimeout = 0;
  std::uint32_t nInIncoming = 0;         // data bytes held in incomingCommands
  std::uint32_t unfinishedFragmentSets = 0;
  std::uint32_t halfOpenSince = 0;       // when an inbound handshake began
  std::uint16_t mtu = ENET_PLUS_MTU;
  std::uint16_t stun = 0;
  std::uint32_t nSsthresh = ENET_PLUS_INITIAL_THRESHOLD;
  std::uint32_t nextTimeout = 0;
  std::uint32_t lastReceiveTime = 0;  // last acknowledgement received
  std::uint32_t lastSendTime = 0;
  std::uint32_t nRTT = ENET_PLUS_INITIAL_RTT;
  std::uint32_t nRTTVariance = 0;
  std::uint32_t stateTime = 0;
  std::list<ENetPlusAcknowledgement> acknowledgements;
  std::list<ENetPlusIncomingCommand> incomingCommands;
  std::list<ENetPlusOutgoingCommand> sentReliableCommands;
  std::list<ENetPlusOutgoingCommand> outgoingCommands;
  std::uint32_t connectSequenceNumber = 0;
  std::uint32_t outgoingReliableSequenceNumber = 0;
  std::uint32_t incomingReliableSequenceNumber = 0;
  bool inActiveList = false;
  bool inAcceptedList = false;
};

// Protocol arithmetic, kept apart so it can be checked on its own.
// Smoothed round-trip time and variance after one sample.
void ENetPlus_Update_RTT(std::uint32_t* rtt, std::uint32_t* variance, std::uint32_t sample);
// First round-trip time-out of a command.
std::uint32_t ENetPlus_Initial_RTO(std::uint32_t rtt, std::uint32_t variance);
// Window after one acknowledgement / after a retransmission time-out.
void ENetPlus_Window_Acknowledged(std::uint32_t* window, std::uint32_t threshold,
                                  std::uint16_t mtu);
void ENetPlus_Window_Timeout(std::uint32_t* window, std::uint32_t* threshold, std::uint16_t mtu);
// Whether a relay may forward to, or a host answer a relayed request from,
// this address: public unicast, or a private address inside the subnet of
// one of the host's own interfaces (a peer on the same network); never
// port 0, 0.0.0.0/8, link-local, multicast, broadcast (limited or a local
// subnet's), reserved or documentation ranges; 127.0.0.0/8 only when the
// host itself is bound to loopback.
bool ENetPlus_Address_Allowed(const ENetPlusAddress& a, bool hostOnLoopback,
                              const std::vector<ENetPlusSubnet>& localSubnets = {});

// What tests and diagnostics may look at in one slot, copied out so that
// they need not reach into the peer's fields. Network thread (or a host
// that no thread drives).
struct ENetPlusPeerView {
  bool used = false;
  std::uint32_t state = ENET_PLUS_PEER_STATE_DISCONNECTED;
  ENetPlusAddress address;
  std::uint32_t heldBytes = 0;       // data in received commands not delivered
  std::size_t heldCommands = 0;      // received commands not delivered
  std::uint32_t deliveredBytes = 0;  // delivered, not yet taken by the application
  std::size_t pendingAcks = 0;
};

class ENetPlusHost {
 public:
  explicit ENetPlusHost(ENetPlusSeams seams = {},
                        ENetPlusLimits limits = ENetPlusLimitsFromSettings());
  virtual ~ENetPlusHost();
  ENetPlusHost(const ENetPlusHost&) = delete;
  ENetPlusHost& operator=(const ENetPlusHost&) = delete;

  // Creates and binds the socket (port 0 picks a free one) and n slots.
  // 0, or -1 when the socket cannot be made.
  int ENetPlus_Host_Create(const ENetPlusAddress& address, int n);
  void EnetPlus_Host_Destroy();

  // Any thread. Claims a slot for the request and queues it for the network
  // thread; the slot (and its generation) or null when none is free.
  ENetPlusPeer* connectOut(ENetPlusConnectMsg message, std::uint32_t* generation = nullptr);
  // Any thread. One newly accepted peer, or null.
  ENetPlusPeer* acceptNormal(std::uint32_t* generation = nullptr);
  // Any thread. One STUN announcement (the announcer's address); its slot
  // was given back when it was handed over.
  bool acceptStun(ENetPlusAddress* from);

  // One cycle of the network thread.
  void doOneCircle();
  int setPriorityNumber(int queue, std::uint32_t number);

  int socketFd() const { return fd_; }
  ENetPlusAddress boundAddress() const { return bound_; }
  int peerCount() const { return static_cast<int>(peers_.size()); }
  ENetPlusPeer* peerAt(int i) { return peers_[i].get(); }
  ENetPlusPeerView viewOf(int i) const;
  int usedSlots() const;
  std::uint32_t currentTime() const { return now_; }
  const ENetPlusEvent& lastEvent() const { return lastEvent_; }

  // Handles one datagram as if it had been read from the socket (the
  // receive step and the fuzzer use it); `to` is the own address it was
  // sent to (network order, 0 when unknown). Network thread only.
  void Handle_IncomingCommands(const std::uint8_t* data, std::size_t length,
                               const ENetPlusAddress& from, std::uint32_t to = 0);
  // Refreshes the protocol clock from the seam (done by every service).
  void refreshTime();

  ENetPlusPeer* getFreePeer();
  const ENetPlusLimits& limits() const { return limits_; }
  // STUN announcements waiting for acceptStun (tests).
  std::size_t stunAcceptWaiting();

 private:
  friend class ENetPlusPeer;
  enum class SendResult { Sent, WouldBlock, Error };

  void ENetPlus_Host_Service();
  void Dispatch_IncomingCommands();
  void Send_OutgoingCommands();
  void Receive_IncomingCommands();

  void ENetPlus_Host_Connect(ENetPlusPeer* peer, const ENetPlusAddress& target);
  void ENetPlus_Host_StunConnect(ENetPlusPeer* peer, const ENetPlusAddress& target);
  void ENetPlus_Host_Relay_Connect(ENetPlusPeer* peer, const ENetPlusAddress& target,
                                   const ENetPlusAddress& relay);
  // A free slot for an inbound connect, or null when the same request
  // (address and challenge) already holds one, when the source address has
  // its share of handshakes open, or when no slot is free and none is in
  // a handshake that could be given up.
  ENetPlusPeer* claimInboundSlot(const qeb::rudp::CommandView& c, const ENetPlusAddress& from,
                                 std::uint32_t challenge, int state, std::uint32_t to);
  ENetPlusPeer* ENetPlus_Protocol_Handle_Connect(const qeb::rudp::CommandView& c,
                                                 const ENetPlusAddress& from,
                                                 std::uint32_t challenge, std::uint32_t to);
  ENetPlusPeer* Handle_StunConnect(const qeb::rudp::CommandView& c, const ENetPlusAddress& from,
                                   std::uint32_t challenge, std::uint32_t to);
  void Handle_VerifyConnect(ENetPlusPeer* peer, const qeb::rudp::CommandView& c);
  void Handle_Acknowledge(ENetPlusPeer* peer, const qeb::rudp::CommandView& c);
  void Handle_Disconnect(ENetPlusPeer* peer, const qeb::rudp::CommandView& c);
  void Handle_RelayForward(const qeb::rudp::DatagramHeader& h, const qeb::rudp::CommandView& c,
                           const ENetPlusAddress& from, std::uint32_t to);
  // False when the command was refused for want of room (it must not be
  // acknowledged); a duplicate counts as taken.
  bool Queue_IncomingCommand(ENetPlusPeer* peer, ENetPlusIncomingCommand cmd);
  bool Handle_SendFragment(ENetPlusPeer* peer, const qeb::rudp::CommandView& c);
  // Whether the peer can hold `bytes` more of a command of that sequence.
  bool HasRoomFor(const ENetPlusPeer* peer, std::uint32_t sequence, std::uint64_t bytes) const;
  // What one peer holds in received commands, bookkeeping charge included.
  static std::uint64_t HeldBy(const ENetPlusPeer& peer);
  // Held bytes beyond the peers' own budgets, over the whole table.
  std::uint64_t SharedPoolInUse() const;
  bool AddressAllowed(const ENetPlusAddress& a) const;
  // The oldest slot still in an inbound handshake (from `host` when not 0).
  ENetPlusPeer* oldestHalfOpen(std::uint32_t host);

  void ENetPlus_Peer_Queue_OutgoingCommand(ENetPlusPeer* peer, const std::uint8_t* command,
                                           std::size_t commandSize, ENetPlusPacketPtr packet,
                                           std::uint32_t fragmentOffset,
                                           std::uint32_t fragmentLength);
  void ENetPlus_Peer_Send(ENetPlusPeer* peer, ENetPlusPacketPtr packet);
  ENetPlusPacketPtr ENetPlus_Peer_Recv(ENetPlusPeer* peer);
  bool Peer_HasDeliverable(ENetPlusPeer* peer);
  void ENetPlus_Peer_Disconnect(ENetPlusPeer* peer);
  void ENetPlus_Peer_Reset(ENetPlusPeer* peer, bool release);
  void fillOutgoingQueue(ENetPlusPeer* peer);
  // Adds reliable commands to the datagram under construction; the data
  // bytes added.
  std::uint32_t Send_Reliable_OutgoingCommands(ENetPlusPeer* peer);
  // 1 when the peer was found dead and reset.
  int ENetPlus_Protocol_CheckTimeouts(ENetPlusPeer* peer);
  void notifyDisconnect(ENetPlusPeer* peer);
  void linkActive(ENetPlusPeer* peer);

  // `from`: the own address to send from (network order; 0 lets the
  // kernel choose).
  SendResult transmit(const ENetPlusAddress& to, const ENetPlusBuffer* pieces, std::size_t count,
                      std::uint32_t from = 0);
  // "No free peer", at most one line a second with the count since the
  // last one: a flood of refused datagrams must not flood the log.
  void noFreePeer();
  std::atomic<std::uint32_t> noFreeCount_{0};
  std::atomic<std::uint32_t> noFreeLogged_{0};
  std::atomic<bool> noFreeEver_{false};
  void beginDatagram();

  ENetPlusSeams seams_;
  ENetPlusLimits limits_;
  std::vector<ENetPlusSubnet> localSubnets_;  // read at creation
  int fd_ = -1;
  ENetPlusAddress bound_;
  bool onLoopback_ = false;

  psmutex_t connectMutex_;
  std::deque<ENetPlusConnectMsg> connectRequests_;
  psmutex_t acceptMutex_;
  std::deque<ENetPlusAcceptMsg> acceptList_;
  std::deque<ENetPlusAcceptMsg> stunAcceptList_;  // at most ENET_PLUS_STUN_ACCEPT_MAX

  std::atomic<int> freeCursor_{0};

  // Datagram under construction.
  std::uint8_t header_[ENET_PLUS_HEADER_SIZE] = {};
  std::uint8_t commands_[ENET_PLUS_MAX_COMMANDS][ENET_PLUS_MAX_COMMAND_SIZE] = {};
  std::size_t commandCount_ = 0;
  ENetPlusBuffer buffers_[ENET_PLUS_MAX_PIECES];
  std::size_t bufferCount_ = 0;
  std::size_t packetSize_ = 0;

  std::uint8_t receiveBuffer_[ENET_PLUS_RECEIVE_BUFFER] = {};

  std::vector<std::unique_ptr<ENetPlusPeer>> peers_;

  std::uint32_t now_ = 0;
  // Dispatch, Send, Receive in turn; the cursor carries over between
  // services.
  int circleCursor_ = -1;

  std::uint8_t keep_[ENET_PLUS_RECEIVE_BUFFER] = {};
  std::size_t keepLength_ = 0;
  ENetPlusAddress keepDest_;
  std::uint32_t keepFrom_ = 0;

  std::list<ENetPlusPeer*> accepted_;
  std::list<ENetPlusPeer*> stunAccepted_;
  std::list<ENetPlusPeer*> active_;

  std::int32_t budget_[ENET_PLUS_QUEUE_COUNT] = {};
  std::uint32_t priority_[ENET_PLUS_QUEUE_COUNT];

  ENetPlusEvent lastEvent_;
};
