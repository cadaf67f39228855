// Version-2 peer messages of the codec: golden bytes written by hand from
// the message tables, refused lengths, block maps and piece layout.
#include <gtest/gtest.h>

#include <numeric>

#include "stream/engine/message.h"
#include "stream/engine/message_test_util.h"

namespace qeb::engine {
namespace {

using test::Bytes;
using test::Cat;
using test::Hex;

// Checks the version-2 message writers and readers against golden bytes written by hand, then the
// piece-size helpers, the block-buffer prefix and the block-map bit packing. Every version-2
// message starts with an 8-byte header: a big-endian 16-bit length of the whole message, the type
// in byte 2, a version byte in byte 3, then four zero bytes. Self, Info, kInfoHex and kExtrasHex
// give shared fixtures both as structs and as written bytes. Each test writes a struct, compares
// the bytes, reads the golden back, and checks cut and hostile lengths through the shared helpers.
const PeerId kPeer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Builds the same node as the version-1 fixture except for link type 0x8041. Its written form is
// the 28-byte address block that appears in both CONNECT and PEERSLIST.
PeerAddrRec Self() {
  PeerAddrRec r;
  r.id = kPeer;
  r.external_addr = 0x7F000002;
  r.external_port = 3921;
  r.internal_addr = 0x7F000003;
  r.internal_port = 3922;
  r.link_type = 0x8041;
  return r;
}

// Builds stream info whose values make every field visible in kInfoHex. extra1 and extra2 fill the
// eight bytes that only the wide, 40-byte header forms carry.
StreamInfoRec Info() {
  StreamInfoRec i;
  i.stream_type = 1;
  i.bit_rate = 40000;
  i.block_size = 8192;
  i.block_duration = 40;
  i.header_seq = 3;
  i.header_flags = 0x81;
  i.window_size = 448;
  i.ref_block = 0x01020304;
  i.extra1 = 0x11111111;
  i.extra2 = 0x22222222;
  return i;
}
// These 24 bytes are the part every stream-header form shares. Header seq, flags and the 16-bit
// window 448 = 0x01C0 share one 4-byte group.
const char* kInfoHex =
    "00 00 00 01 "  // stream type
    "00 00 9C 40 "  // bit rate 40000
    "00 00 20 00 "  // block size 8192
    "00 00 00 28 "  // block duration 40
    "03 81 01 C0 "  // header seq 3, flags 0x81, window 448
    "01 02 03 04 ";  // reference block
const char* kExtrasHex = "11 11 11 11 22 22 22 22 ";

// CONNECT is 0x2C = 44 bytes: 8 header bytes and a 36-byte body. Type 0x09 is a plain connect and
// 0x0A also asks for the stream header; the version byte is 3. The relay is set here, but bytes
// 34-39 stay zero and it reads back as 0.
TEST(V2Messages, ConnectBothTypes) {
  v2::Connect m;
  m.stream_id = 0x0001A211;
  m.addr = Self();
  m.addr.relay_addr = 0x7F0000FF;  // never announced: written as 0
  m.addr.relay_port = 99;
  m.client_type = 210;
  const char* body =
      "00 01 A2 11 "               // 8-11 stream id
      "11 22 33 44 55 66 77 88 "   // 12-19 peer id
      "7F 00 00 02 0F 51 "         // 20-23 external address, 24-25 announced port
      "7F 00 00 03 0F 52 "         // 26-29 internal address, 30-31 listening port
      "80 41 "                     // 32-33 link type
      "00 00 00 00 00 00 "         // 34-39 zero
      "C3 B6 00 D2";               // 40-41 protocol version, 42-43 client type
  for (bool get_header : {false, true}) {
    SCOPED_TRACE(get_header);
    m.get_header = get_header;
    // Only byte 2 differs between the two goldens; the body is the same in both.
    const Bytes golden =
        Cat(Hex(get_header ? "00 2C 0A 03 00 00 00 00" : "00 2C 09 03 00 00 00 00"), Hex(body));
    Bytes out;
    v2::WriteConnect(m, out);
    EXPECT_EQ(out, golden);
    v2::Connect back;
    ASSERT_TRUE(v2::ReadConnect(golden.data(), golden.size(), &back));
    EXPECT_EQ(back.get_header, get_header);
    // version_byte is kept as received. The older connect below reads back with 2, and a read
    // still passes.
    EXPECT_EQ(back.version_byte, 3);
    EXPECT_EQ(back.stream_id, 0x0001A211u);
    EXPECT_EQ(back.addr.id, kPeer);
    EXPECT_EQ(back.addr.external_addr, 0x7F000002u);
    EXPECT_EQ(back.addr.external_port, 3921);
    EXPECT_EQ(back.addr.internal_addr, 0x7F000003u);
    EXPECT_EQ(back.addr.internal_port, 3922);
    EXPECT_EQ(back.addr.link_type, 0x8041);
    EXPECT_EQ(back.addr.relay_addr, 0u);
    EXPECT_EQ(back.protocol_version, 50102);
    EXPECT_EQ(back.client_type, 210);
  }
  // An older peer's connect with version byte 2 keeps that byte.
  Bytes old = Cat(Hex("00 2C 09 02 00 00 00 00"), Hex(body));
  v2::Connect back;
  ASSERT_TRUE(v2::ReadConnect(old.data(), old.size(), &back));
  EXPECT_EQ(back.version_byte, 2);
}

// The types are ACCEPT 0x0E, DENY 0x0D, the bare 8-byte requests 0x0B, 0x0F, 0x11 and 0x13,
// GET_HEADER_BY_SEQ 0x26, PUT_PEER_MASTER 0x1B and GET_BLOCK_DATA_2 0x29. ACCEPT carries the
// version byte it is given, 3; every other row is written with 2.
TEST(V2Messages, HandshakeAnswersAndRequests) {
  struct Case {
    const char* name;
    Bytes written;
    const char* hex;
  };
  // Does the same job as W in the version-1 tests: runs a writer into a fresh buffer, keeps its
  // bytes and drops any result.
  auto w = [](auto fn) {
    Bytes out;
    fn(out);
    return out;
  };
  const Case cases[] = {
      {"ACCEPT", w([](Bytes& o) { v2::WriteAccept({3, 50102, 210}, o); }),
       "00 0C 0E 03 00 00 00 00 C3 B6 00 D2"},  // version byte 3; 8-9 version, 10-11 client
      {"DENY", w([](Bytes& o) { v2::WriteDeny({v2::DENY_CODE_OTHER_STREAM}, o); }),
       "00 0C 0D 02 00 00 00 00 12 34 00 01"},  // code at 8
      {"GET_STREAM_HEADER", w([](Bytes& o) { v2::WriteGetStreamHeader(o); }),
       "00 08 0B 02 00 00 00 00"},
      {"GET_PEERSLIST", w([](Bytes& o) { v2::WriteGetPeersList(o); }),
       "00 08 0F 02 00 00 00 00"},
      {"GET_BLOCK_INFO", w([](Bytes& o) { v2::WriteGetBlockInfo(o); }),
       "00 08 11 02 00 00 00 00"},
      {"GET_PEER_INFO", w([](Bytes& o) { v2::WriteGetPeerInfo(o); }),
       "00 08 13 02 00 00 00 00"},
      {"GET_HEADER_BY_SEQ", w([](Bytes& o) { v2::WriteGetHeaderBySeq({5}, o); }),
       "00 0A 26 02 00 00 00 00 05 00"},  // 8 seq, 9 zero
      {"PUT_PEER_MASTER", w([](Bytes& o) { v2::WritePutPeerMaster({0xDEADBEEF}, o); }),
       "00 0C 1B 02 00 00 00 00 DE AD BE EF"},
      {"GET_BLOCK_DATA_2", w([](Bytes& o) { v2::WriteGetBlockData2({0x1005, 1400}, o); }),
       "00 14 29 02 00 00 00 00 00 00 10 05 00 00 00 00 00 00 05 78"},  // block, 0, offset
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, Hex(c.hex)) << c.name;

  v2::Accept a;
  const Bytes acc = Hex(cases[0].hex);
  ASSERT_TRUE(v2::ReadAccept(acc.data(), acc.size(), &a));
  EXPECT_EQ(a.version_byte, 3);
  EXPECT_EQ(a.protocol_version, 50102);
  EXPECT_EQ(a.client_type, 210);
  v2::Deny d;
  const Bytes deny = Hex(cases[1].hex);
  ASSERT_TRUE(v2::ReadDeny(deny.data(), deny.size(), &d));
  // The code is one big-endian 32-bit field at 8-11, and its four bytes read back as 0x12340001.
  EXPECT_EQ(d.code, 0x12340001u);
  const std::uint8_t requests[] = {v2::GET_STREAM_HEADER, v2::GET_PEERSLIST,
                                   v2::GET_BLOCK_INFO, v2::GET_PEER_INFO};
  // cases[2] to cases[5] are the four bare requests, in the same order as requests. Each passes
  // under its own type and fails when PEER_INFO is asked for.
  for (std::size_t i = 0; i < 4; ++i) {
    const Bytes req = Hex(cases[2 + i].hex);
    EXPECT_TRUE(v2::ReadRequest(req.data(), req.size(), requests[i])) << i;
    EXPECT_FALSE(v2::ReadRequest(req.data(), req.size(), v2::PEER_INFO)) << i;
  }
  v2::GetHeaderBySeq g;
  const Bytes seq = Hex(cases[6].hex);
  // Nine bytes are enough because the seq at byte 8 is all the reader needs, matching the minimum
  // of 9 in the table.
  ASSERT_TRUE(v2::ReadGetHeaderBySeq(seq.data(), 9, &g));  // byte 9 is not needed
  EXPECT_EQ(g.seq, 5);
  v2::PutPeerMaster pm;
  const Bytes master = Hex(cases[7].hex);
  ASSERT_TRUE(v2::ReadPutPeerMaster(master.data(), master.size(), &pm));
  EXPECT_EQ(pm.value, 0xDEADBEEFu);
  v2::GetBlockData2 r;
  const Bytes resume = Hex(cases[8].hex);
  ASSERT_TRUE(v2::ReadGetBlockData2(resume.data(), resume.size(), &r));
  EXPECT_EQ(r.block, 0x1005u);
  // 1400 is 0x0578 in bytes 16-19; bytes 12-15 are written as zero and not read back.
  EXPECT_EQ(r.offset, 1400u);
}

// The narrow forms have 8 + 24 = 32 bytes before the data, and the wide forms add the 8 extra
// bytes for 40. With 3 data bytes that makes 0x23 = 35 and 0x2B = 43. The narrow types are 0x0C
// and 0x18, the wide ones 0x28, 0x19 and 0x27.
TEST(V2Messages, StreamHeaderForms) {
  const Bytes data = Hex("AB CD EF");
  struct Case {
    std::uint8_t type;
    const char* head;  // header bytes 0-7
    bool wide;
  } cases[] = {
      {v2::STREAM_HEADER, "00 23 0C 02 00 00 00 00", false},          // 32 + 3
      {v2::NEW_RESOURCE_HEADER, "00 23 18 02 00 00 00 00", false},    // type 24
      {v2::STREAM_HEADER_2, "00 2B 28 02 00 00 00 00", true},         // 40 + 3
      {v2::NEW_RESOURCE_HEADER_2, "00 2B 19 02 00 00 00 00", true},   // type 25
      {v2::PUT_HEADER_BY_SEQ, "00 2B 27 02 00 00 00 00", true},       // type 39
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.type});
    const Bytes golden = Cat(Cat(Hex(c.head), Hex(kInfoHex)),
                             Cat(c.wide ? Hex(kExtrasHex) : Bytes{}, data));
    Bytes out;
    // Info() always carries extras, so the same struct shows which forms write them.
    ASSERT_TRUE(v2::WriteStreamHeader({c.type, Info(), data}, out));
    EXPECT_EQ(out, golden);
    v2::StreamHeader back;
    ASSERT_TRUE(v2::ReadStreamHeader(golden.data(), golden.size(), &back));
    EXPECT_EQ(back.type, c.type);
    EXPECT_EQ(back.info.stream_type, 1u);
    EXPECT_EQ(back.info.bit_rate, 40000u);
    EXPECT_EQ(back.info.block_size, 8192u);
    EXPECT_EQ(back.info.block_duration, 40u);
    EXPECT_EQ(back.info.header_seq, 3);
    EXPECT_EQ(back.info.header_flags, 0x81);
    EXPECT_EQ(back.info.window_size, 448);
    EXPECT_EQ(back.info.ref_block, 0x01020304u);
    // The narrow forms leave the extras out of the bytes, so they read back as 0.
    EXPECT_EQ(back.info.extra1, c.wide ? 0x11111111u : 0u);
    EXPECT_EQ(back.info.extra2, c.wide ? 0x22222222u : 0u);
    EXPECT_EQ(Bytes(back.data.begin(), back.data.end()), data);

    // Without data the message is its fixed part alone; one byte less is
    // refused, never a negative data length.
    const std::size_t fixed = c.wide ? 40 : 32;
    // Cutting the golden at the fixed size leaves no data. back is reused, so its three data bytes
    // must be cleared; one byte less fails.
    ASSERT_TRUE(test::ReadExact(
        [&](const std::uint8_t* p, std::size_t n) { return v2::ReadStreamHeader(p, n, &back); },
        golden, fixed));
    EXPECT_TRUE(back.data.empty());
    EXPECT_FALSE(test::ReadExact(
        [&](const std::uint8_t* p, std::size_t n) { return v2::ReadStreamHeader(p, n, &back); },
        golden, fixed - 1));
  }
  Bytes out;
  EXPECT_FALSE(v2::WriteStreamHeader({v2::PEER_INFO, Info(), data}, out));
  // The 16-bit length caps the header data.
  const Bytes big(65535 - 40, 0x5A);
  EXPECT_TRUE(v2::WriteStreamHeader({v2::STREAM_HEADER_2, Info(), big}, out));
  EXPECT_EQ(out.size(), 65535u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xFF);
  out.clear();
  const Bytes too_big(65535 - 39, 0x5A);
  EXPECT_FALSE(v2::WriteStreamHeader({v2::STREAM_HEADER_2, Info(), too_big}, out));
  EXPECT_TRUE(out.empty());
}

// PEERSLIST has no fixed fields beyond its header, so it is 8 bytes plus 28 per entry: 0x24 = 36
// for one entry, type 0x10. Cuts at 8 and 35 give no entries and 36 gives one, so a part-entry is
// dropped.
TEST(V2Messages, PeersListAndPeerInfo) {
  v2::PeersList list{{Self()}};
  Bytes out;
  ASSERT_TRUE(v2::WritePeersList(list, out));
  const Bytes golden = Hex(
      "00 24 10 02 00 00 00 00 "  // length 8 + 28
      "11 22 33 44 55 66 77 88 7F 00 00 02 0F 51 7F 00 00 03 0F 52 80 41 "
      "00 00 00 00 00 00");
  EXPECT_EQ(out, golden);
  for (std::size_t len : {std::size_t{8}, std::size_t{8 + 27}, std::size_t{36}}) {
    v2::PeersList back;
    ASSERT_TRUE(test::ReadExact(
        [&](const std::uint8_t* p, std::size_t n) { return v2::ReadPeersList(p, n, &back); },
        golden, len));
    EXPECT_EQ(back.peers.size(), len == 36 ? 1u : 0u) << len;
  }

  // Unlike version 1, PEER_INFO carries no stream id or version fields, and health is one byte at
  // 36. That makes 0x25 = 37 bytes, type 0x14.
  v2::PeerInfo pi;
  pi.connections = 5;
  pi.upload_rate = 12345;
  pi.download_rate = 65536;
  pi.total_uploaded = 7;
  pi.total_downloaded = 9;
  pi.max_upload_rate = 0x4000;
  pi.max_download_rate = 0x20000;
  pi.health = 100;
  out.clear();
  v2::WritePeerInfo(pi, out);
  const Bytes info = Hex(
      "00 25 14 02 00 00 00 00 "  // length 37, type 20
      "00 05 00 00 "              // 8-9 connections, 10-11 zero
      "00 00 30 39 00 01 00 00 "  // 12-15 upload rate, 16-19 download rate
      "00 00 00 07 00 00 00 09 "  // 20-23, 24-27 totals / 65536
      "00 00 40 00 00 02 00 00 "  // 28-31, 32-35 highest rates
      "64");                      // 36 health 100
  EXPECT_EQ(out, info);
  v2::PeerInfo back;
  ASSERT_TRUE(v2::ReadPeerInfo(info.data(), info.size(), &back));
  EXPECT_EQ(back.connections, 5);
  EXPECT_EQ(back.upload_rate, 12345u);
  EXPECT_EQ(back.download_rate, 65536u);
  EXPECT_EQ(back.total_uploaded, 7u);
  EXPECT_EQ(back.total_downloaded, 9u);
  EXPECT_EQ(back.max_upload_rate, 0x4000u);
  EXPECT_EQ(back.max_download_rate, 0x20000u);
  EXPECT_EQ(back.health, 100);
}

// BLOCK_INFO is type 0x12, 12 + 2 = 14 bytes; GET_BLOCK_DATA is 0x16, 16 + 2 = 18;
// CANCEL_BLOCK_DATA is 0x20, 14. Each reader takes ceil(W / 8) map bytes for its own window W.
TEST(V2Messages, MapsMustFitTheMessage) {
  // Window of 10 blocks: 2 map bytes.
  Bytes out;
  ASSERT_TRUE(v2::WriteBlockInfo({0x1000, {0x01, 0x03}}, out));
  const Bytes info = Hex("00 0E 12 02 00 00 00 00 00 00 10 00 01 03");  // start, map
  EXPECT_EQ(out, info);
  out.clear();
  ASSERT_TRUE(v2::WriteGetBlockData({0x1000, 0x0FF0, {0x80, 0x02}}, out));
  const Bytes get = Hex("00 12 16 02 00 00 00 00 00 00 10 00 00 00 0F F0 80 02");
  EXPECT_EQ(out, get);  // request start, requester's window start, map
  out.clear();
  ASSERT_TRUE(v2::WriteCancelBlockData({0x1000, {0xFF, 0x03}}, out));
  const Bytes cancel = Hex("00 0E 20 02 00 00 00 00 00 00 10 00 FF 03");
  EXPECT_EQ(out, cancel);

  v2::BlockInfo bi;
  ASSERT_TRUE(v2::ReadBlockInfo(info.data(), info.size(), 10, &bi));
  EXPECT_EQ(bi.start_block, 0x1000u);
  EXPECT_EQ(bi.map, Hex("01 03"));
  v2::GetBlockData gb;
  ASSERT_TRUE(v2::ReadGetBlockData(get.data(), get.size(), 10, &gb));
  EXPECT_EQ(gb.request_start, 0x1000u);
  EXPECT_EQ(gb.window_start, 0x0FF0u);
  EXPECT_EQ(gb.map, Hex("80 02"));
  v2::CancelBlockData cb;
  ASSERT_TRUE(v2::ReadCancelBlockData(cancel.data(), cancel.size(), 10, &cb));
  EXPECT_EQ(cb.start_block, 0x1000u);
  EXPECT_EQ(cb.map, Hex("FF 03"));

  // A map longer than the own window: only ceil(W / 8) bytes are taken.
  ASSERT_TRUE(v2::ReadBlockInfo(info.data(), info.size(), 8, &bi));
  EXPECT_EQ(bi.map, Hex("01"));

  // Window 448 needs 56 map bytes. A 60-byte BLOCK_INFO passes "W / 8 + 4"
  // but holds only 48 of them: refused. One byte short of the map too.
  Bytes big;
  // 12 + 56 = 68 bytes. Version 1 fills a short map with zeros, but a version-2 read needs every
  // map byte, so 60 and 67 both fail.
  ASSERT_TRUE(v2::WriteBlockInfo({7, Bytes(56, 0xFF)}, big));
  ASSERT_EQ(big.size(), 68u);
  struct Case {
    std::size_t len;
    bool ok;
  } cases[] = {{60, false}, {67, false}, {68, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(test::ReadExact(
                  [&](const std::uint8_t* p, std::size_t n) {
                    return v2::ReadBlockInfo(p, n, 448, &bi);
                  },
                  big, c.len),
              c.ok)
        << c.len;
  }
  // The last row passed, so the map holds all 56 bytes.
  EXPECT_EQ(bi.map.size(), 56u);
}

// A version-2 BLOCK_DATA_FIRST has a 17-byte header: 8 header bytes, block 4, size 4, queued 1.
// Type 0x15, and 0x16 = 22 = 17 + 5.
TEST(V2Messages, BlockPieces) {
  const Bytes payload = Hex("01 02 03 04 05");
  Bytes out;
  ASSERT_TRUE(v2::WriteBlockDataFirst({0x1005, 5, 7, payload}, out));
  const Bytes first = Hex(
      "00 16 15 02 00 00 00 00 "  // length 22, type 21
      "00 00 10 05 "              // 8-11 block
      "00 00 00 05 "              // 12-15 block size
      "07 "                       // 16 queued blocks
      "01 02 03 04 05");          // payload
  EXPECT_EQ(out, first);
  v2::BlockDataFirst f;
  ASSERT_TRUE(v2::ReadBlockDataFirst(first.data(), first.size(), &f));
  EXPECT_EQ(f.block, 0x1005u);
  EXPECT_EQ(f.size, 5u);
  EXPECT_EQ(f.queued, 7);
  EXPECT_EQ(Bytes(f.payload.begin(), f.payload.end()), payload);

  // The two special sizes come as the 17-byte header alone.
  out.clear();
  ASSERT_TRUE(v2::WriteBlockDataFirst({0x1006, BLOCK_SIZE_UNAVAILABLE, 0, {}}, out));
  EXPECT_EQ(out, Hex("00 11 15 02 00 00 00 00 00 00 10 06 FF FF FF FF 00"));
  out.clear();
  // BLOCK_SIZE_EMPTY reads back below as size 0 with an empty payload.
  ASSERT_TRUE(v2::WriteBlockDataFirst({0x1007, BLOCK_SIZE_EMPTY, 3, {}}, out));
  EXPECT_EQ(out, Hex("00 11 15 02 00 00 00 00 00 00 10 07 00 00 00 00 03"));
  ASSERT_TRUE(v2::ReadBlockDataFirst(out.data(), out.size(), &f));
  EXPECT_EQ(f.size, 0u);
  EXPECT_TRUE(f.payload.empty());

  // A payload longer than the block it announces is refused both ways.
  Bytes liar = first;
  // Byte 15 is the low byte of the size; here it says 4 while five payload bytes follow.
  liar[15] = 4;  // size 4, payload 5
  EXPECT_FALSE(v2::ReadBlockDataFirst(liar.data(), liar.size(), &f));
  out.clear();
  EXPECT_FALSE(v2::WriteBlockDataFirst({1, 4, 0, payload}, out));
  EXPECT_TRUE(out.empty());

  out.clear();
  // BLOCK_DATA_FIRST_2 (type 0x25) puts the header seq, flags, a 16-bit value and a 32-bit value
  // before the block fields, which makes a 25-byte header. Here it carries three of the five
  // bytes: length 28 = 25 + 3, while size still says 5.
  ASSERT_TRUE(v2::WriteBlockDataFirst2({3, 0x40, 0x1234, 0xCAFEBABE, 0x1005, 5, 2,
                                        std::span<const std::uint8_t>(payload).first(3)},
                                       out));
  const Bytes first2 = Hex(
      "00 1C 25 02 00 00 00 00 "  // length 28, type 37
      "03 40 12 34 "              // 8 header seq, 9 flags, 10-11 16-bit value
      "CA FE BA BE "              // 12-15 32-bit value
      "00 00 10 05 00 00 00 05 "  // 16-19 block, 20-23 size
      "02 "                       // 24 queued
      "01 02 03");
  EXPECT_EQ(out, first2);
  v2::BlockDataFirst2 f2;
  ASSERT_TRUE(v2::ReadBlockDataFirst2(first2.data(), first2.size(), &f2));
  EXPECT_EQ(f2.header_seq, 3);
  EXPECT_EQ(f2.flags, 0x40);
  EXPECT_EQ(f2.value16, 0x1234);
  EXPECT_EQ(f2.value32, 0xCAFEBABEu);
  EXPECT_EQ(f2.block, 0x1005u);
  EXPECT_EQ(f2.size, 5u);
  EXPECT_EQ(f2.queued, 2);
  EXPECT_EQ(f2.payload.size(), 3u);

  out.clear();
  // A BLOCK_DATA_NEXT has a 16-byte header with the 24-bit offset at 12-14; 18 = 16 + 2, type
  // 0x17.
  ASSERT_TRUE(v2::WriteBlockDataNext(
      {0x1005, 0x010203, 1, std::span<const std::uint8_t>(payload).last(2)}, out));
  const Bytes next = Hex(
      "00 12 17 02 00 00 00 00 "  // length 18, type 23
      "00 00 10 05 "              // 8-11 block
      "01 02 03 "                 // 12-14 offset (24 bits)
      "01 "                       // 15 queued
      "04 05");
  EXPECT_EQ(out, next);
  v2::BlockDataNext n;
  ASSERT_TRUE(v2::ReadBlockDataNext(next.data(), next.size(), &n));
  EXPECT_EQ(n.block, 0x1005u);
  EXPECT_EQ(n.offset, 0x010203u);
  EXPECT_EQ(n.queued, 1);
  EXPECT_EQ(Bytes(n.payload.begin(), n.payload.end()), Hex("04 05"));
  out.clear();
  EXPECT_FALSE(v2::WriteBlockDataNext({1, 0x1000000, 0, {}}, out));  // offset beyond 24 bits
  EXPECT_TRUE(out.empty());
}

// The fixed sizes are the version-1 ones plus 4 for the longer header: 12, 16, 12, 17, 16 and 32.
// The form-37 row adds 25.
TEST(V2Messages, WritersStopAtTheLengthField) {
  // Each writer's largest message: its 8-byte header, its fixed fields
  // (the last of them 7), then as many map, data or payload bytes as fit.
  const std::uint32_t big = 0xFFFFFFFF;  // a block size that never limits
  StreamInfoRec info;
  info.ref_block = 7;
  const test::LimitCase cases[] = {
      {"BLOCK_INFO", 12, [](const Bytes& v, Bytes& o) { return v2::WriteBlockInfo({7, v}, o); }},
      {"GET_BLOCK_DATA", 16,
       [](const Bytes& v, Bytes& o) { return v2::WriteGetBlockData({1, 7, v}, o); }},
      {"CANCEL_BLOCK_DATA", 12,
       [](const Bytes& v, Bytes& o) { return v2::WriteCancelBlockData({7, v}, o); }},
      {"BLOCK_DATA_FIRST", 17,
       [&](const Bytes& v, Bytes& o) { return v2::WriteBlockDataFirst({1, big, 7, v}, o); }},
      {"BLOCK_DATA_FIRST_2", 25,
       [&](const Bytes& v, Bytes& o) {
         return v2::WriteBlockDataFirst2({1, 0, 0, 0, 1, big, 7, v}, o);
       }},
      {"BLOCK_DATA_NEXT", 16,
       [](const Bytes& v, Bytes& o) { return v2::WriteBlockDataNext({1, 0, 7, v}, o); }},
      {"STREAM_HEADER", 32,
       [&](const Bytes& v, Bytes& o) {
         return v2::WriteStreamHeader({v2::STREAM_HEADER, info, v}, o);
       }},
  };
  for (const auto& row : cases) test::CheckLengthLimit(row);
  // Form 37 never carries more than its block either.
  Bytes out;
  // A five-byte payload for a block size of 4 is refused, and out is left empty.
  EXPECT_FALSE(v2::WriteBlockDataFirst2({1, 0, 0, 0, 1, 4, 0, Bytes(5, 1)}, out));
  EXPECT_TRUE(out.empty());
}

// Version-2 piece sizes subtract one byte more than the header. A first piece gets the room less
// 18 (header 17), a later one the room less 17 (header 16), and form 37 the room less 26 (header
// 25), each capped by the bytes left. 1400 gives 1382, 1383 and 1374. A room up to 516 gives 0,
// while 517 gives 499 and 500.
TEST(V2Messages, PieceSizes) {
  struct Case {
    const char* name;
    std::uint32_t room;
    std::uint32_t block;  // block size, or the rest for later pieces
    bool later;
    bool form37;
    std::uint32_t payload;
  } cases[] = {
      {"whole block in one piece", 1400, 1000, false, false, 1000},
      {"first of 5000", 1400, 5000, false, false, 1382},
      {"later of 5000", 1400, 5000 - 1382, true, false, 1383},
      {"last piece", 1400, 5000 - 1382 - 2 * 1383, true, false, 852},
      {"form 37 first", 1400, 5000, false, true, 1374},
      {"room 516: nothing", 516, 5000, false, false, 0},
      {"room 516 later: nothing", 516, 5000, true, false, 0},
      {"room 517", 517, 5000, false, false, 499},
      {"room 517 later", 517, 5000, true, false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the last piece, 5000 - 1382 - 2 * 1383 = 852 bytes are left, fewer than 1383, so the
    // rest goes whole.
    const std::uint32_t n = c.later ? v2::NextPiecePayload(c.room, c.block)
                                    : v2::FirstPiecePayload(c.room, c.block, c.form37);
    EXPECT_EQ(n, c.payload);
  }
  // 1000 bytes in 1400 of room: one 1017-byte BLOCK_DATA_FIRST.
  const Bytes block(1000, 0x33);
  Bytes out;
  // 1000 payload bytes plus the 17-byte header make 1017, within the 1400 room.
  ASSERT_TRUE(v2::WriteBlockDataFirst({9, 1000, 0, block}, out));
  EXPECT_EQ(out.size(), 1017u);
  // The later pieces of 5000 bytes fit the room with their 16-byte header.
  out.clear();
  // 16 + 1383 = 1399, one byte under the room.
  ASSERT_TRUE(v2::WriteBlockDataNext({9, 1382, 0, Bytes(1383, 0x33)}, out));
  EXPECT_LE(out.size(), 1400u);
}

TEST(V2Messages, BlockBufferPrefixReadsAsVersion1FirstPiece) {
  // A received version-2 first piece lands in a buffer with a 13-byte
  // prefix; prefix and payload together are a version-1 BLOCK_DATA_FIRST.
  const Bytes payload = Hex("01 02 03 04 05");
  Bytes msg;
  ASSERT_TRUE(v2::WriteBlockDataFirst({0x1005, 5, 7, payload}, msg));
  v2::BlockDataFirst f;
  ASSERT_TRUE(v2::ReadBlockDataFirst(msg.data(), msg.size(), &f));

  // The buffer holds the prefix followed by the block. The 13 bytes compared below, and the
  // version-1 read returning exactly the payload, show the prefix is 13 bytes long.
  Bytes buf(BLOCK_BUFFER_PREFIX + f.size);
  // The stored length is the version-2 message length less 4: 22 - 4 = 18 = 13 + 5. That is the
  // version-1 length of the same piece, because the version-2 header is 4 bytes longer.
  PutBlockBufferPrefix(
      {static_cast<std::uint16_t>(msg.size() - 4), f.block, f.size, f.queued}, buf.data());
  std::copy(f.payload.begin(), f.payload.end(), buf.begin() + BLOCK_BUFFER_PREFIX);
  // The length is stored in host byte order, so the expected bytes come from copying a host uint16
  // rather than from hex, and the test holds on either byte order.
  std::uint16_t host_len = 18;
  std::uint8_t host_bytes[2];
  std::memcpy(host_bytes, &host_len, 2);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 13),
            Cat(Bytes(host_bytes, host_bytes + 2),  // 0-1 length less 4, host order
                Hex("01 3D 00 00 10 05 00 00 00 05 07")));  // 1, 61, block, size, queued
  const BlockBufferPrefix back = GetBlockBufferPrefix(buf.data());
  EXPECT_EQ(back.length, 18);
  EXPECT_EQ(back.block, 0x1005u);
  EXPECT_EQ(back.size, 5u);
  EXPECT_EQ(back.queued, 7);

  // A version-1 reader takes the buffer as it stands, with bytes 2-3 set to 01 3D: version 1, type
  // 61.
  v1::BlockDataFirst v1f;
  ASSERT_TRUE(v1::ReadBlockDataFirst(buf.data(), buf.size(), &v1f));
  EXPECT_EQ(v1f.block, 0x1005u);
  EXPECT_EQ(v1f.size, 5u);
  EXPECT_EQ(Bytes(v1f.payload.begin(), v1f.payload.end()), payload);
}

// Each minimum is the fixed part alone, except that the rows with a window of 10 add the 2 map
// bytes (14, 18 and 14), because version-2 map readers need the whole map.
TEST(V2Messages, HostileLengths) {
  auto w = [](auto fn) {
    Bytes out;
    fn(out);
    return out;
  };
  v2::Connect c;
  v2::Accept a;
  v2::Deny d;
  v2::GetHeaderBySeq g;
  v2::StreamHeader sh;
  v2::PeersList pl;
  v2::BlockInfo bi;
  v2::PeerInfo pi;
  v2::GetBlockData gb;
  v2::GetBlockData2 gb2;
  v2::CancelBlockData cb;
  v2::PutPeerMaster pm;
  v2::BlockDataFirst f;
  v2::BlockDataFirst2 f2;
  v2::BlockDataNext n;
  const Bytes map10(2, 0xFF);
  const test::LengthCase cases[] = {
      {"CONNECT", [&](auto p, auto l) { return v2::ReadConnect(p, l, &c); },
       w([](Bytes& o) { v2::WriteConnect({}, o); }), 44},
      {"ACCEPT", [&](auto p, auto l) { return v2::ReadAccept(p, l, &a); },
       w([](Bytes& o) { v2::WriteAccept({}, o); }), 12},
      {"DENY", [&](auto p, auto l) { return v2::ReadDeny(p, l, &d); },
       w([](Bytes& o) { v2::WriteDeny({}, o); }), 12},
      {"GET_PEER_INFO", [&](auto p, auto l) { return v2::ReadRequest(p, l, v2::GET_PEER_INFO); },
       w([](Bytes& o) { v2::WriteGetPeerInfo(o); }), 8},
      {"GET_HEADER_BY_SEQ", [&](auto p, auto l) { return v2::ReadGetHeaderBySeq(p, l, &g); },
       w([](Bytes& o) { v2::WriteGetHeaderBySeq({1}, o); }), 9},
      {"STREAM_HEADER", [&](auto p, auto l) { return v2::ReadStreamHeader(p, l, &sh); },
       w([](Bytes& o) { v2::WriteStreamHeader({v2::STREAM_HEADER, {}, {}}, o); }), 32},
      {"STREAM_HEADER_2", [&](auto p, auto l) { return v2::ReadStreamHeader(p, l, &sh); },
       w([](Bytes& o) { v2::WriteStreamHeader({v2::STREAM_HEADER_2, {}, {}}, o); }), 40},
      {"PUT_HEADER_BY_SEQ", [&](auto p, auto l) { return v2::ReadStreamHeader(p, l, &sh); },
       w([](Bytes& o) { v2::WriteStreamHeader({v2::PUT_HEADER_BY_SEQ, {}, {}}, o); }), 40},
      {"PEERSLIST", [&](auto p, auto l) { return v2::ReadPeersList(p, l, &pl); },
       w([](Bytes& o) { v2::WritePeersList({}, o); }), 8},
      {"BLOCK_INFO W=10", [&](auto p, auto l) { return v2::ReadBlockInfo(p, l, 10, &bi); },
       w([&](Bytes& o) { v2::WriteBlockInfo({1, map10}, o); }), 14},
      {"PEER_INFO", [&](auto p, auto l) { return v2::ReadPeerInfo(p, l, &pi); },
       w([](Bytes& o) { v2::WritePeerInfo({}, o); }), 37},
      {"GET_BLOCK_DATA W=10", [&](auto p, auto l) { return v2::ReadGetBlockData(p, l, 10, &gb); },
       w([&](Bytes& o) { v2::WriteGetBlockData({1, 1, map10}, o); }), 18},
      {"GET_BLOCK_DATA_2", [&](auto p, auto l) { return v2::ReadGetBlockData2(p, l, &gb2); },
       w([](Bytes& o) { v2::WriteGetBlockData2({}, o); }), 20},
      {"CANCEL_BLOCK_DATA W=10",
       [&](auto p, auto l) { return v2::ReadCancelBlockData(p, l, 10, &cb); },
       w([&](Bytes& o) { v2::WriteCancelBlockData({1, map10}, o); }), 14},
      {"PUT_PEER_MASTER", [&](auto p, auto l) { return v2::ReadPutPeerMaster(p, l, &pm); },
       w([](Bytes& o) { v2::WritePutPeerMaster({}, o); }), 12},
      {"BLOCK_DATA_FIRST", [&](auto p, auto l) { return v2::ReadBlockDataFirst(p, l, &f); },
       w([](Bytes& o) { v2::WriteBlockDataFirst({1, 2, 0, Bytes(2, 9)}, o); }), 17},
      {"BLOCK_DATA_FIRST_2", [&](auto p, auto l) { return v2::ReadBlockDataFirst2(p, l, &f2); },
       w([](Bytes& o) { v2::WriteBlockDataFirst2({1, 0, 0, 0, 1, 2, 0, Bytes(2, 9)}, o); }), 25},
      {"BLOCK_DATA_NEXT", [&](auto p, auto l) { return v2::ReadBlockDataNext(p, l, &n); },
       w([](Bytes& o) { v2::WriteBlockDataNext({1, 0, 0, Bytes(2, 9)}, o); }), 16},
  };
  for (const auto& row : cases) test::CheckLengths(row);
}

TEST(V2Messages, ReadersRefuseOtherTypes) {
  Bytes accept;
  v2::WriteAccept({}, accept);
  v2::Connect c;
  v2::Deny d;
  v2::StreamHeader sh;
  v2::PutPeerMaster pm;
  // Each reader checks the type byte: ACCEPT bytes fail as CONNECT, DENY and PUT_PEER_MASTER, and
  // PEER_INFO bytes fail as a stream header.
  EXPECT_FALSE(v2::ReadConnect(accept.data(), accept.size(), &c));
  EXPECT_FALSE(v2::ReadDeny(accept.data(), accept.size(), &d));
  EXPECT_FALSE(v2::ReadPutPeerMaster(accept.data(), accept.size(), &pm));
  Bytes peerinfo;
  v2::WritePeerInfo({}, peerinfo);
  EXPECT_FALSE(v2::ReadStreamHeader(peerinfo.data(), peerinfo.size(), &sh));
  // Only the four header-only requests pass as requests.
  EXPECT_FALSE(v2::ReadRequest(peerinfo.data(), peerinfo.size(), v2::PEER_INFO));
  EXPECT_FALSE(v2::ReadRequest(accept.data(), accept.size(), v2::ACCEPT));
}

TEST(V2Messages, MinimumLengthTable) {
  struct Case {
    std::uint8_t type;
    std::size_t min;
  } cases[] = {
      {v2::CONNECT, 44},           {v2::CONNECT_GET_HEADER, 44}, {v2::ACCEPT, 12},
      {v2::DENY, 12},              {v2::GET_STREAM_HEADER, 8},   {v2::STREAM_HEADER, 32},
      {v2::STREAM_HEADER_2, 40},   {v2::NEW_RESOURCE_HEADER, 32}, {v2::NEW_RESOURCE_HEADER_2, 40},
      {v2::PUT_HEADER_BY_SEQ, 40}, {v2::GET_HEADER_BY_SEQ, 9},   {v2::PEERSLIST, 8},
      {v2::BLOCK_INFO, 12},        {v2::PEER_INFO, 37},          {v2::GET_BLOCK_DATA, 16},
      {v2::GET_BLOCK_DATA_2, 20},  {v2::CANCEL_BLOCK_DATA, 12},  {v2::PUT_PEER_MASTER, 12},
      {v2::BLOCK_DATA_FIRST, 17},  {v2::BLOCK_DATA_FIRST_2, 25}, {v2::BLOCK_DATA_NEXT, 16},
      {26, 0},
  };
  // Each type maps to its shortest accepted length; type 26 gives 0.
  for (const Case& c : cases) EXPECT_EQ(v2::MinLength(c.type), c.min) << int{c.type};
}

// bitwise_encode packs one bit per window entry, least significant bit first, and returns the
// number of bytes it wrote. The bit is set for the statuses 0x80, 0x81 and 0xC0 and clear for 0,
// so entries 0, 3 and 7 give 0x01 + 0x08 + 0x80 = 0x89.
TEST(BlockMapBits, EncodeAndDecode) {
  // Ten statuses write two bytes; entries 8 and 9 land in the second
  // byte's two lowest bits.
  std::uint8_t status[10] = {0x80, 0, 0, 0x80, 0, 0, 0, 0x81, 0x80, 0xC0};
  std::uint8_t bits[3] = {0xEE, 0xEE, 0xEE};
  EXPECT_EQ(bitwise_encode(status, 0, bits, 10), 2u);
  EXPECT_EQ(bits[0], 0x89);  // entries 0, 3, 7
  EXPECT_EQ(bits[1], 0x03);  // entries 8, 9
  EXPECT_EQ(bits[2], 0xEE);  // untouched

  // From start slot 8 the ring wraps: entry i is status[(8 + i) mod 10].
  EXPECT_EQ(bitwise_encode(status, 8, bits, 10), 2u);
  // 0x27 is 0x01 + 0x02 + 0x04 + 0x20, bits 0, 1, 2 and 5.
  EXPECT_EQ(bits[0], 0x27);  // slots 8, 9, 0, 3 -> entries 0, 1, 2, 5
  EXPECT_EQ(bits[1], 0x02);  // slot 7 -> entry 9

  // The originator form keeps the skipped tail clear.
  EXPECT_EQ(bdbitwise_encode(status, 0, bits, 10, 2), 2u);
  EXPECT_EQ(bits[0], 0x89);
  EXPECT_EQ(bits[1], 0x00);
  EXPECT_EQ(bdbitwise_encode(status, 0, bits, 10, 10), 2u);
  EXPECT_EQ(bits[0], 0x00);

  std::uint8_t back[10];
  const std::uint8_t in[2] = {0x89, 0xFF};  // bits past entry 9 are not entries
  // The result is the count of set entries, 5 (entries 0, 3, 7, 8 and 9). Each entry decodes to
  // 0x80 or 0, so the original 0x81 and 0xC0 come back as 0x80, and the six set bits past entry 9
  // are neither counted nor written.
  EXPECT_EQ(bitwise_decode(in, back, 10), 5u);
  const std::uint8_t want[10] = {0x80, 0, 0, 0x80, 0, 0, 0, 0x80, 0x80, 0x80};
  EXPECT_EQ(Bytes(back, back + 10), Bytes(want, want + 10));

  // With no entries nothing is written, so the result is 0. MapBytes rounds up: 9 entries need 2
  // bytes, while 8 fit in 1.
  EXPECT_EQ(bitwise_encode(status, 0, bits, 0), 0u);
  EXPECT_EQ(MapBytes(448), 56u);
  EXPECT_EQ(MapBytes(9), 2u);
  EXPECT_EQ(MapBytes(8), 1u);
}

}  // namespace
}  // namespace qeb::engine
