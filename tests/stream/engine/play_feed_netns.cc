// The play feed and the console over a real play port: a stream record
// with a window and a header, the play feed run by a thread of cycles as
// the engine loop runs it, and player and console clients on the fixed play
// port. Runs only inside a network namespace of its own (QEB_NETNS=1, set
// by the CTest entry that starts it with unshare -n), where 10.9.9.1 is a
// second local address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "stream/asf/asf_test_builders.h"
#include "stream/engine/console.h"
#include "stream/engine/engine_internal.h"
#include "stream/engine/play_feed.h"
#include "stream/engine/window_builders.h"
#include "stream/net/control_port.h"
#include "stream/playport/play_port_server.h"

using namespace std::chrono_literals;

namespace {

bool InNamespace() {
  const char* v = std::getenv("QEB_NETNS");
  return v != nullptr && std::string(v) == "1";
}

int Connect(std::uint16_t port, const char* source = nullptr) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source != nullptr) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, source, &b.sin_addr);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

void Send(int s, const std::string& text) {
  ASSERT_EQ(::send(s, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads for `limit`, or until `stop` says the text is whole or the peer
// closed (*closed).
template <typename Stop>
std::string Read(int s, std::chrono::milliseconds limit, Stop stop, bool* closed) {
  std::string got;
  *closed = false;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!stop(got) && std::chrono::steady_clock::now() < end) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

template <typename F>
bool WaitFor(F f, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class FeedOverPlayPort : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNamespace()) GTEST_SKIP() << "needs its own network namespace";
    ASSERT_EQ(open_control_port(0), 0);
    port = get_control_port();
    server = std::make_unique<CQEBPlayPortServer>();
    ASSERT_EQ(server->StartPlayPort(), 0);

    global = std::make_unique<speer_global_data>();
    data = &global->streams[0];
    data->global = global.get();
    queue_init(&data->players);
    queue_init(&data->connections);
    queue_init(&data->candidates);
    data->streamId = 7;
    data->playPort = server.get();
    data->playHandle = server->Register(7, &data->playClients);
    ASSERT_NE(data->playHandle, nullptr);
    // Blocks 1000..1007, each one 200-byte ASF packet whose payload bytes
    // are 0x30 + (block - 999); block 1006 is empty.
    data->window = wintest::MakeWindow("xxxxxx0x", 1000, 40, 200);
    for (std::uint32_t b = 1000; b < 1008; ++b) {
      spbuf_entry& e = data->window.entries[spbuf_slot(data->window, b)];
      if (e.size == 0) continue;
      const auto packet = asftest::SimplePacket(200, 40 * (b - 1000), b == 1001, b - 999);
      ASSERT_EQ(packet.size(), 200u);
      std::memcpy(e.data->payload(), packet.data(), packet.size());
    }
    auto h = std::make_unique<sphman_header>();
    h->desc.block_duration = 40;
    h->desc.window_size = 8;
    h->data = header;
    std::uint32_t index = 0;
    ASSERT_EQ(sphman_insert_header(data->headers, h, &index), 0);
    ASSERT_TRUE(sphman_use_slot(data->headers, index));
    ASSERT_EQ(sply_listen_open(data), 0);

    // The engine thread: the listener, then every player, every 5 ms.
    engine = std::thread([this] {
      while (!stop.load()) {
        sply_listen_run(data, nullptr);
        speer_play(data, nullptr);
        players.store(queue_size(&data->players));
        std::this_thread::sleep_for(5ms);
      }
      sply_close_all(data);
      sply_listen_close(data);
    });
  }
  void TearDown() override {
    if (engine.joinable()) {
      stop.store(true);
      engine.join();
    }
    if (server != nullptr) {
      server->Unregister(data->playHandle);
      server.reset();
      close_control_port();
    }
    for (int s : sockets) ::close(s);
  }
  int Open(const std::string& request, const char* source = nullptr) {
    int s = Connect(port, source);
    sockets.push_back(s);
    Send(s, request);
    return s;
  }

  std::uint16_t port = 0;
  std::unique_ptr<CQEBPlayPortServer> server;
  std::unique_ptr<speer_global_data> global;
  speer_data* data = nullptr;
  std::thread engine;
  std::atomic<bool> stop{false};
  std::atomic<int> players{0};
  std::vector<int> sockets;
  const asftest::Bytes header = [] {
    using namespace asftest;
    return StandardHeader(200, 3000) + DataHead(0);
  }();
};

const std::string kStatusStart = "StreamID:  7           \r\n";

TEST_F(FeedOverPlayPort, StatusLineEndingGivesOneAnswerAndQuitCloses) {
  int s = Open(std::string(PLAY_PORT_KEY) + "\r\n7");
  ASSERT_TRUE(WaitFor([&] { return players.load() == 1; }));
  Send(s, "s\r\n");
  bool closed = false;
  std::string got = Read(
      s, 5000ms, [](const std::string& t) { return t.size() >= 4 && t.ends_with("\r\n\r\n"); },
      &closed);
  ASSERT_FALSE(closed);
  EXPECT_EQ(got.rfind(kStatusStart, 0), 0u) << got;
  // Five lines and the blank one.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 6) << got;
  // The CR and the LF reach the engine as two more bytes and get no answer.
  std::string more = Read(s, 600ms, [](const std::string&) { return false; }, &closed);
  EXPECT_FALSE(closed);
  EXPECT_EQ(more, "");

  // 'q' ends the console: no text, the play port closes the connection.
  Send(s, "q");
  more = Read(s, 5000ms, [](const std::string&) { return false; }, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(more, "");
  EXPECT_TRUE(WaitFor([&] { return players.load() == 0; }));
}

TEST_F(FeedOverPlayPort, ConsoleFromAnotherAddressIsRefused) {
  int remote = Open(std::string(PLAY_PORT_KEY) + "\r\n7", "10.9.9.1");
  bool closed = false;
  std::string got = Read(remote, 5000ms, [](const std::string&) { return false; }, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_EQ(players.load(), 0);
  // The same from loopback is served, so the refusal was the address's.
  int local = Open(std::string(PLAY_PORT_KEY) + "\r\n7");
  ASSERT_TRUE(WaitFor([&] { return players.load() == 1; }));
  Send(local, "h");
  got = Read(local, 5000ms, [](const std::string& t) { return t.ends_with("P:  All peers\r\n  \r\n\r\n"); },
             &closed);
  EXPECT_EQ(got.rfind("  h:  Help\r\n", 0), 0u) << got;
}

TEST_F(FeedOverPlayPort, PlayerGetsTheHeaderThenTheBlocksInOrder) {
  int s = Open("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
  // The block after the window's first, then every block with data in
  // order; the empty block 1006 is stepped over.
  const std::vector<std::uint8_t> want = {0x32, 0x33, 0x34, 0x35, 0x36, 0x38};
  const std::size_t total = ok.size() + header.size() + want.size() * 200;
  bool closed = false;
  std::string got = Read(s, 5000ms, [&](const std::string& t) { return t.size() >= total; }, &closed);
  ASSERT_EQ(got.size(), total);
  EXPECT_EQ(got.substr(0, ok.size()), ok);
  const std::string packets = got.substr(ok.size() + header.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string payload(40, static_cast<char>(want[i]));
    EXPECT_NE(packets.substr(i * 200, 200).find(payload), std::string::npos) << i;
  }
  std::string more = Read(s, 300ms, [](const std::string&) { return false; }, &closed);
  EXPECT_EQ(more, "");
  EXPECT_EQ(players.load(), 1);
}

}  // namespace
