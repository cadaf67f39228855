// The channel manager's refresh thread against the fake service, on a
// shortened watch step: one simulated second is a few milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/diag.h"
#include "base/http_object.h"
#include "common/test_util.h"
#include "recording_receiver.h"
#include "service/channel/channel_group_mgr.h"
#include "service_fake_client.h"

namespace {

using namespace std::chrono_literals;
using qeb::test::FakeLogEntry;
using qeb::test::RecordingReceiver;
using qeb::test::ServiceFake;

constexpr const char* kInitial = "2007-06-10 08:18:36";

const std::string kStatic = R"("static": {"answers": [{"when_version": "2007-06-10 08:18:36", "list": {
    "type": "full", "version": "2010-01-01 00:00:00", "items": [
      {"CH": {"FCHID": 73728, "N": "One", "NUM": 1, "T": "S", "STATUS": 1}},
      {"CH": {"FCHID": 77825, "N": "Two & more", "NUM": 2}},
      {"G": {"N": "News", "ID": 1, "GC": [18, 19]}},
      {"LOCALE": "US"}]}}]})";
const std::string kDynamic = R"("dynamic": {"records": [[73728, 5, 1]]})";
const std::string kPeers = R"("peers": {"list": [{"ip": "10.0.0.1", "port": 8080}]})";

std::string Scenario(const std::string& extra = "") {
  return "{" + kStatic + "," + kDynamic + "," + kPeers + (extra.empty() ? "" : "," + extra) + "}";
}

class MgrRun {
 public:
  MgrRun() {
    app_.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
    std::snprintf(peer_.server, sizeof peer_.server, "127.0.0.9");
    peer_.port = 3940;
  }
  ~MgrRun() { Stop(); }

  void AddServer(const ServiceFake& fake) { AddServer(fake.host(), fake.httpPort()); }
  void AddServer(const std::string& host, int port) {
    auto s = std::make_unique<CChannelServiceInfo>();
    s->SetServiceInfo("Channel Service", host.c_str(), "", static_cast<std::uint16_t>(port), 0);
    servers_.push_back(std::move(s));
  }

  int Start(unsigned dyn, unsigned stat, unsigned sub, std::uint32_t peerMs = 300000,
            std::chrono::milliseconds tick = 5ms, bool signedIn = false) {
    mgr_ = std::make_unique<CChannelGroupMgr>();
    mgr_->SetTiming(peerMs, tick);
    if (signedIn) mgr_->SetLogonStatus(true, 42, "42");
    list_.clear();
    for (auto& s : servers_) list_.push_back(s.get());
    list_.push_back(nullptr);
    return mgr_->Initialize(servers_.empty() ? nullptr : list_.data(), &peer_, dyn, stat, sub, &rec, dir.path().c_str(),
                            "en-us", "US", true, &app_);
  }
  void Stop() { mgr_.reset(); }
  CChannelGroupMgr& mgr() { return *mgr_; }
  std::unique_ptr<CChannelGroupMgr>& ptr() { return mgr_; }

  bool WaitForEvent(const std::string& line, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& l : rec.Peek()) {
        if (l == line) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  qeb::test::TempDir dir;
  RecordingReceiver rec;

 private:
  CAppInfo app_;
  _ServiceInfo peer_{};
  std::vector<std::unique_ptr<CChannelServiceInfo>> servers_;
  std::vector<_ServiceInfo*> list_;
  std::unique_ptr<CChannelGroupMgr> mgr_;
};

std::string Routes(const std::vector<FakeLogEntry>& log) {
  std::string out;
  for (const auto& e : log) {
    if (e.route == "dynamic") out += "|D";
    if (e.route == "static") out += "S";
    if (e.route == "peers") out += "P";
  }
  return out;
}

std::size_t Count(const std::vector<FakeLogEntry>& log, const std::string& route) {
  std::size_t n = 0;
  for (const auto& e : log) n += e.route == route ? 1 : 0;
  return n;
}

// Channel 18 (FCHID 73728), the scenarios' subscription channel, as the
// manager holds it now.
_CHANNEL_ITEM SubscriptionChannel(CChannelGroupMgr& mgr) {
  _CHANNEL_ITEM copy;
  EXPECT_TRUE(mgr.FindChannelByID(18, copy));
  return copy;
}

// How many subscribed-list requests named `user`.
std::size_t ListRequestsFor(const ServiceFake& fake, const std::string& user) {
  std::size_t n = 0;
  for (const auto& e : fake.Route("subscribed")) {
    n += e.requestXml.find("<USERID>" + user + "</USERID>") != std::string::npos ? 1 : 0;
  }
  return n;
}

TEST(ChannelManager, InitializeRefusals) {
  MgrRun run;
  EXPECT_EQ(run.Start(0, 0, 0), -1);  // no servers
  MgrRun noPeer;
  noPeer.AddServer("127.0.0.2", 1);
  auto mgr = std::make_unique<CChannelGroupMgr>();
  _ServiceInfo* list[] = {nullptr};
  EXPECT_EQ(mgr->Initialize(list, nullptr, 0, 0, 0, nullptr, "/tmp", "", "", true, nullptr), -1);
}

TEST(ChannelManager, CycleOrderAndDueCounters) {
  ServiceFake fake(Scenario());
  MgrRun run;
  run.AddServer(fake);
  qeb::diag::Capture quiet;
  // Dynamic every 60 s, static every 120 s, peers every 300 s: peers in
  // cycles 1, 6, 11; static in the odd cycles.
  ASSERT_EQ(run.Start(60, 120, 60), 0);
  ASSERT_TRUE(fake.WaitFor([](const std::vector<FakeLogEntry>& log) { return Count(log, "dynamic") >= 12; }, 60s));
  run.Stop();
  auto log = fake.Log();
  std::string routes = Routes(log);
  EXPECT_EQ(routes.substr(0, std::string("|DSP|D|DS|D|DS|DP|DS|D|DS|D|DSP").size()), "|DSP|D|DS|D|DS|DP|DS|D|DS|D|DSP");
  for (const auto& e : log) {
    EXPECT_TRUE(e.problems.empty()) << e.route << ": " << e.problems[0];
  }
  // The first static request names the initial version, the next ones the
  // version applied (the fake answers "nothing newer" to those).
  std::vector<std::string> versions;
  for (const auto& e : log) {
    if (e.route == "static") versions.push_back(e.version);
  }
  ASSERT_GE(versions.size(), 2u);
  EXPECT_EQ(versions[0], kInitial);
  EXPECT_EQ(versions[1], "2010-01-01 00:00:00");
  // List ready once, after the first static list, then the live events.
  auto events = run.rec.Take();
  std::size_t ready = 0;
  for (const auto& l : events) ready += l == "1061 p=0 d=-" ? 1 : 0;
  EXPECT_EQ(ready, 1u);
  ASSERT_GE(events.size(), 12u);
  std::vector<std::string> head(events.begin(), events.begin() + 12);
  EXPECT_EQ(head, (std::vector<std::string>{"1030 p=18 d=18", "1030 p=19 d=19", "1020 p=0 d=1", "1033 p=1 d=18",
                                            "1033 p=1 d=19", "cmd", "1025 p=0 d=-", "1061 p=0 d=-", "cmd",
                                            "1052 p=64 d=18/5/1", "1050 p=18 d=18/5/1", "cmd"}));
  // Both caches written; ChannelList.xml is well-formed.
  std::string lint;
  EXPECT_EQ(qeb::test::RunCommand("xmllint --noout " + run.dir.file("ChannelList.xml") + " 2>&1", &lint), 0) << lint;
  EXPECT_NE(qeb::test::ReadFile(run.dir.file("PeerList.xml")).find("<IP>167772161</IP>"), std::string::npos);
}

TEST(ChannelManager, CachesAreReadAtStart) {
  ServiceFake fake(Scenario());
  qeb::test::TempDir keep;
  {
    MgrRun first;
    first.AddServer(fake);
    qeb::diag::Capture quiet;
    ASSERT_EQ(first.Start(60, 60, 60), 0);
    ASSERT_TRUE(first.WaitForEvent("1050 p=18 d=18/5/1"));
    for (int i = 0; i < 1000 && qeb::test::ReadFile(first.dir.file("PeerList.xml")).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    first.Stop();
    qeb::test::WriteFile(keep.file("ChannelList.xml"), qeb::test::ReadFile(first.dir.file("ChannelList.xml")));
    qeb::test::WriteFile(keep.file("PeerList.xml"), qeb::test::ReadFile(first.dir.file("PeerList.xml")));
  }
  MgrRun second;
  second.AddServer("127.0.0.2", 1);  // nothing answers: only the caches count
  qeb::test::WriteFile(second.dir.file("ChannelList.xml"), qeb::test::ReadFile(keep.file("ChannelList.xml")));
  qeb::test::WriteFile(second.dir.file("PeerList.xml"), qeb::test::ReadFile(keep.file("PeerList.xml")));
  qeb::diag::Capture quiet;
  ASSERT_EQ(second.Start(60, 60, 60), 0);
  ASSERT_TRUE(second.WaitForEvent("1061 p=0 d=-"));
  EXPECT_EQ(second.mgr().GetVersion(), "2010-01-01 00:00:00");
  _CHANNEL_ITEM copy;
  ASSERT_TRUE(second.mgr().FindChannelByID(19, copy));
  EXPECT_EQ(copy.name, "Two & more");
  // The peer cache is read just after the list is ready.
  std::string url;
  for (int i = 0; i < 1000 && url != "qebp://10.0.0.1:8080/19.0.0.1"; ++i) {
    EXPECT_TRUE(second.mgr().GetURL(19, url));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(url, "qebp://10.0.0.1:8080/19.0.0.1");
  EXPECT_EQ(second.mgr().GetChannelGroupSet(18), (std::set<std::uint32_t>{1}));
}

struct FaultCase {
  const char* what;
  std::string primaryScenario;
};

TEST(ChannelManager, FailsOverToASecondary) {
  const auto old = CHttpObjectEx::SetRoundInterval(5ms);  // a silent server is given up after 0.5 s
  const std::vector<FaultCase> cases = {
      {"closes at once", R"({"ports": {"http": {"accept_fault": "close"}}})"},
      {"silent", R"({"ports": {"http": {"fault": "silent"}}})"},
      {"404 with a body", "{" + kStatic + "," + kDynamic + "," + kPeers + R"(, "ports": {"http": {"status": 404}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceFake byDefault("{}", "127.0.0.2");
    ServiceFake primary(c.primaryScenario, "127.0.0.3");
    ServiceFake secondary(Scenario(), "127.0.0.4");
    MgrRun run;
    run.AddServer(byDefault);
    run.AddServer(primary);
    run.AddServer(secondary);
    qeb::diag::Capture quiet;
    ASSERT_EQ(run.Start(60, 60, 60), 0);
    ASSERT_TRUE(run.WaitForEvent("1050 p=18 d=18/5/1"));
    run.Stop();
    EXPECT_GE(primary.Log().size(), 1u);
    EXPECT_EQ(Routes(secondary.Log()).substr(0, 4), "|DSP");
    EXPECT_EQ(byDefault.Log().size(), 0u);
  }
  CHttpObjectEx::SetRoundInterval(old);
}

std::size_t Answered(const ServiceFake& fake, const std::string& route) {
  std::size_t n = 0;
  for (const auto& e : fake.Route(route)) n += e.outcome == "answered" ? 1 : 0;
  return n;
}

// A server that answered stays current; when it fails, the walk starts
// over at the primary. After a full outage only the fallback is asked,
// until a quiet period (300 watch steps) has passed: then every server is
// walked again.
TEST(ChannelManager, WalkStartsOverAfterAnAnswerOrAQuietPeriod) {
  const std::string down = R"({"ports": {"http": {"accept_fault": "close"}}})";
  ServiceFake byDefault(down, "127.0.0.2");
  ServiceFake primary(down, "127.0.0.3");
  ServiceFake secondary(Scenario(), "127.0.0.4");
  MgrRun run;
  run.AddServer(byDefault);
  run.AddServer(primary);
  run.AddServer(secondary);
  qeb::diag::Capture quiet;
  ASSERT_EQ(run.Start(60, 60, 60, 300000, 5ms), 0);
  ASSERT_TRUE(secondary.WaitFor([](const std::vector<FakeLogEntry>& log) { return Count(log, "dynamic") >= 1; }));

  // The secondary fails and the primary is back: the next walk finds it.
  primary.SetScenario(Scenario());
  secondary.SetScenario(down);
  ASSERT_TRUE(primary.WaitFor([](const std::vector<FakeLogEntry>& log) {
    for (const auto& e : log) {
      if (e.route == "dynamic" && e.outcome == "answered") return true;
    }
    return false;
  })) << "the primary was never asked again";

  // Everything down: the walk ends on the fallback, which is then asked
  // alone, cycle after cycle.
  primary.SetScenario(down);
  const std::size_t fallbackBefore = byDefault.Log().size();
  ASSERT_TRUE(byDefault.WaitFor(
      [&](const std::vector<FakeLogEntry>& log) { return log.size() >= fallbackBefore + 3; }));
  // The primary comes back while the fallback stays down.
  const std::size_t answeredBefore = Answered(primary, "dynamic");
  primary.SetScenario(Scenario());
  EXPECT_TRUE(primary.WaitFor([&](const std::vector<FakeLogEntry>&) {
    return Answered(primary, "dynamic") > answeredBefore;
  })) << "pinned to the fallback after a full outage";
}

TEST(ChannelManager, NoTightLoopWhenEveryServerIsDown) {
  ServiceFake a(R"({"ports": {"http": {"accept_fault": "close"}}})", "127.0.0.2");
  ServiceFake b(R"({"ports": {"http": {"accept_fault": "close"}}})", "127.0.0.3");
  ServiceFake c(R"({"ports": {"http": {"accept_fault": "close"}}})", "127.0.0.4");
  MgrRun run;
  run.AddServer(a);
  run.AddServer(b);
  run.AddServer(c);
  qeb::diag::Capture quiet;
  const auto tick = 5ms;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run.Start(60, 60, 60, 300000, tick), 0);
  std::this_thread::sleep_for(1500ms);
  run.Stop();
  double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start) / (60 * tick);
  std::size_t requests = a.Log().size() + b.Log().size() + c.Log().size();
  // First cycle: the dynamic request walks all three servers, the static and
  // peer requests try the fallback once; afterwards one round of three
  // requests per simulated minute.
  EXPECT_GE(requests, 5u);
  EXPECT_LE(static_cast<double>(requests), 5 + 3 * (minutes + 1)) << "over " << minutes << " simulated minutes";
}

TEST(ChannelManager, ASlowServerDoesNotEndTheThread) {
  const auto old = CHttpObjectEx::SetRoundInterval(5ms);
  ServiceFake fake("{" + kStatic + "," + kPeers + R"(, "dynamic": {"records": [[73728, 5, 1]], "turns": [{"fault": "silent"}, {}]}})");
  MgrRun run;
  run.AddServer(fake);
  qeb::diag::Capture quiet;
  ASSERT_EQ(run.Start(1, 60, 60, 300000, 5ms), 0);
  // The first dynamic request runs out of rounds; the thread goes on and
  // the second one is answered.
  EXPECT_TRUE(run.WaitForEvent("1050 p=18 d=18/5/1"));
  EXPECT_GE(Count(fake.Log(), "dynamic"), 2u);
  run.Stop();
  CHttpObjectEx::SetRoundInterval(old);
}

TEST(ChannelManager, SignInOutAndSubscriptions) {
  ServiceFake fake(Scenario(R"("subscribed": {"by_user": {"42": [[73728, "pw42"]]}, "channels": []})"));
  MgrRun run;
  run.AddServer(fake);
  qeb::diag::Capture quiet;
  ASSERT_EQ(run.Start(1, 60, 60, 300000, 5ms), 0);
  ASSERT_TRUE(run.WaitForEvent("1061 p=0 d=-"));
  run.mgr().SetLogonStatus(true, 0, "0");  // id 0: nothing changes
  EXPECT_FALSE(run.mgr().GetLogonStatus());
  auto userLock = std::async(std::launch::async, [&] {
    run.mgr().Lock_User();  // the logon mutex was left free
    run.mgr().Unlock_User();
  });
  EXPECT_EQ(userLock.wait_for(10s), std::future_status::ready);
  run.rec.Take();
  run.mgr().SetLogonStatus(true, 42, "42");
  ASSERT_TRUE(run.WaitForEvent("1042 p=0 d=18"));
  _CHANNEL_ITEM copy;
  ASSERT_TRUE(run.mgr().FindChannelByID(18, copy));
  EXPECT_EQ(copy.subscribed, 1);
  EXPECT_EQ(copy.pw, "pw42");
  EXPECT_EQ(copy.showStatus, SHOW_STATUS_PLAY);
  auto subs = fake.Route("subscribed");
  ASSERT_GE(subs.size(), 1u);
  EXPECT_TRUE(subs[0].problems.empty()) << subs[0].problems[0];
  EXPECT_NE(subs[0].requestXml.find("<USERID>42</USERID>"), std::string::npos);
  run.rec.Take();
  run.mgr().SetLogonStatus(false, 0, "");
  ASSERT_TRUE(run.WaitForEvent("1042 p=0 d=18"));
  ASSERT_TRUE(run.mgr().FindChannelByID(18, copy));
  EXPECT_EQ(copy.subscribed, 0);
  EXPECT_EQ(copy.showStatus, SHOW_STATUS_SUBSCRIBE);
}

// Another user signing in over the one signed in is a sign-out of the
// first and a sign-in of the second: the first user's subscriptions (and
// channel passwords) go at once, before anything can play with them, and
// the second user's list is asked for. Its answer without entries changes
// nothing, and an answer asked for the first user that comes back after
// the change is dropped.
TEST(ChannelManager, AnotherUserKeepsNothingOfTheFirst) {
  ServiceFake fake(Scenario(R"("subscribed": {"by_user": {"42": [[73728, "pw42"]], "43": []}, "delay_ms": 300})"));
  MgrRun run;
  run.AddServer(fake);
  qeb::diag::Capture quiet;
  ASSERT_EQ(run.Start(1, 60, 60, 300000, 5ms), 0);
  ASSERT_TRUE(run.WaitForEvent("1061 p=0 d=-"));
  auto subscribed = [&] {
    _CHANNEL_ITEM copy = SubscriptionChannel(run.mgr());
    return copy.subscribed == 1 && copy.showStatus == SHOW_STATUS_PLAY;
  };
  auto signInA = [&] {
    run.mgr().SetLogonStatus(true, 42, "42");
    ASSERT_TRUE(run.WaitForEvent("1042 p=0 d=18"));
    ASSERT_TRUE(subscribed());
    run.rec.Take();
  };
  // The show-status events taken since the last look (other lines come
  // from the cycles' lists).
  auto statusEvents = [&] {
    std::vector<std::string> out;
    for (const auto& l : run.rec.Take()) {
      if (l.rfind("1042 ", 0) == 0) out.push_back(l);
    }
    return out;
  };
  auto asked = [&](const char* user) { return ListRequestsFor(fake, user); };

  struct Case {
    const char* what;
    bool signOutFirst;
  };
  for (const Case& c : {Case{"B over A", false}, Case{"A signs out, B signs in at once", true}}) {
    SCOPED_TRACE(c.what);
    signInA();
    // An answer for A on its way while the user changes.
    auto late = std::async(std::launch::async, [&] { return run.mgr().RefreshSubscribe(); });
    std::this_thread::sleep_for(100ms);
    const std::size_t askedB = asked("43");
    if (c.signOutFirst) run.mgr().SetLogonStatus(false, 0, "0");
    run.mgr().SetLogonStatus(true, 43, "43");
    // At once, on this thread.
    EXPECT_FALSE(subscribed());
    _CHANNEL_ITEM copy;
    ASSERT_TRUE(run.mgr().FindChannelByID(18, copy));
    EXPECT_EQ(copy.showStatus, SHOW_STATUS_SUBSCRIBE);
    EXPECT_EQ(statusEvents(), (std::vector<std::string>{"1042 p=0 d=18"}));
    EXPECT_TRUE(run.mgr().GetLogonStatus());
    EXPECT_FALSE(late.get());  // A's answer came after the change: dropped
    ASSERT_TRUE(fake.WaitFor([&](const std::vector<FakeLogEntry>&) { return asked("43") > askedB; }));
    std::this_thread::sleep_for(400ms);  // any answer still on its way is in
    EXPECT_FALSE(subscribed());
    EXPECT_TRUE(statusEvents().empty());
    // The same user again changes nothing, whatever the spelling of its id.
    run.mgr().SetLogonStatus(true, 43, "43");
    run.mgr().SetLogonStatus(true, 43, "043");
    EXPECT_TRUE(statusEvents().empty());
    run.mgr().SetLogonStatus(false, 0, "0");
  }
}

// A change of user is one step: the subscriptions in place are gone before
// anyone can see the new user. Otherwise a list of the new user, asked for
// and applied in between, would be wiped by the clearing and stay away
// until the next period.
TEST(ChannelManager, TheNewUserIsSeenOnlyOnceTheFirstUsersSubscriptionsAreGone) {
  ServiceFake fake(Scenario(R"("subscribed": {"by_user": {"42": [[73728, "pw42"]], "43": []}})"));
  MgrRun run;
  run.AddServer(fake);
  qeb::diag::Capture quiet;
  ASSERT_EQ(run.Start(1, 60, 60, 300000, 5ms), 0);
  ASSERT_TRUE(run.WaitForEvent("1061 p=0 d=-"));
  run.mgr().SetLogonStatus(true, 42, "42");
  ASSERT_TRUE(run.WaitForEvent("1042 p=0 d=18"));
  auto subscribed = [&] { return SubscriptionChannel(run.mgr()).subscribed == 1; };
  ASSERT_TRUE(subscribed());
  // What a list request built now would ask for.
  auto asksForB = [&] {
    return run.mgr().BuildRequest(QEB_MESSAGE_SUBSCRIBED, "").find("<USERID>43</USERID>") != std::string::npos;
  };

  std::atomic<bool> sawB{false};
  std::atomic<bool> stopLooking{false};
  bool sawBBeforeTheClearing = false;
  std::thread change;
  std::thread look;
  {
    // Nothing can clear A's subscriptions while this is held.
    auto hold = run.mgr().HoldChannelList();
    change = std::thread([&] { run.mgr().SetLogonStatus(true, 43, "43"); });
    look = std::thread([&] {
      while (!stopLooking) {
        if (asksForB()) {
          sawB = true;
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (!sawB && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    sawBBeforeTheClearing = sawB;
    EXPECT_TRUE(subscribed());  // still A's, as held
    stopLooking = true;
  }
  change.join();
  look.join();
  EXPECT_FALSE(sawBBeforeTheClearing) << "B was seen while A's subscriptions were still in place";
  EXPECT_FALSE(subscribed());
  EXPECT_TRUE(asksForB());
}

// An answer asked for nobody (a refresh while signed out) is not the user's
// who signs in next: one on its way is dropped, one applied before goes
// with the sign-in. (Nobody's id text is empty before the first sign-out
// and "0" after it.)
TEST(ChannelManager, AnAnswerForNobodyNeverLandsOnTheUserWhoSignsIn) {
  ServiceFake fake(Scenario(
      R"("subscribed": {"by_user": {"": [[73728, "pw0"]], "0": [[73728, "pw0"]], "43": []}, "delay_ms": 300})"));
  MgrRun run;
  run.AddServer(fake);
  qeb::diag::Capture quiet;
  ASSERT_EQ(run.Start(1, 60, 60, 300000, 5ms), 0);
  ASSERT_TRUE(run.WaitForEvent("1061 p=0 d=-"));
  auto subscribed = [&] { return SubscriptionChannel(run.mgr()).subscribed == 1; };
  auto askedFor = [&](const char* user) { return ListRequestsFor(fake, user); };

  struct Case {
    const char* what;
    bool appliedBefore;
  };
  for (const Case& c : {Case{"nobody's answer on its way", false}, Case{"nobody's answer applied", true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(run.mgr().GetLogonStatus());
    std::future<bool> late;
    if (c.appliedBefore) {
      ASSERT_TRUE(run.mgr().RefreshSubscribe());
      ASSERT_TRUE(subscribed());
    } else {
      ASSERT_FALSE(subscribed());
      late = std::async(std::launch::async, [&] { return run.mgr().RefreshSubscribe(); });
      std::this_thread::sleep_for(100ms);
    }
    const std::size_t askedB = askedFor("43");
    run.mgr().SetLogonStatus(true, 43, "43");
    EXPECT_FALSE(subscribed());  // at once
    if (late.valid()) {
      EXPECT_FALSE(late.get());
    }
    ASSERT_TRUE(fake.WaitFor([&](const std::vector<FakeLogEntry>&) { return askedFor("43") > askedB; }));
    std::this_thread::sleep_for(400ms);  // any answer still on its way is in
    EXPECT_FALSE(subscribed());
    // The sign-out's own refresh (for "0") and the refresh thread's look at
    // the sign-out (which may clear what that refresh applied) are over
    // before the next row: the thread does one thing at a time, and it asks
    // for the next cycle's lists only after both.
    const std::size_t askedNobody = askedFor("0");
    run.mgr().SetLogonStatus(false, 0, "0");
    ASSERT_TRUE(fake.WaitFor([&](const std::vector<FakeLogEntry>&) { return askedFor("0") > askedNobody; }));
    const std::size_t cycles = fake.Route("dynamic").size();
    ASSERT_TRUE(fake.WaitFor([&](const std::vector<FakeLogEntry>& log) { return Count(log, "dynamic") > cycles; }));
  }
}

TEST(ChannelManager, DestructorReturnsWhileASubscriptionHangs) {
  ServiceFake fake(Scenario(R"("subscribed": {"fault": "silent"})"));
  MgrRun run;
  run.AddServer(fake);
  qeb::diag::Capture quiet;
  ASSERT_EQ(run.Start(1, 60, 60, 300000, 5ms, /*signedIn=*/true), 0);
  ASSERT_TRUE(fake.WaitFor([](const std::vector<FakeLogEntry>& log) {
    for (const auto& e : log) {
      if (e.route == "subscribed" && e.outcome == "silent") return true;
    }
    return false;
  }));
  auto done = std::async(std::launch::async, [&] { run.Stop(); });
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
}

// The order of requests over many cycles: "|D" dynamic, "S" static, "P"
// peers, "U" subscribed channels (with the user's id checked). Periods of 0
// keep a minute each: the static list and the subscriptions every cycle,
// the peers every fifth. A user who stays signed in has the subscriptions
// refreshed every subscription period (here every third cycle), besides
// the refreshes at sign-in.
TEST(ChannelManager, PeriodsAndSubscriptionRefreshWhileSignedIn) {
  struct Case {
    const char* what;
    unsigned dyn, stat, sub;
    std::chrono::milliseconds tick;
    std::string expected;
  };
  const Case cases[] = {
      {"periods 0, 0, 0", 0, 0, 0, 1ms, "|DSPUU|DSU|DSU|DSU|DSU|DSPU|DSU"},
      {"periods 1, 60, 3", 1, 60, 3, 5ms, "|DSPUU|D|D|DU|D|D|DU|D|D|DU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceFake fake(Scenario(R"("subscribed": {"by_user": {"42": [[73728, "pw42"]]}, "channels": []})"));
    MgrRun run;
    run.AddServer(fake);
    qeb::diag::Capture quiet;
    ASSERT_EQ(run.Start(c.dyn, c.stat, c.sub, 300000, c.tick, /*signedIn=*/true), 0);
    const std::size_t cycles = static_cast<std::size_t>(std::count(c.expected.begin(), c.expected.end(), '|'));
    ASSERT_TRUE(fake.WaitFor([&](const std::vector<FakeLogEntry>& log) { return Count(log, "dynamic") > cycles; }, 60s));
    run.Stop();
    std::string routes;
    for (const auto& e : fake.Log()) {
      if (e.route == "dynamic") routes += "|D";
      if (e.route == "static") routes += "S";
      if (e.route == "peers") routes += "P";
      if (e.route == "subscribed") {
        routes += "U";
        EXPECT_NE(e.requestXml.find("<USERID>42</USERID>"), std::string::npos) << e.requestXml;
      }
    }
    EXPECT_EQ(routes.substr(0, c.expected.size()), c.expected);
  }
}

// Destroying the manager while the refresh thread waits on a silent server
// stops that transfer: it waits neither for the round budget (100 s here)
// nor for the overall deadline.
TEST(ChannelManager, DestructorStopsASilentListTransfer) {
  const auto old = CHttpObjectEx::SetRoundInterval(1000ms);
  qeb::test::ScopedSettings settings("[http]\ntotal_timeout = 600\n");
  const struct {
    const char* route;
    std::string scenario;
  } cases[] = {
      {"dynamic", "{" + kStatic + "," + kPeers + R"(, "dynamic": {"fault": "silent"}})"},
      {"static", "{" + kDynamic + "," + kPeers + R"(, "static": {"fault": "silent"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    ServiceFake fake(c.scenario);
    MgrRun run;
    run.AddServer(fake);
    qeb::diag::Capture quiet;
    ASSERT_EQ(run.Start(60, 60, 60, 300000, 5ms), 0);
    ASSERT_TRUE(fake.WaitFor([&](const std::vector<FakeLogEntry>& log) {
      for (const auto& e : log) {
        if (e.route == c.route && e.outcome == "silent") return true;
      }
      return false;
    }));
    auto done = std::async(std::launch::async, [&] { run.Stop(); });
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    done.wait();
  }
  CHttpObjectEx::SetRoundInterval(old);
}

// The view's subscription refresh runs on its own thread: a server that
// dribbles the answer is given up at the overall deadline.
TEST(ChannelManager, DribblingSubscriptionAnswerEndsAtTheDeadline) {
  ServiceFake fake(Scenario(R"("subscribed": {"channels": [[73728, "pw"]], "dribble": {"bytes": 1, "ms": 100}})"));
  qeb::test::ScopedSettings settings("[http]\ntotal_timeout = 1\n");
  MgrRun run;
  run.AddServer(fake);
  qeb::diag::Capture quiet;
  ASSERT_EQ(run.Start(60, 60, 60, 300000, 1000ms), 0);
  run.mgr().SetLogonStatus(true, 42, "42");
  EXPECT_FALSE(run.mgr().RefreshSubscribe());
  auto subs = fake.Route("subscribed");
  ASSERT_GE(subs.size(), 1u);
  EXPECT_EQ(subs[0].outcome, "answered");
}

// Full lists with changing channels and groups every cycle while another
// thread queries and changes subscriptions: ASan and UBSan must stay quiet.
// The other thread queries as the hub and the view do: lookups and counts
// without holding anything, and fields read through a pointer only while
// it holds the list.
TEST(ChannelManager, StressQueriesWhileListsChange) {
  std::string answers;
  std::string prev = kInitial;
  for (int i = 0; i < 200; ++i) {
    char v[32];
    std::snprintf(v, sizeof v, "2010-01-01 00:%02d:%02d", i / 60, i % 60);
    std::string items;
    for (int c = 0; c < 8; ++c) {
      int id = 18 + ((c + i) % 12);
      items += R"({"CH": {"FCHID": )" + std::to_string(id << 12) + R"(, "N": "c)" + std::to_string(id) +
               R"(", "NUM": )" + std::to_string(id + i % 3) + R"(, "T": "S"}},)";
    }
    items += R"({"G": {"N": "g", "ID": )" + std::to_string(1 + i % 2) + R"(, "GC": [18, 19, 20, 21], "G": [{"N": "h", "ID": 5, "GC": [22, 23]}]}})";
    answers += std::string(i ? "," : "") + R"({"when_version": ")" + prev + R"(", "list": {"type": "full", "version": ")" +
               v + R"(", "items": [)" + items + "]}}";
    prev = v;
  }
  ServiceFake fake(R"({"static": {"answers": [)" + answers + R"(]}, "dynamic": {"records": [[73728, 5, 1], [81920, 1, 0]]},
      "subscribed": {"channels": [[73728, "a"], [77824, "b"], [86016]]}, )" + kPeers + "}");
  MgrRun run;
  run.AddServer(fake);
  qeb::diag::Capture quiet;
  ASSERT_EQ(run.Start(1, 1, 1, 3000, 1ms), 0);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    unsigned n = 0;
    while (!stop) {
      _CHANNEL_ITEM copy;
      std::string url;
      for (unsigned id = 18; id < 30; ++id) {
        run.mgr().FindChannelByID(id, copy);
        run.mgr().GetURL(id, url);
        run.mgr().GetChannelGroupSet(id);
      }
      run.mgr().Lock_Channellist();
      for (unsigned i = 0; i < run.mgr().GetAllChannelsCount(); ++i) {
        if (_CHANNEL_ITEM* c = run.mgr().GetChannelByIndex(i)) url = c->name;
      }
      run.mgr().Unlock_Channellist();
      run.mgr().SetLogonStatus(++n % 2 == 0, 7, "7");
      run.mgr().RefreshSubscribe();
      run.mgr().GetNextPeerService();
    }
  });
  std::thread hub([&] {
    unsigned n = 0;
    std::string name;
    while (!stop) {
      unsigned found = 0;
      for (unsigned id = 18; id < 30; ++id) {
        found += run.mgr().FindChannelByID(id) != nullptr ? 1 : 0;
        found += run.mgr().FindChannelByNum(id) != nullptr ? 1 : 0;
        found += run.mgr().FindGroup(id % 6) != nullptr ? 1 : 0;
      }
      const unsigned channels = run.mgr().GetAllChannelsCount();
      found += run.mgr().GetAllGroupsCount();
      for (unsigned i = 0; i < channels + 2; ++i) found += run.mgr().GetChannelByIndex(i) != nullptr ? 1 : 0;
      {
        auto hold = run.mgr().HoldChannelList();
        if (_CHANNEL_ITEM* c = run.mgr().FindChannelByID(18 + ++n % 12)) name = c->name;
        if (CGroupNode* g = run.mgr().FindGroup(5)) found += g->GetChildCount();
      }
      (void)found;
    }
  });
  std::this_thread::sleep_for(3s);
  stop = true;
  other.join();
  hub.join();
  EXPECT_GE(Count(fake.Log(), "static"), 5u);
  run.Stop();
}

TEST(ChannelManager, RequestTexts) {
  MgrRun run;
  run.AddServer("127.0.0.2", 1);
  qeb::diag::Capture quiet;
  ASSERT_EQ(run.Start(60, 60, 60, 300000, 1000ms), 0);
  EXPECT_EQ(run.mgr().BuildRequest(3, ""),
            "<X_GET_PEER_LIST event=\"getPeerServiceList\" docver=\"2.0\"><APP>QEBPlayer</APP><APPVER>1.0</APPVER>"
            "<AFF>1200</AFF></X_GET_PEER_LIST>");
  EXPECT_EQ(run.mgr().BuildRequest(1, ""),
            "<X_GET_CHANNEL_DYNAMIC_LIST event=\"getChannelDynamicList\" version=\"0\" docver=\"3.1\"><APP>QEBPlayer"
            "</APP><APPVER>1.0</APPVER><AFF>1200</AFF> <LOCALE><COUNTRY>US</COUNTRY></LOCALE>"
            "</X_GET_CHANNEL_DYNAMIC_LIST>");
  EXPECT_EQ(run.mgr().BuildRequest(0, "v\"<"),
            "<X_GET_CHANNEL_LIST peer_id=\" \" version=\"v&quot;&lt;\" language=\"en-us\" class=\"1\" "
            "event=\"getChannelList\" docver=\"3.1\"><APP>QEBPlayer</APP><APPVER>1.0</APPVER><AFF>1200</AFF>"
            "<LOCALE><COUNTRY>US</COUNTRY></LOCALE> <FULL_USER_ID>QB</FULL_USER_ID><USERNAME>QB</USERNAME>"
            "<PASSWORD>QB</PASSWORD> </X_GET_CHANNEL_LIST>");
  EXPECT_EQ(run.mgr().BuildRequest(4, ""), "");
  EXPECT_EQ(run.mgr().BuildRequest(0, std::string(600, 'v')), "");
}

}  // namespace

namespace {

TEST(ChannelsTool, PrintsTheTreeThenLiveEvents) {
  ServiceFake fake(Scenario());
  std::string scenario = "{" + kStatic + "," + kDynamic + "," + kPeers +
                         R"(, "locator": {"services": [{"name": "Channel Service", "primary": [{"server": "127.0.0.1", "port": )" +
                         std::to_string(fake.httpPort()) + R"(, "url": "x:/list/all;y:/list/live"}]}]}})";
  fake.SetScenario(scenario);
  qeb::test::ScopedSettings settings("[service]\nlocator_host = " + fake.HostPort() +
                                     "\nchannel_host = 127.0.0.2:1\npeer_host = 127.0.0.5\n");
  std::string tool = std::string(QEB_BINARY_DIR) + "/tools/qeb-service/qeb-service";
  std::string out;
  ASSERT_EQ(qeb::test::RunCommand(tool + " channels --seconds 3 2>/dev/null", &out), 0) << out;
  EXPECT_EQ(out.substr(0, out.find("EVENT")),
            "GROUP 1 0 \"News\"\nCHANNEL 18 1 1 \"One\"\nCHANNEL 19 2 1 \"Two & more\"\n");
  EXPECT_NE(out.find("EVENT 0x1050 18\n"), std::string::npos) << out;
  EXPECT_NE(out.find("EVENT 0x1052 18\n"), std::string::npos) << out;
  EXPECT_EQ(qeb::test::RunCommand(tool + " channels --bogus 2>/dev/null", &out), 2);
}

}  // namespace

namespace {

// The service renumbers channel 18 from 1 to 5 and moves it to other stream
// parts. Three runs of the tool share one data folder: the first takes the
// old list from the fake, the second starts from that cache and takes the
// new list, the third finds no server and starts from the cache alone.
// What the player would play for "number 1" and "number 5" is judged
// against the fake's lists, the cache with xmllint.
TEST(ChannelsTool, RenumberedChannelPlaysItsNewStreamAcrossARestart) {
  const char* oldVersion = "2010-01-01 00:00:00";
  const auto list = [](const char* when, const char* version, unsigned fchid, unsigned num) {
    return R"({"when_version": ")" + std::string(when) + R"(", "list": {"type": "full", "version": ")" + version +
           R"(", "items": [{"CH": {"FCHID": )" + std::to_string(fchid) + R"(, "N": "One", "NUM": )" +
           std::to_string(num) + R"(, "D": "d"}}, {"CH": {"FCHID": 77825, "N": "Two", "NUM": 2, "D": "d"}},
           {"G": {"N": "News", "ID": 1, "GC": [18, 19]}}]}})";
  };
  ServiceFake fake;
  const std::string common = "," + kDynamic + R"(, "peers": {"list": [{"ip": "127.0.0.1", "port": 8080}]},
      "locator": {"services": [{"name": "Channel Service", "primary": [{"server": "127.0.0.1", "port": )" +
                             std::to_string(fake.httpPort()) + R"(, "url": "x:/list/all;y:/list/live"}]}]}})";
  qeb::test::ScopedSettings settings("[service]\nlocator_host = " + fake.HostPort() +
                                     "\nchannel_host = 127.0.0.2:1\npeer_host = 127.0.0.5\n");
  const std::string tool = std::string(QEB_BINARY_DIR) + "/tools/qeb-service/qeb-service" +
                           " channels --seconds 3 --play 1 --play 5 2>/dev/null";
  const auto lines = [](const std::string& out, const std::string& head) {
    std::string picked;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(head, 0) == 0) picked += line + "\n";
    }
    return picked;
  };

  fake.SetScenario(R"({"static": {"answers": [)" + list(kInitial, oldVersion, 73728, 1) + "]}" + common);
  std::string out;
  ASSERT_EQ(qeb::test::RunCommand(tool, &out), 0) << out;
  EXPECT_EQ(lines(out, "CHANNEL 18"), "CHANNEL 18 1 1 \"One\"\n");
  EXPECT_EQ(lines(out, "PLAY"), "PLAY 1 18 qebp://127.0.0.1:8080/18.0.0.0\nPLAY 5 0 -\n");

  // 74053 = 18 << 12 | 0x145: stream parts 1.4.5.
  fake.SetScenario(R"({"static": {"answers": [)" + list(oldVersion, "2010-02-01 00:00:00", 74053, 5) + "]}" + common);
  ASSERT_EQ(qeb::test::RunCommand(tool, &out), 0) << out;
  EXPECT_EQ(lines(out, "CHANNEL 18"), "CHANNEL 18 1 1 \"One\"\n");  // the cache, before the server's answer
  EXPECT_EQ(lines(out, "EVENT 0x1032"), "EVENT 0x1032 18\n");
  EXPECT_EQ(lines(out, "PLAY"), "PLAY 1 0 -\nPLAY 5 18 qebp://127.0.0.1:8080/18.1.4.5\n");
  bool askedWithCachedVersion = false;
  for (const auto& e : fake.Route("static")) askedWithCachedVersion |= e.version == oldVersion;
  EXPECT_TRUE(askedWithCachedVersion);
  const std::string cache = settings.dir() + "/user/ChannelList.xml";
  std::string fchid;
  EXPECT_EQ(qeb::test::RunCommand("xmllint --xpath 'string(//CH[NUM=5]/@FCHID)' " + cache, &fchid), 0);
  EXPECT_EQ(fchid, "74053\n");

  fake.SetScenario(R"({"ports": {"http": {"accept_fault": "close"}}})");
  ASSERT_EQ(qeb::test::RunCommand(tool, &out), 0) << out;
  EXPECT_EQ(lines(out, "CHANNEL 18"), "CHANNEL 18 5 1 \"One\"\n");
  EXPECT_EQ(lines(out, "PLAY"), "PLAY 1 0 -\nPLAY 5 18 qebp://127.0.0.1:8080/18.1.4.5\n");
}

}  // namespace
