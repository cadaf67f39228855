// The plain peer exchange over the in-memory socket: admission of accepted
// connects, the outgoing connect and its answers, the header wait. The
// expected messages are written out byte by byte from the message table.
#include <gtest/gtest.h>

#include <vector>

#include "engine_test_util.h"
#include "stream/engine/engine.h"
#include "stream/engine/protocol_v1.h"

namespace qeb::engine::test {
namespace {

constexpr std::uint32_t kStream = 0x01020304;
const std::uint8_t kOwnId[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};

void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
// A plain message: big-endian length, version 1, type, body.
Bytes V1(std::uint8_t type, const Bytes& body) {
  Bytes m;
  Put16(m, static_cast<std::uint32_t>(body.size() + 4));
  m.push_back(1);
  m.push_back(type);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
Bytes Raw(const peerAddr& p) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&p);
  return Bytes(b, b + sizeof p);
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes U32(std::uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
Bytes U16(std::uint32_t v) {
  Bytes b;
  Put16(b, v);
  return b;
}
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes Id(const std::uint8_t* id) { return Bytes(id, id + 8); }

class V1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    spchannel_init_sc(&global, "0", "", "", 0, kOwnId, nullptr, 0);
    spchannel_schedule_sc_init(&global, "0", 4000, 9000, 0, 0, nullptr);
    data = &global.streams[0];
    data->streamId = kStream;
    data->externalAddr = global.externalAddr;
    data->internalAddr = global.internalAddr;
    data->listenPort = 4000;
    data->announcedPort = 4100;
  }
  void TearDown() override { spdata_init_sc(data, &global); }
  speer_tag* Add(const peerAddr& peer, std::uint32_t kind, std::int32_t state,
                 FakeSocket** socket = nullptr) {
    auto* s = new FakeSocket(NET_PEER_TYPE_TCP);
    records.push_back(s->rec);
    if (socket) *socket = s;
    speer_tag* t = speer_new(s, &peer, kind);
    t->state = state;
    EXPECT_EQ(queue_insert(&data->connections, t, 0, QUEUE_TAIL), 0);
    return t;
  }
  // An accepted connection whose first message is `first` (plain).
  speer_tag* Accepted(const Bytes& first, FakeSocket** socket) {
    peerAddr zero{};
    speer_tag* t = Add(zero, SPEER_KIND_ACCEPTED, SPEER_STATE_FIRST, socket);
    t->connected = 1;
    t->hook = hook_sc_all;
    (*socket)->Deliver(first, 0);
    return t;
  }
  // This node's CONNECT (or GET_STREAM_HEADER) as the table lays it out.
  Bytes OwnConnect(std::uint8_t type) const {
    return V1(type, Cat({U32(kStream), Id(kOwnId), U32(ntohl(data->externalAddr)), U16(4100),
                         U32(ntohl(data->internalAddr)), U16(4000), U16(0x8760), Bytes(6, 0),
                         U16(50102), Text("QEB live node v1")}));
  }
  Bytes PeerConnect(const peerAddr& p, std::uint32_t stream = kStream) const {
    Bytes addr = Raw(p);
    return V1(5, Cat({U32(stream), addr, U16(50102), Text("0123456789abcdef")}));
  }

  EngineHarness h;
  speer_global_data global;
  speer_data* data = nullptr;
  std::vector<std::shared_ptr<SocketRecord>> records;
};

TEST_F(V1Test, AdmissionAtFortyFiveAndTheClass6Exception) {
  struct Case {
    const char* name;
    int others;  // connections already there
    std::uint16_t clientType;
    std::uint16_t peerLink;
    bool admitted;
  };
  const Case cases[] = {
      {"45 with this one", 44, 210, 0x0720, true},
      {"46 with this one", 45, 210, 0x0720, false},
      {"46, client type 5, class 0x6000", 45, 5, 0x6720, true},
      {"46, client type 5, class 0x2000", 45, 5, 0x2720, false},
      {"46, client type 3, class 0x6000", 45, 3, 0x6720, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    data->streamId = kStream;
    data->externalAddr = global.externalAddr;
    data->internalAddr = global.internalAddr;
    data->listenPort = 4000;
    data->announcedPort = 4100;
    records.clear();
    global.clientType = k.clientType;
    for (int i = 0; i < k.others; ++i) {
      auto id = static_cast<std::uint8_t>(i + 1);
      speer_tag* t = Add(MakePeer(id, 0x0B000000 + i, 6000), SPEER_KIND_OUTGOING,
                         SPEER_STATE_WORKING);
      // Three are connected; of these only one may be named in a list.
      if (i == 0) t->connected = 1;
      if (i == 1) {
        t->connected = 1;
        t->peer.linkType = htons(0x4720);
      }
      if (i == 2) {
        t->connected = 1;
        t->peer.externalAddr = 0;
      }
    }
    peerAddr peer = MakePeer(0x77, 0x0C000001, 7000, 0xC0A80077, 7001, k.peerLink);
    FakeSocket* s = nullptr;
    speer_tag* t = Accepted(PeerConnect(peer), &s);
    int r = hook_sc_all(t, data, nullptr);
    EXPECT_EQ(t->protocolFlag, 0);
    ASSERT_FALSE(s->rec->sent.empty());
    for (int mode : s->rec->sentModes) EXPECT_EQ(mode, 0);
    if (!k.admitted) {
      EXPECT_EQ(r, SPEER_DENIED);
      ASSERT_EQ(s->rec->sent.size(), 1u);
      peerAddr named = MakePeer(1, 0x0B000000, 6000);
      EXPECT_EQ(s->rec->sent[0], V1(22, Cat({U32(kStream), Bytes(6, 0), Raw(named)})));
      continue;
    }
    EXPECT_EQ(r, 0);
    // ACCEPT, GET_PEERSLIST (no candidates yet), GET_STREAM_HEADER (no
    // header yet); then the connection waits in state 10.
    ASSERT_EQ(s->rec->sent.size(), 3u);
    EXPECT_EQ(s->rec->sent[0], V1(1, Cat({U16(50102), U16(9), U32(kStream), Id(kOwnId)})));
    EXPECT_EQ(s->rec->sent[1], V1(21, Cat({U32(kStream), U16(50102)})));
    EXPECT_EQ(s->rec->sent[2], OwnConnect(28));
    EXPECT_EQ(t->state, SPEER_STATE_WORKING);
    EXPECT_EQ(std::memcmp(&t->peer, &peer, sizeof peer), 0);
    EXPECT_EQ(t->peerVersion, 50102);
  }
}

TEST_F(V1Test, AdmissionMarksTheOlderConnectionOfThatPeerOnly) {
  peerAddr peer = MakePeer(0x77, 0x0C000001, 7000);
  speer_tag* older = Add(peer, SPEER_KIND_OUTGOING, SPEER_STATE_WORKING);
  speer_tag* other = Add(MakePeer(0x78, 0x0C000002, 7000), SPEER_KIND_OUTGOING,
                         SPEER_STATE_WORKING);
  // Enough candidates: no GET_PEERSLIST.
  for (int i = 0; i < 100; ++i) {
    speer_candidate c{};
    c.peer = MakePeer(static_cast<std::uint8_t>(i), 0x0D000000 + i, 6000);
    queue_insert(&data->candidates, &c, sizeof c, QUEUE_COPY | QUEUE_TAIL);
  }
  FakeSocket* s = nullptr;
  speer_tag* t = Accepted(PeerConnect(peer), &s);
  EXPECT_EQ(hook_sc_all(t, data, nullptr), 0);
  EXPECT_TRUE(older->kind & SPEER_KIND_DELETE);
  EXPECT_FALSE(other->kind & SPEER_KIND_DELETE);
  EXPECT_FALSE(t->kind & SPEER_KIND_DELETE);
  ASSERT_EQ(s->rec->sent.size(), 2u);  // ACCEPT, GET_STREAM_HEADER
  EXPECT_EQ(s->rec->sent[1][3], 28);
}

TEST_F(V1Test, AFirstMessageThatIsNoConnectOfThisStreamEndsTheConnection) {
  peerAddr peer = MakePeer(0x77, 0x0C000001, 7000);
  Bytes connect = PeerConnect(peer);
  struct Case {
    const char* name;
    Bytes first;
    int result;
  };
  const Case cases[] = {
      {"another stream", PeerConnect(peer, kStream + 1), -15},
      {"another type", V1(40, {}), SPEER_UNEXPECTED},
      {"short connect", Bytes(connect.begin(), connect.begin() + 37),
       SPEER_UNEXPECTED},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeSocket* s = nullptr;
    speer_tag* t = Accepted(k.first, &s);
    EXPECT_EQ(hook_sc_all(t, data, nullptr), k.result);
    EXPECT_TRUE(s->rec->sent.empty());
  }
}

TEST_F(V1Test, OutgoingConnectSendsConnectOnceConnected) {
  peerAddr peer = MakePeer(0x77, 0x0C000001, 7000, 0, 0, 0x0720);
  FakeSocket* s = nullptr;
  speer_tag* t = Add(peer, SPEER_KIND_OUTGOING, SPEER_STATE_CONNECTING, &s);
  s->connectState = 0;
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), 0);
  EXPECT_TRUE(s->rec->sent.empty());
  EXPECT_EQ(t->connected, 0);
  s->connectState = 1;
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), 0);
  EXPECT_EQ(t->connected, 1);
  EXPECT_EQ(t->state, SPEER_STATE_CONNECTED);
  ASSERT_EQ(s->rec->sent.size(), 1u);
  EXPECT_EQ(s->rec->sent[0], OwnConnect(5));
  EXPECT_EQ(s->rec->sentModes[0], 0);

  FakeSocket* s2 = nullptr;
  speer_tag* t2 = Add(peer, SPEER_KIND_OUTGOING, SPEER_STATE_CONNECTING, &s2);
  s2->connectState = -1;
  EXPECT_EQ(hook_sc_all_v1(t2, data, nullptr), SPEER_SOCKET_CLOSED);
}

TEST_F(V1Test, AnswersToTheConnect) {
  peerAddr full = MakePeer(0x55, 0x0B000055, 6055);
  Bytes acceptBody = Cat({U16(50101), U16(9), U32(kStream), Bytes(8, 0x99)});
  auto acceptOf = [&](std::size_t n) {
    return V1(1, Bytes(acceptBody.begin(), acceptBody.begin() + static_cast<long>(n - 4)));
  };
  struct Case {
    const char* name;
    Bytes answer;
    int result;
    std::int32_t state;
    std::uint8_t idByte;       // peer id byte afterwards
    std::int32_t peerVersion;  // afterwards
    int candidates;
  };
  const Case cases[] = {
      {"whole accept", acceptOf(20), 0, SPEER_STATE_ACCEPTED, 0x99, 50101, 0},
      {"12 bytes, stream id 0", V1(1, Cat({U16(50101), U16(9), U32(0)})), 0,
       SPEER_STATE_ACCEPTED, 0x77, 0, 0},
      {"13 bytes: version, no whole id", acceptOf(13), 0, SPEER_STATE_ACCEPTED, 0x77, 50101, 0},
      {"19 bytes: version, no whole id", acceptOf(19), 0, SPEER_STATE_ACCEPTED, 0x77, 50101, 0},
      {"8 bytes: no stream id", acceptOf(8), 0, SPEER_STATE_ACCEPTED, 0x77, 0, 0},
      {"4 bytes", V1(1, {}), 0, SPEER_STATE_ACCEPTED, 0x77, 0, 0},
      {"accept for another stream", V1(1, Cat({U16(50101), U16(9), U32(kStream + 1)})), -15,
       SPEER_STATE_CONNECTED, 0x77, 0, 0},
      {"peers list", V1(22, Cat({U32(kStream), Bytes(6, 0), Raw(full), Raw(full)})),
       SPEER_DENIED, SPEER_STATE_CONNECTED, 0x77, 0, 1},
      {"peers list with a torn record", V1(22, Cat({U32(kStream), Bytes(6, 0), Raw(full),
                                                   Bytes(27, 1)})),
       SPEER_DENIED, SPEER_STATE_CONNECTED, 0x77, 0, 1},
      {"peers list for another stream", V1(22, Cat({U32(kStream + 1), Bytes(6, 0), Raw(full)})),
       -15, SPEER_STATE_CONNECTED, 0x77, 0, 0},
      {"peers list without a stream id", V1(22, Bytes(2, 0)), SPEER_DENIED,
       SPEER_STATE_CONNECTED, 0x77, 0, 0},
      {"deny", V1(2, Cat({U32(0x12340001), U32(0)})), SPEER_DENIED, SPEER_STATE_CONNECTED, 0x77,
       0, 0},
      {"short deny", V1(2, {}), SPEER_DENIED, SPEER_STATE_CONNECTED, 0x77, 0, 0},
      {"stream header", V1(29, Bytes(24, 0)), SPEER_UNEXPECTED, SPEER_STATE_CONNECTED, 0x77, 0,
       0},
      {"three bytes", Bytes{0, 3, 1}, 0, SPEER_STATE_CONNECTED, 0x77, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    data->streamId = kStream;
    FakeSocket* s = nullptr;
    speer_tag* t = Add(MakePeer(0x77, 0x0C000001, 7000, 0, 0, 0x0720), SPEER_KIND_OUTGOING,
                       SPEER_STATE_CONNECTED, &s);
    s->Deliver(k.answer, 0);
    h.now += 10;
    EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), k.result);
    EXPECT_EQ(t->state, k.state);
    EXPECT_EQ(t->peer.id[0], k.idByte);
    EXPECT_EQ(t->peer.id[7], k.idByte);
    EXPECT_EQ(t->peerVersion, k.peerVersion);
    EXPECT_EQ(queue_size(&data->candidates), k.candidates);
    if (k.state == SPEER_STATE_ACCEPTED) {
      EXPECT_EQ(t->started, h.now);
      ASSERT_EQ(s->rec->sent.size(), 1u);  // GET_PEERSLIST: no candidates
      EXPECT_EQ(s->rec->sent[0][3], 21);
    }
  }
}

TEST_F(V1Test, ReadFailuresWhileWaitingForTheAnswer) {
  struct Case {
    int read;
    int result;
  };
  const Case cases[] = {
      {NET_PEER_NOT_YET, 0}, {SPEER_CLOSED, SPEER_CLOSED}, {SPEER_READ_ERROR, SPEER_READ_ERROR},
      {SPEER_NO_MEMORY, SPEER_NO_MEMORY}, {-2, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.read);
    FakeSocket* s = nullptr;
    speer_tag* t = Add(MakePeer(0x77, 0x0C000001, 7000), SPEER_KIND_OUTGOING,
                       SPEER_STATE_CONNECTED, &s);
    s->emptyResult = k.read;
    EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), k.result);
  }
}

TEST_F(V1Test, WithoutAHeaderTheConnectionWaitsNineSecondsAfterItsLastSend) {
  FakeSocket* s = nullptr;
  speer_tag* t = Add(MakePeer(0x77, 0x0C000001, 7000), SPEER_KIND_OUTGOING,
                     SPEER_STATE_ACCEPTED, &s);
  h.seconds = 5000;
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), 0);
  ASSERT_EQ(s->rec->sent.size(), 1u);
  EXPECT_EQ(s->rec->sent[0], OwnConnect(28));
  EXPECT_EQ(t->state, SPEER_STATE_WORKING);
  EXPECT_EQ(t->lastSend, 5000u);
  h.seconds = 5009;
  s->Deliver(V1(40, {}), 0);  // anything but the header
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), 0);
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), 0);
  h.seconds = 5010;
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), SPEER_READ_ERROR);
  // A short header message ends it at once.
  s->Deliver(V1(29, Bytes(23, 0)), 0);
  h.seconds = 5000;
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), -23);
}

}  // namespace
}  // namespace qeb::engine::test
