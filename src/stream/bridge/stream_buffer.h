// The stream bridge: the one door through which the front end drives the
// live streaming engine. Seven plain functions (InitStream ... SetStreamUserID)
// reach the process-wide CStreamBuffer in gStrmBuf; status reaches the front
// end only as "QEBRecvMSG" notifications of type NOTIFY_TYPE_STREAM.
//
// Threads:
//   main thread   - the seven functions (the front end calls them from its
//                   main thread only; they are not guarded against each
//                   other). Starts and joins the two threads below.
//   engine thread - StreamingProc: runs the engine loop for the URL's stream
//                   ids one after another; alone changes the engine records.
//   status thread - UpdateStatusProc: every status period (500 ms) reads the
//                   first stream's statistics, takes the player-launch
//                   request and posts BUFFERING / LAUNCH / RELAUNCH / STOP.
// Words that cross threads are atomic; who writes each is said below.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "stream/engine/engine.h"

class CStreamBuffer;
class CQEBPlayPortServer;

namespace qeb::bridge {
class EngineCalls;
class StartupCalls;
}  // namespace qeb::bridge

// The two thread wrappers: one std::thread each running the owner's
// procedure.
class CStreamThread {
 public:
  explicit CStreamThread(CStreamBuffer* owner) : m_pOwner(owner) {}
  CStreamThread(const CStreamThread&) = delete;
  CStreamThread& operator=(const CStreamThread&) = delete;
  // 0 when the thread was started.
  std::int16_t StartThread();
  // Waits for the thread when it was started.
  void Join();
  bool Started() const { return m_thread.joinable(); }
  void Run();
  static void* Entry(void* arg);

 private:
  CStreamBuffer* m_pOwner;
  std::thread m_thread;
};

class CStreamStatusThread {
 public:
  explicit CStreamStatusThread(CStreamBuffer* owner) : m_pOwner(owner) {}
  CStreamStatusThread(const CStreamStatusThread&) = delete;
  CStreamStatusThread& operator=(const CStreamStatusThread&) = delete;
  std::int16_t StartThread();
  void Join();
  bool Started() const { return m_thread.joinable(); }
  // The calling thread is this status thread (a notification observer).
  bool IsCurrent() const { return m_thread.get_id() == std::this_thread::get_id(); }
  void Run();
  static void* Entry(void* arg);

 private:
  CStreamBuffer* m_pOwner;
  std::thread m_thread;
};

// Bridge statuses handed to PostStatusMessage.
enum BridgeStatus : int {
  BRIDGE_STATUS_RECORD_FILLED = 2,
  BRIDGE_STATUS_CONNECTING = 3,
  BRIDGE_STATUS_BUFFERING = 4,
  BRIDGE_STATUS_FIRST_TAKEN = 5,
  BRIDGE_STATUS_LAUNCH = 7,
  BRIDGE_STATUS_RECORD_FAILED = 9,
  BRIDGE_STATUS_RELAUNCH = 4096,
  BRIDGE_STATUS_STOP = -31,
};

// First word of the stop status record.
constexpr std::int32_t kStopStatusCode = 0x10000000;

class CStreamBuffer {
 public:
  // The engine and start-up calls default to the real ones.
  CStreamBuffer();
  CStreamBuffer(std::shared_ptr<qeb::bridge::EngineCalls> engine,
                std::shared_ptr<qeb::bridge::StartupCalls> startup, int statusPeriodMs);
  virtual ~CStreamBuffer();
  CStreamBuffer(const CStreamBuffer&) = delete;
  CStreamBuffer& operator=(const CStreamBuffer&) = delete;

  int Initialize();
  int InitializeCommon(std::uint32_t& localPort, const std::uint8_t* peerId,
                       std::uint32_t& playerPort);
  int Uninitialize();
  int UninitializeCommon();

  // Both refuse to wait for the status thread from the status thread
  // itself (a notification observer): a stop is then only requested.
  int StartBuffering();
  int StopBuffering();
  bool OnStatusThread() const;
  int StreamingProc();
  int UpdateStatusProc();
  int UpdateStatus();
  int PostStatusMessage(int status, int size, const void* data);
  int SetUserID(std::uint64_t userId);
  int SetPlayParams(const char* url, std::int32_t channelId, const char* extra);
  int IsBuffered();
  // Probes 8901, 8903, ... 8917 for a free TCP port (unused by the bridge).
  static int GetPlayerPort();

  // A run is active while either thread's flag is set.
  bool RunActive() const { return m_bStreamRunning.load() || m_bStatusRunning.load(); }

  static CQEBPlayPortServer* s_pPlayPortServer;

  // --- Main thread only ---
  std::unique_ptr<CStreamThread> m_pStreamThread;
  std::unique_ptr<CStreamStatusThread> m_pStatusThread;
  std::string m_strUser;
  std::string m_strPassword;
  std::uint8_t m_peerId[8] = {};
  std::string m_strServerExtra;
  std::int32_t m_serverExtra = 0;
  std::uint32_t m_playerPort = 0;
  std::uint32_t m_localPort = 0;
  // Written by the main thread only while no run is active; read by the
  // engine thread during a run.
  std::string m_strUrl;
  std::string m_strStream;
  std::int32_t m_channelId = 0;
  // Written by the main thread; read by the engine thread at a run's start.
  std::atomic<std::uint64_t> m_userId{0};
  std::atomic<bool> m_bInitialized{false};

  // --- Status thread; reset by the main thread before a run starts ---
  speer_stat m_stat{};  // under m_statMutex, as IsBuffered may write it too
  std::atomic<bool> m_bLaunched{false};
  std::atomic<bool> m_bBuffering{false};

  // --- Shared between the three threads ---
  // Set by the main thread at a run's start; cleared by the main thread to
  // stop the status thread, and by the status thread when the engine ended.
  std::atomic<bool> m_bStatusRunning{false};
  // Set by the main thread at a run's start; cleared by the engine thread
  // when its loop returned, and by the main thread in StopBuffering.
  std::atomic<bool> m_bStreamRunning{false};
  // Set by the engine thread once it has reset the engine records for the
  // run: the status thread reads no statistics before, as the first stream
  // record still shows the previous run's end.
  std::atomic<bool> m_bEngineReady{false};
  // Written by the status thread when it saw the engine stop.
  std::atomic<std::int32_t> m_stopStatus[2] = {0, 0};

  // --- Embedded engine state (engine thread during a run) ---
  speer_global_data m_global;

 private:
  // Writes the user id into the engine record (no run active, or the
  // engine thread at a run's start).
  void ApplyUserId(std::uint64_t userId);
  void WakeStatusThread();
  // Sleeps one status period; returns early when the run is being stopped
  // or the engine thread signalled.
  void WaitStatus(bool untilReady);
  void StopStatusThread();

  std::shared_ptr<qeb::bridge::EngineCalls> m_engine;
  std::shared_ptr<qeb::bridge::StartupCalls> m_startup;
  int m_statusPeriodMs = 500;
  std::mutex m_statMutex;
  std::mutex m_wakeMutex;
  std::condition_variable m_wake;
  bool m_bTimeClientUp = false;  // main thread
  bool m_bCommonUp = false;      // main thread
  bool m_bUninitialized = false;  // main thread
};

extern CStreamBuffer* gStrmBuf;

extern "C" {
// 1 done, 0 failed. A second call returns 1 when the bridge is up (0 when
// its start-up had failed) and creates nothing.
int InitStream(std::uint32_t affiliate, std::uint16_t clientType);
// 1, or 0 without a bridge.
int UninitStream();
// 0 for a null URL or without a bridge, else 1 (also while a run is active,
// which then goes on unchanged).
int StartStreaming(const char* url, std::int32_t channelId, const char* extra);
// 1, or 0 without a bridge.
int StopStreaming();
int isPlaying();
int getPlayerPort();
void SetStreamUserID(std::uint64_t userId);
}
