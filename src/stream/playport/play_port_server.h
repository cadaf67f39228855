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

// WriteClient results.
constexpr int PLAY_PORT_ERR_NULL = -1;
constexpr int PLAY_PORT_ERR_NO_MEMORY = -2;
constexpr int PLAY_PORT_ERR_QUEUE_FULL = -513;
constexpr int PLAY_PORT_ERR_UNKNOWN_CLIENT = -257;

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

  void Control(std::uint32_t state) { m_control = state; }
  std::uint32_t GetContentType() const { return m_contentType; }
  int NeedRelease() const;
  void ActiveClose() { m_bClosed = 1; }
  void ReleaseHandle() { m_bAttached = 0; }
  // 0 ok, -1 while the previous command is still pending.
  int SetControlCmd(const std::uint8_t* data, std::uint32_t size);
  std::uint32_t GetControlCmd(std::uint8_t* buffer, std::uint32_t size);
  std::uint32_t GetCurrentStatus() const { return m_control; }

  std::string m_name;
  std::uint32_t m_streamId = 0;
  std::atomic<std::uint8_t> m_bRunning{0};
  std::atomic<std::uint8_t> m_bAttached{0};
  std::atomic<std::uint8_t> m_bAssigned{0};
  std::atomic<std::uint8_t> m_bClosed{0};
  std::atomic<std::uint8_t> m_bFailed{0};
  std::atomic<std::uint32_t> m_control{1};
  std::uint32_t m_contentType = 0;
  std::unique_ptr<std::uint8_t[]> m_pCmd;
  std::atomic<std::uint32_t> m_cmdLen{0};
  std::uint32_t m_cmdPos = 0;
  const std::uint8_t* m_pSendData = nullptr;
  std::uint32_t m_sendLen = 0;
  std::uint32_t m_sendPos = 0;
  std::atomic<std::uint32_t> m_blockDuration{0};
  std::atomic<std::uint64_t> m_time{0};
  int m_socket = -1;
  CQEBPlayPortServer* m_pServer;
  std::unique_ptr<CQueue<CDataQueueNode>> m_pQueue;
  std::unique_ptr<CASFParser> m_pParser;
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
  std::string m_consoleKey;
};
