#include "base/http_object.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>
#include <memory>
#include <thread>

#include "base/fake_http.h"
#include "common/freed_secrets.h"
#include "common/test_util.h"
#include "stream/sys/ns_helper.h"

namespace {

using qeb::test::FakeHttpServer;
using qeb::test::FakeRequest;
using qeb::test::ReadFile;
using qeb::test::ScopedSettings;
using qeb::test::TempDir;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string Digits(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "0123456789";
  s.resize(n);
  return s;
}

const char kRoutes[] = R"({"routes": [
  {"path": "/echo", "body": "<OK/>"},
  {"path": "/b1023", "body_size": 1023},
  {"path": "/b1024", "body_size": 1024},
  {"path": "/big", "body_size": 5000, "chunked": true},
  {"path": "/gz", "gzip": true, "body": "<R result=\"success\">gzip answer</R>"},
  {"path": "/404", "status": 404, "body": "missing"},
  {"path": "/silent", "fault": "silent"},
  {"path": "/close", "fault": "close"},
  {"path": "/slow", "delay_ms": 800, "body": "slow"},
  {"path": "/r", "status": 302, "headers": {"Location": "/gz"}},
  {"path": "/loop", "status": 302, "headers": {"Location": "/loop"}},
  {"path": "/to-file", "status": 302, "headers": {"Location": "file:///etc/hostname"}},
  {"path": "/no-continue", "no_continue": true, "body": "<OK/>"},
  {"path": "/ranged", "body_size": 96000, "ranges": true},
  {"path": "/token", "body": "<R><TOKEN>tok-5ecret-0123456789</TOKEN></R>"},
  {"path": "/dribble", "fault": "dribble", "body_size": 600, "dribble_bytes": 1, "dribble_ms": 100},
  {"path": "/dribble-file", "fault": "dribble", "body_size": 100, "dribble_bytes": 20, "dribble_ms": 200}
]})";

// Every test gets its own settings file so that no developer setting leaks in.
class Http : public testing::Test {
 protected:
  ScopedSettings settings_;
  FakeHttpServer fake_{kRoutes};
};

// Round length shortened for tests that exhaust a round budget.
class ScopedRounds {
 public:
  explicit ScopedRounds(int ms) : old_(CHttpObjectEx::SetRoundInterval(std::chrono::milliseconds(ms))) {}
  ~ScopedRounds() { CHttpObjectEx::SetRoundInterval(old_); }

 private:
  std::chrono::milliseconds old_;
};

TEST_F(Http, ReceiveBufferHoldsAtMostItsSizeLessOne) {
  enum Kind { Get, Post, ExGetInfo, ExPost };
  struct Case {
    Kind kind;
    const char* path;
    int expect;
    std::size_t bodySize;
  } cases[] = {
      {Get, "/b1023", 0, 1023},   {Get, "/b1024", -2, 1024},   {Get, "/big", -2, 5000},
      {Post, "/b1023", 0, 1023},  {Post, "/b1024", -3, 1024},  {Post, "/big", -3, 5000},
      {ExGetInfo, "/b1023", 0, 1023}, {ExGetInfo, "/b1024", -2, 1024}, {ExGetInfo, "/big", -2, 5000},
      {ExPost, "/b1023", 0, 1023}, {ExPost, "/b1024", -3, 1024}, {ExPost, "/big", -3, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " kind " + std::to_string(c.kind));
    std::unique_ptr<CHttpObject> http;
    if (c.kind == ExGetInfo || c.kind == ExPost) {
      http = std::make_unique<CHttpObjectEx>();
    } else {
      http = std::make_unique<CHttpObject>();
    }
    ASSERT_EQ(http->Initialize(nullptr, 1), 0);  // a 1024-byte buffer
    std::string url = fake_.Url(c.path);
    int rc = 0;
    switch (c.kind) {
      case Get: rc = http->DoGet(url.c_str()); break;
      case Post: rc = http->DoPost(url.c_str(), 0); break;
      case ExGetInfo: rc = static_cast<CHttpObjectEx*>(http.get())->DoGetInfo(url.c_str()); break;
      case ExPost: rc = http->DoPost(url.c_str(), 0); break;
    }
    EXPECT_EQ(rc, c.expect);
    std::uint32_t held = http->GetContentLen();
    const char* buf = http->GetContent();
    ASSERT_NE(buf, nullptr);
    EXPECT_LT(held, 1024u);
    EXPECT_EQ(buf[held], '\0');  // always readable as text
    EXPECT_EQ(std::string(buf, held), Digits(c.bodySize).substr(0, held));
    if (rc == 0) {
      EXPECT_EQ(held, c.bodySize);
    }
  }
}

TEST_F(Http, PostSendsTheExactBodyAndAgentAndDecodesGzip) {
  for (bool ex : {false, true}) {
    SCOPED_TRACE(ex ? "CHttpObjectEx" : "CHttpObject");
    std::unique_ptr<CHttpObject> http = ex ? std::make_unique<CHttpObjectEx>() : std::make_unique<CHttpObject>();
    ASSERT_EQ(http->Initialize(nullptr, 512), 0);
    // Bytes that a careless sender would re-encode or cut.
    static const char body[] = "xmltext=%3C%3Fxml%20version%3D%221.0%22%3F%3E%3CA+b%3D%27%26%27%2F%3E\xc3\xa9";
    EXPECT_EQ(http->SetUserAgent("QEB Agent/1.0 (test)"), 0);
    EXPECT_EQ(http->SetPostFields(body), 0);
    ASSERT_EQ(http->DoPost(fake_.Url("/gz").c_str(), 0), 0);
    EXPECT_STREQ(http->GetContent(), "<R result=\"success\">gzip answer</R>");
    EXPECT_EQ(http->GetContentLen(), std::strlen("<R result=\"success\">gzip answer</R>"));
    EXPECT_EQ(http->GetResponseCode(), 200);
    EXPECT_EQ(http->GetConnectCode(), 0);
    EXPECT_GT(http->GetDownloadSize(), 0.0);  // bytes on the wire (compressed)
    EXPECT_GE(http->GetDownloadSpeed(), 0.0);

    auto log = fake_.WaitForLog(ex ? 2 : 1);
    ASSERT_FALSE(log.empty());
    const FakeRequest& r = log.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/gz");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.Header("User-Agent"), "QEB Agent/1.0 (test)");
    EXPECT_NE(r.Header("Accept-Encoding").find("gzip"), std::string::npos);
  }
}

TEST_F(Http, GetsFollowRedirectsReadStatusAndLengths) {
  CHttpObject http;
  ASSERT_EQ(http.Initialize(nullptr, 512), 0);
  ASSERT_EQ(http.DoGet(fake_.Url("/r").c_str()), 0);
  EXPECT_STREQ(http.GetContent(), "<R result=\"success\">gzip answer</R>");

  // A 404 with a body is a completed transfer; the status tells the rest.
  ASSERT_EQ(http.DoGet(fake_.Url("/404").c_str()), 0);
  EXPECT_STREQ(http.GetContent(), "missing");
  EXPECT_EQ(http.GetResponseCode(), 404);
  EXPECT_EQ(http.GetRemoteContentLen(), 7.0);
  EXPECT_EQ(http.GetDownloadSize(), 7.0);

  CHttpObjectEx ex;
  ASSERT_EQ(ex.Initialize(nullptr, 512), 0);
  ASSERT_EQ(ex.DoGetInfo(fake_.Url("/r").c_str()), 0);
  EXPECT_STREQ(ex.GetContent(), "<R result=\"success\">gzip answer</R>");
  auto log = fake_.WaitForLog(5);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[4].path, "/gz");
  EXPECT_EQ(log[4].method, "GET");
}

// The download manager caps each transfer at 19 200 bytes a second and
// fetches byte ranges: 96 000 bytes under the cap cannot arrive in much
// less than five seconds, and curl's own average stays under the cap; the
// same transfer uncapped is far faster.
TEST_F(Http, ReceiveSpeedCapHoldsTheTransferBack) {
  CHttpObject capped;
  ASSERT_EQ(capped.Initialize(nullptr, 128), 0);
  ASSERT_EQ(capped.SetMaxReceiveSpeed(19200), 0);
  Clock::time_point start = Clock::now();
  ASSERT_EQ(capped.DoGet(fake_.Url("/ranged").c_str()), 0);
  const double took = SecondsSince(start);
  EXPECT_EQ(capped.GetContentLen(), 96000u);
  EXPECT_EQ(std::string(capped.GetContent(), 10), "0123456789");
  EXPECT_LE(capped.GetDownloadSpeed(), 19200 * 1.05);
  // A lower bound only: the cap may never be beaten, however idle the host.
  EXPECT_GE(took, 3.0);

  // The download manager's path: a file sink through CHttpObjectEx.
  TempDir dir;
  const std::string path = dir.file("paced.bin");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  CHttpObjectEx ex;
  ASSERT_EQ(ex.Initialize(f, 512), 0);
  ASSERT_EQ(ex.SetMaxReceiveSpeed(19200), 0);
  start = Clock::now();
  ASSERT_EQ(ex.DoGet(fake_.Url("/ranged").c_str()), 0);
  const double exTook = SecondsSince(start);
  std::fclose(f);
  EXPECT_EQ(ReadFile(path), Digits(96000));
  EXPECT_GE(exTook, 3.0);

  CHttpObject free;
  ASSERT_EQ(free.Initialize(nullptr, 128), 0);
  ASSERT_EQ(free.DoGet(fake_.Url("/ranged").c_str()), 0);
  EXPECT_EQ(free.GetContentLen(), 96000u);
  EXPECT_GT(free.GetDownloadSpeed(), 19200 * 2.0);
}

TEST_F(Http, ByteRangesAskForAndGetThatSlice) {
  const std::string whole = Digits(96000);
  struct Case {
    const char* range;
    long status;
    std::string body;
  } cases[] = {
      {"100-199", 206, whole.substr(100, 100)},
      {"95990-", 206, whole.substr(95990)},
      {"0-0", 206, whole.substr(0, 1)},
      {"96000-96100", 416, ""},
  };
  for (const auto& c : cases) {
    CHttpObject http;
    ASSERT_EQ(http.Initialize(nullptr, 128), 0);
    ASSERT_EQ(http.SetRange(c.range), 0);
    ASSERT_EQ(http.DoGet(fake_.Url("/ranged").c_str()), 0) << c.range;
    EXPECT_EQ(http.GetResponseCode(), c.status) << c.range;
    EXPECT_EQ(std::string(http.GetContent(), http.GetContentLen()), c.body) << c.range;
  }
  auto log = fake_.WaitForLog(4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].Header("Range"), "bytes=100-199");
  EXPECT_EQ(log[1].Header("Range"), "bytes=95990-");
}

TEST_F(Http, FailuresGiveTheRequestKindsCode) {
  ScopedSettings s("[http]\nmax_redirects = 3\n");
  // A port nobody listens on: bind one and close it again.
  std::string closedPort;
  {
    FakeHttpServer gone;
    closedPort = gone.Url("/x");
  }
  struct Case {
    const char* what;
    std::string url;
    bool redirect;  // posts through CHttpObjectEx do not follow redirects
  } cases[] = {
      {"connection refused", closedPort, false},
      {"closed without answer", fake_.Url("/close"), false},
      {"redirect loop", fake_.Url("/loop"), true},
      {"redirect to a local file", fake_.Url("/to-file"), true},
      {"non-web scheme", "file:///etc/hostname", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CHttpObject http;
    ASSERT_EQ(http.Initialize(nullptr, 4), 0);
    EXPECT_EQ(http.DoGet(c.url.c_str()), -2);
    EXPECT_EQ(http.DoPost(c.url.c_str(), 0), -3);
    EXPECT_STREQ(http.GetContent(), "");
    CHttpObjectEx ex;
    ASSERT_EQ(ex.Initialize(nullptr, 4), 0);
    EXPECT_EQ(ex.DoGetInfo(c.url.c_str()), -2);
    ASSERT_EQ(ex.Initialize(nullptr, 4), 0);
    EXPECT_EQ(ex.DoPost(c.url.c_str(), 0), c.redirect ? 0 : -3);
  }
  // The redirect loop stopped at the limit instead of going on.
  std::size_t loops = 0;
  for (const auto& r : fake_.Log()) loops += r.path == "/loop";
  EXPECT_EQ(loops, 3u * 4u + 1u);  // 1 + 3 redirects for three requests, one for the Ex post
}

TEST_F(Http, UninitialisedObjectsAnswerMinusSix) {
  CHttpObject http;
  EXPECT_EQ(http.SetUserAgent("a"), -6);
  EXPECT_EQ(http.SetPostFields("a"), -6);
  EXPECT_EQ(http.SetFollowLocation(true), -6);
  EXPECT_EQ(http.SetAutoRedirect(true), -6);
  EXPECT_EQ(http.SetMaxReceiveSpeed(100), -6);
  EXPECT_EQ(http.SetRange("0-1"), -6);
  EXPECT_EQ(http.DoGet(fake_.Url("/echo").c_str()), -6);
  EXPECT_EQ(http.DoPost(fake_.Url("/echo").c_str(), 0), -6);
  EXPECT_EQ(http.GetResponseCode(), -6);
  EXPECT_EQ(http.GetConnectCode(), -6);
  EXPECT_EQ(http.GetRemoteContentLen(), -6.0);
  EXPECT_EQ(http.GetDownloadSpeed(), -6.0);
  EXPECT_EQ(http.GetDownloadSize(), -6.0);
  EXPECT_EQ(http.GetContent(), nullptr);
  EXPECT_EQ(http.GetContentLen(), 0u);
  EXPECT_EQ(http.Stop(), 0);

  // Options set before Initialize are lost; after UnInitialize it is -6 again.
  ASSERT_EQ(http.Initialize(nullptr, 1), 0);
  EXPECT_EQ(http.SetRange("0-1"), 0);
  EXPECT_EQ(http.UnInitialize(), 0);
  EXPECT_EQ(http.GetContent(), nullptr);
  EXPECT_EQ(http.DoGet(fake_.Url("/echo").c_str()), -6);

  // A posting object consumes its multi handle: the second post needs a
  // new Initialize.
  CHttpObjectEx ex;
  EXPECT_EQ(ex.DoPost(fake_.Url("/echo").c_str(), 0), -6);
  EXPECT_EQ(ex.DoGetInfo(fake_.Url("/echo").c_str()), -6);
  EXPECT_EQ(ex.DoGet(fake_.Url("/echo").c_str()), -6);
  ASSERT_EQ(ex.Initialize(nullptr, 1), 0);
  EXPECT_EQ(ex.DoPost(fake_.Url("/echo").c_str(), 0), 0);
  EXPECT_EQ(ex.DoPost(fake_.Url("/echo").c_str(), 0), -6);
  EXPECT_EQ(ex.DoGetInfo(fake_.Url("/echo").c_str()), -6);
  EXPECT_STREQ(ex.GetContent(), "<OK/>");  // the answer is still there
  ASSERT_EQ(ex.Initialize(nullptr, 1), 0);
  EXPECT_EQ(ex.DoGetInfo(fake_.Url("/echo").c_str()), 0);
  EXPECT_EQ(ex.DoGetInfo(fake_.Url("/echo").c_str()), -6);
}

TEST_F(Http, ContractViolationsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CHttpObject h;
        h.Initialize(nullptr, 0);
      },
      "assertion failed");
  EXPECT_DEATH(
      {
        CHttpObjectEx h;
        h.Initialize(nullptr, 1);
        h.DoPost("http://127.0.0.1:1/", 2);
      },
      "assertion failed");
}

TEST_F(Http, RoundBudgetsEndSilentRequests) {
  ScopedRounds rounds(20);
  CHttpObjectEx ex;
  ASSERT_EQ(ex.Initialize(nullptr, 512), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(ex.DoPost(fake_.Url("/silent").c_str(), 0), -8);
  double postTime = SecondsSince(t0);
  ASSERT_EQ(ex.Initialize(nullptr, 512), 0);
  t0 = Clock::now();
  EXPECT_EQ(ex.DoGetInfo(fake_.Url("/silent").c_str()), -7);
  double getTime = SecondsSince(t0);
  // 100 and 50 rounds of 20 ms: the budget counts rounds, not wake-ups.
  EXPECT_GE(postTime, 1.8);
  EXPECT_GE(getTime, 0.9);
  EXPECT_LT(postTime, 30.0);
  EXPECT_LT(getTime, 30.0);

  // The object is usable again after an exhausted budget.
  ASSERT_EQ(ex.Initialize(nullptr, 512), 0);
  EXPECT_EQ(ex.DoPost(fake_.Url("/echo").c_str(), 0), 0);
  EXPECT_STREQ(ex.GetContent(), "<OK/>");
}

std::atomic<bool> g_breakNow{false};
bool BreakNow() { return g_breakNow.load(); }

// A break check ends a request on a silent server at its next round, as a
// stop does; it is looked at anew by every request, not used up.
TEST_F(Http, BreakCheckEndsRequestsWhileItHolds) {
  ScopedRounds rounds(100);  // a silent post would hold on for 10 s
  CHttpObjectEx ex;
  ex.SetBreakCheck(&BreakNow);
  ASSERT_EQ(ex.Initialize(nullptr, 16), 0);
  g_breakNow = false;
  auto post = std::async(std::launch::async, [&] { return ex.DoPost(fake_.Url("/silent").c_str(), 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_breakNow = true;
  ASSERT_EQ(post.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(post.get(), -8);
  ASSERT_EQ(ex.Initialize(nullptr, 16), 0);
  EXPECT_EQ(ex.DoGetInfo(fake_.Url("/echo").c_str()), -7);  // still holds: ends at once
  g_breakNow = false;
  ASSERT_EQ(ex.Initialize(nullptr, 16), 0);
  EXPECT_EQ(ex.DoPost(fake_.Url("/echo").c_str(), 0), 0);
  EXPECT_STREQ(ex.GetContent(), "<OK/>");

  // A blocking request ends at its next progress report, as a failed post.
  CHttpObject plain;
  plain.SetBreakCheck(&BreakNow);
  ASSERT_EQ(plain.Initialize(nullptr, 16), 0);
  auto blocking = std::async(std::launch::async, [&] { return plain.DoPost(fake_.Url("/silent").c_str(), 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_breakNow = true;
  ASSERT_EQ(blocking.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(blocking.get(), -3);
  g_breakNow = false;
  EXPECT_EQ(plain.DoPost(fake_.Url("/echo").c_str(), 0), 0);
  EXPECT_STREQ(plain.GetContent(), "<OK/>");
}

// A transfer stopped while its host name is looked up on a name server
// that never answers (10 s a name) ends at once, the lookup left behind,
// for the interruptible client and the blocking one alike.
TEST(HttpLookup, StoppedWhileTheHostNameIsLookedUp) {
  QEB_RUN_IN_NAMESPACE(qeb::test::NamespaceOptions()
                           .Hosts("127.0.0.1 localhost\n")
                           .ResolvConf(std::string("nameserver ") + qeb::test::SilentNameServer::kAddress + "\n"));
  qeb::test::SilentNameServer names;
  ASSERT_TRUE(names.ok());
  const struct {
    const char* what;
    bool blocking;
    int stopped;
  } cases[] = {{"CHttpObjectEx", false, -8}, {"CHttpObject", true, -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CHttpObject> http =
        c.blocking ? std::make_unique<CHttpObject>() : std::make_unique<CHttpObjectEx>();
    http->SetBreakCheck(&BreakNow);
    ASSERT_EQ(http->Initialize(nullptr, 16), 0);
    g_breakNow = false;
    const std::string url = std::string("http://") + (c.blocking ? "b" : "a") + ".silent.qeb-test/x";
    auto post = std::async(std::launch::async, [&] { return http->DoPost(url.c_str(), 0); });
    ASSERT_TRUE(names.Asked(std::chrono::seconds(5))) << "the name server was asked";
    g_breakNow = true;
    ASSERT_EQ(post.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(post.get(), c.stopped);
    auto gone = std::async(std::launch::async, [&] { http.reset(); });
    EXPECT_EQ(gone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    g_breakNow = false;
  }
}

TEST_F(Http, MultiTransfersKeepRunningWhenNoSocketIsReady) {
  // libcurl asks for "100-continue" before a body over 1 MB and, when the
  // server stays quiet, sends the body after its own one-second timer. No
  // socket becomes ready meanwhile: the transfer only goes on when libcurl
  // is driven after quiet rounds too.
  std::string body = "xmltext=" + std::string(1100000, 'a');
  CHttpObjectEx ex;
  ASSERT_EQ(ex.Initialize(nullptr, 16), 0);
  ASSERT_EQ(ex.SetPostFields(body.c_str()), 0);
  EXPECT_EQ(ex.DoPost(fake_.Url("/no-continue").c_str(), 0), 0);
  EXPECT_STREQ(ex.GetContent(), "<OK/>");
  auto log = fake_.WaitForLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Header("Expect"), "100-continue");
  EXPECT_EQ(log[0].body.size(), body.size());
  EXPECT_TRUE(log[0].body == body);  // not printed: a megabyte
}

TEST_F(Http, ExRequestsOfDifferentObjectsDoNotQueueBehindEachOther) {
  // One component's request hangs on a silent server for its whole round
  // budget; another component's requests meanwhile run at once, each with
  // its own budget.
  ScopedRounds rounds(50);  // the silent post holds on for 100 x 50 ms
  CHttpObjectEx silent;
  ASSERT_EQ(silent.Initialize(nullptr, 16), 0);
  auto hanging = std::async(std::launch::async, [&] { return silent.DoPost(fake_.Url("/silent").c_str(), 0); });
  // Let the silent request get going first (the fake logs it only when it ends).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) {
    CHttpObjectEx other;
    ASSERT_EQ(other.Initialize(nullptr, 16), 0);
    ASSERT_EQ(other.SetPostFields("xmltext=x"), 0);
    EXPECT_EQ(i % 2 == 0 ? other.DoPost(fake_.Url("/echo").c_str(), 0) : other.DoGetInfo(fake_.Url("/echo").c_str()),
              0);
    EXPECT_STREQ(other.GetContent(), "<OK/>");
  }
  // All three ended while the silent one was still waiting for its answer.
  EXPECT_EQ(hanging.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(hanging.get(), -8);  // and it still ran out of its own rounds
}

TEST_F(Http, PlainObjectStopsAndGivesUpOnStalls) {
  {
    // The progress hook ends a request on a silent server soon after Stop.
    CHttpObject http;
    ASSERT_EQ(http.Initialize(nullptr, 4), 0);
    auto t0 = Clock::now();
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      http.Stop();
    });
    EXPECT_EQ(http.DoPost(fake_.Url("/silent").c_str(), 0), -3);
    stopper.join();
    EXPECT_LT(SecondsSince(t0), 20.0);
  }
  {
    // A peer that sends nothing for the low-speed time is abandoned.
    ScopedSettings s("[http]\nlow_speed_time = 1\n");
    CHttpObject http;
    ASSERT_EQ(http.Initialize(nullptr, 4), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(http.DoGet(fake_.Url("/silent").c_str()), -2);
    EXPECT_LT(SecondsSince(t0), 20.0);
  }
}

// An answer may carry a sign-in token or a card number: however the
// receive buffer goes (UnInitialize, a new Initialize, destruction), it is
// wiped first.
TEST_F(Http, ReceiveBufferIsWipedBeforeItIsFreed) {
  if (!qeb::test::FreedSecretWatch::Available()) GTEST_SKIP() << "needs a sanitizer's free hook";
  enum Drop { UnInit, ReInit, Destroy };
  for (bool ex : {false, true}) {
    for (Drop drop : {UnInit, ReInit, Destroy}) {
      SCOPED_TRACE(std::string(ex ? "CHttpObjectEx" : "CHttpObject") + " drop " + std::to_string(drop));
      auto http = ex ? std::unique_ptr<CHttpObject>(new CHttpObjectEx) : std::make_unique<CHttpObject>();
      ASSERT_EQ(http->Initialize(nullptr, 4), 0);
      ASSERT_EQ(http->DoPost(fake_.Url("/token").c_str(), 0), 0);
      ASSERT_NE(std::strstr(http->GetContent(), "tok-5ecret"), nullptr);
      qeb::test::FreedSecretWatch watch({"tok-5ecret"}, http->GetContent());
      if (drop == UnInit) http->UnInitialize();
      if (drop == ReInit) http->Initialize(nullptr, 4);
      if (drop == Destroy) http.reset();
      EXPECT_EQ(watch.Found(), std::vector<std::string>{});
    }
  }
}

// A server that keeps sending a byte now and then passes the stall limit;
// the overall deadline ends every request into memory all the same (as a
// failure, not as a stop). A download into a file has no such deadline.
TEST_F(Http, TotalTimeoutEndsDribblingAnswersIntoMemory) {
  ScopedSettings s("[http]\ntotal_timeout = 1\nlow_speed_time = 60\n");
  enum Kind { Get, Post, ExGetInfo, ExPost };
  const struct {
    Kind kind;
    int expect;
  } cases[] = {{Get, -2}, {Post, -3}, {ExGetInfo, -2}, {ExPost, -3}};
  const std::string url = fake_.Url("/dribble");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    CHttpObjectEx ex;
    CHttpObject plain;
    CHttpObject& http = c.kind == ExGetInfo || c.kind == ExPost ? ex : plain;
    ASSERT_EQ(http.Initialize(nullptr, 4), 0);
    int rc = c.kind == Get ? http.DoGet(url.c_str())
             : c.kind == Post ? http.DoPost(url.c_str(), 0)
             : c.kind == ExGetInfo ? ex.DoGetInfo(url.c_str())
                                   : ex.DoPost(url.c_str(), 0);
    EXPECT_EQ(rc, c.expect);
    EXPECT_LT(http.GetContentLen(), 600u);
  }
  TempDir dir;
  FILE* f = std::fopen(dir.file("out").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  CHttpObject http;
  ASSERT_EQ(http.Initialize(f, 512), 0);
  EXPECT_EQ(http.DoGet(fake_.Url("/dribble-file").c_str()), 0);
  std::fclose(f);
  EXPECT_EQ(ReadFile(dir.file("out")), Digits(100));
}

TEST_F(Http, FileSinkIsWrittenAndNotClosed) {
  TempDir dir;
  FILE* f = std::fopen(dir.file("out").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  CHttpObject http;
  ASSERT_EQ(http.Initialize(f, 512), 0);
  EXPECT_EQ(http.GetContent(), nullptr);
  EXPECT_EQ(http.DoGet(fake_.Url("/big").c_str()), 0);  // no buffer limit with a file
  EXPECT_EQ(http.UnInitialize(), 0);
  EXPECT_EQ(std::fputs("!", f), 1);  // still open
  std::fclose(f);
  EXPECT_EQ(ReadFile(dir.file("out")), Digits(5000) + "!");
}

// Stop raises the process-wide exit flag, so everything that calls it runs
// in a child process of its own.
class HttpStop : public Http {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HttpStop, StopEndsAWaitingPostAndLaterRequestsRunNormally) {
  EXPECT_EXIT(
      {
        CHttpObjectEx ex;
        int ok = ex.Initialize(nullptr, 16) == 0;
        auto t0 = Clock::now();
        std::thread stopper([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          ex.Stop();
        });
        int rc = ex.DoPost(fake_.Url("/silent").c_str(), 0);
        stopper.join();
        double took = SecondsSince(t0);
        ok &= rc == -8 && took < 10.0;
        // The flag is cleared when the request ends.
        ok &= ex.Initialize(nullptr, 16) == 0 && ex.DoPost(fake_.Url("/echo").c_str(), 0) == 0;
        ok &= std::strcmp(ex.GetContent(), "<OK/>") == 0;
        // A Stop before a request ends it at once, once.
        ex.Stop();
        ok &= ex.Initialize(nullptr, 16) == 0 && ex.DoGetInfo(fake_.Url("/echo").c_str()) == -7;
        ok &= ex.Initialize(nullptr, 16) == 0 && ex.DoGetInfo(fake_.Url("/echo").c_str()) == 0;
        std::fprintf(stderr, "rc=%d took=%.2f ok=%d\n", rc, took, ok);
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "ok=1");
}

TEST_F(HttpStop, AnyStopEndsEveryLaterDownloadOfTheProcess) {
  EXPECT_EXIT(
      {
        TempDir dir;
        int ok = 1;
        FILE* f = std::fopen(dir.file("before").c_str(), "wb");
        CHttpObjectEx dl;
        ok &= dl.Initialize(f, 512) == 0;
        ok &= dl.DoGet(fake_.Url("/big").c_str()) == 0;
        std::fclose(f);
        ok &= ReadFile(dir.file("before")) == Digits(5000);
        // No file sink (a tracking ping): the answer is dropped, not written
        // anywhere, and the buffer stays empty.
        CHttpObjectEx ping;
        ok &= ping.Initialize(nullptr, 1) == 0 && ping.DoGet(fake_.Url("/big").c_str()) == 0;
        ok &= ping.GetContentLen() == 0;
        // libcurl's own code comes back for failures.
        ok &= ping.DoGet(fake_.Url("/close").c_str()) == CURLE_GOT_NOTHING;

        CHttpObjectEx other;
        other.Stop();  // any object's Stop

        f = std::fopen(dir.file("after").c_str(), "wb");
        ok &= dl.Initialize(f, 512) == 0;
        int rc = dl.DoGet(fake_.Url("/big").c_str());
        std::fclose(f);
        ok &= rc == -7 && ReadFile(dir.file("after")).empty();
        // Posts of other objects are not affected by it.
        CHttpObjectEx post;
        ok &= post.Initialize(nullptr, 16) == 0 && post.DoPost(fake_.Url("/echo").c_str(), 0) == 0;
        std::fprintf(stderr, "rc=%d ok=%d\n", rc, ok);
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "ok=1");
}

class HttpTls : public testing::Test {
 protected:
  FakeHttpServer fake_{R"({"routes": [{"path": "/login", "body": "<LOGIN_RESPONSE result=\"success\"/>"}]})", true};
};

TEST_F(HttpTls, CertificatesAreCheckedUnlessSwitchedOff) {
  ASSERT_FALSE(fake_.certPath().empty());
  struct Case {
    const char* what;
    std::string ini;
    bool ex;
    int type;
    std::string host;
    int expect;
  } cases[] = {
      {"self-signed, checks on", "", false, VERIFY_PEER_AND_HOST, "127.0.0.1", -3},
      {"self-signed, checks on (Ex)", "", true, VERIFY_PEER_AND_HOST, "127.0.0.1", -3},
      {"self-signed, plain type", "", false, 0, "127.0.0.1", -3},
      {"checks switched off", "[tls]\nverify_peer = false\n", false, VERIFY_PEER_AND_HOST, "127.0.0.1", 0},
      {"checks switched off (Ex)", "[tls]\nverify_peer = false\n", true, VERIFY_PEER_AND_HOST, "127.0.0.1", 0},
      // The switch is for the requests that used to skip checks only.
      {"switch ignored for plain type", "[tls]\nverify_peer = false\n", false, 0, "127.0.0.1", -3},
      {"trusted CA", "[tls]\nca_file = " + fake_.certPath() + "\n", false, VERIFY_PEER_AND_HOST, "localhost", 0},
      {"trusted CA (Ex)", "[tls]\nca_file = " + fake_.certPath() + "\n", true, VERIFY_PEER_AND_HOST, "localhost", 0},
      {"trusted CA, plain type", "[tls]\nca_file = " + fake_.certPath() + "\n", false, 0, "127.0.0.1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedSettings s(c.ini);
    std::unique_ptr<CHttpObject> h = c.ex ? std::make_unique<CHttpObjectEx>() : std::make_unique<CHttpObject>();
    ASSERT_EQ(h->Initialize(nullptr, 16), 0);
    h->SetPostFields("xmltext=a");
    EXPECT_EQ(h->DoPost(fake_.Url("/login", c.host).c_str(), c.type), c.expect);
    if (c.expect == 0) {
      EXPECT_STREQ(h->GetContent(), "<LOGIN_RESPONSE result=\"success\"/>");
    }
  }
}

}  // namespace
