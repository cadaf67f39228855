// Two and three hosts on 127.0.0.1 driven cycle by cycle on a settable
// clock: handshake bytes, delivery, fragments, closing, the receive rules,
// slots, relay and STUN connects, and the faults mended in the host.
#include <optional>
#include "base/diag.h"
#include <gtest/gtest.h>

#include <algorithm>

#include "stream/rudp/rudp_host.h"
#include "stream/rudp/rudp_test_util.h"
#include "common/diag_capture.h"
#include "stream/sys/ns_helper.h"

using qeb::test::StartDiag;
using qeb::test::TakeDiag;

using namespace qeb::rudp;
using namespace qeb::rudp::test;

namespace {

std::string HexOf(const std::vector<std::uint8_t>& v) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}
std::string HexOf(const std::string& text) { return HexOf(Hex(text)); }
std::string Be32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}
std::string Be16(std::uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

// The four address bytes as they travel (network order).
std::string AddrHex(const ENetPlusAddress& a) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a.host);
  return HexOf(std::vector<std::uint8_t>(b, b + 4));
}

int UsedSlots(ENetPlusHost& h) { return h.usedSlots(); }

// Commands of the captured datagrams.
std::vector<std::vector<std::uint8_t>> CommandsOf(const std::vector<SentDatagram>& ds,
                                                  std::uint8_t number) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& d : ds) {
    DatagramView v;
    if (!ParseDatagram(d.bytes.data(), d.bytes.size(), &v)) continue;
    for (const auto& c : v.commands) {
      if (c.number == number) out.emplace_back(c.data, c.data + c.length);
    }
  }
  return out;
}

struct Pair : ::testing::Test {
  FakeClock clock;
  Capture capA, capB;
  std::unique_ptr<ENetPlusHost> a, b;
  ENetPlusPeer* pa = nullptr;  // A's side of the connection
  ENetPlusPeer* pb = nullptr;  // B's side
  std::uint32_t ga = 0, gb = 0;

  void SetUp() override { MakeHosts(8, 8); }

  void MakeHosts(int peersA, int peersB) {
    HostOptions o;
    o.now = [this] { return clock.now.load(); };
    o.random = [] { return 0x11223344u; };
    o.capture = &capA;
    o.peers = peersA;
    a = MakeHost(o);
    o.random = [] { return 0x55667788u; };
    o.capture = &capB;
    o.peers = peersB;
    b = MakeHost(o);
    ASSERT_TRUE(a && b);
  }

  std::vector<ENetPlusHost*> both() { return {a.get(), b.get()}; }

  bool Connect() {
    ENetPlusConnectMsg m;
    m.kind = ENET_PLUS_CONNECT_NORMAL;
    m.target = b->boundAddress();
    pa = a->connectOut(m, &ga);
    if (!pa) return false;
    return Pump(both(), 200, [&] {
      if (!pb) pb = b->acceptNormal(&gb);
      return pb && pa->stateFor(ga) == ENET_PLUS_PEER_STATE_CONNECTED;
    }, &clock, 1);
  }

  // Everything B's application has received so far.
  std::vector<ENetPlusPacketPtr> Drain(ENetPlusPeer* p, std::uint32_t g) {
    std::vector<ENetPlusPacketPtr> out;
    bool gone = false;
    while (auto pk = p->recvPacket(&gone, g)) out.push_back(pk);
    return out;
  }
};

}  // namespace

TEST_F(Pair, HandshakeBytes) {
  clock.now = 0x00100000;
  ASSERT_TRUE(Connect());
  auto fromA = capA.take();
  auto fromB = capB.take();
  ASSERT_GE(fromA.size(), 2u);
  ASSERT_GE(fromB.size(), 1u);
  const std::uint16_t portA = a->boundAddress().port;
  // A's first datagram: unknown peer id, one command, A's clock, the
  // challenge; CONNECT from slot 0 with sequence 1.
  std::uint32_t t1 = qeb::rudp::GetBE32(fromA[0].bytes.data() + 4);
  EXPECT_EQ(HexOf(fromA[0].bytes),
            HexOf("FFFF 00 01" + Be32(t1) + "11223344"
                  "02 FF 01 00 0000002C 00000001"
                  "0000 1405 00000000 00000002 0000000000000000 00001388 00000002 00000002"));
  // B's answer: addressed to A's slot 0, the ACK of the CONNECT (sequence 1
  // and A's sent time) and the VERIFY from B's slot 0 naming A's address.
  std::uint32_t t2 = qeb::rudp::GetBE32(fromB[0].bytes.data() + 4);
  EXPECT_EQ(HexOf(fromB[0].bytes),
            HexOf("0000 00 02" + Be32(t2) + "11223344"
                  "01 FF 00 00 00000014 00000000 00000001" + Be32(t1) +
                  "03 FF 01 00 00000032 00000001"
                  "0000 1405 00000000 00000002 0000000000000000 00001388 00000002 00000002"
                  "7F000001" + Be16(portA)));
  // A acknowledges the VERIFY.
  std::uint32_t t3 = qeb::rudp::GetBE32(fromA[1].bytes.data() + 4);
  EXPECT_EQ(HexOf(fromA[1].bytes),
            HexOf("0000 00 01" + Be32(t3) + "11223344"
                  "01 FF 00 00 00000014 00000000 00000001" + Be32(t2)));
  EXPECT_EQ(pa->externalAddress.port, portA);
  EXPECT_EQ(pb->address, a->boundAddress());
}

TEST_F(Pair, DeliversInOrderAcrossFragmentSizes) {
  ASSERT_TRUE(Connect());
  capA.take();
  const std::uint32_t sizes[] = {1, 1256, 1257, 1300, 3000, 65521, 2, 65537};
  std::uint32_t seed = 0;
  for (auto s : sizes) ASSERT_TRUE(pa->sendPacket(MakePattern(s, seed++), ga));
  std::vector<ENetPlusPacketPtr> got;
  ASSERT_TRUE(Pump(both(), 5000, [&] {
    for (auto& p : Drain(pb, gb)) got.push_back(p);
    return got.size() >= std::size(sizes);
  }, &clock, 1));
  ASSERT_EQ(got.size(), std::size(sizes));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(IsPattern(*got[i], sizes[i], static_cast<std::uint32_t>(i))) << "packet " << i;
  }
  // 1300 bytes: two fragments, 1256 and 44 bytes, offsets 0 and 1256.
  // 3000 bytes: 1256, 1256 and 488.
  auto frags = CommandsOf(capA.take(), ENET_PLUS_PROTOCOL_COMMAND_SEND_FRAGMENT);
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> byTotal;
  for (auto& f : frags) {
    byTotal[GetBE32(&f[24])].push_back(
        {GetBE32(&f[28]), static_cast<std::uint32_t>(f.size() - 32)});
    EXPECT_EQ(GetBE32(&f[4]), f.size());
  }
  using V = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(byTotal[1300], (V{{0, 1256}, {1256, 44}}));
  EXPECT_EQ(byTotal[3000], (V{{0, 1256}, {1256, 1256}, {2512, 488}}));
  EXPECT_EQ(byTotal[65521].size(), 53u);
  // Every byte acknowledged in the end.
  EXPECT_TRUE(Pump(both(), 500, [&] {
    return pa->nInTransit.load() + pa->nInOutgoing.load() == 0 &&
           pa->sentReliableCommands.empty();
  }, &clock, 1));
}

TEST_F(Pair, CloseFromEitherSide) {
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(pa->sendPacket(MakePattern(3000, 7), ga));
  ASSERT_TRUE(Pump(both(), 500, [&] { return pb->receivedCount() == 1; }, &clock, 1));
  ASSERT_TRUE(pa->closePeer(ga));
  // A waits for the ACK of its DISCONNECT and is gone; B delivers what came
  // before, sits in state 64 and ends a second later.
  ASSERT_TRUE(Pump(
      both(), 500, [&] { return pa->stateFor(ga) == ENET_PLUS_PEER_STATE_DISCONNECTED; }, &clock,
      1));
  ASSERT_TRUE(Pump(both(), 50, [&] { return pb->_nState.load() == 64; }, &clock, 1));
  ASSERT_TRUE(Pump(
      both(), 300, [&] { return pb->stateFor(gb) == ENET_PLUS_PEER_STATE_DISCONNECTED; }, &clock,
      10));
  auto got = Drain(pb, gb);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(IsPattern(*got[0], 3000, 7));
  EXPECT_EQ(UsedSlots(*a), 0);
  EXPECT_EQ(UsedSlots(*b), 0);
}

TEST_F(Pair, CloseWhileConnectingResetsAtOnce) {
  ENetPlusConnectMsg m;
  m.target = b->boundAddress();
  pa = a->connectOut(m, &ga);
  ASSERT_TRUE(pa);
  pa->closePeer(ga);
  a->doOneCircle();
  EXPECT_EQ(pa->stateFor(ga), ENET_PLUS_PEER_STATE_DISCONNECTED);
  EXPECT_EQ(UsedSlots(*a), 0);
}

TEST_F(Pair, PacketQueuedWhileConnectingIsDropped) {
  ENetPlusConnectMsg m;
  m.target = b->boundAddress();
  pa = a->connectOut(m, &ga);
  ASSERT_TRUE(pa);
  pa->sendPacket(MakePattern(100, 1), ga);
  ASSERT_TRUE(Pump(both(), 200, [&] {
    if (!pb) pb = b->acceptNormal(&gb);
    return pb && pa->stateFor(ga) == ENET_PLUS_PEER_STATE_CONNECTED;
  }, &clock, 1));
  pa->sendPacket(MakePattern(100, 2), ga);
  std::vector<ENetPlusPacketPtr> got;
  Pump(both(), 40, [&] {
    for (auto& p : Drain(pb, gb)) got.push_back(p);
    return false;
  }, &clock, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(IsPattern(*got[0], 100, 2));
}

TEST_F(Pair, DuplicateConnectMakesOneConnection) {
  // The same CONNECT datagram twice (same address, port, challenge).
  auto dgram = Hex("FFFF 00 01 00000001 CAFEBABE"
                   "02 FF 01 00 0000002C 00000001"
                   "0009 1405 00000000 00000002 0000000000000000 00001388 00000002 00000002");
  b->refreshTime();
  const ENetPlusAddress from = Loopback(40000);
  b->Handle_IncomingCommands(dgram.data(), dgram.size(), from);
  b->Handle_IncomingCommands(dgram.data(), dgram.size(), from);
  EXPECT_EQ(UsedSlots(*b), 1);
  EXPECT_EQ(b->peerAt(0)->_nState.load(), 2u);
  EXPECT_EQ(b->peerAt(0)->outgoingPeerID, 9);
  EXPECT_EQ(b->peerAt(0)->acknowledgements.size(), 1u);
  // Another challenge from the same address is another connection.
  dgram[11] = 0xBF;
  b->Handle_IncomingCommands(dgram.data(), dgram.size(), from);
  EXPECT_EQ(UsedSlots(*b), 2);
}

TEST_F(Pair, NoFreeSlot) {
  MakeHosts(1, 1);
  ASSERT_TRUE(Connect());
  // A has no slot left for a second connection.
  ENetPlusConnectMsg m;
  m.target = b->boundAddress();
  EXPECT_EQ(a->connectOut(m), nullptr);
  // A third host finds B full: its CONNECT is ignored.
  HostOptions o;
  o.now = [this] { return clock.now.load(); };
  auto c = MakeHost(o);
  std::uint32_t gc;
  ENetPlusPeer* pc = c->connectOut(m, &gc);
  ASSERT_TRUE(pc);
  StartDiag();
  Pump({a.get(), b.get(), c.get()}, 30, nullptr, &clock, 1);
  std::string out = TakeDiag();
  EXPECT_NE(out.find("No free peer"), std::string::npos);
  EXPECT_EQ(pc->stateFor(gc), ENET_PLUS_PEER_STATE_CONNECTING);
  EXPECT_EQ(b->acceptNormal(), nullptr);
}

TEST_F(Pair, ReceiveRules) {
  b->refreshTime();
  const ENetPlusAddress from = Loopback(40001);
  // Unknown peer and a SEND_REL first: nothing at all happens.
  auto d1 = Hex("FFFF 00 02 00000001 01020304"
                "06 01 01 00 0000000D 00000001 AA"
                "02 FF 01 00 0000002C 00000001"
                "0000 1405 00000000 00000002 0000000000000000 00001388 00000002 00000002");
  b->Handle_IncomingCommands(d1.data(), d1.size(), from);
  EXPECT_EQ(UsedSlots(*b), 0);
  // CONNECT first, then a command that claims more than is there: the
  // CONNECT counts, the rest is ignored.
  auto d2 = Hex("FFFF 00 02 00000001 01020304"
                "02 FF 01 00 0000002C 00000001"
                "0000 1405 00000000 00000002 0000000000000000 00001388 00000002 00000002"
                "06 01 01 00 000000FF 00000001 AA");
  b->Handle_IncomingCommands(d2.data(), d2.size(), from);
  ASSERT_EQ(UsedSlots(*b), 1);
  ENetPlusPeer* p = b->peerAt(0);
  EXPECT_TRUE(p->incomingCommands.empty());
  // A known peer id with a wrong challenge, or from another address, is
  // ignored; a changed port is followed.
  auto ping = [](const char* challenge) {
    return Hex(std::string("0000 00 01 00000002 ") + challenge + "05 FF 01 00 0000000C 00000001");
  };
  p->acknowledgements.clear();
  auto d3 = ping("01020305");
  b->Handle_IncomingCommands(d3.data(), d3.size(), from);
  EXPECT_TRUE(p->acknowledgements.empty());
  auto d4 = ping("01020304");
  b->Handle_IncomingCommands(d4.data(), d4.size(), Loopback(40002));
  EXPECT_EQ(p->acknowledgements.size(), 1u);
  EXPECT_EQ(p->address.port, 40002);
  b->Handle_IncomingCommands(d4.data(), d4.size(), AddressOf("127.0.0.2", 40002));
  EXPECT_EQ(p->acknowledgements.size(), 1u);
  // Closing states: nothing acknowledged in 16, only DISCONNECT in 32.
  p->acknowledgements.clear();
  p->_nState = ENET_PLUS_PEER_STATE_DISCONNECTING;
  b->Handle_IncomingCommands(d4.data(), d4.size(), Loopback(40002));
  EXPECT_TRUE(p->acknowledgements.empty());
  p->_nState = ENET_PLUS_PEER_STATE_DISCONNECT_ACKING;
  b->Handle_IncomingCommands(d4.data(), d4.size(), Loopback(40002));
  EXPECT_TRUE(p->acknowledgements.empty());
  auto d5 = Hex("0000 00 01 00000003 01020304 04 FF 01 00 0000000C 00000002");
  p->_nState = ENET_PLUS_PEER_STATE_CONNECTED;
  b->Handle_IncomingCommands(d5.data(), d5.size(), Loopback(40002));
  EXPECT_EQ(p->_nState.load(), 32u);
  ASSERT_EQ(p->acknowledgements.size(), 1u);
  EXPECT_EQ(p->acknowledgements.front().command[0], ENET_PLUS_PROTOCOL_COMMAND_DISCONNECT);
}

TEST_F(Pair, AcknowledgementFromTheFutureIsIgnored) {
  ASSERT_TRUE(Connect());
  pa->sendPacket(MakePattern(10, 1), ga);
  a->doOneCircle();
  a->doOneCircle();
  ASSERT_FALSE(pa->sentReliableCommands.empty());
  std::uint32_t seq = pa->sentReliableCommands.front().reliableSequenceNumber;
  std::string hdr = "0000 00 01 " + Be32(clock.now) + "11223344";
  auto ack = Hex(hdr + "01 01 00 00 00000014 00000000" + Be32(seq) + Be32(clock.now + 10));
  a->refreshTime();
  a->Handle_IncomingCommands(ack.data(), ack.size(), b->boundAddress());
  EXPECT_EQ(pa->sentReliableCommands.size(), 1u);
  ack = Hex(hdr + "01 01 00 00 00000014 00000000" + Be32(seq) + Be32(clock.now - 100));
  a->Handle_IncomingCommands(ack.data(), ack.size(), b->boundAddress());
  EXPECT_TRUE(pa->sentReliableCommands.empty());
}

// Fragments that arrive before the ACK of our VERIFY (here: the first one
// is lost) are kept and delivered, not acknowledged and dropped.
TEST_F(Pair, FragmentsBeforeVerifyAckArrive) {
  int acksDropped = 0;
  capA.drop = [&](const SentDatagram& d) {
    DatagramView v;
    ParseDatagram(d.bytes.data(), d.bytes.size(), &v);
    for (auto& c : v.commands) {
      if (c.number == ENET_PLUS_PROTOCOL_COMMAND_ACKNOWLEDGE && c.channel == 0xFF &&
          acksDropped == 0) {
        ++acksDropped;
        return true;
      }
    }
    return false;
  };
  ENetPlusConnectMsg m;
  m.target = b->boundAddress();
  pa = a->connectOut(m, &ga);
  ASSERT_TRUE(Pump(both(), 100, [&] { return acksDropped == 1; }, &clock, 1));
  ASSERT_EQ(pa->stateFor(ga), ENET_PLUS_PEER_STATE_CONNECTED);
  ASSERT_TRUE(pa->sendPacket(MakePattern(3000, 3), ga));
  ENetPlusPeer* slotB = b->peerAt(0);
  ASSERT_TRUE(Pump(both(), 50, [&] { return !slotB->incomingCommands.empty(); }, &clock, 1));
  EXPECT_EQ(slotB->_nState.load(), 2u);  // still waiting for the ACK of VERIFY
  std::vector<ENetPlusPacketPtr> got;
  ASSERT_TRUE(Pump(both(), 500, [&] {
    if (!pb) pb = b->acceptNormal(&gb);
    if (pb) {
      for (auto& p : Drain(pb, gb)) got.push_back(p);
    }
    return !got.empty();
  }, &clock, 10));
  EXPECT_TRUE(IsPattern(*got[0], 3000, 3));
}

TEST_F(Pair, FragmentLimitsAndZeroFill) {
  ASSERT_TRUE(Connect());
  b->refreshTime();
  ENetPlusPeer* p = pb;
  const std::string hdr = "0000 00 01 00000005 11223344";
  auto frag = [&](std::uint32_t start, std::uint32_t count, std::uint32_t number,
                  std::uint32_t total, std::uint32_t offset, const std::string& data) {
    std::uint32_t len = 32 + static_cast<std::uint32_t>(Hex(data).size());
    return Hex(hdr + "08 01 01 00" + Be32(len) + Be32(start + number) + Be32(start) + Be32(count) +
               Be32(number) + Be32(total) + Be32(offset) + data);
  };
  struct Case {
    const char* what;
    std::uint32_t count, total;
  };
  const Case refused[] = {{"total above 65537", 2, 65538}, {"count above 64", 65, 1000},
                          {"huge", 0xFFFFFFFF, 0xFFFFFFFF}};
  for (const auto& c : refused) {
    auto d = frag(1, c.count, 0, c.total, 0, "AABB");
    b->Handle_IncomingCommands(d.data(), d.size(), a->boundAddress());
    EXPECT_TRUE(p->incomingCommands.empty()) << c.what;
  }
  // The largest accepted block is reassembled; bytes that no fragment
  // covered read as zero.
  auto d = frag(1, 1, 0, 65537, 0, "AABBCC");
  b->Handle_IncomingCommands(d.data(), d.size(), a->boundAddress());
  ASSERT_EQ(p->incomingCommands.size(), 1u);
  std::vector<ENetPlusPacketPtr> got;
  Pump({b.get()}, 20, [&] {
    for (auto& x : Drain(pb, gb)) got.push_back(x);
    return !got.empty();
  });
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]->dataLength, 65537u);
  EXPECT_EQ(got[0]->data[0], 0xAA);
  EXPECT_EQ(got[0]->data[2], 0xCC);
  EXPECT_TRUE(std::all_of(got[0]->data.get() + 3, got[0]->data.get() + 65537,
                          [](std::uint8_t x) { return x == 0; }));
}

// A slot given back and claimed again must not carry the old holder's
// traffic.
TEST_F(Pair, ReusedSlotRejectsOldHolder) {
  MakeHosts(1, 1);
  ASSERT_TRUE(Connect());
  ENetPlusPeer* oldPb = pb;
  std::uint32_t oldGb = gb;
  pa->closePeer(ga);
  ASSERT_TRUE(Pump(both(), 300, [&] { return UsedSlots(*a) == 0 && UsedSlots(*b) == 0; },
                   &clock, 10));
  pb = nullptr;
  ASSERT_TRUE(Connect());
  ASSERT_EQ(pb, oldPb);  // the same slot
  EXPECT_NE(gb, oldGb);
  EXPECT_EQ(oldPb->stateFor(oldGb), ENET_PLUS_PEER_STATE_DISCONNECTED);
  EXPECT_EQ(pb->stateFor(gb), ENET_PLUS_PEER_STATE_CONNECTED);
  EXPECT_FALSE(oldPb->sendPacket(MakePattern(10, 1), oldGb));
  EXPECT_FALSE(oldPb->closePeer(oldGb));
  bool gone;
  EXPECT_EQ(oldPb->recvPacket(&gone, oldGb), nullptr);
  Pump(both(), 50, nullptr, &clock, 1);
  EXPECT_EQ(pb->stateFor(gb), ENET_PLUS_PEER_STATE_CONNECTED);
}

// One peer whose sends fail does not keep the others from sending.
TEST_F(Pair, SendErrorOfOnePeerSparesTheOthers) {
  ENetPlusConnectMsg bad;
  bad.target = Loopback(0);  // the kernel refuses port 0
  std::uint32_t gbad;
  ENetPlusPeer* pbad = a->connectOut(bad, &gbad);
  ASSERT_TRUE(pbad);
  StartDiag();
  ASSERT_TRUE(Connect());
  pa->sendPacket(MakePattern(5000, 9), ga);
  std::vector<ENetPlusPacketPtr> got;
  bool ok = Pump(both(), 2000, [&] {
    for (auto& p : Drain(pb, gb)) got.push_back(p);
    return !got.empty();
  }, &clock, 1);
  std::string err = TakeDiag();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(IsPattern(*got[0], 5000, 9));
  EXPECT_NE(err.find("Error sendmsg packets"), std::string::npos);
  EXPECT_EQ(pbad->stateFor(gbad), ENET_PLUS_PEER_STATE_CONNECTING);
}

// A datagram the socket cannot take now is kept and goes out first in the
// next sweep.
TEST_F(Pair, WouldBlockKeepsTheDatagram) {
  ASSERT_TRUE(Connect());
  capA.take();
  {
    std::lock_guard<std::mutex> g(capA.m);
    capA.failures.push_back({b->boundAddress().port, EAGAIN, 1});
  }
  const std::uint32_t rxt = g_nRxtPacket.load();
  pa->sendPacket(MakePattern(700, 4), ga);
  std::vector<ENetPlusPacketPtr> got;
  ASSERT_TRUE(Pump(both(), 200, [&] {
    for (auto& p : Drain(pb, gb)) got.push_back(p);
    return !got.empty();
  }, &clock, 1));
  EXPECT_TRUE(IsPattern(*got[0], 700, 4));
  EXPECT_EQ(capA.failures[0].remaining, 0);
  // Delivered from the kept copy, not by a retransmission after a time-out.
  EXPECT_EQ(g_nRxtPacket.load(), rxt);
}

TEST(RudpHost, ChallengesComeFromTheKernel) {
  std::uint32_t x = ENetPlusDefaultRandom(), y = ENetPlusDefaultRandom(),
                z = ENetPlusDefaultRandom();
  EXPECT_FALSE(x == y && y == z);
}

struct Trio : Pair {
  Capture capC;
  std::unique_ptr<ENetPlusHost> c;
  void SetUp() override {
    Pair::SetUp();
    HostOptions o;
    o.now = [this] { return clock.now.load(); };
    o.capture = &capC;
    c = MakeHost(o);
    ASSERT_TRUE(c);
  }
  std::vector<ENetPlusHost*> all() { return {a.get(), b.get(), c.get()}; }
};

// A reaches C through B: B forwards the request without keeping anything.
TEST_F(Trio, RelayConnect) {
  ENetPlusConnectMsg m;
  m.kind = ENET_PLUS_CONNECT_RELAY;
  m.target = c->boundAddress();
  m.relay = b->boundAddress();
  pa = a->connectOut(m, &ga);
  ASSERT_TRUE(pa);
  ENetPlusPeer* pc = nullptr;
  std::uint32_t gc = 0;
  ASSERT_TRUE(Pump(all(), 300, [&] {
    if (!pc) pc = c->acceptNormal(&gc);
    return pc && pa->stateFor(ga) == ENET_PLUS_PEER_STATE_CONNECTED;
  }, &clock, 1));
  EXPECT_EQ(UsedSlots(*b), 0);
  EXPECT_EQ(UsedSlots(*c), 1);  // the direct CONNECT was a repeat
  auto fromA = capA.take();
  auto fromB = capB.take();
  // A: the request to B alone in its datagram, then CONNECT (mtu big-endian)
  // straight to C.
  ASSERT_GE(fromA.size(), 2u);
  EXPECT_EQ(fromA[0].to, b->boundAddress());
  const std::uint16_t pA = a->boundAddress().port, pB = b->boundAddress().port,
                      pC = c->boundAddress().port;
  std::uint32_t t = GetBE32(fromA[0].bytes.data() + 4);
  const std::string body =
      "0000 0514 00000000 00000002 0000000000000000 00001388 00000002 00000002";
  EXPECT_EQ(HexOf(fromA[0].bytes),
            HexOf("FFFF 00 01" + Be32(t) + "11223344"
                  "0C FF 00 00 0000003E 00000001" + body + "7F000001" + Be16(pB) +
                  "00000000 0000 7F000001" + Be16(pC)));
  auto connects = CommandsOf({fromA[1]}, ENET_PLUS_PROTOCOL_COMMAND_CONNECT);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(fromA[1].to, c->boundAddress());
  EXPECT_EQ(HexOf(connects[0]), HexOf("02 FF 01 00 0000002C 00000002" + body));
  // B: the same header, RELAY_CONNECT with A's address as B saw it.
  ASSERT_EQ(fromB.size(), 1u);
  EXPECT_EQ(fromB[0].to, c->boundAddress());
  EXPECT_EQ(HexOf(fromB[0].bytes),
            HexOf("FFFF 00 01" + Be32(t) + "11223344"
                  "0B FF 00 00 0000003E 00000001" + body + "7F000001" + Be16(pB) +
                  "7F000001" + Be16(pA) + "7F000001" + Be16(pC)));
  // Data flows both ways.
  pa->sendPacket(MakePattern(3000, 1), ga);
  pc->sendPacket(MakePattern(2000, 2), gc);
  std::vector<ENetPlusPacketPtr> atC, atA;
  ASSERT_TRUE(Pump(all(), 500, [&] {
    for (auto& p : Drain(pc, gc)) atC.push_back(p);
    for (auto& p : Drain(pa, ga)) atA.push_back(p);
    return !atC.empty() && !atA.empty();
  }, &clock, 1));
  EXPECT_TRUE(IsPattern(*atC[0], 3000, 1));
  EXPECT_TRUE(IsPattern(*atA[0], 2000, 2));
}

TEST_F(Trio, RelayRefusesForbiddenAddresses) {
  b->refreshTime();
  c->refreshTime();
  const std::string pB = Be16(b->boundAddress().port);
  const std::string body =
      "0000 0514 00000000 00000002 0000000000000000 00001388 00000002 00000002";
  auto fw = [&](const std::string& target) {
    return Hex("FFFF 00 01 00000001 01020304 0C FF 00 00 0000003E 00000001" + body + "7F000001" +
               pB + "00000000 0000" + target);
  };
  const char* targets[] = {"00000000 0F00", "00010203 0F00", "E0000001 0F00", "EFFFFFFA 076C",
                           "FFFFFFFF 0F00", "7F000001 0000"};
  for (const char* t : targets) {
    auto d = fw(t);
    b->Handle_IncomingCommands(d.data(), d.size(), a->boundAddress());
    EXPECT_TRUE(capB.take().empty()) << t;
  }
  // A forwarded request naming a requester in 0.0.0.0/8, or one shorter than
  // 62 bytes, is not accepted.
  auto relayed = [&](const std::string& requester, std::uint32_t len) {
    auto d = Hex("FFFF 00 01 00000001 01020304 0B FF 00 00" + Be32(len) + "00000001" + body +
                 "7F000001" + pB + requester + "7F000001" + Be16(c->boundAddress().port));
    d.resize(12 + len);
    return d;
  };
  auto d1 = relayed("00000000 1234", 62);
  c->Handle_IncomingCommands(d1.data(), d1.size(), b->boundAddress());
  EXPECT_EQ(UsedSlots(*c), 0);
  auto d2 = relayed("7F000001 1234", 61);
  c->Handle_IncomingCommands(d2.data(), d2.size(), b->boundAddress());
  EXPECT_EQ(UsedSlots(*c), 0);
  auto d3 = relayed("7F000001 1234", 62);
  c->Handle_IncomingCommands(d3.data(), d3.size(), b->boundAddress());
  ASSERT_EQ(UsedSlots(*c), 1);
  EXPECT_EQ(c->peerAt(0)->address, Loopback(0x1234));
}

// The relay forwards only where the address rule allows, for a host bound
// to loopback and for one bound to every address. Nothing leaves the test:
// every datagram the relay hands to the socket is captured and swallowed.
TEST(RudpRelay, ForwardsOnlyToAllowedTargets) {
  FakeClock clock;
  const std::string body =
      "0000 0514 00000000 00000002 0000000000000000 00001388 00000002 00000002";
  struct Target {
    const char* addr;
    std::uint16_t port;
    bool onLoopbackHost;
    bool onAnyHost;
  };
  const Target targets[] = {
      {"8.8.8.8", 53, true, true},             // public
      {"192.168.1.1", 53, true, true},         // private, on our own subnet
      {"192.168.1.255", 53, false, false},     // that subnet's broadcast
      {"10.0.0.138", 53, false, false},        // private elsewhere
      {"172.16.9.9", 53, false, false},        // private elsewhere
      {"169.254.169.254", 53, false, false},   // link-local
      {"127.0.0.1", 4000, true, false},        // loopback
      {"224.0.0.251", 5353, false, false},     // multicast
      {"255.255.255.255", 53, false, false},   // broadcast
      {"0.0.0.1", 53, false, false},           // 0/8
      {"198.51.100.1", 53, false, false},      // documentation
      {"8.8.8.8", 0, false, false},            // port 0
  };
  for (bool loopbackHost : {true, false}) {
    Capture cap;
    cap.drop = [](const SentDatagram&) { return true; };
    HostOptions o;
    o.now = [&clock] { return clock.now.load(); };
    o.capture = &cap;
    o.bindHost = loopbackHost ? 0x0100007F : 0;
    o.localSubnets = {{AddressOf("192.168.1.20", 0).host, AddressOf("255.255.255.0", 0).host}};
    auto relay = MakeHost(o);
    ASSERT_TRUE(relay);
    relay->refreshTime();
    for (const Target& t : targets) {
      const ENetPlusAddress to = AddressOf(t.addr, t.port);
      auto d = Hex("FFFF 00 01 00000001 01020304 0C FF 00 00 0000003E 00000001" + body +
                   "08080404 0FA0 00000000 0000" + AddrHex(to) + Be16(t.port));
      relay->Handle_IncomingCommands(d.data(), d.size(), AddressOf("8.8.4.4", 4000));
      auto sent = cap.take();
      const bool expected = loopbackHost ? t.onLoopbackHost : t.onAnyHost;
      ASSERT_EQ(sent.size(), expected ? 1u : 0u) << t.addr << ":" << t.port << " loopback host "
                                                 << loopbackHost;
      if (expected) {
        EXPECT_EQ(sent[0].to, to);
        // The forwarded request names the requester as the relay saw it.
        auto fw = CommandsOf(sent, ENET_PLUS_PROTOCOL_COMMAND_RELAY_CONNECT);
        ASSERT_EQ(fw.size(), 1u);
        EXPECT_EQ(HexOf(std::vector<std::uint8_t>(fw[0].begin() + 50, fw[0].begin() + 56)),
                  HexOf("08080404 0FA0"));
      }
    }
  }
}

// A RELAY_CONNECT is answered only when it comes from the relay it names: a
// request sent straight to the host must not make it send VERIFY datagrams
// to the third address inside it.
TEST(RudpRelay, DirectRelayConnectSendsNothingToTheThirdAddress) {
  FakeClock clock;
  Capture cap;
  cap.drop = [](const SentDatagram&) { return true; };
  HostOptions o;
  o.now = [&clock] { return clock.now.load(); };
  o.capture = &cap;
  auto host = MakeHost(o);
  ASSERT_TRUE(host);
  const std::string body =
      "0000 0514 00000000 00000002 0000000000000000 00001388 00000002 00000002";
  const ENetPlusAddress relay = Loopback(5001), attacker = Loopback(5002);
  const std::string third = "7F000009 1E61";  // 127.0.0.9:7777
  auto request = [&](std::uint32_t challenge) {
    return Hex("FFFF 00 01 00000001" + Be32(challenge) + "0B FF 01 00 0000003E 00000001" + body +
               "7F000001" + Be16(relay.port) + third + "7F000001" +
               Be16(host->boundAddress().port));
  };
  for (std::uint32_t i = 0; i < 20; ++i) {
    auto d = request(0x1000 + i);
    host->Handle_IncomingCommands(d.data(), d.size(), attacker);
  }
  Pump({host.get()}, 400, nullptr, &clock, 100);  // 40 s of retransmission time
  EXPECT_EQ(UsedSlots(*host), 0);
  EXPECT_TRUE(cap.take().empty());
  // The same request through the relay it names is answered: one VERIFY
  // to the requester.
  auto d = request(0x2000);
  host->Handle_IncomingCommands(d.data(), d.size(), relay);
  EXPECT_EQ(UsedSlots(*host), 1);
  Pump({host.get()}, 2, nullptr, &clock, 1);
  auto sent = cap.take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].to, AddressOf("127.0.0.9", 7777));
  EXPECT_EQ(CommandsOf(sent, ENET_PLUS_PROTOCOL_COMMAND_VERIFY_CONNECT).size(), 1u);
}

TEST_F(Pair, LoopbackIsForeignToAHostOnAnotherAddress) {
  // A host bound to 0.0.0.0 neither forwards to nor accepts from 127/8.
  HostOptions o;
  o.now = [this] { return clock.now.load(); };
  o.bindHost = 0;
  Capture cap;
  o.capture = &cap;
  auto any = MakeHost(o);
  ASSERT_TRUE(any);
  any->refreshTime();
  const std::string body =
      "0000 0514 00000000 00000002 0000000000000000 00001388 00000002 00000002";
  auto d = Hex("FFFF 00 01 00000001 01020304 0C FF 00 00 0000003E 00000001" + body +
               "7F000001 1000 00000000 0000 7F000001 1001");
  any->Handle_IncomingCommands(d.data(), d.size(), AddressOf("10.0.0.1", 5000));
  EXPECT_TRUE(cap.take().empty());
}

TEST(RudpHost, AnswersFromTheAddressItWasReachedOn) {
  // Hosts bound to every address, as the peer listener is. A peer that
  // reaches such a host on one of its other addresses (a second interface,
  // or a loopback address such as Debian's 127.0.1.1 for the host's name)
  // takes datagrams only from that address: the answer must come from
  // there, not from wherever the kernel would route it.
  QEB_RUN_IN_NAMESPACE();
  FakeClock clock;
  HostOptions o;
  o.now = [&clock] { return clock.now.load(); };
  o.bindHost = 0;
  auto a = MakeHost(o);
  auto b = MakeHost(o);
  ASSERT_TRUE(a && b);
  for (const char* address : {"127.0.1.1", "127.0.0.1", "127.3.2.1"}) {
    SCOPED_TRACE(address);
    ENetPlusConnectMsg m;
    m.kind = ENET_PLUS_CONNECT_NORMAL;
    m.target = AddressOf(address, b->boundAddress().port);
    std::uint32_t ga = 0, gb = 0;
    ENetPlusPeer* pa = a->connectOut(m, &ga);
    ASSERT_TRUE(pa);
    ENetPlusPeer* pb = nullptr;
    ASSERT_TRUE(Pump({a.get(), b.get()}, 200, [&] {
      if (!pb) pb = b->acceptNormal(&gb);
      return pb && pa->stateFor(ga) == ENET_PLUS_PEER_STATE_CONNECTED;
    }, &clock, 1));
    EXPECT_EQ(pa->remoteAddress(), m.target);
    // Data goes both ways on the connection.
    pa->sendPacket(MakePattern(2000, 1), ga);
    pb->sendPacket(MakePattern(1500, 2), gb);
    bool atA = false, atB = false;
    bool gone = false;
    ASSERT_TRUE(Pump({a.get(), b.get()}, 500, [&] {
      if (auto p = pb->recvPacket(&gone, gb)) atB = IsPattern(*p, 2000, 1);
      if (auto p = pa->recvPacket(&gone, ga)) atA = IsPattern(*p, 1500, 2);
      return atA && atB;
    }, &clock, 1));
    pa->closePeer(ga);
    pb->closePeer(gb);
    Pump({a.get(), b.get()}, 50, nullptr, &clock, 100);
  }
}

TEST_F(Pair, StunAnnouncement) {
  ENetPlusConnectMsg m;
  m.kind = ENET_PLUS_CONNECT_STUN;
  m.target = b->boundAddress();
  pa = a->connectOut(m, &ga);
  ASSERT_TRUE(pa);
  ENetPlusAddress from;
  ASSERT_TRUE(Pump(both(), 100, [&] { return b->acceptStun(&from); }, &clock, 1));
  EXPECT_EQ(from, a->boundAddress());
  // The announced slot is given back at hand-over.
  Pump(both(), 2, nullptr, &clock, 1);
  EXPECT_EQ(UsedSlots(*b), 0);
  auto stun = CommandsOf(capA.take(), ENET_PLUS_PROTOCOL_COMMAND_STUN_CONNECT);
  ASSERT_FALSE(stun.empty());
  EXPECT_EQ(HexOf(stun[0]),
            HexOf("07 FF 01 00 0000002C 00000001"
                  "0000 1405 00000000 00000002 0000000000000000 00001388 00000002 00000002"));
  // Nothing acknowledges the announcement here, so the announcer gives up
  // on its own; an ACK would end it at once.
  EXPECT_EQ(pa->stateFor(ga), ENET_PLUS_PEER_STATE_CONNECTING);
  auto ack = Hex("0000 00 01" + Be32(clock.now) + "11223344"
                 "01 FF 00 00 00000014 00000000 00000001" + Be32(clock.now - 1));
  a->refreshTime();
  a->Handle_IncomingCommands(ack.data(), ack.size(), b->boundAddress());
  EXPECT_EQ(pa->stateFor(ga), ENET_PLUS_PEER_STATE_DISCONNECTED);
  EXPECT_EQ(UsedSlots(*a), 0);
}

TEST_F(Pair, UnansweredStunGivesUp) {
  ENetPlusConnectMsg m;
  m.kind = ENET_PLUS_CONNECT_STUN;
  m.target = Loopback(b->boundAddress().port);
  b.reset();  // nobody listens
  pa = a->connectOut(m, &ga);
  ASSERT_TRUE(Pump(
      {a.get()}, 2000, [&] { return pa->stateFor(ga) == ENET_PLUS_PEER_STATE_DISCONNECTED; },
      &clock, 200));
}

// Queue budgets: priority × 1500 bytes per refill, computed without signed
// overflow for the default priority; a zero priority holds the queue.
TEST_F(Pair, QueueBudgets) {
  EXPECT_EQ(a->setPriorityNumber(16, 1), -1);
  EXPECT_EQ(a->setPriorityNumber(-1, 1), -1);
  ASSERT_EQ(a->setPriorityNumber(0, 0), 0);
  ENetPlusConnectMsg m;
  m.target = b->boundAddress();
  pa = a->connectOut(m, &ga);
  Pump(both(), 30, nullptr, &clock, 1);
  EXPECT_TRUE(capA.take().empty());
  ASSERT_EQ(a->setPriorityNumber(0, 1), 0);
  ASSERT_TRUE(Pump(both(), 100, [&] {
    if (!pb) pb = b->acceptNormal(&gb);
    return pb && pa->stateFor(ga) == ENET_PLUS_PEER_STATE_CONNECTED;
  }, &clock, 1));
  pa->sendPacket(MakePattern(20000, 5), ga);
  std::vector<ENetPlusPacketPtr> got;
  ASSERT_TRUE(Pump(both(), 2000, [&] {
    for (auto& p : Drain(pb, gb)) got.push_back(p);
    return !got.empty();
  }, &clock, 1));
  EXPECT_TRUE(IsPattern(*got[0], 20000, 5));
}

// A prober closes as soon as its connection is verified, so its DISCONNECT
// may travel in the same datagram as the ACK of the VERIFY, before the
// accepting side has handed the connection to its application. Either way
// the DISCONNECT is acknowledged and both slots end without retransmission,
// also for a second prober from the same address and port.
TEST_F(Pair, CloseRightAfterVerifyIsAcknowledged) {
  for (bool sameDatagram : {false, true}) {
    SCOPED_TRACE(sameDatagram ? "close with the ACK of the VERIFY" : "close after it");
    MakeHosts(8, 8);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ENetPlusConnectMsg m;
      m.kind = ENET_PLUS_CONNECT_NORMAL;
      m.target = b->boundAddress();
      pa = a->connectOut(m, &ga);
      ASSERT_NE(pa, nullptr);
      bool closed = false;
      // The close is queued as soon as A has seen the VERIFY, before its
      // next cycle sends the acknowledgement, or a few cycles of A later.
      ASSERT_TRUE(Pump(both(), 200, [&] {
        while (b->acceptNormal() != nullptr) {
        }
        if (!closed && pa->stateFor(ga) == ENET_PLUS_PEER_STATE_CONNECTED) {
          if (!sameDatagram) Pump({a.get()}, 3, nullptr, &clock, 1);
          closed = pa->closePeer(ga);
        }
        return closed;
      }, &clock, 1));
      capA.take();
      // Well before the first retransmission of the DISCONNECT.
      ASSERT_TRUE(Pump(both(), 1200, [&] {
        while (b->acceptNormal() != nullptr) {
        }
        return pa->stateFor(ga) == ENET_PLUS_PEER_STATE_DISCONNECTED;
      }, &clock, 1));
      EXPECT_EQ(CommandsOf(capA.take(), ENET_PLUS_PROTOCOL_COMMAND_DISCONNECT).size(), 1u);
      EXPECT_TRUE(Pump(both(), 200, [&] { return UsedSlots(*a) == 0 && UsedSlots(*b) == 0; },
                       &clock, 10));
    }
  }
}
