// One peer: the application side of a slot and the network thread's queues
// of it (outgoing commands, incoming commands, delivery, closing, reset).
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "base/diag.h"
#include "stream/rudp/rudp_host.h"
#include "stream/rudp/rudp_host_internal.h"

using namespace qeb::rudp;
using namespace qeb::rudp::detail;

// ---------------------------------------------------------------------------
// Peer, application side

ENetPlusPeer::ENetPlusPeer(ENetPlusHost* owner, std::uint16_t index)
    : host(owner), _nIncomingPeerID(index) {
  // The mutex guards the lists and addresses that application threads touch; the destructor
  // uninitialises it, so no thread may still lock it once the peer is destroyed.
  psmutex_init(&mutex);
}

ENetPlusPeer::~ENetPlusPeer() { psmutex_uninit(&mutex); }

// A call whose generation differs from the slot's current one is refused, as is a null packet. An
// accepted packet adds its data length to nInMsgList and waits in msgList until fillOutgoingQueue
// takes it on the network thread.
bool ENetPlusPeer::sendPacket(ENetPlusPacketPtr packet, std::uint32_t gen) {
  PsMutexGuard g(&mutex);
  if (gen != _nGeneration.load() || !packet) return false;
  nInMsgList += packet->dataLength;
  msgList.push_back({ENET_PLUS_PEERMSG_DATA_SEND, std::move(packet)});
  return true;
}

// Same checks as sendPacket, but into msgHiPriList. fillOutgoingQueue drains that list each time,
// without the MTU bound that applies to msgList.
bool ENetPlusPeer::sendPacketHiPri(ENetPlusPacketPtr packet, std::uint32_t gen) {
  PsMutexGuard g(&mutex);
  if (gen != _nGeneration.load() || !packet) return false;
  nInMsgHiPriList += packet->dataLength;
  msgHiPriList.push_back({ENET_PLUS_PEERMSG_DATA_SEND, std::move(packet)});
  return true;
}

// *gone is cleared before the lock, so it reads false on every early return. A DISCONNECT entry at
// the front is consumed and reported through *gone with no packet; only data entries reduce
// nInRecvList.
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

// The marker carries no packet. fillOutgoingQueue stops draining the high-priority list at such an
// entry and leaves it at the front.
bool ENetPlusPeer::closePeer(std::uint32_t gen) {
  PsMutexGuard g(&mutex);
  if (gen != _nGeneration.load()) return false;
  msgHiPriList.push_back({ENET_PLUS_PEERMSG_DISCONNECT, nullptr});
  return true;
}

// The generation is read both before and after the state. A state read while the generation
// changed is reported as DISCONNECTED rather than as a state of another generation.
std::uint32_t ENetPlusPeer::stateFor(std::uint32_t gen) const {
  if (_nGeneration.load() != gen) return ENET_PLUS_PEER_STATE_DISCONNECTED;
  std::uint32_t s = _nState.load();
  if (_nGeneration.load() != gen) return ENET_PLUS_PEER_STATE_DISCONNECTED;
  return s;
}

// The count includes disconnect markers as well as data packets.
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

// Handle_VerifyConnect passes the same address for both names.
void ENetPlusPeer::setExternalNames(const ENetPlusAddress& a, const ENetPlusAddress& second) {
  PsMutexGuard g(&mutex);
  externalAddress = a;
  externalAddress2 = second;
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
  // Control-channel commands are numbered from connectSequenceNumber and all others from
  // outgoingReliableSequenceNumber, pre-incremented so the first after a reset is 1. The number is
  // also written big-endian at byte 8, so the wire copy matches the field that Handle_Acknowledge
  // matches against.
  oc.reliableSequenceNumber = oc.channel() == ENET_PLUS_CHANNEL_CONTROL
                                  ? ++peer->connectSequenceNumber
                                  : ++peer->outgoingReliableSequenceNumber;
  PutBE32(oc.command + 8, oc.reliableSequenceNumber);
  oc.fragmentOffset = fragmentOffset;
  oc.fragmentLength = fragmentLength;
  oc.packet = std::move(packet);
  // Only data-bearing commands count in nInOutgoing. The count drops when the command is sent or
  // acknowledged while still queued, and grows again when a timeout requeues it.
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
  // Rounds up: with a fragment size of 1000, a 2500-byte packet gives count 3, offsets 0, 1000 and
  // 2000, and parts of 1000, 1000 and 500.
  std::uint32_t count = (length + ENET_PLUS_FRAGMENT_SIZE - 1) / ENET_PLUS_FRAGMENT_SIZE;
  // Each queued fragment pre-increments outgoingReliableSequenceNumber, so the fragments take
  // start through start+count-1. ENetPlus_Peer_Recv relies on this when it advances the delivered
  // mark by fragmentCount-1.
  std::uint32_t start = peer->outgoingReliableSequenceNumber + 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t offset = i * ENET_PLUS_FRAGMENT_SIZE;
    std::uint32_t part = std::min(ENET_PLUS_FRAGMENT_SIZE, length - offset);
    std::size_t n = BuildSendFragment(cmd, start, count, i, length, offset, part);
    ENetPlus_Peer_Queue_OutgoingCommand(peer, cmd, n, packet, offset, part);
  }
}

void ENetPlusHost::fillOutgoingQueue(ENetPlusPeer* peer) {
  // Packets are moved out under the peer's mutex and sent after it is released, so application
  // threads are not held while commands are built.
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
    // msgList is drawn from only while nInOutgoing is at most one MTU. Packets are taken until the
    // running total reaches the MTU, so the last one may go well past it: with an MTU of 1400 and
    // nothing outgoing, two 1000-byte packets are both taken.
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

std::list<ENetPlusIncomingCommand>::iterator qeb::rudp::detail::QueueIncoming(
    ENetPlusPeer* peer, ENetPlusIncomingCommand cmd, bool* queued) {
  // The walk goes backwards from the end, where new sequence numbers usually land. It stops at the
  // first smaller number and inserts after it, and an equal number is a duplicate. For example,
  // with 3, 5, 8 queued, 6 passes 8, stops at 5 and goes before 8.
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
  // For a fragment set this is the whole reserved total length, counted before any fragment
  // arrives.
  peer->nInIncoming += cmd.packet ? cmd.packet->dataLength : 0;
  return list.insert(it, std::move(cmd));
}

bool ENetPlusHost::Queue_IncomingCommand(ENetPlusPeer* peer, ENetPlusIncomingCommand cmd) {
  bool queued = false;
  // The duplicate flag is discarded, so a repeated command is reported as taken and the caller
  // acknowledges it again.
  QueueIncoming(peer, std::move(cmd), &queued);
  return true;  // queued, or a duplicate of one that is
}

// Only the first command past the delivered mark decides: it must be complete and carry exactly
// the next sequence number. Commands further on cannot be delivered before it.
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
    // Commands at or below the mark are already covered by an earlier delivery and are dropped
    // together with their byte count.
    if (f.reliableSequenceNumber <= peer->incomingReliableSequenceNumber) {
      peer->nInIncoming -= f.packet ? f.packet->dataLength : 0;
      list.pop_front();
      continue;
    }
    if (f.fragmentsRemaining > 0 ||
        f.reliableSequenceNumber != peer->incomingReliableSequenceNumber + 1) {
      return nullptr;
    }
    // A fragment set moves the mark past all its sequence numbers. A set starting at 10 with 4
    // fragments sets it to 13, so 11 to 13 never stand as gaps.
    peer->incomingReliableSequenceNumber =
        f.number == ENET_PLUS_PROTOCOL_COMMAND_SEND_FRAGMENT
            ? f.reliableSequenceNumber + f.fragmentCount - 1
            : f.reliableSequenceNumber;
    ENetPlusPacketPtr packet = std::move(f.packet);
    peer->nInIncoming -= packet ? packet->dataLength : 0;
    list.pop_front();
    // A command without a packet still advances the mark, and the loop goes on to the next one.
    if (packet) return packet;
  }
  return nullptr;
}

void ENetPlusHost::ENetPlus_Peer_Disconnect(ENetPlusPeer* peer) {
  // A connected peer queues a DISCONNECT, which Send_Reliable_OutgoingCommands turns into
  // DISCONNECTING when it goes out. The closing states are left alone, and any other state is
  // reset at once without a disconnect event.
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
  // lastEvent_ holds a single event, and a later call replaces it.
  lastEvent_ = {ENET_PLUS_EVENT_TYPE_DISCONNECT, peer};
}

void ENetPlusHost::ENetPlus_Peer_Reset(ENetPlusPeer* peer, bool release) {
  // Only the slot's final release of a used peer is traced.
  if (release && peer->_fUsed) {
    Trace("%d  %s:%hu closed\n", peer->_nIncomingPeerID, AddrText(peer->address).c_str(),
          peer->address.port);
  }
  peer->outgoingPeerID = ENET_PLUS_PEER_ID_NONE;
  peer->challenge = 0;
  {
    // The addresses are cleared under the mutex because the application-side getters read them
    // under it.
    PsMutexGuard g(&peer->mutex);
    peer->address = {};
    peer->externalAddress = {};
    peer->externalAddress2 = {};
  }
  peer->localHost = 0;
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
  // active_ is left only when inActiveList says the peer is there. The other two lists are
  // searched unconditionally, since remove does nothing when the peer is absent.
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
  // Clearing _fUsed last, under the mutex, makes the slot count as free in claimInboundSlot.
  if (release) {
    PsMutexGuard g(&peer->mutex);
    peer->_fUsed = 0;
  }
}
