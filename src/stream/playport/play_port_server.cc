/*
 * Serves the play port. A working thread accepts connections, reads each one's first request and
 * turns it with GetInstance into a client record, kept by name in m_clients and queued in
 * m_pending. Each cycle the thread places pending clients on the stream handles the engine
 * registered and starts a serving thread for each from its own pool. The engine takes a placed
 * client with AcceptClient and feeds it through WriteClient, and the live thread passes the queued
 * blocks through CASFParser to the socket. A client is freed only when IsDead says so;
 * m_handleMutex guards handles and pending clients, m_clientMutex guards m_clients and
 * m_stopEvents.
 */
#include "stream/playport/play_port_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "base/diag.h"
#include "base/settings.h"
#include "stream/asf/asf_lib.h"
#include "stream/net/control_port.h"
#include "stream/sys/time_client.h"

// Default for the console_key setting: a first request that begins with the key makes the
// connection a console rather than a player.
const char PLAY_PORT_KEY[] = "every blue fox jumps with quiet steps, via marshy";
// A request path with this prefix is keyed: its query must carry both a stream item and a key
// item, or the connection is refused.
const char PLAY_PORT_URL_BASE[] = "/t?";
const char PLAY_PORT_URL_STREAM[] = "stream";
const char PLAY_PORT_URL_KEY[] = "key";
// st is an age subtracted from the current time; t is an absolute time and, being read after st,
// wins when both are given.
const char PLAY_PORT_URL_SEEK_TIME[] = "st";
const char PLAY_PORT_URL_QEB_TIME[] = "t";

namespace qeb::playport {
namespace {

std::uint64_t DefaultNowTime() { return getNowTime64(); }

// Monotonic milliseconds: the working thread's counter is built from it, so changes of wall time
// do not move timeouts.
std::uint64_t DefaultTick() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Atomic function pointers, so the clock sources can be swapped while the serving threads read
// them.
std::atomic<MsClock> g_nowTime{DefaultNowTime};
std::atomic<MsClock> g_tick{DefaultTick};

}  // namespace

// Passing null restores the default source.
void SetNowTimeSource(MsClock clock) { g_nowTime = clock != nullptr ? clock : DefaultNowTime; }
void SetTickSource(MsClock clock) { g_tick = clock != nullptr ? clock : DefaultTick; }
std::uint64_t NowTime64() { return g_nowTime.load()(); }
std::uint64_t TickMs() { return g_tick.load()(); }

// Bytes sent, 0 when nothing could be sent now (timeout, EINTR, would-block), -1 on error. With a
// timeout of 0 the poll is only a readiness check. MSG_NOSIGNAL keeps a vanished peer from raising
// SIGPIPE.
int SendPacket(int socket, const void* data, std::size_t length, int timeoutMs) {
  pollfd p{socket, POLLOUT, 0};
  int r = ::poll(&p, 1, timeoutMs);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  ssize_t n = ::send(socket, data, length, MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (n <= 0) return -1;
  return static_cast<int>(n);
}

int RecvPacket(int socket, void* buffer, std::size_t length, int timeoutMs) {
  pollfd p{socket, POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  // A recv result of 0 means the peer closed; it is reported as -1, so callers read 0 as "nothing
  // yet" and any negative value as "ended".
  ssize_t n = ::recv(socket, buffer, length, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (n <= 0) return -1;
  return static_cast<int>(n);
}

}  // namespace qeb::playport

using qeb::playport::RecvPacket;
using qeb::playport::SendPacket;
using namespace qeb::playport;

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Both control values count: once a client has been paused or resumed, the live loop ends and
// NeedRelease answers 1.
bool Paused(std::uint32_t control) {
  return control == PLAY_CLIENT_CONTROL_PAUSED || control == PLAY_CLIENT_CONTROL_RESUMED;
}

// Pending clients whose player has gone (closed or reset) before being
// served: a burst of them must not hold up the ones behind.
void PruneClosedPending(std::list<CPlayClientInfo*>& pending) {
  if (pending.empty()) return;
  std::vector<pollfd> fds;
  fds.reserve(pending.size());
  for (const CPlayClientInfo* c : pending) fds.push_back({c->m_socket, POLLRDHUP, 0});
  // A zero timeout only samples the sockets; when poll fails or flags nothing, the list stays as
  // it is. POLLRDHUP reports a peer that shut its side down.
  if (::poll(fds.data(), fds.size(), 0) <= 0) return;
  std::size_t i = 0;
  // i follows the list in the order fds was filled, so fds[i] always belongs to *it.
  for (auto it = pending.begin(); it != pending.end(); ++i) {
    if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      (*it)->m_bFailed = 1;  // no thread ever took it: freed as dead
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
}

// The console carries the engine's internals; only this computer may open it.
bool PeerIsLoopback(int socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // No peer address means no console.
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // An IPv4 address mapped into IPv6 keeps its first octet in byte 12.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- client

CPlayClientInfo::CPlayClientInfo(CQEBPlayPortServer* server) : m_pServer(server) { assert(server != nullptr); }

// The client owns its socket from GetInstance on; the working thread closes the socket itself only
// while no client holds it.
CPlayClientInfo::~CPlayClientInfo() {
  if (m_socket >= 0) ::close(m_socket);
}

int CPlayClientInfo::NeedRelease() const {
  return (m_bFailed || m_bClosed || Paused(m_control)) ? 1 : 0;
}

// A single slot: a nonzero m_cmdLen means the engine has not yet taken the last command, so the
// caller keeps its bytes and tries later. Clients without a command buffer (any but the console)
// also get BUSY.
int CPlayClientInfo::SetControlCmd(const std::uint8_t* data, std::uint32_t size) {
  assert(size <= CMD_DATA_SIZE);
  if (m_cmdLen != 0) return PLAY_CLIENT_CMD_BUSY;
  if (size > CMD_DATA_SIZE || m_pCmd == nullptr) return PLAY_CLIENT_CMD_BUSY;
  std::memcpy(m_pCmd.get(), data, size);
  m_cmdPos = 0;
  m_cmdLen = size;  // hands the buffer over to the reader
  return PLAY_CLIENT_CMD_OK;
}

// The engine may take a command in pieces: a 10-byte command read with size 4 comes out as 4, 4
// and 2 bytes, and only then is the slot free.
std::uint32_t CPlayClientInfo::GetControlCmd(std::uint8_t* buffer, std::uint32_t size) {
  assert(buffer != nullptr);
  std::uint32_t len = m_cmdLen;
  if (len == 0 || m_cmdPos >= len) return 0;
  std::uint32_t n = len - m_cmdPos < size ? len - m_cmdPos : size;
  std::memcpy(buffer, m_pCmd.get() + m_cmdPos, n);
  m_cmdPos += n;
  if (m_cmdPos >= len) {
    m_cmdPos = 0;
    m_cmdLen = 0;  // taken: the control thread may fill it again
  }
  return n;
}

std::unique_ptr<CPlayClientInfo> CPlayClientInfo::GetInstance(const char* request, int socket,
                                                              CQEBPlayPortServer* server,
                                                              std::uint32_t defaultStreamId) {
  assert(server != nullptr);
  // The request text must be NUL-terminated; every strncmp and strchr below relies on it.
  if (request == nullptr) return nullptr;
  try {
    auto client = std::make_unique<CPlayClientInfo>(server);
    const std::string& key = server->ConsoleKey();
    if (!key.empty() && std::strncmp(request, key.c_str(), key.size()) == 0) {
      if (!PeerIsLoopback(socket)) {
        qeb::diag::Out("GetInstance - console refused from a remote address\n");
        return nullptr;
      }
      client->m_streamId = defaultStreamId;
      const char* p = request + key.size();
      while (*p == '\r' || *p == '\n') ++p;
      // strtol stops at the first non-digit, so "7\r\n" gives 7; text with no leading digits gives
      // 0.
      if (*p != '\0') client->m_streamId = static_cast<std::uint32_t>(std::strtol(p, nullptr, 10));
      client->m_contentType = PLAY_PORT_CONTENT_TYPE_CONTROL;
      client->m_name = "TVC" + std::to_string(socket);
      client->m_pCmd = std::make_unique<std::uint8_t[]>(CMD_DATA_SIZE);
    } else {
      // Only GET is served: either the keyed path, or the bare root "/ " whose query is empty
      // because q then points at the space.
      if (std::strncmp(request, "GET ", 4) != 0) return nullptr;
      const char* p = request + 4;
      bool keyed = false;
      const char* q = nullptr;
      if (std::strncmp(p, PLAY_PORT_URL_BASE, 3) == 0) {
        keyed = true;
        q = p + 3;
      } else if (std::strncmp(p, "/ ", 2) == 0) {
        q = p + 1;
      } else {
        return nullptr;
      }
      // The query ends at the first space, before the protocol version; a request line without one
      // is refused.
      const char* end = std::strchr(q, ' ');
      if (end == nullptr) return nullptr;
      std::map<std::string, std::string> items;
      std::string query(q, end);
      std::size_t start = 0;
      // Splits on '&'. Testing start <= size also processes an empty last item and ends once start
      // passes the end. "stream=5&key=ab" gives stream→5 and key→ab; items without '=', with an
      // empty name or an empty value are skipped.
      while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        std::string item = query.substr(start, amp - start);
        std::size_t eq = item.find('=');
        if (eq != std::string::npos && eq != 0 && eq + 1 < item.size()) {
          items.emplace(item.substr(0, eq), item.substr(eq + 1));  // the first one counts
        }
        start = amp + 1;
      }
      client->m_streamId = defaultStreamId;
      client->m_name = "WMP" + std::to_string(socket);
      if (keyed) {
        auto stream = items.find(PLAY_PORT_URL_STREAM);
        if (stream == items.end()) return nullptr;
        // Base 0: "0x10" gives 16 and a leading 0 reads as octal.
        client->m_streamId = static_cast<std::uint32_t>(std::strtoul(stream->second.c_str(), nullptr, 0));
        auto name = items.find(PLAY_PORT_URL_KEY);
        if (name == items.end()) return nullptr;
        // The key becomes the client's name, cut to 1023 characters; it indexes m_clients, so a
        // later connection with the same key replaces this one.
        client->m_name = name->second.substr(0, 1023);
      }
      auto st = items.find(PLAY_PORT_URL_SEEK_TIME);
      if (st != items.end()) {
        std::uint64_t seek = std::strtoull(st->second.c_str(), nullptr, 0);
        std::uint64_t now = qeb::playport::NowTime64();
        // With now 10000 and st=3000, m_time becomes 7000; an st of 0 or not below now is ignored.
        if (seek != 0 && seek < now) client->m_time = now - seek;
      }
      auto t = items.find(PLAY_PORT_URL_QEB_TIME);
      if (t != items.end()) client->m_time = std::strtoull(t->second.c_str(), nullptr, 0);
      // Any nonzero start time makes the client a record client; otherwise it is served live.
      client->m_contentType = client->m_time != 0 ? PLAY_PORT_CONTENT_TYPE_RECORD : PLAY_PORT_CONTENT_TYPE_LIVE;
      client->m_pParser = std::make_unique<CASFParser>();
    }
    client->m_socket = socket;
    // Every client gets a bounded queue of QUEUE_SIZE nodes, the console included.
    client->m_pQueue = std::make_unique<CQueue<CDataQueueNode>>(QUEUE_SIZE);
    return client;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// ---------------------------------------------------------------- server

CQEBPlayPortServer::CQEBPlayPortServer(PlayPortStatusCallback status, void* user)
    : m_pfnStatus(status), m_pUser(user) {
  m_consoleKey = qeb::settings::GetString("playport", "console_key", PLAY_PORT_KEY);
  m_pThreadPool = std::make_unique<CThreadPool>(kServerPoolIdleMs, kServerPoolMinimum);
  // Non-blocking, so the drain read in the working loop never waits. If eventfd fails, m_wakeFd
  // stays negative, wake-ups do nothing and poll ignores that entry; the loop then relies on its
  // poll timeout.
  m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CQEBPlayPortServer::~CQEBPlayPortServer() {
  StopPlayPort();
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

int CQEBPlayPortServer::StartPlayPort() {
  // Returns 0 in every case; m_bWorkingStarted tells whether the working task was queued, and
  // while it is set further calls do nothing.
  if (m_bWorkingStarted) return 0;
  m_listenSocket = get_control_socket();
  if (m_listenSocket < 0) {
    // Nothing to serve: no working thread (a later call may find the port).
    qeb::diag::Out("StartPlayPort - the play port is not open\n");
    m_listenSocket = -1;
    return 0;
  }
  // accept must never block the working thread.
  int flags = ::fcntl(m_listenSocket, F_GETFL);
  if (flags >= 0) ::fcntl(m_listenSocket, F_SETFL, flags | O_NONBLOCK);
  // A burst of connections must not fill the backlog so that a player's
  // connect waits for a retransmission: the longest backlog the system
  // allows (listen again only changes it).
  ::listen(m_listenSocket, SOMAXCONN);
  if (m_pThreadPool == nullptr) m_pThreadPool = std::make_unique<CThreadPool>(kServerPoolIdleMs, kServerPoolMinimum);
  // Only the working task runs on this pool; the client threads run on a second pool owned by
  // RunWorkingThread.
  m_bWorkingStarted = m_pThreadPool->AddTask(this, PlayPortWorkingThread) == THREAD_POOL_OK;
  return 0;
}

int CQEBPlayPortServer::StopPlayPort() {
  // The pool goes first, since the working task runs on it. The listening socket is only forgotten
  // here, not closed.
  m_pThreadPool.reset();
  m_pDBClient.reset();
  m_listenSocket = -1;
  m_bWorkingStarted = false;
  return 0;
}

void CQEBPlayPortServer::WakeWorkingThread() {
  if (m_wakeFd < 0) return;
  std::uint64_t one = 1;
  // The eventfd counter is added to; a failed write is ignored, as it only fails when the counter
  // is already high enough to wake the poll.
  [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

// Assigned means placed on a handle but not yet taken, Attached means taken by the engine, Running
// means a serving thread is active. A client neither failed nor closed is kept even without flags,
// as a pending one is.
bool CQEBPlayPortServer::IsDead(const CPlayClientInfo& c) {
  // Assigned is read before Attached: AcceptClient sets Attached before it
  // clears Assigned, so a client changing hands is never seen flagless.
  if (c.m_bAssigned) return false;
  if (c.m_bAttached) return false;
  if (c.m_bRunning) return false;
  return c.m_bFailed || c.m_bClosed;
}

CDLibPlayHandle* CQEBPlayPortServer::Register(std::uint32_t streamId, CPlayClientInfo** dbClient) {
  std::lock_guard<std::mutex> lock(m_handleMutex);
  // One handle per stream id: a second registration for a registered id returns null.
  if (m_handles.count(streamId) != 0) return nullptr;
  auto* handle = new (std::nothrow) CDLibPlayHandle;
  if (handle == nullptr) return nullptr;
  handle->streamId = streamId;
  m_handles[streamId] = handle;
  // The newest registration becomes the current stream, which console and bare-root requests use
  // by default.
  m_currentStreamId = streamId;
  // *dbClient is left untouched when there is no DB client.
  if (dbClient != nullptr && m_pDBClient != nullptr) *dbClient = m_pDBClient.get();
  return handle;
}

void CQEBPlayPortServer::Unregister(CDLibPlayHandle* handle) {
  if (handle == nullptr) return;
  std::lock_guard<std::mutex> lock(m_handleMutex);
  // The current stream is cleared only if it was this handle's, and the map entry is erased only
  // if it still points at this handle.
  if (m_currentStreamId == handle->streamId) m_currentStreamId = 0;
  auto it = m_handles.find(handle->streamId);
  if (it != m_handles.end() && it->second == handle) m_handles.erase(it);
  // A client placed but never accepted is released and unassigned, so the working thread can reap
  // it once its thread ends.
  if (handle->client != nullptr) {
    ReleaseClient(handle->client);
    handle->client->m_bAssigned = 0;
  }
  delete handle;
  // Pending clients for this stream are then closed on the next cycle, as their handle is gone.
  WakeWorkingThread();
}

int CQEBPlayPortServer::AcceptClient(CDLibPlayHandle* handle, CPlayClientInfo** client) {
  assert(handle != nullptr && client != nullptr);
  std::lock_guard<std::mutex> lock(m_handleMutex);
  CPlayClientInfo* c = handle->client;
  // NO_CLIENT until the working thread has placed a client on this handle.
  if (c == nullptr) return PLAY_PORT_ERR_NO_CLIENT;
  // Attached before Assigned is cleared: the client is never flagless while
  // it changes hands, so the working thread cannot free it in between.
  c->m_bAttached = 1;
  c->m_bAssigned = 0;
  handle->client = nullptr;
  *client = c;
  WakeWorkingThread();  // the next client for this stream can be placed now
  return PLAY_PORT_OK;
}

std::uint32_t CQEBPlayPortServer::GetContentType(CPlayClientInfo* client) {
  assert(client != nullptr);
  return client->GetContentType();
}

int CQEBPlayPortServer::NeedRelease(CPlayClientInfo* client) {
  assert(client != nullptr);
  return client->NeedRelease();
}

std::uint32_t CQEBPlayPortServer::GetControlCmd(CPlayClientInfo* client, std::uint8_t* buffer, std::uint32_t size) {
  assert(client != nullptr);
  return client->GetControlCmd(buffer, size);
}

int CQEBPlayPortServer::ReleaseClient(CPlayClientInfo* client) {
  assert(client != nullptr);
  // A paused or resumed client is not given ActiveClose; every client gets ReleaseHandle.
  if (!Paused(client->m_control)) client->ActiveClose();
  client->ReleaseHandle();
  return PLAY_PORT_OK;
}

int CQEBPlayPortServer::WriteClient(CPlayClientInfo* client, const std::uint8_t* data, std::uint32_t length,
                                    std::uint32_t blockDuration, std::uint64_t time) {
  if (client == nullptr || data == nullptr) return PLAY_PORT_ERR_NULL;
  // An empty block is not queued and gives 0.
  if (length == 0) return 0;
  auto node = std::unique_ptr<CDataQueueNode>(new (std::nothrow) CDataQueueNode);
  if (node == nullptr) return PLAY_PORT_ERR_NO_MEMORY;
  node->data.reset(new (std::nothrow) std::uint8_t[length]);
  if (node->data == nullptr) return PLAY_PORT_ERR_NO_MEMORY;
  // The bytes are copied, so the caller keeps its buffer.
  std::memcpy(node->data.get(), data, length);
  node->length = length;
  node->time = time;
  // On a full queue TryEnQueue leaves the node with the caller, so it is freed here and the block
  // is lost.
  if (client->m_pQueue->TryEnQueue(node) != CQUEUE_OK) return PLAY_PORT_ERR_QUEUE_FULL;
  client->m_blockDuration = blockDuration;
  // m_time is the end of the newest block: time 5000 with duration 200 gives 5200, and the live
  // thread reports 5200 - 200 = 5000 as the block's start.
  client->m_time = time + blockDuration;
  return PLAY_PORT_OK;
}

int CQEBPlayPortServer::WriteClient(CPlayClientInfo* client, const std::uint8_t* data, std::uint32_t length,
                                    bool isHeader, std::uint32_t streamId, std::uint32_t blockNumber,
                                    std::uint32_t blockDuration, std::uint64_t time) {
  if (client == nullptr || data == nullptr) return PLAY_PORT_ERR_NULL;
  // This form fills every node field and is meant only for DB clients.
  assert(client->m_contentType == PLAY_PORT_CONTENT_TYPE_DB);
  if (length == 0) return 0;
  auto node = std::unique_ptr<CDataQueueNode>(new (std::nothrow) CDataQueueNode);
  if (node == nullptr) return PLAY_PORT_ERR_NO_MEMORY;
  node->data.reset(new (std::nothrow) std::uint8_t[length]);
  if (node->data == nullptr) return PLAY_PORT_ERR_NO_MEMORY;
  std::memcpy(node->data.get(), data, length);
  node->length = length;
  node->isHeader = isHeader;
  node->streamId = streamId;
  node->blockNumber = blockNumber;
  node->blockDuration = blockDuration;
  node->time = time;
  if (client->m_pQueue->TryEnQueue(node) != CQUEUE_OK) return PLAY_PORT_ERR_QUEUE_FULL;
  client->m_blockDuration = blockDuration;
  client->m_time = time + blockDuration;
  return PLAY_PORT_OK;
}

int CQEBPlayPortServer::OnStatusChanged(CPlayClientInfo* client, int status, void* data) {
  assert(client != nullptr);
  return OnStatusChanged(client->m_streamId, client->m_name.c_str(), status, data);
}

int CQEBPlayPortServer::OnStatusChanged(std::uint32_t streamId, const char* name, int status, void* data) {
  // Without a callback every status change gives 0.
  if (m_pfnStatus == nullptr) return 0;
  return m_pfnStatus(streamId, name, status, data, m_pUser);
}

int CQEBPlayPortServer::PauseClient(const char* name) {
  if (name == nullptr) return PLAY_PORT_ERR_NULL;
  std::lock_guard<std::mutex> lock(m_clientMutex);
  auto it = m_clients.find(name);
  // An unknown name is an error here; ResumeClient instead answers OK for an unknown name.
  if (it == m_clients.end()) return PLAY_PORT_ERR_UNKNOWN_CLIENT;
  it->second->Control(PLAY_CLIENT_CONTROL_PAUSED);
  return PLAY_PORT_OK;
}

int CQEBPlayPortServer::ResumeClient(const char* name) {
  if (name == nullptr) return PLAY_PORT_ERR_NULL;
  std::lock_guard<std::mutex> lock(m_clientMutex);
  auto it = m_clients.find(name);
  if (it != m_clients.end()) it->second->Control(PLAY_CLIENT_CONTROL_RESUMED);
  return PLAY_PORT_OK;
}

int CQEBPlayPortServer::StartManualRecord(const std::uint8_t* data, std::uint32_t length) {
  if (data == nullptr || length == 0) return PLAY_PORT_ERR_NULL;
  std::lock_guard<std::mutex> lock(m_recordMutex);
  // The old copy is freed first: on allocation failure no record data remains, length is 0 and
  // m_bManualRecord keeps its value.
  m_pRecordData.reset(new (std::nothrow) std::uint8_t[length]);
  if (m_pRecordData == nullptr) {
    m_recordDataLen = 0;
    return PLAY_PORT_ERR_NO_MEMORY;
  }
  std::memcpy(m_pRecordData.get(), data, length);
  m_recordDataLen = length;
  m_bManualRecord = true;
  return PLAY_PORT_OK;
}

void CQEBPlayPortServer::StopManualRecord() {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  m_pRecordData.reset();
  m_recordDataLen = 0;
  m_bManualRecord = false;
}

// ---------------------------------------------------------------- threads

void CQEBPlayPortServer::StartClientThread(CThreadPool* pool, CPlayClientInfo* client, ThreadTask task) {
  // Running is set before the thread exists so that the client cannot be
  // reaped before its thread has looked at it.
  client->m_bRunning = 1;
  if (pool->AddTask(client, task) != THREAD_POOL_OK) {
    qeb::diag::Out("PlayPortWorkingThread - no thread for client %s\n", client->m_name.c_str());
    // Running is cleared again, so IsDead lets the working thread free the client as failed.
    client->m_bFailed = 1;
    client->m_bRunning = 0;
  }
}

int CQEBPlayPortServer::PlayPortWorkingThread(CThreadNode* node) {
  static_cast<CQEBPlayPortServer*>(node->Argument())->RunWorkingThread(node);
  return 0;
}

void CQEBPlayPortServer::RunWorkingThread(CThreadNode* node) {
  // Client threads run on this pool; it lives only as long as the working loop.
  auto pool = std::make_unique<CThreadPool>(kWorkingPoolIdleMs, kWorkingPoolMinimum);
  std::uint64_t counter = 0;
  // counter sums only forward steps of the tick, so a tick that goes back adds nothing.
  std::uint64_t lastTick = qeb::playport::TickMs();
  struct Unidentified {
    int socket;
    std::uint64_t since;  // counter at accept
  };
  std::vector<Unidentified> unidentified;
  // Clients displaced by a newer connection with the same name stay here until they are dead.
  std::list<std::unique_ptr<CPlayClientInfo>> replaced;

  struct Notice {
    std::uint32_t streamId;
    std::string name;
    int status;
    std::uint64_t value;
  };

  while (!node->StopRequested()) {
    std::uint64_t tick = qeb::playport::TickMs();
    if (tick > lastTick) counter += tick - lastTick;
    lastTick = tick;

    // Stop notice of a client that stopped a while ago and did not come
    // back; at most one per cycle.
    std::vector<Notice> notices;
    {
      std::lock_guard<std::mutex> lock(m_clientMutex);
      for (auto it = m_stopEvents.begin(); it != m_stopEvents.end(); ++it) {
        // A stop notice goes out kStopNoticeDelayMs after reaping; the entry is erased and the
        // loop left at once, since erasing invalidates the iterator.
        if (it->second.stopTime + kStopNoticeDelayMs < counter) {
          notices.push_back({it->second.streamId, it->first, PLAY_PORT_STATUS_STOPPED, it->second.lastBlockEnd});
          m_stopEvents.erase(it);
          break;
        }
      }
    }

    // Place identified clients on their streams.
    {
      std::lock_guard<std::mutex> lock(m_handleMutex);
      // Pruning first keeps a closed pending client from being placed on a handle.
      PruneClosedPending(m_pending);
      for (auto it = m_pending.begin(); it != m_pending.end();) {
        CPlayClientInfo* c = *it;
        // Record clients need no handle and are started straight away.
        if (c->m_contentType == PLAY_PORT_CONTENT_TYPE_RECORD) {
          notices.push_back({c->m_streamId, c->m_name, PLAY_PORT_STATUS_SERVING, 0});
          StartClientThread(pool.get(), c, PlayPortRecordThread);
          it = m_pending.erase(it);
          continue;
        }
        auto h = m_handles.find(c->m_streamId);
        if (h == m_handles.end()) {
          // No handle for its stream: the client is closed and dropped from pending; m_clients
          // still owns it until it is reaped.
          c->ActiveClose();
          it = m_pending.erase(it);
          continue;
        }
        // A handle holds one placed client at a time; later clients for the same stream wait in
        // arrival order.
        if (h->second->client != nullptr) {
          ++it;  // waits until the engine has taken the one before
          continue;
        }
        ThreadTask task = PlayPortLiveThread;
        // Console clients get no SERVING notice.
        if (c->m_contentType == PLAY_PORT_CONTENT_TYPE_CONTROL) {
          task = PlayPortControlThread;
        } else {
          notices.push_back({c->m_streamId, c->m_name, PLAY_PORT_STATUS_SERVING, 0});
          if (c->m_contentType == PLAY_PORT_CONTENT_TYPE_PLAYER) task = PlayPortPlayerThread;
        }
        StartClientThread(pool.get(), c, task);
        // Set under m_handleMutex after StartClientThread, which already set Running, so the
        // client always carries a flag.
        c->m_bAssigned = 1;
        h->second->client = c;
        it = m_pending.erase(it);
      }
    }
    // Notices are sent after both locks are released, so the status callback never runs while
    // m_clientMutex or m_handleMutex is held.
    for (const Notice& n : notices) {
      std::uint64_t value = n.value;
      OnStatusChanged(n.streamId, n.name.c_str(), n.status, n.status == PLAY_PORT_STATUS_STOPPED ? &value : nullptr);
    }

    {
      std::lock_guard<std::mutex> lock(m_clientMutex);
      for (auto it = m_clients.begin(); it != m_clients.end();) {
        CPlayClientInfo* c = it->second.get();
        if (!IsDead(*c)) {
          ++it;
          continue;
        }
        if (c->m_contentType == PLAY_PORT_CONTENT_TYPE_LIVE || c->m_contentType == PLAY_PORT_CONTENT_TYPE_RECORD) {
          // A stop event keyed by name holds the stream, the counter at reaping and the client's
          // m_time, later passed as the notice value.
          m_stopEvents[it->first] = CStopEvent{c->m_streamId, counter, c->m_time};
        }
        // Erasing frees the client and, through its destructor, closes its socket.
        it = m_clients.erase(it);
      }
    }
    replaced.remove_if([](const std::unique_ptr<CPlayClientInfo>& c) { return IsDead(*c); });

    // Connections that never said what they are do not stay for ever.
    std::erase_if(unidentified, [&](const Unidentified& u) {
      // A connection that has sent nothing within kIdentifyTimeoutMs is closed.
      if (counter - u.since < kIdentifyTimeoutMs) return false;
      ::close(u.socket);
      return true;
    });

    std::vector<pollfd> fds;
    // The order is fixed: listener at 0, wake-up at 1, then the unidentified sockets;
    // kFirstConnection depends on it.
    fds.push_back({m_listenSocket, POLLIN, 0});
    fds.push_back({m_wakeFd, POLLIN, 0});
    for (const Unidentified& u : unidentified) fds.push_back({u.socket, POLLIN, 0});
    // The timeout bounds each cycle, so reaping, placing and notices run even without socket
    // events.
    int r = ::poll(fds.data(), fds.size(), kWorkingPollMs);
    if (r < 0) {
      if (errno != EINTR) {
        qeb::diag::Out("PlayPortWorkingThread - poll failed (%d)\n", errno);
        Sleep(kRetryPauseMs);
      }
      continue;
    }
    if (r == 0) continue;

    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count;
      // A read on an eventfd resets its counter, so the next poll waits again.
      [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &count, sizeof count);
    }

    if ((fds[0].revents & POLLIN) != 0) {
      bool fatal = false;
      // At most kAcceptsPerCycle accepts per cycle, so a burst does not starve the rest of the
      // loop; would-block ends the batch.
      for (int i = 0; i < kAcceptsPerCycle; ++i) {
        int s = ::accept4(m_listenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s >= 0) {
          unidentified.push_back({s, counter});
          continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory for now: pause and try again.
          qeb::diag::Out("PlayPortWorkingThread - accept failed (%d)\n", errno);
          Sleep(kRetryPauseMs);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
                   errno != EPROTO) {
          qeb::diag::Out("PlayPortWorkingThread - accept failed (%d)\n", errno);
          fatal = true;
        }
        break;
      }
      // Any other accept error ends the working loop and goes on to shutdown.
      if (fatal) break;
    }

    constexpr std::size_t kFirstConnection = 2;  // after the listener and the wake-up
    for (std::size_t i = kFirstConnection; i < fds.size(); ++i) {
      // Hang-ups and errors also reach recv, which then gives 0 or -1: no client is made and the
      // socket is closed.
      if (fds[i].revents == 0) continue;
      int s = fds[i].fd;
      char request[kRequestBytes + 1] = {};  // stays NUL-terminated
      // One recv only: the request must come in the first read, and anything past kRequestBytes is
      // not looked at here.
      ssize_t n = ::recv(s, request, kRequestBytes, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      // From here on the socket is either closed below or owned by the new client.
      std::erase_if(unidentified, [s](const Unidentified& u) { return u.socket == s; });
      std::uint32_t current;
      {
        std::lock_guard<std::mutex> lock(m_handleMutex);
        current = m_currentStreamId;
      }
      std::unique_ptr<CPlayClientInfo> client;
      if (n > 0) client = CPlayClientInfo::GetInstance(request, s, this, current);
      if (client == nullptr) {
        ::close(s);
        continue;
      }
      CPlayClientInfo* c = client.get();
      {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        // A reconnect under the same name moves the old client to replaced, where it is freed once
        // dead, and cancels that name's pending stop notice.
        auto old = m_clients.find(c->m_name);
        if (old != m_clients.end()) {
          replaced.push_back(std::move(old->second));
          m_clients.erase(old);
        }
        m_stopEvents.erase(c->m_name);
        m_clients.emplace(c->m_name, std::move(client));
      }
      std::lock_guard<std::mutex> lock(m_handleMutex);
      // Pending holds raw pointers; m_clients owns the client.
      m_pending.push_back(c);
    }
  }

  // Shutdown: end every client and join the serving threads.
  for (const Unidentified& u : unidentified) ::close(u.socket);
  // Closing each queue makes DeQueue return null, so serving threads leave their loops.
  auto close = [](CPlayClientInfo* c) {
    c->ActiveClose();
    c->m_pQueue->Close();
  };
  {
    std::lock_guard<std::mutex> lock(m_handleMutex);
    for (CPlayClientInfo* c : m_pending) close(c);
    m_pending.clear();
    // The clients are about to go; no handle may keep pointing at one.
    for (auto& [id, handle] : m_handles) handle->client = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    for (auto& [name, c] : m_clients) close(c.get());
  }
  for (auto& c : replaced) close(c.get());
  // The pool goes before replaced and m_clients are cleared, as the serving threads hold raw
  // pointers to these clients.
  pool.reset();
  replaced.clear();
  std::lock_guard<std::mutex> lock(m_clientMutex);
  m_clients.clear();
}

int CQEBPlayPortServer::PlayPortLiveThread(CThreadNode* node) {
  auto* c = static_cast<CPlayClientInfo*>(node->Argument());
  CQEBPlayPortServer* server = c->m_pServer;
  c->m_bRunning = 1;
  // With timeout 0 the status line must be writable at once, in one send, or the client fails.
  if (SendPacket(c->m_socket, kLiveStatusLine, kLiveStatusLineLength, 0) != static_cast<int>(kLiveStatusLineLength)) {
    c->m_bFailed = 1;
    c->m_bRunning = 0;
    return 0;
  }
  std::uint8_t param[kAdParamBytes];
  std::uint8_t discard[kRequestBytes];
  while (!node->StopRequested() && !c->m_bClosed && !c->m_bFailed && !Paused(c->m_control)) {
    // Whatever the player sends is read and discarded; this only detects a closed connection.
    if (RecvPacket(c->m_socket, discard, sizeof discard, 0) < 0) {
      c->m_bFailed = 1;
      break;
    }
    // GetSendData is asked again only after the previous bytes are all sent, since they point into
    // the parser's buffer, valid until its next call.
    if (c->m_pSendData == nullptr) {
      const std::uint8_t* data = nullptr;
      bool isHeader = false;
      int signal = 0;
      std::uint32_t n = c->m_pParser->GetSendData(&data, &isHeader, SCRIPT_NAME, param, sizeof param, &signal);
      if (n == 0) {
        // DeQueue below cannot wait: the count is nonzero and this thread is the only reader.
        if (c->m_pQueue->Count() == 0) {
          Sleep(kServePauseMs);
        } else {
          std::unique_ptr<CDataQueueNode> block = c->m_pQueue->DeQueue();
          if (block == nullptr) {
            c->m_bFailed = 1;
            break;
          }
          std::uint64_t start = c->m_time - c->m_blockDuration;
          server->OnStatusChanged(c, PLAY_PORT_STATUS_NEW_BLOCK, &start);
          // A parser result below OK (bad, short or oversized header, no memory) ends the client;
          // PENDING does not.
          if (c->m_pParser->AddData(block) < ASF_PARSER_OK) {
            c->m_bFailed = 1;
            break;
          }
        }
      } else {
        c->m_pSendData = data;
        c->m_sendLen = n;
        c->m_sendPos = 0;
        // param then holds the ad command's parameter.
        if (signal != 0) server->OnStatusChanged(c, PLAY_PORT_STATUS_AD_SIGNAL, param);
      }
    }
    if (c->m_pSendData != nullptr) {
      while (c->m_sendPos < c->m_sendLen) {
        int r = SendPacket(c->m_socket, c->m_pSendData + c->m_sendPos, c->m_sendLen - c->m_sendPos, 0);
        if (r < 0) {
          c->m_bFailed = 1;
          break;
        }
        // The socket is not writable now: pause, keeping m_sendPos so the next turn resumes the
        // partial send.
        if (r == 0) {
          Sleep(kServePauseMs);
          break;
        }
        c->m_sendPos += static_cast<std::uint32_t>(r);
      }
      if (c->m_sendPos >= c->m_sendLen) {
        c->m_pSendData = nullptr;
        c->m_sendLen = c->m_sendPos = 0;
      }
    }
  }
  c->m_bRunning = 0;
  return 0;
}

int CQEBPlayPortServer::PlayPortRecordThread(CThreadNode* node) {
  auto* c = static_cast<CPlayClientInfo*>(node->Argument());
  // Time-offset playback is not served: the client ends here (unanswered)
  // so that its connection is not held forever.
  c->m_bFailed = 1;
  c->m_bRunning = 0;
  return 0;
}

int CQEBPlayPortServer::PlayPortPlayerThread(CThreadNode* node) {
  auto* c = static_cast<CPlayClientInfo*>(node->Argument());
  c->m_bRunning = 0;
  return 0;
}

// Sends queued nodes to the console and passes console input to the engine through SetControlCmd.
// A node being sent is held across turns until all its bytes are out. Input piles up while the
// engine's slot is busy and is dropped once the buffer is full.
int CQEBPlayPortServer::PlayPortControlThread(CThreadNode* node) {
  auto* c = static_cast<CPlayClientInfo*>(node->Argument());
  c->m_bRunning = 1;
  std::unique_ptr<CDataQueueNode> held;
  std::uint32_t heldPos = 0;
  std::uint8_t input[CMD_DATA_SIZE];
  std::uint32_t inputLen = 0;
  while (!node->StopRequested() && !c->m_bClosed && !c->m_bFailed) {
    if (held == nullptr && c->m_pQueue->Count() != 0) {
      held = c->m_pQueue->DeQueue();
      heldPos = 0;
      if (held == nullptr) {
        c->m_bFailed = 1;
        break;
      }
    }
    if (held != nullptr) {
      while (heldPos < held->length) {
        int r = SendPacket(c->m_socket, held->data.get() + heldPos, held->length - heldPos, 0);
        if (r < 0) {
          c->m_bFailed = 1;
          break;
        }
        if (r == 0) break;
        heldPos += static_cast<std::uint32_t>(r);
      }
      if (c->m_bFailed) break;
      if (heldPos >= held->length) held.reset();
    }
    if (inputLen > 0) {
      if (c->SetControlCmd(input, inputLen) == PLAY_CLIENT_CMD_OK) {
        inputLen = 0;
      } else if (inputLen > CMD_DATA_SIZE - 1) {
        // A full input buffer would leave RecvPacket no room to read.
        inputLen = 0;  // the engine is not reading: drop what piled up
      }
    }
    // With no console input the receive timeout paces this loop.
    int r = RecvPacket(c->m_socket, input + inputLen, CMD_DATA_SIZE - inputLen, kConsoleRecvMs);
    if (r < 0) {
      c->m_bFailed = 1;
      break;
    }
    inputLen += static_cast<std::uint32_t>(r);
  }
  held.reset();
  c->m_bRunning = 0;
  return 0;
}
