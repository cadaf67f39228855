// The engine console: every printer and line against texts written out by
// hand, the answer cut at the buffer's end, and the command table over the
// engine's records with a recording play port.
#include "stream/engine/console.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stream/engine/recording_port.h"
#include "stream/engine/window_builders.h"
#include "stream/playport/play_port_server.h"

namespace {

using feedtest::RecordingPort;

// Wraps one splayer_tag with a value-initialised, hence all-zero, output buffer of SPLY_OUT_SIZE
// bytes. Because of that, the byte just past any written text reads '\0' unless a printer
// overwrote it. text() returns the first out_len bytes.
struct Console {
  Console() { p.out_buf.reset(new char[SPLY_OUT_SIZE]()); }
  std::string text() const { return std::string(p.out_buf.get(), p.out_len); }
  splayer_tag p;
};

// inet_addr gives the address in network byte order, the same order the printers take the address
// fields in.
std::uint32_t Ip(const char* text) { return inet_addr(text); }

TEST(ConsolePrinters, FieldsHaveExactWidthsRadixesAndRounding) {
  struct Case {
    const char* name;
    void (*print)(splayer_tag*);
    const char* want;
  } cases[] = {
      {"hex", [](splayer_tag* p) { printINT(p, 0x1AB, 12, 16); }, "1ab         "},
      {"decimal", [](splayer_tag* p) { printINT(p, 0x1AB, 6, 10); }, "427   "},
      {"any other radix is hex", [](splayer_tag* p) { printINT(p, 255, 4, 8); }, "ff  "},
      {"unsigned", [](splayer_tag* p) { printINT(p, 0xFFFFFFFFu, 10, 10); }, "4294967295"},
      {"cut at the width", [](splayer_tag* p) { printINT(p, 50102, 4, 10); }, "5010"},
      {"width 1", [](splayer_tag* p) { printINT(p, 0x8040, 1, 16); }, "8"},
      {"12340 rounds down", [](splayer_tag* p) { printINTfloat(p, 12340, 5); }, "12.3 "},
      {"12341 rounds up", [](splayer_tag* p) { printINTfloat(p, 12341, 5); }, "12.4 "},
      {"zero", [](splayer_tag* p) { printINTfloat(p, 0, 5); }, "0.0  "},
      {"940", [](splayer_tag* p) { printINTfloat(p, 940, 5); }, "0.9  "},
      {"941", [](splayer_tag* p) { printINTfloat(p, 941, 5); }, "1.0  "},
      {"cut float", [](splayer_tag* p) { printINTfloat(p, 999941, 5); }, "1000."},
      {"huge float", [](splayer_tag* p) { printINTfloat(p, 0xFFFFFFFFu, 12); }, "0.0         "},
      {"address", [](splayer_tag* p) { printIP(p, Ip("127.0.0.1")); }, "127.0.0.1      "},
      {"widest address", [](splayer_tag* p) { printIP(p, Ip("192.168.100.200")); }, "192.168.100.200"},
      {"port", [](splayer_tag* p) { printPORT(p, htons(8901)); }, "8901  "},
      {"port 65535", [](splayer_tag* p) { printPORT(p, 0xFFFF); }, "65535 "},
      {"text", [](splayer_tag* p) { printSTR(p, "Time:", 11); }, "Time:      "},
      {"text cut", [](splayer_tag* p) { printSTR(p, "StreamID:", 4); }, "Stre"},
      {"width 0", [](splayer_tag* p) { printSTR(p, "x", 0); }, ""},
      {"negative width", [](splayer_tag* p) { printSTR(p, "x", -3); }, ""},
      {"hex bytes", [](splayer_tag* p) {
         const std::uint8_t b[] = {0x00, 0xAB, 0x10, 0x7F};
         // Each byte becomes two lowercase hex digits, with no separator between bytes.
         sply_dumphex(p, b, 4);
       }, "00ab107f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console con;
    c.print(&con.p);
    EXPECT_EQ(con.text(), c.want);
    // The printer must leave a terminating NUL right after what it wrote.
    EXPECT_EQ(con.p.out_buf[con.p.out_len], '\0');
  }
  // printSTR never writes more than 120 characters.
  Console con;
  // A width of 500 is capped at 120, so "ab" is followed by 118 spaces.
  printSTR(&con.p, "ab", 500);
  EXPECT_EQ(con.text(), "ab" + std::string(118, ' '));
}

TEST(ConsolePrinters, AnswerIsCutAtTheBufferEnd) {
  Console con;
  // The buffer fills in 1000-byte chunks while a whole chunk still fits under SPLY_OUT_SIZE - 6.
  // This stops at 65000, and 530 more bytes bring it to 65530.
  const std::string a(1000, 'a');
  while (con.p.out_len + a.size() <= SPLY_OUT_SIZE - 6) sply_out_text(&con.p, a.c_str());
  const std::uint32_t filled = con.p.out_len;
  ASSERT_EQ(filled, 65000u);
  sply_out_text(&con.p, std::string(530, 'b').c_str());  // 65530
  // The expected out_len is 65530 + 5 = 65535, so SPLY_OUT_SIZE is 65536. The last byte stays
  // reserved for the NUL, so only "7" and four padding spaces are written.
  printINT(&con.p, 7, 12, 10);                           // only 5 of 12 fit
  EXPECT_EQ(con.p.out_len, SPLY_OUT_SIZE - 1);
  EXPECT_EQ(con.text().substr(65530), "7    ");
  EXPECT_EQ(con.p.out_buf[SPLY_OUT_SIZE - 1], '\0');
  // Nothing more fits, whatever prints.
  printSTR(&con.p, "x", 100);
  printIP(&con.p, 0);
  printINTfloat(&con.p, 5, 5);
  const std::uint8_t id[8] = {};
  sply_dumphex(&con.p, id, 8);
  sply_control_cmd_help(&con.p);
  EXPECT_EQ(con.p.out_len, SPLY_OUT_SIZE - 1);
  EXPECT_EQ(con.p.out_buf[SPLY_OUT_SIZE - 1], '\0');
  // A new command starts from an empty, cleared buffer.
  sply_out_reset(&con.p);
  EXPECT_EQ(con.p.out_len, 0u);
  EXPECT_EQ(std::string(con.p.out_buf.get(), SPLY_OUT_SIZE), std::string(SPLY_OUT_SIZE, '\0'));
}

TEST(ConsoleLines, HelpStatusAndVariables) {
  {
    Console con;
    sply_control_cmd_help(&con.p);
    // Help is a fixed block of CRLF lines. It ends with an indented empty line and then a blank
    // line.
    EXPECT_EQ(con.text(),
              "  h:  Help\r\n  p:  Peers\r\n  s:  Status\r\n  q:  Quit\r\n\r\n"
              "  b:  Block\r\n  P:  All peers\r\n  \r\n\r\n");
  }
  {
    sply_status_values v;
    v.streamId = 0x1AB;
    v.now = 123456789;
    v.timeDiff = 0xFFFFFFFFu;
    v.timeDiffNew = 0;
    v.startBlock = 100000;
    v.nextGenBlock = 100450;
    v.windowSize = 448;
    v.headerFlags = 2;
    v.blockDuration = 40;
    v.buffered = 375;
    v.downloadRate = 12345;
    v.uploadRate = 0;
    v.downloadTotal = 10ull * 1024 * 1024 + 1023;
    // Totals and highest rates are shown divided by 1024 and truncated: 10 MiB + 1023 gives 10240,
    // 2048 gives 2 and 1023 gives 0. (1 << 42) + 5 divided by 1024 is 1 << 32, whose low 32 bits
    // print as 0.
    v.uploadTotal = (1ull << 42) + 5;  // a quotient shows its low 32 bits
    v.highestDownload = 2048;
    v.highestUpload = 1023;
    v.connections = 3;
    const std::uint8_t id[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    std::memcpy(v.peerId, id, 8);
    v.externalAddr = Ip("10.1.2.3");
    v.announcedPort = 3921;
    v.internalAddr = Ip("192.168.100.200");
    v.listenPort = 8000;
    v.linkFlags = 0x8040;
    v.role = 2;
    Console con;
    sply_status_text(&con.p, v);
    // timeDiff 0xFFFFFFFF prints unsigned. The version number 50102 is cut to "5010" by its width
    // of 4, and linkFlags 0x8040 prints in hex.
    EXPECT_EQ(con.text(),
              "StreamID:  1ab         \r\n"
              "Time:      123456789   :4294967295  :0           :100000     :100450     \r\n"
              "Blocks:    448   :2     :40    :375   \r\n"
              "Statistic: 12345  :0      :10240    :0        :2     :0     :3     \r\n"
              "Info:      0123456789abcdef:10.1.2.3       :3921  :192.168.100.200:8000  "
              ":8040 :5010:1  :2  \r\n\r\n");
  }
  // Block duration changes the send-queue line. At 40 ms the limit shows 128, at 7000 ms it shows
  // 0, and at 0 ms the line is left out.
  struct Case {
    std::uint32_t bd;
    const char* want;
  } cases[] = {
      {40,
       "version:50102\r\nblock time:40ms\r\nblock count:448\r\nslide:80\r\n"
       "send que limit:128\r\nconnection limit total:40 in:5 real:3\r\n\r\n"},
      {0,
       "version:50102\r\nblock time:0ms\r\nblock count:448\r\nslide:80\r\n"
       "connection limit total:40 in:5 real:3\r\n\r\n"},
      {7000,
       "version:50102\r\nblock time:7000ms\r\nblock count:448\r\nslide:80\r\n"
       "send que limit:0\r\nconnection limit total:40 in:5 real:3\r\n\r\n"},
  };
  for (const auto& c : cases) {
    sply_variables_values v;
    v.blockDuration = c.bd;
    v.windowSize = 448;
    v.slide = 80;
    v.connectionLimit = 40;
    v.connectionMargin = 5;
    v.connections = 3;
    Console con;
    sply_variables_text(&con.p, v);
    EXPECT_EQ(con.text(), c.want);
  }
}

// Builds a sample peer for the line tests. Ports and the link type are stored with htons, so the
// printers must convert them back before they show 5000, 6000 and 8040.
sply_peer_values Peer() {
  sply_peer_values v;
  const std::uint8_t id[8] = {0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x11, 0x22, 0x33};
  std::memcpy(v.peer.id, id, 8);
  v.peer.externalAddr = Ip("1.2.3.4");
  v.peer.externalPort = htons(5000);
  v.peer.internalAddr = Ip("192.168.0.9");
  v.peer.internalPort = htons(6000);
  v.peer.linkType = htons(0x8040);
  v.version = 0x1F;
  v.downloadRate = 1234;
  v.uploadRate = 56;
  v.transport = NET_PEER_TYPE_UDP;
  v.kind = SPEER_KIND_ACCEPTED;
  v.connected = true;
  v.socketPeer = 0xDEADBEEF;
  return v;
}

TEST(ConsoleLines, PeerLineTransportAndDirection) {
  Console con;
  sply_dumppeer(&con.p, Peer());
  // The link type 0x8040 is cut to "804" by a width of 3. Version 0x1F prints in hex, and
  // socketPeer prints as "deadbeef".
  EXPECT_EQ(con.text(),
            "aabbccdd00112233:1f  :1.2.3.4        :5000  :192.168.0.9    :6000  :1234  :56    "
            ":804:2i:d:deadbeef:1234   :56     \r\n");
  // The two fields after the link type encode transport and kind, then the connection state. UDP
  // is '2', TCP is '1' and transport 0 prints nothing. Accepted is 'i', outgoing is 'o', and
  // listener and kind 7 both print 'L'. Connected is 'd' and not connected is 'c', and the delete
  // bit does not change the letter.
  struct Case {
    int transport;
    std::uint32_t kind;
    bool connected;
    const char* want;  // the two fields after the link type
  } cases[] = {
      {NET_PEER_TYPE_UDP, SPEER_KIND_ACCEPTED, true, ":2i:d:"},
      {NET_PEER_TYPE_TCP, SPEER_KIND_OUTGOING, true, ":1o:d:"},
      {NET_PEER_TYPE_TCP, SPEER_KIND_OUTGOING | SPEER_KIND_DELETE, false, ":1o:c:"},
      {0, SPEER_KIND_LISTENER, false, ":L:c:"},
      {NET_PEER_TYPE_UDP, 7, true, ":2L:d:"},
  };
  for (const auto& c : cases) {
    sply_peer_values v = Peer();
    v.transport = c.transport;
    v.kind = c.kind;
    v.connected = c.connected;
    Console one;
    sply_dumppeer(&one.p, v);
    EXPECT_NE(one.text().find(std::string(":804") + c.want), std::string::npos) << one.text();
  }
}

TEST(ConsoleLines, OwnBlockLine) {
  // Slots are read from startSlot, wrapping around the window, and a set high bit counts as
  // present. Slots 2, 3, 0 and 1 hold 0x80, 0xC0, 0x80 and 0x3F, which gives "1110". The count of
  // present slots is 3.
  const std::uint8_t status[4] = {0x80, 0x3F, 0x80, 0xC0};
  sply_self_values v;
  v.status = status;
  v.windowSize = 4;
  v.startSlot = 2;
  v.startBlock = 123456;
  const std::uint32_t rates[6] = {12340, 12341, 0, 999941, 940, 941};
  std::memcpy(v.rates, rates, sizeof rates);
  Console con;
  sply_dumpblock_myself(&con.p, v);
  // startBlock 123456 appears as "456". The six rates follow the same rounding as the printer
  // table.
  EXPECT_EQ(con.text(), "1110: 3   :456 :12.3 :12.4 :0.0  :1000.:0.9  :1.0  :Self    \r\n");
  // Without status bytes the line is left out.
  v.status = nullptr;
  Console none;
  sply_dumpblock_myself(&none.p, v);
  EXPECT_EQ(none.text(), "");
}

// Each map entry is placed at the block number mapStart + i and drawn only inside the own window,
// which here is 10 wide from 1000. Blocks before the peer's map show '0'. When the peer's map
// starts before the window, the positions after its end are filled with spaces.
TEST(ConsoleLines, PeerMapAlignedToTheOwnWindow) {
  // Map of ten entries "1101001110" (bit 7 marks a present block) against
  // the own window start 1000.
  std::uint8_t map[10];
  const char* bits = "1101001110";
  for (int i = 0; i < 10; ++i) map[i] = bits[i] == '1' ? 0x80 : 0x01;
  struct Case {
    std::uint32_t start;
    const char* want;  // the map part, up to the first ':'
  } cases[] = {
      {997, "1001110   "},   // 3 before: entries 3..9, then 3 spaces
      {1012, "0000000000"},  // 12 after: nothing overlaps
      {1004, "0000110100"},  // 4 after: 4 zeros, then entries 0..5
      {1000, "1101001110"},
      {990, "0000000000"},   // exactly one map length before
      {991, "0         "},
      {1010, "0000000000"},
      {1009, "0000000001"},
      {200, "0000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    sply_peer_values v = Peer();
    v.mapStart = c.start;
    v.map = map;
    v.mapLength = 10;
    Console con;
    sply_dumpblock(&con.p, v, 1000);
    const std::string text = con.text();
    EXPECT_EQ(text.substr(0, text.find(':')), c.want);
  }
  // No map, or a map starting at block 0: no line.
  for (std::uint32_t start : {0u, 5u}) {
    sply_peer_values v = Peer();
    v.mapStart = start;
    v.map = start == 0 ? map : nullptr;
    v.mapLength = 10;
    Console con;
    sply_dumpblock(&con.p, v, 1000);
    EXPECT_EQ(con.text(), "");
  }
}

// A second field after the map shows 6. That is the number of present entries in the whole map,
// not only in the part shown. msgQueue 123 is cut to "12" by its width, and uploadRate is cut to
// "12.4" by a width of 4.
TEST(ConsoleLines, PeerBlockLineFields) {
  std::uint8_t map[10];
  const char* bits = "1101001110";
  for (int i = 0; i < 10; ++i) map[i] = bits[i] == '1' ? 0x80 : 0x00;
  sply_peer_values v = Peer();
  v.mapStart = 997;
  v.map = map;
  v.mapLength = 10;
  v.reportedQueue = 5;
  v.blockQueue = 12;
  v.msgQueue = 123;
  v.downloadRate = 12340;
  v.uploadRate = 12341;
  v.reportedDownload = 0;
  v.reportedUpload = 940;
  v.instantDownload = 941;
  v.instantUpload = 999941;
  Console con;
  sply_dumpblock(&con.p, v, 1000);
  EXPECT_EQ(con.text(),
            "1001110   :6   :997 :5 :12:12:1.2.3.4        :5000  :12.3 :12.4:8:2:0.0  :0.9  "
            ":1.0  :1000.\r\n");
}

TEST(ConsoleLines, AddressRow) {
  peerAddr a{};
  a.externalAddr = Ip("1.2.3.4");
  a.externalPort = htons(5000);
  a.internalAddr = Ip("192.168.0.9");
  a.internalPort = htons(6000);
  Console con;
  // The row is tab-separated. The external and internal address and port come from peerAddr, and
  // the address and port passed in separately come last.
  sply_addr_row(&con.p, a, Ip("9.8.7.6"), htons(3952));
  EXPECT_EQ(con.text(),
            "1.2.3.4        \t5000  \t192.168.0.9    \t6000  \t9.8.7.6        \t3952  \r\n");
}

// ---------------------------------------------------------------- commands

class TypedSocket : public NetPeerTcp {
 public:
  // Socket stub that reports a fixed transport type and peer value. The peer and block lists print
  // these as the transport digit and "c0ffee".
  TypedSocket(int type, std::uint32_t peer) : type_(type), peer_(peer) {}
  int gettype() override { return type_; }
  std::uint32_t getpeer() override { return peer_; }

 private:
  int type_;
  std::uint32_t peer_;
};

// Fixed clocks make the status answer's time fields read 123456789, 7 and 8.
std::uint32_t FixedNow() { return 123456789; }
std::uint32_t FixedDiff() { return 7; }
std::uint32_t FixedDiffNew() { return 8; }

class ConsoleCommandTest : public ::testing::Test {
 protected:
  // Sets up one stream with empty connection and candidate lists and the window "xx.x" from block
  // 1000. It inserts one header (window 4, duration 40) and marks its slot used; the 'v' answer
  // reports block count 4 and block time 40 ms.
  void SetUp() override {
    global = std::make_unique<speer_global_data>();
    data = &global->streams[0];
    data->global = global.get();
    queue_init(&data->connections);
    queue_init(&data->candidates);
    data->streamId = 0x1AB;
    data->window = wintest::MakeWindow("xx.x", 1000, 40, 100);
    auto h = std::make_unique<sphman_header>();
    h->desc.block_duration = 40;
    h->desc.window_size = 4;
    h->desc.flags = 2;
    h->data = {1, 2, 3};
    std::uint32_t index = 0;
    ASSERT_EQ(sphman_insert_header(data->headers, h, &index), 0);
    ASSERT_TRUE(sphman_use_slot(data->headers, index));
    // The view writes its answers to the recording port. The console's client is set after that.
    stream = sply_view(data, &port);
    stream.now = FixedNow;
    stream.time_diff = FixedDiff;
    stream.time_diff_new = FixedDiffNew;
    con.p.client = port.Client(9);
  }
  // The queued tags belong to the fixture's vectors, and each candidate belongs to a test's local
  // variable. The lists are emptied with false before those objects are destroyed.
  void TearDown() override {
    queue_clear(&data->connections, false);
    queue_clear(&data->candidates, false);
  }
  // Adds a connected tag at the tail, so list order follows call order. When mapLength is nonzero,
  // it gets a map with every entry present (0x80) starting at mapStart. A length of zero leaves it
  // with no map.
  speer_tag* AddConnection(int type, std::uint32_t kind, std::uint32_t mapStart,
                           std::uint32_t mapLength) {
    sockets.push_back(std::make_unique<TypedSocket>(type, 0xC0FFEE));
    tags.push_back(std::make_unique<speer_tag>());
    speer_tag* t = tags.back().get();
    t->socket = sockets.back().get();
    t->kind = kind;
    t->connected = 1;
    t->peer.externalAddr = Ip("1.2.3.4");
    t->peer.externalPort = htons(5000);
    if (mapLength != 0) {
      t->req.has_map = true;
      t->req.map_start = mapStart;
      t->req.map.assign(mapLength, 0x80);
      t->req.map_len = mapLength;
    }
    queue_insert(&data->connections, t, 0, QUEUE_TAIL);
    return t;
  }
  // Feeds one console byte to the command handler, using this fixture's output buffer and stream
  // view.
  int Type(std::uint8_t byte) { return sply_control_cmd(&con.p, stream, &byte); }
  std::string Written(std::size_t i) const {
    return std::string(port.writes[i].bytes.begin(), port.writes[i].bytes.end());
  }

  std::unique_ptr<speer_global_data> global;
  speer_data* data = nullptr;
  RecordingPort port;
  sply_stream stream;
  Console con;
  std::vector<std::unique_ptr<TypedSocket>> sockets;
  std::vector<std::unique_ptr<speer_tag>> tags;
};

// Each answering command must produce exactly one port write. That write equals the console buffer
// and carries bd 0 and time 0. 'q' returns SPLY_CONSOLE_QUIT without writing. Control bytes,
// unknown letters and uppercase letters other than 'P' write nothing.
TEST_F(ConsoleCommandTest, EveryCommandByteGetsAtMostOneAnswer) {
  AddConnection(NET_PEER_TYPE_UDP, SPEER_KIND_ACCEPTED, 1000, 4);
  struct Case {
    std::uint8_t byte;
    int result;
    const char* starts;  // null: no answer
  } cases[] = {
      {'h', 0, "  h:  Help\r\n"},
      {'p', 0, "0000000000000000:0   :1.2.3.4 "},
      {'s', 0, "StreamID:  1ab         \r\nTime:      123456789   :7           :8 "},
      {'b', 0, "1101: 3   :0   :"},
      {'P', 0, "connect\r\nexternal ip\tport\tinternal ip\tport\tsuper ip\tsuper port\r\n1.2.3.4 "},
      {'v', 0, "version:50102\r\nblock time:40ms\r\nblock count:4\r\nslide:80\r\nsend que limit:128\r\n"},
      {'c', 0, "\r\n"},
      {'m', 0, "\r\n"},
      {'q', SPLY_CONSOLE_QUIT, nullptr},
      {0x01, 0, nullptr},
      {'\r', 0, nullptr},
      {'\n', 0, nullptr},
      {'x', 0, nullptr},
      {'H', 0, nullptr},
      {'S', 0, nullptr},
      {'V', 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.byte)));
    port.writes.clear();
    EXPECT_EQ(Type(c.byte), c.result);
    if (c.starts == nullptr) {
      EXPECT_TRUE(port.writes.empty());
      continue;
    }
    ASSERT_EQ(port.writes.size(), 1u);
    EXPECT_EQ(Written(0).rfind(c.starts, 0), 0u) << Written(0);
    EXPECT_EQ(Written(0), con.text());
    EXPECT_EQ(port.writes[0].bd, 0u);
    EXPECT_EQ(port.writes[0].time, 0u);
  }
}

// The peer and address lists follow the order of the connection list. Candidates are listed after
// "peerlist", with their reporter relay address and port in the super columns.
TEST_F(ConsoleCommandTest, ListsFollowTheConnectionAndCandidateLists) {
  AddConnection(NET_PEER_TYPE_UDP, SPEER_KIND_ACCEPTED, 997, 10);
  AddConnection(NET_PEER_TYPE_TCP, SPEER_KIND_OUTGOING, 0, 0);  // no map: no block line
  speer_candidate cand{};
  cand.peer.externalAddr = Ip("5.6.7.8");
  cand.peer.externalPort = htons(7000);
  cand.reporterRelayAddr = Ip("9.9.9.9");
  cand.reporterRelayPort = htons(3952);
  queue_insert(&data->candidates, &cand, 0, QUEUE_TAIL);

  Type('p');
  const std::string peers = Written(0);
  EXPECT_NE(peers.find(":2i:d:c0ffee  :"), std::string::npos) << peers;
  EXPECT_NE(peers.find(":1o:d:c0ffee  :"), std::string::npos) << peers;
  EXPECT_LT(peers.find(":2i:"), peers.find(":1o:"));
  EXPECT_EQ(peers.substr(peers.size() - 4), "\r\n\r\n");

  Type('b');
  const std::string blocks = Written(1);
  // The connection without a map gives no block line. That leaves three line ends: the own line,
  // the one mapped peer and the closing line.
  EXPECT_EQ(blocks.rfind("1101: 3   :0   :", 0), 0u) << blocks;
  // Own line, the one connection with a map (entries 3..9, then 3 spaces),
  // and the closing line.
  const std::size_t second = blocks.find("\r\n") + 2;
  // The map at 997 of 10 present entries shows entries 3..9 as ones, then three spaces. The count
  // field shows 10.
  EXPECT_EQ(blocks.substr(second, 16), "1111111   :10  :");
  EXPECT_EQ(std::count(blocks.begin(), blocks.end(), '\n'), 3);

  Type('P');
  EXPECT_EQ(Written(2),
            "connect\r\nexternal ip\tport\tinternal ip\tport\tsuper ip\tsuper port\r\n"
            "1.2.3.4        \t5000  \t0.0.0.0        \t0     \t0.0.0.0        \t0     \r\n"
            "1.2.3.4        \t5000  \t0.0.0.0        \t0     \t0.0.0.0        \t0     \r\n"
            "peerlist\r\nexternal ip\tport\tinternal ip\tport\tsuper ip\tsuper port\r\n"
            "5.6.7.8        \t7000  \t0.0.0.0        \t0     \t9.9.9.9        \t3952  \r\n"
            "\r\n");
}

// Byte 0x01 sets stopRequest only when clientType is 3. No answer is written for any type.
TEST_F(ConsoleCommandTest, StopByteOnlyForClientTypeThree) {
  for (std::uint16_t type : {1, 2, 4, 3}) {
    SCOPED_TRACE(type);
    global->clientType = type;
    data->stopRequest.store(0);
    EXPECT_EQ(Type(0x01), 0);
    EXPECT_EQ(data->stopRequest.load(), type == 3 ? 1 : 0);
  }
  EXPECT_TRUE(port.writes.empty());
}

TEST_F(ConsoleCommandTest, RefusedAnswerIsDroppedAndTheNextStartsAfresh) {
  // The port refuses the first two writes. Those answers are not recorded, and the third command
  // starts from a cleared buffer, so it writes only "\r\n" with nothing carried over.
  port.results = {PLAY_PORT_ERR_QUEUE_FULL, PLAY_PORT_ERR_NO_MEMORY};
  EXPECT_EQ(Type('h'), 0);
  EXPECT_EQ(Type('s'), 0);
  EXPECT_TRUE(port.writes.empty());
  EXPECT_EQ(Type('c'), 0);
  ASSERT_EQ(port.writes.size(), 1u);
  EXPECT_EQ(Written(0), "\r\n");
}

// The full answer is about four times the buffer's size. It still goes out as one write cut at
// SPLY_OUT_SIZE - 1 bytes, with the NUL kept in the last byte.
TEST_F(ConsoleCommandTest, BlockAnswerOfAWideWindowIsCutAtTheBuffer) {
  // 65535 slots and three peers with whole maps: about four times what the
  // buffer holds.
  data->window = wintest::MakeWindow(std::string(65535, 'x'), 70000, 40, 1);
  for (int i = 0; i < 3; ++i) AddConnection(NET_PEER_TYPE_UDP, SPEER_KIND_OUTGOING, 70000, 65535);
  EXPECT_EQ(Type('b'), 0);
  ASSERT_EQ(port.writes.size(), 1u);
  EXPECT_EQ(port.writes[0].bytes.size(), SPLY_OUT_SIZE - 1);
  EXPECT_EQ(con.p.out_len, SPLY_OUT_SIZE - 1);
  EXPECT_EQ(con.p.out_buf[SPLY_OUT_SIZE - 1], '\0');
  const std::string text = Written(0);
  // All slots of the own window are present, so the answer starts with a run of ones.
  EXPECT_EQ(text.substr(0, 65535 - 1), std::string(65534, '1'));
}

}  // namespace
