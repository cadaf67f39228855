// The protocol steps of the cycle: ending connections, building and
// sending datagrams with retransmission, and the receive rules.
#include <netinet/in.h>
#include <sys/socket.h>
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
// Step 1: connections that ended

void ENetPlusHost::Dispatch_IncomingCommands() {
  // The loop runs over a copy because Reset removes peers from active_, and inActiveList skips
  // peers reset earlier in the loop. A DISCONNECT_DONE peer stays while it has deliverable data
  // and for ENET_PLUS_DISCONNECT_LINGER after stateTime.
  std::vector<ENetPlusPeer*> snapshot(active_.begin(), active_.end());
  for (ENetPlusPeer* p : snapshot) {
    if (!p->inActiveList || p->_nState.load() != ENET_PLUS_PEER_STATE_DISCONNECT_DONE) continue;
    if (Peer_HasDeliverable(p)) continue;
    if (ENetPlusTimeDifference(now_, p->stateTime) > ENET_PLUS_DISCONNECT_LINGER) {
      notifyDisconnect(p);
      ENetPlus_Peer_Reset(p, true);
    }
  }
}

// ---------------------------------------------------------------------------
// Step 2: building and sending datagrams

void ENetPlusHost::beginDatagram() {
  commandCount_ = 0;
  // Piece 0 is reserved for header_. The header is written only just before sending, once
  // commandCount_ is known.
  buffers_[0] = {header_, ENET_PLUS_HEADER_SIZE};
  bufferCount_ = 1;
  packetSize_ = ENET_PLUS_HEADER_SIZE;
}

ENetPlusHost::SendResult ENetPlusHost::transmit(const ENetPlusAddress& to,
                                                const ENetPlusBuffer* pieces,
                                                std::size_t count, std::uint32_t from) {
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
  // The source address, when one is asked for and the socket is bound to
  // every address (a bound socket always sends from its own).
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (from != 0 && bound_.host == 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = from;
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
  }
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  // seams_.sendmsg replaces the system call when it is set.
  ssize_t r = seams_.sendmsg ? seams_.sendmsg(fd_, &msg, flags) : ::sendmsg(fd_, &msg, flags);
  if (r >= 0) return SendResult::Sent;
  int err = errno;
  // A full socket buffer is reported as WouldBlock so the caller can keep the datagram. Only other
  // errors are logged, with the size of each piece.
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return SendResult::WouldBlock;
  qeb::diag::Err("Error sendmsg packets (%s) to %s:%hu\n", std::strerror(err),
               AddrText(to).c_str(), to.port);
  for (std::size_t i = 0; i < count; ++i) {
    qeb::diag::Err("  piece %zu: %u bytes\n", i, pieces[i].dataLength);
  }
  return SendResult::Error;
}

// Queued commands are appended to the current datagram in order, and the first one that does not
// fit ends the walk, so order is kept. The result is the number of data bytes added, which the
// caller charges to the output-queue budget.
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
      // The length field at byte 4 covers the command alone, since this command carries no data
      // piece.
      PutBE32(oc.command + 4, oc.commandSize);
      ENetPlusBuffer pieces[2] = {{hdr, ENET_PLUS_HEADER_SIZE}, {oc.command, oc.commandSize}};
      RelayConnectBody body;
      ReadRelayConnect(CommandView{oc.command, oc.commandSize, oc.number(), oc.channel(), 0,
                                   oc.reliableSequenceNumber},
                       &body);
      ENetPlusAddress relay{body.relayAddr, body.relayPort};
      transmit(relay, pieces, 2);
      it = out.erase(it);
      continue;
    }
    // This runs before the fit checks, so the state changes even when the DISCONNECT has to wait
    // for a later datagram.
    if (oc.number() == ENET_PLUS_PROTOCOL_COMMAND_DISCONNECT &&
        peer->_nState.load() == ENET_PLUS_PEER_STATE_CONNECTED) {
      peer->_nState = ENET_PLUS_PEER_STATE_DISCONNECTING;
    }
    // A data command needs two pieces: the copied header and a pointer into the packet at
    // fragmentOffset.
    std::size_t piecesNeeded = oc.fragmentLength ? 2 : 1;
    if (commandCount_ >= ENET_PLUS_MAX_COMMANDS ||
        bufferCount_ + piecesNeeded > ENET_PLUS_MAX_PIECES) {
      break;
    }
    // An MTU already exceeded by the datagram leaves no room at all rather than wrapping around.
    std::size_t room = peer->mtu > packetSize_ ? peer->mtu - packetSize_ : 0;
    if (room < oc.commandSize) break;
    if (oc.fragmentLength && room < oc.commandSize + oc.fragmentLength) break;
    // Data in transit plus this command's data may not exceed nCwnd. A command without data is
    // still held back while nInTransit alone is above nCwnd.
    if (std::uint64_t(peer->nInTransit.load()) + oc.fragmentLength > peer->nCwnd.load()) break;
    // The timeout is set only on the first send. A requeued command keeps the doubled value that
    // CheckTimeouts gave it, and its limit stays at the first value times
    // ENET_PLUS_RTO_LIMIT_FACTOR.
    if (oc.roundTripTimeout == 0) {
      oc.roundTripTimeout = ENetPlus_Initial_RTO(peer->nRTT, peer->nRTTVariance);
      oc.roundTripTimeoutLimit = oc.roundTripTimeout * ENET_PLUS_RTO_LIMIT_FACTOR;
    }
    oc.sentTime = now_;
    // nextTimeout is set here only when the sent list was empty; otherwise the front of the sorted
    // list already governs it.
    if (sent.empty()) peer->nextTimeout = now_ + oc.roundTripTimeout;
    std::uint8_t* slot = commands_[commandCount_++];
    std::memcpy(slot, oc.command, oc.commandSize);
    // In the datagram's copy the length covers command plus data, while oc.command keeps its own
    // value for retransmission.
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
    // The sent list stays sorted by due time, and a command due at the same time as an existing
    // one goes after it.
    auto pos = sent.begin();
    while (pos != sent.end() && ENetPlusTimeEarlier(pos->sentTime + pos->roundTripTimeout, due)) {
      ++pos;
    }
    // next is taken first because after the splice it refers to a node in the sent list.
    auto next = std::next(it);
    sent.splice(pos, out, it);
    it = next;
  }
  return added;
}

// Every sent command past its timeout is requeued. The oldest unacknowledged send time is kept in
// earliestTimeout, which an acknowledgement clears. The peer is dropped after
// ENET_PLUS_DEAD_PEER_TIMEOUT, or after ENET_PLUS_DEAD_PEER_LIMITED_TIMEOUT once the timeout has
// reached its limit. The result 1 means the peer was reset.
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
      if (waited >= ENET_PLUS_DEAD_PEER_TIMEOUT ||
          (oc.roundTripTimeout >= oc.roundTripTimeoutLimit &&
           waited >= ENET_PLUS_DEAD_PEER_LIMITED_TIMEOUT)) {
        notifyDisconnect(peer);
        ENetPlus_Peer_Reset(peer, true);
        return 1;
      }
    }
    // The bytes move from in-transit back to outgoing, and the timeout doubles, so 200 becomes
    // 400, then 800.
    peer->nInTransit -= oc.fragmentLength;
    peer->nInOutgoing += oc.fragmentLength;
    oc.roundTripTimeout *= 2;
    std::uint32_t window = peer->nCwnd.load();
    ENetPlus_Window_Timeout(&window, &peer->nSsthresh, peer->mtu);
    peer->nCwnd = window;
    g_nRxtPacket++;
    oc.retransmitted = true;
    // The command goes back before the first queued command with a higher sequence number, or to
    // the front of the queue when no queued command has one.
    auto pos = std::find_if(out.begin(), out.end(), [&](const ENetPlusOutgoingCommand& o) {
      return o.reliableSequenceNumber > oc.reliableSequenceNumber;
    });
    if (pos == out.end()) pos = out.begin();
    auto next = std::next(it);
    out.splice(pos, sent, it);
    it = next;
    if (!sent.empty()) {
      // The next check follows the new front of the time-ordered list.
      peer->nextTimeout = sent.front().sentTime + sent.front().roundTripTimeout;
    }
  }
  return 0;
}

void ENetPlusHost::Send_OutgoingCommands() {
  // Each sweep gives every active peer at most one datagram. Sweeps repeat up to
  // ENET_PLUS_SEND_SWEEPS times while datagrams go out.
  for (int sweep = 0; sweep < ENET_PLUS_SEND_SWEEPS && !active_.empty(); ++sweep) {
    // A datagram kept from a blocked send goes first. If the socket is still full, the whole call
    // ends and the datagram stays kept; after an error it is dropped.
    if (keepLength_ > 0) {
      ENetPlusBuffer kept{keep_, static_cast<std::uint32_t>(keepLength_)};
      SendResult r = transmit(keepDest_, &kept, 1, keepFrom_);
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
      // Peers whose output queue has spent its budget sit this sweep out. Budgets are refilled
      // only after a sweep that moved no data.
      if (budget_[peer->outputQueue.load() % ENET_PLUS_QUEUE_COUNT] <= 0) continue;
      std::uint32_t state = peer->_nState.load();
      if (state == ENET_PLUS_PEER_STATE_DISCONNECTED ||
          state == ENET_PLUS_PEER_STATE_DISCONNECT_DONE) {
        continue;
      }
      beginDatagram();
      // Acknowledgements are placed first, within their own limit and the MTU. Sending the
      // acknowledgement of a DISCONNECT moves the peer to DISCONNECT_DONE and starts the linger
      // time that Dispatch_IncomingCommands waits out.
      for (int n = 0; n < ENET_PLUS_ACKS_PER_DATAGRAM && !peer->acknowledgements.empty() &&
                      commandCount_ < ENET_PLUS_MAX_COMMANDS &&
                      bufferCount_ < ENET_PLUS_MAX_PIECES &&
                      packetSize_ + ENET_PLUS_ACK_SIZE <= peer->mtu;
           ++n) {
        const ENetPlusAcknowledgement& a = peer->acknowledgements.front();
        std::uint8_t* slot = commands_[commandCount_++];
        BuildAck(slot, a.command[1], CommandSequence(a.command), a.sentTime);
        buffers_[bufferCount_++] = {slot, ENET_PLUS_ACK_SIZE};
        packetSize_ += ENET_PLUS_ACK_SIZE;
        if (a.command[0] == ENET_PLUS_PROTOCOL_COMMAND_DISCONNECT) {
          peer->_nState = ENET_PLUS_PEER_STATE_DISCONNECT_DONE;
          peer->stateTime = now_;
        }
        peer->acknowledgements.pop_front();
      }
      if (commandCount_ < ENET_PLUS_MAX_COMMANDS && !peer->sentReliableCommands.empty() &&
          ENetPlusTimeNotEarlier(now_, peer->nextTimeout)) {
        // A peer reset by the timeout check is skipped. The acknowledgements already placed are
        // never sent, because the next peer begins a new datagram.
        if (ENetPlus_Protocol_CheckTimeouts(peer) == 1) continue;
      }
      fillOutgoingQueue(peer);
      if (!peer->outgoingCommands.empty()) {
        std::uint32_t added = Send_Reliable_OutgoingCommands(peer);
        budget_[peer->outputQueue.load() % ENET_PLUS_QUEUE_COUNT] -=
            static_cast<std::int32_t>(added);
        dataSent += added;
      } else if (peer->sentReliableCommands.empty() &&
                 ENetPlusTimeNotEarlier(now_, peer->lastReceiveTime + ENET_PLUS_PING_INTERVAL) &&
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
      // The header is written last, once the number of commands is known.
      WriteDatagramHeader(header_, h);
      SendResult r = transmit(peer->address, buffers_, bufferCount_, peer->localHost);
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
          keepFrom_ = peer->localHost;
        }
        blocked = true;
        break;
      }
      // Any other error loses this datagram only; the other peers go on.
    }
    // Peers that sent move to the end in reverse order of sending, and the others keep their order
    // ahead of them. Active A, B, C, D with senders A and C becomes B, D, C, A, so the next sweep
    // starts with peers that did not send.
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
        budget_[q] = static_cast<std::int32_t>(priority_[q] * ENET_PLUS_QUEUE_BUDGET_UNIT);
      }
    }
    // Another sweep runs only if this one sent something and never found the socket full.
    if (blocked || !sentDatagram) break;
  }
}

// ---------------------------------------------------------------------------
// Step 3: receiving

void ENetPlusHost::Receive_IncomingCommands() {
  // At most ENET_PLUS_RECEIVES_PER_STEP datagrams are read per step. Reading stops at the first
  // failure, including EINTR and an empty socket.
  for (int i = 0; i < ENET_PLUS_RECEIVES_PER_STEP; ++i) {
    sockaddr_in sa{};
    iovec iov{receiveBuffer_, sizeof receiveBuffer_};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r = recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (r < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        qeb::diag::Err("Error recvmsg packets (%s)\n", std::strerror(errno));
      }
      return;
    }
    // Only IPv4 senders are handled.
    if (sa.sin_family != AF_INET) continue;
    // The own address the datagram was sent to (only reported on a socket
    // bound to every address, see ENetPlus_Host_Create).
    std::uint32_t to = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO &&
          cm->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        to = info.ipi_spec_dst.s_addr;
      }
    }
    Handle_IncomingCommands(receiveBuffer_, static_cast<std::size_t>(r),
                            {sa.sin_addr.s_addr, ntohs(sa.sin_port)}, to);
  }
}

// A datagram that names a slot is dropped unless the slot is in use, the sender's host matches and
// the challenge matches. A changed port is taken over as the peer's new address. Without a slot
// id, only connect-kind commands are read, and the first other command ends the datagram.
void ENetPlusHost::Handle_IncomingCommands(const std::uint8_t* data, std::size_t length,
                                           const ENetPlusAddress& from, std::uint32_t to) {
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
    // A command too short for its number is skipped alone; the rest of the datagram is still read.
    if (!CommandLongEnough(c)) continue;
    Trace("<< %s seq %u len %u\n", CommandName(c.number), c.sequence, c.length);
    bool taken = true;  // false: no room, leave it unacknowledged
    switch (c.number) {
      case ENET_PLUS_PROTOCOL_COMMAND_ACKNOWLEDGE:
        // An acknowledgement to a STUN peer ends that slot.
        if (peer->stun) {
          Trace("ACK stun.\n");
          ENetPlus_Peer_Reset(peer, true);
        } else {
          Handle_Acknowledge(peer, c);
        }
        break;
      case ENET_PLUS_PROTOCOL_COMMAND_CONNECT:
        // A new slot becomes the datagram's peer, so the CONNECT itself and any later commands in
        // the datagram are handled and acknowledged for it.
        if (ENetPlusPeer* p = ENetPlus_Protocol_Handle_Connect(c, from, dg.header.challenge, to)) {
          peer = p;
        }
        break;
      case ENET_PLUS_PROTOCOL_COMMAND_STUN_CONNECT:
        if (ENetPlusPeer* p = Handle_StunConnect(c, from, dg.header.challenge, to)) peer = p;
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
        if (ENetPlusPeer* p = ENetPlus_Protocol_Handle_Connect(c, requester, dg.header.challenge, to)) {
          peer = p;
        }
        break;
      }
      case ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT_FW:
        Handle_RelayForward(dg.header, c, from, to);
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
        // A repeat of a delivered command is left as taken, so it is acknowledged again and the
        // sender stops resending it.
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
    // Commands without a peer have no one to acknowledge.
    if (!peer) continue;
    std::uint32_t state = peer->_nState.load();
    if (state == ENET_PLUS_PEER_STATE_DISCONNECTED) break;  // reset by this command
    if (!taken) continue;
    if (!(c.flags & ENET_PLUS_COMMAND_FLAG_ACKNOWLEDGE)) continue;
    // A DISCONNECTING peer acknowledges nothing, and a DISCONNECT_ACKING peer acknowledges only
    // the DISCONNECT.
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
    // The sender's own send time is echoed back, and its Handle_Acknowledge measures the round
    // trip from it.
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
  // Every state other than ACCEPTING and 136 counts as handed over, CONNECTED included.
  const bool handedOver = state != ENET_PLUS_PEER_STATE_ACCEPTING && state != kAcceptedState;
  const std::uint64_t budget = limits_.peerReceiveBudget;
  const std::uint64_t delivered = peer->nInRecvList.load();
  const std::uint64_t deliveredCap =
      handedOver ? budget * ENET_PLUS_RECEIVED_LIST_FACTOR : budget;
  // For example, with a budget of 1000 and 900 held including the charge, 200 more bytes go over.
  // They are still taken if they are the next sequence number; otherwise only a handed-over peer
  // may take them, and only while the shared pool has room.
  std::uint64_t held = HeldBy(*peer) + ENET_PLUS_INCOMING_COMMAND_CHARGE;
  if (!handedOver) held += delivered;
  if (delivered + bytes > deliveredCap) return false;
  if (held + bytes <= budget) return true;
  // The packet delivery waits for is taken even over the budget: refusing
  // it could stall a peer whose budget is full of packets that come after
  // it.
  if (sequence == peer->incomingReliableSequenceNumber + 1) return true;
  // A connected peer may go on into the pool the connected peers share.
  return handedOver && SharedPoolInUse() + bytes + ENET_PLUS_INCOMING_COMMAND_CHARGE <=
                           limits_.sharedReceivePool;
}

// Each incoming command costs a fixed charge on top of its bytes. With a charge of 64, three
// commands holding 300 bytes count 300 + 192 = 492.
std::uint64_t ENetPlusHost::HeldBy(const ENetPlusPeer& peer) {
  return std::uint64_t{peer.nInIncoming} +
         peer.incomingCommands.size() * std::uint64_t{ENET_PLUS_INCOMING_COMMAND_CHARGE};
}

// The pool in use is the sum, over all slots, of whatever each one holds beyond its own budget.
std::uint64_t ENetPlusHost::SharedPoolInUse() const {
  std::uint64_t inUse = 0;
  for (const auto& p : peers_) {
    const std::uint64_t held = HeldBy(*p);
    if (held > limits_.peerReceiveBudget) inUse += held - limits_.peerReceiveBudget;
  }
  return inUse;
}

// A host of 0 matches any address. The comparison is wrap-aware, so the handshake that started
// earliest wins.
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
                                             std::uint32_t challenge, int state,
                                             std::uint32_t to) {
  ConnectBody body;
  if (!ReadConnect(c, &body)) return nullptr;
  std::uint32_t openFromThere = 0, heldByThere = 0, free = 0;
  for (auto& slot : peers_) {
    ENetPlusPeer* p = slot.get();
    if (!p->_fUsed) {
      ++free;
      continue;
    }
    // The same address and challenge already hold a slot, so a repeated CONNECT does not take a
    // second one.
    if (p->address == from && p->challenge == challenge) return nullptr;
    if (p->address.host != from.host) continue;
    ++heldByThere;
    if (p->_nState.load() == ENET_PLUS_PEER_STATE_ACCEPTING) ++openFromThere;
  }
  // One address may not hold more than its share of handshakes, nor of
  // slots in any state: a flood of CONNECTs with fresh challenges, answered
  // or not, would otherwise take every slot.
  if (openFromThere >= limits_.halfOpenPerAddress || heldByThere >= limits_.slotsPerAddress) {
    return nullptr;
  }
  // The reserve is limits_.reservedOutgoing, capped at a quarter of the slots: 64 slots with 20
  // reserved gives 16. Only when exactly the reserve is free is the oldest handshake reclaimed;
  // freeing it and taking a slot leaves the reserve intact. With fewer free slots, the connect is
  // refused.
  const std::uint32_t reserve =
      std::min<std::uint32_t>(limits_.reservedOutgoing, static_cast<std::uint32_t>(peers_.size() / 4));
  if (free <= reserve) {
    // Inbound connects never take the slots kept for the node's own
    // connections. Give up the handshake that has waited longest rather
    // than refuse a newcomer: a real peer answers its VERIFY within a round
    // trip.
    ENetPlusPeer* victim = free == reserve ? oldestHalfOpen(0) : nullptr;
    if (victim == nullptr) {
      noFreePeer();
      return nullptr;
    }
    Trace("%d  reclaimed from %s\n", victim->_nIncomingPeerID, AddrText(victim->address).c_str());
    ENetPlus_Peer_Reset(victim, true);
  }
  ENetPlusPeer* peer = getFreePeer();  // "No free peer" when none is left
  if (!peer) return nullptr;
  // The caller gives the state: ACCEPTING for CONNECT, 258 for STUN_CONNECT.
  peer->_nState = state;
  peer->challenge = challenge;
  peer->setRemoteAddress(from);
  peer->localHost = to;
  // Our datagrams to this peer carry the slot number it gave, which is the id its own receive path
  // looks up.
  peer->outgoingPeerID = body.senderSlot;
  // oldestHalfOpen uses this time to pick which handshake to give up.
  peer->halfOpenSince = now_;
  return peer;
}

ENetPlusPeer* ENetPlusHost::ENetPlus_Protocol_Handle_Connect(const CommandView& c,
                                                             const ENetPlusAddress& from,
                                                             std::uint32_t challenge,
                                                             std::uint32_t to) {
  ENetPlusPeer* peer = claimInboundSlot(c, from, challenge, ENET_PLUS_PEER_STATE_ACCEPTING, to);
  if (!peer) return nullptr;
  std::uint8_t cmd[ENET_PLUS_MAX_COMMAND_SIZE];
  // The VERIFY carries our slot number, the CONNECT being answered and the address and port the
  // request came from. Linking the peer to the active list lets the send sweeps transmit it.
  std::size_t n = BuildVerify(cmd, peer->_nIncomingPeerID, c.data, from.host, from.port);
  ENetPlus_Peer_Queue_OutgoingCommand(peer, cmd, n, nullptr, 0, 0);
  linkActive(peer);
  return peer;
}

ENetPlusPeer* ENetPlusHost::Handle_StunConnect(const CommandView& c, const ENetPlusAddress& from,
                                               std::uint32_t challenge, std::uint32_t to) {
  // A STUN slot is not linked to the active list; it is only recorded in stunAccepted_.
  ENetPlusPeer* peer = claimInboundSlot(c, from, challenge, kStunAcceptedState, to);
  if (!peer) return nullptr;
  stunAccepted_.push_back(peer);
  return peer;
}

void ENetPlusHost::Handle_VerifyConnect(ENetPlusPeer* peer, const CommandView& c) {
  VerifyBody body;
  if (!ReadVerify(c, &body)) return;
  // A VERIFY is honoured only while our CONNECT is outstanding; repeats and stray ones are
  // ignored.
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
  // The counters are zeroed to match the lists cleared above.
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
  // An acknowledgement whose echoed send time lies ENET_PLUS_TIME_OVERFLOW or more behind now is
  // ignored, so it cannot feed a wrapped round trip into the RTT.
  if (static_cast<std::uint32_t>(now_ - sentTime) >= ENET_PLUS_TIME_OVERFLOW) return;
  // The channel must match too, since control and data commands are numbered from separate
  // counters.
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
    // A command requeued by a timeout can still be acknowledged from its earlier send; it is then
    // removed from the outgoing queue.
    auto& out = peer->outgoingCommands;
    auto o = std::find_if(out.begin(), out.end(), match);
    if (o == out.end()) return;
    number = o->number();
    peer->nInOutgoing -= o->fragmentLength;
    out.erase(o);
  }
  // Any acknowledgement restarts the dead-peer clock of CheckTimeouts.
  peer->earliestTimeout = 0;
  peer->lastReceiveTime = now_;
  ENetPlus_Update_RTT(&peer->nRTT, &peer->nRTTVariance, ENetPlusTimeDifference(now_, sentTime));
  std::uint32_t window = peer->nCwnd.load();
  ENetPlus_Window_Acknowledged(&window, peer->nSsthresh, peer->mtu);
  peer->nCwnd = window;
  std::uint32_t state = peer->_nState.load();
  // The acknowledgement of our VERIFY completes an inbound handshake, and the peer enters
  // accepted_ once. The acknowledgement of our DISCONNECT ends the connection.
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
  // Malformed or unwanted fragments return true, so the caller acknowledges them and the sender
  // stops repeating them.
  if (!ReadSendFragment(c, &f)) return true;
  // Fragments that overtake the acknowledgement of our VERIFY (states 2 and
  // 136) are as good as those of a connected peer.
  std::uint32_t state = peer->_nState.load();
  if (state != ENET_PLUS_PEER_STATE_CONNECTED && state != ENET_PLUS_PEER_STATE_ACCEPTING &&
      state != kAcceptedState) {
    return true;
  }
  // The fragment must lie inside the total length, its number inside the count, and its set past
  // the delivered mark.
  if (f.fragmentOffset >= f.totalLength ||
      std::uint64_t(f.fragmentOffset) + f.dataLength > f.totalLength ||
      f.fragmentNumber >= f.fragmentCount ||
      f.startSequence <= peer->incomingReliableSequenceNumber) {
    return true;
  }
  // The block is sized from the wire: refuse what no peer of ours sends.
  if (f.totalLength > ENET_PLUS_MAX_FRAGMENT_TOTAL ||
      f.fragmentCount > ENET_PLUS_MAX_FRAGMENT_COUNT) {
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
      // Over the set limit the result is false: the fragment goes unacknowledged and the sender
      // repeats it later. The set that delivery waits for is exempt.
      if (unfinished >= limits_.maxFragmentSets) return false;
    }
    // The bitmap has one 32-bit word per 32 fragments: 33 fragments need 2 words, or 8 bytes,
    // charged together with the total length.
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
    // The whole block is allocated when the first fragment arrives and is filled in place by
    // offset.
    nc.packet = std::make_shared<ENetPlusPacket>(nullptr, f.totalLength);
    bool queued = false;
    auto it = QueueIncoming(peer, std::move(nc), &queued);
    if (!queued) return true;
    ic = &*it;
  } else if (ic->totalLength != f.totalLength || ic->fragmentCount != f.fragmentCount) {
    return true;
  }
  // The bitmap keeps a repeated fragment from being counted twice. Fragment 37 is bit 5 of word 1.
  std::uint32_t bit = 1u << (f.fragmentNumber % 32);
  if (ic->fragments[f.fragmentNumber / 32] & bit) return true;
  ic->fragments[f.fragmentNumber / 32] |= bit;
  ic->fragmentsRemaining--;
  std::memcpy(ic->packet->data.get() + f.fragmentOffset, f.data, f.dataLength);
  return true;
}

void ENetPlusHost::Handle_Disconnect(ENetPlusPeer* peer, const CommandView& c) {
  // An accepted connection not yet handed to the application (136) is as
  // established as a connected one: a prober that closes at once sends its
  // DISCONNECT right behind the ACK of our VERIFY, often in one datagram.
  // Resetting it unacknowledged would leave the other side resending its
  // DISCONNECT until it gives the connection up for dead.
  const std::uint32_t state = peer->_nState.load();
  if (state != ENET_PLUS_PEER_STATE_CONNECTED && state != kAcceptedState) {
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
                                       const ENetPlusAddress& from, std::uint32_t to) {
  RelayConnectBody body;
  if (!ReadRelayConnect(c, &body)) return;
  ENetPlusAddress target{body.targetAddr, body.targetPort};
  // Both the target and the sender must pass AddressAllowed.
  if (!AddressAllowed(target) || !AddressAllowed(from)) return;
  std::uint8_t out[ENET_PLUS_HEADER_SIZE + ENET_PLUS_RELAY_CONNECT_SIZE];
  // The forward copies the received header with flags cleared and a single command. The command is
  // rebuilt carrying the sender's host and port as seen here.
  DatagramHeader fh = h;
  fh.flags = 0;
  fh.commandCount = 1;
  WriteDatagramHeader(out, fh);
  BuildRelayConnectForward(out + ENET_PLUS_HEADER_SIZE, c, from.host, from.port);
  ENetPlusBuffer piece{out, sizeof out};
  // From the address the requester reached: the target checks that the
  // request came from the relay it names.
  transmit(target, &piece, 1, to);
}
