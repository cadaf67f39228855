// A stream record driven in the originator role (nothing in this system
// runs as one): its health over the newest generated blocks, the health in
// the reports it sends, its registration with the broker carrying the
// stream's description, and the two values of the broker's acceptance.
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "stream/engine/message.h"
#include "stream/engine/protocol_v1.h"

namespace qeb::engine::test {
namespace {

namespace v2m = qeb::engine::v2;

constexpr std::uint32_t kStream = 0x1101;
constexpr std::uint32_t kBlockSize = 6000;
constexpr std::uint16_t kWindow = 16;

class OriginatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spchannel_init_sc(&global, "0", "", "", 0, nullptr, nullptr, 0);
    spchannel_setaffiliateid(&global, 1200);
    spchannel_schedule_sc_init(&global, "0", 4000, 9000, 0, 0, nullptr);
    data = &global.streams[0];
    data->streamId = kStream;
    data->role = SPEER_ROLE_ORIGINATOR;
  }
  void TearDown() override { spdata_init_sc(data, &global); }

  static sphman_desc Desc() {
    sphman_desc d;
    d.stream_type = 7;
    d.bit_rate = 20000;
    d.block_size = kBlockSize;
    d.block_duration = 100;
    d.seq = 1;
    d.window_size = kWindow;
    d.ref_block = 5000;
    return d;
  }
  void Adopt() { ASSERT_EQ(spdata_adopt_header(data, Desc(), Bytes{'A', 'S', 'F'}), 0); }
  // Blocks from the window's start on, by size; -1 leaves the slot empty.
  void Generate(const std::vector<int>& sizes) {
    const std::uint32_t s = data->window.start_block;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (sizes[i] < 0) continue;
      Bytes payload(static_cast<std::size_t>(sizes[i]), 0x5A);
      spbuf_first_piece head;
      head.block = s + static_cast<std::uint32_t>(i);
      head.size = static_cast<std::uint32_t>(sizes[i]);
      ASSERT_EQ(spbuf_put_first(data->window, head, payload.data(), payload.size()),
                spbuf_piece::completed);
    }
    data->nextGenBlock = s + static_cast<std::uint32_t>(sizes.size());
  }
  speer_tag* Connection(std::uint32_t kind = SPEER_KIND_OUTGOING) {
    auto* s = new FakeSocket();
    peerAddr p = MakePeer(0x41, 0x0A000101, 4000, 0, 0, 0x8040);
    speer_tag* t = speer_new(s, &p, kind);
    t->protocolFlag = 1;
    conns.push_back(t);
    return t;
  }
  static FakeSocket* SocketOf(speer_tag* t) { return static_cast<FakeSocket*>(t->socket); }
  static std::uint32_t Get32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b.at(at)} << 24 | std::uint32_t{b.at(at + 1)} << 16 |
           std::uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
  }

  EngineHarness h;
  speer_global_data global;
  speer_data* data = nullptr;
  std::vector<speer_tag*> conns;  // closed by the test
};

TEST_F(OriginatorTest, HealthOverTheNewestGeneratedBlocks) {
  const int F = static_cast<int>(kBlockSize);
  struct Case {
    const char* name;
    std::vector<int> sizes;  // blocks from the window's start, the newest last
    std::uint32_t range;     // health range
    int health;
  };
  const Case cases[] = {
      {"full blocks", {F, F, F, F, F, F, F, F}, 100, 100},
      {"half blocks", {F / 2, F / 2, F / 2, F / 2}, 100, 50},
      // Four buffered: the count is 4, not the window's 16 slots.
      {"only the buffered count", {-1, -1, -1, -1, F, F, F, F}, 100, 100},
      // A complete block without data weighs 0.
      {"an empty block", {F, 0}, 100, 50},
      // The newest two alone with a range of 2; all eight without.
      {"range of 2", {600, 600, 600, 600, 600, 600, F, F}, 2, 100},
      {"range of 100", {600, 600, 600, 600, 600, 600, F, F}, 100,
       (6 * 600 + 2 * F) * 100 / (8 * F)},
      // Older blocks do not count when the newest ones are missing: the
      // count is the buffered number but the newest slots are empty.
      {"newest missing", {F, F, -1, -1}, 100, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    data->role = SPEER_ROLE_ORIGINATOR;
    EXPECT_EQ(speer_so_health(data), 0) << "no window yet";
    data->tuning.healthRange = k.range;
    Adopt();
    Generate(k.sizes);
    EXPECT_EQ(speer_so_health(data), k.health);
  }
}

// The reports carry the originator health in role 1 and the buffered count
// in role 2: BD_PEER_INFO byte 48, PEER_INFO byte 36 (version 2) and bytes
// 40-43 (version 1).
TEST_F(OriginatorTest, ReportsCarryTheHealthOfTheRole) {
  struct Case {
    const char* name;
    std::int32_t role;
    std::uint8_t broker;  // buffered x 100 / (W x 100 / 112) for a node
    std::uint8_t peer;
  };
  // Eight half blocks buffered of a window of 16.
  const Case cases[] = {
      {"originator", SPEER_ROLE_ORIGINATOR, 50, 50},
      {"receiving node", SPEER_ROLE_NODE, 8 * 100 / (16 * 100 / 112), 8},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    data->streamId = kStream;
    data->role = k.role;
    Adopt();
    Generate(std::vector<int>(8, kBlockSize / 2));

    speer_tag* report = Connection();
    ASSERT_EQ(hook_broker_put_peer_info_v2(report, data, nullptr), 0);
    const auto& sent = SocketOf(report)->rec->sent;
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 52u);
    EXPECT_EQ(sent[0][2], v2m::BD_PEER_INFO);
    EXPECT_EQ(sent[0][48], k.broker);

    EXPECT_EQ(spdata_peer_info(data).health, k.peer);
    speer_tag* v1 = Connection();
    v1->protocolFlag = 0;
    ASSERT_GE(speer_msg_put_peer_info(v1, data), 0);
    ASSERT_EQ(SocketOf(v1)->rec->sent.size(), 1u);
    EXPECT_EQ(Get32(SocketOf(v1)->rec->sent[0], 40), k.peer);
    for (speer_tag* t : conns) speer_close(t, data);
    conns.clear();
  }
}

// The registration: BD_SET_ORIGINATOR of 88 bytes with the stream's
// description at 48-71 (network order) and the affiliate number at 72.
TEST_F(OriginatorTest, RegistrationCarriesTheStreamsDescription) {
  Adopt();
  speer_tag* login = Connection();
  ASSERT_EQ(hook_broker_all_v2(login, data, nullptr), 0);
  const auto& sent = SocketOf(login)->rec->sent;
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& m = sent[0];
  ASSERT_EQ(m.size(), 88u);
  EXPECT_EQ((Bytes{m[0], m[1], m[2], m[3]}), (Bytes{0x00, 0x58, 35, 2}));
  const Bytes info(m.begin() + 48, m.begin() + 72);
  const Bytes want = {0x00, 0x00, 0x00, 0x07,   // stream type
                      0x00, 0x00, 0x4E, 0x20,   // bit rate 20000
                      0x00, 0x00, 0x17, 0x70,   // block size 6000
                      0x00, 0x00, 0x00, 0x64,   // block duration 100
                      0x01, 0x00, 0x00, 0x10,   // sequence 1, flags, window 16
                      0x00, 0x00, 0x13, 0x88};  // reference block 5000
  EXPECT_EQ(info, want);
  EXPECT_EQ(Get32(m, 72), 1200u);
  EXPECT_EQ(Bytes(m.begin() + 76, m.end()), Bytes(12, 0));
  EXPECT_EQ(data->loginSent, 1);
  speer_close(login, data);
  conns.clear();
}

// BD_ACCEPTED's two values are kept by an originator, on the login and on
// the report connection alike; a receiving node keeps none. Either way the
// answer closes the connection.
TEST_F(OriginatorTest, TheBrokersAcceptanceValuesAreKept) {
  struct Case {
    const char* name;
    std::int32_t role;
    bool report;  // the report connection, else the login
    bool withValues;
    std::uint32_t kept[2];
  };
  const Case cases[] = {
      {"originator, login", SPEER_ROLE_ORIGINATOR, false, true, {0x01020304, 0x0A0B0C0D}},
      {"originator, report", SPEER_ROLE_ORIGINATOR, true, true, {0x01020304, 0x0A0B0C0D}},
      {"originator, a 20-byte answer", SPEER_ROLE_ORIGINATOR, false, false, {0, 0}},
      {"receiving node", SPEER_ROLE_NODE, false, true, {0, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spdata_init_sc(data, &global);
    data->streamId = kStream;
    data->role = k.role;
    Adopt();
    speer_tag* t = Connection();
    auto hook = k.report ? hook_broker_put_peer_info_v2 : hook_broker_all_v2;
    ASSERT_EQ(hook(t, data, nullptr), 0);  // connected: registration or report out
    Bytes acc;
    v2m::WriteBdAccepted({k.withValues, 0x01020304, 0x0A0B0C0D}, acc);
    SocketOf(t)->Deliver(acc);
    EXPECT_EQ(hook(t, data, nullptr), SPEER_CLOSED);
    EXPECT_EQ(data->acceptedValues[0], k.kept[0]);
    EXPECT_EQ(data->acceptedValues[1], k.kept[1]);
    for (speer_tag* c : conns) speer_close(c, data);
    conns.clear();
  }
}

}  // namespace
}  // namespace qeb::engine::test
