// The HTTP facade over real loopback sockets: exact header bytes, chunked
// framing, replies written later from another thread, slot limits, stale
// connection ids, and what is refused (other paths, methods, big bodies).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ads/httpd/tiny_httpd.h"
#include "common/test_util.h"

using qeb::ads::CTinyHttpd;
using qeb::ads::PlugInData;
using qeb::ads::VarMap;
using namespace std::chrono_literals;

namespace {

// What the handler saw, in arrival order; the test answers later.
struct Seen {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<unsigned> ids;
  std::vector<VarMap> vars;
  std::vector<void*> args;

  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> l(lock);
    return cv.wait_for(l, limit, [&] { return ids.size() >= n; });
  }
};

Seen* g_seen = nullptr;

unsigned Record(CTinyHttpd*, unsigned connId, void* user, VarMap* vars) {
  std::lock_guard<std::mutex> l(g_seen->lock);
  g_seen->ids.push_back(connId);
  g_seen->vars.push_back(*vars);
  g_seen->args.push_back(user);
  g_seen->cv.notify_all();
  return 0;
}

int g_defaultArg = 0;
int g_twoArg = 0;

const PlugInData kTable[] = {
    {"/one", nullptr, Record},
    {"/two", &g_twoArg, Record},
    {nullptr, nullptr, nullptr},
};

class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen;
    ASSERT_EQ(httpd.init(0, ".", kTable, &g_defaultArg), 0);
    ASSERT_EQ(httpd.run(), 0);
    ASSERT_NE(httpd.port(), 0);
  }
  void TearDown() override { g_seen = nullptr; }

  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(httpd.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  int Send(const std::string& request) {
    int fd = Connect();
    if (fd >= 0) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
  }

  // Everything the server sends until it closes (bounded wait).
  static std::string ReadAll(int fd, std::chrono::milliseconds limit = 20s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
  }

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(httpd.port()) + path; }
  std::string Host() { return "Host: 127.0.0.1:" + std::to_string(httpd.port()); }

  Seen seen;
  CTinyHttpd httpd;
};

TEST(FacadeVars, QueryDecoding) {
  VarMap v;
  CTinyHttpd::appendAllNameVars("a=1&b=%41+c&d", v);
  EXPECT_EQ(v, (VarMap{{"a", "1"}, {"b", "A c"}, {"d", ""}}));

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%", "%"},           // a lone "%" at the end is kept, nothing read past it
      {"ab%", "ab%"},
      {"%4", "%4"},
      {"%4g", "%4g"},
      {"%zz", "%zz"},
      {"%2B%2b", "++"},
      {"+%20+", "   "},
  };
  for (const auto& c : cases) EXPECT_EQ(CTinyHttpd::urldecode2(c.in), std::string(c.out)) << c.in;
  EXPECT_EQ(CTinyHttpd::urldecode2(std::string("%00x")), std::string("\0x", 2));

  VarMap w;
  CTinyHttpd::appendAllNameVars("x=1&x=2&%41=3&=4&&y==z", w);
  EXPECT_EQ(w["x"], "2");       // the later piece wins
  EXPECT_EQ(w["%41"], "3");     // names are not decoded
  EXPECT_EQ(w[""], "");         // the empty piece between "&&" came last
  EXPECT_EQ(w["y"], "=z");
}

TEST_F(Facade, LengthFromBufferedBytesAndExactHeaders) {
  int fd = Send("GET /one?a=1&b=%41+c&d HTTP/1.1\r\n" + Host() + "\r\n\r\n");
  ASSERT_TRUE(seen.WaitFor(1));
  unsigned id = seen.ids[0];
  EXPECT_EQ(id >> 16, 0u);
  EXPECT_NE(id & 0xFFFF, 0u);
  EXPECT_EQ(seen.vars[0], (VarMap{{"a", "1"}, {"b", "A c"}, {"d", ""}}));
  EXPECT_EQ(seen.args[0], &g_defaultArg);  // a null table argument means the default
  // Data first, headers with length 0: the length is what is buffered.
  ASSERT_EQ(httpd.writeData(id, "hello", 5), 1);
  ASSERT_EQ(httpd.setHeaders(id, "text/plain", 0, false), 0);
  ASSERT_EQ(httpd.closeStream(id), 0);
  std::string reply = ReadAll(fd);
  std::regex expected(
      "HTTP/1\\.1 200 OK\r\nDate: (\\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT)\r\n"
      "Last-Modified: \\1\r\nConnection: close\r\nCache-Control: no-cache\r\n"
      "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(std::regex_match(reply, expected)) << reply;
  // The finished reply's id no longer works.
  EXPECT_EQ(httpd.writeData(id, "x", 1), -1);
  EXPECT_EQ(httpd.closeStream(id), -1);
  EXPECT_EQ(httpd.setHeaders(id, "text/plain", 1, false), -1);
}

TEST_F(Facade, ChunkedFramingFromAnotherThread) {
  int fd = Send("GET /two HTTP/1.1\r\n" + Host() + "\r\n\r\n");
  ASSERT_TRUE(seen.WaitFor(1));
  unsigned id = seen.ids[0];
  EXPECT_EQ(seen.args[0], &g_twoArg);
  std::string big(300, 'z');
  std::thread writer([&] {
    EXPECT_EQ(httpd.setHeaders(id, "video/x-ms-asf", 0, true), 0);
    EXPECT_EQ(httpd.writeData(id, "abc", 3), 1);
    EXPECT_EQ(httpd.writeData(id, "", 0), 1);  // nothing, and no empty chunk
    EXPECT_EQ(httpd.writeData(id, big.data(), static_cast<int>(big.size())), 1);
    EXPECT_EQ(httpd.closeStream(id), 0);
    EXPECT_EQ(httpd.closeStream(id), -1);
  });
  writer.join();
  std::string reply = ReadAll(fd);
  auto split = reply.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string head = reply.substr(0, split + 4);
  EXPECT_NE(head.find("\r\nLast-Modified: "), std::string::npos);
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\nConnection: close\r\nCache-Control: no-cache\r\n"
                      "Content-Type: video/x-ms-asf\r\n\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(reply.substr(split + 4), "3\r\nabc\r\n12C\r\n" + big + "\r\n0\r\n\r\n");
}

TEST_F(Facade, CurlReadsChunkedAndSizedReplies) {
  std::string out;
  std::thread answer([&] {
    ASSERT_TRUE(seen.WaitFor(1));
    unsigned id = seen.ids[0];
    httpd.setHeaders(id, "text/html", 0, true);
    for (int i = 0; i < 100; ++i) httpd.writeData(id, "0123456789", 10);
    httpd.closeStream(id);
  });
  int rc = qeb::test::RunCommand("curl -s -o - '" + Url("/one") + "'", &out);
  answer.join();
  EXPECT_EQ(rc, 0);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "0123456789";
  EXPECT_EQ(out, expected);
}

TEST_F(Facade, ClosedBeforeHeadersSendsNothing) {
  std::thread answer([&] {
    ASSERT_TRUE(seen.WaitFor(1));
    unsigned id = seen.ids[0];
    EXPECT_EQ(httpd.writeData(id, "never", 5), 1);  // buffered, but no headers come
    EXPECT_EQ(httpd.closeStream(id), 0);
  });
  std::string out;
  int rc = qeb::test::RunCommand("curl -s -o - '" + Url("/one") + "'; echo -n \" rc=$?\"", &out);
  answer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, " rc=52");  // empty reply from server
}

TEST_F(Facade, BufferRoomAndStaleIdAfterDisconnect) {
  int fd = Send("GET /one HTTP/1.1\r\n" + Host() + "\r\n\r\n");
  ASSERT_TRUE(seen.WaitFor(1));
  unsigned id = seen.ids[0];
  std::string huge(CTinyHttpd::TBUFFER_LEN - 30, 'h');
  EXPECT_EQ(httpd.writeData(id, huge.data(), static_cast<int>(huge.size())), 0);
  EXPECT_EQ(httpd.writeData(id, huge.data(), static_cast<int>(huge.size())), 0);
  EXPECT_EQ(httpd.writeData(id, huge.data(), static_cast<int>(huge.size()) - 1), 1);
  EXPECT_EQ(httpd.writeData(id, "x", 1), 0);  // the buffer is now nearly full

  // The client leaves abruptly; once the facade fails to send, the id is
  // stale for every call.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
  ASSERT_EQ(httpd.setHeaders(id, "text/plain", 0, false), 0);
  int rc = 0;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    rc = httpd.writeData(id, "x", 1);
    if (rc < 0) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(httpd.closeStream(id), -1);
  EXPECT_EQ(httpd.setHeaders(id, "text/plain", 0, false), -1);

  // The slot serves the next connection under a new number.
  int fd2 = Send("GET /one HTTP/1.1\r\n" + Host() + "\r\n\r\n");
  ASSERT_TRUE(seen.WaitFor(2));
  unsigned id2 = seen.ids[1];
  EXPECT_NE(id2, id);
  EXPECT_EQ(httpd.setHeaders(id2, "text/plain", 2, false), 0);
  EXPECT_EQ(httpd.writeData(id2, "ok", 2), 1);
  EXPECT_EQ(httpd.writeData(id, "x", 1), -1);
  EXPECT_EQ(httpd.closeStream(id2), 0);
  std::string reply = ReadAll(fd2);
  EXPECT_EQ(reply.substr(reply.size() - 2), "ok");
}

TEST_F(Facade, The129thConnectionGetsNoSlot) {
  std::vector<int> fds;
  for (int i = 0; i < 129; ++i) {
    int fd = Send("GET /one?n=" + std::to_string(i) + " HTTP/1.1\r\n" + Host() + "\r\n\r\n");
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  ASSERT_TRUE(seen.WaitFor(128));
  // Exactly one connection is ended without a byte while 128 wait.
  int refused = -1;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (refused < 0 && std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      pollfd p{fds[i], POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        char c;
        EXPECT_EQ(recv(fds[i], &c, 1, 0), 0) << "connection " << i << " was answered";
        refused = static_cast<int>(i);
        break;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(refused, 0);
  {
    std::lock_guard<std::mutex> l(seen.lock);
    EXPECT_EQ(seen.ids.size(), 128u);
    std::set<unsigned> slots;
    for (unsigned id : seen.ids) slots.insert(id >> 16);
    EXPECT_EQ(slots.size(), 128u);
  }
  // Every held connection can still be answered with its own text.
  for (std::size_t i = 0; i < seen.ids.size(); ++i) {
    std::string body = "n=" + seen.vars[i]["n"];
    httpd.setHeaders(seen.ids[i], "text/plain", static_cast<int>(body.size()), false);
    httpd.writeData(seen.ids[i], body.data(), static_cast<int>(body.size()));
    httpd.closeStream(seen.ids[i]);
  }
  int answered = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (static_cast<int>(i) == refused) {
      close(fds[i]);
      continue;
    }
    std::string reply = ReadAll(fds[i]);
    if (reply.size() > 4 && reply.substr(reply.find("\r\n\r\n") + 4) == "n=" + std::to_string(i)) ++answered;
  }
  EXPECT_EQ(answered, 128);
}

TEST_F(Facade, RefusedRequests) {
  struct Case {
    std::string request;
    std::string expectPrefix;  // "" means an empty reply
  } cases[] = {
      {"GET /other HTTP/1.1\r\n" + Host() + "\r\n\r\n", "HTTP/1.1 404"},
      {"GET /one/x HTTP/1.1\r\n" + Host() + "\r\n\r\n", "HTTP/1.1 404"},   // registered prefix only
      {"GET /onex HTTP/1.1\r\n" + Host() + "\r\n\r\n", "HTTP/1.1 404"},
      {"GET /tiny_httpd_test.cc HTTP/1.1\r\n" + Host() + "\r\n\r\n", "HTTP/1.1 404"},  // no files served
      {"PUT /one HTTP/1.1\r\n" + Host() + "\r\nContent-Length: 0\r\n\r\n", ""},
      {"POST /one HTTP/1.1\r\n" + Host() + "\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'a'), ""},
      {"POST /one HTTP/1.1\r\n" + Host() + "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", ""},
      {"GET /one HTTP/1.1\r\n" + Host() + "\r\n" + Host() + "\r\n\r\n", ""},
      // Not addressed to this server, or sent by a page of another origin.
      {"GET /one HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
      {"GET /one HTTP/1.1\r\nHost: evil.example:" + std::to_string(httpd.port()) + "\r\n\r\n", "HTTP/1.1 403"},
      {"GET /one HTTP/1.1\r\n" + Host() + "\r\nOrigin: http://127.0.0.2:8000\r\n\r\n", "HTTP/1.1 403"},
      {"GET /one HTTP/1.1\r\n" + Host() + "\r\nSec-Fetch-Site: cross-site\r\n\r\n", "HTTP/1.1 403"},
      {"GET /other HTTP/1.1\r\n" + Host() + "\r\nSec-Fetch-Site: same-site\r\n\r\n", "HTTP/1.1 403"},
  };
  for (const auto& c : cases) {
    std::string reply = ReadAll(Send(c.request), 10s);
    if (c.expectPrefix.empty()) {
      EXPECT_EQ(reply, "") << c.request.substr(0, 30);
    } else {
      EXPECT_EQ(reply.rfind(c.expectPrefix, 0), 0u) << c.request.substr(0, 30) << " -> " << reply.substr(0, 40);
    }
  }
  std::lock_guard<std::mutex> l(seen.lock);
  EXPECT_TRUE(seen.ids.empty());
}

TEST(FacadeChecks, RequestAllowed) {
  struct Case {
    const char* host;
    const char* origin;
    const char* site;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8897", "", "", true},                      // the hub (curl)
      {"localhost:8897", "", "", true},
      {"LOCALHOST:8897", "", "", true},
      {"127.0.0.1:8897", "http://127.0.0.1:8897", "same-origin", true},  // an ad page's own requests
      {"127.0.0.1:8897", "", "none", true},                  // the ad view's own load
      {"127.0.0.1:8897", "", "Same-Origin", true},
      {"", "", "", false},                                   // no Host
      {"127.0.0.1", "", "", false},                          // no port
      {"127.0.0.1:8896", "", "", false},                     // another port
      {"127.0.0.1:88970", "", "", false},
      {"rebind.example:8897", "", "", false},                // DNS rebinding
      {"127.0.0.2:8897", "", "", false},
      {"x127.0.0.1:8897", "", "", false},
      {"127.0.0.1:8897", "http://127.0.0.2:8897", "", false},  // foreign origins
      {"127.0.0.1:8897", "http://127.0.0.1:9000", "", false},
      {"127.0.0.1:8897", "https://127.0.0.1:8897", "", false},
      {"127.0.0.1:8897", "null", "", false},
      {"127.0.0.1:8897", "", "cross-site", false},           // a page's <img> or fetch
      {"127.0.0.1:8897", "", "same-site", false},            // a page on another port
      {"127.0.0.1:8897", "", "bogus", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CTinyHttpd::RequestAllowed(c.host, c.origin, c.site, 8897), c.allowed)
        << c.host << " | " << c.origin << " | " << c.site;
  }
}

// Many clients that send their request a byte at a time hold no thread:
// each is cut off once its time is up, and an honest request beside them
// is taken at once.
TEST(FacadeSlowClients, SlowSendersAreCutOffAndOthersServed) {
  Seen local;
  g_seen = &local;
  CTinyHttpd httpd;
  httpd.SetRequestTimeout(300ms);
  ASSERT_EQ(httpd.init(0, ".", kTable, &g_defaultArg), 0);
  ASSERT_EQ(httpd.run(), 0);
  auto open = [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(httpd.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    int fd = open();
    send(fd, "GET /one HTTP/1.1\r\n", 19, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(httpd.port());
  int honest = open();
  std::string request = "GET /two?h=1 HTTP/1.1\r\n" + host + "\r\n\r\n";
  send(honest, request.data(), request.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(local.WaitFor(1, 5s));
  EXPECT_EQ(local.vars[0]["h"], "1");
  // The slow ones keep dribbling; every one is closed once its time is up.
  int closed = 0;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (closed < 300 && std::chrono::steady_clock::now() < end) {
    closed = 0;
    for (int fd : slow) {
      if (send(fd, "X", 1, MSG_NOSIGNAL) < 0) {
        ++closed;
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      char c;
      if (poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(closed, 300);
  for (int fd : slow) close(fd);
  close(honest);
  {
    std::lock_guard<std::mutex> l(local.lock);
    EXPECT_EQ(local.ids.size(), 1u);  // none of the slow ones reached the handler
  }
  g_seen = nullptr;
}

// A client that does not read gets no more buffered than the window; once
// every slot is taken, a new request takes the slot of the reply whose
// client stopped reading the longest.
TEST_F(Facade, NonReadersAreBoundedAndGiveWay) {
  const std::string request = "GET /one HTTP/1.1\r\n" + Host() + "\r\n\r\n";
  std::vector<int> fds;
  for (unsigned i = 0; i < CTinyHttpd::THTTPD_MAX_FD; ++i) fds.push_back(Send(request));
  ASSERT_TRUE(seen.WaitFor(CTinyHttpd::THTTPD_MAX_FD));
  std::vector<unsigned> ids = seen.ids;
  const std::string piece(64 * 1024, 'p');
  const unsigned first = ids[0];
  ASSERT_EQ(httpd.setHeaders(first, "video/x-ms-asf", 100 * 1024 * 1024, false), 0);
  // Write until the facade says no: the client reads nothing.
  long long accepted = 0;
  auto end = std::chrono::steady_clock::now() + 10s;
  int misses = 0;
  while (misses < 50 && std::chrono::steady_clock::now() < end) {
    if (httpd.writeData(first, piece.data(), static_cast<int>(piece.size())) == 1) {
      accepted += static_cast<long long>(piece.size());
      misses = 0;
    } else {
      ++misses;
      std::this_thread::sleep_for(2ms);
    }
  }
  // What the socket took plus the window: far below the 2 MiB buffer the
  // slot could hold, and well below 100 MiB.
  EXPECT_LT(accepted, 4 * 1024 * 1024);
  // The others are being answered slowly (headers out, nothing read).
  for (std::size_t i = 1; i < ids.size(); ++i) {
    httpd.setHeaders(ids[i], "text/plain", 1, false);
  }
  // A new request: every slot is taken, the stalled reply gives way.
  int fresh = Send("GET /one?fresh=1 " + request.substr(9));
  ASSERT_TRUE(seen.WaitFor(CTinyHttpd::THTTPD_MAX_FD + 1));
  const unsigned freshId = seen.ids.back();
  EXPECT_EQ(freshId >> 16, first >> 16);
  EXPECT_EQ(seen.vars.back()["fresh"], "1");
  EXPECT_EQ(httpd.writeData(first, "x", 1), -1);  // the old reply is stale
  ASSERT_EQ(httpd.setHeaders(freshId, "text/plain", 2, false), 0);
  ASSERT_EQ(httpd.writeData(freshId, "ok", 2), 1);
  ASSERT_EQ(httpd.closeStream(freshId), 0);
  std::string reply = ReadAll(fresh);
  EXPECT_EQ(reply.substr(reply.size() - 2), "ok");
  for (int fd : fds) close(fd);
}

// Room notices the facade gives writers, per connection id.
struct RoomNotices {
  std::mutex lock;
  std::condition_variable cv;
  std::map<unsigned, int> count;

  void Note(unsigned id) {
    std::lock_guard<std::mutex> l(lock);
    ++count[id];
    cv.notify_all();
  }
  // Waits for the n-th notice of `id` (bounded).
  bool WaitFor(unsigned id, int n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> l(lock);
    return cv.wait_for(l, limit, [&] { return count[id] >= n; });
  }
};

// Two replies too large for what their connections hold. The writers wait
// for the facade's room notice after every "no room" instead of trying
// again. The client that reads, however slowly, gets its whole reply; the
// one that reads nothing is cut off once it has taken nothing for the
// stall time, and its writer is told (its next call fails).
TEST(FacadeStall, WritersWaitForRoomAndANonReaderIsCutOff) {
  Seen local;
  g_seen = &local;
  RoomNotices room;
  constexpr auto kStall = 1000ms;
  CTinyHttpd httpd;
  httpd.SetStallTimeout(kStall);
  httpd.SetRoomHandler([&](unsigned id) { room.Note(id); });
  ASSERT_EQ(httpd.init(0, ".", kTable, &g_defaultArg), 0);
  ASSERT_EQ(httpd.run(), 0);
  auto open = [&](const char* path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(httpd.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(httpd.port()) +
                          "\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
  };
  const int reader = open("/one?who=reader");
  ASSERT_TRUE(local.WaitFor(1));
  const int idle = open("/one?who=idle");
  ASSERT_TRUE(local.WaitFor(2));
  const unsigned readerId = local.ids[0], idleId = local.ids[1];
  constexpr int kTotal = 1024 * 1024;
  const std::string piece(64 * 1024, 'r');

  // Writes kTotal bytes; after each "no room" waits for the notice.
  // Returns the bytes written, and how often it was told "no room".
  auto writeAll = [&](unsigned id, int& misses) {
    httpd.setHeaders(id, "video/x-ms-asf", kTotal, false);
    int written = 0;
    misses = 0;
    while (written < kTotal) {
      int rc = httpd.writeData(id, piece.data(), static_cast<int>(piece.size()));
      if (rc < 0) break;
      if (rc == 1) {
        written += static_cast<int>(piece.size());
        continue;
      }
      ++misses;
      if (!room.WaitFor(id, misses)) break;
    }
    if (written == kTotal) httpd.closeStream(id);
    return written;
  };
  int readerMisses = 0, idleMisses = 0, idleWritten = 0;
  std::thread idleWriter([&] { idleWritten = writeAll(idleId, idleMisses); });
  std::thread readerWriter([&] { EXPECT_EQ(writeAll(readerId, readerMisses), kTotal); });

  // For a while the reader takes 2 KiB every 200 ms: too little for the
  // socket to report room within a stall time, so only the bytes the
  // kernel has handed over show that it reads. Then it takes the rest at
  // full speed.
  std::string got;
  char buf[65536];
  const auto slowUntil = std::chrono::steady_clock::now() + 3 * kStall;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    const bool slow = std::chrono::steady_clock::now() < slowUntil;
    pollfd p{reader, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(reader, buf, slow ? 2048 : sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (slow) std::this_thread::sleep_for(200ms);
  }
  close(reader);
  readerWriter.join();
  ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, static_cast<std::size_t>(kTotal));
  EXPECT_GT(readerMisses, 0);

  // The non-reader: cut off (its writer told) within a bounded wait.
  idleWriter.join();
  EXPECT_LT(idleWritten, kTotal);
  EXPECT_EQ(httpd.writeData(idleId, "x", 1), -1);
  {
    std::lock_guard<std::mutex> l(room.lock);
    EXPECT_EQ(room.count[idleId], idleMisses);  // one notice per "no room"
  }
  pollfd p{idle, POLLRDHUP, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_NE(p.revents & (POLLERR | POLLHUP | POLLRDHUP), 0);
  close(idle);
  g_seen = nullptr;
}

TEST_F(Facade, PostBodyAddsToQueryVariables) {
  int fd = Send("POST /one?a=1&b=2 HTTP/1.1\r\n" + Host() + "\r\nContent-Length: 11\r\n\r\nb=3&c=%41+B");
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_EQ(seen.vars[0], (VarMap{{"a", "1"}, {"b", "3"}, {"c", "A B"}}));
  httpd.closeStream(seen.ids[0]);
  EXPECT_EQ(ReadAll(fd), "");
}

}  // namespace
