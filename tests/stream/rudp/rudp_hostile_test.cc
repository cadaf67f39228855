// Hostile senders over real sockets on loopback: a small driver of our own
// crafts datagrams from its own 127.0.0.x address while a legitimate peer
// on 127.0.0.1 connects to the same host and exchanges data, during the
// attack and after it. Memory is read from the allocator's own counter.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QEB_HAVE_ASAN_COUNTER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEB_HAVE_ASAN_COUNTER 1
#endif
#endif
#ifdef QEB_HAVE_ASAN_COUNTER
// From the sanitizer runtime (its header does not ship with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "base/diag.h"
#include "stream/rudp/rudp_host.h"
#include "stream/rudp/rudp_test_util.h"

using namespace qeb::rudp;
using namespace qeb::rudp::test;

namespace {

// Bytes the program has allocated and not freed.
std::size_t LiveHeapBytes() {
#ifdef QEB_HAVE_ASAN_COUNTER
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The attacker: a plain UDP socket on its own loopback address.
class RawSender {
 public:
  explicit RawSender(const char* dotted) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sa.sin_addr);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawSender() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void send(const ENetPlusAddress& to, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(ntohl(to.host) >> 24, 127u);  // loopback only, always
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = to.host;
    sa.sin_port = htons(to.port);
    sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
           sizeof sa);
  }

  // Every datagram waiting on the socket.
  std::vector<std::vector<std::uint8_t>> drain() {
    std::vector<std::vector<std::uint8_t>> out;
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, buf + n);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

std::vector<std::uint8_t> Datagram(std::uint16_t peerId, std::uint32_t challenge,
                                   const std::uint8_t* command, std::size_t commandSize,
                                   const std::vector<std::uint8_t>& data = {}) {
  std::vector<std::uint8_t> d(ENET_PLUS_HEADER_SIZE + commandSize + data.size());
  DatagramHeader h;
  h.peerId = peerId;
  h.commandCount = 1;
  h.sentTime = 1;
  h.challenge = challenge;
  WriteDatagramHeader(d.data(), h);
  std::memcpy(d.data() + ENET_PLUS_HEADER_SIZE, command, commandSize);
  if (!data.empty()) {
    std::memcpy(d.data() + ENET_PLUS_HEADER_SIZE + commandSize, data.data(), data.size());
  }
  return d;
}

std::vector<std::uint8_t> ConnectDatagram(std::uint32_t challenge) {
  std::uint8_t cmd[ENET_PLUS_MAX_COMMAND_SIZE];
  std::size_t n = BuildConnect(cmd, ENET_PLUS_PROTOCOL_COMMAND_CONNECT, 0, false);
  PutBE32(cmd + 8, 1);
  return Datagram(ENET_PLUS_PEER_ID_NONE, challenge, cmd, n);
}

// The slot the host gave the attacker, from its VERIFY; -1 when none came.
int SlotFromVerify(const std::vector<std::vector<std::uint8_t>>& datagrams) {
  for (const auto& d : datagrams) {
    DatagramView v;
    if (!ParseDatagram(d.data(), d.size(), &v)) continue;
    for (const auto& c : v.commands) {
      VerifyBody body;
      if (ReadVerify(c, &body)) return body.senderSlot;
    }
  }
  return -1;
}

// The VERIFY the host sent: its sequence and the datagram's sent time,
// what an acknowledgement of it must name.
bool VerifyToAck(const std::vector<std::vector<std::uint8_t>>& datagrams, std::uint32_t* seq,
                 std::uint32_t* sentTime) {
  for (const auto& d : datagrams) {
    DatagramView v;
    if (!ParseDatagram(d.data(), d.size(), &v)) continue;
    for (const auto& c : v.commands) {
      if (c.number == ENET_PLUS_PROTOCOL_COMMAND_VERIFY_CONNECT) {
        *seq = c.sequence;
        *sentTime = v.header.sentTime;
        return true;
      }
    }
  }
  return false;
}

struct Legit {
  std::unique_ptr<ENetPlusHost> host;
  ENetPlusPeer* mine = nullptr;    // the legitimate host's side
  ENetPlusPeer* theirs = nullptr;  // the attacked host's side
  std::uint32_t gMine = 0, gTheirs = 0;
};

class Hostile : public ::testing::Test {
 protected:
  FakeClock clock;
  std::unique_ptr<ENetPlusHost> target;

  void MakeTarget(int peers, const ENetPlusLimits& limits = {}) {
    HostOptions o;
    o.now = [this] { return clock.now.load(); };
    o.peers = peers;
    o.limits = limits;
    target = MakeHost(o);
    ASSERT_TRUE(target);
  }

  void PumpOnce(Legit* l) {
    std::vector<ENetPlusHost*> hosts{target.get()};
    if (l && l->host) hosts.push_back(l->host.get());
    Pump(hosts, 1, nullptr, &clock, 1);
  }

  // A legitimate peer on 127.0.0.1 connects; `between` runs before each
  // cycle (the attack goes on meanwhile).
  bool ConnectLegit(Legit* l, const std::function<void()>& between = nullptr) {
    HostOptions o;
    o.now = [this] { return clock.now.load(); };
    o.random = [] { return 0x600D600Du; };
    l->host = MakeHost(o);
    if (!l->host) return false;
    ENetPlusConnectMsg m;
    m.target = target->boundAddress();
    l->mine = l->host->connectOut(m, &l->gMine);
    if (!l->mine) return false;
    for (int i = 0; i < 3000; ++i) {
      if (between) between();
      PumpOnce(l);
      while (ENetPlusPeer* p = target->acceptNormal(&l->gTheirs)) {
        if (p->remoteAddress() == l->host->boundAddress()) l->theirs = p;
      }
      if (l->theirs && l->mine->stateFor(l->gMine) == ENET_PLUS_PEER_STATE_CONNECTED) return true;
    }
    return false;
  }

  // One packet each way, checked byte for byte.
  bool Exchange(Legit* l, std::uint32_t length, std::uint32_t seed,
                const std::function<void()>& between = nullptr) {
    if (!l->mine->sendPacket(MakePattern(length, seed), l->gMine)) return false;
    if (!l->theirs->sendPacket(MakePattern(length, seed + 1), l->gTheirs)) return false;
    bool gotThere = false, gotBack = false;
    for (int i = 0; i < 5000 && !(gotThere && gotBack); ++i) {
      if (between) between();
      PumpOnce(l);
      bool gone = false;
      while (auto p = l->theirs->recvPacket(&gone, l->gTheirs)) {
        gotThere = gotThere || IsPattern(*p, length, seed);
      }
      while (auto p = l->mine->recvPacket(&gone, l->gMine)) {
        gotBack = gotBack || IsPattern(*p, length, seed + 1);
      }
    }
    return gotThere && gotBack;
  }

  int UsedSlots() { return target->usedSlots(); }

  // Inbound handshakes per source address.
  std::map<std::uint32_t, int> HalfOpenByAddress() {
    std::map<std::uint32_t, int> out;
    for (int i = 0; i < target->peerCount(); ++i) {
      const ENetPlusPeerView v = target->viewOf(i);
      if (v.state == ENET_PLUS_PEER_STATE_ACCEPTING) ++out[v.address.host];
    }
    return out;
  }
};

// One CONNECT, then fragments that each open a new 64 KiB set and reliable
// commands that never become deliverable: what the host holds stays within
// the per-peer budget, while a real peer keeps working.
TEST_F(Hostile, ReceiveMemoryStaysWithinTheBudget) {
  MakeTarget(8);
  RawSender attacker("127.0.0.2");
  ASSERT_TRUE(attacker.ok());
  Legit legit;
  ASSERT_TRUE(ConnectLegit(&legit));
  ASSERT_TRUE(Exchange(&legit, 3000, 1));

  const std::uint32_t challenge = 0xBAD0BAD0u;
  attacker.send(target->boundAddress(), ConnectDatagram(challenge));
  int slot = -1;
  for (int i = 0; i < 50 && slot < 0; ++i) {
    PumpOnce(&legit);
    slot = SlotFromVerify(attacker.drain());
  }
  ASSERT_GE(slot, 0);
  const std::size_t before = LiveHeapBytes();
  std::size_t peak = before;
  std::uint32_t peakHeld = 0, peakDelivered = 0;
  auto watch = [&] {
    peak = std::max(peak, LiveHeapBytes());
    const ENetPlusPeerView v = target->viewOf(slot);
    peakHeld = std::max(peakHeld, v.heldBytes);
    peakDelivered = std::max(peakDelivered, v.deliveredBytes);
    attacker.drain();
  };

  // 2000 first fragments of 64 KiB sets, 13 bytes each.
  const std::vector<std::uint8_t> small(13, 0xEE);
  std::uint8_t cmd[ENET_PLUS_MAX_COMMAND_SIZE];
  for (std::uint32_t i = 0; i < 2000; ++i) {
    std::size_t n = BuildSendFragment(cmd, 100 + i * 64, 53, 0, 65537, 0, 13);
    PutBE32(cmd + 8, 100 + i * 64);
    attacker.send(target->boundAddress(),
                  Datagram(static_cast<std::uint16_t>(slot), challenge, cmd, n, small));
    if (i % 20 == 19) {
      PumpOnce(&legit);
      watch();
    }
    if (i == 1000) {
      ASSERT_TRUE(Exchange(&legit, 5000, 3, watch));
    }
  }
  // 20000 reliable commands of 1000 bytes after a gap that never fills.
  const std::vector<std::uint8_t> block(1000, 0xDD);
  for (std::uint32_t i = 0; i < 20000; ++i) {
    std::size_t n = BuildSendReliable(cmd, 1000);
    PutBE32(cmd + 8, 300000 + i);
    attacker.send(target->boundAddress(),
                  Datagram(static_cast<std::uint16_t>(slot), challenge, cmd, n, block));
    if (i % 40 == 39) {
      PumpOnce(&legit);
      watch();
    }
    if (i == 10000) {
      ASSERT_TRUE(Exchange(&legit, 65535, 5, watch));
    }
  }
  // 5000 reliable commands in order: delivered, but nobody can take them
  // before the handshake ends.
  for (std::uint32_t i = 0; i < 5000; ++i) {
    std::size_t n = BuildSendReliable(cmd, 1000);
    PutBE32(cmd + 8, 1 + i);
    attacker.send(target->boundAddress(),
                  Datagram(static_cast<std::uint16_t>(slot), challenge, cmd, n, block));
    if (i % 40 == 39) {
      PumpOnce(&legit);
      watch();
    }
  }
  for (int i = 0; i < 20; ++i) {
    PumpOnce(&legit);
    watch();
  }

  const ENetPlusLimits& lim = target->limits();
  EXPECT_LE(peakHeld, lim.peerReceiveBudget);
  EXPECT_LE(peakDelivered, lim.peerReceiveBudget);
  EXPECT_GT(peakDelivered, 0u);
  // Unbounded, the fragments alone would hold 2000 x 64 KiB = 131 MB.
  EXPECT_LT(peak - before, std::size_t{8} << 20) << "before " << before << " peak " << peak;
  EXPECT_LE(target->viewOf(slot).pendingAcks, ENET_PLUS_MAX_PENDING_ACKS);
  // The real peer still works after the attack.
  EXPECT_TRUE(Exchange(&legit, 20000, 7));
}

// An attacker that finishes the handshake may go past its own budget into
// the pool connected peers share, and no further; a real peer keeps its own
// budget and keeps working with the pool taken.
TEST_F(Hostile, ConnectedSenderStopsAtTheSharedPool) {
  ENetPlusLimits limits;
  limits.sharedReceivePool = 2 << 20;
  MakeTarget(8, limits);
  RawSender attacker("127.0.0.4");
  ASSERT_TRUE(attacker.ok());
  Legit legit;
  ASSERT_TRUE(ConnectLegit(&legit));
  const std::uint32_t challenge = 0xC0FFEE00u;
  attacker.send(target->boundAddress(), ConnectDatagram(challenge));
  int slot = -1;
  std::uint32_t verifySeq = 0, verifyTime = 0;
  for (int i = 0; i < 50 && slot < 0; ++i) {
    PumpOnce(&legit);
    auto got = attacker.drain();
    slot = SlotFromVerify(got);
    if (slot >= 0) {
      ASSERT_TRUE(VerifyToAck(got, &verifySeq, &verifyTime));
    }
  }
  ASSERT_GE(slot, 0);
  std::uint8_t cmd[ENET_PLUS_MAX_COMMAND_SIZE];
  std::size_t n = BuildAck(cmd, ENET_PLUS_CHANNEL_CONTROL, verifySeq, verifyTime);
  attacker.send(target->boundAddress(),
                Datagram(static_cast<std::uint16_t>(slot), challenge, cmd, n));
  for (int i = 0; i < 5; ++i) PumpOnce(&legit);
  ASSERT_EQ(target->viewOf(slot).state, ENET_PLUS_PEER_STATE_CONNECTED);

  std::size_t peakHeld = 0;
  const std::vector<std::uint8_t> block(1000, 0xCC);
  for (std::uint32_t i = 0; i < 6000; ++i) {
    n = BuildSendReliable(cmd, 1000);
    PutBE32(cmd + 8, 5000 + i);  // after a gap that never fills
    attacker.send(target->boundAddress(),
                  Datagram(static_cast<std::uint16_t>(slot), challenge, cmd, n, block));
    if (i % 40 == 39) {
      PumpOnce(&legit);
      attacker.drain();
      const ENetPlusPeerView v = target->viewOf(slot);
      peakHeld =
          std::max(peakHeld, v.heldBytes + v.heldCommands * ENET_PLUS_INCOMING_COMMAND_CHARGE);
    }
    if (i == 3000) {
      ASSERT_TRUE(Exchange(&legit, 30000, 21));
    }
  }
  // It went past its own budget, but not past budget and pool.
  EXPECT_GT(peakHeld, limits.peerReceiveBudget);
  EXPECT_LE(peakHeld, std::size_t{limits.peerReceiveBudget} + limits.sharedReceivePool);
  EXPECT_TRUE(Exchange(&legit, 65535, 23));
}

// The next packet in order is taken even with the budget full, so a real
// sender whose window outran a lost packet is never stalled by the cap.
TEST_F(Hostile, FullBudgetStillTakesTheNextPacketInOrder) {
  MakeTarget(4);
  RawSender sender("127.0.0.3");
  ASSERT_TRUE(sender.ok());
  const std::uint32_t challenge = 0x5EED5EEDu;
  sender.send(target->boundAddress(), ConnectDatagram(challenge));
  int slot = -1;
  for (int i = 0; i < 50 && slot < 0; ++i) {
    PumpOnce(nullptr);
    slot = SlotFromVerify(sender.drain());
  }
  ASSERT_GE(slot, 0);
  std::uint8_t cmd[ENET_PLUS_MAX_COMMAND_SIZE];
  auto rel = [&](std::uint32_t seq, std::uint32_t len) {
    std::size_t n = BuildSendReliable(cmd, len);
    PutBE32(cmd + 8, seq);
    sender.send(target->boundAddress(),
                Datagram(static_cast<std::uint16_t>(slot), challenge, cmd, n,
                         std::vector<std::uint8_t>(len, static_cast<std::uint8_t>(seq))));
    PumpOnce(nullptr);
  };
  // Sequence 1 is "lost"; 2, 3, ... come in, more than the budget holds.
  const std::uint32_t budget = target->limits().peerReceiveBudget;
  const std::uint32_t sent = budget / 1256 + 50;
  for (std::uint32_t seq = 2; seq < 2 + sent; ++seq) rel(seq, 1256);
  const ENetPlusPeerView full = target->viewOf(slot);
  const std::size_t held = full.heldCommands;
  EXPECT_LT(held, sent);
  EXPECT_LE(full.heldBytes + held * ENET_PLUS_INCOMING_COMMAND_CHARGE, budget);
  // The retransmitted first packet gets in and releases what waited.
  rel(1, 1256);
  ENetPlusPeer* peer = target->peerAt(slot);
  for (int i = 0; i < 200 && peer->receivedCount() < held + 1; ++i) PumpOnce(nullptr);
  EXPECT_EQ(peer->receivedCount(), held + 1);
  EXPECT_EQ(target->viewOf(slot).heldBytes, 0u);
}

// CONNECT floods with fresh challenges: one address holds at most its share
// of handshakes, many addresses cannot lock a real peer out (the oldest
// handshake gives way), and the slot table is never exceeded.
TEST_F(Hostile, ConnectFloodsLeaveRoomForARealPeer) {
  MakeTarget(16);
  const std::uint32_t perAddress = target->limits().halfOpenPerAddress;
  std::vector<std::unique_ptr<RawSender>> attackers;
  for (int i = 0; i < 10; ++i) {
    attackers.push_back(std::make_unique<RawSender>(("127.0.0." + std::to_string(10 + i)).c_str()));
    ASSERT_TRUE(attackers.back()->ok());
  }
  std::uint32_t challenge = 0x10000;
  int worstUsed = 0, worstPerAddress = 0;
  auto check = [&] {
    worstUsed = std::max(worstUsed, UsedSlots());
    for (const auto& [addr, n] : HalfOpenByAddress())
      worstPerAddress = std::max(worstPerAddress, n);
  };
  // One address alone: 200 CONNECTs.
  for (int i = 0; i < 200; ++i) {
    attackers[0]->send(target->boundAddress(), ConnectDatagram(challenge++));
    if (i % 10 == 9) {
      PumpOnce(nullptr);
      check();
    }
  }
  EXPECT_EQ(static_cast<std::uint32_t>(UsedSlots()), perAddress);
  // Every address, round after round, with a real peer connecting meanwhile.
  int round = 0;
  auto flood = [&] {
    attackers[round % attackers.size()]->send(target->boundAddress(), ConnectDatagram(challenge++));
    ++round;
    check();
    for (auto& a : attackers) a->drain();
  };
  for (int i = 0; i < 200; ++i) {
    flood();
    PumpOnce(nullptr);
  }
  // A quarter of the table stays for the host's own connections.
  EXPECT_EQ(UsedSlots(), 16 - 4);
  Legit during;
  ASSERT_TRUE(ConnectLegit(&during, flood));
  ASSERT_TRUE(Exchange(&during, 4000, 11, flood));
  for (int i = 0; i < 300; ++i) {
    flood();
    PumpOnce(&during);
  }
  // After the attack (its handshakes still open), a second real peer.
  Legit after;
  ASSERT_TRUE(ConnectLegit(&after));
  EXPECT_TRUE(Exchange(&after, 4000, 13));
  EXPECT_TRUE(Exchange(&during, 2000, 15));
  EXPECT_LE(worstUsed, 16);
  EXPECT_LE(static_cast<std::uint32_t>(worstPerAddress), perAddress);
}

// A STUN_CONNECT datagram (an announcement that takes no VERIFY).
std::vector<std::uint8_t> StunDatagram(std::uint32_t challenge) {
  std::uint8_t cmd[ENET_PLUS_MAX_COMMAND_SIZE];
  std::size_t n = BuildConnect(cmd, ENET_PLUS_PROTOCOL_COMMAND_STUN_CONNECT, 0, false);
  PutBE32(cmd + 8, 1);
  return Datagram(ENET_PLUS_PEER_ID_NONE, challenge, cmd, n);
}

// Completed handshakes count against an address like open ones, inbound
// connects leave slots for the host's own outgoing connections, refusals
// are logged once a second, and STUN announcements are not hoarded.
TEST_F(Hostile, EverySlotStateCountsPerAddressAndOutgoingKeepsItsReserve) {
  MakeTarget(16);
  const std::uint32_t perAddress = target->limits().slotsPerAddress;
  RawSender attacker("127.0.0.4");
  ASSERT_TRUE(attacker.ok());
  auto FromAttacker = [&] {
    int n = 0;
    for (int i = 0; i < target->peerCount(); ++i) {
      n += target->viewOf(i).address.host == AddressOf("127.0.0.4", 0).host;
    }
    return n;
  };
  // Twelve handshakes, each one answered: every one becomes a connection.
  int completed = 0;
  for (std::uint32_t k = 0; k < 12; ++k) {
    const std::uint32_t challenge = 0xA0000000u + k;
    attacker.send(target->boundAddress(), ConnectDatagram(challenge));
    int slot = -1;
    std::uint32_t seq = 0, sent = 0;
    for (int i = 0; i < 20 && slot < 0; ++i) {
      PumpOnce(nullptr);
      auto got = attacker.drain();
      slot = SlotFromVerify(got);
      if (slot >= 0) {
        ASSERT_TRUE(VerifyToAck(got, &seq, &sent));
      }
    }
    if (slot < 0) continue;
    std::uint8_t cmd[ENET_PLUS_MAX_COMMAND_SIZE];
    std::size_t n = BuildAck(cmd, ENET_PLUS_CHANNEL_CONTROL, seq, sent);
    attacker.send(target->boundAddress(),
                  Datagram(static_cast<std::uint16_t>(slot), challenge, cmd, n));
    for (int i = 0; i < 3; ++i) PumpOnce(nullptr);
    while (target->acceptNormal(nullptr) != nullptr) {
    }
    completed += target->viewOf(slot).state == ENET_PLUS_PEER_STATE_CONNECTED;
  }
  EXPECT_EQ(static_cast<std::uint32_t>(completed), perAddress);
  EXPECT_EQ(static_cast<std::uint32_t>(FromAttacker()), perAddress);

  // Open handshakes from many addresses take what inbound may take...
  std::vector<std::unique_ptr<RawSender>> others;
  for (int i = 0; i < 12; ++i) {
    others.push_back(std::make_unique<RawSender>(("127.0.0." + std::to_string(40 + i)).c_str()));
    ASSERT_TRUE(others.back()->ok());
  }
  std::uint32_t challenge = 0xB0000000u;
  auto Flood = [&] {
    for (int round = 0; round < 20; ++round) {
      for (auto& o : others) o->send(target->boundAddress(), ConnectDatagram(challenge++));
      PumpOnce(nullptr);
      for (auto& o : others) o->drain();
    }
  };
  Flood();
  EXPECT_EQ(UsedSlots(), 16 - 4);
  // ...and the host's own connects still find a slot.
  for (int i = 0; i < 4; ++i) {
    ENetPlusConnectMsg m;
    m.target = AddressOf("127.0.0.99", 4000);
    EXPECT_NE(target->connectOut(m, nullptr), nullptr) << i;
  }
  // With nothing left, 240 refusals within a fraction of a second: one
  // line, not 240.
  qeb::diag::Capture log;
  Flood();
  std::string text = log.Text();
  std::size_t lines = 0;
  for (std::size_t at = text.find("No free peer"); at != std::string::npos;
       at = text.find("No free peer", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);
}

TEST_F(Hostile, StunAnnouncementsWaitingAreBounded) {
  MakeTarget(16);
  std::vector<std::unique_ptr<RawSender>> senders;
  for (int i = 0; i < 8; ++i) {
    senders.push_back(std::make_unique<RawSender>(("127.0.0." + std::to_string(60 + i)).c_str()));
    ASSERT_TRUE(senders.back()->ok());
  }
  std::uint32_t challenge = 0xC0000000u;
  for (int round = 0; round < 60; ++round) {
    for (auto& s : senders) s->send(target->boundAddress(), StunDatagram(challenge++));
    PumpOnce(nullptr);
  }
  EXPECT_EQ(target->stunAcceptWaiting(), ENET_PLUS_STUN_ACCEPT_MAX);
  // The newest are the ones kept; their slots went back at once.
  EXPECT_EQ(UsedSlots(), 0);
  ENetPlusAddress from;
  EXPECT_TRUE(target->acceptStun(&from));
}

}  // namespace
