// Bytes on the wire of the reliable-UDP transport: datagram header,
// command header, the commands, the datagram reader and the 32-bit
// millisecond time comparison.
//
// Every number is big-endian except the mtu of CONNECT, STUN_CONNECT and
// VERIFY, which peers have always sent as the bytes 0x14 0x05 (1300 in
// little-endian order) and which no receiver reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

enum ENetPlusProtocolCommand : std::uint8_t {
  ENET_PLUS_PROTOCOL_COMMAND_NONE = 0,
  ENET_PLUS_PROTOCOL_COMMAND_ACKNOWLEDGE = 1,
  ENET_PLUS_PROTOCOL_COMMAND_CONNECT = 2,
  ENET_PLUS_PROTOCOL_COMMAND_VERIFY_CONNECT = 3,
  ENET_PLUS_PROTOCOL_COMMAND_DISCONNECT = 4,
  ENET_PLUS_PROTOCOL_COMMAND_PING = 5,
  ENET_PLUS_PROTOCOL_COMMAND_SEND_RELIABLE = 6,
  ENET_PLUS_PROTOCOL_COMMAND_STUN_CONNECT = 7,
  ENET_PLUS_PROTOCOL_COMMAND_SEND_FRAGMENT = 8,
  ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT = 11,
  ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT_FW = 12,
};

constexpr std::uint16_t ENET_PLUS_PEER_ID_NONE = 0xFFFF;
constexpr std::uint8_t ENET_PLUS_CHANNEL_CONTROL = 0xFF;
constexpr std::uint8_t ENET_PLUS_CHANNEL_DATA = 1;
constexpr std::uint8_t ENET_PLUS_COMMAND_FLAG_ACKNOWLEDGE = 1;

constexpr std::size_t ENET_PLUS_HEADER_SIZE = 12;
constexpr std::size_t ENET_PLUS_COMMAND_HEADER_SIZE = 12;
constexpr std::size_t ENET_PLUS_ACK_SIZE = 20;
constexpr std::size_t ENET_PLUS_CONNECT_SIZE = 44;
constexpr std::size_t ENET_PLUS_VERIFY_SIZE = 50;
constexpr std::size_t ENET_PLUS_FRAGMENT_HEADER_SIZE = 32;
constexpr std::size_t ENET_PLUS_RELAY_CONNECT_SIZE = 62;
constexpr std::size_t ENET_PLUS_MAX_COMMAND_SIZE = 62;
constexpr std::size_t ENET_PLUS_MAX_COMMANDS = 32;

constexpr std::uint16_t ENET_PLUS_MTU = 1300;
// Data carried by one SEND_REL or SEND_FRAG: mtu less the datagram and
// fragment headers.
constexpr std::uint32_t ENET_PLUS_FRAGMENT_SIZE = ENET_PLUS_MTU - 44;

// Largest reassembled packet and fragment count a receiver takes on: the
// peer sockets send at most 65536 + 1 bytes (53 fragments).
constexpr std::uint32_t ENET_PLUS_MAX_FRAGMENT_TOTAL = 65537;
constexpr std::uint32_t ENET_PLUS_MAX_FRAGMENT_COUNT = 64;

// Times compared by wrap-around difference: a is not earlier than b when
// (a - b) mod 2^32 is below 24 hours.
constexpr std::uint32_t ENET_PLUS_TIME_OVERFLOW = 86400000;
inline bool ENetPlusTimeNotEarlier(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>(a - b) < ENET_PLUS_TIME_OVERFLOW;
}
inline bool ENetPlusTimeEarlier(std::uint32_t a, std::uint32_t b) {
  return !ENetPlusTimeNotEarlier(a, b);
}
// |a - b| under the same rule.
inline std::uint32_t ENetPlusTimeDifference(std::uint32_t a, std::uint32_t b) {
  return ENetPlusTimeNotEarlier(a, b) ? a - b : b - a;
}

namespace qeb::rudp {

inline std::uint16_t GetBE16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t GetBE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline void PutBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
// IPv4 addresses are kept in network order in a uint32_t and travel as
// those four bytes unchanged.
inline std::uint32_t GetAddr(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void PutAddr(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// The 12-byte datagram header.
struct DatagramHeader {
  std::uint16_t peerId = ENET_PLUS_PEER_ID_NONE;
  std::uint8_t flags = 0;
  std::uint8_t commandCount = 0;
  std::uint32_t sentTime = 0;
  std::uint32_t challenge = 0;
};
void WriteDatagramHeader(std::uint8_t* p, const DatagramHeader& h);

// One command inside a received datagram; `data` points at its command
// header and `length` bytes are readable from there.
struct CommandView {
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  std::uint8_t number = 0;
  std::uint8_t channel = 0;
  std::uint8_t flags = 0;
  std::uint32_t sequence = 0;
};

struct DatagramView {
  DatagramHeader header;
  std::vector<CommandView> commands;
};

// Reads the header and the commands while the command count lasts; stops at
// a command whose header does not fit, whose length is 0 or whose length
// runs past the end. False (and nothing read) below 12 bytes.
bool ParseDatagram(const std::uint8_t* data, std::size_t length, DatagramView* out);

// Whether a command is long enough for what its number needs; shorter ones
// are ignored by the receiver.
bool CommandLongEnough(const CommandView& c);

// The sequence number in a command header.
inline std::uint32_t CommandSequence(const std::uint8_t* command) { return GetBE32(command + 8); }

void WriteCommandHeader(std::uint8_t* p, std::uint8_t number, std::uint8_t channel,
                        std::uint8_t flags, std::uint32_t length, std::uint32_t sequence);

// Fixed command bodies; each writes the whole command (header included)
// and returns its length. The sequence number is written by the sender when
// the command is queued.
std::size_t BuildAck(std::uint8_t* p, std::uint8_t channel, std::uint32_t receivedSequence,
                     std::uint32_t receivedSentTime);
// CONNECT or STUN_CONNECT. `mtuBigEndian` gives the form that follows a
// RELAY_CONNECT_FW.
std::size_t BuildConnect(std::uint8_t* p, std::uint8_t number, std::uint16_t ownSlot,
                         bool mtuBigEndian);
// VERIFY answering `connect` (at least 44 bytes) that came from addr:port.
std::size_t BuildVerify(std::uint8_t* p, std::uint16_t ownSlot, const std::uint8_t* connect,
                        std::uint32_t addr, std::uint16_t port);
std::size_t BuildBare(std::uint8_t* p, std::uint8_t number);  // DISCONNECT, PING
std::size_t BuildSendReliable(std::uint8_t* p, std::uint32_t dataLength);
std::size_t BuildSendFragment(std::uint8_t* p, std::uint32_t startSequence,
                              std::uint32_t fragmentCount, std::uint32_t fragmentNumber,
                              std::uint32_t totalLength, std::uint32_t fragmentOffset,
                              std::uint32_t dataLength);
std::size_t BuildRelayConnectFw(std::uint8_t* p, std::uint16_t ownSlot, std::uint32_t relayAddr,
                                std::uint16_t relayPort, std::uint32_t targetAddr,
                                std::uint16_t targetPort);

// Typed readers of the command bodies, one per builder above. Each checks
// the command's length first and answers false (nothing read) when the
// command is too short for its number.
struct AckBody {
  std::uint32_t receivedSequence = 0;
  std::uint32_t receivedSentTime = 0;
};
bool ReadAck(const CommandView& c, AckBody* out);

// CONNECT and STUN_CONNECT: the sender's own slot (the mtu that follows is
// never read).
struct ConnectBody {
  std::uint16_t senderSlot = 0;
};
bool ReadConnect(const CommandView& c, ConnectBody* out);

struct VerifyBody {
  std::uint16_t senderSlot = 0;
  std::uint32_t externalAddr = 0;  // network order
  std::uint16_t externalPort = 0;
};
bool ReadVerify(const CommandView& c, VerifyBody* out);

struct SendReliableBody {
  const std::uint8_t* data = nullptr;
  std::uint32_t dataLength = 0;
};
bool ReadSendReliable(const CommandView& c, SendReliableBody* out);

struct SendFragmentBody {
  std::uint32_t startSequence = 0;
  std::uint32_t fragmentCount = 0;
  std::uint32_t fragmentNumber = 0;
  std::uint32_t totalLength = 0;
  std::uint32_t fragmentOffset = 0;
  const std::uint8_t* data = nullptr;
  std::uint32_t dataLength = 0;
};
bool ReadSendFragment(const CommandView& c, SendFragmentBody* out);

// RELAY_CONNECT_FW and RELAY_CONNECT: the relay the requester named, the
// requester as the relay saw it (RELAY_CONNECT only) and the target.
struct RelayConnectBody {
  std::uint16_t senderSlot = 0;
  std::uint32_t relayAddr = 0;
  std::uint16_t relayPort = 0;
  std::uint32_t requesterAddr = 0;
  std::uint16_t requesterPort = 0;
  std::uint32_t targetAddr = 0;
  std::uint16_t targetPort = 0;
};
bool ReadRelayConnect(const CommandView& c, RelayConnectBody* out);
// The forwarded form of a RELAY_CONNECT_FW (whole command, 62 bytes at
// `out`): number RELAY_CONNECT and the requester filled in.
void BuildRelayConnectForward(std::uint8_t* out, const CommandView& fw,
                              std::uint32_t requesterAddr, std::uint16_t requesterPort);

const char* CommandName(std::uint8_t number);

}  // namespace qeb::rudp
