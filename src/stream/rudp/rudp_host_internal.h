// Pieces shared by the files of the reliable-UDP host: the trace line,
// address text, per-cycle counts and the composite states. Not for use
// outside src/stream/rudp.
#pragma once

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdint>
#include <list>
#include <string>

#include "base/diag.h"
#include "stream/rudp/rudp_host.h"

namespace qeb::rudp::detail {

// Trace lines print only when bit 1 of the log mask is set.
__attribute__((format(printf, 1, 2))) inline void Trace(const char* fmt, ...) {
  if (!(g_uEnetPlusLogMask & 1)) return;
  va_list ap;
  va_start(ap, fmt);
  qeb::diag::VOut(fmt, ap);
  va_end(ap);
}

inline std::string AddrText(const ENetPlusAddress& a) {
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

// Inserts a received command into the peer's incoming list, ordered by
// sequence number; *queued false (and the end) for a duplicate.
std::list<ENetPlusIncomingCommand>::iterator QueueIncoming(ENetPlusPeer* peer,
                                                           ENetPlusIncomingCommand cmd,
                                                           bool* queued);

}  // namespace qeb::rudp::detail
