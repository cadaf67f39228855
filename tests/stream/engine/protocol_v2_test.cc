// The version-2 handler and the shared data path over the in-memory socket:
// the handshake and its limits, serving requests (size 0 / 0xFFFFFFFF
// answers, the queue limit, resume), piece sizes by the socket's room,
// header adoption and new headers, the map and request checks, and each
// message a hostile peer could send short or out of range.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_test_util.h"
#include "stream/engine/message.h"

namespace qeb::engine::test {
namespace {

namespace v2m = qeb::engine::v2;

// A socket with a given room for pieces; pieces are recorded like messages.
class RoomSocket : public FakeSocket {
 public:
  int getmss() override { return room; }
  int getsndbuf() override { return room; }
  int sendpacket(void* data, int length, int flags, int mode, const std::uint8_t* key) override {
    return sendpacketHiPri(data, length, flags, mode, key);
  }
  int room = 1400;
};

std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

sphman_desc Desc(std::uint32_t bd = 100, std::uint16_t W = 16, std::uint32_t blockSize = 6000,
                 std::uint32_t ref = 5000, std::uint8_t seq = 1) {
  sphman_desc d;
  d.stream_type = 7;
  d.bit_rate = 20000;
  d.block_size = blockSize;
  d.block_duration = bd;
  d.seq = seq;
  d.window_size = W;
  d.ref_block = ref;
  return d;
}

Bytes HeaderMessage(std::uint8_t type, const sphman_desc& d, Bytes body = {'A', 'S', 'F'}) {
  v2m::StreamHeader h;
  h.type = type;
  h.info.stream_type = d.stream_type;
  h.info.bit_rate = d.bit_rate;
  h.info.block_size = d.block_size;
  h.info.block_duration = d.block_duration;
  h.info.header_seq = d.seq;
  h.info.window_size = d.window_size;
  h.info.ref_block = d.ref_block;
  h.data = body;
  Bytes out;
  EXPECT_TRUE(v2m::WriteStreamHeader(h, out));
  return out;
}

Bytes Connect(std::uint32_t streamId, bool getHeader, std::uint8_t idByte = 0x31) {
  v2m::Connect c;
  c.get_header = getHeader;
  c.stream_id = streamId;
  c.addr.id.fill(idByte);
  c.addr.external_addr = 0x0A000009;
  c.addr.external_port = 4100;
  c.addr.link_type = 0x8040;
  Bytes out;
  v2m::WriteConnect(c, out);
  return out;
}

class V2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    spchannel_init_sc(&global, "0", "", "", 0, nullptr, nullptr, 0);
    spchannel_schedule_sc_init(&global, "0", 4000, 9000, 0, 0, nullptr);
    data = &global.streams[0];
    data->streamId = kStream;
    data->externalAddr = global.externalAddr;
  }
  void TearDown() override { spdata_init_sc(data, &global); }

  // A connection in `state`; `link` decides the piece form.
  speer_tag* Add(std::int32_t state = SPEER_STATE_WORKING, std::uint16_t link = 0x8000,
                 std::uint32_t kind = SPEER_KIND_OUTGOING) {
    auto* s = new RoomSocket();
    sockets.push_back(s);
    peerAddr p = MakePeer(static_cast<std::uint8_t>(0x40 + sockets.size()), 0x0A000100 + static_cast<std::uint32_t>(sockets.size()), 4000, 0, 0, link);
    speer_tag* t = speer_new(s, &p, kind);
    t->state = state;
    t->protocolFlag = 1;
    t->connected = 1;
    t->peerConnectVersion = 3;
    EXPECT_EQ(queue_insert(&data->connections, t, 0, QUEUE_TAIL), 0);
    return t;
  }
  RoomSocket* SocketOf(speer_tag* t) { return static_cast<RoomSocket*>(t->socket); }
  // The first header; `from` becomes the connection the stream comes from.
  void Adopt(const sphman_desc& d = Desc(), speer_tag* from = nullptr) {
    ASSERT_EQ(spdata_adopt_header(data, d, Bytes{'A', 'S', 'F'}, from), 0);
  }
  // Puts a complete block of `size` bytes (byte i = i mod 251) into the window.
  void Fill(std::uint32_t block, std::uint32_t size) {
    Bytes payload(size);
    for (std::uint32_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
    spbuf_first_piece h;
    h.block = block;
    h.size = size;
    ASSERT_EQ(spbuf_put_first(data->window, h, payload.data(), payload.size()),
              spbuf_piece::completed);
  }
  int Feed(speer_tag* t, Bytes m) {
    SocketOf(t)->Deliver(std::move(m));
    return hook_sc_all_v2(t, data, nullptr);
  }
  // The messages of one type the connection sent.
  std::vector<Bytes> Of(speer_tag* t, std::uint8_t type) {
    std::vector<Bytes> out;
    for (const auto& m : SocketOf(t)->rec->sent) {
      if (m[2] == type) out.push_back(m);
    }
    return out;
  }
  // The peer announced an empty map starting at the own window start.
  void Announce(speer_tag* t) {
    Bytes zero(spbuf_map_bytes(data->window.size), 0);
    ASSERT_EQ(speer_store_block_map(t, data, data->window.start_block, zero.data(), zero.size()),
              0);
  }
  std::vector<std::uint8_t> SentTypes(speer_tag* t) {
    std::vector<std::uint8_t> types;
    for (const auto& m : SocketOf(t)->rec->sent) types.push_back(m[2]);
    return types;
  }

  static constexpr std::uint32_t kStream = 0x1101;
  EngineHarness h;
  speer_global_data global;
  speer_data* data = nullptr;
  std::vector<RoomSocket*> sockets;
};

TEST_F(V2Test, AcceptedConnectsUpToFortyFiveThenPeersList) {
  struct Case {
    const char* name;
    int others;            // connections already there
    std::uint32_t stream;  // asked for
    int result;
    std::vector<std::uint8_t> sent;
    std::int32_t state;
  };
  const Case cases[] = {
      {"45th connection is accepted and gets the header", 44, kStream, 0,
       {v2m::ACCEPT, v2m::GET_PEERSLIST, v2m::STREAM_HEADER_2}, SPEER_STATE_WORKING},
      {"46th gets the peers list and is closed", 45, kStream, SPEER_DENIED, {v2m::PEERSLIST},
       SPEER_STATE_ACCEPTED},
      {"another stream is denied", 0, kStream + 1, SPEER_DENIED, {v2m::DENY},
       SPEER_STATE_ACCEPTED},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    data->streamId = kStream;
    sockets.clear();
    Adopt();
    for (int i = 0; i < k.others; ++i) Add();
    speer_tag* t = Add(SPEER_STATE_FIRST, 0, SPEER_KIND_ACCEPTED);
    SocketOf(t)->Deliver(Connect(k.stream, true));
    ASSERT_GE(speer_read(t, nullptr, 1), 0);
    EXPECT_EQ(hook_sc_all_v2(t, data, nullptr), k.result);
    // What the handshake sent (the working state's first messages follow).
    auto types = SentTypes(t);
    types.resize(std::min(types.size(), k.sent.size()));
    EXPECT_EQ(types, k.sent);
    EXPECT_EQ(t->state, k.state);
    if (k.stream != kStream) {
      EXPECT_EQ(Get32(SocketOf(t)->rec->sent[0], 8), v2m::DENY_CODE_OTHER_STREAM);
    }
    if (k.result == 0) {
      // The peer's record from the connect, its address from the socket.
      EXPECT_EQ(t->peer.id[0], 0x31);
      EXPECT_EQ(t->peerConnectVersion, 3);
      Bytes key(32);
      for (int i = 0; i < 4; ++i) std::memset(key.data() + 8 * i, 0x31, 8);
      Bytes expect(32);
      GenCommunicationKey(expect.data(), key.data());
      EXPECT_EQ(Bytes(t->sendKey, t->sendKey + 32), expect);
    }
  }
}

TEST_F(V2Test, ConnectGetHeaderToANodeWithoutHeaderKeepsTheConnection) {
  speer_tag* t = Add(SPEER_STATE_FIRST, 0x8040, SPEER_KIND_ACCEPTED);
  SocketOf(t)->Deliver(Connect(kStream, true));
  ASSERT_GE(speer_read(t, nullptr, 1), 0);
  EXPECT_EQ(hook_sc_all_v2(t, data, nullptr), 0);
  // An accept, the peers-list ask and the header ask; no header to send.
  EXPECT_EQ(SentTypes(t), (std::vector<std::uint8_t>{v2m::ACCEPT, v2m::GET_PEERSLIST,
                                                     v2m::GET_STREAM_HEADER}));
  EXPECT_EQ(t->state, SPEER_STATE_WORKING);
}

TEST_F(V2Test, OutgoingHandshakeAndHeaderAdoption) {
  speer_tag* t = Add(SPEER_STATE_CONNECTING);
  SocketOf(t)->connectState = 0;
  EXPECT_EQ(hook_sc_all_v2(t, data, nullptr), 0);
  EXPECT_TRUE(SentTypes(t).empty());
  SocketOf(t)->connectState = 1;
  EXPECT_EQ(hook_sc_all_v2(t, data, nullptr), 0);
  ASSERT_EQ(SentTypes(t), std::vector<std::uint8_t>{v2m::CONNECT_GET_HEADER});
  EXPECT_EQ(t->state, SPEER_STATE_CONNECTED);
  Bytes accept;
  v2m::WriteAccept(v2m::Accept{3, 50102, 6}, accept);
  EXPECT_EQ(Feed(t, accept), 0);
  EXPECT_EQ(t->state, SPEER_STATE_WORKING);
  EXPECT_EQ(t->peerClientType, 6);
  EXPECT_EQ(SentTypes(t).back(), v2m::GET_STREAM_HEADER);
  // Nothing but a header counts; then the header builds the window.
  Bytes info;
  v2m::WriteGetBlockInfo(info);
  EXPECT_EQ(Feed(t, info), 0);
  EXPECT_EQ(data->window.size, 0u);
  EXPECT_EQ(Feed(t, HeaderMessage(v2m::STREAM_HEADER_2, Desc(40, 448, 6000, 77777))), 0);
  ASSERT_EQ(data->window.size, 448u);
  EXPECT_EQ(spdata_stream_type(data), 7u);
  EXPECT_EQ(data->continusblock, 13 * 4);
  // Without a header for more than 9 s since the last send: -14.
  speer_tag* u = Add(SPEER_STATE_WORKING);
  spbuf_free_all(data);
  h.seconds = 1000;
  u->lastSend = 990;
  EXPECT_EQ(hook_sc_all_v2(u, data, nullptr), SPEER_READ_ERROR);
}

TEST_F(V2Test, AnswersToTheConnect) {
  struct Case {
    const char* name;
    Bytes message;
    int result;
  };
  Bytes deny, accept, list, shortAccept;
  v2m::WriteDeny(v2m::Deny{5}, deny);
  v2m::WriteAccept(v2m::Accept{}, accept);
  shortAccept.assign(accept.begin(), accept.end() - 1);
  v2m::PeersList pl;
  pl.peers.resize(2);
  pl.peers[0].id.fill(0x51);
  pl.peers[0].external_addr = 0x0A000051;
  pl.peers[0].external_port = 4000;
  pl.peers[1].id.fill(0x52);
  pl.peers[1].external_addr = 0x0A000052;
  pl.peers[1].external_port = 4000;
  ASSERT_TRUE(v2m::WritePeersList(pl, list));
  Bytes info;
  v2m::WriteGetBlockInfo(info);
  const Case cases[] = {
      {"deny", deny, SPEER_DENIED},
      {"full: its peers instead", list, SPEER_DENIED},
      {"accept of 11 bytes", shortAccept, SPEER_SHORT_MESSAGE},
      {"anything else", info, SPEER_UNEXPECTED},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    speer_tag* t = Add(SPEER_STATE_CONNECTED);
    EXPECT_EQ(Feed(t, k.message), k.result);
  }
  EXPECT_EQ(queue_size(&data->candidates), 2);
}

TEST_F(V2Test, ServingRequestsAndTheirAnswers) {
  Adopt(Desc(100, 16, 6000));
  const std::uint32_t s = data->window.start_block;
  Fill(s + 1, 1000);
  Fill(s + 2, 0);
  struct Case {
    const char* name;
    std::uint32_t block;
    std::size_t sentLength;    // the answer sent at once (0: queued)
    std::uint32_t answerSize;  // its size field
  };
  const Case cases[] = {
      {"outside the window", s + 40, 17, 0xFFFFFFFF},
      {"inside, not complete", s + 3, 17, 0xFFFFFFFF},
      {"complete, no data", s + 2, 17, 0},
      {"complete", s + 1, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    speer_tag* t = Add();
    SocketOf(t)->sendableResult = 0;  // keep queued blocks queued
    v2m::GetBlockData g;
    g.request_start = k.block;
    g.window_start = s;
    g.map.assign(2, 0);
    g.map[0] = 1;
    Bytes m;
    ASSERT_TRUE(v2m::WriteGetBlockData(g, m));
    EXPECT_EQ(Feed(t, m), 0);
    auto sent = Of(t, v2m::BLOCK_DATA_FIRST);
    if (k.sentLength == 0) {
      EXPECT_EQ(queue_size(&t->blockQueue), 1);
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_FALSE(sent.empty());
      const Bytes& a = sent.back();
      EXPECT_EQ(a.size(), k.sentLength);
      EXPECT_EQ(a[2], v2m::BLOCK_DATA_FIRST);
      EXPECT_EQ(Get32(a, 8), k.block);
      EXPECT_EQ(Get32(a, 12), k.answerSize);
      EXPECT_EQ(queue_size(&t->blockQueue), 0);
    }
  }
}

TEST_F(V2Test, AFullBlockQueueAnswersNotAvailable) {
  Adopt(Desc(100, 16, 6000));
  const std::uint32_t s = data->window.start_block;
  for (std::uint32_t i = 0; i < 4; ++i) Fill(s + i, 100);
  speer_tag* t = Add();
  t->blockQueueLimit = 2;
  SocketOf(t)->sendableResult = 0;
  v2m::GetBlockData g{s, s, {0x0F, 0}};
  Bytes m;
  ASSERT_TRUE(v2m::WriteGetBlockData(g, m));
  EXPECT_EQ(Feed(t, m), 0);
  EXPECT_EQ(queue_size(&t->blockQueue), 2);
  // The third is refused at once; the fourth waits for the next ask.
  auto answers = Of(t, v2m::BLOCK_DATA_FIRST);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(Get32(answers[0], 8), s + 2);
  EXPECT_EQ(Get32(answers[0], 12), 0xFFFFFFFFu);
}

TEST_F(V2Test, PieceSizesFollowTheRoom) {
  struct Case {
    const char* name;
    std::uint32_t size;
    int room;
    std::uint16_t link;
    std::vector<std::size_t> lengths;  // messages sent
  };
  const Case cases[] = {
      {"1000 bytes in 1400 room: one message", 1000, 1400, 0x8000, {1017}},
      {"5000 bytes: 1382, then at most 1383", 5000, 1400, 0x8000, {1399, 1399, 1399, 868}},
      {"the long form", 1000, 1400, 0x8040, {1025}},
      {"long form, 5000 bytes", 5000, 1400, 0x8040, {1399, 1399, 1399, 876}},
      {"room 516: nothing yet", 1000, 516, 0x8000, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    Adopt(Desc(100, 16, 6000));
    const std::uint32_t b = data->window.start_block + 5;
    Fill(b, k.size);
    speer_tag* t = Add(SPEER_STATE_WORKING, k.link);
    SocketOf(t)->room = k.room;
    ASSERT_EQ(speer_queue_block(t, data, b, 0), 0);
    auto* info = static_cast<put_block_data_info*>(t->blockQueue.head->data);
    for (int i = 0; i < 10 && info->offset < info->size + 13; ++i) {
      int r = speer_sndqueBlock_send(t, data, info);
      if (k.lengths.empty()) {
        EXPECT_EQ(r, SPEER_BLOCK_IN_PROGRESS);
        break;
      }
    }
    auto& sent = SocketOf(t)->rec->sent;
    std::vector<std::size_t> lengths;
    for (const auto& m : sent) lengths.push_back(m.size());
    EXPECT_EQ(lengths, k.lengths);
    // The payload arrives whole and in order, every piece in mode 2.
    Bytes joined;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(SocketOf(t)->rec->sentModes[i], 2);
      std::size_t head = i == 0 ? (k.link & 0x40 ? 25 : 17) : 16;
      if (i > 0) {
        EXPECT_EQ(sent[i][2], v2m::BLOCK_DATA_NEXT);
        const std::uint32_t off = std::uint32_t{sent[i][12]} << 16 | sent[i][13] << 8 | sent[i][14];
        EXPECT_EQ(off, joined.size());
      }
      joined.insert(joined.end(), sent[i].begin() + static_cast<long>(head), sent[i].end());
    }
    if (!k.lengths.empty()) {
      ASSERT_EQ(joined.size(), k.size);
      for (std::uint32_t i = 0; i < k.size; ++i) ASSERT_EQ(joined[i], i % 251) << i;
    }
  }
}

TEST_F(V2Test, ABlockLeavingTheWindowWhileSentStaysAliveUntilDone) {
  Adopt(Desc(100, 16, 6000));
  const std::uint32_t b = data->window.start_block;
  Fill(b, 5000);
  spbuf_slide(data, 0);  // the first call starts the clock
  speer_tag* sending = Add();
  speer_tag* waiting = Add();
  ASSERT_EQ(speer_queue_block(sending, data, b, 0), 0);
  ASSERT_EQ(speer_queue_block(waiting, data, b, 0), 0);
  auto* info = static_cast<put_block_data_info*>(sending->blockQueue.head->data);
  EXPECT_EQ(speer_sndqueBlock_send(sending, data, info), SPEER_BLOCK_IN_PROGRESS);
  // Two block durations and more: the block leaves the window.
  h.now += 300;
  spbuf_slide(data, 0);
  EXPECT_FALSE(spbuf_in_window(data, b));
  EXPECT_EQ(queue_size(&waiting->blockQueue), 0);   // not started: dropped
  ASSERT_EQ(queue_size(&sending->blockQueue), 1);   // mid-send: kept
  EXPECT_EQ(data->window.pending.size(), 1u);
  while (speer_sndqueBlock_send(sending, data, info) != 0) {
  }
  Bytes joined;
  auto& sent = SocketOf(sending)->rec->sent;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    joined.insert(joined.end(), sent[i].begin() + (i == 0 ? 17 : 16), sent[i].end());
  }
  ASSERT_EQ(joined.size(), 5000u);
  EXPECT_EQ(joined[4999], 4999 % 251);
  speer_close(static_cast<speer_tag*>(queue_get(&data->connections, nullptr, QUEUE_HEAD)), data);
  spbuf_delete_pending(data->window);
  EXPECT_TRUE(data->window.pending.empty());
}

TEST_F(V2Test, RequestsSplitIntoResumeAndMapByWhatArrived) {
  Adopt(Desc(100, 16, 6000));
  const std::uint32_t s = data->window.start_block;
  // Block s+4 half there.
  spbuf_first_piece h4;
  h4.block = s + 4;
  h4.size = 2000;
  Bytes half(700, 1);
  ASSERT_EQ(spbuf_put_first(data->window, h4, half.data(), half.size()), spbuf_piece::partial);
  for (std::uint8_t version : {3, 2}) {
    SCOPED_TRACE(version);
    speer_tag* t = Add();
    t->peerConnectVersion = version;
    spbuf_ensure_maps(t->req, 16);
    t->req.request_start = s;
    t->req.request[4] = t->req.request[6] = SPBUF_MAP_PRESENT;
    EXPECT_EQ(speer_msg_get_block_data(t, data), 0);
    auto& sent = SocketOf(t)->rec->sent;
    if (version == 3) {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0][2], v2m::GET_BLOCK_DATA_2);
      EXPECT_EQ(Get32(sent[0], 8), s + 4);
      EXPECT_EQ(Get32(sent[0], 16), 700u);
      EXPECT_EQ(sent[1][2], v2m::GET_BLOCK_DATA);
      EXPECT_EQ(sent[1][16], 0x40);  // only block s+6 left in the map
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0][16], 0x50);
    }
  }
}

TEST_F(V2Test, ResumeFromAnOffset) {
  Adopt(Desc(100, 16, 6000));
  const std::uint32_t s = data->window.start_block;
  Fill(s + 1, 3000);
  struct Case {
    const char* name;
    std::uint32_t block, offset;
    int result;
    std::size_t firstLength;  // 0: nothing sent
    std::uint32_t firstOffset;
  };
  const Case cases[] = {
      {"from 1000", s + 1, 1000, 0, 1399, 1000},
      {"from 0: a first piece", s + 1, 0, 0, 1399, 0},
      {"outside the window: ignored", s + 100, 10, 0, 0, 0},
      {"offset at the block's end: refused", s + 1, 3000, SPEER_SHORT_MESSAGE, 0, 0},
      {"offset past it: refused", s + 1, 0xFFFFFF00, SPEER_SHORT_MESSAGE, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    speer_tag* t = Add();
    Announce(t);
    Bytes m;
    v2m::WriteGetBlockData2(v2m::GetBlockData2{k.block, k.offset}, m);
    EXPECT_EQ(Feed(t, m), k.result);
    speer_check_sndque(t, data);
    auto& sent = SocketOf(t)->rec->sent;
    if (k.firstLength == 0) {
      EXPECT_TRUE(sent.empty() || sent[0][2] != v2m::BLOCK_DATA_NEXT);
      EXPECT_EQ(queue_size(&t->blockQueue), 0);
      continue;
    }
    std::size_t total = 0;
    for (const auto& p : sent) {
      if (p[2] == v2m::BLOCK_DATA_FIRST || p[2] == v2m::BLOCK_DATA_NEXT) total += 1;
    }
    ASSERT_GE(total, 1u);
    const Bytes* first = nullptr;
    for (const auto& p : sent) {
      if (p[2] == v2m::BLOCK_DATA_FIRST || p[2] == v2m::BLOCK_DATA_NEXT) {
        first = &p;
        break;
      }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ((*first)[2], k.firstOffset == 0 ? v2m::BLOCK_DATA_FIRST : v2m::BLOCK_DATA_NEXT);
    if (k.firstOffset != 0) {
      const std::uint32_t off = std::uint32_t{(*first)[12]} << 16 | (*first)[13] << 8 | (*first)[14];
      EXPECT_EQ(off, k.firstOffset);
      EXPECT_EQ((*first)[16], (k.firstOffset) % 251);
    }
  }
}

// Each message a hostile or broken peer might send: what the handler
// answers, and that the window and the header in use stay sound.
TEST_F(V2Test, HostileMessages) {
  const sphman_desc base = Desc(100, 16, 6000, 5000, 1);
  sphman_desc bd0 = base, w1 = base, newer = base;
  bd0.block_duration = 0;
  bd0.ref_block = 9000;
  bd0.seq = 2;
  w1.window_size = 1;
  w1.ref_block = 9000;
  w1.seq = 3;
  newer.ref_block = 9000;
  newer.seq = 4;
  auto Short = [](Bytes m, std::size_t n) {
    m.resize(n);
    return m;
  };
  auto First = [](std::uint32_t block, std::uint32_t size, std::size_t payload) {
    Bytes m;
    Bytes p(payload, 7);
    v2m::WriteBlockDataFirst(v2m::BlockDataFirst{block, size, 0, p}, m);
    return m;
  };
  auto Next = [](std::uint32_t block, std::uint32_t offset, std::size_t payload) {
    Bytes m;
    Bytes p(payload, 8);
    v2m::WriteBlockDataNext(v2m::BlockDataNext{block, offset, 0, p}, m);
    return m;
  };
  Bytes first2;
  {
    v2m::BlockDataFirst2 f{};
    f.block = 1;
    f.size = 10;
    Bytes p(10, 1);
    f.payload = p;
    v2m::WriteBlockDataFirst2(f, first2);
  }
  Bytes getData2, bySeq, peerInfo, blockInfo, getData;
  v2m::WriteGetBlockData2(v2m::GetBlockData2{1, 0}, getData2);
  v2m::WriteGetHeaderBySeq(v2m::GetHeaderBySeq{1}, bySeq);
  v2m::WritePeerInfo(v2m::PeerInfo{}, peerInfo);
  ASSERT_TRUE(v2m::WriteBlockInfo(v2m::BlockInfo{5000, {0, 0}}, blockInfo));
  ASSERT_TRUE(v2m::WriteGetBlockData(v2m::GetBlockData{5000, 5000, {0, 0}}, getData));

  Adopt(base);
  const std::uint32_t s = data->window.start_block;
  const sphman_header* inUse = sphman_current(data->headers);
  struct Case {
    const char* name;
    Bytes message;
    int result;
    std::int32_t buffered;  // afterwards
    bool samePeer = false;  // sent on the previous case's connection
  };
  const std::vector<Case> cases = {
      {"new header with block duration 0", HeaderMessage(v2m::NEW_RESOURCE_HEADER_2, bd0),
       SPEER_SHORT_MESSAGE, 0},
      {"new header with a window of 1", HeaderMessage(v2m::NEW_RESOURCE_HEADER, w1),
       SPEER_SHORT_MESSAGE, 0},
      {"first piece, 16 bytes", Short(First(s, 10, 0), 16), SPEER_SHORT_MESSAGE, 0},
      {"long first piece, 24 bytes", Short(first2, 24), SPEER_SHORT_MESSAGE, 0},
      {"continuation, 15 bytes", Short(Next(s, 0, 0), 15), SPEER_SHORT_MESSAGE, 0},
      {"resume request, 19 bytes", Short(getData2, 19), SPEER_SHORT_MESSAGE, 0},
      {"header by number, 8 bytes", Short(bySeq, 8), SPEER_SHORT_MESSAGE, 0},
      {"peer info, 36 bytes", Short(peerInfo, 36), SPEER_SHORT_MESSAGE, 0},
      {"block map one byte short", Short(blockInfo, 13), SPEER_SHORT_MESSAGE, 0},
      {"request map one byte short", Short(getData, 17), SPEER_SHORT_MESSAGE, 0},
      {"block map of a window far away",
       [] {
         Bytes m;
         v2m::WriteBlockInfo(v2m::BlockInfo{1, {0, 0}}, m);
         return m;
       }(),
       SPEER_CLOSED, 0},
      {"block larger than the largest", First(s + 1, 6001, 10), 0, 0},
      {"payload beyond the declared size",
       [&] {
         Bytes m = First(s + 1, 10, 10);
         m[15] = 5;  // size field says 5
         return m;
       }(),
       SPEER_SHORT_MESSAGE, 0},
      {"block outside the window", First(s + 100, 10, 10), 0, 0},
      {"continuation without a first piece", Next(s + 2, 0, 10), 0, 0},
      {"first piece of 100 bytes, 40 here", First(s + 3, 100, 40), 0, 0},
      {"continuation past the end", Next(s + 3, 90, 20), 0, 0, true},
      {"first piece of another size drops the old buffer", First(s + 3, 50, 50), 0, 1, true},
      {"the same block again", First(s + 3, 50, 50), 0, 1, true},
      {"continuation of a complete block", Next(s + 3, 0, 10), 0, 1, true},
      {"a newer header is stored", HeaderMessage(v2m::NEW_RESOURCE_HEADER_2, newer), 0, 1},
      {"the same again is ignored", HeaderMessage(v2m::NEW_RESOURCE_HEADER_2, newer), 0, 1},
      {"not-available for a block", First(s + 5, 0xFFFFFFFF, 0), 0, 1},
      {"empty block", First(s + 6, 0, 0), 0, 2},
  };
  speer_tag* t = nullptr;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (!k.samePeer) {
      t = Add();
      // Asked for every block, so that each case reaches the check it is about.
      for (std::uint32_t b = s; b < s + 16; ++b) spbuf_note_asked(data->window, t->req, b);
    }
    EXPECT_EQ(Feed(t, k.message), k.result);
    EXPECT_EQ(data->window.buffered, k.buffered);
    EXPECT_EQ(spbuf_check_invariants(data->window), nullptr);
    EXPECT_EQ(sphman_current(data->headers), inUse);
    EXPECT_EQ(data->window.size, 16u);
  }
  // The replaced block holds the second version's bytes only.
  const spbuf_entry& e = data->window.entries[spbuf_slot(data->window, s + 3)];
  ASSERT_TRUE(e.data);
  EXPECT_EQ(e.size, 50u);
  EXPECT_EQ(e.data->payload()[49], 7);
}

TEST_F(V2Test, AFloodOfNewHeadersNeverFreesTheOneInUse) {
  speer_tag* t = Add();
  speer_tag* other = Add();
  Adopt(Desc(100, 16, 6000, 5000, 1), t);
  const sphman_header* inUse = sphman_current(data->headers);
  for (int i = 0; i < 60; ++i) {
    sphman_desc d = Desc(100, 16, 6000, 6000 + static_cast<std::uint32_t>(i),
                         static_cast<std::uint8_t>(2 + i));
    ASSERT_EQ(Feed(t, HeaderMessage(v2m::NEW_RESOURCE_HEADER_2, d)), 0);
  }
  ASSERT_EQ(sphman_current(data->headers), inUse);
  EXPECT_EQ(inUse->data, (Bytes{'A', 'S', 'F'}));
  EXPECT_EQ(inUse->desc.seq, 1);
  // Each one was announced to the other connection, none back to the sender.
  int announced = 0;
  for (const auto& m : SocketOf(other)->rec->sent) announced += m[2] == v2m::NEW_RESOURCE_HEADER;
  EXPECT_EQ(announced, 60);
  for (const auto& m : SocketOf(t)->rec->sent) EXPECT_NE(m[2], v2m::NEW_RESOURCE_HEADER);
}

TEST_F(V2Test, BlocksOfAnUnknownHeaderAskForItOncePerThreeSeconds) {
  Adopt(Desc(100, 16, 6000));
  const std::uint32_t s = data->window.start_block;
  speer_tag* t = Add(SPEER_STATE_WORKING, 0x8040);
  auto Piece = [&](std::uint32_t block) {
    v2m::BlockDataFirst2 f{};
    f.header_seq = 9;
    f.block = block;
    f.size = 10;
    Bytes p(10, 1);
    f.payload = p;
    Bytes m;
    v2m::WriteBlockDataFirst2(f, m);
    return m;
  };
  auto Asks = [&] {
    int n = 0;
    for (const auto& m : SocketOf(t)->rec->sent) n += m[2] == v2m::GET_HEADER_BY_SEQ;
    return n;
  };
  for (std::uint32_t b = s; b < s + 4; ++b) spbuf_note_asked(data->window, t->req, b);
  EXPECT_EQ(Feed(t, Piece(s + 1)), 0);
  EXPECT_EQ(Asks(), 1);
  h.now += 3000;
  EXPECT_EQ(Feed(t, Piece(s + 2)), 0);
  EXPECT_EQ(Asks(), 1);
  h.now += 1;
  EXPECT_EQ(Feed(t, Piece(s + 3)), 0);
  EXPECT_EQ(Asks(), 2);
  // The carried values are kept with the block.
  EXPECT_EQ(data->window.entries[spbuf_slot(data->window, s + 1)].seq, 9);
}

TEST_F(V2Test, MapsPeerInfoAndPeriodicMessages) {
  Adopt(Desc(100, 16, 6000));
  const std::uint32_t s = data->window.start_block;
  Fill(s + 0, 10);
  Fill(s + 9, 10);
  speer_tag* t = Add();
  Bytes ask;
  v2m::WriteGetBlockInfo(ask);
  EXPECT_EQ(Feed(t, ask), 0);
  // First call: a map (no peer map yet), the peer-info ask, the peers list.
  auto types = SentTypes(t);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], v2m::BLOCK_INFO);
  EXPECT_EQ(types[1], v2m::GET_PEER_INFO);
  EXPECT_EQ(types[2], v2m::PEERSLIST);
  const Bytes& map = SocketOf(t)->rec->sent.back();
  ASSERT_EQ(map[2], v2m::BLOCK_INFO);
  ASSERT_EQ(map.size(), 14u);
  EXPECT_EQ(Get32(map, 8), s);
  EXPECT_EQ(map[12], 0x01);
  EXPECT_EQ(map[13], 0x02);
  // The peer's map: blocks it has leave its send queue.
  ASSERT_EQ(speer_queue_block(t, data, s + 9, 0), 0);
  Bytes peerMap;
  ASSERT_TRUE(v2m::WriteBlockInfo(v2m::BlockInfo{s, {0x00, 0x02}}, peerMap));
  EXPECT_EQ(Feed(t, peerMap), 0);
  EXPECT_EQ(queue_size(&t->blockQueue), 0);
  EXPECT_EQ(t->req.map_count, 1u);
  // Its PEER_INFO, and ours with the buffered count as health.
  v2m::PeerInfo pi{};
  pi.upload_rate = 1234;
  pi.download_rate = 5678;
  Bytes info;
  v2m::WritePeerInfo(pi, info);
  EXPECT_EQ(Feed(t, info), 0);
  EXPECT_EQ(t->peerUploadRate, 1234u);
  EXPECT_EQ(t->peerDownloadRate, 5678u);
  Bytes getInfo;
  v2m::WriteGetPeerInfo(getInfo);
  EXPECT_EQ(Feed(t, getInfo), 0);
  const Bytes& mine = SocketOf(t)->rec->sent.back();
  ASSERT_EQ(mine.size(), 37u);
  EXPECT_EQ(mine[36], 2);
  // GET_PEER_INFO again only after 30 s, PEERSLIST unasked after 60 s.
  auto count = [&](std::uint8_t type) {
    int n = 0;
    for (auto x : SentTypes(t)) n += x == type;
    return n;
  };
  h.now += 30001;
  Feed(t, getInfo);
  EXPECT_EQ(count(v2m::GET_PEER_INFO), 2);
  EXPECT_EQ(count(v2m::PEERSLIST), 1);
  h.now += 30000;
  Feed(t, getInfo);
  EXPECT_EQ(count(v2m::PEERSLIST), 2);
}

TEST_F(V2Test, StatisticsSnapshotAndLaunchHandOver) {
  speer_stat st{};
  EXPECT_EQ(spdata_stat(data, &st), 0);
  EXPECT_EQ(st.peerCount, 0u);
  Adopt(Desc(40, 448, 6000));
  struct Case {
    std::uint32_t buffered;
    std::uint32_t percent;
  };
  for (const Case& k : {Case{400, 100}, Case{200, 50}, Case{0, 0}}) {
    data->window.buffered = static_cast<std::int32_t>(k.buffered);
    data->statWindowSize = spbuf_window_size(data);
    data->statBuffered = spbuf_buffered_blocks(data);
    EXPECT_EQ(spdata_stat(data, &st), 0);
    EXPECT_EQ(st.bufferPercent, k.percent);
  }
  // The ad signal: nothing raises it; when set it is reported and cleared.
  EXPECT_EQ(spchannel_stat_checkadvflag(&global), 0);
  data->advFlag = 1;
  EXPECT_EQ(spchannel_stat_checkadvflag1(&global), 1);
  spchannel_stat_clearadvflag(&global);
  EXPECT_EQ(spchannel_stat_checkadvflag(&global), 0);
  data->window.buffered = 0;
  data->launch.request = 1;
  EXPECT_EQ(spdata_stat_restartPlayer(data), 1);
  EXPECT_EQ(spdata_stat_restartPlayer(data), 0);
  EXPECT_EQ(data->launch.launched.load(), 1u);
  // Connection rates from the pieces: 1200 bytes in 1200 ms, then 600 in 1000.
  speer_tag* t = Add();
  spdata_count_download(data, t, 0, 0);
  h.now += 1200;
  spdata_count_download(data, t, 1200, 3);
  EXPECT_EQ(t->req.down.rate, 1000u);
  EXPECT_EQ(t->req.queue, 3u);
  h.now += 1000;
  spdata_count_download(data, t, 600, 0);
  EXPECT_EQ(t->req.down.rate, 950u);
}

TEST_F(V2Test, DriftAsksTheTimeClientOnlyWhenPeersAreWellAhead) {
  int resyncs = 0;
  EngineSeams s = Seams();
  s.requestResync = [&] { ++resyncs; };
  SetEngineSeams(s);
  Adopt(Desc(100, 200, 6000));
  const std::uint32_t own = data->window.start_block;
  struct Case {
    const char* name;
    std::uint32_t peerStart;
    std::uint32_t peerPresent;
    int resync;
  };
  const Case cases[] = {
      {"peer 60 blocks ahead (6 s)", own + 60, 10, 1},
      {"peer 40 blocks ahead (4 s)", own + 40, 10, 0},
      {"peer behind", own - 60, 10, 0},
      {"peer ahead but holding less than this node", own + 60, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    resyncs = 0;
    speer_tag* t = Add();
    t->req.map_announced = t->req.has_map = true;
    t->req.map_start = k.peerStart;
    t->req.map_count = k.peerPresent;
    data->window.buffered = 0;
    if (k.peerPresent == 0) data->window.buffered = 0;
    if (std::string(k.name).find("less") != std::string::npos) {
      Fill(own + 1, 10);
    }
    h.now += 120001;
    data->window.time = h.now;  // no slide in between
    spdata_check_time_drift(data);
    EXPECT_EQ(resyncs, k.resync);
    speer_remove(data, t);
  }
}

}  // namespace
}  // namespace qeb::engine::test

namespace qeb::engine::test {
namespace {

TEST_F(V2Test, ASwitchToAHeaderOfAnotherWindowRebuildsTheWindowAndRelaunches) {
  speer_tag* t = Add(SPEER_STATE_WORKING, 0x8040);
  Adopt(Desc(100, 224, 6000, 5000, 1), t);
  EXPECT_EQ(data->continusblock, 13 * 2);
  spbuf_slide(data, 0);  // starts the clock
  const std::uint32_t s = data->window.start_block;
  // A newer header with a window of 448 blocks of 50 ms, from block s + 3.
  sphman_desc next = Desc(50, 448, 4000, s + 3, 2);
  ASSERT_EQ(Feed(t, HeaderMessage(v2m::NEW_RESOURCE_HEADER_2, next)), 0);
  ASSERT_EQ(sphman_current(data->headers)->desc.seq, 1);
  // Blocks of the new header arrive; the old window takes them with its seq.
  for (std::uint32_t b = s + 3; b < s + 6; ++b) spbuf_note_asked(data->window, t->req, b);
  for (std::uint32_t b = s + 3; b < s + 6; ++b) {
    v2m::BlockDataFirst2 f{};
    f.header_seq = 2;
    f.block = b;
    f.size = 10;
    Bytes p(10, 1);
    f.payload = p;
    Bytes m;
    v2m::WriteBlockDataFirst2(f, m);
    ASSERT_EQ(Feed(t, m), 0);
  }
  data->launch.launched = 1;  // the player runs
  int r = 0;
  for (int i = 0; i < 10 && r == 0; ++i) {
    h.now += 200;
    r = spbuf_slide(data, 0);
  }
  EXPECT_EQ(r, SPBUF_NEW_HEADER);
  EXPECT_EQ(sphman_current(data->headers)->desc.seq, 2);
  EXPECT_EQ(data->window.size, 448u);
  EXPECT_EQ(data->window.block_duration, 50u);
  // The run allowance follows the new window, from the configured value.
  EXPECT_EQ(data->continusblock, 13 * 4);
  EXPECT_EQ(data->launch.request.load(), 1u);
  EXPECT_EQ(spbuf_check_invariants(data->window), nullptr);
  // The connection's maps follow the new window at the next cycle.
  EXPECT_EQ(spbuf_schedule_get_block_data(data), 0);
  EXPECT_EQ(t->req.pending.size(), 448u);
}

// A header that would change the stream: who may vouch for it, what is
// relayed, and what a single peer's header does (nothing).
TEST_F(V2Test, AHeaderChangesTheStreamOnlyWhenTheSourceSideVouches) {
  struct Case {
    const char* name;
    std::vector<int> senders;  // 0 the header source, 1.. other peers
    bool sameAddress;          // peers 1 and 2 share one address
    bool withMaps;             // peers announced maps over the window
    bool vouched;
  };
  const Case cases[] = {
      {"the connection the stream came from", {0}, false, true, true},
      {"one other peer", {1}, false, true, false},
      {"one other peer, twice", {1, 1}, false, true, false},
      {"two peers of different addresses", {1, 2}, false, true, true},
      {"two peers behind one address", {1, 2}, true, true, false},
      {"two peers without maps", {1, 2}, false, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    data->streamId = kStream;
    sockets.clear();
    speer_tag* peers[3] = {Add(SPEER_STATE_WORKING, 0x8040), Add(SPEER_STATE_WORKING, 0x8040),
                           Add(SPEER_STATE_WORKING, 0x8040)};
    speer_tag* bystander = Add(SPEER_STATE_WORKING, 0x8040);
    if (k.sameAddress) peers[2]->peer.externalAddr = peers[1]->peer.externalAddr;
    Adopt(Desc(100, 16, 6000, 5000, 1), peers[0]);
    spbuf_slide(data, 0);
    const std::uint32_t s = data->window.start_block;
    if (k.withMaps) {
      for (speer_tag* p : peers) Announce(p);
    }
    const sphman_desc next = Desc(100, 16, 6000, s + 2, 2);
    for (int who : k.senders) {
      EXPECT_EQ(Feed(peers[who], HeaderMessage(v2m::NEW_RESOURCE_HEADER_2, next)), 0);
    }
    const sphman_header* stored = sphman_get_header(data->headers, 2, false);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->vouched, k.vouched);
    // Relayed once, and only when vouched.
    EXPECT_EQ(Of(bystander, v2m::NEW_RESOURCE_HEADER_2).size(), k.vouched ? 1u : 0u);
    // Its blocks reach the window's start: the stream switches only then.
    data->window.entries[spbuf_slot(data->window, s + 2)].seq = 2;
    h.now += 200;
    EXPECT_EQ(spbuf_slide(data, 0), k.vouched ? SPBUF_NEW_HEADER : 0);
    EXPECT_EQ(sphman_get_current_seq(data->headers), k.vouched ? 2 : 1);
  }
}

// The connection the stream came from ends, then the stream changes its
// header: the partner that goes on serving the stream takes its place once
// it delivers a whole block, whether its header came before or after that
// block. While the source connection lives, a partner's blocks give its
// header no weight.
TEST_F(V2Test, AfterTheSourceConnectionEndsThePartnerServingTheStreamTakesItsPlace) {
  struct Case {
    const char* name;
    bool sourceLeaves;
    bool headerFirst;
    bool vouched;
  };
  const Case cases[] = {
      {"source left, header then block", true, true, true},
      {"source left, block then header", true, false, true},
      {"source there, header then block", false, true, false},
      {"source there, block then header", false, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    data->streamId = kStream;
    sockets.clear();
    speer_tag* source = Add(SPEER_STATE_WORKING, 0x8040);
    speer_tag* partner = Add(SPEER_STATE_WORKING, 0x8040);
    speer_tag* bystander = Add(SPEER_STATE_WORKING, 0x8040);
    Adopt(Desc(100, 16, 6000, 5000, 1), source);
    spbuf_slide(data, 0);
    const std::uint32_t s = data->window.start_block;
    Announce(partner);
    if (k.sourceLeaves) speer_remove(data, source);
    auto header = [&] {
      EXPECT_EQ(Feed(partner, HeaderMessage(v2m::NEW_RESOURCE_HEADER_2,
                                            Desc(100, 16, 6000, s + 2, 2))),
                0);
    };
    auto block = [&] {
      spbuf_note_asked(data->window, partner->req, s + 1);
      Bytes payload(10, 7);
      Bytes m;
      v2m::WriteBlockDataFirst(v2m::BlockDataFirst{s + 1, 10, 0, payload}, m);
      EXPECT_EQ(Feed(partner, m), 0);
      EXPECT_TRUE(spbuf_is_complete(data->window, s + 1));
    };
    if (k.headerFirst) {
      header();
      block();
    } else {
      block();
      header();
    }
    const sphman_header* stored = sphman_get_header(data->headers, 2, false);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->vouched, k.vouched);
    EXPECT_EQ(Of(bystander, v2m::NEW_RESOURCE_HEADER_2).size(), k.vouched ? 1u : 0u);
    data->window.entries[spbuf_slot(data->window, s + 2)].seq = 2;
    h.now += 200;
    EXPECT_EQ(spbuf_slide(data, 0), k.vouched ? SPBUF_NEW_HEADER : 0);
    EXPECT_EQ(sphman_get_current_seq(data->headers), k.vouched ? 2 : 1);
  }
}

TEST_F(V2Test, HeadersBeyondARealStreamAreRefused) {
  speer_tag* t = Add(SPEER_STATE_WORKING, 0x8040);
  Adopt(Desc(100, 16, 6000, 5000, 1), t);
  // One block of 1 ms and a window of 2: it would end the stream at once.
  sphman_desc tiny = Desc(1, 2, 6000, 9000, 0);
  EXPECT_EQ(Feed(t, HeaderMessage(v2m::NEW_RESOURCE_HEADER, tiny)), SPHMAN_BAD_HEADER);
  // Huge blocks: refused, so no first piece can allocate them.
  sphman_desc huge = Desc(100, 16, 0x7FFFFFFF, 9000, 3);
  EXPECT_EQ(Feed(t, HeaderMessage(v2m::NEW_RESOURCE_HEADER_2, huge)), SPHMAN_BAD_HEADER);
  for (const auto& slot : data->headers.slot) {
    if (slot) {
      EXPECT_EQ(slot->desc.seq, 1);
    }
  }
  EXPECT_EQ(data->headers.zero_seq_pending, 0u);
}

TEST_F(V2Test, APeerCannotClaimTheNextHeaderNumberFirst) {
  speer_tag* source = Add(SPEER_STATE_WORKING, 0x8040);
  speer_tag* attacker = Add(SPEER_STATE_WORKING, 0x8040);
  Adopt(Desc(100, 16, 6000, 5000, 1), source);
  Announce(attacker);
  const std::uint32_t s = data->window.start_block;
  EXPECT_EQ(Feed(attacker, HeaderMessage(v2m::NEW_RESOURCE_HEADER_2, Desc(100, 16, 6000, s + 2, 2),
                                         Bytes{'B', 'A', 'D'})),
            0);
  EXPECT_EQ(Feed(source, HeaderMessage(v2m::NEW_RESOURCE_HEADER_2, Desc(100, 16, 6000, s + 2, 2),
                                       Bytes{'N', 'E', 'W'})),
            0);
  const sphman_header* stored = sphman_get_header(data->headers, 2, false);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->data, (Bytes{'N', 'E', 'W'}));
  EXPECT_TRUE(stored->vouched);
}

TEST_F(V2Test, AnAnswerToTheNodesOwnAskIsTakenEvenWhenNotNewer) {
  speer_tag* t = Add(SPEER_STATE_WORKING, 0x8040);
  Adopt(Desc(100, 16, 6000, 5000, 1), t);
  const std::uint32_t s = data->window.start_block;
  // A block of header 7, which the node lacks: it asks the sender.
  v2m::BlockDataFirst2 f{};
  f.header_seq = 7;
  f.block = s + 1;
  f.size = 10;
  Bytes p(10, 1);
  f.payload = p;
  Bytes piece;
  v2m::WriteBlockDataFirst2(f, piece);
  spbuf_note_asked(data->window, t->req, s + 1);
  EXPECT_EQ(Feed(t, piece), 0);
  ASSERT_EQ(Of(t, v2m::GET_HEADER_BY_SEQ).size(), 1u);
  // Its reference block lies before the one in use: without the ask it
  // would be ignored as old.
  const sphman_desc old7 = Desc(100, 16, 6000, 4990, 7);
  const sphman_desc old8 = Desc(100, 16, 6000, 4990, 8);
  EXPECT_EQ(Feed(t, HeaderMessage(v2m::PUT_HEADER_BY_SEQ, old8)), 0);
  EXPECT_EQ(sphman_get_header(data->headers, 8, false), nullptr);
  EXPECT_EQ(Feed(t, HeaderMessage(v2m::PUT_HEADER_BY_SEQ, old7)), 0);
  const sphman_header* got = sphman_get_header(data->headers, 7, false);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->vouched);
}

// Pieces are taken only from the peer the block was asked of, a
// continuation only after that peer's own first piece (or a resume ask),
// and nobody's piece discards another peer's partial block.
TEST_F(V2Test, PiecesAreTakenOnlyFromThePeerAskedForTheBlock) {
  Adopt(Desc(100, 16, 6000));
  const std::uint32_t s = data->window.start_block;
  speer_tag* honest = Add();
  speer_tag* other = Add();  // asked for the same block too, later
  speer_tag* stranger = Add();
  auto First = [](std::uint32_t block, std::uint32_t size, const Bytes& p) {
    Bytes m;
    v2m::WriteBlockDataFirst(v2m::BlockDataFirst{block, size, 0, p}, m);
    return m;
  };
  auto Next = [](std::uint32_t block, std::uint32_t offset, const Bytes& p) {
    Bytes m;
    v2m::WriteBlockDataNext(v2m::BlockDataNext{block, offset, 0, p}, m);
    return m;
  };
  const std::uint32_t b = s + 4;
  const std::uint32_t slot = spbuf_slot(data->window, b);
  Bytes whole(100);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i);
  const Bytes head(whole.begin(), whole.begin() + 40), tail(whole.begin() + 40, whole.end());
  const Bytes marker(60, 0xEE);

  // Nobody asked: an empty block, a whole block, a first piece change nothing.
  EXPECT_EQ(Feed(stranger, First(b, 0, {})), 0);
  EXPECT_EQ(Feed(stranger, First(b, 60, marker)), 0);
  EXPECT_EQ(Feed(stranger, First(b, 100, Bytes(40, 0xEE))), 0);
  EXPECT_FALSE(spbuf_is_complete(data->window, b));
  EXPECT_FALSE(data->window.entries[slot].data);

  spbuf_note_asked(data->window, honest->req, b);
  spbuf_note_asked(data->window, other->req, b);
  // A continuation before any first piece of its sender.
  EXPECT_EQ(Feed(honest, Next(b, 0, Bytes(10, 0xEE))), 0);
  EXPECT_FALSE(data->window.entries[slot].data);
  EXPECT_EQ(Feed(honest, First(b, 100, head)), 0);
  // Others write nothing into it and cannot start it afresh.
  EXPECT_EQ(Feed(stranger, Next(b, 40, marker)), 0);
  EXPECT_EQ(Feed(other, Next(b, 40, marker)), 0);
  EXPECT_EQ(Feed(other, First(b, 60, marker)), 0);
  EXPECT_EQ(Feed(stranger, First(b, 0xFFFFFFFF, {})), 0);
  EXPECT_EQ(Feed(other, First(b, 0xFFFFFFFF, {})), 0);
  EXPECT_EQ(data->window.status[slot] & SPBUF_COUNTDOWN, SPBUF_IN_PROGRESS);
  EXPECT_FALSE(spbuf_is_complete(data->window, b));
  EXPECT_EQ(Feed(honest, Next(b, 40, tail)), 0);
  ASSERT_TRUE(spbuf_is_complete(data->window, b));
  const spbuf_entry& e = data->window.entries[slot];
  EXPECT_EQ(Bytes(e.data->payload(), e.data->payload() + 100), whole);

  // A peer asked to resume a block sends only continuations: welcome.
  const std::uint32_t r = s + 6;
  spbuf_note_asked(data->window, honest->req, r);
  EXPECT_EQ(Feed(honest, First(r, 100, head)), 0);
  spbuf_note_asked(data->window, other->req, r, true);
  EXPECT_EQ(Feed(other, Next(r, 40, tail)), 0);
  EXPECT_TRUE(spbuf_is_complete(data->window, r));

  // A request the scheduler sends marks the block as asked of that peer.
  const std::uint32_t q = s + 9;
  Bytes map(spbuf_map_bytes(16), 0);
  map[(q - s) / 8] = static_cast<std::uint8_t>(1 << ((q - s) % 8));
  ASSERT_EQ(speer_store_block_map(stranger, data, s, map.data(), map.size()), 0);
  stranger->req.down.rate = 100000;
  stranger->req.down.started = true;
  ASSERT_EQ(spbuf_schedule_get_block_data(data), 0);
  ASSERT_FALSE(Of(stranger, v2m::GET_BLOCK_DATA).empty());
  EXPECT_EQ(Feed(stranger, First(q, 100, whole)), 0);
  EXPECT_TRUE(spbuf_is_complete(data->window, q));
}

// A CONNECT carrying the id of a partner (ids travel in every peers list):
// from another address it is an impostor and is refused; from the
// partner's own address it is the partner coming back.
TEST_F(V2Test, APartnersIdFromAnotherAddressDoesNotDisplaceIt) {
  auto At = [](RoomSocket* s, std::uint32_t address) {
    s->rec->connected.sin_family = AF_INET;
    s->rec->connected.sin_addr.s_addr = htonl(address);
  };
  struct Case {
    const char* name;
    std::int32_t partnerState;
    std::uint32_t newcomerAddress;
    int result;
    bool partnerDropped;
  };
  const Case cases[] = {
      {"working partner, another address", SPEER_STATE_WORKING, 0x0A000063, SPEER_DENIED, false},
      {"working partner, its own address", SPEER_STATE_WORKING, 0x0A000009, 0, true},
      {"partner still in its handshake", SPEER_STATE_CONNECTED, 0x0A000063, 0, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    data->streamId = kStream;
    sockets.clear();
    Adopt();
    speer_tag* partner = Add(k.partnerState);
    std::memset(partner->peer.id, 0x31, 8);
    At(SocketOf(partner), 0x0A000009);
    speer_tag* t = Add(SPEER_STATE_FIRST, 0, SPEER_KIND_ACCEPTED);
    At(SocketOf(t), k.newcomerAddress);
    SocketOf(t)->Deliver(Connect(kStream, false, 0x31));
    ASSERT_GE(speer_read(t, nullptr, 1), 0);
    EXPECT_EQ(hook_sc_all_v2(t, data, nullptr), k.result);
    EXPECT_EQ((partner->kind & SPEER_KIND_DELETE) != 0, k.partnerDropped);
    EXPECT_EQ(Of(t, v2m::ACCEPT).size(), k.result == 0 ? 1u : 0u);
  }
}

// A peer that asks for the same blocks again and again is served each
// once, until the requester's shortest countdown has passed (then the
// block may have been lost and goes out again).
TEST_F(V2Test, RepeatedRequestsServeABlockOncePerCountdown) {
  Adopt(Desc(100, 16, 6000));
  const std::uint32_t s = data->window.start_block;
  Fill(s + 1, 1000);
  Fill(s + 2, 1000);
  speer_tag* t = Add();
  Bytes ask;
  {
    v2m::GetBlockData g;
    g.request_start = s;
    g.window_start = s;
    g.map.assign(2, 0);
    g.map[0] = 0x06;  // s + 1 and s + 2
    ASSERT_TRUE(v2m::WriteGetBlockData(g, ask));
  }
  // Blocks queued for a peer, taken off its queue as if sent.
  std::size_t served = 0;
  auto Served = [&](speer_tag* p) {
    while (p->blockQueue.head != nullptr) {
      auto* info = static_cast<put_block_data_info*>(p->blockQueue.head->data);
      ASSERT_EQ(speer_sndqueBlock_delete(p, info->block), 0);
      ++served;
    }
  };
  SocketOf(t)->sendableResult = 0;  // nothing leaves on its own
  EXPECT_EQ(Feed(t, ask), 0);
  Served(t);
  EXPECT_EQ(served, 2u);
  for (int i = 0; i < 50; ++i) {
    h.now += 80;  // 4000 ms in all: still within the shortest countdown
    EXPECT_EQ(Feed(t, ask), 0);
    Served(t);
  }
  EXPECT_EQ(served, 2u);
  h.now += 200;  // 4200 ms after the first: a new request is a loss
  EXPECT_EQ(Feed(t, ask), 0);
  Served(t);
  EXPECT_EQ(served, 4u);
  // Another peer is served regardless.
  speer_tag* other = Add();
  SocketOf(other)->sendableResult = 0;
  EXPECT_EQ(Feed(other, ask), 0);
  Served(other);
  EXPECT_EQ(served, 6u);
}

// Traces a peer causes with each message go out once a second at most,
// with the count of those held back.
TEST_F(V2Test, PieceTracesAreLimitedToOneLineASecond) {
  Adopt(Desc(100, 16, 6000));
  const std::uint32_t s = data->window.start_block;
  speer_tag* t = Add();
  Bytes out;
  v2m::WriteBlockDataFirst(v2m::BlockDataFirst{s + 100, 10, 0, Bytes(10, 1)}, out);
  h.now += 5000;  // clear of any line an earlier test printed
  qeb::diag::Capture log;
  for (int i = 0; i < 200; ++i) EXPECT_EQ(Feed(t, out), 0);
  h.now += 1000;
  EXPECT_EQ(Feed(t, out), 0);
  const std::string text = log.Text();
  std::size_t lines = 0;
  for (std::size_t at = text.find("Block Out range"); at != std::string::npos;
       at = text.find("Block Out range", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_NE(text.find("Block Out range:" + std::to_string(s + 100) + " (200 times)"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace qeb::engine::test
