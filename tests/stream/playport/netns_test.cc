// Play-port tests that use the fixed play ports and a non-loopback source
// address. They run only inside a network namespace of their own
// (QEB_NETNS=1, set by the CTest entry that starts them with unshare -n).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/test_util.h"
#include "stream/asf/asf_test_builders.h"
#include "stream/net/control_port.h"
#include "stream/playport/play_port_server.h"

using namespace std::chrono_literals;

namespace {

bool InNamespace() {
  const char* v = std::getenv("QEB_NETNS");
  return v != nullptr && std::string(v) == "1";
}

#define REQUIRE_NETNS() \
  if (!InNamespace()) GTEST_SKIP() << "needs its own network namespace"

int ListenOn(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // earlier tests leave connections of these ports in TIME_WAIT
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

int Connect(std::uint16_t port, const char* source = nullptr, int s = -1) {
  if (s < 0) s = ::socket(AF_INET, SOCK_STREAM, 0);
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

void Send(int s, const std::string& text) { ASSERT_EQ(::send(s, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size()); }

// Reads until `want` bytes arrived, the peer closed or the time ran out.
// *closed tells whether the peer closed.
std::string Read(int s, std::size_t want, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  if (closed != nullptr) *closed = false;
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(s, buf, std::min(sizeof buf, want - got.size()), 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    got.append(buf, n);
  }
  return got;
}

bool ClosedUnanswered(int s, std::chrono::milliseconds limit = 4000ms) {
  bool closed = false;
  std::string got = Read(s, 1, limit, &closed);
  return closed && got.empty();
}

// Drains what comes until the peer closes; true when it closed in time.
bool WaitClosed(int s, std::chrono::milliseconds limit = 4000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    bool closed = false;
    Read(s, 65536, 50ms, &closed);
    if (closed) return true;
  }
  return false;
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

struct Event {
  std::uint32_t stream;
  std::string name;
  int status;
  std::uint64_t value;
};

std::mutex g_eventsMutex;
std::vector<Event> g_events;

int OnStatus(std::uint32_t stream, const char* name, int status, void* data, void*) {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  std::uint64_t value = 0;
  if (status == PLAY_PORT_STATUS_STOPPED && data != nullptr) value = *static_cast<std::uint64_t*>(data);
  g_events.push_back({stream, name, status, value});
  return 0;
}

int CountEvents(const std::string& name, int status) {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  int n = 0;
  for (const auto& e : g_events) n += (e.name == name && e.status == status) ? 1 : 0;
  return n;
}

std::atomic<std::uint64_t> g_fakeTick{1000000};
std::uint64_t FakeTick() { return g_fakeTick.load(); }

class PlayPortServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    {
      std::lock_guard<std::mutex> lock(g_eventsMutex);
      g_events.clear();
    }
    ASSERT_EQ(open_control_port(0), 0);
    port = get_control_port();
    ASSERT_EQ(port, 8901);
    server = std::make_unique<CQEBPlayPortServer>(OnStatus, nullptr);
    ASSERT_EQ(server->StartPlayPort(), 0);
  }
  void TearDown() override {
    for (CDLibPlayHandle* h : handles) server->Unregister(h);
    server.reset();
    close_control_port();
    for (int s : sockets) ::close(s);
    qeb::playport::SetTickSource(nullptr);
  }
  CDLibPlayHandle* Register(std::uint32_t id) {
    CDLibPlayHandle* h = server->Register(id, nullptr);
    if (h != nullptr) handles.push_back(h);
    return h;
  }
  int Open(const std::string& request, const char* source = nullptr) {
    int s = Connect(port, source);
    sockets.push_back(s);
    Send(s, request);
    return s;
  }
  CPlayClientInfo* Accept(CDLibPlayHandle* h, std::chrono::milliseconds limit = 4000ms) {
    CPlayClientInfo* c = nullptr;
    WaitFor([&] { return server->AcceptClient(h, &c) == PLAY_PORT_OK; }, limit);
    return c;
  }

  std::uint16_t port = 0;
  std::unique_ptr<CQEBPlayPortServer> server;
  std::vector<CDLibPlayHandle*> handles;
  std::vector<int> sockets;
};

const std::string kHttpOk = "HTTP/1.0 200 OK\r\n\r\n";

}  // namespace

TEST_F(PlayPortServerTest, RootRequestServesRewrittenStreamOfCurrentStream) {
  Register(3);
  CDLibPlayHandle* h = Register(7);
  int s = Open("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  CPlayClientInfo* c = Accept(h);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(server->GetContentType(c), PLAY_PORT_CONTENT_TYPE_LIVE);
  EXPECT_EQ(c->m_streamId, 7u);
  EXPECT_EQ(c->m_name.rfind("WMP", 0), 0u);
  EXPECT_EQ(c->m_bAttached, 1);
  EXPECT_EQ(c->m_bAssigned, 0);
  EXPECT_EQ(Read(s, kHttpOk.size(), 3000ms), kHttpOk);
  EXPECT_EQ(CountEvents(c->m_name, PLAY_PORT_STATUS_SERVING), 1);

  using namespace asftest;
  Bytes head = StandardHeader(200, 3000) + DataHead(0);
  Bytes p1 = SimplePacket(200, 9000, true, 1);
  Bytes p2 = SimplePacket(200, 9040, false, 2);
  ASSERT_EQ(server->WriteClient(c, head.data(), head.size(), 100, 5000), PLAY_PORT_OK);
  ASSERT_EQ(server->WriteClient(c, nullptr, 0, 100, 5100), PLAY_PORT_ERR_NULL);
  ASSERT_EQ(server->WriteClient(c, p1.data(), 0, 100, 5100), PLAY_PORT_OK);  // nothing queued
  Bytes block = p1 + p2;
  ASSERT_EQ(server->WriteClient(c, block.data(), block.size(), 100, 5100), PLAY_PORT_OK);
  EXPECT_EQ(c->m_time, 5200u);
  EXPECT_EQ(c->m_blockDuration, 100u);
  std::string got = Read(s, head.size() + 400, 3000ms);
  ASSERT_EQ(got.size(), head.size() + 400);
  EXPECT_EQ(Le32At(Bytes(got.begin() + head.size(), got.end()), 7), 0u);
  EXPECT_EQ(Le32At(Bytes(got.begin() + head.size() + 200, got.end()), 7), 40u);

  // The player goes away: the client is failed and the engine lets it go.
  ::close(s);
  sockets.pop_back();
  ASSERT_TRUE(WaitFor([&] { return server->NeedRelease(c) == 1; }));
  server->ReleaseClient(c);
}

TEST_F(PlayPortServerTest, QueueFullAnswers513) {
  CDLibPlayHandle* h = Register(1);
  Open("GET / HTTP/1.0\r\n\r\n");
  CPlayClientInfo* c = Accept(h);
  ASSERT_NE(c, nullptr);
  // The rewriter takes nothing it cannot parse: fail it first so the queue
  // is not drained, then fill it.
  c->m_control = PLAY_CLIENT_CONTROL_PAUSED;  // the serving thread leaves the queue alone
  ASSERT_TRUE(WaitFor([&] { return c->m_bRunning == 0; }));
  std::uint8_t byte = 1;
  for (std::uint32_t i = 0; i < QUEUE_SIZE; ++i) ASSERT_EQ(server->WriteClient(c, &byte, 1, 10, i), PLAY_PORT_OK);
  EXPECT_EQ(server->WriteClient(c, &byte, 1, 10, 99), PLAY_PORT_ERR_QUEUE_FULL);
  EXPECT_EQ(c->m_time, 19u);  // unchanged by the refused write
  server->ReleaseClient(c);
}

TEST_F(PlayPortServerTest, KeyedRequestsAndRejectedRequests) {
  CDLibPlayHandle* five = Register(5);
  Register(9);
  Open("GET /t?stream=5&key=abc HTTP/1.1\r\n\r\n");
  CPlayClientInfo* c = Accept(five);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->m_name, "abc");
  EXPECT_EQ(c->m_streamId, 5u);
  EXPECT_EQ(c->GetContentType(), PLAY_PORT_CONTENT_TYPE_LIVE);

  const char* rejected[] = {
      "GET /t?stream=5 HTTP/1.1\r\n\r\n",             // no key
      "GET /t?key=zz HTTP/1.1\r\n\r\n",               // no stream
      "GET /index.html HTTP/1.1\r\n\r\n",             // other path
      "POST / HTTP/1.1\r\n\r\n",                      // not a GET
      "GET /t?stream=5&key=abc",                      // no blank after the query
      "GET /t?stream=77&key=q HTTP/1.1\r\n\r\n",      // stream not registered
      "every blue fox jumps with quiet steps, via",   // key phrase cut short
  };
  std::vector<int> fds;
  for (const char* r : rejected) fds.push_back(Open(r));
  for (std::size_t i = 0; i < fds.size(); ++i) EXPECT_TRUE(ClosedUnanswered(fds[i])) << rejected[i];

  // st of 0 is live; hex stream ids are read in C notation.
  Open("GET /t?stream=0x5&key=k2&st=0&x&=y&key=ignored HTTP/1.1\r\n\r\n");
  CPlayClientInfo* k2 = Accept(five);
  ASSERT_NE(k2, nullptr);
  EXPECT_EQ(k2->m_name, "k2");
  EXPECT_EQ(k2->GetContentType(), PLAY_PORT_CONTENT_TYPE_LIVE);
  server->ReleaseClient(c);
  server->ReleaseClient(k2);
}

TEST_F(PlayPortServerTest, TimeOffsetClientGetsNoAnswerAndIsClosed) {
  CDLibPlayHandle* h = Register(5);
  int s = Open("GET /t?stream=5&key=rec&t=1234 HTTP/1.1\r\n\r\n");
  // No answer, and the connection is not held forever.
  EXPECT_TRUE(ClosedUnanswered(s));
  EXPECT_EQ(CountEvents("rec", PLAY_PORT_STATUS_SERVING), 1);
  CPlayClientInfo* c = nullptr;
  EXPECT_EQ(server->AcceptClient(h, &c), PLAY_PORT_ERR_NO_CLIENT);
  EXPECT_TRUE(WaitFor([] { return CountEvents("rec", PLAY_PORT_STATUS_STOPPED) == 1; }));

  // st before now makes a time offset too.
  qeb::playport::SetNowTimeSource([]() -> std::uint64_t { return 100000; });
  int s2 = Open("GET /t?stream=5&key=rec2&st=40000 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(ClosedUnanswered(s2));
  EXPECT_TRUE(WaitFor([] { return CountEvents("rec2", PLAY_PORT_STATUS_STOPPED) == 1; }));
  {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    for (const auto& e : g_events) {
      if (e.name == "rec2" && e.status == PLAY_PORT_STATUS_STOPPED) {
        EXPECT_EQ(e.value, 60000u);
      }
    }
  }
  qeb::playport::SetNowTimeSource(nullptr);
}

TEST_F(PlayPortServerTest, ConsoleFromLoopbackOnly) {
  CDLibPlayHandle* current = Register(4);
  CDLibPlayHandle* seven = Register(7);
  Register(8);  // now the current stream
  const std::string key = PLAY_PORT_KEY;
  int s = Open(key + "\r\n7");
  CPlayClientInfo* c = Accept(seven);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(server->GetContentType(c), PLAY_PORT_CONTENT_TYPE_CONTROL);
  EXPECT_EQ(c->m_name.rfind("TVC", 0), 0u);
  EXPECT_EQ(CountEvents(c->m_name, PLAY_PORT_STATUS_SERVING), 0);
  // Typed bytes reach the engine one at a time; answers reach the console.
  Send(s, "ab");
  std::string typed;
  ASSERT_TRUE(WaitFor([&] {
    std::uint8_t b;
    if (server->GetControlCmd(c, &b, 1) == 1) typed.push_back(static_cast<char>(b));
    return typed == "ab";
  }));
  const std::string answer = "answer text\r\n";
  ASSERT_EQ(server->WriteClient(c, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size(), 0, 0), PLAY_PORT_OK);
  EXPECT_EQ(Read(s, answer.size(), 3000ms), answer);
  server->ReleaseClient(c);
  EXPECT_TRUE(ClosedUnanswered(s));

  // Just the phrase: the current stream (8); this handle is not 4's.
  Open(key);
  CPlayClientInfo* none = nullptr;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server->AcceptClient(current, &none), PLAY_PORT_ERR_NO_CLIENT);
  CPlayClientInfo* c8 = Accept(handles.back());
  ASSERT_NE(c8, nullptr);
  EXPECT_EQ(c8->m_streamId, 8u);
  server->ReleaseClient(c8);

  // The same phrase from another address of this namespace is refused.
  int remote = Open(key + "\r\n7", "10.9.9.1");
  EXPECT_TRUE(ClosedUnanswered(remote));
  EXPECT_EQ(server->AcceptClient(seven, &none), PLAY_PORT_ERR_NO_CLIENT);
  // A player request from there is still served.
  Open("GET /t?stream=7&key=far HTTP/1.1\r\n\r\n", "10.9.9.1");
  CPlayClientInfo* far = Accept(seven);
  ASSERT_NE(far, nullptr);
  server->ReleaseClient(far);
}

TEST_F(PlayPortServerTest, ConsoleKeyComesFromSettings) {
  server.reset();
  qeb::test::ScopedSettings settings("[playport]\nconsole_key = open sesame\n");
  server = std::make_unique<CQEBPlayPortServer>(OnStatus, nullptr);
  ASSERT_EQ(server->StartPlayPort(), 0);
  CDLibPlayHandle* h = Register(2);
  int old = Open(PLAY_PORT_KEY);
  EXPECT_TRUE(ClosedUnanswered(old));
  Open("open sesame");
  CPlayClientInfo* c = Accept(h);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetContentType(), PLAY_PORT_CONTENT_TYPE_CONTROL);
  server->ReleaseClient(c);
}

TEST_F(PlayPortServerTest, SecondClientWaitsUntilFirstIsTaken) {
  CDLibPlayHandle* h = Register(5);
  Open("GET /t?stream=5&key=A HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  Open("GET /t?stream=5&key=B HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(1500ms);
  CPlayClientInfo* a = nullptr;
  ASSERT_EQ(server->AcceptClient(h, &a), PLAY_PORT_OK);
  EXPECT_EQ(a->m_name, "A");
  // Taking A wakes the working thread, which places B at once; the next
  // take may see B already or catch the moment before.
  CPlayClientInfo* b = nullptr;
  int r = server->AcceptClient(h, &b);
  if (r != PLAY_PORT_OK) {
    EXPECT_EQ(r, PLAY_PORT_ERR_NO_CLIENT);
    b = Accept(h);
  }
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->m_name, "B");
  server->ReleaseClient(a);
  server->ReleaseClient(b);
}

TEST_F(PlayPortServerTest, SameKeyReplacesButFirstIsStillServed) {
  CDLibPlayHandle* h = Register(5);
  int s1 = Open("GET /t?stream=5&key=same HTTP/1.1\r\n\r\n");
  CPlayClientInfo* first = Accept(h);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Read(s1, kHttpOk.size(), 3000ms), kHttpOk);
  int s2 = Open("GET /t?stream=5&key=same HTTP/1.1\r\n\r\n");
  CPlayClientInfo* second = Accept(h);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(second->m_name, "same");
  EXPECT_EQ(Read(s2, kHttpOk.size(), 3000ms), kHttpOk);
  using namespace asftest;
  Bytes head = StandardHeader(200, 0) + DataHead(0);
  ASSERT_EQ(server->WriteClient(first, head.data(), head.size(), 100, 0), PLAY_PORT_OK);
  EXPECT_EQ(Read(s1, head.size(), 3000ms).size(), head.size());
  server->ReleaseClient(first);
  EXPECT_TRUE(WaitClosed(s1));
  server->ReleaseClient(second);
}

TEST_F(PlayPortServerTest, StopNoticeOnlyWithoutQuickReconnect) {
  qeb::playport::SetTickSource(FakeTick);
  CDLibPlayHandle* h = Register(5);
  std::uint8_t byte = 0;

  // Released, and back within 500 ms: no notice.
  int s = Open("GET /t?stream=5&key=quick HTTP/1.1\r\n\r\n");
  CPlayClientInfo* c = Accept(h);
  ASSERT_NE(c, nullptr);
  server->ReleaseClient(c);
  EXPECT_TRUE(WaitClosed(s));
  g_fakeTick += 300;
  Open("GET /t?stream=5&key=quick HTTP/1.1\r\n\r\n");
  CPlayClientInfo* again = Accept(h);
  ASSERT_NE(again, nullptr);
  g_fakeTick += 5000;
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(CountEvents("quick", PLAY_PORT_STATUS_STOPPED), 0);

  // Released and not back: one notice with the last block's end time.
  ASSERT_EQ(server->WriteClient(again, &byte, 1, 40, 7000), PLAY_PORT_OK);
  server->ReleaseClient(again);
  // The working thread frees the released client (closing its socket) and
  // notes its stop time then; the notice waits for the counter to move.
  ASSERT_TRUE(WaitClosed(sockets.back()));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(CountEvents("quick", PLAY_PORT_STATUS_STOPPED), 0);  // the counter has not moved
  g_fakeTick += 501;
  std::this_thread::sleep_for(100ms);
  g_fakeTick += 1;
  ASSERT_TRUE(WaitFor([] { return CountEvents("quick", PLAY_PORT_STATUS_STOPPED) == 1; }));
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  for (const auto& e : g_events) {
    if (e.status == PLAY_PORT_STATUS_STOPPED) {
      EXPECT_EQ(e.value, 7040u);
    }
  }
}

TEST_F(PlayPortServerTest, UnregisterReleasesWaitingClient) {
  CDLibPlayHandle* h = server->Register(6, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(server->Register(6, nullptr), nullptr);  // already registered
  int s = Open("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(s, kHttpOk.size(), 3000ms), kHttpOk);
  server->Unregister(h);
  EXPECT_TRUE(ClosedUnanswered(s));
  // No current stream any more: a root request has nowhere to go.
  int s2 = Open("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(ClosedUnanswered(s2));
}

TEST_F(PlayPortServerTest, AcceptedClientsSurviveTheReaper) {
  // Players that leave right after the engine took them: a client the
  // engine holds must never be freed under it (the sanitizer reports any
  // use after free).
  CDLibPlayHandle* h = Register(5);
  for (int i = 0; i < 5; ++i) {
    int s = Open("GET / HTTP/1.1\r\n\r\n");
    CPlayClientInfo* c = Accept(h);
    ASSERT_NE(c, nullptr);
    ::shutdown(s, SHUT_RDWR);
    ASSERT_TRUE(WaitFor([&] { return server->NeedRelease(c) == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c->m_bAttached, 1);
    server->ReleaseClient(c);
  }
}

TEST_F(PlayPortServerTest, AcceptSurvivesRunningOutOfDescriptors) {
  CDLibPlayHandle* h = Register(5);
  std::vector<int> pre;
  for (int i = 0; i < 3; ++i) pre.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  for (int fd : pre) sockets.push_back(fd);
  int probe = ::open("/dev/null", O_RDONLY);
  ::close(probe);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe + 1);  // room for one accepted connection
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd : pre) {
    Connect(port, nullptr, fd);
    Send(fd, "GET / HTTP/1.1\r\n\r\n");
  }
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int i = 0; i < 3; ++i) {
    CPlayClientInfo* c = Accept(h, 6000ms);
    ASSERT_NE(c, nullptr) << i;
    server->ReleaseClient(c);
  }
}

namespace {

std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace

TEST_F(PlayPortServerTest, StartWithoutPortStartsNoThread) {
  server.reset();
  close_control_port();
  server = std::make_unique<CQEBPlayPortServer>(OnStatus, nullptr);
  const std::size_t before = ThreadsOfThisProcess();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server->StartPlayPort(), 0);
  EXPECT_EQ(ThreadsOfThisProcess(), before);

  // Once the port is open a start serves it; further starts add nothing.
  ASSERT_EQ(open_control_port(0), 0);
  port = get_control_port();
  ASSERT_EQ(server->StartPlayPort(), 0);
  CDLibPlayHandle* h = Register(5);
  Open("GET / HTTP/1.1\r\n\r\n");
  CPlayClientInfo* c = Accept(h);
  ASSERT_NE(c, nullptr);
  server->ReleaseClient(c);
  std::this_thread::sleep_for(200ms);
  const std::size_t serving = ThreadsOfThisProcess();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server->StartPlayPort(), 0);
  EXPECT_EQ(ThreadsOfThisProcess(), serving);
}

TEST_F(PlayPortServerTest, SilentConnectionsAreClosedAfterTheTimeOut) {
  qeb::playport::SetTickSource(FakeTick);
  CDLibPlayHandle* h = Register(5);
  // Connections that never send: kept while the counter stays below the
  // time-out, closed unanswered after it.
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(Connect(port));
    sockets.push_back(silent.back());
  }
  std::this_thread::sleep_for(1200ms);
  g_fakeTick += qeb::playport::kIdentifyTimeoutMs - 1000;
  for (int s : silent) {
    bool closed = false;
    EXPECT_TRUE(Read(s, 1, 1500ms, &closed).empty());
    EXPECT_FALSE(closed);
  }
  // One that speaks up in time is served as usual.
  Send(silent[0], "GET / HTTP/1.1\r\n\r\n");
  CPlayClientInfo* c = Accept(h);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Read(silent[0], kHttpOk.size(), 3000ms), kHttpOk);
  g_fakeTick += 2000;
  for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(ClosedUnanswered(silent[i])) << i;
  server->ReleaseClient(c);
}

// A burst of connections that ask and leave at once, then a burst of
// console connections, must not keep a real player waiting: closed ones
// are dropped before they are handed over, and every take by the engine
// lets the next waiting client through at once.
TEST_F(PlayPortServerTest, RealPlayerIsServedPromptlyBehindBursts) {
  CDLibPlayHandle* h = Register(5);
  // The engine's side, as the play feed runs it: one take per cycle; only
  // the real player is kept.
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::atomic<CPlayClientInfo*> real{nullptr};
  std::thread engine([&] {
    while (!stop) {
      CPlayClientInfo* c = nullptr;
      if (server->AcceptClient(h, &c) == PLAY_PORT_OK) {
        ++taken;
        if (c->m_name == "real") {
          real = c;
        } else {
          server->ReleaseClient(c);
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  constexpr int kBurst = 100;
  for (int i = 0; i < kBurst; ++i) {
    int s = Connect(port);
    Send(s, "GET / HTTP/1.1\r\n\r\n");
    ::close(s);
  }
  for (int i = 0; i < kBurst; ++i) Open(PLAY_PORT_KEY);
  const auto start = std::chrono::steady_clock::now();
  int player = Open("GET /t?stream=5&key=real HTTP/1.1\r\n\r\n");
  // Bounded wait for liveness only (the figure is printed; the play port
  // used to need one working-thread cycle of 1 s per client ahead).
  EXPECT_EQ(Read(player, kHttpOk.size(), 10000ms), kHttpOk);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("first bytes after %lld ms; %d clients taken by the engine\n", static_cast<long long>(waited),
              taken.load());
  RecordProperty("first_bytes_ms", static_cast<int>(waited));
  EXPECT_TRUE(WaitFor([&] { return real.load() != nullptr; }, 10000ms));
  stop = true;
  engine.join();
  if (real.load() != nullptr) server->ReleaseClient(real.load());
}

// ---------------------------------------------------------------- port search

namespace {
int g_random = 0;
int FixedRandom() { return g_random; }
}  // namespace

TEST(ControlPort, SearchOrderAndResults) {
  REQUIRE_NETNS();
  qeb::net::SetControlPortRandom(FixedRandom);
  const std::uint16_t fixed[] = {8901, 8903, 8905, 8907, 28901, 28903, 28905, 28907};
  std::vector<int> taken;
  for (std::uint16_t expected : fixed) {
    ASSERT_EQ(open_control_port(0), 0);
    EXPECT_EQ(get_control_port(), expected);
    EXPECT_EQ(open_control_port(0), 0);  // already open
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(get_control_socket(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);  // this computer only
    close_control_port();
    EXPECT_EQ(get_control_socket(), -1);
    EXPECT_EQ(get_control_port(), 0);
    taken.push_back(ListenOn(expected));
    ASSERT_GE(taken.back(), 0) << expected;
  }
  // All fixed ports taken: upward from 8901 + random % 10000.
  g_random = 20005;
  ASSERT_EQ(open_control_port(0), 0);
  EXPECT_EQ(get_control_port(), 8906);
  close_control_port();
  taken.push_back(ListenOn(8906));
  ASSERT_EQ(open_control_port(0), 0);
  EXPECT_EQ(get_control_port(), 8908);  // 8907 is taken
  close_control_port();

  // A given port: one attempt.
  EXPECT_EQ(open_control_port(8901), -513);
  ASSERT_EQ(open_control_port(9999), 0);
  EXPECT_EQ(get_control_port(), 9999);
  close_control_port();

  // A random start near the top: 8901 + 19999 % 10000 = 18900.
  g_random = 19999;
  ASSERT_EQ(open_control_port(0), 0);
  EXPECT_EQ(get_control_port(), 18900);
  close_control_port();
  for (int s : taken) ::close(s);
  qeb::net::SetControlPortRandom(nullptr);
}
