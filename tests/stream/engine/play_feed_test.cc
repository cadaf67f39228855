// The play feed over a window built from a short string and a play port
// that records every call: the start rule, header first, three blocks a
// cycle, a full queue, holes, empty blocks, header changes, the listener
// and the player list.
#include "stream/engine/play_feed.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "stream/engine/engine_internal.h"
#include "stream/engine/recording_port.h"
#include "stream/engine/window_builders.h"
#include "stream/playport/play_port_server.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using feedtest::RecordingPort;

constexpr std::uint32_t kBd = 40;
constexpr std::uint32_t kBlockSize = 16;
constexpr std::uint64_t kWindowTime = 4000000040ull;

const Bytes kHeader1 = {'H', '1', 0xA1, 0xDC};
const Bytes kHeader2 = {'H', '2', 0xFF};

std::unique_ptr<sphman_header> Header(std::uint8_t seq, std::uint32_t ref, const Bytes& bytes,
                                      bool vouched = true) {
  auto h = std::make_unique<sphman_header>();
  h->vouched = vouched;
  h->desc.seq = seq;
  h->desc.ref_block = ref;
  h->desc.block_duration = kBd;
  h->desc.window_size = 8;
  h->desc.block_size = kBlockSize;
  h->data = bytes;
  return h;
}

// What each queued write was: "H1"/"H2" for a header, else the block number
// (payloads are filled with the block's low byte).
std::vector<std::string> Shown(const RecordingPort& port) {
  std::vector<std::string> out;
  for (const auto& w : port.writes) {
    if (w.bytes.size() >= 2 && w.bytes[0] == 'H') {
      out.push_back(std::string("H") + static_cast<char>(w.bytes[1]));
    } else {
      out.push_back(std::to_string(w.bytes.empty() ? -1 : w.bytes[0]));
    }
  }
  return out;
}

class PlayFeedTest : public ::testing::Test {
 protected:
  void SetUp() override { queue_init(&players); }
  void TearDown() override {
    stream.port = &port;
    sply_end_players(stream, SPLY_TYPE_LISTENER);
  }

  // A window from the string (see window_builders.h), starting at `start`,
  // with header 1 (first block `ref`) current.
  void Build(const std::string& slots, std::uint32_t start, std::uint32_t ref = 0) {
    window = wintest::MakeWindow(slots, start, kBd, kBlockSize);
    window.time64 = kWindowTime;
    std::unique_ptr<sphman_header> h = Header(1, ref, kHeader1);
    std::uint32_t index = 0;
    ASSERT_EQ(sphman_insert_header(ring, h, &index), 0);
    ASSERT_TRUE(sphman_use_slot(ring, index));
    View();
  }
  void View() {
    stream.window = &window;
    stream.headers = &ring;
    stream.port = &port;
    stream.handle = reinterpret_cast<CDLibPlayHandle*>(&handleToken);
    stream.players = &players;
  }
  void AddHeader(std::uint8_t seq, std::uint32_t ref, bool vouched = true) {
    std::unique_ptr<sphman_header> h = Header(seq, ref, kHeader2, vouched);
    ASSERT_EQ(sphman_insert_header(ring, h), 0);
  }
  // Blocks from `from` on name header `seq`.
  void MarkSeq(std::uint32_t from, std::uint8_t seq) {
    for (auto& e : window.entries) {
      if (e.block >= from) e.seq = seq;
    }
  }
  void Slide(std::uint32_t n) {
    std::string slots;
    for (std::uint32_t o = 0; o < window.size; ++o) {
      std::uint32_t b = window.start_block + n + o;
      slots += spbuf_is_complete(window, b) ? (window.entries[spbuf_slot(window, b)].size ? 'x' : '0') : '.';
    }
    std::vector<std::pair<std::uint32_t, std::uint8_t>> seqs;
    for (const auto& e : window.entries) seqs.push_back({e.block, e.seq});
    window = wintest::MakeWindow(slots, window.start_block + n, kBd, kBlockSize);
    window.time64 = kWindowTime + std::uint64_t{n} * kBd;
    for (auto& e : window.entries) {
      for (auto& s : seqs) {
        if (s.first == e.block) e.seq = s.second;
      }
    }
  }
  splayer_tag* Live(std::uint32_t next) {
    splayer_tag* p = sply_new(nullptr);
    p->type = SPLY_TYPE_LIVE;
    p->hook = hook_sply_play;
    p->client = port.Client(1);
    p->next_block = next;
    queue_insert(&players, p, 0, QUEUE_TAIL);
    return p;
  }

  RecordingPort port;
  spbuf_window window;
  sphman_ring ring;
  queue players{};
  int handleToken = 0;
  sply_stream stream;
};

TEST_F(PlayFeedTest, StartRuleTakesTheLaterOfNextBlockAndKeyFrame) {
  struct Case {
    std::uint32_t key;
    std::uint32_t want;
  } cases[] = {{0, 101}, {50, 101}, {101, 101}, {105, 105}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ring = sphman_ring{};
    Build("xxxxxxxx", 100);
    stream.key_block = c.key;
    splayer_tag p;
    ASSERT_EQ(sply_init(&p, stream), 0);
    EXPECT_EQ(p.next_block, c.want);
    EXPECT_EQ(sply_start_block(stream), c.want);
  }
  // Without a header there is nothing to start from.
  sphman_ring empty;
  stream.headers = &empty;
  splayer_tag p;
  EXPECT_EQ(sply_init(&p, stream), SPLY_NO_HEADER);
}

TEST_F(PlayFeedTest, HeaderFirstThenThreeBlocksPerCycleInOrderWithBlockTimes) {
  Build("xxxxxxxx", 100);
  splayer_tag* p = Live(101);
  EXPECT_EQ(asf_send_block(p, stream), 0);
  EXPECT_EQ(Shown(port), (std::vector<std::string>{"H1", "101", "102", "103"}));
  // The header goes with the time of the block it precedes; each block's
  // time is its offset in the window times bd after the window's time.
  ASSERT_EQ(port.writes.size(), 4u);
  EXPECT_EQ(port.writes[0].time, kWindowTime + kBd);
  EXPECT_EQ(port.writes[1].time, kWindowTime + kBd);
  EXPECT_EQ(port.writes[3].time, kWindowTime + 3 * kBd);
  for (const auto& w : port.writes) EXPECT_EQ(w.bd, kBd);
  EXPECT_EQ(port.writes[1].bytes.size(), kBlockSize);

  EXPECT_EQ(asf_send_block(p, stream), 0);
  EXPECT_EQ(asf_send_block(p, stream), 0);  // 107, then the window's end
  EXPECT_EQ(Shown(port), (std::vector<std::string>{"H1", "101", "102", "103", "104", "105",
                                                   "106", "107"}));
  EXPECT_EQ(p->next_block, 108u);
  EXPECT_EQ(asf_send_block(p, stream), 0);
  EXPECT_EQ(port.writes.size(), 8u);
}

TEST_F(PlayFeedTest, FullQueueOffersTheSameHeaderOrBlockAgain) {
  struct Case {
    const char* name;
    std::deque<int> results;
    std::vector<std::string> first;   // after cycle 1
    std::vector<std::string> second;  // after cycle 2
  } cases[] = {
      {"header refused", {PLAY_PORT_ERR_QUEUE_FULL}, {}, {"H1", "101", "102", "103"}},
      {"no memory for the header", {PLAY_PORT_ERR_NO_MEMORY}, {}, {"H1", "101", "102", "103"}},
      {"second block refused",
       {0, 0, PLAY_PORT_ERR_QUEUE_FULL},
       {"H1", "101"},
       {"H1", "101", "102", "103", "104"}},
      {"refused twice",
       {0, PLAY_PORT_ERR_QUEUE_FULL, PLAY_PORT_ERR_QUEUE_FULL},
       {"H1"},
       {"H1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    port = RecordingPort{};
    ring = sphman_ring{};
    Build("xxxxxxxx", 100);
    splayer_tag p;
    p.type = SPLY_TYPE_LIVE;
    p.client = port.Client(1);
    p.next_block = 101;
    port.results = c.results;
    EXPECT_EQ(asf_send_block(&p, stream), 0);
    EXPECT_EQ(Shown(port), c.first);
    EXPECT_EQ(asf_send_block(&p, stream), 0);
    EXPECT_EQ(Shown(port), c.second);
  }
}

TEST_F(PlayFeedTest, HoleStopsTheFeedUntilTheWindowSlidesPastIt) {
  Build("xx.xxxxx", 100);
  splayer_tag* p = Live(101);
  EXPECT_EQ(asf_send_block(p, stream), 0);
  EXPECT_EQ(Shown(port), (std::vector<std::string>{"H1", "101"}));
  EXPECT_EQ(asf_send_block(p, stream), 0);
  EXPECT_EQ(port.writes.size(), 2u);
  EXPECT_EQ(p->next_block, 102u);
  // The missing block never came; the window moved on to 103.
  Slide(3);
  EXPECT_EQ(asf_send_block(p, stream), 0);
  EXPECT_EQ(Shown(port), (std::vector<std::string>{"H1", "101", "103", "104", "105"}));
  EXPECT_EQ(port.writes[2].time, kWindowTime + 3 * kBd);
}

TEST_F(PlayFeedTest, WaitsWithoutCompleteBlocksAndBeyondTheWindow) {
  struct Case {
    const char* slots;
    std::uint32_t next;
  } cases[] = {{"........", 101}, {"x.......", 101}, {"xxxxxxxx", 108}, {"xxxxxxxx", 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.slots) + " " + std::to_string(c.next));
    port = RecordingPort{};
    ring = sphman_ring{};
    Build(c.slots, 100);
    splayer_tag p;
    p.type = SPLY_TYPE_LIVE;
    p.client = port.Client(1);
    p.next_block = c.next;
    EXPECT_EQ(asf_send_block(&p, stream), 0);
    EXPECT_TRUE(port.writes.empty());
    EXPECT_EQ(p.header_sent, 0u);
    EXPECT_EQ(p.next_block, c.next);
  }
}

TEST_F(PlayFeedTest, EmptyBlocksAreCountedButNotQueued) {
  Build("xx0x00xx", 100);
  splayer_tag* p = Live(101);
  EXPECT_EQ(asf_send_block(p, stream), 0);
  EXPECT_EQ(Shown(port), (std::vector<std::string>{"H1", "101", "103"}));
  EXPECT_EQ(p->next_block, 104u);
  EXPECT_EQ(asf_send_block(p, stream), 0);  // 104, 105 empty, 106
  EXPECT_EQ(Shown(port), (std::vector<std::string>{"H1", "101", "103", "106"}));
  EXPECT_EQ(p->next_block, 107u);
}

TEST_F(PlayFeedTest, BehindTheWindowStartMovesToIt) {
  Build("xxxxxxxx", 100);
  splayer_tag* p = Live(40);
  EXPECT_EQ(asf_send_block(p, stream), 0);
  EXPECT_EQ(Shown(port), (std::vector<std::string>{"H1", "100", "101", "102"}));
}

TEST_F(PlayFeedTest, HeaderChangeAtTheClientsPosition) {
  // A new header whose first block is 104 inside the window: the client is
  // fed up to it and waits (0); once the window starts there it is ended
  // (-32). Both ways of learning of the change: the pending flag for a
  // header without number, and blocks naming another header number.
  struct Case {
    const char* name;
    bool pendingFlag;
    std::uint8_t seq;
  } cases[] = {{"pending flag", true, 0}, {"blocks of header 2", false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port = RecordingPort{};
    ring = sphman_ring{};
    Build("xxxxxxxx", 100);
    AddHeader(c.seq, 104);
    if (c.pendingFlag) ring.zero_seq_pending = 1;
    MarkSeq(104, c.seq);
    splayer_tag p;
    p.type = SPLY_TYPE_LIVE;
    p.client = port.Client(1);
    p.next_block = 101;
    EXPECT_EQ(asf_send_block(&p, stream), 0);
    EXPECT_EQ(Shown(port), (std::vector<std::string>{"H1", "101", "102", "103"}));
    EXPECT_EQ(asf_send_block(&p, stream), 0);
    EXPECT_EQ(port.writes.size(), 4u);
    EXPECT_EQ(p.next_block, 104u);
    Slide(2);  // window start 102: still behind the change
    EXPECT_EQ(asf_send_block(&p, stream), 0);
    Slide(2);  // window start 104
    EXPECT_EQ(asf_send_block(&p, stream), SPLY_HEADER_CHANGED);
    EXPECT_EQ(port.writes.size(), 4u);
  }
}

TEST_F(PlayFeedTest, HeaderChangeCasesThatGoOn) {
  struct Case {
    const char* name;
    bool pendingFlag;
    bool addNext;
    std::uint32_t nextRef;
    std::uint8_t blockSeq;
    int want;
    std::vector<std::string> shown;
  } cases[] = {
      // The pending flag without a following header is stale: cleared.
      {"flag, no next header", true, false, 0, 0, 0, {"H1", "101", "102", "103"}},
      // The next header starts beyond the client: go on.
      {"flag, next header later", true, true, 110, 0, 0, {"H1", "101", "102", "103"}},
      // Blocks of a header not stored yet: wait for it.
      {"unknown header number", false, false, 0, 7, 0, {}},
      // Blocks naming the current header's number are fine.
      {"current number", false, false, 0, 1, 0, {"H1", "101", "102", "103"}},
      // A stored header that already starts at the window's first block.
      {"stored, reached", false, true, 100, 2, SPLY_HEADER_CHANGED, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port = RecordingPort{};
    ring = sphman_ring{};
    Build("xxxxxxxx", 100);
    if (c.addNext) AddHeader(c.blockSeq, c.nextRef);
    if (c.pendingFlag) ring.zero_seq_pending = 1;
    MarkSeq(100, c.blockSeq);
    splayer_tag p;
    p.type = SPLY_TYPE_LIVE;
    p.client = port.Client(1);
    p.next_block = 101;
    EXPECT_EQ(asf_send_block(&p, stream), c.want);
    EXPECT_EQ(Shown(port), c.shown);
    if (c.pendingFlag && !c.addNext) {
      EXPECT_EQ(ring.zero_seq_pending, 0u);
    }
  }
}

// A header only a single peer sent (not vouched for) is never switched to:
// the feed neither ends its clients for it nor serves its blocks as the
// current header's.
TEST_F(PlayFeedTest, HeadersNotVouchedForNeitherEndClientsNorAreServed) {
  struct Case {
    const char* name;
    bool pendingFlag;
    std::uint8_t seq;
    std::vector<std::string> shown;
  } cases[] = {
      // Blocks naming it wait as for a header not had yet.
      {"blocks of header 2", false, 2, {}},
      // Only a vouched header counts for the flag: none, so it is stale.
      {"pending flag", true, 0, {"H1", "101", "102", "103"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port = RecordingPort{};
    ring = sphman_ring{};
    Build("xxxxxxxx", 100);
    AddHeader(c.seq, 100, false);
    if (c.pendingFlag) ring.zero_seq_pending = 1;
    MarkSeq(100, c.seq);
    splayer_tag p;
    p.type = SPLY_TYPE_LIVE;
    p.client = port.Client(1);
    p.next_block = 101;
    EXPECT_EQ(asf_send_block(&p, stream), 0);
    EXPECT_EQ(Shown(port), c.shown);
    // Vouched for later: the window is at its first block, the client ends.
    if (!c.pendingFlag) {
      sphman_get_header(ring, c.seq, false)->vouched = true;
      EXPECT_EQ(asf_send_block(&p, stream), SPLY_HEADER_CHANGED);
    }
  }
}

TEST_F(PlayFeedTest, OnlyLiveRecordsAreFed) {
  Build("xxxxxxxx", 100);
  splayer_tag p;
  p.type = SPLY_TYPE_CONSOLE;
  p.client = port.Client(1);
  p.next_block = 101;
  EXPECT_EQ(asf_send_block(&p, stream), SPLY_WRONG_TYPE);
  EXPECT_TRUE(port.writes.empty());
}

TEST_F(PlayFeedTest, ListenerTakesOneClientPerCycleOnceThereIsAHeader) {
  port.Connect(1, PLAY_PORT_CONTENT_TYPE_LIVE);
  port.Connect(2, PLAY_PORT_CONTENT_TYPE_CONTROL);
  port.Connect(3, PLAY_PORT_CONTENT_TYPE_RECORD);
  splayer_tag listener;
  // No header yet: clients wait at the play port.
  View();
  sphman_ring none;
  stream.headers = &none;
  EXPECT_EQ(hook_sply_listen(&listener, stream), 0);
  EXPECT_EQ(port.acceptCalls, 0);

  Build("xxxxxxxx", 100);
  stream.key_block = 103;
  EXPECT_EQ(hook_sply_listen(&listener, stream), 0);
  ASSERT_EQ(queue_size(&players), 1);
  auto* live = static_cast<splayer_tag*>(players.head->data);
  EXPECT_EQ(live->type, SPLY_TYPE_LIVE);
  EXPECT_EQ(live->hook, &hook_sply_play);
  EXPECT_EQ(live->next_block, 103u);
  EXPECT_EQ(live->header_sent, 0u);
  EXPECT_EQ(live->out_buf, nullptr);

  EXPECT_EQ(hook_sply_listen(&listener, stream), 0);
  ASSERT_EQ(queue_size(&players), 2);
  auto* console = static_cast<splayer_tag*>(players.tail->data);
  EXPECT_EQ(console->type, SPLY_TYPE_CONSOLE);
  EXPECT_EQ(console->hook, &hook_sply_control);
  ASSERT_NE(console->out_buf, nullptr);
  EXPECT_EQ(console->out_len, 0u);

  // Any other kind of client is let go.
  EXPECT_EQ(hook_sply_listen(&listener, stream), 0);
  EXPECT_EQ(queue_size(&players), 2);
  EXPECT_EQ(port.released, (std::vector<int>{3}));
  EXPECT_EQ(hook_sply_listen(&listener, stream), 0);
  EXPECT_EQ(port.acceptCalls, 4);
}

TEST_F(PlayFeedTest, PlayerListEndsReleasedAndFailingRecords) {
  Build("xxxxxxxx", 100);
  AddHeader(2, 100);
  MarkSeq(100, 2);  // every live client ends with -32
  auto add = [&](int id, std::uint32_t type) {
    splayer_tag* p = sply_new(nullptr);
    p->type = type;
    p->client = port.Client(id);
    p->next_block = 101;
    p->hook = type == SPLY_TYPE_LIVE ? hook_sply_play : hook_sply_control;
    if (type == SPLY_TYPE_CONSOLE) p->out_buf.reset(new char[SPLY_OUT_SIZE]());
    queue_insert(&players, p, 0, QUEUE_TAIL);
  };
  add(1, SPLY_TYPE_LIVE);
  add(2, SPLY_TYPE_CONSOLE);
  add(3, SPLY_TYPE_CONSOLE);
  port.needRelease.insert(3);
  port.commands[2] = "x";  // not a command: no answer, stays
  sply_run_players(stream);
  EXPECT_EQ(port.released, (std::vector<int>{1, 3}));
  ASSERT_EQ(queue_size(&players), 1);
  EXPECT_EQ(static_cast<splayer_tag*>(players.head->data)->client, port.Client(2));
  EXPECT_TRUE(port.writes.empty());
  EXPECT_TRUE(port.commands[2].empty());

  // 'q' ends the console; nothing is written.
  port.commands[2] = "q";
  sply_run_players(stream);
  EXPECT_EQ(port.released, (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(queue_size(&players), 0);
  EXPECT_TRUE(port.writes.empty());
}

TEST_F(PlayFeedTest, EndingLivePlayersKeepsConsoles) {
  Build("xxxxxxxx", 100);
  splayer_tag* live = Live(101);
  live->client = port.Client(5);
  splayer_tag* console = sply_new(nullptr);
  console->type = SPLY_TYPE_CONSOLE;
  console->client = port.Client(6);
  queue_insert(&players, console, 0, QUEUE_TAIL);
  sply_end_players(stream, SPLY_TYPE_LIVE);
  EXPECT_EQ(port.released, (std::vector<int>{5}));
  ASSERT_EQ(queue_size(&players), 1);
  EXPECT_EQ(players.head->data, console);
}

TEST(PlayFeedSearch, FindsTheFilePropertiesGuidAndPatterns) {
  const Bytes guid = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9};
  struct Case {
    Bytes buffer;
    int at;  // -1: not found
  } cases[] = {
      {{}, -1},
      {{0xA1, 0xDC, 0xAB, 0x8C, 0x47}, -1},
      {{0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9}, 0},
      {{0x30, 0xA1, 0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0x11}, 2},
      {{0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA8, 0xA1}, -1},
  };
  for (const auto& c : cases) {
    const std::uint8_t* got = asf_seek_file_header_object(c.buffer.data(), c.buffer.size());
    if (c.at < 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_EQ(got, c.buffer.data() + c.at);
    }
  }
  const Bytes hay = {1, 2, 3, 1, 2, 4};
  const Bytes needle = {2, 4};
  EXPECT_EQ(memfind(hay.data(), hay.size(), needle.data(), needle.size()), hay.data() + 4);
  EXPECT_EQ(memfind(hay.data(), hay.size(), needle.data(), 0), nullptr);
  EXPECT_EQ(memfind(hay.data(), 1, hay.data(), 2), nullptr);
}

TEST(PlayFeedEngine, EntryPointsOverTheStreamRecord) {
  CQEBPlayPortServer server;  // not started: no socket, no threads serving
  auto global = std::make_unique<speer_global_data>();
  speer_data* data = &global->streams[0];
  data->global = global.get();
  queue_init(&data->players);
  // Without a play handle there is nothing to listen for.
  data->playPort = &server;
  EXPECT_EQ(sply_listen_open(data), 0);
  EXPECT_EQ(data->playListener, nullptr);
  EXPECT_EQ(sply_listen_run(data, nullptr), 0);

  data->playHandle = server.Register(5, &data->playClients);
  ASSERT_NE(data->playHandle, nullptr);
  ASSERT_EQ(sply_listen_open(data), 0);
  ASSERT_NE(data->playListener, nullptr);
  EXPECT_EQ(data->playListener->hook, &hook_sply_listen);
  EXPECT_EQ(sply_listen_run(data, nullptr), 0);  // no header, no client

  CPlayClientInfo live(&server);
  CPlayClientInfo console(&server);
  for (auto [client, type] : {std::pair{&live, SPLY_TYPE_LIVE}, std::pair{&console, SPLY_TYPE_CONSOLE}}) {
    splayer_tag* p = sply_new(data);
    p->type = type;
    p->client = client;
    p->hook = type == SPLY_TYPE_LIVE ? hook_sply_play : hook_sply_control;
    client->m_bAttached = 1;
    queue_insert(&data->players, p, 0, QUEUE_TAIL);
  }
  // A header switch lets the live players go; the console stays.
  sply_release_live(data);
  EXPECT_EQ(live.NeedRelease(), 1);
  EXPECT_EQ(live.m_bAttached, 0);
  EXPECT_EQ(console.NeedRelease(), 0);
  ASSERT_EQ(queue_size(&data->players), 1);
  // The stream's end lets every client go.
  sply_close_all(data);
  EXPECT_EQ(console.NeedRelease(), 1);
  EXPECT_EQ(queue_size(&data->players), 0);
  sply_listen_close(data);
  EXPECT_EQ(data->playListener, nullptr);
  server.Unregister(data->playHandle);
}

}  // namespace
