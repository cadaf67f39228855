// The play-port server: hands the engine's live stream to the local player
// over TCP. It reads the first request of every connection on the play
// port, recognises a player's GET or a console connection, attaches the
// client to the stream it asks for and serves it from a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream/playport/asf_parser.h"
#include "stream/playport/data_queue.h"
#include "stream/playport/thread_pool.h"

enum PlayPortContentType : std::uint32_t {
  PLAY_PORT_CONTENT_TYPE_LIVE = 1,
  PLAY_PORT_CONTENT_TYPE_RECORD = 2,
  PLAY_PORT_CONTENT_TYPE_CONTROL = 3,
  PLAY_PORT_CONTENT_TYPE_DB = 4,
  PLAY_PORT_CONTENT_TYPE_PLAYER = 5,
};

// Default of the console key phrase ([playport] console_key).
extern const char PLAY_PORT_KEY[];
constexpr std::size_t PLAY_PORT_KEY_SIZE = 49;
extern const char PLAY_PORT_URL_BASE[];
extern const char PLAY_PORT_URL_STREAM[];
extern const char PLAY_PORT_URL_KEY[];
extern const char PLAY_PORT_URL_SEEK_TIME[];
extern const char PLAY_PORT_URL_QEB_TIME[];
constexpr std::uint32_t QUEUE_SIZE = 10;
constexpr std::uint32_t CMD_DATA_SIZE = 512;

// Status codes given to the status callback.
enum PlayPortStatus : int {
  PLAY_PORT_STATUS_SERVING = 1,
  PLAY_PORT_STATUS_STOPPED = 4,
  PLAY_PORT_STATUS_AD_SIGNAL = 17,
  PLAY_PORT_STATUS_NEW_BLOCK = 18,
};

// Results of the server's operations: WriteClient (OK, NULL, NO_MEMORY,
// QUEUE_FULL), AcceptClient (OK, NO_CLIENT), PauseClient (OK, NULL,
// UNKNOWN_CLIENT), StartManualRecord (OK, NULL, NO_MEMORY).
enum PlayPortResult : int {
  PLAY_PORT_OK = 0,
  PLAY_PORT_ERR_NULL = -1,
  PLAY_PORT_ERR_NO_CLIENT = -1,
  PLAY_PORT_ERR_NO_MEMORY = -2,
  PLAY_PORT_ERR_UNKNOWN_CLIENT = -257,
  PLAY_PORT_ERR_QUEUE_FULL = -513,
};

// A client's control state (m_control).
enum PlayClientControl : std::uint32_t {
  PLAY_CLIENT_CONTROL_NORMAL = 1,
  PLAY_CLIENT_CONTROL_PAUSED = 2,
  PLAY_CLIENT_CONTROL_RESUMED = 3,
};

// SetControlCmd results.
enum PlayClientCmdResult : int {
  PLAY_CLIENT_CMD_OK = 0,
  PLAY_CLIENT_CMD_BUSY = -1,  // the previous command is still pending, or too long
};

// Timing and sizes of the server and its serving threads.
namespace qeb::playport {
// The server pool (working thread) and the working pool (serving threads).
constexpr std::uint32_t kServerPoolIdleMs = 10000;
constexpr std::uint8_t kServerPoolMinimum = 0;
constexpr std::uint32_t kWorkingPoolIdleMs = 5000;
constexpr std::uint8_t kWorkingPoolMinimum = 1;
// A stopped live or time-offset client is reported once it has stayed
// away this long.
constexpr std::uint64_t kStopNoticeDelayMs = 500;
// Longest wait of the working thread for a connection, a request or a
// take by the engine.
constexpr int kWorkingPollMs = 1000;
// A connection that has sent no request for this long is closed.
constexpr std::uint64_t kIdentifyTimeoutMs = 10000;
// Connections accepted in one cycle of the working thread at most.
constexpr int kAcceptsPerCycle = 64;
// Pause after a failed accept or poll that may pass (descriptors, memory).
constexpr int kRetryPauseMs = 100;
// Pause of a live thread with nothing to send or a full socket.
constexpr int kServePauseMs = 40;
// Receive wait of a console thread.
constexpr int kConsoleRecvMs = 10;
// Bytes of a first request read at most, and of the player's bytes the
// live thread reads and discards at a time.
constexpr std::size_t kRequestBytes = 512;
// Bytes of the buffer for an ad command's parameter.
constexpr std::size_t kAdParamBytes = 512;
// Status line a live client gets before the stream.
constexpr char kLiveStatusLine[] = "HTTP/1.0 200 OK\r\n\r\n";
constexpr std::size_t kLiveStatusLineLength = sizeof kLiveStatusLine - 1;  // 19
}  // namespace qeb::playport

namespace qeb::playport {
using MsClock = std::uint64_t (*)();
// The synchronised clock (ms) used for time offsets; nullptr restores the
// default, the time client's getNowTime64().
void SetNowTimeSource(MsClock clock);
// The monotonic millisecond counter of the working thread; nullptr
// restores the default.
void SetTickSource(MsClock clock);
std::uint64_t NowTime64();
std::uint64_t TickMs();

// Sends with a time-out in ms: bytes sent, 0 on time-out (or when the
// socket takes nothing now), -1 on error.
int SendPacket(int socket, const void* data, std::size_t length, int timeoutMs);
// Receives with a time-out in ms: bytes received, 0 on time-out, -1 when
// the peer closed or on error.
int RecvPacket(int socket, void* buffer, std::size_t length, int timeoutMs);
}  // namespace qeb::playport

class CQEBPlayPortServer;

class CPlayClientInfo {
 public:
  explicit CPlayClientInfo(CQEBPlayPortServer* server);
  ~CPlayClientInfo();
  CPlayClientInfo(const CPlayClientInfo&) = delete;
  CPlayClientInfo& operator=(const CPlayClientInfo&) = delete;

  // Recognises a first request; null when it is not one of ours. The
  // socket is owned by the client from then on.
  static std::unique_ptr<CPlayClientInfo> GetInstance(const char* request, int socket,
                                                      CQEBPlayPortServer* server,
                                                      std::uint32_t defaultStreamId);

  void Control(PlayClientControl state) { m_control = state; }
  std::uint32_t GetContentType() const { return m_contentType; }
  int NeedRelease() const;
  void ActiveClose() { m_bClosed = 1; }
  void ReleaseHandle() { m_bAttached = 0; }
  // PLAY_CLIENT_CMD_OK, or PLAY_CLIENT_CMD_BUSY while the previous command
  // is still pending.
  int SetControlCmd(const std::uint8_t* data, std::uint32_t size);
  std::uint32_t GetControlCmd(std::uint8_t* buffer, std::uint32_t size);
  std::uint32_t GetCurrentStatus() const { return m_control; }

  // -- Set once by GetInstance, before the client is shared; read-only after.
  std::string m_name;
  std::uint32_t m_streamId = 0;
  std::uint32_t m_contentType = 0;
  int m_socket = -1;  // closed by the destructor
  CQEBPlayPortServer* m_pServer;
  std::unique_ptr<CQueue<CDataQueueNode>> m_pQueue;  // carries its own lock
  std::unique_ptr<CASFParser> m_pParser;             // the live thread's only

  // -- Life flags: single bytes without a lock, each with one writer at a
  // time. The working thread frees a client once it is failed or closed
  // and none of Assigned, Attached, Running is set; it reads Assigned
  // before Attached, because AcceptClient sets Attached before it clears
  // Assigned (see IsDead).
  // Written by the working thread (set before the serving thread starts)
  // and by the serving thread (cleared as it ends).
  std::atomic<std::uint8_t> m_bRunning{0};
  // Written by the serving thread; also by the working thread for a client
  // that never got one (no thread, closed while pending).
  std::atomic<std::uint8_t> m_bFailed{0};
  // Written by the engine: AcceptClient sets it, ReleaseClient clears it.
  std::atomic<std::uint8_t> m_bAttached{0};
  // Written by the engine (ReleaseClient, ActiveClose) and by the working
  // thread (no handle, shutdown); never cleared.
  std::atomic<std::uint8_t> m_bClosed{0};
  // Set by the working thread when it puts the client on its handle;
  // cleared by the engine under m_handleMutex (AcceptClient, Unregister).
  std::atomic<std::uint8_t> m_bAssigned{0};
  // PlayClientControl; written by PauseClient/ResumeClient under
  // m_clientMutex, read by the engine and the serving thread.
  std::atomic<std::uint32_t> m_control{PLAY_CLIENT_CONTROL_NORMAL};

  // -- Console command hand-over: the console thread fills the buffer while
  // m_cmdLen is 0 (SetControlCmd), the engine empties it (GetControlCmd).
  std::unique_ptr<std::uint8_t[]> m_pCmd;
  std::atomic<std::uint32_t> m_cmdLen{0};
  std::uint32_t m_cmdPos = 0;  // the engine's read position

  // -- Send state: the live thread's only.
  const std::uint8_t* m_pSendData = nullptr;
  std::uint32_t m_sendLen = 0;
  std::uint32_t m_sendPos = 0;

  // -- Written by the engine (WriteClient), read by the live thread and by
  // the working thread for the stop notice.
  std::atomic<std::uint32_t> m_blockDuration{0};
  std::atomic<std::uint64_t> m_time{0};  // time offset at creation; live: end of the last block
};

struct CDLibPlayHandle {
  std::uint32_t streamId = 0;
  CPlayClientInfo* client = nullptr;
};

struct CStopEvent {
  std::uint32_t streamId = 0;
  std::uint64_t stopTime = 0;
  std::uint64_t lastBlockEnd = 0;
};

using PlayPortStatusCallback = int (*)(std::uint32_t streamId, const char* clientName, int status,
                                       void* data, void* user);

class CQEBPlayPortServer {
 public:
  explicit CQEBPlayPortServer(PlayPortStatusCallback status = nullptr, void* user = nullptr);
  virtual ~CQEBPlayPortServer();
  CQEBPlayPortServer(const CQEBPlayPortServer&) = delete;
  CQEBPlayPortServer& operator=(const CQEBPlayPortServer&) = delete;

  int StartPlayPort();
  int StopPlayPort();

  CDLibPlayHandle* Register(std::uint32_t streamId, CPlayClientInfo** dbClient);
  void Unregister(CDLibPlayHandle* handle);
  int AcceptClient(CDLibPlayHandle* handle, CPlayClientInfo** client);
  std::uint32_t GetContentType(CPlayClientInfo* client);
  int NeedRelease(CPlayClientInfo* client);
  std::uint32_t GetControlCmd(CPlayClientInfo* client, std::uint8_t* buffer, std::uint32_t size);
  int ReleaseClient(CPlayClientInfo* client);
  int WriteClient(CPlayClientInfo* client, const std::uint8_t* data, std::uint32_t length,
                  std::uint32_t blockDuration, std::uint64_t time);
  int WriteClient(CPlayClientInfo* client, const std::uint8_t* data, std::uint32_t length, bool isHeader,
                  std::uint32_t streamId, std::uint32_t blockNumber, std::uint32_t blockDuration,
                  std::uint64_t time);
  int OnStatusChanged(CPlayClientInfo* client, int status, void* data);
  int OnStatusChanged(std::uint32_t streamId, const char* name, int status, void* data);

  int PauseClient(const char* name);
  int ResumeClient(const char* name);
  int StartManualRecord(const std::uint8_t* data, std::uint32_t length);
  void StopManualRecord();
  void RecordControl(std::uint32_t value) { m_recordControl = value; }

  // The console key phrase in force ([playport] console_key).
  const std::string& ConsoleKey() const { return m_consoleKey; }

  // True when the working thread may free the client: failed or closed,
  // and held by no thread, handle or engine.
  static bool IsDead(const CPlayClientInfo& c);

 private:
  static int PlayPortWorkingThread(CThreadNode* node);
  static int PlayPortLiveThread(CThreadNode* node);
  static int PlayPortRecordThread(CThreadNode* node);
  static int PlayPortControlThread(CThreadNode* node);
  static int PlayPortPlayerThread(CThreadNode* node);
  void RunWorkingThread(CThreadNode* node);
  void StartClientThread(CThreadPool* pool, CPlayClientInfo* client, ThreadTask task);

  PlayPortStatusCallback m_pfnStatus;
  void* m_pUser;
  std::mutex m_handleMutex;
  std::mutex m_clientMutex;
  std::mutex m_recordMutex;
  int m_listenSocket = -1;
  bool m_bWorkingStarted = false;  // StartPlayPort started the working thread
  // Wakes the working thread from its poll when the engine takes or
  // releases a waiting client, so the next one is placed at once.
  int m_wakeFd = -1;
  std::uint32_t m_recordControl = 0;
  bool m_bManualRecord = false;
  std::uint32_t m_currentStreamId = 0;
  std::map<std::string, std::unique_ptr<CPlayClientInfo>> m_clients;
  std::map<std::uint32_t, CDLibPlayHandle*> m_handles;
  std::map<std::string, CStopEvent> m_stopEvents;
  std::unique_ptr<CThreadPool> m_pThreadPool;
  std::unique_ptr<CPlayClientInfo> m_pDBClient;
  std::unique_ptr<std::uint8_t[]> m_pRecordData;
  std::uint32_t m_recordDataLen = 0;
  std::list<CPlayClientInfo*> m_pending;  // guarded by m_handleMutex
  void WakeWorkingThread();
  std::string m_consoleKey;
};
