// Version-1 messages of the codec: golden bytes written by hand from the
// message table, fields read only when the message holds them, maps with
// missing bytes, refused lengths and piece layout.
#include <gtest/gtest.h>

#include "stream/engine/message.h"
#include "stream/engine/message_test_util.h"

namespace qeb::engine {
namespace {

using test::Bytes;
using test::Cat;
using test::Hex;

// Checks the version-1 message writers and readers against golden bytes written by hand, field by
// field. Each test builds a message struct, writes it, compares the output with the golden, then
// reads the golden back and checks the decoded struct. Cut and hostile lengths go through the
// shared helpers ReadExact, CheckLengths and CheckLengthLimit. Every version-1 message starts with
// a 4-byte header: a big-endian 16-bit length that counts the whole message, a version byte of 1,
// then the type byte. kPeer, Self and kSelfHex describe one node twice, as a struct and as its 28
// written bytes, and the connect and peers-list tests share them.
const PeerId kPeer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Builds the record whose written form is kSelfHex. Ports 3921 and 3922 go out as 0F 51 and 0F 52.
// The relay fields keep their defaults, and the peers-list golden shows those defaults write six
// zero bytes.
PeerAddrRec Self() {
  PeerAddrRec r;
  r.id = kPeer;
  r.external_addr = 0x7F000002;
  r.external_port = 3921;
  r.internal_addr = 0x7F000003;
  r.internal_port = 3922;
  r.link_type = 0x0041;  // no version-2 bit: a version-1 node
  return r;
}

// 8 id bytes, 6 external, 6 internal, 2 link type and 6 relay make 28. The CONNECT body (bytes
// 8-35) and each PEERSLIST entry reuse this block, which is why a peers-list entry takes 28 bytes.
const char* kSelfHex =
    "11 22 33 44 55 66 77 88 "  // peer id
    "7F 00 00 02 0F 51 "        // external address and announced port
    "7F 00 00 03 0F 52 "        // internal address and listening port
    "00 41 "                    // link type
    "00 00 00 00 00 00 ";       // no relay

// Runs a writer into a fresh buffer and returns the bytes, so writers that return void and writers
// that return bool can both fill a table's Bytes column. A bool result is dropped here, which is
// why refused writes are checked outside the tables.
template <typename Fn>
Bytes W(Fn fn) {
  Bytes out;
  fn(out);
  return out;
}

// The same struct goes through both types, so byte 3 (0x05 or 0x1C) is the only difference between
// the two goldens.
TEST(V1Messages, ConnectAndGetStreamHeader) {
  v1::Connect m;
  m.stream_id = 0x0001A211;
  m.addr = Self();
  // These values are nonzero so that the zero relay bytes kSelfHex puts into the golden show the
  // connect writer leaves the relay out.
  m.addr.relay_addr = 0x7F0000FF;  // never announced
  m.addr.relay_port = 7;
  for (bool get_header : {false, true}) {
    SCOPED_TRACE(get_header);
    m.get_header = get_header;
    // 0x0036 is 54, the whole length including the header; byte 2 is version 1, and byte 3 is the
    // type.
    const Bytes golden = Cat(Cat(Hex(get_header ? "00 36 01 1C" : "00 36 01 05"),  // 54, v1, type
                                 Hex("00 01 A2 11")),                              // 4-7 stream id
                             Cat(Hex(kSelfHex),                                    // 8-35
                                 Hex("C3 B6 "  // 36-37 protocol version
                                     // 38-53 the fixed text "QEB live node v1"
                                     "51 45 42 20 6C 69 76 65 20 6E 6F 64 65 20 76 31")));
    // Guards the hand-written hex itself: 4 + 4 + 28 + 2 + 16 = 54. A dropped or extra byte in the
    // golden fails here instead of showing up as a confusing byte mismatch.
    ASSERT_EQ(golden.size(), 54u);
    Bytes out;
    v1::WriteConnect(m, out);
    EXPECT_EQ(out, golden);
    // back is reused on both passes, so get_header must be set from the type byte on every read
    // and not left over from the previous pass.
    v1::Connect back;
    ASSERT_TRUE(v1::ReadConnect(golden.data(), golden.size(), &back));
    EXPECT_EQ(back.get_header, get_header);
    EXPECT_EQ(back.stream_id, 0x0001A211u);
    EXPECT_EQ(back.addr.id, kPeer);
    EXPECT_EQ(back.addr.external_addr, 0x7F000002u);
    EXPECT_EQ(back.addr.external_port, 3921);
    EXPECT_EQ(back.addr.internal_addr, 0x7F000003u);
    EXPECT_EQ(back.addr.internal_port, 3922);
    EXPECT_EQ(back.addr.link_type, 0x0041);
    // Bytes 36-37, C3 B6, are 0xC3B6 = 50102.
    EXPECT_EQ(back.protocol_version, 50102);
    // Another node's text is not ours to check.
    Bytes other = golden;
    // Byte 45 lies inside the 38-53 text. The read still passes, and the hostile-length table sets
    // 38 as the connect minimum, so the text is neither compared nor required.
    other[45] = 'X';
    EXPECT_TRUE(v1::ReadConnect(other.data(), other.size(), &back));
  }
}

// ACCEPT is 0x14 = 20 bytes with type 1, and DENY is 12 bytes: its code 0x00010102 at 4-7, then
// four zeros. GET_PEERSLIST is 10 bytes with type 0x15. The two bare requests are the 4-byte
// header alone, with types 0x28 and 0x2A.
TEST(V1Messages, FixedMessages) {
  struct Case {
    const char* name;
    Bytes written;
    const char* hex;
  } cases[] = {
      {"ACCEPT", W([](Bytes& o) { v1::WriteAccept({true, 50102, 9, true, 0x0001A211, true, kPeer}, o); }),
       "00 14 01 01 C3 B6 00 09 "       // 4-5 version, 6-7 the value 9
       "00 01 A2 11 "                   // 8-11 stream id
       "11 22 33 44 55 66 77 88"},      // 12-19 acceptor's peer id
      {"DENY", W([](Bytes& o) { v1::WriteDeny({true, 0x10102}, o); }),
       "00 0C 01 02 00 01 01 02 00 00 00 00"},
      {"GET_PEERSLIST", W([](Bytes& o) { v1::WriteGetPeersList({0x0001A211, 50102}, o); }),
       "00 0A 01 15 00 01 A2 11 C3 B6"},
      {"GET_BLOCK_INFO", W([](Bytes& o) { v1::WriteGetBlockInfo(o); }), "00 04 01 28"},
      {"GET_PEER_INFO", W([](Bytes& o) { v1::WriteGetPeerInfo(o); }), "00 04 01 2A"},
  };
  // W wrote each row's bytes when the table was built; the row name in the failure message tells
  // which writer differs.
  for (const Case& c : cases) EXPECT_EQ(c.written, Hex(c.hex)) << c.name;

  // cases[1] is DENY and cases[2] GET_PEERSLIST. Reading the table's hex rather than the written
  // bytes tests the readers against the hand-written form.
  const Bytes deny = Hex(cases[1].hex);
  v1::Deny d;
  ASSERT_TRUE(v1::ReadDeny(deny.data(), deny.size(), &d));
  EXPECT_TRUE(d.has_code);
  EXPECT_EQ(d.code, 0x10102u);
  const Bytes gpl = Hex(cases[2].hex);
  v1::GetPeersList g;
  ASSERT_TRUE(v1::ReadGetPeersList(gpl.data(), gpl.size(), &g));
  EXPECT_EQ(g.stream_id, 0x0001A211u);
  EXPECT_EQ(g.protocol_version, 50102);
  const Bytes gbi = Hex(cases[3].hex);
  // ReadRequest needs both a matching type byte and a bare 4-byte message. The same GET_BLOCK_INFO
  // bytes fail when GET_PEER_INFO is asked for, and a DENY fails even under its own type.
  EXPECT_TRUE(v1::ReadRequest(gbi.data(), gbi.size(), v1::GET_BLOCK_INFO));
  EXPECT_FALSE(v1::ReadRequest(gbi.data(), gbi.size(), v1::GET_PEER_INFO));
  EXPECT_FALSE(v1::ReadRequest(deny.data(), deny.size(), v1::DENY));  // not header-only
}

// A reader given a cut ACCEPT fills only the fields it holds whole and reports each with its has_
// flag. The version at 4-5 appears from length 6, the stream id at 8-11 from 12, and the peer id
// at 12-19 only from 20.
TEST(V1Messages, AcceptFieldsOnlyWhenPresent) {
  Bytes accept;
  // Stream id 0 makes a.stream_id read 0 whether or not the reader took it, so only has_stream_id
  // tells the rows apart.
  v1::WriteAccept({true, 50102, 9, true, 0, true, kPeer}, accept);  // stream id 0
  struct Case {
    std::size_t len;
    bool version;
    bool stream_id;
    bool peer_id;
  } cases[] = {
      {4, false, false, false},  {5, false, false, false}, {6, true, false, false},
      {11, true, false, false},  {12, true, true, false},  // the short accept
      {13, true, true, false},   {19, true, true, false},  // never a peer id past the end
      {20, true, true, true},
  };
  // Each row cuts the written ACCEPT at c.len and reads into a fresh Accept, so flags and fields
  // left from an earlier row cannot leak in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    v1::Accept a;
    ASSERT_TRUE(test::ReadExact(
        [&](const std::uint8_t* p, std::size_t n) { return v1::ReadAccept(p, n, &a); }, accept,
        c.len));
    EXPECT_EQ(a.has_version, c.version);
    if (c.version) {
      EXPECT_EQ(a.protocol_version, 50102);
    }
    EXPECT_EQ(a.has_stream_id, c.stream_id);
    EXPECT_EQ(a.stream_id, 0u);
    EXPECT_EQ(a.has_peer_id, c.peer_id);
    // An absent peer id must equal a value-initialised PeerId, so a partial id from bytes 12-18 is
    // never copied.
    EXPECT_EQ(a.peer_id, c.peer_id ? kPeer : PeerId{});
  }
  // Three bytes cannot hold the 4-byte header, so the read fails instead of returning an empty
  // accept.
  v1::Accept a;
  EXPECT_FALSE(test::ReadExact(
      [&](const std::uint8_t* p, std::size_t n) { return v1::ReadAccept(p, n, &a); }, accept, 3));
}

// Two 28-byte entries after a 14-byte fixed part give 0x46 = 70. The second entry differs in its
// last id byte and carries a relay. Unlike CONNECT, the list writes that relay as held, at bytes
// 64-69.
TEST(V1Messages, PeersListFieldsOnlyWhenPresent) {
  PeerAddrRec other = Self();
  other.id[7] = 0x99;
  other.relay_addr = 0x7F000009;
  other.relay_port = 0x1234;
  Bytes out;
  ASSERT_TRUE(v1::WritePeersList({true, 0x0001A211, {Self(), other}}, out));
  const Bytes golden = Cat(Hex("00 46 01 16 "      // length 14 + 56, v1, type 22
                               "00 01 A2 11 "      // 4-7 stream id
                               "00 00 00 00 00 00 "),  // 8-13 zero
                           Cat(Hex(kSelfHex),
                               Hex("11 22 33 44 55 66 77 99 7F 00 00 02 0F 51 7F 00 00 03 0F 52 "
                                   "00 41 7F 00 00 09 12 34")));  // a relay as held
  EXPECT_EQ(out, golden);
  // The rows cut the list at each boundary. The stream id at 4-7 appears from 8, and bytes 8-13
  // carry nothing read back. The first entry (14-41) counts only from 42 and the second (42-69)
  // only from 70, so a part-entry is dropped, never half-filled.
  struct Case {
    std::size_t len;
    bool stream_id;
    std::size_t peers;
  } cases[] = {
      {4, false, 0}, {7, false, 0}, {8, true, 0},  {13, true, 0},
      {14, true, 0}, {41, true, 0}, {42, true, 1}, {69, true, 1}, {70, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    v1::PeersList list;
    ASSERT_TRUE(test::ReadExact(
        [&](const std::uint8_t* p, std::size_t n) { return v1::ReadPeersList(p, n, &list); },
        golden, c.len));
    EXPECT_EQ(list.has_stream_id, c.stream_id);
    if (c.stream_id) {
      EXPECT_EQ(list.stream_id, 0x0001A211u);
    }
    ASSERT_EQ(list.peers.size(), c.peers);
    // Only the second entry has a relay, so checking it shows the reader keeps relay bytes instead
    // of zeroing them.
    if (c.peers == 2) {
      EXPECT_EQ(list.peers[1].relay_addr, 0x7F000009u);
      EXPECT_EQ(list.peers[1].relay_port, 0x1234);
    }
  }
}

// A version-1 stream header has a 28-byte fixed part (4 header bytes plus 24 info bytes) with the
// header data after it: 0x1F = 31 = 28 + 3. The info fields are big-endian: bit rate 40000 =
// 0x9C40, block size 8192 = 0x2000, duration 40 = 0x28, and the window 448 = 0x01C0 in two bytes.
TEST(V1Messages, StreamHeaders) {
  StreamInfoRec info;
  info.stream_type = 1;
  info.bit_rate = 40000;
  info.block_size = 8192;
  info.block_duration = 40;
  info.header_seq = 3;
  info.header_flags = 0x81;
  info.window_size = 448;
  info.ref_block = 0x01020304;
  info.extra1 = 0xFFFFFFFF;  // no room for extras in version 1: not written
  const Bytes data = Hex("AB CD EF");
  // Both types share one layout; 0x1D and 0x2D in byte 3 are the only difference between the
  // goldens.
  for (std::uint8_t type : {v1::STREAM_HEADER, v1::NEW_RESOURCE_HEADER}) {
    SCOPED_TRACE(int{type});
    Bytes out;
    ASSERT_TRUE(v1::WriteStreamHeader({type, info, data}, out));
    const Bytes golden = Cat(Hex(type == v1::STREAM_HEADER ? "00 1F 01 1D" : "00 1F 01 2D"),
                             Hex("00 00 00 01 00 00 9C 40 00 00 20 00 00 00 00 28 "  // 4-19
                                 "03 81 01 C0 01 02 03 04 "  // 20 seq, 21 flags, 22-23 W, 24-27
                                 "AB CD EF"));               // header data from 28
    EXPECT_EQ(out, golden);
    v1::StreamHeader back;
    ASSERT_TRUE(v1::ReadStreamHeader(golden.data(), golden.size(), &back));
    EXPECT_EQ(back.type, type);
    EXPECT_EQ(back.info.header_seq, 3);
    EXPECT_EQ(back.info.window_size, 448);
    EXPECT_EQ(back.info.ref_block, 0x01020304u);
    // extra1 was written as 0xFFFFFFFF, yet it reads 0: none of it reached the bytes.
    EXPECT_EQ(back.info.extra1, 0u);
    EXPECT_EQ(Bytes(back.data.begin(), back.data.end()), data);
    // 28 bytes is the fixed part alone. The read passes with empty data rather than failing, and
    // because back is reused, the earlier three data bytes must be replaced.
    ASSERT_TRUE(test::ReadExact(
        [&](const std::uint8_t* p, std::size_t n) { return v1::ReadStreamHeader(p, n, &back); },
        golden, 28));
    EXPECT_TRUE(back.data.empty());
  }
  Bytes out;
  // A type outside the two header types, here PEER_INFO, makes the writer return false.
  EXPECT_FALSE(v1::WriteStreamHeader({v1::PEER_INFO, info, data}, out));
}

// PEER_INFO is 44 bytes of fixed fields, type 0x2B, all big-endian. For example, upload 12345 is
// 00 00 30 39, download 65536 is 00 01 00 00, and health 100 fills a 4-byte field as 00 00 00 64.
TEST(V1Messages, PeerInfo) {
  v1::PeerInfo m;
  m.stream_id = 0x0001A211;
  m.protocol_version = 50102;
  // The version word is written whole at bytes 10-11 and read back as the single 16-bit value
  // 0xC3B6.
  m.version_word = 50102 | v1::PEER_INFO_PORT_MAPPED;
  m.connections = 5;
  m.upload_rate = 12345;
  m.download_rate = 65536;
  m.total_uploaded = 7;
  m.total_downloaded = 9;
  m.max_upload_rate = 0x4000;
  m.max_download_rate = 0x20000;
  m.health = 100;
  const Bytes golden = Hex(
      "00 2C 01 2B "              // length 44, v1, type 43
      "00 01 A2 11 "              // 4-7 stream id
      "C3 B6 C3 B6 "              // 8-9 protocol version, 10-11 version word
      "00 05 00 00 "              // 12-13 connections, 14-15 zero
      "00 00 30 39 00 01 00 00 "  // 16-19 upload, 20-23 download rate
      "00 00 00 07 00 00 00 09 "  // 24-31 totals / 65536
      "00 00 40 00 00 02 00 00 "  // 32-39 highest rates
      "00 00 00 64");             // 40-43 health
  Bytes out;
  v1::WritePeerInfo(m, out);
  EXPECT_EQ(out, golden);
  v1::PeerInfo back;
  ASSERT_TRUE(v1::ReadPeerInfo(golden.data(), golden.size(), &back));
  EXPECT_EQ(back.stream_id, 0x0001A211u);
  EXPECT_EQ(back.version_word, 0xC3B6);
  EXPECT_EQ(back.connections, 5);
  EXPECT_EQ(back.upload_rate, 12345u);
  EXPECT_EQ(back.download_rate, 65536u);
  EXPECT_EQ(back.total_uploaded, 7u);
  EXPECT_EQ(back.total_downloaded, 9u);
  EXPECT_EQ(back.max_upload_rate, 0x4000u);
  EXPECT_EQ(back.max_download_rate, 0x20000u);
  EXPECT_EQ(back.health, 100u);
  // 43 bytes: refused.
  EXPECT_FALSE(test::ReadExact(
      [&](const std::uint8_t* p, std::size_t n) { return v1::ReadPeerInfo(p, n, &back); }, golden,
      43));
}

// A window of 10 needs ceil(10 / 8) = 2 map bytes. BLOCK_INFO is type 0x29, 8 + 2 = 10 bytes;
// GET_BLOCK_DATA is 0x3C, 12 + 2 = 14; CANCEL_BLOCK_DATA is 0x5C, 10. The message does not state
// the map length, so each reader takes the receiver's window as an argument.
TEST(V1Messages, MapsGoldenBytes) {
  const Bytes map = Hex("01 03");  // window of 10
  struct Case {
    const char* name;
    Bytes written;
    const char* hex;
  } cases[] = {
      {"BLOCK_INFO", W([&](Bytes& o) { v1::WriteBlockInfo({0x1000, map}, o); }),
       "00 0A 01 29 00 00 10 00 01 03"},  // 4-7 start, map from 8
      {"GET_BLOCK_DATA", W([&](Bytes& o) { v1::WriteGetBlockData({0x1000, 0x0FF0, map}, o); }),
       "00 0E 01 3C 00 00 10 00 00 00 0F F0 01 03"},  // request start, window start, map
      {"CANCEL_BLOCK_DATA", W([&](Bytes& o) { v1::WriteCancelBlockData({0x1000, map}, o); }),
       "00 0A 01 5C 00 00 10 00 01 03"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, Hex(c.hex)) << c.name;

  v1::BlockInfo bi;
  const Bytes info = Hex(cases[0].hex);
  // The 10 here is the reading side's own window, and it sets how many map bytes the reader takes.
  ASSERT_TRUE(v1::ReadBlockInfo(info.data(), info.size(), 10, &bi));
  EXPECT_EQ(bi.start_block, 0x1000u);
  EXPECT_EQ(bi.map, map);
  v1::GetBlockData gb;
  const Bytes get = Hex(cases[1].hex);
  ASSERT_TRUE(v1::ReadGetBlockData(get.data(), get.size(), 10, &gb));
  EXPECT_EQ(gb.request_start, 0x1000u);
  EXPECT_EQ(gb.window_start, 0x0FF0u);
  EXPECT_EQ(gb.map, map);
  v1::CancelBlockData cb;
  const Bytes cancel = Hex(cases[2].hex);
  ASSERT_TRUE(v1::ReadCancelBlockData(cancel.data(), cancel.size(), 10, &cb));
  EXPECT_EQ(cb.start_block, 0x1000u);
  EXPECT_EQ(cb.map, map);
}

TEST(V1Messages, ShortMapsCountMissingBytesAsZero) {
  // Window 448: 56 map bytes. The maps are taken from 448 / 8 + 4 = 60
  // bytes on; what the message does not hold reads as "not there".
  Bytes info, get, cancel;
  // All three messages carry the full 56 map bytes as 0xFF. BLOCK_INFO and CANCEL are 8 + 56 = 64
  // bytes and GET_BLOCK_DATA is 12 + 56 = 68. Cut at 60, BLOCK_INFO keeps 60 - 8 = 52 map bytes
  // and GET_BLOCK_DATA keeps 60 - 12 = 48.
  ASSERT_TRUE(v1::WriteBlockInfo({7, Bytes(56, 0xFF)}, info));
  ASSERT_TRUE(v1::WriteGetBlockData({7, 6, Bytes(56, 0xFF)}, get));
  ASSERT_TRUE(v1::WriteCancelBlockData({7, Bytes(56, 0xFF)}, cancel));
  v1::BlockInfo bi;
  v1::GetBlockData gb;
  v1::CancelBlockData cb;
  // The outer lambda fixes the window and the inner one captures it by value, so each row keeps
  // its own W. bi, gb and cb are captured by reference, which lets a row's map pointer name them
  // before any read runs.
  auto rbi = [&](std::uint32_t w) {
    return [&, w](const std::uint8_t* p, std::size_t n) { return v1::ReadBlockInfo(p, n, w, &bi); };
  };
  auto rgb = [&](std::uint32_t w) {
    return [&, w](const std::uint8_t* p, std::size_t n) {
      return v1::ReadGetBlockData(p, n, w, &gb);
    };
  };
  auto rcb = [&](std::uint32_t w) {
    return [&, w](const std::uint8_t* p, std::size_t n) {
      return v1::ReadCancelBlockData(p, n, w, &cb);
    };
  };
  // Each row holds a reader bound to a window, a message, a cut length, whether the read passes,
  // and how many leading map bytes must come back as 0xFF. map points at the map the reader fills.
  struct Case {
    const char* name;
    std::function<bool(const std::uint8_t*, std::size_t)> read;
    const Bytes* message;
    std::size_t len;
    bool ok;
    std::size_t ones;  // map bytes that came from the message
    const std::vector<std::uint8_t>* map;
  } cases[] = {
      {"BLOCK_INFO 59", rbi(448), &info, 59, false, 0, nullptr},
      {"BLOCK_INFO 60", rbi(448), &info, 60, true, 52, &bi.map},
      {"BLOCK_INFO whole", rbi(448), &info, 64, true, 56, &bi.map},
      // Small windows: never before the start block is whole.
      {"BLOCK_INFO W=16 at 7", rbi(16), &info, 7, false, 0, nullptr},
      {"BLOCK_INFO W=16 at 8", rbi(16), &info, 8, true, 0, &bi.map},
      {"BLOCK_INFO W=16 at 9", rbi(16), &info, 9, true, 1, &bi.map},
      {"GET_BLOCK_DATA 59", rgb(448), &get, 59, false, 0, nullptr},
      {"GET_BLOCK_DATA 60", rgb(448), &get, 60, true, 48, &gb.map},
      {"GET_BLOCK_DATA whole", rgb(448), &get, 68, true, 56, &gb.map},
      {"GET_BLOCK_DATA W=16 at 11", rgb(16), &get, 11, false, 0, nullptr},
      {"GET_BLOCK_DATA W=16 at 12", rgb(16), &get, 12, true, 0, &gb.map},
      // A cancel changes nothing unless its whole map is there.
      {"CANCEL_BLOCK_DATA 63", rcb(448), &cancel, 63, false, 0, nullptr},
      {"CANCEL_BLOCK_DATA whole", rcb(448), &cancel, 64, true, 56, &cb.map},
  };
  // For W = 16, W / 8 + 4 is only 6. BLOCK_INFO still needs its start block at 4-7, so 7 fails, 8
  // passes with no map bytes, and 9 gives one. GET_BLOCK_DATA needs both block numbers, so 11
  // fails and 12 passes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(test::ReadExact(c.read, *c.message, c.len), c.ok);
    if (!c.ok) continue;
    // The reader sizes the map to the window's full byte count (56 for 448, 2 for 16), so w is
    // what the window needs, not what the message held.
    const std::size_t w = c.map->size();
    ASSERT_EQ(Bytes(*c.map), Cat(Bytes(c.ones, 0xFF), Bytes(w - c.ones, 0)));
  }
}

// A version-1 BLOCK_DATA_FIRST has a 13-byte header: 4 header bytes, block 4, block size 4, queued
// 1. The payload follows, so 0x12 = 18 = 13 + 5, with type 0x3D.
TEST(V1Messages, BlockPieces) {
  const Bytes payload = Hex("01 02 03 04 05");
  Bytes out;
  ASSERT_TRUE(v1::WriteBlockDataFirst({0x1005, 5, 7, payload}, out));
  const Bytes first = Hex(
      "00 12 01 3D "  // length 18, v1, type 61
      "00 00 10 05 "  // 4-7 block
      "00 00 00 05 "  // 8-11 block size
      "07 "           // 12 queued
      "01 02 03 04 05");
  EXPECT_EQ(out, first);
  v1::BlockDataFirst f;
  ASSERT_TRUE(v1::ReadBlockDataFirst(first.data(), first.size(), &f));
  EXPECT_EQ(f.block, 0x1005u);
  EXPECT_EQ(f.size, 5u);
  EXPECT_EQ(f.queued, 7);
  EXPECT_EQ(Bytes(f.payload.begin(), f.payload.end()), payload);

  // The special answers are the 13-byte header alone.
  out.clear();
  // Both special sizes leave the payload empty and give length 0x0D = 13. BLOCK_SIZE_UNAVAILABLE
  // goes out as FF FF FF FF and BLOCK_SIZE_EMPTY as zero, while queued still carries its byte
  // (0x2A).
  ASSERT_TRUE(v1::WriteBlockDataFirst({0x1006, BLOCK_SIZE_UNAVAILABLE, 0x2A, {}}, out));
  EXPECT_EQ(out, Hex("00 0D 01 3D 00 00 10 06 FF FF FF FF 2A"));
  out.clear();
  ASSERT_TRUE(v1::WriteBlockDataFirst({0x1007, BLOCK_SIZE_EMPTY, 0, {}}, out));
  EXPECT_EQ(out, Hex("00 0D 01 3D 00 00 10 07 00 00 00 00 00"));

  // Longer than 13 + its block size: refused.
  Bytes liar = first;
  // Byte 11 is the low byte of the block size. A size of 4 with five payload bytes after it makes
  // 18 > 13 + 4.
  liar[11] = 4;
  EXPECT_FALSE(v1::ReadBlockDataFirst(liar.data(), liar.size(), &f));

  out.clear();
  // A BLOCK_DATA_NEXT has a 12-byte header: a 24-bit offset at 8-10 and queued at 11. The last two
  // payload bytes give length 14, type 0x3E.
  ASSERT_TRUE(v1::WriteBlockDataNext(
      {0x1005, 0x010203, 1, std::span<const std::uint8_t>(payload).last(2)}, out));
  const Bytes next = Hex(
      "00 0E 01 3E "  // length 14, v1, type 62
      "00 00 10 05 "  // 4-7 block
      "01 02 03 "     // 8-10 offset
      "01 "           // 11 queued
      "04 05");
  EXPECT_EQ(out, next);
  v1::BlockDataNext n;
  ASSERT_TRUE(v1::ReadBlockDataNext(next.data(), next.size(), &n));
  EXPECT_EQ(n.block, 0x1005u);
  EXPECT_EQ(n.offset, 0x010203u);
  EXPECT_EQ(n.queued, 1);
  EXPECT_EQ(Bytes(n.payload.begin(), n.payload.end()), Hex("04 05"));
}

// Each LimitCase row gives a name, the fixed size and a writer that takes the variable part, and
// CheckLengthLimit drives each row. The fixed sizes are 8 for BLOCK_INFO and CANCEL, 12 for
// GET_BLOCK_DATA, 13 and 12 for the two piece forms, and 28 for the stream header.
TEST(V1Messages, WritersStopAtTheLengthField) {
  // Each writer's largest message: its 4-byte header, its fixed fields
  // (the last of them 7), then as many map, data or payload bytes as fit.
  const std::uint32_t big = 0xFFFFFFFF;  // a block size that never limits
  StreamInfoRec info;
  info.ref_block = 7;
  const test::LimitCase cases[] = {
      {"BLOCK_INFO", 8, [](const Bytes& v, Bytes& o) { return v1::WriteBlockInfo({7, v}, o); }},
      {"GET_BLOCK_DATA", 12,
       [](const Bytes& v, Bytes& o) { return v1::WriteGetBlockData({1, 7, v}, o); }},
      {"CANCEL_BLOCK_DATA", 8,
       [](const Bytes& v, Bytes& o) { return v1::WriteCancelBlockData({7, v}, o); }},
      {"BLOCK_DATA_FIRST", 13,
       [&](const Bytes& v, Bytes& o) { return v1::WriteBlockDataFirst({1, big, 7, v}, o); }},
      {"BLOCK_DATA_NEXT", 12,
       [](const Bytes& v, Bytes& o) { return v1::WriteBlockDataNext({1, 0, 7, v}, o); }},
      {"STREAM_HEADER", 28,
       [&](const Bytes& v, Bytes& o) {
         return v1::WriteStreamHeader({v1::STREAM_HEADER, info, v}, o);
       }},
  };
  for (const auto& row : cases) test::CheckLengthLimit(row);

  // Fields that do not fit: an offset past 24 bits, a first piece longer
  // than its block.
  Bytes out;
  // 0x1000000 needs 25 bits, so it is refused. 0xFFFFFF is the largest 24-bit offset and fills
  // bytes 8-10. The exact 12-byte match that follows also shows the refused write left out empty.
  EXPECT_FALSE(v1::WriteBlockDataNext({1, 0x1000000, 0, {}}, out));
  EXPECT_TRUE(v1::WriteBlockDataNext({1, 0xFFFFFF, 0, {}}, out));
  EXPECT_EQ(out, Hex("00 0C 01 3E 00 00 00 01 FF FF FF 00"));
  out.clear();
  const Bytes five(5, 1);
  // A five-byte payload for a block size of 4 is refused, and out stays empty.
  EXPECT_FALSE(v1::WriteBlockDataFirst({1, 4, 0, five}, out));
  EXPECT_TRUE(out.empty());
}

// The payload is the room less the header, 13 bytes for a first piece and 12 for a later one,
// capped by the bytes left. 1400 gives 1387 and 1388, and 1000 fits whole. A room of 512 gives 0
// in both forms while 513 gives 500 and 501. So the cut-off is on the room, not the payload: a
// later piece at 512 would otherwise have had 500.
TEST(V1Messages, PieceSizesAndBufferHeader) {
  struct Case {
    const char* name;
    std::uint32_t room;
    std::uint32_t size;
    bool later;
    std::uint32_t payload;
  } cases[] = {
      {"1000 in one piece", 1400, 1000, false, 1000},
      {"first of 5000", 1400, 5000, false, 1387},
      {"later of 5000", 1400, 5000 - 1387, true, 1388},
      {"room 512: nothing", 512, 5000, false, 0},
      {"room 512 later: nothing", 512, 5000, true, 0},
      {"room 513", 513, 5000, false, 500},
      {"room 513 later", 513, 5000, true, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.later ? v1::NextPiecePayload(c.room, c.size)
                      : v1::FirstPiecePayload(c.room, c.size),
              c.payload);
  }

  // The first piece is sent straight from the block buffer: bytes 0-3 and
  // 12 rewritten, 4-11 kept.
  Bytes buf = Cat(Hex("AA AA AA AA 00 00 10 05 00 00 03 E8 AA"), Bytes(1000, 0x33));
  // StampFirstPieceHeader writes the length 13 + 1000 = 1013 = 0x03F5, version 1 and type 0x3D,
  // and puts queued 5 in byte 12. The AA filler in bytes 0-3 and 12 shows exactly which bytes it
  // overwrites.
  ASSERT_TRUE(v1::StampFirstPieceHeader(buf.data(), 1000, 0x05));
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 13),
            Hex("03 F5 01 3D 00 00 10 05 00 00 03 E8 05"));  // 1013 big-endian
  v1::BlockDataFirst f;
  // The stamped buffer then reads as an ordinary BLOCK_DATA_FIRST, with size 0x03E8 = 1000 taken
  // from the kept bytes 8-11.
  ASSERT_TRUE(v1::ReadBlockDataFirst(buf.data(), buf.size(), &f));
  EXPECT_EQ(f.size, 1000u);
  EXPECT_EQ(f.payload.size(), 1000u);
  // A payload of 65535 - 12 = 65523 makes 13 + 65523 = 65536, one past what the 16-bit length can
  // hold. One byte less gives exactly 65535 and passes.
  EXPECT_FALSE(v1::StampFirstPieceHeader(buf.data(), 65535 - 12, 0));
  EXPECT_TRUE(v1::StampFirstPieceHeader(buf.data(), 65535 - 13, 0));
}

// Each LengthCase row holds a reader, a written message and the shortest length that reader
// accepts, and CheckLengths runs each row. For a window of 10, BLOCK_INFO's 8 and GET_BLOCK_DATA's
// 12 are their fixed fields alone, while CANCEL_BLOCK_DATA needs 8 + 2 = 10, its whole map.
TEST(V1Messages, HostileLengths) {
  v1::Connect c;
  v1::Deny d;
  v1::GetPeersList g;
  v1::StreamHeader sh;
  v1::PeerInfo pi;
  v1::BlockDataFirst f;
  v1::BlockDataNext n;
  v1::BlockInfo bi;
  v1::GetBlockData gb;
  v1::CancelBlockData cb;
  // Two bytes is the map size a window of 10 needs.
  const Bytes map10(2, 0xFF);
  const test::LengthCase cases[] = {
      {"CONNECT", [&](auto p, auto l) { return v1::ReadConnect(p, l, &c); },
       W([](Bytes& o) { v1::WriteConnect({}, o); }), 38},
      {"GET_STREAM_HEADER", [&](auto p, auto l) { return v1::ReadConnect(p, l, &c); },
       W([](Bytes& o) { v1::WriteConnect({true, 1, {}, 1}, o); }), 38},
      {"DENY", [&](auto p, auto l) { return v1::ReadDeny(p, l, &d); },
       W([](Bytes& o) { v1::WriteDeny({}, o); }), 4},
      {"GET_PEERSLIST", [&](auto p, auto l) { return v1::ReadGetPeersList(p, l, &g); },
       W([](Bytes& o) { v1::WriteGetPeersList({}, o); }), 10},
      {"STREAM_HEADER", [&](auto p, auto l) { return v1::ReadStreamHeader(p, l, &sh); },
       W([](Bytes& o) { v1::WriteStreamHeader({v1::STREAM_HEADER, {}, {}}, o); }), 28},
      {"GET_PEER_INFO", [&](auto p, auto l) { return v1::ReadRequest(p, l, v1::GET_PEER_INFO); },
       W([](Bytes& o) { v1::WriteGetPeerInfo(o); }), 4},
      {"PEER_INFO", [&](auto p, auto l) { return v1::ReadPeerInfo(p, l, &pi); },
       W([](Bytes& o) { v1::WritePeerInfo({}, o); }), 44},
      {"BLOCK_INFO W=10", [&](auto p, auto l) { return v1::ReadBlockInfo(p, l, 10, &bi); },
       W([&](Bytes& o) { v1::WriteBlockInfo({1, map10}, o); }), 8},
      {"GET_BLOCK_DATA W=10", [&](auto p, auto l) { return v1::ReadGetBlockData(p, l, 10, &gb); },
       W([&](Bytes& o) { v1::WriteGetBlockData({1, 1, map10}, o); }), 12},
      {"CANCEL_BLOCK_DATA W=10",
       [&](auto p, auto l) { return v1::ReadCancelBlockData(p, l, 10, &cb); },
       W([&](Bytes& o) { v1::WriteCancelBlockData({1, map10}, o); }), 10},
      {"BLOCK_DATA_FIRST", [&](auto p, auto l) { return v1::ReadBlockDataFirst(p, l, &f); },
       W([](Bytes& o) { v1::WriteBlockDataFirst({1, 2, 0, Bytes(2, 9)}, o); }), 13},
      {"BLOCK_DATA_NEXT", [&](auto p, auto l) { return v1::ReadBlockDataNext(p, l, &n); },
       W([](Bytes& o) { v1::WriteBlockDataNext({1, 0, 0, Bytes(2, 9)}, o); }), 12},
  };
  // The minima here match the MinLength table below: 38 for both connect types, 28 for
  // STREAM_HEADER and 44 for PEER_INFO.
  for (const auto& row : cases) test::CheckLengths(row);
}

TEST(V1Messages, TypeByteIsByteThree) {
  // A version-2 message handed to a version-1 reader is not taken for
  // what its byte 2 says, and the header reader swaps the two bytes.
  Bytes v2accept;
  v2::WriteAccept({}, v2accept);
  MsgHeader h;
  ASSERT_TRUE(ReadHeaderV1(v2accept.data(), v2accept.size(), &h));
  EXPECT_EQ(h.version, v2::ACCEPT);
  EXPECT_EQ(h.type, 3);
  v1::Accept a;
  // The version-1 ACCEPT reader refuses these bytes: byte 3 holds 3, not the version-1 accept type
  // 1.
  EXPECT_FALSE(v1::ReadAccept(v2accept.data(), v2accept.size(), &a));

  Bytes connect;
  v1::WriteConnect({}, connect);
  const Bytes received = test::AsReceived(connect);
  // Read from the received form, the connect still gives length 54, version 1 and CONNECT.
  ASSERT_TRUE(ReadHeaderV1(received.data(), received.size(), &h));
  EXPECT_EQ(h.length, 54);
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.type, v1::CONNECT);

  // Dispatch by the connection's protocol flag.
  ASSERT_TRUE(ReadHeader(received.data(), received.size(), 0, &h));
  EXPECT_EQ(h.type, v1::CONNECT);
  ASSERT_TRUE(ReadHeader(v2accept.data(), v2accept.size(), 1, &h));
  EXPECT_EQ(h.type, v2::ACCEPT);
  EXPECT_EQ(h.version, 3);
  EXPECT_FALSE(ReadHeader(v2accept.data(), 3, 1, &h));
}

TEST(V1Messages, MinimumLengthTable) {
  struct Case {
    std::uint8_t type;
    std::size_t min;
  } cases[] = {
      {v1::ACCEPT, 4},           {v1::DENY, 4},           {v1::CONNECT, 38},
      {v1::GET_PEERSLIST, 10},   {v1::PEERSLIST, 4},      {v1::GET_STREAM_HEADER, 38},
      {v1::STREAM_HEADER, 28},   {v1::GET_BLOCK_INFO, 4}, {v1::BLOCK_INFO, 8},
      {v1::GET_PEER_INFO, 4},    {v1::PEER_INFO, 44},     {v1::NEW_RESOURCE_HEADER, 28},
      {v1::GET_BLOCK_DATA, 12},  {v1::BLOCK_DATA_FIRST, 13}, {v1::BLOCK_DATA_NEXT, 12},
      {v1::CANCEL_BLOCK_DATA, 8}, {3, 0},
  };
  // Each type maps to its shortest accepted length; type 3, which is not among the version-1 types
  // listed, gives 0.
  for (const Case& c : cases) EXPECT_EQ(v1::MinLength(c.type), c.min) << int{c.type};
}

}  // namespace
}  // namespace qeb::engine
