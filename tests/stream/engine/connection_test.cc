// Connections over the in-memory socket: the message queue and its limits,
// order behind busy sends and half-sent blocks, the first-message filter,
// same-NAT addressing, duplicates, the failure log, the list's memory
// failures.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine_test_util.h"

namespace qeb::engine::test {
namespace {

// Builds an n-byte message filled with `tag`, with a two-byte length head (0, n) for n below 256.
// Tests read byte 5 to tell messages apart, since bytes 0 and 1 hold the length: Msg('A') is 00 14
// followed by eighteen 'A' bytes.
Bytes Msg(std::uint8_t tag, std::size_t n = 20) {
  Bytes b(n, tag);
  b[0] = 0;
  b[1] = static_cast<std::uint8_t>(n);
  return b;
}

// Members start up in declaration order, so the socket exists before `rec` copies its record and
// before `speer_new` takes it. `rec` is a shared_ptr, so what the socket saw can still be read
// after the tag has been closed.
struct Conn {
  FakeSocket* socket = new FakeSocket();
  std::shared_ptr<SocketRecord> rec = socket->rec;
  speer_tag* tag = speer_new(socket, nullptr, SPEER_KIND_OUTGOING);
  ~Conn() {
    if (tag) speer_close(tag, nullptr);
  }
};

// Sixty zero answers mean the socket never accepts a byte. Each of the first 50 sends is queued
// and returns 0. The 51st is refused with SPEER_MSG_QUEUE_FULL, and nothing about it enters the
// queue.
TEST(SpeerSend, FiftyQueuedRefusesTheNextAndQueuesNothing) {
  EngineHarness h;
  Conn c;
  c.socket->sendScript.assign(60, 0);  // never takes anything
  for (int i = 0; i < 50; ++i) ASSERT_EQ(speer_send(c.tag, Msg(1).data(), 20, 0), 0) << i;
  EXPECT_EQ(queue_size(&c.tag->msgQueue), 50);
  EXPECT_EQ(speer_send(c.tag, Msg(2).data(), 20, 0), SPEER_MSG_QUEUE_FULL);
  EXPECT_EQ(queue_size(&c.tag->msgQueue), 50);
}

// Each script entry is the socket's answer to one send attempt, and an empty script means the
// socket takes the message. `queued` is what stays in the message queue, and `sent` is what the
// socket recorded as sent.
TEST(SpeerSend, OutcomeTable) {
  struct Case {
    const char* name;
    std::deque<int> script;
    int flags;
    int result;
    int queued;
    std::size_t sent;
  };
  const Case cases[] = {
      {"taken", {}, 0, 0, 0, 1},
      {"not writable: queued", {0}, 0, 0, 1, 0},
      {"rest of an earlier message pending: queued", {-1}, 0, 0, 1, 0},
      {"closed", {NET_PEER_CLOSED}, 0, SPEER_SOCKET_CLOSED, 0, 0},
      {"busy and told not to queue", {0}, SPEER_SEND_NO_QUEUE, SPEER_NOT_QUEUED, 0, 0},
      {"protection impossible: dropped", {NET_PEER_TOO_LARGE}, 0, NET_PEER_TOO_LARGE, 0, 0},
  };
  // A fresh harness and connection for each case keep scripts, queues and records from leaking
  // between rows.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EngineHarness h;
    Conn c;
    c.socket->sendScript = k.script;
    EXPECT_EQ(speer_send(c.tag, Msg(7).data(), 20, k.flags), k.result);
    EXPECT_EQ(queue_size(&c.tag->msgQueue), k.queued);
    EXPECT_EQ(c.rec->sent.size(), k.sent);
  }
}

// Both protocolFlag values are tried. The flag becomes the mode of the first packet, and the tag's
// 32-byte sendKey is the key the socket receives.
TEST(SpeerSend, ProtectionFollowsTheProtocolFlagAndSendKey) {
  EngineHarness h;
  for (int flag : {0, 1}) {
    Conn c;
    c.tag->protocolFlag = flag;
    std::memset(c.tag->sendKey, 0x5A, 32);
    ASSERT_EQ(speer_send(c.tag, Msg(3).data(), 20, 0), 0);
    EXPECT_EQ(c.rec->sentModes.at(0), flag);
    EXPECT_EQ(c.rec->lastKey, Bytes(32, 0x5A));
  }
}

TEST(SpeerSend, OrderIsKeptWhenTheSocketIsBusy) {
  EngineHarness h;
  Conn c;
  // A: busy (queued). B: the socket takes one message, which must be A.
  // Flush: B busy once (back to the head), then C joins behind it.
  c.socket->sendScript = {0, FakeSocket::kTake, 0};
  // The 0 answer refuses A, so A waits in the queue. The send of B flushes the queue first, so the
  // single message the socket takes is A, and B is queued behind it.
  ASSERT_EQ(speer_send(c.tag, Msg('A').data(), 20, 0), 0);
  ASSERT_EQ(speer_send(c.tag, Msg('B').data(), 20, 0), 0);
  ASSERT_EQ(c.rec->sent.size(), 1u);
  EXPECT_EQ(c.rec->sent[0][5], 'A');
  // The script's third answer (0) refuses B on this flush. Once the script is exhausted, every
  // attempt is taken, so the next flush sends B and then C.
  EXPECT_EQ(speer_check_sndque(c.tag, nullptr), 0);  // B busy: stays at the head
  ASSERT_EQ(speer_send(c.tag, Msg('C').data(), 20, 0), 0);
  EXPECT_EQ(speer_check_sndque(c.tag, nullptr), 0);
  ASSERT_EQ(c.rec->sent.size(), 3u);
  EXPECT_EQ(c.rec->sent[1][5], 'B');
  EXPECT_EQ(c.rec->sent[2][5], 'C');
  EXPECT_EQ(queue_size(&c.tag->msgQueue), 0);
}

// Forty busy answers queue forty messages. With the script cleared every attempt succeeds, yet one
// flush sends only thirty, leaving ten. The next attempt then meets NET_PEER_CLOSED, which the
// flush reports as SPEER_SOCKET_CLOSED.
TEST(SpeerSend, FlushSendsAtMostThirtyMessagesAndReportsAClosedSocket) {
  EngineHarness h;
  Conn c;
  c.socket->sendScript.assign(40, 0);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(speer_send(c.tag, Msg(1).data(), 20, 0), 0);
  c.socket->sendScript.clear();
  EXPECT_EQ(speer_check_sndque(c.tag, nullptr), 0);
  EXPECT_EQ(c.rec->sent.size(), 30u);
  c.socket->sendScript = {NET_PEER_CLOSED};
  EXPECT_EQ(speer_check_sndque(c.tag, nullptr), SPEER_SOCKET_CLOSED);
}

// Block pieces go out through the data path; here a stand-in sends 1000
// bytes per piece, marked with the piece number.
class BlockQueueTest : public ::testing::Test {
 protected:
  // The window is 100 and every block counts as inside it. Each piece sends one 20-byte marker
  // whose tag is 0xB0 plus offset/1000. A 3000-byte block therefore goes out as offsets 0, 1013
  // and 2013, giving tags 0xB0, 0xB1 and 0xB2, and ends at offset 3013.
  void SetUp() override {
    DataPathStubs stubs;
    stubs.windowSize = [](const speer_data*) { return 100u; };
    stubs.inWindow = [](const speer_data*, std::uint32_t) { return true; };
    stubs.sendBlockPiece = [this](speer_tag* tag, speer_data*, put_block_data_info* info) {
      Bytes piece = Msg(static_cast<std::uint8_t>(0xB0 + info->offset / 1000));
      tag->socket->sendpacketHiPri(piece.data(), 20, 0, 0, nullptr);
      // The offset counts the 13-byte head with the first piece.
      info->offset += info->offset == 0 ? 1013 : 1000;
      // Reporting the socket as not sendable after a piece stops the flush in the middle of a
      // block.
      if (stopAfterPiece) c.socket->sendableResult = 0;
      return 0;
    };
    // This records each block the engine drops, together with the code it reports.
    stubs.blockNotice = [this](speer_tag*, speer_data*, std::uint32_t block, int code) {
      notices.push_back({block, code});
      return 0;
    };
    SetDataPathStubs(stubs);
    // The fixture's connection announces a map of blocks 500 to 509.
    SetMap(c.tag, 500, 10, false);
  }
  // A start of 0 means no map has been announced. The map holds one byte per block from `start`,
  // and `present3` marks block start+3 as one the peer already has.
  static void SetMap(speer_tag* tag, std::uint32_t start, std::uint32_t length, bool present3) {
    tag->req.map_announced = start != 0;
    tag->req.has_map = start != 0;
    tag->req.map_start = start;
    tag->req.map_len = length;
    tag->req.map.assign(length, 0);
    if (present3) tag->req.map[3] = SPBUF_MAP_PRESENT;
  }
  // The info is zeroed, so offset 0 marks a block none of whose pieces has gone out yet.
  put_block_data_info Block(std::uint32_t number, std::uint32_t size = 3000) {
    put_block_data_info b{};
    b.block = number;
    b.size = size;
    return b;
  }
  EngineHarness h;
  Conn c;
  speer_data data;
  bool stopAfterPiece = false;
  std::vector<std::pair<std::uint32_t, int>> notices;
};

// Block 510 is sent one piece at a time. After the first piece the block is half-sent. Even with
// the socket writable again, M must queue behind the rest of the block, and a no-queue send is
// refused. The next flush sends pieces 0xB1 and 0xB2, and only then M.
TEST_F(BlockQueueTest, AMessageWaitsBehindTheRestOfAHalfSentBlock) {
  auto b = Block(510);
  ASSERT_EQ(speer_sndqueBlock_add(c.tag, &b), 0);
  stopAfterPiece = true;
  ASSERT_EQ(speer_check_sndque(c.tag, &data), 0);
  ASSERT_TRUE(speer_sndqueBlock_is_sending(c.tag));
  c.socket->sendableResult = 1;
  ASSERT_EQ(speer_send(c.tag, Msg('M').data(), 20, 0), 0);
  EXPECT_EQ(c.rec->sent.size(), 1u);  // only the first piece so far
  EXPECT_EQ(speer_send(c.tag, Msg('N').data(), 20, SPEER_SEND_NO_QUEUE), SPEER_NOT_QUEUED);
  stopAfterPiece = false;
  ASSERT_EQ(speer_check_sndque(c.tag, &data), 0);
  ASSERT_EQ(c.rec->sent.size(), 4u);
  EXPECT_EQ(c.rec->sent[0][5], 0xB0);
  EXPECT_EQ(c.rec->sent[1][5], 0xB1);
  EXPECT_EQ(c.rec->sent[2][5], 0xB2);
  EXPECT_EQ(c.rec->sent[3][5], 'M');
  EXPECT_EQ(queue_size(&c.tag->blockQueue), 0);
}

// A 1000-byte block needs a single piece (offset 0 to 1013). With window 100 and the map at 500,
// block 800 (300 ahead) is sent, while block 900 (400 ahead) is dropped with notice code -1.
TEST_F(BlockQueueTest, BlocksThePeerCannotUseAreDroppedWithANotice) {
  struct Case {
    const char* name;
    std::uint32_t mapStart;
    std::uint32_t block;
    bool present;  // the peer's map has it
    bool sent;
  };
  const Case cases[] = {
      {"inside the map, missing", 500, 503, false, true},
      {"inside the map, present", 500, 503, true, false},
      {"beyond the map, within 4 windows", 500, 800, false, true},
      {"4 windows or more ahead", 500, 900, false, false},
      {"no map announced yet", 0, 503, false, false},
  };
  // Each case uses its own connection rather than the fixture's `c`, and clears the notices, so
  // only that case's drops are counted.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conn conn;
    SetMap(conn.tag, k.mapStart, 10, k.present);
    notices.clear();
    auto b = Block(k.block, 1000);
    ASSERT_EQ(speer_sndqueBlock_add(conn.tag, &b), 0);
    ASSERT_EQ(speer_check_sndque(conn.tag, &data), 0);
    EXPECT_EQ(conn.rec->sent.size(), k.sent ? 1u : 0u);
    EXPECT_EQ(notices.size(), k.sent ? 0u : 1u);
    if (!k.sent) {
      EXPECT_EQ(notices[0], (std::pair<std::uint32_t, int>{k.block, -1}));
    }
    EXPECT_EQ(queue_size(&conn.tag->blockQueue), 0);
  }
}

// One hundred blocks fill the queue and the 101st is refused. Delete acts only on an unstarted
// head block, so 1001 is left alone until it becomes the head. After 1000 is deleted and 1050 is
// cancelled, 98 blocks remain (1001 to 1099 without 1050). Discarding before 1090 removes 1001 to
// 1089 without 1050: 88 blocks, including the started head.
TEST_F(BlockQueueTest, LimitDeleteCancelAndDiscard) {
  for (std::uint32_t i = 0; i < 100; ++i) {
    auto b = Block(1000 + i);
    ASSERT_EQ(speer_sndqueBlock_add(c.tag, &b), 0);
  }
  auto extra = Block(2000);
  EXPECT_EQ(speer_sndqueBlock_add(c.tag, &extra), SPEER_BLOCK_QUEUE_FULL);
  EXPECT_EQ(speer_sndqueBlock_delete(c.tag, 1001), 0);  // not the first: nothing
  EXPECT_EQ(queue_size(&c.tag->blockQueue), 100);
  EXPECT_EQ(speer_sndqueBlock_delete(c.tag, 1000), 0);
  EXPECT_EQ(queue_size(&c.tag->blockQueue), 99);
  // A nonzero offset marks the new head, 1001, as partly sent.
  static_cast<put_block_data_info*>(c.tag->blockQueue.head->data)->offset = 1;
  EXPECT_EQ(speer_sndqueBlock_delete(c.tag, 1001), SPEER_BLOCK_IN_PROGRESS);
  // Cancel removes the one queued block with that number and returns how many it removed.
  EXPECT_EQ(speer_sndqueBlock_cancel(c.tag, &data, 1050), 1);
  // Window 100: "before 1090" means more than 25600 blocks behind in
  // wrap-around terms, so 1001..1089 go and the notice names 1089.
  EXPECT_EQ(speer_sndqueBlock_discard(c.tag, &data, 1090), 88);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, 1089u);
  // The map covers 1090 to 1093. A block counts as needed only when it lies inside the map and is
  // marked absent: 1091 is needed, 1090 is present, and 1094 lies past the map.
  std::uint8_t present[4] = {1, 0, 1, 0};
  speer_block_map map{1090, 4, present};
  EXPECT_TRUE(speer_sndqueBlock_discard_map_is_needed(&map, 1091));
  EXPECT_FALSE(speer_sndqueBlock_discard_map_is_needed(&map, 1090));
  EXPECT_FALSE(speer_sndqueBlock_discard_map_is_needed(&map, 1094));
  // Left: 1090..1099; needed are 1091 and 1093.
  EXPECT_EQ(speer_sndqueBlock_discard_map(c.tag, &data, &map), 8);
  EXPECT_EQ(queue_size(&c.tag->blockQueue), 2);
}

// The v2 form has the type at byte 2, the value 3 at byte 3, and the stream id big-endian at bytes
// 8 to 11 when the length allows. For example, 0x12345201 becomes 12 34 52 01.
Bytes ConnectV2(std::uint32_t streamId, std::size_t length = 44, std::uint8_t type = 9) {
  Bytes m(length, 0);
  m[2] = type;
  m[3] = 3;
  if (length >= 12) {
    m[8] = streamId >> 24;
    m[9] = streamId >> 16 & 0xFF;
    m[10] = streamId >> 8 & 0xFF;
    m[11] = streamId & 0xFF;
  }
  return m;
}

// The v1 form has the value 1 at byte 2, the type at byte 3, and the id big-endian at bytes 4 to
// 7. These bytes are always written, so the length must be at least 8.
Bytes ConnectV1(std::uint32_t streamId, std::size_t length = 54, std::uint8_t type = 5) {
  Bytes m(length, 0);
  m[2] = 1;
  m[3] = type;
  m[4] = streamId >> 24;
  m[5] = streamId >> 16 & 0xFF;
  m[6] = streamId >> 8 & 0xFF;
  m[7] = streamId & 0xFF;
  return m;
}

// The claim holds only when the mode and form match: modes 1 and 2 take only v2 (types 9 and 10,
// exactly 44 bytes), and mode 0 takes only v1 (type 5, exactly 54 bytes). The stream id must also
// match. A claim returns 0, and anything else returns -1.
TEST(AcceptCallBack, ClaimsOnlyConnectsOfItsStream) {
  const std::uint32_t id = 0x12345201;
  struct Case {
    const char* name;
    Bytes message;
    int mode;
    int result;
  };
  const Case cases[] = {
      {"v2 connect, 44 bytes, id at 8", ConnectV2(id), 1, 0},
      {"v2 connect-get-header", ConnectV2(id, 44, 10), 1, 0},
      {"v2 in mode 2", ConnectV2(id), 2, 0},
      {"v2 other stream", ConnectV2(id + 1), 1, -1},
      {"v2 43 bytes", ConnectV2(id, 43), 1, -1},
      {"v2 45 bytes", ConnectV2(id, 45), 1, -1},
      {"v2 other type", ConnectV2(id, 44, 14), 1, -1},
      {"v1 connect, 54 bytes, id at 4", ConnectV1(id), 0, 0},
      {"v1 other stream", ConnectV1(id - 1), 0, -1},
      {"v1 53 bytes", ConnectV1(id, 53), 0, -1},
      {"v1 other type", ConnectV1(id, 54, 6), 0, -1},
      {"v1 form sent protected", ConnectV1(id), 1, -1},
      {"v2 form sent plain", ConnectV2(id), 0, -1},
      {"unknown mode", ConnectV2(id), 3, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Exactly the message's bytes, so a read past the end is caught.
    std::unique_ptr<std::uint8_t[]> m(new std::uint8_t[k.message.size()]);
    std::memcpy(m.get(), k.message.data(), k.message.size());
    EXPECT_EQ(AcceptCallBack(1, id, m.get(), static_cast<int>(k.message.size()), k.mode),
              k.result);
  }
  // A null buffer is refused even when its stated length would fit.
  EXPECT_EQ(AcceptCallBack(1, id, nullptr, 44, 1), -1);
}

// Stream 0 gets the node's own addresses and port 4000. Self-detection and same-NAT addressing
// compare against these values. Add() wraps a FakeSocket in a tag of the given kind and state and
// appends it to the connection list. `records` keeps each socket's record alive for checks after
// the tag is closed.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spchannel_init_sc(&global, "0", "", "", 0, nullptr, nullptr, 0);
    spchannel_schedule_sc_init(&global, "0", 4000, 9000, 0, 0, nullptr);
    data = &global.streams[0];
    data->externalAddr = global.externalAddr;
    data->internalAddr = global.internalAddr;
    data->listenPort = 4000;
    data->announcedPort = 4000;
  }
  // The stream is reinitialised after each test, so connections and candidates from one test do
  // not reach the next.
  void TearDown() override { spdata_init_sc(data, &global); }
  speer_tag* Add(const peerAddr& peer, std::uint32_t kind = SPEER_KIND_OUTGOING,
                 std::int32_t state = SPEER_STATE_WORKING) {
    auto* s = new FakeSocket();
    records.push_back(s->rec);
    speer_tag* t = speer_new(s, &peer, kind);
    t->state = state;
    EXPECT_EQ(queue_insert(&data->connections, t, 0, QUEUE_TAIL), 0);
    return t;
  }
  EngineHarness h;
  speer_global_data global;
  speer_data* data = nullptr;
  std::vector<std::shared_ptr<SocketRecord>> records;
};

// The node's own external address is 0x0A000001. A peer sharing it is dialled on its internal
// address and port (0xC0A80007:5007), and any other peer on its external one (port 6007). Each
// case is tried over TCP and UDP, and h.records.back() is the latest socket the harness created.
TEST_F(StreamTest, APeerBehindTheSameExternalAddressIsReachedOnItsInternalOne) {
  struct Case {
    const char* name;
    std::uint32_t peerExternal;
    std::uint32_t peerInternal;
    std::uint32_t expectAddress;
    std::uint16_t expectPort;
  };
  const Case cases[] = {
      {"same NAT", 0x0A000001, 0xC0A80007, 0xC0A80007, 5007},
      {"elsewhere", 0x0B000002, 0xC0A80007, 0x0B000002, 6007},
      // A node that could not learn its own address announces 0, which
      // names no host: its external address is the one left.
      {"same NAT, internal address unknown", 0x0A000001, 0, 0x0A000001, 6007},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    peerAddr p = MakePeer(7, k.peerExternal, 6007, k.peerInternal, 5007);
    for (bool udp : {false, true}) {
      speer_tag* t = udp ? speer_connect_udp(data, &p, 0) : speer_connect(data, &p);
      ASSERT_NE(t, nullptr);
      const auto& rec = h.records.back();
      EXPECT_EQ(rec->type, udp ? NET_PEER_TYPE_UDP : NET_PEER_TYPE_TCP);
      EXPECT_EQ(ntohl(rec->connected.sin_addr.s_addr), k.expectAddress);
      EXPECT_EQ(ntohs(rec->connected.sin_port), k.expectPort);
      EXPECT_EQ(t->kind, SPEER_KIND_OUTGOING);
      EXPECT_EQ(std::memcmp(&t->peer, &p, sizeof p), 0);
      speer_close(t, data);
    }
  }
}

// An explicit relay address wins. When it is zero, the peer's own relay (0x0C000003:7000) is used.
// With neither, a plain UDP socket is made. With failSockets set, socket creation fails and the
// connect returns null.
TEST_F(StreamTest, RelayConnects) {
  peerAddr p = MakePeer(7, 0x0B000002, 6007);
  p.relayAddr = htonl(0x0C000003);
  p.relayPort = htons(7000);
  speer_tag* t = speer_connect_udp_relay(data, &p, htonl(0x0D000004), htons(7100));
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(h.records.back()->relay);
  EXPECT_EQ(ntohl(h.records.back()->relayed.sin_addr.s_addr), 0x0D000004u);
  speer_close(t, data);
  t = speer_connect_udp_relay(data, &p, 0, 0);  // the peer's own relay
  EXPECT_EQ(ntohl(h.records.back()->relayed.sin_addr.s_addr), 0x0C000003u);
  EXPECT_EQ(ntohs(h.records.back()->relayed.sin_port), 7000);
  speer_close(t, data);
  p.relayAddr = 0;
  p.relayPort = 0;
  t = speer_connect_udp_relay(data, &p, 0, 0);  // no relay at all: plain
  EXPECT_FALSE(h.records.back()->relay);
  EXPECT_EQ(h.records.back()->type, NET_PEER_TYPE_UDP);
  speer_close(t, data);
  h.failSockets = true;
  EXPECT_EQ(speer_connect(data, &p), nullptr);
}

// `older` and `newer` share peer p, and a lookup returns the first in list order. Marking by id
// flags only the older one and returns 1. The check then closes and destroys it, leaving two
// connections, after which the lookup finds `newer`. An id with no connection marks nothing.
TEST_F(StreamTest, ADuplicateIsMarkedAndClosedAtTheNextCheck) {
  peerAddr p = MakePeer(9, 0x0B000002, 6000);
  speer_tag* older = Add(p);
  peerAddr q = MakePeer(8, 0x0B000003, 6000);
  Add(q);
  speer_tag* newer = Add(p, SPEER_KIND_ACCEPTED);
  EXPECT_EQ(speer_is_connected(data, &p), older);
  EXPECT_EQ(speer_mark_del_connected(data, p.id), 1);
  EXPECT_TRUE(older->kind & SPEER_KIND_DELETE);
  EXPECT_FALSE(newer->kind & SPEER_KIND_DELETE);
  EXPECT_EQ(speer_check_del_connected(data), 1);
  EXPECT_TRUE(records[0]->closed && records[0]->destroyed);
  EXPECT_EQ(queue_size(&data->connections), 2);
  EXPECT_EQ(speer_is_connected(data, &p), newer);
  peerAddr unknown = MakePeer(1, 0x0B000009, 1);
  EXPECT_EQ(speer_mark_del_connected(data, unknown.id), 0);
}

// A peer is self either by carrying global.peerId or by announcing the node's own external address
// and port (0x0A000001:4000); port 4001 does not match. A connection also counts as known when
// only the endpoint matches and the id differs.
TEST_F(StreamTest, SelfAndKnownPeers) {
  peerAddr self = MakePeer(0, 0x0B000001, 1);
  std::memcpy(self.id, global.peerId, 8);
  EXPECT_TRUE(speer_is_self(data, &self));
  peerAddr sameAddress = MakePeer(3, 0x0A000001, 4000);
  EXPECT_TRUE(speer_is_self(data, &sameAddress));
  peerAddr otherPort = MakePeer(3, 0x0A000001, 4001);
  EXPECT_FALSE(speer_is_self(data, &otherPort));
  Add(MakePeer(5, 0x0B000005, 5005));
  peerAddr sameEndpoint = MakePeer(6, 0x0B000005, 5005);
  EXPECT_NE(speer_is_connected(data, &sameEndpoint), nullptr);
}

// The failure log keeps an entry through 40000 ms and forgets it one ms later. Expire returns the
// number of entries it removed.
TEST_F(StreamTest, FailureLogForgetsAfterItsLifetime) {
  peerAddr p = MakePeer(4, 1, 1);
  ASSERT_EQ(speer_peersLog_add(data, p.id), 0);
  EXPECT_TRUE(speer_peersLog_exist(data, p.id));
  h.now += 40000;
  EXPECT_EQ(speer_peersLog_expire(data), 0);
  EXPECT_TRUE(speer_peersLog_exist(data, p.id));
  h.now += 1;
  EXPECT_EQ(speer_peersLog_expire(data), 1);
  EXPECT_FALSE(speer_peersLog_exist(data, p.id));
}

// Pending request slots must be handed to the reopen hook while they can still be read, and
// exactly once. Three busy answers keep both messages queued. Closing releases them with the
// queued block, and the socket is closed and destroyed.
TEST_F(StreamTest, CloseReopensRequestedSlotsAndFreesEverything) {
  int reopened = 0;
  DataPathStubs stubs;
  stubs.reopenRequested = [&](speer_data* d, speer_tag* t) {
    EXPECT_EQ(d, data);
    EXPECT_FALSE(t->req.pending.empty());  // still there to be read
    ++reopened;
  };
  SetDataPathStubs(stubs);
  auto* s = new FakeSocket();
  auto rec = s->rec;
  speer_tag* t = speer_new(s, nullptr, SPEER_KIND_OUTGOING);
  t->req.pending.assign(8, 0);
  t->req.map.assign(8, 0);
  s->sendScript.assign(3, 0);
  speer_send(t, Msg(1).data(), 20, 0);
  speer_send(t, Msg(2).data(), 20, 0);
  put_block_data_info b{};
  b.size = 10;
  speer_sndqueBlock_add(t, &b);
  speer_close(t, data);
  EXPECT_EQ(reopened, 1);
  EXPECT_TRUE(rec->closed && rec->destroyed);
}

// The listening socket lives on the test's stack and is returned through a seam. Each hook call
// accepts one waiting connection as a tag in state FIRST, with the stream's comm key as its
// receive key. Closing the listener must neither close nor destroy the shared socket.
TEST_F(StreamTest, ListenersTakeClaimedConnectionsWithoutOwningTheSharedSocket) {
  FakeSocket shared(NET_PEER_TYPE_TCP);
  auto* accepted = new FakeSocket(NET_PEER_TYPE_TCP);
  auto rec = accepted->rec;
  shared.acceptable.push_back(accepted);
  EngineSeams seams = Seams();
  seams.tcpListener = [&]() -> NetPeerTcp* { return &shared; };
  SetEngineSeams(seams);
  speer_tag* listener = speer_listen(data);
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(hook_sc_listen(listener, data, nullptr), 0);
  EXPECT_EQ(hook_sc_listen(listener, data, nullptr), 0);  // nothing more waiting
  ASSERT_EQ(queue_size(&data->connections), 1);
  auto* tag = static_cast<speer_tag*>(data->connections.head->data);
  EXPECT_EQ(tag->kind, SPEER_KIND_ACCEPTED);
  EXPECT_EQ(tag->state, SPEER_STATE_FIRST);
  EXPECT_EQ(tag->connected, 1);
  EXPECT_EQ(std::memcmp(tag->recvKey, global.commKey, 32), 0);
  speer_close(listener, data);
  EXPECT_FALSE(shared.rec->closed);
  EXPECT_FALSE(shared.rec->destroyed);
}

// With four connections allowed per address, the outgoing connection to 0x0A000001 takes one slot.
// Of the six incoming from that address, three are kept and three are closed, and the other
// address is unaffected. Seven calls drain the seven waiting sockets, giving 1 + 3 + 1
// connections.
TEST_F(StreamTest, ListenersTakeAtMostAFewConnectionsFromOneAddress) {
  FakeSocket shared(NET_PEER_TYPE_TCP);
  auto From = [&](std::uint32_t address) {
    auto* s = new FakeSocket(NET_PEER_TYPE_TCP);
    s->rec->connected.sin_family = AF_INET;
    s->rec->connected.sin_addr.s_addr = htonl(address);
    shared.acceptable.push_back(s);
    return s->rec;
  };
  EngineSeams seams = Seams();
  seams.tcpListener = [&]() -> NetPeerTcp* { return &shared; };
  SetEngineSeams(seams);
  speer_tag* listener = speer_listen(data);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(data->tuning.peersPerAddress, 4);
  // An outgoing connection to the busy address counts as well.
  auto* out = new FakeSocket(NET_PEER_TYPE_TCP);
  out->rec->connected.sin_addr.s_addr = htonl(0x0A000001);
  speer_tag* outgoing = speer_new(out, nullptr, SPEER_KIND_OUTGOING);
  ASSERT_EQ(queue_insert(&data->connections, outgoing, 0, QUEUE_TAIL), 0);
  std::vector<std::shared_ptr<SocketRecord>> busy;
  for (int i = 0; i < 6; ++i) busy.push_back(From(0x0A000001));
  auto other = From(0x0A000002);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(hook_sc_listen(listener, data, nullptr), 0);
  EXPECT_EQ(queue_size(&data->connections), 1 + 3 + 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(busy[i]->closed, i >= 3) << i;
  EXPECT_FALSE(other->closed);
  // A slot that frees up can be taken again.
  speer_remove(data, outgoing);
  From(0x0A000001);
  EXPECT_EQ(hook_sc_listen(listener, data, nullptr), 0);
  EXPECT_EQ(queue_size(&data->connections), 5);
  speer_close(listener, data);
}

// The first read returns the type byte: 9 from byte 2 of v2, or 5 from byte 3 of v1. It also fixes
// protocolFlag at 1 for modes 1 and 2, and 0 for mode 0. After that, an empty socket gives
// NET_PEER_NOT_YET, an empty result of 0 gives SPEER_CLOSED, and a 3-byte message gives
// SPEER_SHORT_MESSAGE.
TEST_F(StreamTest, TheFirstMessagesModeFixesTheProtocol) {
  struct Case {
    int mode;
    int flag;
    int type;
  };
  for (const Case& k : {Case{1, 1, 9}, Case{2, 1, 9}, Case{0, 0, 5}}) {
    SCOPED_TRACE(k.mode);
    auto* s = new FakeSocket();
    speer_tag* t = speer_new(s, nullptr, SPEER_KIND_ACCEPTED);
    s->Deliver(k.mode == 0 ? ConnectV1(1) : ConnectV2(1), k.mode);
    EXPECT_EQ(speer_read(t, nullptr, 1), k.type);
    EXPECT_EQ(t->protocolFlag, k.flag);
    EXPECT_EQ(speer_read(t, nullptr, 0), NET_PEER_NOT_YET);
    s->emptyResult = 0;  // the peer went away
    EXPECT_EQ(speer_read(t, nullptr, 0), SPEER_CLOSED);
    s->Deliver(Bytes{0, 3, 9});
    EXPECT_EQ(speer_read(t, nullptr, 0), SPEER_SHORT_MESSAGE);
    speer_close(t, data);
  }
}

// There are 45 connections aged 30 s, plus one just started that is never picked. Rates are
// 1000+i, except that 10 has rate 10 and 11 has rate 900. When 10 is a cache it is passed over,
// and 11, with the same rate and nothing received, goes instead. The last discard was 10 s ago, so
// one discard happens. The victim enters the failure log and leaves the list.
TEST_F(StreamTest, DiscardPicksTheWeakestOfManyEstablishedConnections) {
  struct Case {
    const char* name;
    std::int32_t state;   // of all 45 connections
    bool slowestIsCache;  // the slowest one is a cache node
    int discarded;
    std::uint8_t victim;  // id byte of the discarded one
  };
  const Case cases[] = {
      // Connections sit in state 10 once working: they count as established.
      {"working connections", SPEER_STATE_WORKING, false, 1, 10},
      {"accepted connections", SPEER_STATE_ACCEPTED, false, 1, 10},
      {"caches are never discarded", SPEER_STATE_WORKING, true, 1, 11},
      {"not established yet", SPEER_STATE_CONNECTED, false, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    for (int i = 0; i < 45; ++i) {
      speer_tag* t = Add(MakePeer(static_cast<std::uint8_t>(i), 0x0B000000 + i, 6000),
                         SPEER_KIND_OUTGOING, k.state);
      t->started = h.now - 30000;
      t->downloadRate = 1000 + static_cast<std::uint32_t>(i);
      if (i == 10) t->downloadRate = 10;
      if (i == 11) {  // same rate as 10 only when 10 is a cache; lower average
        t->downloadRate = k.slowestIsCache ? 10 : 900;
        t->bytesReceived = 0;
      }
      if (i == 10) t->bytesReceived = 1000000;
      if (i == 10 && k.slowestIsCache) t->peerVersion = SPEER_PEER_VERSION_CACHE;
    }
    Add(MakePeer(99, 0x0C000000, 1), SPEER_KIND_OUTGOING, k.state)->started = h.now;  // too young
    data->lastDiscard = h.now - 10000;
    EXPECT_EQ(spsc_check_discard(data), k.discarded);
    EXPECT_EQ(queue_size(&data->connections), 46 - k.discarded);
    if (k.discarded) {
      peerAddr v = MakePeer(k.victim, 0, 0);
      EXPECT_TRUE(speer_peersLog_exist(data, v.id));
      EXPECT_EQ(speer_is_connected(data, &v), nullptr);
    }
    EXPECT_EQ(spsc_check_discard(data), 0);  // at most once per 10 s
  }
}

// The merge drops this node but keeps the connected and failed peers, giving four candidates. A
// self entry pushed to the head by hand shows connecting also skips it. Each check starts at most
// one connection: first good1 (protocol 1, with a send key of 32 bytes of 4), then good2 (protocol
// 0). With nothing usable left, the check returns SPEER_NO_CANDIDATE.
TEST_F(StreamTest, CandidatesSelfDuplicatesFailuresAndOneConnectPerCall) {
  peerAddr self = MakePeer(1, 0x0A000001, 4000, 0xC0A80001, 4000);  // this node
  peerAddr connected = MakePeer(2, 0x0B000002, 6000);
  peerAddr failed = MakePeer(3, 0x0B000003, 6000);
  peerAddr good1 = MakePeer(4, 0x0B000004, 6000);
  peerAddr good2 = MakePeer(5, 0x0B000005, 6000, 0, 0, 0x0720);  // version 1
  Add(connected, SPEER_KIND_ACCEPTED)->blockStatusTime = h.now / 1000;
  speer_peersLog_add(data, failed.id);
  peerAddr list[] = {self, connected, failed, good1, good2};
  save_resource_peers(nullptr, data, list, 5);
  EXPECT_EQ(queue_size(&data->candidates), 4);  // this node is never a candidate
  speer_candidate selfCand{};
  selfCand.peer = self;
  queue_insert(&data->candidates, &selfCand, sizeof selfCand, QUEUE_COPY | QUEUE_HEAD);
  EXPECT_EQ(spsc_check_peers(data), 0);
  ASSERT_EQ(queue_size(&data->connections), 2);
  auto* t = static_cast<speer_tag*>(data->connections.tail->data);
  EXPECT_EQ(t->peer.id[0], 4);
  EXPECT_EQ(t->state, SPEER_STATE_CONNECTING);
  EXPECT_EQ(t->protocolFlag, 1);
  Bytes key(32, 4);
  EXPECT_EQ(Bytes(t->sendKey, t->sendKey + 32), key);
  EXPECT_EQ(spsc_check_peers(data), 0);
  t = static_cast<speer_tag*>(data->connections.tail->data);
  EXPECT_EQ(t->peer.id[0], 5);
  EXPECT_EQ(t->protocolFlag, 0);
  EXPECT_EQ(spsc_check_peers(data), SPEER_NO_CANDIDATE);
}

// An insert with neither HEAD nor TAIL fails with -1. PEEK leaves the element in place. CURSOR
// then walks from the element after the last one returned, and ends with null. A get with no flags
// returns null. With COPY the queue stores its own copy of `size` bytes, which the caller frees
// once it has taken the copy out.
TEST(EngineQueue, OperationsAndFlags) {
  queue q;
  queue_init(&q);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(queue_insert(&q, &a, 4, QUEUE_TAIL), 0);
  EXPECT_EQ(queue_insert(&q, &b, 4, QUEUE_TAIL), 0);
  EXPECT_EQ(queue_insert(&q, &c, 4, QUEUE_HEAD), 0);
  EXPECT_EQ(queue_insert(&q, &c, 4, 0), -1);
  EXPECT_EQ(queue_size(&q), 3);  // c a b
  int size = 0;
  EXPECT_EQ(queue_get(&q, &size, QUEUE_HEAD | QUEUE_PEEK), &c);
  EXPECT_EQ(queue_get(&q, &size, QUEUE_CURSOR), &a);  // cursor at the successor
  EXPECT_EQ(queue_get(&q, &size, QUEUE_CURSOR), &b);
  EXPECT_EQ(queue_get(&q, &size, QUEUE_CURSOR), nullptr);
  EXPECT_EQ(queue_get(&q, &size, QUEUE_TAIL | QUEUE_PEEK), &b);
  EXPECT_EQ(queue_size(&q), 3);
  EXPECT_EQ(queue_get(&q, &size, QUEUE_TAIL), &b);
  EXPECT_EQ(queue_get(&q, &size, QUEUE_HEAD), &c);
  EXPECT_EQ(queue_get(&q, &size, 0), nullptr);
  EXPECT_EQ(queue_get(&q, &size, QUEUE_HEAD), &a);
  EXPECT_EQ(queue_get(&q, &size, QUEUE_HEAD), nullptr);
  char text[] = "copy";
  ASSERT_EQ(queue_insert(&q, text, 5, QUEUE_COPY | QUEUE_TAIL), 0);
  text[0] = 'X';
  char* copied = static_cast<char*>(queue_get(&q, &size, QUEUE_HEAD));
  EXPECT_STREQ(copied, "copy");
  EXPECT_EQ(size, 5);
  std::free(copied);
}

// `budget` counts the allocations still allowed. It is a static, so the captureless lambda can use
// it. With 0 left the element cannot be made. With 1 left the copy is made but the element is not,
// so the copy is released and the queue stays at one element. A busy send that cannot be queued
// returns -1, and the failure log's add fails the same way.
TEST(EngineQueue, MemoryShortageFailsTheOperationOnly) {
  queue q;
  queue_init(&q);
  int a = 1;
  ASSERT_EQ(queue_insert(&q, &a, 4, QUEUE_TAIL), 0);
  static int budget = 0;
  SetQueueAlloc([](std::size_t n) { return budget-- > 0 ? std::malloc(n) : nullptr; });
  budget = 0;
  EXPECT_EQ(queue_insert(&q, &a, 4, QUEUE_TAIL), -1);
  budget = 1;  // the copy is made, the element is not: the copy is freed
  EXPECT_EQ(queue_insert(&q, &a, 4, QUEUE_COPY | QUEUE_TAIL), -1);
  EXPECT_EQ(queue_size(&q), 1);
  {
    EngineHarness h;
    Conn c;
    c.socket->sendScript = {0};
    budget = 0;
    EXPECT_EQ(speer_send(c.tag, Msg(1).data(), 20, 0), -1);  // lost, no crash
    EXPECT_EQ(queue_size(&c.tag->msgQueue), 0);
    speer_global_data global;
    EXPECT_EQ(speer_peersLog_add(&global.streams[0], c.tag->peer.id), -1);
    // The default allocator is restored before the harness and the connection are torn down at the
    // end of the block.
    SetQueueAlloc(nullptr);
  }
  SetQueueAlloc(nullptr);
  queue_clear(&q, false);
}

}  // namespace
}  // namespace qeb::engine::test
