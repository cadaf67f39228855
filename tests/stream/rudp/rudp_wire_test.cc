// The bytes of every command, written out by hand from the layout tables,
// against what our writers and the host put on the wire; the datagram
// reader on truncated and malformed input; the 24-hour time rule.
#include <gtest/gtest.h>

#include "stream/rudp/rudp_test_util.h"
#include "stream/rudp/rudp_wire.h"

using namespace qeb::rudp;
using qeb::rudp::test::AddressOf;
using qeb::rudp::test::Hex;

namespace {

// Copying into a vector lets EXPECT_EQ compare against Hex output and print both on a mismatch.
std::vector<std::uint8_t> Bytes(const std::uint8_t* p, std::size_t n) {
  return std::vector<std::uint8_t>(p, p + n);
}

// CONNECT from slot 5 as a table reader writes it: header (number 2,
// channel 0xFF, flag 1, length 44, sequence 0), own slot, mtu 0x14 0x05,
// 4 insignificant, channel count 2, 8 insignificant, 5000, 2, 2.
const char* kConnectSlot5 =
    "02 FF 01 00  00 00 00 2C  00 00 00 00"
    "00 05  14 05  00 00 00 00  00 00 00 02  00 00 00 00 00 00 00 00"
    "00 00 13 88  00 00 00 02  00 00 00 02";

}  // namespace

TEST(RudpWire, GoldenCommands) {
  std::uint8_t b[64];
  // The length field 0x14 = 20 is the ACKNOWLEDGE minimum checked below; the last four bytes are
  // 0x01020304 big-endian.
  std::size_t n = BuildAck(b, 0xFF, 1, 0x01020304);
  EXPECT_EQ(Bytes(b, n), Hex("01 FF 00 00  00 00 00 14  00 00 00 00  00 00 00 01  01 02 03 04"));

  n = BuildConnect(b, ENET_PLUS_PROTOCOL_COMMAND_CONNECT, 5, false);
  EXPECT_EQ(Bytes(b, n), Hex(kConnectSlot5));
  // Read big-endian, the mtu field would be 5125.
  EXPECT_EQ(GetBE16(b + 14), 5125);

  // With the last argument true only the mtu pair flips, 14 05 becoming 05 14, besides the slot 00
  // 02.
  n = BuildConnect(b, ENET_PLUS_PROTOCOL_COMMAND_CONNECT, 2, true);
  EXPECT_EQ(Bytes(b, n),
            Hex("02 FF 01 00  00 00 00 2C  00 00 00 00"
                "00 02  05 14  00 00 00 00  00 00 00 02  00 00 00 00 00 00 00 00"
                "00 00 13 88  00 00 00 02  00 00 00 02"));

  // STUN_CONNECT differs from CONNECT only in its first byte and slot.
  n = BuildConnect(b, ENET_PLUS_PROTOCOL_COMMAND_STUN_CONNECT, 7, false);
  EXPECT_EQ(Bytes(b, n),
            Hex("07 FF 01 00  00 00 00 2C  00 00 00 00"
                "00 07  14 05  00 00 00 00  00 00 00 02  00 00 00 00 00 00 00 00"
                "00 00 13 88  00 00 00 02  00 00 00 02"));

  // VERIFY from slot 3 answering the CONNECT above, seen from 127.0.0.1:4660.
  auto connect = Hex(kConnectSlot5);
  n = BuildVerify(b, 3, connect.data(), AddressOf("127.0.0.1", 0).host, 0x1234);
  EXPECT_EQ(Bytes(b, n),
            Hex("03 FF 01 00  00 00 00 32  00 00 00 00"
                "00 03  14 05  00 00 00 00  00 00 00 02  00 00 00 00 00 00 00 00"
                "00 00 13 88  00 00 00 02  00 00 00 02  7F 00 00 01  12 34"));

  // Bare commands are the 12-byte header alone, length 0x0C.
  n = BuildBare(b, ENET_PLUS_PROTOCOL_COMMAND_DISCONNECT);
  EXPECT_EQ(Bytes(b, n), Hex("04 FF 01 00  00 00 00 0C  00 00 00 00"));
  n = BuildBare(b, ENET_PLUS_PROTOCOL_COMMAND_PING);
  EXPECT_EQ(Bytes(b, n), Hex("05 FF 01 00  00 00 00 0C  00 00 00 00"));

  // Length 0x0F = 15 is the 12-byte header plus the argument 3.
  n = BuildSendReliable(b, 3);
  EXPECT_EQ(Bytes(b, n), Hex("06 01 01 00  00 00 00 0F  00 00 00 00"));

  // Second fragment of a 1300-byte packet: 44 bytes at offset 1256.
  n = BuildSendFragment(b, 5, 2, 1, 1300, 1256, 44);
  // Length 0x4C = 76 = 32 + 44; the total 1300 is 00 00 05 14 and the offset 1256 is 00 00 04 E8.
  EXPECT_EQ(Bytes(b, n),
            Hex("08 01 01 00  00 00 00 4C  00 00 00 00"
                "00 00 00 05  00 00 00 02  00 00 00 01  00 00 05 14  00 00 04 E8"));

  // Length 0x3E = 62 = 44 + 18 for the appended address/port fields and zero bytes; the third
  // header byte is 00 here, not 01.
  n = BuildRelayConnectFw(b, 2, AddressOf("127.0.0.2", 0).host, 0x0F00,
                          AddressOf("127.0.0.3", 0).host, 0x0F01);
  EXPECT_EQ(Bytes(b, n),
            Hex("0C FF 00 00  00 00 00 3E  00 00 00 00"
                "00 02  05 14  00 00 00 00  00 00 00 02  00 00 00 00 00 00 00 00"
                "00 00 13 88  00 00 00 02  00 00 00 02"
                "7F 00 00 02  0F 00  00 00 00 00  00 00  7F 00 00 03  0F 01"));

  DatagramHeader h;
  h.peerId = 0xFFFF;
  h.commandCount = 3;
  h.sentTime = 0xA1B2C3D4;
  h.challenge = 0x11223344;
  WriteDatagramHeader(b, h);
  // All header fields come out big-endian: peerId FF FF, count 00 03.
  EXPECT_EQ(Bytes(b, 12), Hex("FF FF 00 03  A1 B2 C3 D4  11 22 33 44"));
}

TEST(RudpWire, ReaderStopsAtBadCommands) {
  // Each header carries peerId 1, sentTime 1 and challenge 2, checked after the table; only the
  // count differs.
  const std::string hdr1 = "00 01 00 01 00 00 00 01 00 00 00 02";  // count 1
  const std::string hdr2 = "00 01 00 02 00 00 00 01 00 00 00 02";  // count 2
  const std::string hdr3 = "00 01 00 03 00 00 00 01 00 00 00 02";  // count 3
  const std::string ping = "05 FF 01 00 00 00 00 0C 00 00 00 01";
  struct Case {
    const char* what;
    std::string hex;
    bool ok;
    std::size_t commands;
  };
  // Below 12 bytes parsing fails; once the header reads, the result stays true and only commands
  // before the first bad one are kept. The header count caps reading, so "count 0" yields none
  // despite a ping; "three, last cut" claims 16 bytes with 13 present, leaving 2.
  const Case cases[] = {
      {"empty", "", false, 0},
      {"11 bytes", "00 01 00 01 00 00 00 01 00 00 00", false, 0},
      {"header only", hdr1, true, 0},
      {"count 0", "00 01 00 00 00 00 00 01 00 00 00 02" + ping, true, 0},
      {"one ping", hdr1 + ping, true, 1},
      {"count 1, two commands", hdr1 + ping + ping, true, 1},
      {"second header cut", hdr2 + ping + "05 FF 01 00 00 00 00 0C", true, 1},
      {"second runs past end", hdr2 + ping + "05 FF 01 00 00 00 00 0D 00 00 00 02", true, 1},
      {"length zero", hdr2 + "05 FF 01 00 00 00 00 00 00 00 00 01" + ping, true, 0},
      {"length huge", hdr1 + "06 01 01 00 FF FF FF FF 00 00 00 01 AA", true, 0},
      {"three, last cut", hdr3 + ping + ping + "06 01 01 00 00 00 00 10 00 00 00 03 AA", true, 2},
  };
  for (const auto& c : cases) {
    auto bytes = Hex(c.hex);
    DatagramView v;
    EXPECT_EQ(ParseDatagram(bytes.data(), bytes.size(), &v), c.ok) << c.what;
    EXPECT_EQ(v.commands.size(), c.commands) << c.what;
  }
  auto bytes = Hex(hdr1 + ping);
  DatagramView v;
  ASSERT_TRUE(ParseDatagram(bytes.data(), bytes.size(), &v));
  EXPECT_EQ(v.header.peerId, 1);
  EXPECT_EQ(v.header.sentTime, 1u);
  EXPECT_EQ(v.header.challenge, 2u);
  EXPECT_EQ(v.commands[0].number, ENET_PLUS_PROTOCOL_COMMAND_PING);
  EXPECT_EQ(v.commands[0].sequence, 1u);
}

TEST(RudpWire, MinimumLengths) {
  struct Case {
    std::uint8_t number;
    std::uint32_t shortLen;  // ignored
    std::uint32_t okLen;
  };
  // Each pair straddles a minimum by one byte; the okLen values match the golden lengths above:
  // 20, 44, 50, 33, 13 and 62.
  const Case cases[] = {
      {ENET_PLUS_PROTOCOL_COMMAND_ACKNOWLEDGE, 19, 20},
      {ENET_PLUS_PROTOCOL_COMMAND_CONNECT, 43, 44},
      {ENET_PLUS_PROTOCOL_COMMAND_STUN_CONNECT, 43, 44},
      {ENET_PLUS_PROTOCOL_COMMAND_VERIFY_CONNECT, 49, 50},
      {ENET_PLUS_PROTOCOL_COMMAND_SEND_FRAGMENT, 32, 33},
      {ENET_PLUS_PROTOCOL_COMMAND_SEND_RELIABLE, 12, 13},
      {ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT_FW, 61, 62},
      {ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT, 61, 62},
  };
  for (const auto& c : cases) {
    CommandView v;
    v.number = c.number;
    v.length = c.shortLen;
    EXPECT_FALSE(CommandLongEnough(v)) << int(c.number);
    v.length = c.okLen;
    EXPECT_TRUE(CommandLongEnough(v)) << int(c.number);
  }
}

TEST(RudpWire, TimeComparisonWrapsAt24Hours) {
  struct Case {
    std::uint32_t a, b;
    bool notEarlier;
  };
  // 86400000 ms is 24 hours; 5 is 21 ms past 0xFFFFFFF0 across the wrap, so it counts as not
  // earlier.
  const Case cases[] = {
      {5, 5, true},
      {6, 5, true},
      {5, 6, false},
      {5, 0xFFFFFFF0u, true},  // across the 32-bit wrap
      {0xFFFFFFF0u, 5, false},
      {86399999u, 0, true},
      {86400000u, 0, false},  // a day or more ahead counts as earlier
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ENetPlusTimeNotEarlier(c.a, c.b), c.notEarlier) << c.a << " vs " << c.b;
  }
  // The difference is the same both ways: from 0xFFFFFFF0 to the wrap is 16, plus 5 gives 21.
  EXPECT_EQ(ENetPlusTimeDifference(5, 0xFFFFFFF0u), 21u);
  EXPECT_EQ(ENetPlusTimeDifference(0xFFFFFFF0u, 5), 21u);
}
