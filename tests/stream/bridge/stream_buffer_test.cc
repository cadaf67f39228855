// The stream bridge over a scripted engine and recorded start-up calls:
// the seven functions with and without a bridge, the start-up and shutdown
// order, the status sequences a run posts, stops, and runs that end by
// themselves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/diag.h"
#include "bridge_test_util.h"
#include "common/test_util.h"
#include "ns_helper.h"
#include "stream/bridge/unique_peer_id.h"

namespace qeb::test {
namespace {

using Strings = std::vector<std::string>;

// Installs the fakes for the bridge InitStream creates; takes the bridge
// down (and restores the real calls) at the end.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<ScriptedEngine>();
    startup = std::make_shared<FakeStartup>();
  }
  void TearDown() override {
    UninitStream();
    bridge::SetBridgeSeams({});
  }
  // Status period in ms for the bridge created next.
  void Install(int periodMs = 1) { bridge::SetBridgeSeams({engine, startup, periodMs}); }
  void InitOk() {
    Install();
    ASSERT_EQ(InitStream(1200, 210), 1);
  }
  // Runs one stream to its STOP and returns what was posted.
  Strings RunToStop(const char* url = "qebp://127.0.0.1:3920/1.1.0.1") {
    EXPECT_EQ(StartStreaming(url, 7, ""), 1);
    EXPECT_TRUE(recorder.WaitFor("STOP"));
    // The engine thread may still be finishing; the next StartStreaming
    // or StopStreaming joins it.
    StopStreaming();
    return recorder.Seen();
  }

  diag::Capture quiet;  // the bridge's own lines stay out of the test log
  ScopedSettings settings;
  StatusRecorder recorder;
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<FakeStartup> startup;
};

// Every function with no bridge: nothing happens, results are 0.
void ExpectNoBridgeResults() {
  EXPECT_EQ(gStrmBuf, nullptr);
  EXPECT_EQ(UninitStream(), 0);
  EXPECT_EQ(StartStreaming("qebp://127.0.0.1:3920/1.1.0.1", 1, ""), 0);
  EXPECT_EQ(StartStreaming(nullptr, 1, ""), 0);
  EXPECT_EQ(StopStreaming(), 0);
  EXPECT_EQ(isPlaying(), 0);
  EXPECT_EQ(getPlayerPort(), 0);
  SetStreamUserID(42);
  EXPECT_EQ(gStrmBuf, nullptr);
}

TEST_F(BridgeTest, EveryFunctionBeforeInitAndAfterUninitDoesNothing) {
  ExpectNoBridgeResults();
  EXPECT_TRUE(recorder.Seen().empty());
  InitOk();
  EXPECT_EQ(UninitStream(), 1);
  startup->calls.clear();
  ExpectNoBridgeResults();
  EXPECT_TRUE(recorder.Seen().empty());
  EXPECT_TRUE(startup->calls.empty());
}

TEST_F(BridgeTest, StartupAndShutdownOrder) {
  const unsigned char* id = CUniquePeerId::GetInstance()->GetPeerId();
  InitOk();
  EXPECT_EQ(startup->calls, (Strings{"time", "network 0 0.0.0.0", "listen-port", "key",
                                     "control 0", "control-port", "playport"}));
  EXPECT_EQ(startup->privateKey, std::vector<std::uint8_t>(id, id + 8));
  EXPECT_EQ(engine->peerId, std::vector<std::uint8_t>(id, id + 8));
  EXPECT_EQ(engine->user, "Default");
  EXPECT_EQ(engine->password, "kelm");
  ASSERT_NE(gStrmBuf, nullptr);
  EXPECT_EQ(gStrmBuf->m_localPort, 4321u);
  EXPECT_EQ(getPlayerPort(), 8903);
  EXPECT_EQ(gStrmBuf->m_global.affiliate, 1200u);
  EXPECT_EQ(gStrmBuf->m_global.clientType, 210);
  EXPECT_NE(CStreamBuffer::s_pPlayPortServer, nullptr);
  EXPECT_TRUE(recorder.Seen().empty()) << "start-up posts nothing";

  // A second InitStream keeps the one bridge and starts nothing again.
  CStreamBuffer* first = gStrmBuf;
  startup->calls.clear();
  EXPECT_EQ(InitStream(1200, 210), 1);
  EXPECT_EQ(gStrmBuf, first);
  EXPECT_TRUE(startup->calls.empty());

  EXPECT_EQ(UninitStream(), 1);
  EXPECT_EQ(startup->calls, (Strings{"close-control", "close-network", "untime"}));
  EXPECT_EQ(CStreamBuffer::s_pPlayPortServer, nullptr);
}

TEST_F(BridgeTest, EngineUserAndPasswordComeFromTheSettings) {
  ScopedSettings own("[engine]\nuser = node7\npassword = s3cret\n");
  InitOk();
  EXPECT_EQ(engine->user, "node7");
  EXPECT_EQ(engine->password, "s3cret");
}

TEST_F(BridgeTest, FailedStartupLeavesAnUnusableBridgeThatStillShutsDown) {
  struct Case {
    const char* name;
    int network;
    int control;
    bool serverFails;
    int init;
    const char* message;  // expected in the diagnostics
    Strings shutdown;
  };
  const Strings all{"close-control", "close-network", "untime"};
  const Case cases[] = {
      {"network", -515, 0, false, 0, "Can't open_server_network. Error = -515", all},
      {"control port", 0, -513, false, 0, "Can't open_control_port. Error = -513", all},
      {"play-port server", 0, 0, true, 0, "", all},
      {"engine record", 0, 0, false, -1, "Peers initialize failed", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine = std::make_shared<ScriptedEngine>();
    startup = std::make_shared<FakeStartup>();
    startup->networkResult = c.network;
    startup->controlResult = c.control;
    startup->serverFails = c.serverFails;
    engine->initResult = c.init;
    Install();
    diag::Capture capture;
    EXPECT_EQ(InitStream(1200, 210), 0);
    EXPECT_NE(capture.Text().find(c.message), std::string::npos) << capture.Text();
    ASSERT_NE(gStrmBuf, nullptr) << "the bridge stays for UninitStream";
    // Unusable: a run neither starts nor posts; a second InitStream does
    // not claim success.
    EXPECT_EQ(StartStreaming("qebp://127.0.0.1:3920/1.1.0.1", 1, ""), 1);
    EXPECT_EQ(isPlaying(), 0);
    EXPECT_EQ(InitStream(1200, 210), 0);
    EXPECT_EQ(engine->scheduleCalls, 0);
    startup->calls.clear();
    EXPECT_EQ(UninitStream(), 1);
    EXPECT_EQ(startup->calls, c.shutdown);
    EXPECT_TRUE(recorder.Seen().empty());
  }
}

// The status sequences of whole runs: each row's snapshots, one per status
// cycle, then the stream stops with the row's exit value.
TEST_F(BridgeTest, StatisticsSequencesGiveTheirNotificationSequences) {
  struct Row {
    const char* name;
    std::vector<ScriptStep> steps;
    std::int32_t exitValue;
    Strings expected;
    int restartCalls;  // how often the bridge tried to take a request
  };
  const Row rows[] = {
      {"nothing buffered: connecting and stop only",
       {{0}, {0}, {0}}, -37, {"CONNECTING 0", "STOP -37"}, 0},
      {"first buffering only above 0, then every cycle",
       {{0}, {0}, {30}, {0}, {45}}, -37,
       {"CONNECTING 0", "BUFFERING 30", "BUFFERING 0", "BUFFERING 45", "STOP -37"}, 0},
      {"launch when the request is taken",
       {{10}, {20, true}, {30}}, -31,
       {"CONNECTING 0", "BUFFERING 10", "BUFFERING 20", "LAUNCH 0", "BUFFERING 30", "STOP -31"}, 1},
      {"a request the engine does not hand over launches nothing",
       {{10}, {20, true, false}, {30, true, true}}, -37,
       {"CONNECTING 0", "BUFFERING 10", "BUFFERING 20", "BUFFERING 30", "LAUNCH 0", "STOP -37"}, 2},
      {"a request with the first buffering waits for the next cycle",
       {{50, true}, {60, true}}, -37,
       {"CONNECTING 0", "BUFFERING 50", "BUFFERING 60", "LAUNCH 0", "STOP -37"}, 1},
      {"a request while nothing is buffered is never taken",
       {{0, true}, {0, true}}, -39, {"CONNECTING 0", "STOP -39"}, 0},
      {"relaunch on a later take, buffering at 0 after the launch",
       {{10}, {20, true}, {0}, {0, true}, {5}, {100, true, false}}, -37,
       {"CONNECTING 0", "BUFFERING 10", "BUFFERING 20", "LAUNCH 0", "BUFFERING 0", "RELAUNCH 0",
        "BUFFERING 0", "BUFFERING 5", "BUFFERING 100", "STOP -37"},
       3},
      {"the broker's deny code is the stop value",
       {{0}}, 0x10109, {"CONNECTING 0", "STOP 65801"}, 0},
      {"an immediate stop", {}, -39, {"CONNECTING 0", "STOP -39"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StatusRecorder seen;
    engine = std::make_shared<ScriptedEngine>();
    engine->steps = row.steps;
    engine->exitValue = row.exitValue;
    InitOk();
    EXPECT_EQ(StartStreaming("qebp://127.0.0.1:3920/1.1.0.1", 7, ""), 1);
    ASSERT_TRUE(seen.WaitFor("STOP"));
    EXPECT_EQ(isPlaying(), 0) << "the status thread ends with the stop";
    // One STOP, and nothing after it, also once the threads are gone.
    EXPECT_EQ(UninitStream(), 1);
    EXPECT_EQ(seen.Seen(), row.expected);
    EXPECT_EQ(engine->restartCalls, row.restartCalls);
    EXPECT_EQ(engine->scheduleCalls, 1);
    EXPECT_EQ(engine->quitCalls, 1) << "the shutdown quits the (ended) engine once";
  }
}

TEST_F(BridgeTest, RunPassesItsParametersToTheEngine) {
  InitOk();
  engine->steps = {{0}};
  Strings seen = RunToStop();
  EXPECT_EQ(engine->url, "qebp://127.0.0.1:3920/1.1.0.1");
  EXPECT_EQ(engine->extra, "(null)") << "an empty extra text is passed as none";
  EXPECT_EQ(engine->localPort, 4321);
  EXPECT_EQ(engine->playerPort, 8903);
  EXPECT_TRUE(engine->playPortSet);
  EXPECT_EQ(gStrmBuf->m_channelId, 7);

  StatusRecorder second;
  EXPECT_EQ(StartStreaming("qebp://127.0.0.1:3920/2.1.0.1", 8, "0a0B"), 1);
  ASSERT_TRUE(second.WaitFor("STOP"));
  StopStreaming();
  EXPECT_EQ(engine->extra, "0a0B");
  EXPECT_EQ(engine->url, "qebp://127.0.0.1:3920/2.1.0.1");
}

TEST_F(BridgeTest, StartStreamingDuringARunChangesNothing) {
  engine->steps = {{10}, {20, true}, {30}};
  engine->runUntilQuit = true;
  InitOk();
  EXPECT_EQ(StartStreaming("qebp://127.0.0.1:3920/1.1.0.1", 7, "0a0b"), 1);
  ASSERT_TRUE(recorder.WaitFor("LAUNCH"));
  EXPECT_EQ(isPlaying(), 1);
  EXPECT_EQ(StartStreaming("qebp://127.0.0.1:3920/9.1.0.1", 9, "ffff"), 1);
  EXPECT_EQ(StartStreaming(nullptr, 9, ""), 0);
  EXPECT_EQ(gStrmBuf->m_strUrl, "qebp://127.0.0.1:3920/1.1.0.1");
  EXPECT_EQ(gStrmBuf->m_channelId, 7);
  EXPECT_EQ(gStrmBuf->m_strStream, "0a0b");
  EXPECT_EQ(isPlaying(), 1);
  EXPECT_EQ(StopStreaming(), 1);
  EXPECT_EQ(isPlaying(), 0);
  Strings seen = recorder.Seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "CONNECTING 0"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "LAUNCH 0"), 1);
  EXPECT_EQ(engine->scheduleCalls, 1);
  EXPECT_EQ(engine->url, "qebp://127.0.0.1:3920/1.1.0.1");
}

TEST_F(BridgeTest, StopPostsNothingAndALaterRunStartsFresh) {
  engine->steps = {{10}, {20, true}, {30}};
  engine->runUntilQuit = true;
  InitOk();
  EXPECT_EQ(StopStreaming(), 1) << "no run active";
  EXPECT_TRUE(recorder.Seen().empty());
  EXPECT_EQ(StartStreaming("qebp://127.0.0.1:3920/1.1.0.1", 7, ""), 1);
  ASSERT_TRUE(recorder.WaitFor("LAUNCH"));
  EXPECT_EQ(StopStreaming(), 1);
  Strings first = recorder.Seen();
  for (const auto& s : first) EXPECT_NE(s.rfind("STOP", 0), 0u) << s;
  EXPECT_EQ(engine->quitCalls, 1);
  EXPECT_EQ(StopStreaming(), 1);
  EXPECT_EQ(recorder.Seen(), first) << "a second stop posts nothing";

  // The next run starts from scratch: connecting, first buffering above 0,
  // a fresh LAUNCH (not a RELAUNCH).
  StatusRecorder second;
  engine->steps = {{0}, {15, true}, {25, true}};
  engine->runUntilQuit = false;
  engine->exitValue = -34;
  EXPECT_EQ(StartStreaming("qebp://127.0.0.1:3920/1.1.0.1", 7, ""), 1);
  ASSERT_TRUE(second.WaitFor("STOP"));
  StopStreaming();
  EXPECT_EQ(second.Seen(), (Strings{"CONNECTING 0", "BUFFERING 15", "BUFFERING 25", "LAUNCH 0",
                                    "STOP -34"}));
}

TEST_F(BridgeTest, StopWaitsForTheEngineCleanUpButNotForAStatusCycle) {
  // A status period of an hour: a stop that waited for the status thread's
  // cycle would not come back within the liveness bound below.
  engine->steps = {{10}};
  engine->runUntilQuit = true;
  std::promise<void> cleanupEntered;
  std::promise<void> cleanupRelease;
  std::shared_future<void> release = cleanupRelease.get_future().share();
  engine->cleanup = [&] {
    cleanupEntered.set_value();
    release.wait();
  };
  Install(3600 * 1000);
  ASSERT_EQ(InitStream(1200, 210), 1);
  EXPECT_EQ(StartStreaming("qebp://127.0.0.1:3920/1.1.0.1", 7, ""), 1);
  ASSERT_TRUE(recorder.WaitFor("BUFFERING 10"));

  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    StopStreaming();
    returned = true;
  });
  ASSERT_EQ(cleanupEntered.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load()) << "the stop returned before the engine's clean-up ended";
  cleanupRelease.set_value();
  stopper.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(recorder.Seen(), (Strings{"CONNECTING 0", "BUFFERING 10"}));
}

TEST_F(BridgeTest, StopRightAfterStartIsNeverLost) {
  // The engine thread resets the records (and their stop requests) at a
  // run's start: a stop that comes first must still end the run.
  engine->steps = {{10}};
  engine->runUntilQuit = true;
  InitOk();
  auto rounds = std::async(std::launch::async, [] {
    for (int i = 0; i < 200; ++i) {
      StartStreaming("qebp://127.0.0.1:3920/1.1.0.1", 7, "");
      StopStreaming();
      if (isPlaying() != 0) return false;
    }
    return true;
  });
  ASSERT_EQ(rounds.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a stop was lost: StopStreaming waits for an engine that never ends";
  EXPECT_TRUE(rounds.get());
  for (const auto& s : recorder.Seen()) EXPECT_NE(s.rfind("STOP", 0), 0u) << s;
}

// An observer of the statuses stops the stream: the status thread that
// calls it must not try to join itself (that ended the process).
TEST_F(BridgeTest, StopFromAStatusObserverEndsTheRunWithoutJoiningItself) {
  engine->steps = {{10}, {20, true}, {30}};
  engine->runUntilQuit = true;
  InitOk();
  std::atomic<int> stops{0};
  std::atomic<int> restarts{-1};
  std::atomic<int> uninits{-1};
  auto token = NotificationCenter::Default().AddObserver(kQEBRecvMSG, [&](const Notification& n) {
    const QEBSendMag* m = QEBMessageOf(n);
    if (m == nullptr || m->Get_CmdType() != NOTIFY_TYPE_STREAM) return;
    if (StreamStatusText(m->Get_Cmd(), m->Get_IntValue()).rfind("BUFFERING", 0) != 0) return;
    if (stops.fetch_add(1) != 0) return;
    EXPECT_EQ(StopStreaming(), 1);
    restarts = StartStreaming("qebp://127.0.0.1:3920/1.1.0.1", 7, "");
    uninits = UninitStream();
  });
  EXPECT_EQ(StartStreaming("qebp://127.0.0.1:3920/1.1.0.1", 7, ""), 1);
  ASSERT_TRUE(recorder.WaitFor("BUFFERING"));
  // The run ends by itself soon after (bounded wait, for liveness only).
  for (int i = 0; i < 3000 && isPlaying() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  NotificationCenter::Default().RemoveObserver(token);
  EXPECT_EQ(isPlaying(), 0);
  EXPECT_EQ(engine->quitCalls, 1);
  // Neither a start nor a shutdown is done from the status thread.
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(uninits.load(), 0);
  ASSERT_NE(gStrmBuf, nullptr);
  // A stop from here joins what is left; the next run works.
  EXPECT_EQ(StopStreaming(), 1);
  engine->runUntilQuit = false;
  Strings seen = RunToStop();
  EXPECT_FALSE(seen.empty());
}

TEST_F(BridgeTest, EngineThatReturnsWithoutStoppingEndsTheRun) {
  // The loop never ran (no stream id): the record never shows stopped.
  engine->returnWithoutStop = true;
  engine->exitValue = 0;
  InitOk();
  Strings seen = RunToStop("qebp://127.0.0.1:3920");
  EXPECT_EQ(seen, (Strings{"CONNECTING 0", "STOP 0"}));
  EXPECT_EQ(isPlaying(), 0);
  // And the next run is not refused.
  StatusRecorder again;
  EXPECT_EQ(StartStreaming("qebp://127.0.0.1:3920", 7, ""), 1);
  ASSERT_TRUE(again.WaitFor("STOP"));
  StopStreaming();
  EXPECT_EQ(again.Seen(), (Strings{"CONNECTING 0", "STOP 0"}));
  EXPECT_EQ(engine->scheduleCalls, 2);
}

TEST_F(BridgeTest, PlayUrlsWithoutStreamIdsOnTheRealEngineEndTheirRun) {
  // The real engine calls with the recorded start-up: the loop parses the
  // URL, finds no stream id and returns without touching the network.
  engine.reset();
  bridge::SetBridgeSeams({nullptr, startup, 1});
  ASSERT_EQ(InitStream(1200, 210), 1);
  for (const char* url : {"qebp://127.0.0.1:3920", "qebp://127.0.0.1:3920/abc",
                          "qebp://127.0.0.1:3920/"}) {
    SCOPED_TRACE(url);
    StatusRecorder seen;
    EXPECT_EQ(StartStreaming(url, 7, ""), 1);
    ASSERT_TRUE(seen.WaitFor("STOP"));
    EXPECT_EQ(isPlaying(), 0);
    EXPECT_EQ(StopStreaming(), 1);
    EXPECT_EQ(seen.Seen(), (Strings{"CONNECTING 0", "STOP 0"}));
  }
}

TEST_F(BridgeTest, UserIdReachesTheEngineRecordOutsideARunAndAtTheNextRun) {
  InitOk();
  const std::uint8_t* stored = gStrmBuf->m_global.userId;
  SetStreamUserID(0x0102030405060708ULL);
  EXPECT_EQ(ToHex(stored, 8), "0102030405060708") << "big-endian";
  SetStreamUserID(0);
  EXPECT_EQ(ToHex(stored, 8), "0000000000000000");

  engine->steps = {{10}};
  engine->runUntilQuit = true;
  SetStreamUserID(0x1122334455667788ULL);
  EXPECT_EQ(StartStreaming("qebp://127.0.0.1:3920/1.1.0.1", 7, ""), 1);
  ASSERT_TRUE(recorder.WaitFor("BUFFERING"));
  EXPECT_EQ(ToHex(engine->userIdAtStart, 8), "1122334455667788");
  // A sign-in during the run waits for the next run (the engine thread owns
  // the record meanwhile).
  SetStreamUserID(0xAABBCCDDEEFF0011ULL);
  EXPECT_EQ(gStrmBuf->m_userId.load(), 0xAABBCCDDEEFF0011ULL);
  StopStreaming();
  EXPECT_EQ(ToHex(stored, 8), "1122334455667788");
  StatusRecorder next;
  EXPECT_EQ(StartStreaming("qebp://127.0.0.1:3920/1.1.0.1", 7, ""), 1);
  ASSERT_TRUE(next.WaitFor("BUFFERING"));
  StopStreaming();
  EXPECT_EQ(ToHex(engine->userIdAtStart, 8), "aabbccddeeff0011");
}

TEST_F(BridgeTest, UninitialiseIsIdempotent) {
  InitOk();
  startup->calls.clear();
  ASSERT_NE(gStrmBuf, nullptr);
  EXPECT_EQ(gStrmBuf->Uninitialize(), 1);
  EXPECT_EQ(gStrmBuf->Uninitialize(), 1);
  EXPECT_EQ(UninitStream(), 1);  // its destructor uninitialises once more
  EXPECT_EQ(startup->calls, (Strings{"close-control", "close-network", "untime"}));
}

}  // namespace
}  // namespace qeb::test

namespace qeb::test {
namespace {

// Holds TCP ports bound on 127.0.0.1 (enough to make a bind on all local
// addresses fail).
class BusyPorts {
 public:
  explicit BusyPorts(std::initializer_list<std::uint16_t> ports) {
    for (std::uint16_t p : ports) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(p);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
      fds_.push_back(fd);
    }
  }
  ~BusyPorts() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

TEST(BridgePlayerPortProbe, FirstFreePortOfTheListElse8900) {
  QEB_RUN_IN_NAMESPACE();
  struct Case {
    std::initializer_list<std::uint16_t> busy;
    int expected;
  };
  const Case cases[] = {
      {{}, 8901},
      {{8901}, 8903},
      {{8901, 8903, 8905, 8907}, 8911},  // 8909 is not on the list
      {{8901, 8903, 8905, 8907, 8911, 8913, 8915}, 8917},
      {{8901, 8903, 8905, 8907, 8911, 8913, 8915, 8917}, 8900},
  };
  // Each case binds the port the case before found: the probe socket has
  // been closed.
  for (const auto& c : cases) {
    BusyPorts busy(c.busy);
    EXPECT_EQ(CStreamBuffer::GetPlayerPort(), c.expected);
  }
}

}  // namespace
}  // namespace qeb::test
