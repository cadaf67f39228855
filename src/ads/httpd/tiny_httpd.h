// CTinyHttpd: the local ad server's HTTP front, an asynchronous reply model
// over civetweb.
//
// Each request on a registered path takes one of 128 connection slots with
// a 2 MiB output buffer and a connection id (slot index x 65536 + the
// slot's generation number). The application's handler gets the id and the
// request's variables and may answer later, from any thread, through
// setHeaders, writeData and closeStream; the connection's own thread then
// sends the headers and drains the buffer. A stale id (the slot was given
// up or taken again) makes those calls fail harmlessly.
//
// Threads: civetweb's worker threads run callbackFaced (one connection
// each, the handler is called there); the poll thread owns the civetweb
// context and ends it; setHeaders/writeData/closeStream come from any
// thread. Slot fields are guarded by the slot's own lock.
//
// The server listens on 127.0.0.1 only and serves no files: a path that is
// not registered gets civetweb's 404.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

struct mg_connection;
struct mg_context;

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

  // 0, or -1 for a stale id or a finished reply.
  int setHeaders(unsigned connId, const char* contentType, int contentLen, bool chunked);
  // 1 written; 0 no room yet (call again later: more than length + 30
  // bytes must be free); -1 stale id or finished.
  int writeData(unsigned connId, const void* data, int len);
  // 0, or -1 for a stale id or a reply already finished.
  int closeStream(unsigned connId);

  std::uint16_t port() const { return m_nPort; }

  // "%" and two hex digits give that byte, "+" a blank, the rest stays.
  static std::string urldecode2(std::string_view text);
  // Splits at "&": name=value (value decoded) or a bare name (empty value);
  // a later piece replaces an earlier one of the same name.
  static void appendAllNameVars(std::string_view text, VarMap& vars);

 private:
  struct FileDescript {
    // All fields below under `lock`, except that the poll side reads
    // `magic` for its own slot only while it owns it.
    std::uint16_t state = 0;
    std::uint16_t magic = 0;
    std::uint32_t content_len = 0;
    bool chunked = false;
    std::string content_type;
    std::unique_ptr<char[]> buffer;
    std::uint32_t buff_len = TBUFFER_LEN;
    std::uint32_t free_len = TBUFFER_LEN;
    // Waiting bytes are buffer[head, head + (buff_len - free_len)): the
    // connection thread consumes from the front without moving the rest;
    // a writer that needs the room moves the rest to the front.
    std::uint32_t head = 0;
    std::mutex lock;
    std::condition_variable news;  // setHeaders, writeData, closeStream
  };

  struct HttpPlugArgs {
    CTinyHttpd* owner;
    void* user;
    HttpHandler handler;
    std::string path;
  };

  static int callbackFaced(mg_connection* conn, void* cbdata);
  int Serve(mg_connection* conn, const HttpPlugArgs& args);
  void doThread();
  unsigned getNewConFd();
  void putConFd(unsigned connId, bool bumpMagic);
  FileDescript* SlotOf(unsigned connId);
  static void fd_reset(FileDescript& fd);
  static void BumpMagic(FileDescript& fd);
  bool Append(FileDescript& fd, const char* data, std::size_t len);

  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_bThreadRunning{0};
  std::uint16_t m_nPort = 0;
  std::mutex m_slotSearch;  // m_nNextFd: civetweb serves connections on many threads
  std::uint32_t m_nNextFd = 0;
  mg_context* m_pCtx = nullptr;
  void* m_defaultArg = nullptr;
  std::list<std::unique_ptr<HttpPlugArgs>> m_lstArgs;
  FileDescript m_aoFds[THTTPD_MAX_FD];
  std::thread m_thread;
  std::mutex m_stopLock;
  std::condition_variable m_stopWake;
};

}  // namespace qeb::ads
