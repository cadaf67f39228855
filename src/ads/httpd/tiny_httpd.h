// CTinyHttpd: the local ad server's HTTP front, an asynchronous reply model
// over its own poll loop.
//
// Each request on a registered path takes one of 128 connection slots with
// an output buffer and a connection id (slot index x 65536 + the slot's
// generation number). The application's handler gets the id and the
// request's variables and may answer later, from any thread, through
// setHeaders, writeData and closeStream; the poll thread then sends the
// headers and drains the buffer. A stale id (the slot was given up or
// taken again) makes those calls fail harmlessly.
//
// One poll thread serves every connection, so a client that sends its
// request slowly, or does not read its answer, holds no thread:
//   - a request must be complete within the request time-out (3 s) of its
//     accept, else the connection is closed; at most kMaxConnections are
//     open, and the oldest unfinished request makes room for a new one;
//   - a reply buffers at most kWindow bytes beyond what its client has
//     taken (a single write into an empty buffer may be larger), so a
//     client that does not read costs little memory;
//   - when every slot is taken, a new request takes the slot of the reply
//     whose client has stopped reading the longest;
//   - a reply whose client has taken no byte for the stall time-out
//     (kStallTimeout, [adserver] reply_stall_ms) is cut off and its slot
//     freed; a writer told "no room" is called back (SetRoomHandler) once
//     there is room, or once the reply is gone, instead of trying again.
//
// Only requests addressed to this server are served: the Host header must
// name 127.0.0.1 or localhost with the listening port (DNS rebinding), an
// Origin header must be that origin, and a browser's Sec-Fetch-Site must
// be "same-origin" or "none" (a page of another site or port is refused).
// Refused requests get 403; paths that are not registered get 404.
//
// Threads: the poll thread runs the handlers and owns every connection;
// setHeaders/writeData/closeStream come from any thread. Slot fields are
// guarded by the slot's own lock. The server listens on 127.0.0.1 only and
// serves no files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qeb::ads {

class CTinyHttpd;

using VarMap = std::map<std::string, std::string>;

// Returns flags; bit 0 set: the handler keeps (and later deletes) the map.
using HttpHandler = unsigned (*)(CTinyHttpd* owner, unsigned connId, void* user, VarMap* vars);

// One URL table entry; a table ends with an entry whose path is null.
struct PlugInData {
  const char* path;
  void* arg;  // null: the default argument given to init
  HttpHandler handler;
};

class CTinyHttpd {
 public:
  static constexpr unsigned THTTPD_MAX_FD = 128;
  static constexpr unsigned TBUFFER_LEN = 0x200000;
  static constexpr std::uint16_t TFD_OCCUPIED = 1;
  static constexpr std::uint16_t TFD_FINISHED = 2;
  // Request bodies above this are refused (the connection ends unanswered).
  static constexpr long long kMaxBody = 64 * 1024;
  // Request line and headers; a longer head ends the connection.
  static constexpr std::size_t kMaxHead = 16 * 1024;
  // Bytes a reply may hold that its client has not taken yet.
  static constexpr std::uint32_t kWindow = 256 * 1024;
  // Open connections at most (replying ones included).
  static constexpr std::size_t kMaxConnections = 512;
  static constexpr std::chrono::milliseconds kRequestTimeout{3000};
  // A reply whose client takes nothing for this long is closed. Players
  // read an ad as it plays and buffer ahead; none pauses that long.
  static constexpr std::chrono::milliseconds kStallTimeout{30000};

  // Called on the poll thread, without any slot lock held, for a
  // connection id whose writer was told "no room" (writeData 0): there is
  // room now, or the reply has ended (the next call fails). Once per "no
  // room". The handler must not call back into the facade's poll thread
  // work; setHeaders/writeData/closeStream are fine.
  using RoomHandler = std::function<void(unsigned connId)>;

  CTinyHttpd();
  ~CTinyHttpd();
  CTinyHttpd(const CTinyHttpd&) = delete;
  CTinyHttpd& operator=(const CTinyHttpd&) = delete;

  // 0; -1 the server could not be set up; -2 it could not listen on the
  // port (127.0.0.1); -3 no document root given. Port 0 takes any free
  // port (see port()). The document root is only checked: no file is ever
  // served.
  int init(std::uint16_t port, const char* documentRoot, const PlugInData* table, void* defaultArg);
  // Starts the poll thread: 0, or -1 when it cannot be started.
  int run();
  // Ends the poll thread and waits for it: every connection is closed and
  // every writer still waiting for room is told (the room handler runs one
  // last time on the poll thread). Later calls fail as for a stale id. The
  // destructor does the same; an owner whose room handler reaches back into
  // it calls this first, while the handler's objects are all still there.
  void stop();

  // 0, or -1 for a stale id or a finished reply.
  int setHeaders(unsigned connId, const char* contentType, int contentLen, bool chunked);
  // 1 written; 0 no room yet (call again once the room handler has been
  // called for the id): more than length + 30 bytes must be free, and
  // unless nothing is waiting, the waiting bytes and these must fit
  // kWindow; -1 stale id or finished.
  int writeData(unsigned connId, const void* data, int len);
  // 0, or -1 for a stale id or a reply already finished.
  int closeStream(unsigned connId);

  std::uint16_t port() const { return m_nPort; }
  // Tests: a shorter request time-out (before run).
  void SetRequestTimeout(std::chrono::milliseconds timeout) { m_requestTimeout = timeout; }
  // Another stall time-out than the setting's (before run).
  void SetStallTimeout(std::chrono::milliseconds timeout) { m_stallTimeout = timeout; }
  // Before run.
  void SetRoomHandler(RoomHandler handler) { m_roomHandler = std::move(handler); }

  // "%" and two hex digits give that byte, "+" a blank, the rest stays.
  static std::string urldecode2(std::string_view text);
  // Splits at "&": name=value (value decoded) or a bare name (empty value);
  // a later piece replaces an earlier one of the same name.
  static void appendAllNameVars(std::string_view text, VarMap& vars);
  // The parts of a request head the facade looks at; views into the text.
  struct RequestHead {
    std::string_view method, target, host, origin, fetchSite;
    long long contentLength = 0;
  };
  // Reads a request line and headers (without the blank line that ends
  // them). False for anything malformed, two Host headers, disagreeing
  // lengths, and bodies framed other than by Content-Length (no chunked
  // requests).
  static bool ParseHead(std::string_view head, RequestHead& out);
  // Whether a request with these headers (empty: absent) is addressed to
  // this server on `port` and not sent by a page of another origin.
  static bool RequestAllowed(std::string_view host, std::string_view origin, std::string_view fetchSite,
                             std::uint16_t port);

 private:
  struct FileDescript {
    // All fields below under `lock`.
    std::uint16_t state = 0;
    std::uint16_t magic = 0;
    std::uint32_t content_len = 0;
    bool chunked = false;
    std::string content_type;
    // Waiting bytes are buffer[head, head + (buff_len - free_len)); the
    // storage grows to what waits and is freed with the slot.
    std::vector<char> buffer;
    std::uint32_t buff_len = TBUFFER_LEN;
    std::uint32_t free_len = TBUFFER_LEN;
    std::uint32_t head = 0;
    // A writer was told "no room" for a write of roomFor bytes.
    bool wantRoom = false;
    std::uint32_t roomFor = 0;
    std::mutex lock;
  };

  struct HttpPlugArgs {
    CTinyHttpd* owner;
    void* user;
    HttpHandler handler;
    std::string path;
  };

  struct Connection;  // poll thread only

  void doThread();
  void AcceptAll();
  void ReadRequest(Connection& c);
  void Dispatch(Connection& c);
  void Pump(Connection& c);
  void Answer(Connection& c, const char* status);
  // Closes the connection and gives its slot up; `abortive` resets it.
  void Drop(Connection& c, bool abortive = false);
  bool DropOldestRequest();
  bool EvictStalled();
  // A blocked reply past its stall time: cut off, unless its client took
  // bytes since it blocked (then it gets another stall time).
  void CheckStall(Connection& c, std::chrono::steady_clock::time_point now);
  void NotifyRoom(unsigned connId);
  void Wake();
  unsigned getNewConFd();
  // True when a writer was waiting for room in the slot given up.
  bool putConFd(unsigned connId, bool bumpMagic);
  FileDescript* SlotOf(unsigned connId);
  // Frees the slot's buffer and state; true when a writer was waiting for
  // room (it must be told: its next call fails).
  static bool fd_reset(FileDescript& fd);
  static bool HasRoom(const FileDescript& fd, long long len);
  static void BumpMagic(FileDescript& fd);
  static void Append(FileDescript& fd, const char* data, std::size_t len);

  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_bThreadRunning{0};
  std::uint16_t m_nPort = 0;
  std::uint32_t m_nNextFd = 0;  // poll thread only
  int m_listenFd = -1;
  int m_wakeFd = -1;            // eventfd: writers and the destructor wake the poll thread
  std::chrono::milliseconds m_requestTimeout = kRequestTimeout;
  std::chrono::milliseconds m_stallTimeout = kStallTimeout;
  RoomHandler m_roomHandler;
  std::chrono::steady_clock::time_point m_acceptPausedUntil{};
  void* m_defaultArg = nullptr;
  std::list<std::unique_ptr<HttpPlugArgs>> m_lstArgs;
  std::vector<std::unique_ptr<Connection>> m_conns;  // poll thread only
  FileDescript m_aoFds[THTTPD_MAX_FD];
  std::thread m_thread;
};

}  // namespace qeb::ads
