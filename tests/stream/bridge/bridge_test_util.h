// Helpers of the stream-bridge tests: a recorder of the stream statuses the
// bridge posts, start-up calls that record their order without touching the
// network, and a scripted engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream/bridge/status_notification.h"
#include "stream/bridge/stream_buffer.h"
#include "stream/bridge/stream_buffer_internal.h"
#include "stream/playport/play_port_server.h"

namespace qeb::test {

// "CONNECTING 0", "BUFFERING 40", "LAUNCH 0", "RELAUNCH 0", "STOP -37".
inline std::string StreamStatusText(std::int32_t cmd, std::int32_t value) {
  const char* name = "?";
  switch (cmd) {
    case STREAM_CMD_CONNECTING: name = "CONNECTING"; break;
    case STREAM_CMD_BUFFERING: name = "BUFFERING"; break;
    case STREAM_CMD_STOP: name = "STOP"; break;
    case STREAM_CMD_LAUNCH_PLAYER: name = "LAUNCH"; break;
    case STREAM_CMD_RELAUNCH_PLAYER: name = "RELAUNCH"; break;
    default: break;
  }
  return std::string(name) + " " + std::to_string(value);
}

class StatusRecorder {
 public:
  StatusRecorder() {
    token_ = NotificationCenter::Default().AddObserver(kQEBRecvMSG, [this](const Notification& n) {
      const QEBSendMag* m = QEBMessageOf(n);
      if (m == nullptr || m->Get_CmdType() != NOTIFY_TYPE_STREAM) return;
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(StreamStatusText(m->Get_Cmd(), m->Get_IntValue()));
      cv_.notify_all();
    });
  }
  ~StatusRecorder() { NotificationCenter::Default().RemoveObserver(token_); }

  std::vector<std::string> Seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // Waits (bounded, for liveness only) until a status starting with
  // `prefix` has been posted.
  bool WaitFor(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& s : seen_) {
        if (s.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  ObserverToken token_ = 0;
};

// Records each call by name; any step can be made to fail.
class FakeStartup final : public bridge::StartupCalls {
 public:
  int networkResult = 0;
  int controlResult = 0;
  bool serverFails = false;
  std::uint16_t listenPort = 4321;
  std::uint16_t controlPort = 8903;
  std::vector<std::string> calls;
  std::vector<std::uint8_t> privateKey;

  int InitTimeClient() override { return Call("time", 0); }
  int OpenServerNetwork(std::uint16_t port, const char* address) override {
    return Call("network " + std::to_string(port) + " " + address, networkResult);
  }
  std::uint16_t ServerListenPort() override {
    Call("listen-port", 0);
    return listenPort;
  }
  void SetPrivateKey(const std::uint8_t* id) override {
    privateKey.assign(id, id + 8);
    Call("key", 0);
  }
  int OpenControlPort(std::uint16_t port) override {
    return Call("control " + std::to_string(port), controlResult);
  }
  std::uint16_t ControlPort() override {
    Call("control-port", 0);
    return controlPort;
  }
  std::unique_ptr<CQEBPlayPortServer> StartPlayPortServer() override {
    Call("playport", 0);
    if (serverFails) return nullptr;
    return std::make_unique<CQEBPlayPortServer>();  // not started: no socket
  }
  void CloseControlPort() override { Call("close-control", 0); }
  void CloseServerNetwork() override { Call("close-network", 0); }
  void UninitTimeClient() override { Call("untime", 0); }

 private:
  int Call(const std::string& name, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back(name);
    return result;
  }
  std::mutex mutex_;
};

// One snapshot the scripted engine hands out, and whether it lets the
// bridge take the launch request it shows.
struct ScriptStep {
  std::uint32_t percent = 0;
  bool request = false;
  bool take = true;
};

// An engine driven by the status thread's snapshots: the n-th spchannel_stat
// returns the n-th step; after the last step the stream shows stopped with
// `exitValue` and the loop returns. With `runUntilQuit` the last step
// repeats until the bridge quits; with `returnWithoutStop` the loop returns
// at once and the record never shows stopped (a URL without stream ids).
class ScriptedEngine final : public bridge::EngineCalls {
 public:
  std::vector<ScriptStep> steps;
  std::int32_t exitValue = 0;
  bool runUntilQuit = false;
  bool returnWithoutStop = false;
  int initResult = 0;
  // Called on the engine thread after the quit, before the loop returns
  // (the engine's clean-up).
  std::function<void()> cleanup;

  // What the bridge did, for the tests to check.
  int scheduleCalls = 0;
  int quitCalls = 0;
  int restartCalls = 0;
  std::string url;
  std::string extra;
  std::string user;
  std::string password;
  std::vector<std::uint8_t> peerId;
  std::uint8_t userIdAtStart[8] = {};
  int localPort = -1;
  int playerPort = -1;
  bool playPortSet = false;

  int InitSc(speer_global_data*, const char*, const char* u, const char* p, std::uint64_t,
             const std::uint8_t* id, const char*, int) override {
    user = u;
    password = p;
    peerId.assign(id, id + 8);
    return initResult;
  }
  int ScheduleInit(speer_global_data* g, const char*, int local, int player,
                   const char* extraHex) override {
    std::lock_guard<std::mutex> lock(mutex_);
    localPort = local;
    playerPort = player;
    extra = extraHex ? extraHex : "(null)";
    std::copy(g->userId, g->userId + 8, userIdAtStart);
    next_ = 0;
    stopped_ = false;
    quit_ = false;
    return 0;
  }
  int SetPlayPort(speer_global_data*, CQEBPlayPortServer* s) override {
    playPortSet = s != nullptr;
    return 0;
  }
  int Schedule(speer_global_data*, const char* u, int) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++scheduleCalls;
    url = u;
    if (returnWithoutStop) return 0;
    cv_.wait(lock, [&] { return stopped_ || quit_; });
    if (quit_ && cleanup) {
      lock.unlock();
      cleanup();
      lock.lock();
    }
    stopped_ = true;
    return 0;
  }
  int Quit(speer_global_data*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++quitCalls;
    quit_ = true;
    cv_.notify_all();
    return 0;
  }
  int Stat(speer_global_data*, speer_stat* stat) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *stat = speer_stat{};
    if (stopped_ || quit_) {
      stat->stopped = 1;
      return -1;
    }
    if (next_ >= steps.size() && !(runUntilQuit && !steps.empty())) {
      if (returnWithoutStop) return 0;
      stopped_ = true;
      cv_.notify_all();
      stat->stopped = 1;
      return -1;
    }
    current_ = next_ < steps.size() ? next_++ : steps.size() - 1;
    stat->bufferPercent = steps[current_].percent;
    stat->launchRequest = steps[current_].request ? 1 : 0;
    return 0;
  }
  int RestartPlayer(speer_global_data*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++restartCalls;
    return steps.empty() || !steps[current_].take ? 0 : 1;
  }
  std::int32_t ExitValue(speer_global_data*) override { return exitValue; }

  int Served() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(next_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t next_ = 0;
  std::size_t current_ = 0;
  bool stopped_ = false;
  bool quit_ = false;
};

}  // namespace qeb::test
