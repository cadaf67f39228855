// Broker conversation of the message codec: golden bytes written by hand
// from the message tables, and the length rules of the readers.
#include <gtest/gtest.h>

#include "stream/engine/message.h"
#include "stream/engine/message_test_util.h"

namespace qeb::engine {
namespace {

using test::Bytes;
using test::Cat;
using test::Hex;

// Eight distinct bytes, so a swapped or shifted peer id shows in every golden dump.
const PeerId kPeer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Each value maps onto kNodeHex: 3921 and 3922 are 0F 51 and 0F 52, 210 is D2. protocol_version
// comes from SPEER_VERSION, so the golden C3 B6 matches only while that constant is 50102.
v2::BdNodeInfo Node() {
  v2::BdNodeInfo n;
  n.stream_id = 0x0001A211;
  n.peer_id = kPeer;
  n.external_addr = 0x7F000002;  // 127.0.0.2
  n.announced_port = 3921;
  n.internal_addr = 0x7F000003;
  n.listen_port = 3922;
  n.link_type = 0x8041;
  n.protocol_version = SPEER_VERSION;
  n.client_type = 210;
  return n;
}

// Bytes 8-47 of the login for Node().
const char* kNodeHex =
    "00 01 A2 11 "               // 8-11 stream id
    "11 22 33 44 55 66 77 88 "   // 12-19 peer id
    "7F 00 00 02 "               // 20-23 external address
    "0F 51 "                     // 24-25 announced port 3921
    "7F 00 00 03 "               // 26-29 internal address
    "0F 52 "                     // 30-31 listening port 3922
    "80 41 "                     // 32-33 link type
    "00 00 00 00 00 00 00 00 00 00 "  // 34-43 zero
    "C3 B6 "                     // 44-45 protocol version 50102
    "00 D2 ";                    // 46-47 client type 210

// Only login_extra varies between the login tests; user id and affiliate stay fixed.
v2::BdStartStream Login(std::vector<std::uint8_t> extra) {
  v2::BdStartStream m;
  m.node = Node();
  m.user_id = {1, 2, 3, 4, 5, 6, 7, 8};
  m.affiliate = 1200;
  m.login_extra = std::move(extra);
  return m;
}

// 69 = 8 header + 40 node + 8 user id + 4 affiliate + 1 count + 8 extra bytes, so the big-endian
// length is 00 45, then 2A for type 42 and 02 for the version.
TEST(BrokerMessages, LoginWithDefaultExtraIs69BytesEndingInEightZeros) {
  const Bytes golden = Cat(Cat(Hex("00 45 2A 02 00 00 00 00"),  // length 69, type 42, v2
                               Hex(kNodeHex)),
                           Hex("01 02 03 04 05 06 07 08 "  // 48-55 user id, as given
                               "00 00 04 B0 "              // 56-59 affiliate 1200
                               "08 "                       // 60 n
                               "00 00 00 00 00 00 00 00"));  // 61-68 login extra
  // Checks the hand-written hex itself, so a typo in the golden fails here rather than as a
  // puzzling byte mismatch.
  ASSERT_EQ(golden.size(), 69u);
  Bytes out;
  ASSERT_TRUE(v2::WriteBdStartStream(Login(Bytes(8, 0)), out));
  EXPECT_EQ(out, golden);

  // Reading the golden back checks that the reader's offsets agree with the writer's, field by
  // field.
  v2::BdStartStream back;
  ASSERT_TRUE(v2::ReadBdStartStream(golden.data(), golden.size(), &back));
  EXPECT_EQ(back.node.stream_id, 0x0001A211u);
  EXPECT_EQ(back.node.peer_id, kPeer);
  EXPECT_EQ(back.node.external_addr, 0x7F000002u);
  EXPECT_EQ(back.node.announced_port, 3921);
  EXPECT_EQ(back.node.internal_addr, 0x7F000003u);
  EXPECT_EQ(back.node.listen_port, 3922);
  EXPECT_EQ(back.node.link_type, 0x8041);
  EXPECT_EQ(back.node.protocol_version, 50102);
  EXPECT_EQ(back.node.client_type, 210);
  EXPECT_EQ(back.user_id, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(back.affiliate, 1200u);
  EXPECT_EQ(back.login_extra, Bytes(8, 0));
}

// Ten extra bytes on the 61 fixed ones give 71, hence 00 47 and a count of 0A.
TEST(BrokerMessages, LoginWithTwentyDigitExtraIs71Bytes) {
  // The channel's extra text "0123456789abcdef0011" decodes to 10 bytes.
  const Bytes extra = Hex("01 23 45 67 89 AB CD EF 00 11");
  const Bytes golden = Cat(Cat(Hex("00 47 2A 02 00 00 00 00"), Hex(kNodeHex)),
                           Hex("01 02 03 04 05 06 07 08 00 00 04 B0 "
                               "0A "  // n = 10
                               "01 23 45 67 89 AB CD EF 00 11"));
  ASSERT_EQ(golden.size(), 71u);
  Bytes out;
  ASSERT_TRUE(v2::WriteBdStartStream(Login(extra), out));
  EXPECT_EQ(out, golden);
  v2::BdStartStream back;
  ASSERT_TRUE(v2::ReadBdStartStream(golden.data(), golden.size(), &back));
  EXPECT_EQ(back.login_extra, extra);
}

TEST(BrokerMessages, LoginExtraLimits) {
  Bytes out;
  // 255 bytes is the most the one-byte count can say.
  ASSERT_TRUE(v2::WriteBdStartStream(Login(Bytes(255, 0xAB)), out));
  // 61 + 255 = 316 = 0x013C, which is why the length bytes are 01 3C and byte 60 holds the count
  // 255.
  EXPECT_EQ(out.size(), 61u + 255u);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x3C);
  EXPECT_EQ(out[60], 255);
  out.clear();
  // A 256-byte extra cannot be counted in one byte, so the writer fails and appends nothing.
  EXPECT_FALSE(v2::WriteBdStartStream(Login(Bytes(256, 0xAB)), out));
  EXPECT_TRUE(out.empty());
  out.clear();
  // An empty extra leaves just the 61 fixed bytes with a count of zero.
  ASSERT_TRUE(v2::WriteBdStartStream(Login({}), out));
  EXPECT_EQ(out.size(), 61u);

  // A login whose count names more bytes than it holds is refused.
  Bytes login;
  ASSERT_TRUE(v2::WriteBdStartStream(Login(Bytes(8, 0)), login));
  v2::BdStartStream back;
  // 68 of the 69 bytes: the count at 60 still says 8 but only 7 extra bytes follow.
  EXPECT_FALSE(test::ReadExact(
      [&](const std::uint8_t* p, std::size_t n) { return v2::ReadBdStartStream(p, n, &back); },
      login, 68));
}

TEST(BrokerMessages, GetPeersListAndQuit) {
  const v2::BdStreamPeer m{0x0001A211, kPeer};
  // Both messages share the 20-byte stream-and-peer layout and differ only in the type byte, 03 or
  // 06, so one table drives the write, compare and read-back checks.
  struct Case {
    const char* name;
    void (*write)(const v2::BdStreamPeer&, std::vector<std::uint8_t>&);
    bool (*read)(const std::uint8_t*, std::size_t, v2::BdStreamPeer*);
    const char* hex;
  } cases[] = {
      {"BD_GET_PEERSLIST", v2::WriteBdGetPeersList, v2::ReadBdGetPeersList,
       "00 14 03 02 00 00 00 00 "  // length 20, type 3, version 2, zero
       "00 01 A2 11 "              // stream id
       "11 22 33 44 55 66 77 88"},  // peer id
      {"QUIT", v2::WriteQuit, v2::ReadQuit,
       "00 14 06 02 00 00 00 00 00 01 A2 11 11 22 33 44 55 66 77 88"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    c.write(m, out);
    EXPECT_EQ(out, Hex(c.hex));
    v2::BdStreamPeer back;
    ASSERT_TRUE(c.read(out.data(), out.size(), &back));
    EXPECT_EQ(back.stream_id, m.stream_id);
    EXPECT_EQ(back.peer_id, kPeer);
  }
  // Each reader refuses the other's type.
  Bytes quit;
  v2::WriteQuit(m, quit);
  v2::BdStreamPeer back;
  // A well-formed QUIT of the right length is still refused, so the reader goes by byte 2.
  EXPECT_FALSE(v2::ReadBdGetPeersList(quit.data(), quit.size(), &back));
}

// 52 = 0x34 and type 34 = 0x22; connections take two bytes, followed by two zero bytes.
TEST(BrokerMessages, PeerInfoReport) {
  v2::BdPeerInfo m;
  m.stream_id = 0x0001A211;
  m.peer_id = kPeer;
  m.connections = 5;
  m.upload_rate = 12345;
  m.download_rate = 65536;
  // The totals are written as given, so the struct already holds them in the 65536-byte units the
  // golden notes.
  m.total_uploaded = 7;
  m.total_downloaded = 9;
  m.max_upload_rate = 0x4000;
  m.max_download_rate = 0x20000;
  // health is a single byte at 48, 50 = 0x32, padded to 52 with zeros.
  m.health = 50;
  const Bytes golden = Hex(
      "00 34 22 02 00 00 00 00 "  // length 52, type 34, version 2
      "00 01 A2 11 "              // 8-11 stream id
      "11 22 33 44 55 66 77 88 "  // 12-19 peer id
      "00 05 00 00 "              // 20-21 connections, 22-23 zero
      "00 00 30 39 "              // 24-27 upload rate 12345
      "00 01 00 00 "              // 28-31 download rate 65536
      "00 00 00 07 "              // 32-35 total uploaded / 65536
      "00 00 00 09 "              // 36-39 total downloaded / 65536
      "00 00 40 00 "              // 40-43 highest upload rate
      "00 02 00 00 "              // 44-47 highest download rate
      "32 00 00 00");             // 48 health 50, 49-51 zero
  Bytes out;
  v2::WriteBdPeerInfo(m, out);
  EXPECT_EQ(out, golden);
  v2::BdPeerInfo back;
  ASSERT_TRUE(v2::ReadBdPeerInfo(golden.data(), golden.size(), &back));
  EXPECT_EQ(back.stream_id, m.stream_id);
  EXPECT_EQ(back.peer_id, kPeer);
  EXPECT_EQ(back.connections, 5);
  EXPECT_EQ(back.upload_rate, 12345u);
  EXPECT_EQ(back.download_rate, 65536u);
  EXPECT_EQ(back.total_uploaded, 7u);
  EXPECT_EQ(back.total_downloaded, 9u);
  EXPECT_EQ(back.max_upload_rate, 0x4000u);
  EXPECT_EQ(back.max_download_rate, 0x20000u);
  EXPECT_EQ(back.health, 50);
}

// 88 = 0x58 bytes and type 35 = 0x23; the node block is the same 40 bytes the login carries.
TEST(BrokerMessages, SetOriginator) {
  v2::BdSetOriginator m;
  m.node = Node();
  m.info.stream_type = 1;
  m.info.bit_rate = 40000;
  m.info.block_size = 8192;
  m.info.block_duration = 40;
  // seq and flags take one byte each at 64 and 65, while the window of 448 takes two, 01 C0.
  m.info.header_seq = 3;
  m.info.header_flags = 0x81;
  m.info.window_size = 448;
  m.info.ref_block = 0x01020304;
  m.affiliate = 1200;
  const Bytes golden =
      Cat(Cat(Hex("00 58 23 02 00 00 00 00"),  // length 88, type 35
              Hex(kNodeHex)),
          Hex("00 00 00 01 "        // 48-51 stream type
              "00 00 9C 40 "        // 52-55 bit rate 40000
              "00 00 20 00 "        // 56-59 block size 8192
              "00 00 00 28 "        // 60-63 block duration 40
              "03 81 01 C0 "        // 64 seq, 65 flags, 66-67 window 448
              "01 02 03 04 "        // 68-71 reference block
              "00 00 04 B0 "        // 72-75 affiliate
              "00 00 00 00 00 00 00 00 00 00 00 00"));  // 76-87 zero
  Bytes out;
  v2::WriteBdSetOriginator(m, out);
  EXPECT_EQ(out, golden);
  v2::BdSetOriginator back;
  ASSERT_TRUE(v2::ReadBdSetOriginator(golden.data(), golden.size(), &back));
  EXPECT_EQ(back.node.link_type, 0x8041);
  EXPECT_EQ(back.info.window_size, 448);
  EXPECT_EQ(back.info.header_flags, 0x81);
  EXPECT_EQ(back.info.ref_block, 0x01020304u);
  EXPECT_EQ(back.affiliate, 1200u);
}

// A 28-byte address record: ports 5000 to 5002 are 13 88 to 13 8A, and the relay pair closes it.
PeerAddrRec RecordA() {
  PeerAddrRec r;
  r.id = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11};
  r.external_addr = 0x7F00000A;
  r.external_port = 5000;
  r.internal_addr = 0x7F00000B;
  r.internal_port = 5001;
  r.link_type = 0x8060;
  r.relay_addr = 0x7F00000C;
  r.relay_port = 5002;
  return r;
}
const char* kRecordAHex =
    "AA BB CC DD EE FF 00 11 "  // 0-7 peer id
    "7F 00 00 0A 13 88 "        // 8-11 external address, 12-13 port 5000
    "7F 00 00 0B 13 89 "        // 14-17 internal address, 18-19 port 5001
    "80 60 "                    // 20-21 link type
    "7F 00 00 0C 13 8A ";       // 22-25 relay address, 26-27 port 5002

void ExpectRecordA(const PeerAddrRec& r) {
  EXPECT_EQ(r.id, RecordA().id);
  EXPECT_EQ(r.external_addr, 0x7F00000Au);
  EXPECT_EQ(r.external_port, 5000);
  EXPECT_EQ(r.internal_addr, 0x7F00000Bu);
  EXPECT_EQ(r.internal_port, 5001);
  EXPECT_EQ(r.link_type, 0x8060);
  EXPECT_EQ(r.relay_addr, 0x7F00000Cu);
  EXPECT_EQ(r.relay_port, 5002);
}

TEST(BrokerMessages, PeerAddrRecord) {
  Bytes out;
  WritePeerAddr(RecordA(), out);
  EXPECT_EQ(out, Hex(kRecordAHex));
  PeerAddrRec back;
  ASSERT_TRUE(ReadPeerAddr(out.data(), out.size(), &back));
  ExpectRecordA(back);
  // 27 bytes is one short of a record and is refused.
  EXPECT_FALSE(ReadPeerAddr(out.data(), 27, &back));
}

TEST(BrokerMessages, PeersListCountsWholeRecordsOnly) {
  // b differs from RecordA only in its last id byte and a zero relay, so the two records are told
  // apart at id byte 7.
  PeerAddrRec b = RecordA();
  b.id[7] = 0x22;
  b.relay_addr = 0;
  b.relay_port = 0;
  // 76 = 20 leading bytes (8 of header, 12 zeros) + two 28-byte records, hence 00 4C and type 04.
  const Bytes golden = Cat(Hex("00 4C 04 02 00 00 00 00 "  // length 76, type 4
                               "00 00 00 00 00 00 00 00 00 00 00 00 "),  // 8-19
                           Hex(std::string(kRecordAHex) +
                               "AA BB CC DD EE FF 00 22 7F 00 00 0A 13 88 "
                               "7F 00 00 0B 13 89 80 60 00 00 00 00 00 00"));
  Bytes out;
  ASSERT_TRUE(v2::WriteBdPeersList({{RecordA(), b}}, out));
  EXPECT_EQ(out, golden);

  // The reader accepts any length from 20 and keeps (length - 20) / 28 whole records, dropping a
  // trailing partial one; 75 bytes gives 55 / 28 = 1.
  struct Case {
    std::size_t len;
    std::size_t peers;
  } cases[] = {
      {20, 0},       // no peer: still a valid answer
      {20 + 27, 0},  // a partial record is not a record
      {20 + 28, 1},
      {20 + 28 + 27, 1},
      {76, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    v2::BdPeersList list;
    ASSERT_TRUE(test::ReadExact(
        [&](const std::uint8_t* p, std::size_t n) { return v2::ReadBdPeersList(p, n, &list); },
        golden, c.len));
    ASSERT_EQ(list.peers.size(), c.peers);
    if (c.peers > 0) ExpectRecordA(list.peers[0]);
    if (c.peers > 1) {
      EXPECT_EQ(list.peers[1].id[7], 0x22);
    }
  }
}

TEST(BrokerMessages, AcceptedAndDeny) {
  Bytes out;
  // With no values the answer is the bare 20-byte form, and has_values reads back false.
  v2::WriteBdAccepted({}, out);
  EXPECT_EQ(out, Hex("00 14 07 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  v2::BdAccepted acc;
  ASSERT_TRUE(v2::ReadBdAccepted(out.data(), out.size(), &acc));
  EXPECT_FALSE(acc.has_values);

  out.clear();
  // The two values add 8 bytes at 20 and 24, so the length becomes 28 = 0x1C.
  v2::WriteBdAccepted({true, 0x01020304, 0x0A0B0C0D}, out);
  EXPECT_EQ(out, Hex("00 1C 07 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                     "01 02 03 04 0A 0B 0C 0D"));  // originator values at 20, 24
  ASSERT_TRUE(v2::ReadBdAccepted(out.data(), out.size(), &acc));
  EXPECT_TRUE(acc.has_values);
  EXPECT_EQ(acc.value1, 0x01020304u);
  EXPECT_EQ(acc.value2, 0x0A0B0C0Du);
  // One value short of the pair: neither is read.
  ASSERT_TRUE(test::ReadExact(
      [&](const std::uint8_t* p, std::size_t n) { return v2::ReadBdAccepted(p, n, &acc); }, out,
      27));
  EXPECT_FALSE(acc.has_values);

  out.clear();
  // BD_DENY_CODE_WAIT goes out as 00 01 01 02 at offset 20, which ties that constant to 0x10102 in
  // a 24-byte (0x18) message.
  v2::WriteBdDeny({v2::BD_DENY_CODE_WAIT}, out);
  const Bytes deny = Hex("00 18 08 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                         "00 01 01 02");  // deny code 0x10102 at 20
  EXPECT_EQ(out, deny);
  v2::BdDeny d;
  ASSERT_TRUE(v2::ReadBdDeny(deny.data(), deny.size(), &d));
  EXPECT_EQ(d.code, 0x10102u);
}

// One valid message of each kind is written, then CheckLengths tries every shorter length. The
// login's minimum is 69 here because its count byte says 8, while the peers list's is 20 though
// the message holds a record.
TEST(BrokerMessages, HostileLengths) {
  Bytes login, get, quit, info, orig, list, acc, deny;
  v2::WriteBdStartStream(Login(Bytes(8, 0)), login);
  v2::WriteBdGetPeersList({1, kPeer}, get);
  v2::WriteQuit({1, kPeer}, quit);
  v2::WriteBdPeerInfo({}, info);
  v2::WriteBdSetOriginator({}, orig);
  v2::WriteBdPeersList({{RecordA()}}, list);
  v2::WriteBdAccepted({true, 1, 2}, acc);
  v2::WriteBdDeny({7}, deny);
  v2::BdStartStream s;
  v2::BdStreamPeer sp;
  v2::BdPeerInfo pi;
  v2::BdSetOriginator so;
  v2::BdPeersList pl;
  v2::BdAccepted a;
  v2::BdDeny d;
  const test::LengthCase cases[] = {
      {"BD_START_STREAM", [&](auto p, auto n) { return v2::ReadBdStartStream(p, n, &s); }, login,
       69},
      {"BD_GET_PEERSLIST", [&](auto p, auto n) { return v2::ReadBdGetPeersList(p, n, &sp); },
       get, 20},
      {"QUIT", [&](auto p, auto n) { return v2::ReadQuit(p, n, &sp); }, quit, 20},
      {"BD_PEER_INFO", [&](auto p, auto n) { return v2::ReadBdPeerInfo(p, n, &pi); }, info, 52},
      {"BD_SET_ORIGINATOR", [&](auto p, auto n) { return v2::ReadBdSetOriginator(p, n, &so); },
       orig, 88},
      {"BD_PEERSLIST", [&](auto p, auto n) { return v2::ReadBdPeersList(p, n, &pl); }, list, 20},
      {"BD_ACCEPTED", [&](auto p, auto n) { return v2::ReadBdAccepted(p, n, &a); }, acc, 20},
      {"BD_DENY", [&](auto p, auto n) { return v2::ReadBdDeny(p, n, &d); }, deny, 24},
  };
  for (const auto& c : cases) test::CheckLengths(c);
}

TEST(BrokerMessages, ReadersIgnoreTheLengthFieldAndCheckTheType) {
  // As received: bytes 0-1 in host order. The readers go by the length
  // the socket reported, the header reader gives the field back as a
  // number.
  Bytes deny;
  v2::WriteBdDeny({0x10109}, deny);
  // AsReceived rewrites bytes 0-1 in host order; the header reader still returns 24, the type and
  // version 2, and the deny reader still finds the code at 20.
  const Bytes received = test::AsReceived(deny);
  MsgHeader h;
  ASSERT_TRUE(ReadHeaderV2(received.data(), received.size(), &h));
  EXPECT_EQ(h.length, 24);
  EXPECT_EQ(h.type, v2::BD_DENY);
  EXPECT_EQ(h.version, 2);
  v2::BdDeny d;
  ASSERT_TRUE(v2::ReadBdDeny(received.data(), received.size(), &d));
  EXPECT_EQ(d.code, 0x10109u);

  // A deny read as a peers list, or an accepted answer, is refused.
  v2::BdPeersList pl;
  v2::BdAccepted a;
  // At 24 bytes the deny is long enough for both readers, so their refusal comes from the type
  // byte.
  EXPECT_FALSE(v2::ReadBdPeersList(deny.data(), deny.size(), &pl));
  EXPECT_FALSE(v2::ReadBdAccepted(deny.data(), deny.size(), &a));

  // Three bytes cannot hold the header, and a null pointer with length zero is refused as well.
  EXPECT_FALSE(ReadHeaderV2(deny.data(), 3, &h));
  EXPECT_FALSE(ReadHeaderV2(nullptr, 0, &h));
}

// MinLength gives 0 for a type it does not know, as 0 and 200 show; the login's 61 is its fixed
// part with an empty extra.
TEST(BrokerMessages, MinimumLengthTable) {
  // The table handlers consult, checked against the sizes of the catalogue.
  struct Case {
    std::uint8_t type;
    std::size_t min;
  } cases[] = {
      {v2::BD_GET_PEERSLIST, 20}, {v2::BD_PEERSLIST, 20},   {v2::QUIT, 20},
      {v2::BD_ACCEPTED, 20},      {v2::BD_DENY, 24},        {v2::BD_PEER_INFO, 52},
      {v2::BD_SET_ORIGINATOR, 88}, {v2::BD_START_STREAM, 61}, {0, 0},
      {200, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(v2::MinLength(c.type), c.min) << int{c.type};
}

}  // namespace
}  // namespace qeb::engine
