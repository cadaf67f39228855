#include "stream/bridge/stream_buffer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <system_error>

#include "base/diag.h"
#include "stream/bridge/status_notification.h"
#include "stream/bridge/stream_buffer_internal.h"
#include "stream/bridge/unique_peer_id.h"
#include "stream/net/control_port.h"
#include "stream/net/network_service.h"
#include "stream/playport/play_port_server.h"
#include "stream/sys/time_client.h"

CQEBPlayPortServer* CStreamBuffer::s_pPlayPortServer = nullptr;
CStreamBuffer* gStrmBuf = nullptr;

namespace qeb::bridge {
namespace {

class RealEngine final : public EngineCalls {
 public:
  int InitSc(speer_global_data* global, const char* serverText, const char* user,
             const char* password, std::uint64_t userId, const std::uint8_t* peerId,
             const char* extraText, int extraValue) override {
    return spchannel_init_sc(global, serverText, user, password, userId, peerId, extraText,
                             extraValue);
  }
  int ScheduleInit(speer_global_data* global, const char* serverText, int localPort,
                   int playerPort, const char* extraHex) override {
    return spchannel_schedule_sc_init(global, serverText, localPort, playerPort, 0, 0, extraHex);
  }
  int SetPlayPort(speer_global_data* global, CQEBPlayPortServer* server) override {
    return spchannel_set_playport(global, server);
  }
  int Schedule(speer_global_data* global, const char* url, int portOverride) override {
    return spchannel_schedule_sc(global, url, portOverride);
  }
  int Quit(speer_global_data* global) override { return spchannel_quit(global); }
  int Stat(speer_global_data* global, speer_stat* stat) override {
    return spchannel_stat(global, stat);
  }
  int RestartPlayer(speer_global_data* global) override {
    return spchannel_stat_restartPlayer(global);
  }
  std::int32_t ExitValue(speer_global_data* global) override {
    return global->streams[0].exitValue.load();
  }
};

class RealStartup final : public StartupCalls {
 public:
  int InitTimeClient() override { return InitQEBTimeClient(); }
  int OpenServerNetwork(std::uint16_t port, const char* localAddress) override {
    return open_server_network(port, localAddress);
  }
  std::uint16_t ServerListenPort() override { return get_server_listen_port(); }
  void SetPrivateKey(const std::uint8_t* peerId) override { set_private_key(peerId); }
  int OpenControlPort(std::uint16_t port) override { return open_control_port(port); }
  std::uint16_t ControlPort() override { return get_control_port(); }
  std::unique_ptr<CQEBPlayPortServer> StartPlayPortServer() override {
    auto server = std::make_unique<CQEBPlayPortServer>(nullptr, nullptr);
    server->StartPlayPort();
    return server;
  }
  void CloseControlPort() override { close_control_port(); }
  void CloseServerNetwork() override { close_server_network(); }
  void UninitTimeClient() override { UnInitQEBTimeClient(); }
};

BridgeSeams& Seams() {
  static BridgeSeams seams;
  return seams;
}

}  // namespace

std::shared_ptr<EngineCalls> RealEngineCalls() { return std::make_shared<RealEngine>(); }
std::shared_ptr<StartupCalls> RealStartupCalls() { return std::make_shared<RealStartup>(); }
void SetBridgeSeams(BridgeSeams seams) { Seams() = std::move(seams); }

}  // namespace qeb::bridge

using qeb::diag::Err;
using qeb::diag::Out;

// --- Thread wrappers ---

namespace {

// The new thread starts its work only once its handle is stored in the
// wrapper. What it runs may ask whether it is the wrapper's thread (a
// status observer that stops the run) and, when told no, join and destroy
// the wrapper: on a busy machine that came before the store, which then
// wrote into the freed wrapper.
template <class Wrapper>
std::int16_t StartWrapped(Wrapper* w, std::thread* t) {
  std::promise<void> stored;
  std::shared_future<void> go = stored.get_future().share();
  try {
    *t = std::thread([w, go] {
      go.wait();
      Wrapper::Entry(w);
    });
  } catch (const std::system_error& e) {
    return static_cast<std::int16_t>(e.code().value() != 0 ? e.code().value() : -1);
  }
  stored.set_value();
  return 0;
}

}  // namespace

std::int16_t CStreamThread::StartThread() { return StartWrapped(this, &m_thread); }
void CStreamThread::Join() {
  if (m_thread.joinable()) m_thread.join();
}
void CStreamThread::Run() { m_pOwner->StreamingProc(); }
void* CStreamThread::Entry(void* arg) {
  auto* self = static_cast<CStreamThread*>(arg);
  if (self != nullptr && self->m_pOwner != nullptr) self->Run();
  return nullptr;
}

std::int16_t CStreamStatusThread::StartThread() { return StartWrapped(this, &m_thread); }
void CStreamStatusThread::Join() {
  if (m_thread.joinable()) m_thread.join();
}
void CStreamStatusThread::Run() { m_pOwner->UpdateStatusProc(); }
void* CStreamStatusThread::Entry(void* arg) {
  auto* self = static_cast<CStreamStatusThread*>(arg);
  if (self != nullptr && self->m_pOwner != nullptr) self->Run();
  return nullptr;
}

// --- CStreamBuffer ---

CStreamBuffer::CStreamBuffer()
    : CStreamBuffer(nullptr, nullptr, qeb::bridge::kStatusPeriodMs) {}

CStreamBuffer::CStreamBuffer(std::shared_ptr<qeb::bridge::EngineCalls> engine,
                             std::shared_ptr<qeb::bridge::StartupCalls> startup,
                             int statusPeriodMs)
    : m_engine(engine ? std::move(engine) : qeb::bridge::RealEngineCalls()),
      m_startup(startup ? std::move(startup) : qeb::bridge::RealStartupCalls()),
      m_statusPeriodMs(statusPeriodMs > 0 ? statusPeriodMs : qeb::bridge::kStatusPeriodMs) {}

CStreamBuffer::~CStreamBuffer() { Uninitialize(); }

int CStreamBuffer::Initialize() {
  m_bUninitialized = false;
  m_startup->InitTimeClient();
  m_bTimeClientUp = true;
  if (InitializeCommon(m_localPort, m_peerId, m_playerPort) != 0) return 0;
  Out("Core: Initialzed successfully - local port=%d; player port=%d\n",
      static_cast<int>(m_localPort), static_cast<int>(m_playerPort));
  int r = m_engine->InitSc(&m_global, "0", m_strUser.c_str(), m_strPassword.c_str(),
                           m_userId.load(), m_peerId, m_strServerExtra.c_str(), m_serverExtra);
  if (r == 0) {
    PostStatusMessage(BRIDGE_STATUS_RECORD_FILLED, 0, nullptr);
    Out("%s - Peers has been initialized.\n", "Initialize");
    m_bInitialized = true;
    return 1;
  }
  Err("%s - Peers initialize failed. Try %d\n", "Initialize", 1);
  Err("%s - Peers initialize failed: Reach max retry count = %d.\n", "Initialize", 1);
  PostStatusMessage(BRIDGE_STATUS_RECORD_FAILED, 0, nullptr);
  return 0;
}

int CStreamBuffer::InitializeCommon(std::uint32_t& localPort, const std::uint8_t* peerId,
                                    std::uint32_t& playerPort) {
  // From here on a shutdown closes whatever got opened.
  m_bCommonUp = true;
  int r = m_startup->OpenServerNetwork(static_cast<std::uint16_t>(localPort), "0.0.0.0");
  if (r != 0) {
    Err("Can't open_server_network. Error = %d\n", r);
    return -1;
  }
  localPort = m_startup->ServerListenPort();
  m_startup->SetPrivateKey(peerId);
  r = m_startup->OpenControlPort(0);
  if (r != 0) {
    Err("Can't open_control_port. Error = %d\n", r);
    return r;
  }
  playerPort = m_startup->ControlPort();
  std::unique_ptr<CQEBPlayPortServer> server = m_startup->StartPlayPortServer();
  if (server == nullptr) return -1;
  s_pPlayPortServer = server.release();
  return 0;
}

int CStreamBuffer::Uninitialize() {
  // The destructor runs it again after UninitStream: nothing is left then.
  if (m_bUninitialized) return 1;
  m_bUninitialized = true;
  StopBuffering();
  if (m_bCommonUp) UninitializeCommon();
  if (m_bTimeClientUp) {
    m_startup->UninitTimeClient();
    m_bTimeClientUp = false;
  }
  m_bInitialized = false;
  Out("%s - QEBCore unitialized.\n", "Uninitialize");
  return 1;
}

int CStreamBuffer::UninitializeCommon() {
  delete s_pPlayPortServer;
  s_pPlayPortServer = nullptr;
  m_startup->CloseControlPort();
  m_startup->CloseServerNetwork();
  m_bCommonUp = false;
  return 0;
}

int CStreamBuffer::StartBuffering() {
  // A run is never started twice, nor on a bridge whose start-up failed,
  // nor from the status thread (it would have to join itself).
  if (!m_bInitialized.load() || m_bStreamRunning.load() || m_bStatusRunning.load() ||
      OnStatusThread()) {
    return 1;
  }
  // Threads of a run that ended by itself.
  if (m_pStatusThread) {
    m_pStatusThread->Join();
    m_pStatusThread.reset();
  }
  if (m_pStreamThread) {
    m_pStreamThread->Join();
    m_pStreamThread.reset();
  }
  m_bBuffering = false;
  m_bLaunched = false;
  m_stopStatus[0] = 0;
  m_stopStatus[1] = 0;
  m_bEngineReady = false;
  m_bStatusRunning = true;
  m_bStreamRunning = true;

  m_pStreamThread = std::make_unique<CStreamThread>(this);
  if (m_pStreamThread->StartThread() != 0) Err("Can't create streaming thread!\n");
  // Connecting goes out before the status thread exists, so the front end
  // always sees it first in a run.
  PostStatusMessage(BRIDGE_STATUS_CONNECTING, 0, nullptr);
  m_pStatusThread = std::make_unique<CStreamStatusThread>(this);
  if (m_pStatusThread->StartThread() != 0) Err("Can't create streaming thread!\n");
  return 1;
}

void CStreamBuffer::WakeStatusThread() {
  // Taking the mutex orders the flag change before a waiter's check.
  { std::lock_guard<std::mutex> lock(m_wakeMutex); }
  m_wake.notify_all();
}

void CStreamBuffer::WaitStatus(bool untilReady) {
  std::unique_lock<std::mutex> lock(m_wakeMutex);
  if (untilReady) {
    m_wake.wait(lock, [this] {
      return m_bEngineReady.load() || !m_bStreamRunning.load() || !m_bStatusRunning.load();
    });
  } else {
    m_wake.wait_for(lock, std::chrono::milliseconds(m_statusPeriodMs),
                    [this] { return !m_bStatusRunning.load(); });
  }
}

void CStreamBuffer::StopStatusThread() {
  m_bStatusRunning = false;
  WakeStatusThread();
  m_pStatusThread->Join();
  m_pStatusThread.reset();
}

bool CStreamBuffer::OnStatusThread() const {
  return m_pStatusThread && m_pStatusThread->IsCurrent();
}

int CStreamBuffer::StopBuffering() {
  if (OnStatusThread()) {
    // Asked from a notification observer: the status thread cannot wait
    // for itself. The run is told to end now; its threads are joined by
    // the next start or stop from another thread, or by the shutdown.
    m_bStatusRunning = false;
    if (m_pStreamThread) {
      m_bStreamRunning = false;
      m_engine->Quit(&m_global);
    }
    WakeStatusThread();
    Out("%s - asked on the status thread: stop requested, threads joined later.\n",
        "StopBuffering");
    return 1;
  }
  if (m_pStatusThread) StopStatusThread();
  if (m_pStreamThread) {
    m_bStreamRunning = false;
    m_engine->Quit(&m_global);
    m_pStreamThread->Join();
    m_pStreamThread.reset();
  }
  Out("%s - Threads exited. Buffering stopped.\n", "StopBuffering");
  return 1;
}

int CStreamBuffer::StreamingProc() {
  ApplyUserId(m_userId.load());
  Out("StreamingProc\n");
  m_engine->ScheduleInit(&m_global, "0", static_cast<int>(m_localPort),
                         static_cast<int>(m_playerPort),
                         m_strStream.empty() ? nullptr : m_strStream.c_str());
  if (s_pPlayPortServer != nullptr) m_engine->SetPlayPort(&m_global, s_pPlayPortServer);
  m_bEngineReady = true;
  WakeStatusThread();
  // Resetting the records clears their stop requests: a stop that came
  // before would be lost and the join in StopBuffering would wait forever.
  // Checked after the reset, a stop is either seen here or its request
  // comes after the reset and ends the loop in its first cycle.
  if (m_bStreamRunning.load()) m_engine->Schedule(&m_global, m_strUrl.c_str(), 0);
  m_bStreamRunning = false;
  WakeStatusThread();
  return 0;
}

int CStreamBuffer::UpdateStatusProc() {
  Out("Streaming status thread has been started.\n");
  WaitStatus(true);
  while (m_bStatusRunning.load()) {
    // Read before the snapshot: a loop that ended has set its stopped flag
    // before the engine thread returns, so a returned engine thread whose
    // snapshot still shows no stop ran no loop at all (a URL without
    // stream ids). Either way the run ends here with one STOP.
    bool engineReturned = !m_bStreamRunning.load();
    speer_stat stat{};
    {
      std::lock_guard<std::mutex> lock(m_statMutex);
      m_engine->Stat(&m_global, &m_stat);
      stat = m_stat;
    }
    if (stat.stopped != 0 || engineReturned) {
      m_bStatusRunning = false;
      m_stopStatus[0] = kStopStatusCode;
      m_stopStatus[1] = m_engine->ExitValue(&m_global);
      std::int32_t words[2] = {m_stopStatus[0].load(), m_stopStatus[1].load()};
      PostStatusMessage(BRIDGE_STATUS_STOP, sizeof words, words);
      return 0;
    }
    if (stat.bufferPercent < 50) {
      Out("%s - Buffer is lower than 50, need to m_bRestart player.\n", "UpdateStatusProc");
    }
    UpdateStatus();
    WaitStatus(false);
  }
  return 0;
}

int CStreamBuffer::UpdateStatus() {
  speer_stat stat{};
  {
    std::lock_guard<std::mutex> lock(m_statMutex);
    stat = m_stat;
  }
  if (!m_bBuffering.load()) {
    // The first buffering status waits for something buffered.
    if (stat.bufferPercent != 0) {
      PostStatusMessage(BRIDGE_STATUS_BUFFERING, sizeof stat, &stat);
      m_bBuffering = true;
    }
    return 1;
  }
  if (!m_bLaunched.load()) {
    if (stat.bufferPercent <= 100) PostStatusMessage(BRIDGE_STATUS_BUFFERING, sizeof stat, &stat);
    if (stat.launchRequest != 0 && m_engine->RestartPlayer(&m_global) != 0) {
      PostStatusMessage(BRIDGE_STATUS_FIRST_TAKEN, 0, nullptr);
      PostStatusMessage(BRIDGE_STATUS_LAUNCH, 0, nullptr);
      m_bLaunched = true;
    }
    return 1;
  }
  if (stat.launchRequest != 0 && m_engine->RestartPlayer(&m_global) != 0) {
    PostStatusMessage(BRIDGE_STATUS_RELAUNCH, 0, nullptr);
  }
  PostStatusMessage(BRIDGE_STATUS_BUFFERING, sizeof stat, &stat);
  return 1;
}

int CStreamBuffer::PostStatusMessage(int status, int size, const void* data) {
  switch (status) {
    case BRIDGE_STATUS_CONNECTING:
      QEBNotification(NOTIFY_TYPE_STREAM, STREAM_CMD_CONNECTING, 0);
      break;
    case BRIDGE_STATUS_BUFFERING: {
      std::int32_t percent = 0;
      if (data != nullptr && size >= static_cast<int>(sizeof(speer_stat))) {
        percent = static_cast<std::int32_t>(static_cast<const speer_stat*>(data)->bufferPercent);
      }
      QEBNotification(NOTIFY_TYPE_STREAM, STREAM_CMD_BUFFERING, percent);
      break;
    }
    case BRIDGE_STATUS_STOP: {
      std::int32_t words[2] = {0, 0};
      if (data != nullptr && size >= static_cast<int>(sizeof words)) std::memcpy(words, data, sizeof words);
      QEBNotification(NOTIFY_TYPE_STREAM, STREAM_CMD_STOP, words[1]);
      break;
    }
    case BRIDGE_STATUS_LAUNCH:
      QEBNotification(NOTIFY_TYPE_STREAM, STREAM_CMD_LAUNCH_PLAYER, 0);
      break;
    case BRIDGE_STATUS_RELAUNCH:
      QEBNotification(NOTIFY_TYPE_STREAM, STREAM_CMD_RELAUNCH_PLAYER, 0);
      break;
    default:  // 2, 5, 9 and anything else: nothing to tell the front end
      break;
  }
  return 1;
}

int CStreamBuffer::SetUserID(std::uint64_t userId) {
  m_userId = userId;
  // During a run the engine thread owns the record; it takes the id at the
  // next run's start (StreamingProc).
  if (RunActive()) return 1;
  ApplyUserId(userId);
  return 1;
}

void CStreamBuffer::ApplyUserId(std::uint64_t userId) {
  if (userId != 0) {
    SetUserId(&m_global, userId);
  } else {
    ClearUserId(&m_global);
  }
}

int CStreamBuffer::SetPlayParams(const char* url, std::int32_t channelId, const char* extra) {
  m_strUrl = url != nullptr ? url : "";
  m_channelId = channelId;
  m_strStream = extra != nullptr ? extra : "";
  return 1;
}

int CStreamBuffer::IsBuffered() {
  std::lock_guard<std::mutex> lock(m_statMutex);
  m_engine->Stat(&m_global, &m_stat);
  return m_stat.bufferPercent != 0 ? 1 : 0;
}

int CStreamBuffer::GetPlayerPort() {
  static constexpr std::uint16_t kPorts[] = {8901, 8903, 8905, 8907, 8911, 8913, 8915, 8917};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int found = 8900;
  for (std::uint16_t port : kPorts) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      found = port;
      break;
    }
  }
  ::close(fd);
  return found;
}

// --- The seven functions ---

extern "C" {

int InitStream(std::uint32_t affiliate, std::uint16_t clientType) {
  // Never a second bridge: the first one owns the process-wide services.
  if (gStrmBuf != nullptr) return gStrmBuf->m_bInitialized.load() ? 1 : 0;
  const qeb::bridge::BridgeSeams seams = qeb::bridge::Seams();
  auto* bridge = new CStreamBuffer(seams.engine, seams.startup, seams.statusPeriodMs);
  gStrmBuf = bridge;
  bridge->SetUserID(0);
  bridge->m_strUser = qeb::engine::EngineUser();
  bridge->m_strPassword = qeb::engine::EnginePassword();
  std::memcpy(bridge->m_peerId, CUniquePeerId::GetInstance()->GetPeerId(), 8);
  if (bridge->Initialize() == 0) return 0;
  spchannel_setaffiliateid(&bridge->m_global, affiliate);
  spchannel_setclienttype(&bridge->m_global, clientType);
  return 1;
}

int UninitStream() {
  // Not from a notification observer: the bridge cannot free the thread
  // that is calling it.
  if (gStrmBuf == nullptr || gStrmBuf->OnStatusThread()) return 0;
  int r = gStrmBuf->Uninitialize();
  delete gStrmBuf;
  gStrmBuf = nullptr;
  return r;
}

int StartStreaming(const char* url, std::int32_t channelId, const char* extra) {
  if (url == nullptr || gStrmBuf == nullptr) return 0;
  // The engine thread reads the run's URL and extra text while it runs:
  // a run in progress keeps them and goes on unchanged.
  if (gStrmBuf->RunActive()) return 1;
  gStrmBuf->SetPlayParams(url, channelId, extra);
  return gStrmBuf->StartBuffering();
}

int StopStreaming() {
  if (gStrmBuf == nullptr) return 0;
  return gStrmBuf->StopBuffering();
}

int isPlaying() { return gStrmBuf != nullptr && gStrmBuf->m_bStatusRunning.load() ? 1 : 0; }

int getPlayerPort() {
  return gStrmBuf != nullptr ? static_cast<int>(gStrmBuf->m_playerPort) : 0;
}

void SetStreamUserID(std::uint64_t userId) {
  if (gStrmBuf != nullptr) gStrmBuf->SetUserID(userId);
}

}  // extern "C"
