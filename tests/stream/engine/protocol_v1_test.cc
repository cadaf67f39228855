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

// The stream id carried by every connect, accept, list and header message below; kStream + 1
// stands for a stream this node does not serve.
constexpr std::uint32_t kStream = 0x01020304;
// This node's eight-byte id, given to spchannel_init_sc in SetUp; it reappears in the ACCEPT the
// node sends and in its own CONNECT.
const std::uint8_t kOwnId[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};

// Appends the low 16 bits high byte first and drops anything above them; 0x8760 gives 0x87, 0x60.
void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Big-endian through two halves: 0x01020304 gives 01 02 03 04.
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
// A plain message: big-endian length, version 1, type, body.
Bytes V1(std::uint8_t type, const Bytes& body) {
  Bytes m;
  // The length counts the 4-byte head as well, so an empty body gives 00 04 01 type; a message
  // shorter than its own head, such as {0, 3, 1}, has to be built by hand.
  Put16(m, static_cast<std::uint32_t>(body.size() + 4));
  m.push_back(1);
  m.push_back(type);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
// The peer record as it lies in memory, fields in whatever byte order the struct holds them, so
// lists and connects carry it exactly as the engine stores it.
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
// No terminating NUL is taken.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes Id(const std::uint8_t* id) { return Bytes(id, id + 8); }

// Stream 0 of a freshly set up global record, with connections built on fake sockets so every sent
// message and its send mode can be checked byte for byte.
class V1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The global record is set up first so its external and internal addresses can be copied into
    // stream 0 below.
    spchannel_init_sc(&global, "0", "", "", 0, kOwnId, nullptr, 0);
    spchannel_schedule_sc_init(&global, "0", 4000, 9000, 0, 0, nullptr);
    data = &global.streams[0];
    data->streamId = kStream;
    data->externalAddr = global.externalAddr;
    data->internalAddr = global.internalAddr;
    // The listening port (4000) and the announced port (4100) differ on purpose; OwnConnect puts
    // 4100 after the external address and 4000 after the internal one.
    data->listenPort = 4000;
    data->announcedPort = 4100;
  }
  // The same reset each looped case uses to start from an empty stream record.
  void TearDown() override { spdata_init_sc(data, &global); }
  // Keeps the socket's shared record in records so the test can read what was sent, queues the
  // connection at the tail of the stream's list and fails the test if the insert fails.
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
    // An accepted connection knows nothing of its peer yet; admission fills t->peer from the
    // CONNECT, which the first test checks with memcmp.
    peerAddr zero{};
    speer_tag* t = Add(zero, SPEER_KIND_ACCEPTED, SPEER_STATE_FIRST, socket);
    // Accepted sockets count as connected at once and start in the first-message state under the
    // common hook, which picks the protocol.
    t->connected = 1;
    t->hook = hook_sc_all;
    (*socket)->Deliver(first, 0);
    return t;
  }
  // This node's CONNECT (or GET_STREAM_HEADER) as the table lays it out.
  Bytes OwnConnect(std::uint8_t type) const {
    // Stream id, own id, external address turned to host order so U32 writes it big-endian,
    // announced port, internal address, listening port, 0x8760, six zero bytes, version 50102 and
    // the agent text. Type 5 makes it a CONNECT, type 28 a GET_STREAM_HEADER with the same body.
    return V1(type, Cat({U32(kStream), Id(kOwnId), U32(ntohl(data->externalAddr)), U16(4100),
                         U32(ntohl(data->internalAddr)), U16(4000), U16(0x8760), Bytes(6, 0),
                         U16(50102), Text("QEB live node v1")}));
  }
  // A peer's CONNECT: stream id, its raw peer record, version 50102 and a 16-character text.
  Bytes PeerConnect(const peerAddr& p, std::uint32_t stream = kStream) const {
    Bytes addr = Raw(p);
    return V1(5, Cat({U32(stream), addr, U16(50102), Text("0123456789abcdef")}));
  }

  // Holds the engine clocks; tests move h.now and h.seconds by hand.
  EngineHarness h;
  speer_global_data global;
  speer_data* data = nullptr;
  std::vector<std::shared_ptr<SocketRecord>> records;
};

// Forty-five connections including the new one are admitted; a 46th only when this node's client
// type is 5 and the peer's link type has 0x6000 in its top bits.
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
    // Each case starts from an empty stream record, so the connections of earlier cases do not
    // count.
    spdata_init_sc(data, &global);
    data->streamId = kStream;
    data->externalAddr = global.externalAddr;
    data->internalAddr = global.internalAddr;
    data->listenPort = 4000;
    data->announcedPort = 4100;
    records.clear();
    global.clientType = k.clientType;
    // The existing connections, each with its own id (i + 1) and address.
    for (int i = 0; i < k.others; ++i) {
      auto id = static_cast<std::uint8_t>(i + 1);
      speer_tag* t = Add(MakePeer(id, 0x0B000000 + i, 6000), SPEER_KIND_OUTGOING,
                         SPEER_STATE_WORKING);
      // Three are connected; of these only one may be named in a list.
      if (i == 0) t->connected = 1;
      // The second connected one is kept out of the list by its link type, the third by its zero
      // external address, so the refusal names only the first.
      if (i == 1) {
        t->connected = 1;
        t->peer.linkType = htons(0x4720);
      }
      if (i == 2) {
        t->connected = 1;
        t->peer.externalAddr = 0;
      }
    }
    // The new peer carries an internal address and the link type of the case.
    peerAddr peer = MakePeer(0x77, 0x0C000001, 7000, 0xC0A80077, 7001, k.peerLink);
    FakeSocket* s = nullptr;
    speer_tag* t = Accepted(PeerConnect(peer), &s);
    int r = hook_sc_all(t, data, nullptr);
    // Flag 0 shows the plain exchange was chosen, and every send below uses mode 0.
    EXPECT_EQ(t->protocolFlag, 0);
    ASSERT_FALSE(s->rec->sent.empty());
    for (int mode : s->rec->sentModes) EXPECT_EQ(mode, 0);
    if (!k.admitted) {
      EXPECT_EQ(r, SPEER_DENIED);
      ASSERT_EQ(s->rec->sent.size(), 1u);
      peerAddr named = MakePeer(1, 0x0B000000, 6000);
      // The refusal is a peers list (type 22): stream id, six zero bytes and the record of the one
      // connection that may be named.
      EXPECT_EQ(s->rec->sent[0], V1(22, Cat({U32(kStream), Bytes(6, 0), Raw(named)})));
      continue;
    }
    EXPECT_EQ(r, 0);
    // ACCEPT, GET_PEERSLIST (no candidates yet), GET_STREAM_HEADER (no
    // header yet); then the connection waits in state 10.
    ASSERT_EQ(s->rec->sent.size(), 3u);
    // ACCEPT (type 1): version 50102, 9, stream id and own id.
    EXPECT_EQ(s->rec->sent[0], V1(1, Cat({U16(50102), U16(9), U32(kStream), Id(kOwnId)})));
    // GET_PEERSLIST (type 21) goes out only because the candidate list is empty.
    EXPECT_EQ(s->rec->sent[1], V1(21, Cat({U32(kStream), U16(50102)})));
    // GET_STREAM_HEADER, since stream 0 has no header yet.
    EXPECT_EQ(s->rec->sent[2], OwnConnect(28));
    EXPECT_EQ(t->state, SPEER_STATE_WORKING);
    // The peer record and version now come from the CONNECT.
    EXPECT_EQ(std::memcmp(&t->peer, &peer, sizeof peer), 0);
    EXPECT_EQ(t->peerVersion, 50102);
  }
}

// A new connection from a peer already held marks that peer's older connection for deletion, and
// no other.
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
  // Byte 3 is the type byte after the two length bytes and the version: 28 is GET_STREAM_HEADER.
  EXPECT_EQ(s->rec->sent[1][3], 28);
}

TEST_F(V1Test, AdmissionRefusesAWorkingPeersIdFromAnotherAddress) {
  peerAddr peer = MakePeer(0x77, 0x0C000001, 7000);
  FakeSocket* partnerSocket = nullptr;
  speer_tag* partner = Add(peer, SPEER_KIND_OUTGOING, SPEER_STATE_WORKING, &partnerSocket);
  partner->connected = 1;
  // The working partner's socket is connected from the peer's own external address.
  partnerSocket->rec->connected.sin_addr.s_addr = peer.externalAddr;
  FakeSocket* s = nullptr;
  speer_tag* t = Accepted(PeerConnect(peer), &s);
  // The new connection claims the same id from 0x0C000063, not the 0x0C000001 the partner uses, so
  // it is refused before any ACCEPT.
  s->rec->connected.sin_addr.s_addr = htonl(0x0C000063);
  EXPECT_EQ(hook_sc_all(t, data, nullptr), SPEER_DENIED);
  EXPECT_FALSE(partner->kind & SPEER_KIND_DELETE);
  EXPECT_TRUE(s->rec->sent.empty());  // no accept
}

TEST_F(V1Test, AFirstMessageThatIsNoConnectOfThisStreamEndsTheConnection) {
  peerAddr peer = MakePeer(0x77, 0x0C000001, 7000);
  Bytes connect = PeerConnect(peer);
  struct Case {
    const char* name;
    Bytes first;
    int result;
  };
  // Another stream gives -15, the same code an accept or list for another stream gives later; 37
  // bytes cut the CONNECT short of its whole body.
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
  // connectState 0 keeps the connect pending: nothing is sent and the record stays unconnected.
  s->connectState = 0;
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), 0);
  EXPECT_TRUE(s->rec->sent.empty());
  EXPECT_EQ(t->connected, 0);
  // Once the connect completes the record moves to connected and sends its CONNECT (type 5) in
  // mode 0.
  s->connectState = 1;
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), 0);
  EXPECT_EQ(t->connected, 1);
  EXPECT_EQ(t->state, SPEER_STATE_CONNECTED);
  ASSERT_EQ(s->rec->sent.size(), 1u);
  EXPECT_EQ(s->rec->sent[0], OwnConnect(5));
  EXPECT_EQ(s->rec->sentModes[0], 0);

  FakeSocket* s2 = nullptr;
  speer_tag* t2 = Add(peer, SPEER_KIND_OUTGOING, SPEER_STATE_CONNECTING, &s2);
  // A failed connect ends the record with SPEER_SOCKET_CLOSED.
  s2->connectState = -1;
  EXPECT_EQ(hook_sc_all_v1(t2, data, nullptr), SPEER_SOCKET_CLOSED);
}

TEST_F(V1Test, AnswersToTheConnect) {
  peerAddr full = MakePeer(0x55, 0x0B000055, 6055);
  Bytes acceptBody = Cat({U16(50101), U16(9), U32(kStream), Bytes(8, 0x99)});
  // Builds an ACCEPT of n bytes in all: the whole body is 16 bytes, so n = 20 is complete and n =
  // 13 keeps version, 9, stream id and one id byte.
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
  // The peer's version is kept only when the accept carries this stream's id, and its id (first
  // and last byte checked) only when all eight bytes are there; a list gives one candidate for two
  // equal records and for a record followed by a torn one.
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
    // Each case starts with no candidates and the stream id set again after the reset.
    spdata_init_sc(data, &global);
    data->streamId = kStream;
    FakeSocket* s = nullptr;
    speer_tag* t = Add(MakePeer(0x77, 0x0C000001, 7000, 0, 0, 0x0720), SPEER_KIND_OUTGOING,
                       SPEER_STATE_CONNECTED, &s);
    s->Deliver(k.answer, 0);
    // Advancing the clock makes the started-time check below tell a new stamp from an old one.
    h.now += 10;
    EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), k.result);
    EXPECT_EQ(t->state, k.state);
    EXPECT_EQ(t->peer.id[0], k.idByte);
    EXPECT_EQ(t->peer.id[7], k.idByte);
    EXPECT_EQ(t->peerVersion, k.peerVersion);
    EXPECT_EQ(queue_size(&data->candidates), k.candidates);
    // An accepted connection stamps its start time and, with no candidates, asks for a peers list.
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
  // Not-yet and -2 mean keep waiting (0); closed, read error and no memory are passed back
  // unchanged.
  const Case cases[] = {
      {NET_PEER_NOT_YET, 0}, {SPEER_CLOSED, SPEER_CLOSED}, {SPEER_READ_ERROR, SPEER_READ_ERROR},
      {SPEER_NO_MEMORY, SPEER_NO_MEMORY}, {-2, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.read);
    FakeSocket* s = nullptr;
    speer_tag* t = Add(MakePeer(0x77, 0x0C000001, 7000), SPEER_KIND_OUTGOING,
                       SPEER_STATE_CONNECTED, &s);
    // With nothing delivered, the read result set here is what the hook sees.
    s->emptyResult = k.read;
    EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), k.result);
  }
}

TEST_F(V1Test, WithoutAHeaderTheConnectionWaitsNineSecondsAfterItsLastSend) {
  FakeSocket* s = nullptr;
  speer_tag* t = Add(MakePeer(0x77, 0x0C000001, 7000), SPEER_KIND_OUTGOING,
                     SPEER_STATE_ACCEPTED, &s);
  // The accepted connection sends GET_STREAM_HEADER at second 5000, moves to working and notes
  // that second as its last send.
  h.seconds = 5000;
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), 0);
  ASSERT_EQ(s->rec->sent.size(), 1u);
  EXPECT_EQ(s->rec->sent[0], OwnConnect(28));
  EXPECT_EQ(t->state, SPEER_STATE_WORKING);
  EXPECT_EQ(t->lastSend, 5000u);
  // Nine seconds on, messages other than the header are taken and the wait goes on; at ten seconds
  // it ends with SPEER_READ_ERROR.
  h.seconds = 5009;
  s->Deliver(V1(40, {}), 0);  // anything but the header
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), 0);
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), 0);
  h.seconds = 5010;
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), SPEER_READ_ERROR);
  // A short header message ends it at once.
  s->Deliver(V1(29, Bytes(23, 0)), 0);
  // The stream header's description takes 24 body bytes (see Info), so 23 end the connection with
  // -23 whatever the clock says.
  h.seconds = 5000;
  EXPECT_EQ(hook_sc_all_v1(t, data, nullptr), -23);
}


// --- With a stream header: blocks, maps, requests ---------------------------

// A socket with a set amount of room that records block pieces as well.
class RoomSocket : public FakeSocket {
 public:
  // getmss gives the room the sender cuts block pieces to; the large send buffer keeps the buffer
  // from limiting anything.
  RoomSocket() : FakeSocket(NET_PEER_TYPE_TCP) {}
  int getmss() override { return room; }
  int getsndbuf() override { return 1 << 20; }
  // Every message is recorded whole with its mode and reported as fully sent.
  int sendpacket(void* d, int length, int, int mode, const std::uint8_t*) override {
    const auto* p = static_cast<const std::uint8_t*>(d);
    rec->sent.emplace_back(p, p + length);
    rec->sentModes.push_back(mode);
    return length;
  }
  int room = 1400;
};

constexpr std::uint32_t kBlockSize = 6000;  // the description's largest block
constexpr std::uint32_t kWindow = 100;

// The 24-byte description: two fields left as they are, largest block size, block duration (100),
// header number and a zero byte, window size and first block.
Bytes Info(std::uint32_t ref, std::uint8_t seq = 1) {
  return Cat({U32(1), U32(20000), U32(kBlockSize), U32(100), Bytes{seq, 0}, U16(kWindow),
              U32(ref)});
}
Bytes Payload(std::uint32_t block, std::uint32_t size) {
  Bytes b(size);
  // Content that depends on block and offset, so a misplaced or misjoined piece shows as a
  // mismatch.
  for (std::uint32_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(block * 31 + i * 7);
  return b;
}
// A first piece (type 61): block, whole size, the sender's count of other queued blocks, payload;
// 13 bytes of head in all.
Bytes First(std::uint32_t block, std::uint32_t size, const Bytes& piece, std::uint8_t queued = 0) {
  return V1(61, Cat({U32(block), U32(size), Bytes{queued}, piece}));
}
// A further piece (type 62): block, 24-bit big-endian offset, a zero byte, payload; 12 bytes of
// head.
Bytes Next(std::uint32_t block, std::uint32_t offset, const Bytes& piece) {
  return V1(62, Cat({U32(block), Bytes{static_cast<std::uint8_t>(offset >> 16),
                                       static_cast<std::uint8_t>(offset >> 8),
                                       static_cast<std::uint8_t>(offset)},
                     Bytes{0}, piece}));
}
std::vector<Bytes> OfType(const SocketRecord& r, std::uint8_t type) {
  std::vector<Bytes> out;
  for (const auto& m : r.sent) {
    // Byte 3 holds the type; shorter messages have none and are skipped.
    if (m.size() >= 4 && m[3] == type) out.push_back(m);
  }
  return out;
}
std::uint32_t Be32At(const Bytes& m, std::size_t at) {
  return std::uint32_t{m[at]} << 24 | std::uint32_t{m[at + 1]} << 16 |
         std::uint32_t{m[at + 2]} << 8 | m[at + 3];
}

class V1DataTest : public V1Test {
 protected:
  // The source delivers a STREAM_HEADER with first block 7, which builds the window; start is that
  // window's first block.
  void SetUp() override {
    V1Test::SetUp();
    source = Peer(0x51, &sourceSocket);
    header = V1(29, Cat({Info(7), Text("ASF header bytes")}));
    sourceSocket->Deliver(header, 0);
    ASSERT_EQ(Run(source), 0);
    ASSERT_EQ(data->window.size, kWindow);
    start = data->window.start_block;
  }
  // A working version-1 connection.
  speer_tag* Peer(std::uint8_t id, RoomSocket** socket) {
    auto* s = new RoomSocket();
    records.push_back(s->rec);
    *socket = s;
    peerAddr p = MakePeer(id, 0x0B000000 + id, 6000, 0, 0, 0x0720);
    speer_tag* t = speer_new(s, &p, SPEER_KIND_OUTGOING);
    t->state = SPEER_STATE_WORKING;
    t->connected = 1;
    EXPECT_EQ(queue_insert(&data->connections, t, 0, QUEUE_TAIL), 0);
    return t;
  }
  int Run(speer_tag* t) { return hook_sc_all_v1(t, data, nullptr); }
  int Feed(speer_tag* t, RoomSocket* s, const Bytes& m) {
    s->Deliver(m, 0);
    return Run(t);
  }
  // The scheduler asked `t` for block `b`.
  void Ask(speer_tag* t, std::uint32_t b) { spbuf_note_asked(data->window, t->req, b); }
  // Block `b` made complete by the source in one whole first piece.
  void Have(std::uint32_t b, std::uint32_t size) {
    Ask(source, b);
    ASSERT_EQ(Feed(source, sourceSocket, First(b, size, Payload(b, size))), 0);
    ASSERT_TRUE(spbuf_is_complete(data->window, b));
  }
  // A requester that announced an empty map from the own window start.
  speer_tag* Requester(RoomSocket** s, int room) {
    // The requester announces a 13-byte map from the own start, 104 bits covering all 100 entries,
    // every one absent.
    speer_tag* t = Peer(0x60, s);
    (*s)->room = room;
    EXPECT_EQ(Feed(t, *s, V1(41, Cat({U32(start), Bytes(13, 0)}))), 0);
    return t;
  }
  Bytes Request(std::uint32_t from, const Bytes& map) {
    // A request (type 60): first block asked, the own window start, then the map bits.
    return V1(60, Cat({U32(from), U32(start), map}));
  }

  speer_tag* source = nullptr;
  RoomSocket* sourceSocket = nullptr;
  Bytes header;
  std::uint32_t start = 0;
};

TEST_F(V1DataTest, TheFirstHeaderBuildsTheWindowAndIsServedWithTheOwnStart) {
  const sphman_desc* d = spdata_desc(data);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->block_size, kBlockSize);
  EXPECT_EQ(d->block_duration, 100u);
  EXPECT_EQ(d->extra1, 0u);
  // The window starts at the current time divided by the 100 block duration.
  EXPECT_EQ(start, static_cast<std::uint32_t>(Now64() / 100));
  RoomSocket* s = nullptr;
  speer_tag* t = Peer(0x61, &s);
  EXPECT_EQ(Feed(t, s, OwnConnect(28)), 0);
  auto headers = OfType(*s->rec, 29);
  ASSERT_EQ(headers.size(), 1u);
  // The header served back names the own start as its first block rather than the 7 it arrived
  // with.
  EXPECT_EQ(headers[0], V1(29, Cat({Info(start), Text("ASF header bytes")})));
  // Another STREAM_HEADER once one is in use changes nothing.
  EXPECT_EQ(Feed(source, sourceSocket, V1(29, Cat({Info(start + 5, 2), Text("x")}))), 0);
  // The second header (number 2, ref start + 5) was ignored.
  EXPECT_EQ(spdata_desc(data)->ref_block, 7u);
}

TEST_F(V1DataTest, AHeaderNoWindowCanBeBuiltFromEndsTheConnection) {
  spdata_init_sc(data, &global);
  data->streamId = kStream;
  RoomSocket* s = nullptr;
  speer_tag* t = Peer(0x52, &s);
  // The same description with a zero block duration: no window can be built, so the header is
  // refused with SPEER_NO_MEMORY and no description is kept.
  Bytes bad = Cat({U32(1), U32(20000), U32(kBlockSize), U32(0), Bytes{1, 0}, U16(kWindow), U32(7)});
  EXPECT_EQ(Feed(t, s, V1(29, bad)), SPEER_NO_MEMORY);
  EXPECT_EQ(spdata_desc(data), nullptr);
}

TEST_F(V1DataTest, PiecesAreCutByTheRoomAndReassembleToTheBlock) {
  struct Case {
    const char* name;
    int room;
    std::uint32_t size;
    std::vector<std::size_t> pieces;  // message lengths
  };
  // Each piece fills the room: 5000 bytes go as 1387 after the 13-byte head, then 1388, 1388 and
  // 837 after 12-byte heads, 5000 in all; 513 fits a first piece of 500, 512 fits none.
  const Case cases[] = {
      {"1000 bytes, room 1400", 1400, 1000, {1013}},
      {"5000 bytes, room 1400", 1400, 5000, {1400, 1400, 1400, 849}},
      {"1000 bytes, room 513", 513, 1000, {513, 512}},
      {"1000 bytes, room 512", 512, 1000, {}},
  };
  std::uint32_t b = start + 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ++b;
    Have(b, k.size);
    RoomSocket* s = nullptr;
    speer_tag* t = Requester(&s, k.room);
    Bytes map(13, 0);
    // Map bits run from the low bit up from start: b = start + 11 sets bit 3 (0x08) of byte 1.
    map[(b - start) / 8] = static_cast<std::uint8_t>(1 << ((b - start) % 8));
    EXPECT_EQ(Feed(t, s, Request(start, map)), 0);
    std::vector<Bytes> pieces = OfType(*s->rec, 61);
    for (const auto& n : OfType(*s->rec, 62)) pieces.push_back(n);
    ASSERT_EQ(pieces.size(), k.pieces.size());
    Bytes joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].size(), k.pieces[i]);
      // Every piece carries its own length and version 1.
      EXPECT_EQ(pieces[i][0] << 8 | pieces[i][1], static_cast<int>(k.pieces[i]));
      EXPECT_EQ(pieces[i][2], 1);
      EXPECT_EQ(Be32At(pieces[i], 4), b);
      std::size_t head = i == 0 ? 13 : 12;
      if (i == 0) {
        EXPECT_EQ(Be32At(pieces[i], 8), k.size);
        EXPECT_EQ(pieces[i][12], 0);  // no other block queued
      } else {
        // Reads from byte 7, the last byte of the block number, then keeps the 24-bit offset; each
        // offset must equal the bytes joined so far.
        std::uint32_t offset = Be32At(pieces[i], 7) & 0xFFFFFF;
        EXPECT_EQ(offset, joined.size());
      }
      joined.insert(joined.end(), pieces[i].begin() + static_cast<long>(head), pieces[i].end());
    }
    for (int mode : s->rec->sentModes) EXPECT_EQ(mode, 0);
    if (k.pieces.empty()) {
      // Too little room: the block waits in the queue, untouched.
      ASSERT_EQ(queue_size(&t->blockQueue), 1);
      auto* info = static_cast<put_block_data_info*>(t->blockQueue.head->data);
      EXPECT_EQ(info->offset, 0u);
      // Sending the queued block directly still finds too little room and reports it as in
      // progress.
      EXPECT_EQ(speer_sndqueBlock_send_v1(t, data, info), SPEER_BLOCK_IN_PROGRESS);
    } else {
      EXPECT_EQ(joined, Payload(b, k.size));
      EXPECT_EQ(queue_size(&t->blockQueue), 0);
    }
    // Removed so the next case's requester starts alone.
    speer_remove(data, t);
  }
}

TEST_F(V1DataTest, RequestsForEmptyMissingAndOutsideBlocksAreAnsweredAtOnce) {
  std::uint32_t full = start + 1, empty = start + 2, missing = start + 3;
  Have(full, 800);
  Ask(source, empty);
  ASSERT_EQ(Feed(source, sourceSocket, First(empty, 0, {})), 0);
  ASSERT_TRUE(spbuf_is_complete(data->window, empty));
  RoomSocket* s = nullptr;
  // Room for nothing: the full block stays queued, so the answers carry a
  // queue length of 1.
  speer_tag* t = Requester(&s, 512);
  Bytes map(13, 0);
  // Bits 1, 2 and 3: the full block is queued, while the empty and missing ones get answers
  // straight away.
  map[0] = 0x0E;  // entries 1, 2, 3
  EXPECT_EQ(Feed(t, s, Request(start, map)), 0);
  auto answers = OfType(*s->rec, 61);
  ASSERT_EQ(answers.size(), 2u);
  // An empty block answers with size 0, a missing one with 0xFFFFFFFF; the last byte is the one
  // block still queued.
  EXPECT_EQ(answers[0], V1(61, Cat({U32(empty), U32(0), Bytes{1}})));
  EXPECT_EQ(answers[1], V1(61, Cat({U32(missing), U32(0xFFFFFFFF), Bytes{1}})));
  // Outside the window, both sides of it.
  Bytes one(13, 0);
  one[0] = 1;
  // A map starting at start + kWindow and one at start - 1: the asked block lies just past each
  // end of the window.
  EXPECT_EQ(Feed(t, s, Request(start + kWindow, one)), 0);
  EXPECT_EQ(Feed(t, s, Request(start - 1, one)), 0);
  answers = OfType(*s->rec, 61);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[2], V1(61, Cat({U32(start + kWindow), U32(0xFFFFFFFF), Bytes{1}})));
  EXPECT_EQ(answers[3], V1(61, Cat({U32(start - 1), U32(0xFFFFFFFF), Bytes{1}})));
}

TEST_F(V1DataTest, ShortMapsCountTheMissingBytesAsAbsent) {
  // W / 8 + 4 = 16 bytes is the least taken; the maps run to 21 and 25.
  RoomSocket* s = nullptr;
  speer_tag* t = Peer(0x62, &s);
  EXPECT_EQ(Feed(t, s, V1(41, Cat({U32(start), Bytes(8, 0xFF)}))), 0);
  // The map is sized to the window; the 64 bits given are present and every entry after them is
  // absent.
  ASSERT_EQ(t->req.map.size(), kWindow);
  EXPECT_EQ(t->req.map[63], SPBUF_MAP_PRESENT);
  EXPECT_EQ(t->req.map[64], 0);
  EXPECT_EQ(t->req.map_count, 64u);
  EXPECT_EQ(Feed(t, s, V1(41, Cat({U32(start), Bytes(7, 0xFF)}))), SPEER_SHORT_MESSAGE);

  // A request of 16 bytes asks for the 32 entries its 4 map bytes hold.
  EXPECT_EQ(Feed(t, s, Request(start, Bytes(4, 0xFF))), 0);
  // All 32 asked blocks are missing, so each gets its own 0xFFFFFFFF answer.
  EXPECT_EQ(OfType(*s->rec, 61).size(), 32u);
  EXPECT_EQ(Feed(t, s, Request(start, Bytes(3, 0xFF))), SPEER_SHORT_MESSAGE);
}

TEST_F(V1DataTest, MapsOfWindowsThatDoNotOverlapEndTheConnection) {
  struct Case {
    std::int64_t offset;  // peer start - own start
    int result;
  };
  // A peer window offset by the full 100 blocks, either way, shares no block and ends the link
  // with -13; 99 still shares one.
  const Case cases[] = {{-100, -13}, {-99, 0}, {0, 0}, {99, 0}, {100, -13}, {5000, -13}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.offset);
    RoomSocket* s = nullptr;
    speer_tag* t = Peer(0x63, &s);
    auto peerStart = static_cast<std::uint32_t>(start + k.offset);
    EXPECT_EQ(Feed(t, s, V1(41, Cat({U32(peerStart), Bytes(13, 0)}))), k.result);
    speer_remove(data, t);
  }
}

TEST_F(V1DataTest, PeerInfoBothWays) {
  RoomSocket* s = nullptr;
  speer_tag* t = Peer(0x64, &s);
  // Forty bytes: stream id, two versions, 3, 0, upload rate, download rate and five more figures.
  Bytes body = Cat({U32(kStream), U16(50102), U16(50102), U16(3), U16(0), U32(1111), U32(2222),
                    U32(1), U32(2), U32(3), U32(4), U32(5)});
  ASSERT_EQ(body.size(), 40u);
  // One byte short of 40 is refused.
  EXPECT_EQ(Feed(t, s, V1(43, Bytes(body.begin(), body.end() - 1))), SPEER_SHORT_MESSAGE);
  EXPECT_EQ(Feed(t, s, V1(43, body)), 0);
  EXPECT_EQ(t->peerUploadRate, 1111u);
  EXPECT_EQ(t->peerDownloadRate, 2222u);

  Have(start, 100);
  Have(start + 1, 100);
  // A peer info request (type 42) is answered with this node's info (type 43).
  EXPECT_EQ(Feed(t, s, V1(42, {})), 0);
  auto infos = OfType(*s->rec, 43);
  ASSERT_EQ(infos.size(), 1u);
  const Bytes& m = infos[0];
  // The 4-byte head plus the same 40-byte body.
  ASSERT_EQ(m.size(), 44u);
  EXPECT_EQ(Be32At(m, 4), kStream);
  EXPECT_EQ(m[8] << 8 | m[9], 50102);
  // The announced port (4100) is not the listening port (4000).
  EXPECT_EQ(m[10] << 8 | m[11], 50102 | 0x8000);
  // Two connections: the source and t.
  EXPECT_EQ(m[12] << 8 | m[13], 2);  // connections
  EXPECT_EQ(Be32At(m, 40), 2u);      // health: buffered blocks
  // The peer was asked for its own figures at the first working call.
  EXPECT_EQ(OfType(*s->rec, 42).size(), 1u);
}

TEST_F(V1DataTest, HostileBlockPiecesChangeNothing) {
  // Each case on a block of its own.
  auto B = [this](std::uint32_t i) { return start + 20 + i; };
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    bool complete;
  };
  const Case cases[] = {
      // size + 13 wraps to 0 in 32 bits.
      {"wrapping size", {First(B(0), 0xFFFFFFF3u, Bytes(20, 1)), Next(B(0), 0, Bytes(200, 2))},
       false},
      {"size above the description's",
       {First(B(1), kBlockSize + 1, Bytes(20, 1)), Next(B(1), 20, Bytes(200, 2))}, false},
      {"payload longer than the size", {First(B(2), 10, Bytes(11, 1))}, false},
      {"continuation past the end",
       {First(B(3), 1000, Bytes(900, 1)), Next(B(3), 900, Bytes(101, 2))}, false},
      {"continuation at the largest offset",
       {First(B(4), 1000, Bytes(900, 1)), Next(B(4), 0xFFFFFF, Bytes(100, 2))}, false},
      {"continuation without a first piece", {Next(B(5), 0, Bytes(100, 2))}, false},
      {"12-byte first, 11-byte next", {V1(61, Cat({U32(B(6)), U32(0)})),
                                       V1(62, Cat({U32(B(6)), Bytes(3, 0)}))},
       false},
      {"a whole block", {First(B(7), 1000, Bytes(1000, 3))}, true},
  };
  std::uint32_t i = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::uint32_t b = B(i++);
    const std::uint32_t slot = spbuf_slot(data->window, b);
    Ask(source, b);
    for (const auto& m : k.messages) EXPECT_EQ(Feed(source, sourceSocket, m), 0);
    EXPECT_EQ(spbuf_is_complete(data->window, b), k.complete);
    if (!k.complete) {
      const spbuf_entry& e = data->window.entries[slot];
      // Whatever the pieces did, the stored size never exceeds the description's largest block.
      EXPECT_LE(e.size, kBlockSize);
      if (e.data) {
        // When a buffer exists it holds the 13-byte head room plus the stored size.
        EXPECT_EQ(e.data->size, e.size + 13u);
      }
    }
  }
}

TEST_F(V1DataTest, ALaterFirstPieceOfAnotherSizeStartsTheBlockAfresh) {
  std::uint32_t b = start + 30;
  Ask(source, b);
  Bytes whole = Payload(b, 5000);
  // Half of a 1000-byte block arrives first; the 5000-byte first piece then drops it and starts
  // again.
  EXPECT_EQ(Feed(source, sourceSocket, First(b, 1000, Bytes(500, 9))), 0);
  EXPECT_EQ(Feed(source, sourceSocket, First(b, 5000, Bytes(whole.begin(), whole.begin() + 100))),
            0);
  EXPECT_EQ(Feed(source, sourceSocket, Next(b, 100, Bytes(whole.begin() + 100, whole.end()))), 0);
  ASSERT_TRUE(spbuf_is_complete(data->window, b));
  const spbuf_entry& e = data->window.entries[spbuf_slot(data->window, b)];
  ASSERT_EQ(e.size, 5000u);
  EXPECT_EQ(Bytes(e.data->payload(), e.data->payload() + 5000), whole);
  // Duplicates of a complete block change nothing.
  EXPECT_EQ(Feed(source, sourceSocket, First(b, 10, Bytes(10, 0))), 0);
  EXPECT_EQ(Feed(source, sourceSocket, Next(b, 0, Bytes(10, 0))), 0);
  EXPECT_EQ(Bytes(e.data->payload(), e.data->payload() + 5000), whole);
}

TEST_F(V1DataTest, UnavailableAnswerOpensTheSlotAgain) {
  std::uint32_t b = start + 40;
  Ask(source, b);
  std::uint32_t slot = spbuf_slot(data->window, b);
  // A first piece leaves the slot in progress.
  EXPECT_EQ(Feed(source, sourceSocket, First(b, 1000, Bytes(100, 1))), 0);
  EXPECT_EQ(data->window.status[slot] & SPBUF_COUNTDOWN, SPBUF_IN_PROGRESS);
  // The unavailable answer clears the countdown bits, so the block can be asked again.
  EXPECT_EQ(Feed(source, sourceSocket, First(b, 0xFFFFFFFF, {})), 0);
  EXPECT_EQ(data->window.status[slot] & SPBUF_COUNTDOWN, 0);
  EXPECT_FALSE(spbuf_is_complete(data->window, b));
}

TEST_F(V1DataTest, CancelDropsQueuedBlocksInsideTheWindow) {
  Have(start + 1, 800);
  Have(start + 2, 800);
  RoomSocket* s = nullptr;
  speer_tag* t = Requester(&s, 512);  // nothing leaves: both stay queued
  Bytes map(13, 0);
  map[0] = 0x06;
  EXPECT_EQ(Feed(t, s, Request(start, map)), 0);
  ASSERT_EQ(queue_size(&t->blockQueue), 2);
  // A short cancel changes nothing.
  EXPECT_EQ(Feed(t, s, V1(92, Cat({U32(start), Bytes(12, 0xFF)}))), 0);
  EXPECT_EQ(queue_size(&t->blockQueue), 2);
  Bytes cancel(13, 0);
  cancel[0] = 0x04;  // start + 2
  EXPECT_EQ(Feed(t, s, V1(92, Cat({U32(start), cancel}))), 0);
  ASSERT_EQ(queue_size(&t->blockQueue), 1);
  EXPECT_EQ(static_cast<put_block_data_info*>(t->blockQueue.head->data)->block, start + 1);
}

TEST_F(V1DataTest, AMapDropsQueuedBlocksThePeerHasOrThatLieOutsideItAndNamesTheLast) {
  Have(start + 1, 800);
  Have(start + 2, 800);
  Have(start + 3, 800);
  RoomSocket* s = nullptr;
  speer_tag* t = Requester(&s, 512);  // nothing leaves: all stay queued
  Bytes map(13, 0);
  map[0] = 0x0E;  // start + 1, + 2, + 3
  EXPECT_EQ(Feed(t, s, Request(start, map)), 0);
  ASSERT_EQ(queue_size(&t->blockQueue), 3);
  const std::size_t before = OfType(*s->rec, 61).size();
  // The peer's map starts at start + 2 (start + 1 lies outside it) and
  // shows start + 2.
  Bytes has(13, 0);
  has[0] = 0x01;
  // start + 1 is dropped as outside the peer's window, start + 2 as held, start + 3 stays; one new
  // type-61 message names start + 2 with the unavailable size.
  EXPECT_EQ(Feed(t, s, V1(41, Cat({U32(start + 2), has}))), 0);
  ASSERT_EQ(queue_size(&t->blockQueue), 1);
  EXPECT_EQ(static_cast<put_block_data_info*>(t->blockQueue.head->data)->block, start + 3);
  auto notices = OfType(*s->rec, 61);
  ASSERT_EQ(notices.size(), before + 1);
  EXPECT_EQ(notices.back(), V1(61, Cat({U32(start + 2), U32(0xFFFFFFFF), Bytes{1}})));
}

TEST_F(V1DataTest, NewMapsAreAnnouncedAndOnlyTheNewestWaits) {
  RoomSocket* s = nullptr;
  speer_tag* t = Peer(0x65, &s);
  EXPECT_EQ(Feed(t, s, V1(41, Cat({U32(start), Bytes(13, 0)}))), 0);
  EXPECT_EQ(Run(t), 0);
  std::size_t before = OfType(*s->rec, 41).size();
  // Ten blocks the peer lacks: enough news for a map to a slow peer.
  for (std::uint32_t i = 0; i < 9; ++i) Have(start + i, 100);
  EXPECT_EQ(Run(t), 0);
  EXPECT_EQ(OfType(*s->rec, 41).size(), before);
  Have(start + 9, 100);
  EXPECT_EQ(Run(t), 0);
  auto maps = OfType(*s->rec, 41);
  ASSERT_EQ(maps.size(), before + 1);
  Bytes expect(13, 0);
  // Bits for entries 0 to 9: all of byte 0 and two bits of byte 1.
  expect[0] = 0xFF;
  expect[1] = 0x03;
  EXPECT_EQ(maps.back(), V1(41, Cat({U32(start), expect})));
  // While the socket is busy, maps wait; a newer one replaces the older.
  s->sendScript = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(speer_msg_exchange_block_info(t, data, 0), 0);
  EXPECT_EQ(speer_msg_exchange_block_info(t, data, 0), 0);
  EXPECT_EQ(queue_size(&t->msgQueue), 1);
  // SPEER_V1_KEEP_OLD_MAPS keeps the waiting map beside the new one.
  EXPECT_EQ(speer_msg_exchange_block_info(t, data, SPEER_V1_KEEP_OLD_MAPS), 0);
  EXPECT_EQ(queue_size(&t->msgQueue), 2);
}

TEST_F(V1DataTest, NewResourceHeaderIsStoredAndPassedOn) {
  RoomSocket* s = nullptr;
  speer_tag* other = Peer(0x66, &s);
  struct Case {
    const char* name;
    Bytes message;
    int result;
    bool passedOn;
  };
  // A type-45 message, header number 2, first block 8: later than the current header's 7.
  Bytes newer = V1(45, Cat({Info(8, 2), Text("next header")}));
  // Ref 7 is not later, so it is not stored; 23 bytes are short of the 24-byte description (-23);
  // a second header with number 2 is not passed on again.
  const Case cases[] = {
      {"not newer", V1(45, Cat({Info(7, 3), Text("same ref")})), 0, false},
      {"short", V1(45, Bytes(23, 0)), -23, false},
      {"newer", newer, 0, true},
      {"newer again, same number", V1(45, Cat({Info(9, 2), Text("again")})), 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::size_t before = OfType(*s->rec, 45).size();
    EXPECT_EQ(Feed(source, sourceSocket, k.message), k.result);
    auto passed = OfType(*s->rec, 45);
    ASSERT_EQ(passed.size(), before + (k.passedOn ? 1 : 0));
    if (k.passedOn) {
      EXPECT_EQ(passed.back(), k.message);
    }
  }
  // Not to the connection it came from.
  EXPECT_TRUE(OfType(*sourceSocket->rec, 45).empty());
  // The stored header waits; the one in use keeps first block 7.
  EXPECT_EQ(spdata_desc(data)->ref_block, 7u);  // the current one stays
  (void)other;
}

}  // namespace
}  // namespace qeb::engine::test
