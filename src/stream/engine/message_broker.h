// The broker protocol in the engine's message codec: the readers and
// writers of what a node and the broker send each other. The messages
// have the version-2 framing and their types are in v2::Type
// (message_v2.h). Conventions: message_common.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/engine/message_common.h"
#include "stream/engine/message_v2.h"

namespace qeb::engine::v2 {

// Wire sizes: exact sizes of fixed messages, and the fixed part of the
// others (before records or the login extra bytes).
inline constexpr std::size_t BD_REQUEST_SIZE = 20;  // BD_GET_PEERSLIST, QUIT
inline constexpr std::size_t BD_START_STREAM_FIXED = 61;
inline constexpr std::size_t BD_START_STREAM_MAX_EXTRA = 255;
inline constexpr std::size_t BD_SET_ORIGINATOR_SIZE = 88;
inline constexpr std::size_t BD_PEER_INFO_SIZE = 52;
inline constexpr std::size_t BD_PEERSLIST_FIXED = 20;
inline constexpr std::size_t BD_ACCEPTED_MIN = 20;
inline constexpr std::size_t BD_ACCEPTED_ORIGINATOR = 28;  // with the two values
inline constexpr std::size_t BD_DENY_MIN = 24;

// Broker deny codes with a meaning to the node.
inline constexpr std::uint32_t BD_DENY_CODE_WAIT = 0x10102;      // login held, stay connected
inline constexpr std::uint32_t BD_DENY_CODE_REPORT_OK1 = 0x10109;  // report deny that
inline constexpr std::uint32_t BD_DENY_CODE_REPORT_OK2 = 0x1010a;  // clears the exit value

// BD_GET_PEERSLIST (3) and QUIT (6), 20 bytes: 8-11 stream id,
// 12-19 peer id. The broker's QUIT has the same form; the node acts on
// its type alone.
struct BdStreamPeer {
  std::uint32_t stream_id = 0;
  PeerId peer_id{};
};
void WriteBdGetPeersList(const BdStreamPeer& m, std::vector<std::uint8_t>& out);
void WriteQuit(const BdStreamPeer& m, std::vector<std::uint8_t>& out);
bool ReadBdGetPeersList(const std::uint8_t* p, std::size_t len, BdStreamPeer* out);
bool ReadQuit(const std::uint8_t* p, std::size_t len, BdStreamPeer* out);

// Bytes 8-47, shared by the login and the originator's registration.
struct BdNodeInfo {
  std::uint32_t stream_id = 0;
  PeerId peer_id{};
  std::uint32_t external_addr = 0;  // as announced
  std::uint16_t announced_port = 0;
  std::uint32_t internal_addr = 0;
  std::uint16_t listen_port = 0;
  std::uint16_t link_type = 0;  // low 16 bits of the link flags
  std::uint16_t protocol_version = SPEER_VERSION;
  std::uint16_t client_type = 0;
};

// BD_START_STREAM (42), 61 + n bytes: node info, 48-55 user id (already
// in network order: copied as bytes), 56-59 affiliate number, 60 n,
// 61.. the login extra bytes (n at most 255).
struct BdStartStream {
  BdNodeInfo node;
  std::array<std::uint8_t, 8> user_id{};
  std::uint32_t affiliate = 0;
  std::vector<std::uint8_t> login_extra;
};
bool WriteBdStartStream(const BdStartStream& m, std::vector<std::uint8_t>& out);
// Refused below 61 bytes or when the n extra bytes are not all there.
bool ReadBdStartStream(const std::uint8_t* p, std::size_t len, BdStartStream* out);

// BD_SET_ORIGINATOR (35), 88 bytes: node info, 48-71 stream_info,
// 72-75 affiliate number. Sent only by a stream originator.
struct BdSetOriginator {
  BdNodeInfo node;
  StreamInfoRec info;  // 24-byte form
  std::uint32_t affiliate = 0;
};
void WriteBdSetOriginator(const BdSetOriginator& m, std::vector<std::uint8_t>& out);
bool ReadBdSetOriginator(const std::uint8_t* p, std::size_t len, BdSetOriginator* out);

// BD_PEER_INFO (34), 52 bytes: 8-11 stream id, 12-19 peer id, 20-47
// the rates, 48 health, 49-51 zero.
struct BdPeerInfo : PeerRates {
  std::uint32_t stream_id = 0;
  PeerId peer_id{};
  std::uint8_t health = 0;
};
void WriteBdPeerInfo(const BdPeerInfo& m, std::vector<std::uint8_t>& out);
bool ReadBdPeerInfo(const std::uint8_t* p, std::size_t len, BdPeerInfo* out);

// BD_PEERSLIST (4): peer records from byte 20. Only whole 28-byte records
// count; a trailing partial record is ignored. Refused below 20 bytes.
// Bytes 8-19 carry nothing the node reads; written as 0.
struct BdPeersList {
  std::vector<PeerAddrRec> peers;
};
bool WriteBdPeersList(const BdPeersList& m, std::vector<std::uint8_t>& out);
bool ReadBdPeersList(const std::uint8_t* p, std::size_t len, BdPeersList* out);

// BD_ACCEPTED (7), at least 20 bytes; an originator's answer carries two
// values at 20 and 24 (`has_values`, read only when both are there).
struct BdAccepted {
  bool has_values = false;
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
};
void WriteBdAccepted(const BdAccepted& m, std::vector<std::uint8_t>& out);
bool ReadBdAccepted(const std::uint8_t* p, std::size_t len, BdAccepted* out);

// BD_DENY (8), at least 24 bytes: deny code at 20.
struct BdDeny {
  std::uint32_t code = 0;
};
void WriteBdDeny(const BdDeny& m, std::vector<std::uint8_t>& out);
bool ReadBdDeny(const std::uint8_t* p, std::size_t len, BdDeny* out);

}  // namespace qeb::engine::v2
