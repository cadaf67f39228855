// Start-up and shutdown of the whole hub against the fake service, with the
// real local ad server on its fixed port 8897. These run only inside a
// network namespace of their own (QEB_NETNS=1, set by the CTest entry
// app_hub_netns that starts them with unshare -n).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "ads/store/db_operator.h"
#include "base/http_object.h"
#include "common/fake_process.h"
#include "hub_test_util.h"

namespace {

using namespace std::chrono_literals;

bool InNamespace() {
  const char* v = std::getenv("QEB_NETNS");
  return v != nullptr && std::string(v) == "1";
}

#define REQUIRE_NETNS() \
  if (!InNamespace()) GTEST_SKIP() << "needs its own network namespace"

const char* kTagF = "0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0";

// A locator answer naming the fake for the channel lists and a stream
// endpoint; `extra` adds services.
std::string Scenario(const std::string& fake, bool withChannel, bool withStream, const std::string& locatorExtra = "") {
  std::string services;
  auto add = [&](const std::string& s) { services += (services.empty() ? "" : ",") + s; };
  std::string host = fake.substr(0, fake.find(':'));
  std::string port = fake.substr(fake.find(':') + 1);
  if (withChannel) {
    add(R"({"name": "Channel Service", "primary": [{"server": ")" + host + R"(", "port": )" + port +
        R"(, "url": "a:/list/all;b:/list/live"}]})");
  }
  if (withStream) add(R"({"name": "Stream Channel", "primary": [{"server": "127.0.0.9", "port": 81, "url": "/s/"}]})");
  return R"({"locator": {"locale": {"country": "DE"}, "services": [)" + services + "]" + locatorExtra + R"(},
    "static": {"answers": [{"list": {"type": "full", "version": "2010-01-01 00:00:00", "items": [
      {"CH": {"FCHID": 50565411, "AF": 3, "N": "Numbered", "NUM": 123, "PL": "fr"}},
      {"CH": {"FCHID": 73728, "AF": 1, "N": "One", "NUM": 1}},
      {"G": {"N": "News", "ID": 1, "GC": [12345, 18]}}]}}]},
    "dynamic": {"records": [[73728, 5, 1]]}, "peers": {"list": []}})";
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n;
}

// Whether a TCP port of 127.0.0.1 can be bound (nobody listens on it).
bool PortFree(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Listens on a port of every local address until destroyed.
class Squatter {
 public:
  explicit Squatter(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;  // the server's own closed connections may linger in TIME_WAIT
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  ~Squatter() { ::close(fd_); }

 private:
  int fd_ = -1;
};

struct HubRun {
  explicit HubRun(const std::string& scenario = "", const std::string& iniExtra = "")
      : fake(scenario.empty() ? "{}" : scenario) {
    if (scenario.empty()) fake.SetScenario(Scenario(fake.HostPort(), true, true));
    settings = std::make_unique<qeb::test::ScopedSettings>(
        qeb::test::HubSettings(fake.HostPort(), "127.0.0.1:1", "[keys]\ntag_F = " + std::string(kTagF) + "\n" + iniExtra));
    app.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
    std::snprintf(app.localeS, sizeof app.localeS, "xx");
    std::snprintf(app.localeC, sizeof app.localeC, "yy");
  }
  int Init(CUnifyAppAx& hub, void* context = nullptr, ChannelEventCallback callback = &qeb::test::EventCounter::Callback) {
    return hub.InitUnify(resources.path().c_str(), data.path().c_str(), context != nullptr ? context : &events, callback,
                         &app, "en", &error);
  }

  qeb::test::ServiceFake fake;
  std::unique_ptr<qeb::test::ScopedSettings> settings;
  qeb::test::TempDir resources;
  qeb::test::TempDir data;
  qeb::test::EventCounter events;
  CAppInfo app;
  std::string error = "stale";
  qeb::diag::Capture quiet;
};

TEST(HubNetns, StartUpAndShutdown) {
  REQUIRE_NETNS();
  HubRun run;
  const int baseline = ThreadCount();
  CUnifyAppAx hub;
  ASSERT_EQ(run.Init(hub), 0) << run.error;
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(hub.AdServerListening());
  EXPECT_EQ(hub.AdServerPort(), 8897);
  EXPECT_FALSE(PortFree(8897));
  // The caller's locale texts take the locator's, which nothing fills.
  EXPECT_STREQ(run.app.localeS, "");
  EXPECT_STREQ(run.app.localeC, "");
  CAppInfo* copy = HubTestAccess::AppCopy(hub);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, &run.app);
  EXPECT_STREQ(copy->name, "QEBPlayer");
  EXPECT_EQ(copy->affiliate, 1200);
  EXPECT_EQ(HubTestAccess::AdAppType(hub), 1);
  EXPECT_EQ(hub.GetListenerName(), "qebPlayerListener");
  EXPECT_TRUE(HubTestAccess::HasFileManager(hub));
  EXPECT_EQ(qeb::test::ToHex(HubTestAccess::ReportKey(hub), 32), std::string("0f1e2d3c4b5a69788796a5b4c3d2e1f0") +
                                                                    "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  ASSERT_NE(hub.StreamService(), nullptr);
  EXPECT_STREQ(hub.StreamService()->server, "127.0.0.9");  // the locator's primary
  EXPECT_EQ(CUnifyAppAx::m_ServiceLocator.GetLocaleInfo().country, "DE");

  // The channel list arrives through the receiver.
  ASSERT_TRUE(run.events.WaitListReady());
  ASSERT_NE(hub.ChannelGroupMgr(), nullptr);
  EXPECT_NE(hub.ChannelGroupMgr()->FindChannelByNum(123), nullptr);

  // curl against our ad server: the 115-byte companion frameset.
  std::string out;
  ASSERT_EQ(qeb::test::RunCommand("curl -s --max-time 10 http://localhost:8897/popad", &out), 0);
  EXPECT_EQ(out.size(), 115u);

  hub.UninitUnify();
  EXPECT_TRUE(PortFree(8897));
  EXPECT_EQ(hub.ChannelGroupMgr(), nullptr);
  EXPECT_FALSE(HubTestAccess::HasFileManager(hub));
  EXPECT_FALSE(HubTestAccess::AdThreadRunning(hub));
  hub.UninitUnify();  // twice is harmless
  // Threads that libraries keep for the process (none expected) would
  // show here; everything the hub started has been joined.
  EXPECT_EQ(ThreadCount(), baseline);
}

TEST(HubNetns, StartUpFailureTable) {
  REQUIRE_NETNS();
  const std::string located = "Initialize ServiceLocator error !!!\n";
  const std::string group = "Initialize ChannelGroup error !!!\n";
  const std::string stream = "Initialize StreamServices error !!!\n";
  struct Case {
    const char* what;
    bool locatorSilent;
    bool channel;  // a channel endpoint exists (built-in or from the locator)
    bool stream;
    bool squatPorts;
    int rc;
    std::string text;
  };
  const Case cases[] = {
      {"locator silent", true, true, true, false, 0, located},
      {"no Channel Service", false, false, true, false, -1, group},
      {"locator silent, no Channel Service", true, false, true, false, -1, located + group},
      {"no Stream Channel", false, true, false, false, -1, stream},
      {"locator silent, no Stream Channel", true, true, false, false, -1, stream},
      {"no ad-server port free", false, true, true, true, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A silent locator gives up in 2 s; a locator that answers keeps the
    // full wait, so a slow answer on a loaded machine still counts.
    const auto previous = CHttpObjectEx::SetRoundInterval(c.locatorSilent ? 20ms : 100ms);
    qeb::test::ServiceFake fake("{}");
    std::string scenario = Scenario(fake.HostPort(), false, false);
    if (c.locatorSilent) {
      scenario.replace(scenario.find(R"("locator": {)"), 12, R"("locator": {"fault": "silent", )");
    }
    fake.SetScenario(scenario);
    // Built-in endpoints: the channel lists from the fake (or none), the
    // stream endpoint on 127.0.0.8 (or none).
    std::string ini = "[service]\nlocator_host = " + fake.HostPort() + "\n";
    ini += "channel_host = " + (c.channel ? fake.HostPort() : std::string()) + "\n";
    ini += "stream_host = " + std::string(c.stream ? "127.0.0.8" : "") + "\n";
    ini += "peer_host = 127.0.0.1:1\npages_host = 127.0.0.1:1\nadtrack_host = 127.0.0.7\n";
    qeb::test::ScopedSettings settings(ini);
    std::vector<std::unique_ptr<Squatter>> squatters;
    if (c.squatPorts) {
      for (std::uint16_t p = 8888; p <= 8897; ++p) squatters.push_back(std::make_unique<Squatter>(p));
    }
    qeb::test::TempDir resources, data;
    qeb::test::EventCounter events;
    CAppInfo app;
    app.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
    std::string error = "stale";
    CUnifyAppAx hub;
    qeb::diag::Capture quiet;
    EXPECT_EQ(hub.InitUnify(resources.path().c_str(), data.path().c_str(), &events, &qeb::test::EventCounter::Callback,
                            &app, "en", &error),
              c.rc);
    EXPECT_EQ(error, c.text);
    if (c.rc == 0) {
      EXPECT_TRUE(events.WaitListReady());
      EXPECT_STREQ(hub.StreamService()->server, "127.0.0.8");  // the built-in one
    }
    hub.UninitUnify();
    squatters.clear();
    EXPECT_TRUE(PortFree(8897));
    CHttpObjectEx::SetRoundInterval(previous);
  }

  // No context or no callback: -1 with the text emptied, nothing started.
  HubRun run;
  for (int which = 0; which < 2; ++which) {
    CUnifyAppAx hub;
    std::string error = "stale";
    EXPECT_EQ(hub.InitUnify(run.resources.path().c_str(), run.data.path().c_str(), which == 0 ? nullptr : &run.events,
                            which == 0 ? &qeb::test::EventCounter::Callback : nullptr, &run.app, "en", &error),
              -1);
    EXPECT_EQ(error, "");
    EXPECT_EQ(hub.ChannelGroupMgr(), nullptr);
    EXPECT_FALSE(HubTestAccess::AdThreadRunning(hub));
    EXPECT_EQ(HubTestAccess::AdAppType(hub), 1);
  }
  EXPECT_TRUE(run.fake.Route("locator").empty());
}

// Shutdown right after start-up, also while the ad-server thread is still
// making its server or starting it: every round joins the thread, frees
// the port and leaves no thread behind (the leak checker sees the rest).
TEST(HubNetns, ShutdownRightAfterStartUp) {
  REQUIRE_NETNS();
  HubRun run;
  const int baseline = ThreadCount();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    {
      CUnifyAppAx hub;
      HubTestAccess::SetAppInfo(hub, 1200);
      HubTestAccess::SetDataFolder(hub, run.data.path());
      ASSERT_TRUE(HubTestAccess::StartAdsThread(hub));
      if (round % 5 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      hub.UninitUnify();
      EXPECT_FALSE(HubTestAccess::AdThreadRunning(hub));
    }
    EXPECT_TRUE(PortFree(8897));
    EXPECT_EQ(ThreadCount(), baseline);
  }
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    CUnifyAppAx hub;
    ASSERT_EQ(run.Init(hub), 0) << run.error;
    hub.UninitUnify();
    EXPECT_TRUE(PortFree(8897));
    EXPECT_EQ(ThreadCount(), baseline);
  }
}

// Seeds the store in `folder` with a default start ad and a default
// in-stream ad, as the ad updater would have stored them; with `largeSize`,
// also ad 9 of that many bytes.
void SeedDefaultAds(const std::string& folder, std::uint32_t largeSize = 0) {
  CDBOperator db;
  ASSERT_EQ(db.Initialize(folder.c_str(), "UserData", false), 0u);
  struct Ad {
    unsigned fileId;
    unsigned usage;
    unsigned cmd;
    unsigned stopOnClick;
  };
  std::vector<Ad> ads = {{7, 65537, 3, 1}, {8, 65538, 4, 0}};
  if (largeSize > 0) ads.push_back({9, 4, 0, 0});
  for (const auto& a : ads) {
    _tagAdFileInfo ad;
    ad.nFileID = a.fileId;
    ad.nFileVersion = 1;
    ad.nTypeID = 3;
    ad.strFileName = "ad" + std::to_string(a.fileId);
    ad.strExtension = "gif";
    ad.nStatus = 4;
    ad.nAdVersion = 1;
    ad.nUsageType = a.usage;
    ad.strChannels = "*";
    ad.nStartTime = 0;
    ad.nEndTime = 4000000000ull;
    ad.nDuration = 20;
    ad.nPreDuration = 20;
    ad.nCmd = a.cmd;
    ad.nStopOnClick = a.stopOnClick;
    std::string content = "GIF89a-ad-" + std::to_string(a.fileId);
    if (a.fileId == 9) content.resize(largeSize, 'x');
    ad.nFileSize = static_cast<std::uint32_t>(content.size());
    const std::string path = folder + "/content" + std::to_string(a.fileId);
    qeb::test::WriteFile(path, content);
    ASSERT_EQ(db.SaveAdFileInfo(&ad, SAVE_AD_WITH_CONTENT, path.c_str()), 0u);
  }
}

// The hub's requests against the real local ad server and the store, and
// a restart in the same process.
TEST(HubNetns, AdsFromTheRealServerAcrossARestart) {
  REQUIRE_NETNS();
  HubRun run;
  SeedDefaultAds(run.data.path());
  CUnifyAppAx hub;
  ASSERT_EQ(run.Init(hub), 0) << run.error;
  ASSERT_TRUE(run.events.WaitListReady());
  const std::string rpt18 = "2/0000000000000000/0/18/50102/1";
  const std::string loc = "127.0.0.7/co/co.html";

  // af 0: the store's default start ad, whose duration the server sets to 0.
  int command = -9;
  std::string page;
  EXPECT_EQ(hub.PlayStartAds(18, "1;", 0, "", command, 0, true, page, 120), 0);
  EXPECT_EQ(command, 3);
  EXPECT_EQ(hub.StopOnClick(), 1);
  EXPECT_EQ(page, "http://127.0.0.1:8897/startco?fid=7&seq=0&af=1&session=Pre1&loc=" + loc + "&rpt=" + rpt18 +
                      "&at=1&affid=1200");

  // The in-stream default ad: the server takes the break's length.
  std::list<_INTERADITEM> list;
  ASSERT_EQ(hub.GetInterstitialUrl(18, 45, list, true), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().url, "http://127.0.0.1:8897/startco?fid=8&seq=1&rpt=" + rpt18 + "&loc=" + loc +
                                  "&af=2&session=Pre2&affid=1200");
  EXPECT_EQ(list.front().duration, 45);
  EXPECT_EQ(list.front().fileId, 8);
  EXPECT_EQ(list.front().cmd, 4);

  // The play-port playlist URL, fetched with curl: the server's ASX.
  std::string url;
  ASSERT_EQ(hub.GetADPlayUrl(12345, "/t?", 8902, url, false), 0);
  EXPECT_EQ(url, "http://localhost:8897/main.asx?url=/t?&port=8902&key=0&stream=50565411");
  std::string asx;
  ASSERT_EQ(qeb::test::RunCommand("curl -s --max-time 10 '" + url + "'", &asx), 0);
  EXPECT_NE(asx.find("http://127.0.0.1:8902/t?key=0&stream=50565411"), std::string::npos) << asx;

  // A restart in the same process: new receiver and application copy, the
  // session counter carries on, and start-ad requests work again.
  hub.UninitUnify();
  qeb::test::EventCounter again;
  ASSERT_EQ(run.Init(hub, &again), 0) << run.error;
  ASSERT_TRUE(again.WaitListReady());  // the new receiver hands to the new context
  EXPECT_EQ(hub.PlayStartAds(18, "", 0, "", command, 0, true, page, 120), 0);
  EXPECT_NE(page.find("session=Pre3&"), std::string::npos) << page;
  EXPECT_EQ(page.find("default.html"), std::string::npos) << page;
  // The shutdown ended only the hub's own transfers: a download elsewhere
  // in the process (the file updaters' kind) still runs.
  qeb::test::TempDir downloads;
  FILE* file = std::fopen(downloads.file("popad").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  {
    CHttpObjectEx http;
    ASSERT_EQ(http.Initialize(file, 64), 0);
    EXPECT_EQ(http.DoGet("http://127.0.0.1:8897/popad"), 0);
    http.UnInitialize();
  }
  std::fclose(file);
  EXPECT_EQ(qeb::test::ReadFile(downloads.file("popad")).size(), 115u);
  hub.UninitUnify();
}

// The ad server stopped by the hub's shutdown while clients that read
// nothing hold replies waiting for room: in this process, and in the
// qeb-hub tool at the end of its run. Its last pass over those replies
// used to reach a facade already torn down (SIGSEGV at every such stop).
TEST(HubNetns, ShutdownWhileAdRepliesWaitForRoom) {
  REQUIRE_NETNS();
  const std::string co = "/co?fid=9&rpt=2/0000000000000000/0/18/50102/1&loc=127.0.0.9/t&affid=1200&af=1&seq=";
  constexpr std::uint32_t kLarge = 5 * 1024 * 1024;
  {
    HubRun run;
    SeedDefaultAds(run.data.path(), kLarge);
    CUnifyAppAx hub;
    ASSERT_EQ(run.Init(hub), 0) << run.error;
    std::vector<int> fds;
    for (int seq : {30, 31}) {
      fds.push_back(qeb::test::AskAndReadNothing(8897, co + std::to_string(seq)));
      ASSERT_GE(fds.back(), 0);
    }
    hub.UninitUnify();
    EXPECT_FALSE(HubTestAccess::AdThreadRunning(hub));
    for (int fd : fds) {
      EXPECT_TRUE(qeb::test::ConnectionEnds(fd, 10s));
      close(fd);
    }
  }
  qeb::test::ServiceFake fake("{}");
  fake.SetScenario(Scenario(fake.HostPort(), true, true));
  qeb::test::TempDir resources, data;
  SeedDefaultAds(data.path(), kLarge);
  qeb::test::ScopedSettings settings(qeb::test::HubSettings(
      fake.HostPort(), "127.0.0.1:1",
      "[paths]\nuser_folder = " + data.path() + "\nresource_folder = " + resources.path() + "\n"));
  const std::string tool = std::string(QEB_BINARY_DIR) + "/tools/qeb-hub/qeb-hub";
  int code = -1;
  std::thread hubTool([&] { code = qeb::test::RunCommand(tool + " --seconds 15 >/dev/null 2>&1"); });
  int fd = -1;
  for (auto end = std::chrono::steady_clock::now() + 30s; fd < 0 && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    if (!PortFree(8897)) fd = qeb::test::AskAndReadNothing(8897, co + "32");
  }
  hubTool.join();
  EXPECT_GE(fd, 0) << "no reply from the tool's ad server";
  EXPECT_EQ(code, 0) << "qeb-hub's exit status at its timed shutdown";
  if (fd >= 0) {
    EXPECT_TRUE(qeb::test::ConnectionEnds(fd, 10s));
    close(fd);
  }
}

// The qeb-hub tool against the fake service: defcfg.xml from the resource
// folder setting, the list-ready event, the three play-string forms and the
// start ads of the real local ad server.
TEST(HubNetns, ToolAgainstTheFakeService) {
  REQUIRE_NETNS();
  qeb::test::ServiceFake fake("{}");
  fake.SetScenario(Scenario(fake.HostPort(), true, true));
  qeb::test::TempDir resources, data;
  SeedDefaultAds(data.path());
  qeb::test::WriteFile(resources.file("defcfg.xml"),
                       "<QEBConfig app=\"QEBPlayer\"><Locator server=\"127.0.0.1\" url=\"/svc/sl\" port=\"" +
                           std::to_string(fake.httpPort()) + "\"/></QEBConfig>");
  // The settings' own locator host is silent: only defcfg.xml leads to the
  // fake.
  qeb::test::ScopedSettings settings(qeb::test::HubSettings("127.0.0.1:1", "127.0.0.1:1",
                                                            "[paths]\nuser_folder = " + data.path() +
                                                                "\nresource_folder = " + resources.path() + "\n"));
  const std::string direct = "qeb://A" + qeb::test::OpensslEncipher("10.0.0.1:3920/77.2.5.16");
  std::string out;
  std::string tool = std::string(QEB_BINARY_DIR) + "/tools/qeb-hub/qeb-hub";
  ASSERT_EQ(qeb::test::RunCommand(tool + " --seconds 12 qeb://123 qebp://peer:8000/12345.1.2.3-12346.1.2.3/ " + direct +
                                      " qeb://999 2>/dev/null",
                                  &out),
            0)
      << out;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> mine;  // without the EVENTS lines
  int batches = 0;
  for (const auto& l : lines) {
    if (l.rfind("EVENTS ", 0) == 0) {
      ++batches;
    } else {
      mine.push_back(l);
    }
  }
  EXPECT_GE(batches, 1);
  const std::string tail = "&loc=127.0.0.7/co/co.html&rpt=2/0000000000000000/0/";
  const std::vector<std::string> expect = {
      "HUB 0 \"\"",
      "ADSERVER 8897",
      "PLAY 0 12345 0 \"\"",
      "STARTAD 0 3 \"http://127.0.0.1:8897/startco?fid=7&seq=0&af=1&session=Pre1" + tail + "12345/50102/1&at=1&affid=1200\"",
      "PLAY 0 12345 0 \"qebp://peer:8000/12345.1.2.3-12346.1.2.3\"",
      "STARTAD 0 3 \"http://127.0.0.1:8897/startco?fid=7&seq=1&af=1&session=Pre2" + tail + "12345/50102/1&at=1&affid=1200\"",
      "PLAY 0 77 1 \"qebp://10.0.0.1:3920/77.2.5.16\"",
      "STARTAD 0 3 \"http://127.0.0.1:8897/startco?fid=7&seq=2&af=1&session=Pre3" + tail + "77/50102/1&at=1&affid=1200\"",
      "PLAY -1 0 0 \"\"",
  };
  EXPECT_EQ(mine, expect) << out;
  // The locator was asked at the defcfg.xml endpoint, the lists at the
  // locator's channel endpoint.
  EXPECT_EQ(fake.Route("locator").size(), 1u);
  EXPECT_GE(fake.Route("static").size(), 1u);
}

// A tracker on a port other than 80, named by [service] adtrack_host or by
// the locator's "AD Track" entry: the hub's ad server sends it exactly one
// report per counted play, and nothing goes to port 80.
TEST(HubNetns, PlayReportsReachATrackerOnItsOwnPort) {
  REQUIRE_NETNS();
  const std::string keyJ = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  struct Case {
    const char* what;
    const char* setting;  // [service] adtrack_host
    int listedPort;       // 0: the locator names no "AD Track" entry
    int trackerPort;
  };
  const Case cases[] = {
      {"adtrack_host with a port", "127.0.0.7:8081", 0, 8081},
      {"the locator's entry with a port", "127.0.0.7", 8082, 8082},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qeb::test::ServiceFake fake("{}");
    std::string scenario = Scenario(fake.HostPort(), true, true);
    if (c.listedPort != 0) {
      const std::string entry = R"({"name": "AD Track", "primary": [{"server": "127.0.0.7", "port": )" +
                                std::to_string(c.listedPort) + R"(, "url": "/co/co.html"}]}, )";
      scenario.insert(scenario.find(R"("services": [)") + 13, entry);
    }
    fake.SetScenario(scenario);
    std::string ini = qeb::test::HubSettings(fake.HostPort(), "127.0.0.1:1",
                                             "[keys]\ntag_F = " + std::string(kTagF) + "\ntag_J = " + keyJ + "\n");
    ini.replace(ini.find("adtrack_host = 127.0.0.7\n"), 25, "adtrack_host = " + std::string(c.setting) + "\n");
    qeb::test::ScopedSettings settings(ini);
    qeb::test::TempDir resources, data, logs;
    SeedDefaultAds(data.path());
    auto sink = [&](int port) {
      return std::make_unique<qeb::test::FakeProcess>(
          std::vector<std::string>{"/usr/bin/python3", qeb::test::SourcePath("tests/fakes/tracking_sink.py"), "--key",
                                   keyJ, "--log", logs.file("track" + std::to_string(port) + ".jsonl"), "--host",
                                   "127.0.0.7", "--port", std::to_string(port)},
          [](const std::string& out) { return qeb::test::HasLine(out, "PORT"); }, 10s);
    };
    auto tracker = sink(c.trackerPort);
    auto at80 = sink(80);
    qeb::test::EventCounter events;
    CAppInfo app;
    app.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
    std::string error;
    CUnifyAppAx hub;
    qeb::diag::Capture quiet;
    ASSERT_EQ(hub.InitUnify(resources.path().c_str(), data.path().c_str(), &events,
                            &qeb::test::EventCounter::Callback, &app, "en", &error),
              0)
        << error;
    // The page the view would load names the same tracking.
    int command = 0;
    std::string page;
    hub.PlayStartAds(18, "", 0, "", command, 0, true, page, 120);
    EXPECT_NE(page.find("127.0.0.7:" + std::to_string(c.trackerPort) + "/co/co.html"), std::string::npos) << page;
    const std::string co = "curl -s --max-time 10 'http://localhost:8897/co?fid=7&rpt=2/0000000000000000/0/18/50102/1"
                           "&loc=127.0.0.9/elsewhere&affid=1200&af=1&seq=";
    for (const char* seq : {"20", "20", "21"}) {  // the same number twice: one play
      std::string body;
      ASSERT_EQ(qeb::test::RunCommand(co + seq + "'", &body), 0);
      EXPECT_EQ(body, "GIF89a-ad-7");
    }
    const std::string log = logs.file("track" + std::to_string(c.trackerPort) + ".jsonl");
    auto reports = [&] {
      std::string text = qeb::test::ReadFile(log);
      std::size_t n = 0;
      for (std::size_t at = text.find("\"kind\": \"play\""); at != std::string::npos;
           at = text.find("\"kind\": \"play\"", at + 1)) {
        ++n;
      }
      return n;
    };
    for (auto end = std::chrono::steady_clock::now() + 15s; reports() < 2 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
    }
    hub.UninitUnify();  // ends the ping worker: no report can come later
    EXPECT_EQ(reports(), 2u) << qeb::test::ReadFile(log);
    EXPECT_EQ(qeb::test::ReadFile(log).find("\"layout_ok\": false"), std::string::npos);
    EXPECT_EQ(qeb::test::ReadFile(logs.file("track80.jsonl")), "");
  }
}

// A play report to a tracker that accepts and never answers: the hub's
// shutdown still ends within a few seconds (the report is dropped). The
// report went to the service's tracking although the request named another
// host.
TEST(HubNetns, ShutdownWhileAPlayReportHangs) {
  REQUIRE_NETNS();
  const std::string keyJ = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  // No overall deadline for a report: the tracker holds it for as long as
  // it likes.
  HubRun run("", "tag_J = " + keyJ + "\n[http]\ntotal_timeout = 0\n");
  SeedDefaultAds(run.data.path());
  qeb::test::TempDir logs;
  const std::string log = logs.file("track.jsonl");
  qeb::test::FakeProcess tracker({"/usr/bin/python3", qeb::test::SourcePath("tests/fakes/tracking_sink.py"), "--key",
                                  keyJ, "--log", log, "--host", "127.0.0.7", "--port", "80", "--silent"},
                                 [](const std::string& out) { return qeb::test::HasLine(out, "PORT"); }, 10s);
  CUnifyAppAx hub;
  ASSERT_EQ(run.Init(hub), 0) << run.error;
  std::string body;
  ASSERT_EQ(qeb::test::RunCommand("curl -s --max-time 10 'http://localhost:8897/co?fid=7&seq=9&rpt=2/0000000000000000/"
                                  "0/18/50102/1&loc=127.0.0.9/elsewhere&affid=1200&af=1'",
                                  &body),
            0);
  EXPECT_EQ(body, "GIF89a-ad-7");
  std::string logged;
  for (auto end = std::chrono::steady_clock::now() + 15s;
       logged.find("/co/co.html") == std::string::npos && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    logged = qeb::test::ReadFile(log);
  }
  ASSERT_NE(logged.find("\"path\": \"/co/co.html\", \"ad\": \"7\""), std::string::npos) << logged;
  const auto start = std::chrono::steady_clock::now();
  hub.UninitUnify();
  const auto took = std::chrono::steady_clock::now() - start;
  // Only catches the hang: the report used to hold the shutdown for a minute.
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(HubTestAccess::AdThreadRunning(hub));
}

}  // namespace
