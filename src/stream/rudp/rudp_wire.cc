/*
 * Reads and writes the reliable-UDP wire format. The builders write whole commands into caller
 * buffers at fixed byte offsets. ParseDatagram splits a received datagram into CommandView entries
 * that point into the caller's bytes, so that buffer must outlive the DatagramView. Each Read*
 * function decodes a body only after checking the command number and CommandLongEnough, so views
 * taken from ParseDatagram can be passed in directly.
 */
#include "stream/rudp/rudp_wire.h"

namespace qeb::rudp {

// The 12 bytes are laid out as peerId at 0-1, flags at 2, commandCount at 3, sentTime at 4-7 and
// challenge at 8-11, so p needs 12 writable bytes.
void WriteDatagramHeader(std::uint8_t* p, const DatagramHeader& h) {
  PutBE16(p, h.peerId);
  p[2] = h.flags;
  p[3] = h.commandCount;
  PutBE32(p + 4, h.sentTime);
  PutBE32(p + 8, h.challenge);
}

bool ParseDatagram(const std::uint8_t* data, std::size_t length, DatagramView* out) {
  // Clearing first means a false return leaves no commands, and a true return holds only commands
  // from this datagram.
  out->commands.clear();
  // On this early return out->header keeps whatever it held before.
  if (length < ENET_PLUS_HEADER_SIZE) return false;
  out->header.peerId = GetBE16(data);
  out->header.flags = data[2];
  out->header.commandCount = data[3];
  out->header.sentTime = GetBE32(data + 4);
  out->header.challenge = GetBE32(data + 8);
  std::size_t pos = ENET_PLUS_HEADER_SIZE;
  // commandCount is only the sender's claim. The loop may stop early and still return true, so
  // commands.size() can be below commandCount.
  for (unsigned i = 0; i < out->header.commandCount; ++i) {
    // pos never passes length, because each step adds a len no larger than rest, so this
    // subtraction cannot wrap.
    std::size_t rest = length - pos;
    if (rest < ENET_PLUS_COMMAND_HEADER_SIZE) break;
    const std::uint8_t* c = data + pos;
    // The length at offset 4 counts the whole command, including its 12-byte header. The fields
    // read below lie within the 12 bytes just checked.
    std::uint32_t len = GetBE32(c + 4);
    // A zero length would not advance pos. Example: length 40 gives rest 28 at pos 12; a len of 20
    // is kept and pos becomes 32, leaving rest 8, which is below 12, so the loop stops.
    if (len == 0 || len > rest) break;
    CommandView v;
    v.data = c;
    v.length = len;
    v.number = c[0];
    v.channel = c[1];
    v.flags = c[2];
    v.sequence = GetBE32(c + 8);
    out->commands.push_back(v);
    pos += len;
  }
  return true;
}

// Both relay numbers share one body layout and one reader.
static bool IsRelayConnect(std::uint8_t number) {
  return number == ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT ||
         number == ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT_FW;
}

// ParseDatagram only checks that the header fits, so this checks the body bytes that each reader
// touches. The default case lets NONE, DISCONNECT, PING and unknown numbers pass at any length.
bool CommandLongEnough(const CommandView& c) {
  switch (c.number) {
    case ENET_PLUS_PROTOCOL_COMMAND_ACKNOWLEDGE:
      return c.length >= ENET_PLUS_ACK_SIZE;
    case ENET_PLUS_PROTOCOL_COMMAND_CONNECT:
    case ENET_PLUS_PROTOCOL_COMMAND_STUN_CONNECT:
      return c.length >= ENET_PLUS_CONNECT_SIZE;
    case ENET_PLUS_PROTOCOL_COMMAND_VERIFY_CONNECT:
      return c.length >= ENET_PLUS_VERIFY_SIZE;
    case ENET_PLUS_PROTOCOL_COMMAND_SEND_FRAGMENT:
      // At least one payload byte is required, so a fragment of exactly 32 bytes fails and one of
      // 33 passes; SEND_RELIABLE below likewise needs 13.
      return c.length >= ENET_PLUS_FRAGMENT_HEADER_SIZE + 1;
    case ENET_PLUS_PROTOCOL_COMMAND_SEND_RELIABLE:
      return c.length >= ENET_PLUS_COMMAND_HEADER_SIZE + 1;
    // A forwarded request shorter than a whole one would have its requester
    // address beyond its end.
    case ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT:
    case ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT_FW:
      return c.length >= ENET_PLUS_RELAY_CONNECT_SIZE;
    default:
      return true;
  }
}

void WriteCommandHeader(std::uint8_t* p, std::uint8_t number, std::uint8_t channel,
                        std::uint8_t flags, std::uint32_t length, std::uint32_t sequence) {
  p[0] = number;
  p[1] = channel;
  p[2] = flags;
  // Byte 3 is always written as zero.
  p[3] = 0;
  PutBE32(p + 4, length);
  PutBE32(p + 8, sequence);
}

std::size_t BuildAck(std::uint8_t* p, std::uint8_t channel, std::uint32_t receivedSequence,
                     std::uint32_t receivedSentTime) {
  // ACK goes out without the acknowledge flag and with length 20. Its body echoes the sequence and
  // sentTime of the command being acknowledged.
  WriteCommandHeader(p, ENET_PLUS_PROTOCOL_COMMAND_ACKNOWLEDGE, channel, 0, ENET_PLUS_ACK_SIZE, 0);
  PutBE32(p + 12, receivedSequence);
  PutBE32(p + 16, receivedSentTime);
  return ENET_PLUS_ACK_SIZE;
}

// Offsets 14 to 43 shared by CONNECT, STUN_CONNECT and the relay requests.
static void WriteConnectBody(std::uint8_t* p, std::uint16_t ownSlot, bool mtuBigEndian) {
  // Zeroing 12-43 leaves every field not set below as zero on the wire, including 16-19 and 24-31.
  // The caller's buffer needs 44 bytes.
  std::memset(p + 12, 0, ENET_PLUS_CONNECT_SIZE - 12);
  PutBE16(p + 12, ownSlot);
  if (mtuBigEndian) {
    // With mtuBigEndian the bytes are 0x05 0x14; the else branch sends 0x14 0x05.
    PutBE16(p + 14, ENET_PLUS_MTU);
  } else {
    p[14] = ENET_PLUS_MTU & 0xFF;
    p[15] = ENET_PLUS_MTU >> 8;
  }
  PutBE32(p + 20, 2);     // channel count
  PutBE32(p + 32, 5000);  // packet throttle interval
  PutBE32(p + 36, 2);     // throttle acceleration
  PutBE32(p + 40, 2);     // throttle deceleration
}

std::size_t BuildConnect(std::uint8_t* p, std::uint8_t number, std::uint16_t ownSlot,
                         bool mtuBigEndian) {
  WriteCommandHeader(p, number, ENET_PLUS_CHANNEL_CONTROL, ENET_PLUS_COMMAND_FLAG_ACKNOWLEDGE,
                     ENET_PLUS_CONNECT_SIZE, 0);
  WriteConnectBody(p, ownSlot, mtuBigEndian);
  return ENET_PLUS_CONNECT_SIZE;
}

std::size_t BuildVerify(std::uint8_t* p, std::uint16_t ownSlot, const std::uint8_t* connect,
                        std::uint32_t addr, std::uint16_t port) {
  WriteCommandHeader(p, ENET_PLUS_PROTOCOL_COMMAND_VERIFY_CONNECT, ENET_PLUS_CHANNEL_CONTROL,
                     ENET_PLUS_COMMAND_FLAG_ACKNOWLEDGE, ENET_PLUS_VERIFY_SIZE, 0);
  // Unlike BuildConnect, the mtu here is always little-endian.
  std::memset(p + 12, 0, ENET_PLUS_VERIFY_SIZE - 12);
  PutBE16(p + 12, ownSlot);
  p[14] = ENET_PLUS_MTU & 0xFF;
  p[15] = ENET_PLUS_MTU >> 8;
  // The channel count and the three throttle fields are copied from the received CONNECT, so
  // `connect` must hold at least 44 bytes.
  std::memcpy(p + 20, connect + 20, 4);
  std::memcpy(p + 32, connect + 32, 12);
  // The address and port from which the CONNECT arrived are echoed back; ReadVerify returns them
  // as externalAddr and externalPort.
  PutAddr(p + 44, addr);
  PutBE16(p + 48, port);
  return ENET_PLUS_VERIFY_SIZE;
}

std::size_t BuildBare(std::uint8_t* p, std::uint8_t number) {
  WriteCommandHeader(p, number, ENET_PLUS_CHANNEL_CONTROL, ENET_PLUS_COMMAND_FLAG_ACKNOWLEDGE,
                     ENET_PLUS_COMMAND_HEADER_SIZE, 0);
  return ENET_PLUS_COMMAND_HEADER_SIZE;
}

// Only the header is written, and the return value is 12, so the caller appends the payload after
// it. The length field counts header plus payload: a dataLength of 100 gives 112.
std::size_t BuildSendReliable(std::uint8_t* p, std::uint32_t dataLength) {
  WriteCommandHeader(p, ENET_PLUS_PROTOCOL_COMMAND_SEND_RELIABLE, ENET_PLUS_CHANNEL_DATA,
                     ENET_PLUS_COMMAND_FLAG_ACKNOWLEDGE,
                     static_cast<std::uint32_t>(ENET_PLUS_COMMAND_HEADER_SIZE) + dataLength, 0);
  return ENET_PLUS_COMMAND_HEADER_SIZE;
}

std::size_t BuildSendFragment(std::uint8_t* p, std::uint32_t startSequence,
                              std::uint32_t fragmentCount, std::uint32_t fragmentNumber,
                              std::uint32_t totalLength, std::uint32_t fragmentOffset,
                              std::uint32_t dataLength) {
  // The fragment header is 32 bytes, with its fields at offsets 12-31. The caller writes
  // dataLength payload bytes after the returned 32.
  WriteCommandHeader(p, ENET_PLUS_PROTOCOL_COMMAND_SEND_FRAGMENT, ENET_PLUS_CHANNEL_DATA,
                     ENET_PLUS_COMMAND_FLAG_ACKNOWLEDGE,
                     static_cast<std::uint32_t>(ENET_PLUS_FRAGMENT_HEADER_SIZE) + dataLength, 0);
  PutBE32(p + 12, startSequence);
  PutBE32(p + 16, fragmentCount);
  PutBE32(p + 20, fragmentNumber);
  PutBE32(p + 24, totalLength);
  PutBE32(p + 28, fragmentOffset);
  return ENET_PLUS_FRAGMENT_HEADER_SIZE;
}

std::size_t BuildRelayConnectFw(std::uint8_t* p, std::uint16_t ownSlot, std::uint32_t relayAddr,
                                std::uint16_t relayPort, std::uint32_t targetAddr,
                                std::uint16_t targetPort) {
  // Flags are 0 here, so this command is not marked for acknowledgement, unlike CONNECT.
  WriteCommandHeader(p, ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT_FW, ENET_PLUS_CHANNEL_CONTROL, 0,
                     ENET_PLUS_RELAY_CONNECT_SIZE, 0);
  // WriteConnectBody re-zeroes only offsets 12-43, so this memset is what leaves the requester
  // bytes 50-55 as zero for the relay to fill.
  std::memset(p + 12, 0, ENET_PLUS_RELAY_CONNECT_SIZE - 12);
  WriteConnectBody(p, ownSlot, true);
  PutAddr(p + 44, relayAddr);
  PutBE16(p + 48, relayPort);
  PutAddr(p + 56, targetAddr);
  PutBE16(p + 60, targetPort);
  return ENET_PLUS_RELAY_CONNECT_SIZE;
}

bool ReadAck(const CommandView& c, AckBody* out) {
  if (c.number != ENET_PLUS_PROTOCOL_COMMAND_ACKNOWLEDGE || !CommandLongEnough(c)) return false;
  out->receivedSequence = GetBE32(c.data + 12);
  out->receivedSentTime = GetBE32(c.data + 16);
  return true;
}

bool ReadConnect(const CommandView& c, ConnectBody* out) {
  // The relay numbers are accepted too, since their senderSlot sits at the same offset 12.
  if ((c.number != ENET_PLUS_PROTOCOL_COMMAND_CONNECT &&
       c.number != ENET_PLUS_PROTOCOL_COMMAND_STUN_CONNECT && !IsRelayConnect(c.number)) ||
      !CommandLongEnough(c)) {
    return false;
  }
  out->senderSlot = GetBE16(c.data + 12);
  return true;
}

bool ReadVerify(const CommandView& c, VerifyBody* out) {
  if (c.number != ENET_PLUS_PROTOCOL_COMMAND_VERIFY_CONNECT || !CommandLongEnough(c)) return false;
  out->senderSlot = GetBE16(c.data + 12);
  out->externalAddr = GetAddr(c.data + 44);
  out->externalPort = GetBE16(c.data + 48);
  return true;
}

bool ReadSendReliable(const CommandView& c, SendReliableBody* out) {
  if (c.number != ENET_PLUS_PROTOCOL_COMMAND_SEND_RELIABLE || !CommandLongEnough(c)) return false;
  // data points into the received datagram, and dataLength is at least 1 once CommandLongEnough
  // has passed.
  out->data = c.data + ENET_PLUS_COMMAND_HEADER_SIZE;
  out->dataLength = c.length - static_cast<std::uint32_t>(ENET_PLUS_COMMAND_HEADER_SIZE);
  return true;
}

bool ReadSendFragment(const CommandView& c, SendFragmentBody* out) {
  if (c.number != ENET_PLUS_PROTOCOL_COMMAND_SEND_FRAGMENT || !CommandLongEnough(c)) return false;
  out->startSequence = GetBE32(c.data + 12);
  out->fragmentCount = GetBE32(c.data + 16);
  out->fragmentNumber = GetBE32(c.data + 20);
  out->totalLength = GetBE32(c.data + 24);
  out->fragmentOffset = GetBE32(c.data + 28);
  out->data = c.data + ENET_PLUS_FRAGMENT_HEADER_SIZE;
  out->dataLength = c.length - static_cast<std::uint32_t>(ENET_PLUS_FRAGMENT_HEADER_SIZE);
  return true;
}

bool ReadRelayConnect(const CommandView& c, RelayConnectBody* out) {
  // For a RELAY_CONNECT_FW the requester fields hold whatever the sender put there, which is zero
  // as written by BuildRelayConnectFw.
  if (!IsRelayConnect(c.number) || !CommandLongEnough(c)) return false;
  out->senderSlot = GetBE16(c.data + 12);
  out->relayAddr = GetAddr(c.data + 44);
  out->relayPort = GetBE16(c.data + 48);
  out->requesterAddr = GetAddr(c.data + 50);
  out->requesterPort = GetBE16(c.data + 54);
  out->targetAddr = GetAddr(c.data + 56);
  out->targetPort = GetBE16(c.data + 60);
  return true;
}

void BuildRelayConnectForward(std::uint8_t* out, const CommandView& fw,
                              std::uint32_t requesterAddr, std::uint16_t requesterPort) {
  // This reads 62 bytes from fw.data, so fw should have passed ReadRelayConnect first. Channel,
  // flags and sequence are copied unchanged; only the number, the length and the requester are
  // rewritten.
  std::memcpy(out, fw.data, ENET_PLUS_RELAY_CONNECT_SIZE);
  out[0] = ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT;
  PutBE32(out + 4, ENET_PLUS_RELAY_CONNECT_SIZE);
  PutAddr(out + 50, requesterAddr);
  PutBE16(out + 54, requesterPort);
}

const char* CommandName(std::uint8_t number) {
  static const char* const kNames[] = {"NONE",       "ACK",       "CONNECT",      "VERIFY",
                                       "DISCONNECT", "PING",      "SEND_REL",     "STUN_CONNECT",
                                       "SEND_FRAG",  "UNKNOWN",   "UNKNOWN",      "RELAY_CONNECT",
                                       "RELAY_CONNECT_FW"};
  // The table has 13 entries, so 9, 10 and any number of 13 or more give UNKNOWN.
  return number < sizeof(kNames) / sizeof(kNames[0]) ? kNames[number] : "UNKNOWN";
}

}  // namespace qeb::rudp
