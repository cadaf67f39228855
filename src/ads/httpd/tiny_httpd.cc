#include "ads/httpd/tiny_httpd.h"

#include <civetweb.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "base/diag.h"

namespace qeb::ads {

namespace {

using namespace std::chrono_literals;

// How long a connection's thread waits for the writer before it looks at
// the stop flag again.
constexpr auto kIdleWait = 5ms;
// Bytes handed to civetweb per write; civetweb blocks while the socket's
// send buffer is full, which is the connection's flow control.
constexpr std::size_t kOutChunk = 64 * 1024;
// More worker threads than slots, so a request beyond the 128th still
// reaches the facade and is ended without an answer instead of waiting in
// civetweb's queue.
constexpr const char* kThreads = "136";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

int LogMessage(const mg_connection*, const char* message) {
  qeb::diag::Out("CTinyHttpd - %s\n", message);
  return 1;
}

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mg_init_library(0); });
}

bool WriteAll(mg_connection* conn, const char* data, std::size_t len) {
  while (len > 0) {
    int n = mg_write(conn, data, len);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string CTinyHttpd::urldecode2(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {  // never past the end
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' ? ' ' : c);
  }
  return out;
}

void CTinyHttpd::appendAllNameVars(std::string_view text, VarMap& vars) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      vars[std::string(piece)] = std::string();
    } else {
      vars[std::string(piece.substr(0, eq))] = urldecode2(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

CTinyHttpd::CTinyHttpd() = default;

CTinyHttpd::~CTinyHttpd() {
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    m_bStop = true;
  }
  m_stopWake.notify_all();
  // The poll thread ends the civetweb context; it must be gone before the
  // slots it serves are freed.
  if (m_thread.joinable()) {
    m_thread.join();
  } else if (m_pCtx != nullptr) {
    mg_stop(m_pCtx);
    m_pCtx = nullptr;
  }
  m_lstArgs.clear();
}

int CTinyHttpd::init(std::uint16_t port, const char* documentRoot, const PlugInData* table,
                     void* defaultArg) {
  if (documentRoot == nullptr) return -3;
  if (m_pCtx != nullptr) return -1;
  InitLibraryOnce();
  char ports[32];
  std::snprintf(ports, sizeof ports, "127.0.0.1:%d", port);
  const char* options[] = {"listening_ports", ports,
                           "num_threads", kThreads,
                           "enable_keep_alive", "no",
                           "request_timeout_ms", "30000",
                           "max_request_size", "16384",
                           nullptr};
  mg_callbacks callbacks{};
  callbacks.log_message = LogMessage;
  m_pCtx = mg_start(&callbacks, this, options);
  if (m_pCtx == nullptr) return -2;
  mg_server_port sp[4]{};
  int n = mg_get_server_ports(m_pCtx, 4, sp);
  m_nPort = n > 0 ? static_cast<std::uint16_t>(sp[0].port) : port;
  m_defaultArg = defaultArg;
  for (const PlugInData* e = table; e != nullptr && e->path != nullptr; ++e) {
    auto args = std::make_unique<HttpPlugArgs>();
    args->owner = this;
    args->user = e->arg;
    args->handler = e->handler;
    args->path = e->path;
    mg_set_request_handler(m_pCtx, e->path, &CTinyHttpd::callbackFaced, args.get());
    m_lstArgs.push_back(std::move(args));
  }
  return 0;
}

int CTinyHttpd::run() {
  m_bStop = false;
  try {
    m_thread = std::thread([this] { doThread(); });
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

void CTinyHttpd::doThread() {
  m_bThreadRunning = 1;
  {
    std::unique_lock<std::mutex> lock(m_stopLock);
    while (!m_bStop) m_stopWake.wait_for(lock, 1000ms);
  }
  if (m_pCtx != nullptr) {
    mg_stop(m_pCtx);  // returns once every connection thread has ended
    m_pCtx = nullptr;
  }
  m_bThreadRunning = 0;
}

void CTinyHttpd::BumpMagic(FileDescript& fd) {
  ++fd.magic;
  if (fd.magic == 0) fd.magic = 1;
}

void CTinyHttpd::fd_reset(FileDescript& fd) {
  fd.buffer.reset();
  fd.free_len = fd.buff_len;
  fd.head = 0;
  fd.content_type.clear();
  fd.state = 0;
  fd.content_len = 0;
  fd.chunked = false;
}

CTinyHttpd::FileDescript* CTinyHttpd::SlotOf(unsigned connId) {
  unsigned index = connId >> 16;
  assert(index < THTTPD_MAX_FD);
  if (index >= THTTPD_MAX_FD) return nullptr;
  return &m_aoFds[index];
}

unsigned CTinyHttpd::getNewConFd() {
  std::lock_guard<std::mutex> search(m_slotSearch);
  for (unsigned i = 0; i < THTTPD_MAX_FD; ++i) {
    unsigned index = (m_nNextFd + i) % THTTPD_MAX_FD;
    FileDescript& fd = m_aoFds[index];
    std::lock_guard<std::mutex> lock(fd.lock);
    if (fd.state & TFD_OCCUPIED) continue;
    BumpMagic(fd);
    fd_reset(fd);
    fd.state = TFD_OCCUPIED;
    fd.buffer.reset(new char[fd.buff_len]);
    m_nNextFd = (index + 1) % THTTPD_MAX_FD;
    return index * 65536u + fd.magic;
  }
  return 0;
}

void CTinyHttpd::putConFd(unsigned connId, bool bumpMagic) {
  FileDescript* fd = SlotOf(connId);
  if (fd == nullptr) return;
  std::lock_guard<std::mutex> lock(fd->lock);
  if (fd->magic != (connId & 0xFFFF)) return;
  fd_reset(*fd);
  if (bumpMagic) BumpMagic(*fd);
}

bool CTinyHttpd::Append(FileDescript& fd, const char* data, std::size_t len) {
  std::uint32_t waiting = fd.buff_len - fd.free_len;
  if (len > fd.free_len) return false;
  if (fd.head + waiting + len > fd.buff_len) {
    std::memmove(fd.buffer.get(), fd.buffer.get() + fd.head, waiting);
    fd.head = 0;
  }
  std::memcpy(fd.buffer.get() + fd.head + waiting, data, len);
  fd.free_len -= static_cast<std::uint32_t>(len);
  return true;
}

int CTinyHttpd::setHeaders(unsigned connId, const char* contentType, int contentLen, bool chunked) {
  FileDescript* fd = SlotOf(connId);
  if (fd == nullptr || (connId & 0xFFFF) == 0) return -1;
  {
    std::lock_guard<std::mutex> lock(fd->lock);
    if (fd->magic != (connId & 0xFFFF)) return -1;
    if (!(fd->state & TFD_OCCUPIED) || (fd->state & TFD_FINISHED)) return -1;
    fd->content_type = contentType != nullptr ? contentType : "";
    fd->content_len = static_cast<std::uint32_t>(contentLen);
    fd->chunked = chunked;
  }
  fd->news.notify_all();
  return 0;
}

int CTinyHttpd::writeData(unsigned connId, const void* data, int len) {
  FileDescript* fd = SlotOf(connId);
  if (fd == nullptr || (connId & 0xFFFF) == 0) return -1;
  {
    std::lock_guard<std::mutex> lock(fd->lock);
    if (fd->magic != (connId & 0xFFFF)) return -1;
    // At least 30 bytes always stay free (room for chunk framing and the
    // last chunk); a 2 MiB - 30 body therefore never fits.
    if (len > 0 && static_cast<long long>(fd->free_len) <= static_cast<long long>(len) + 30) return 0;
    if (!(fd->state & TFD_OCCUPIED) || (fd->state & TFD_FINISHED)) return -1;
    if (len < 1) return 1;
    if (fd->chunked) {
      char size[16];
      int n = std::snprintf(size, sizeof size, "%X\r\n", static_cast<unsigned>(len));
      Append(*fd, size, static_cast<std::size_t>(n));
      Append(*fd, static_cast<const char*>(data), static_cast<std::size_t>(len));
      Append(*fd, "\r\n", 2);
    } else {
      Append(*fd, static_cast<const char*>(data), static_cast<std::size_t>(len));
    }
  }
  fd->news.notify_all();
  return 1;
}

int CTinyHttpd::closeStream(unsigned connId) {
  FileDescript* fd = SlotOf(connId);
  if (fd == nullptr || (connId & 0xFFFF) == 0) return -1;
  {
    std::lock_guard<std::mutex> lock(fd->lock);
    if (fd->magic != (connId & 0xFFFF)) return -1;
    if (!(fd->state & TFD_OCCUPIED) || (fd->state & TFD_FINISHED)) return -1;
    // writeData always leaves more than 18 bytes free, so the last chunk fits.
    if (fd->chunked) Append(*fd, "0\r\n\r\n", 5);
    fd->state |= TFD_FINISHED;
  }
  fd->news.notify_all();
  return 0;
}

int CTinyHttpd::callbackFaced(mg_connection* conn, void* cbdata) {
  const auto* args = static_cast<const HttpPlugArgs*>(cbdata);
  return args->owner->Serve(conn, *args);
}

int CTinyHttpd::Serve(mg_connection* conn, const HttpPlugArgs& args) {
  const mg_request_info* ri = mg_get_request_info(conn);
  // civetweb matches registered paths by prefix ("/co" also takes
  // "/co/x"); only the exact path is ours, anything else falls through to
  // civetweb's 404.
  if (ri == nullptr || ri->local_uri_raw == nullptr || args.path != ri->local_uri_raw) return 0;
  // Any other method ends the connection without an answer.
  const bool post = std::strcmp(ri->request_method, "POST") == 0;
  if (!post && std::strcmp(ri->request_method, "GET") != 0) return 1;

  std::string body;
  if (post) {
    // Bodies are capped: a request larger than any of ours ends unanswered
    // instead of being held in memory.
    if (ri->content_length > kMaxBody) return 1;
    const long long want = ri->content_length >= 0 ? ri->content_length : kMaxBody + 1;
    body.resize(static_cast<std::size_t>(want));
    std::size_t got = 0;
    while (got < body.size()) {
      int n = mg_read(conn, body.data() + got, body.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (ri->content_length >= 0 && got < static_cast<std::size_t>(ri->content_length)) return 1;
    if (got > static_cast<std::size_t>(kMaxBody)) return 1;
    body.resize(got);
  }

  const unsigned id = getNewConFd();
  if (id == 0) return 1;  // all slots busy: no answer
  FileDescript& fd = *SlotOf(id);

  auto* vars = new VarMap;
  if (ri->query_string != nullptr) appendAllNameVars(ri->query_string, *vars);
  if (post && !body.empty()) appendAllNameVars(body, *vars);
  unsigned kept = args.handler(this, id, args.user != nullptr ? args.user : m_defaultArg, vars);
  if (!(kept & 1)) delete vars;

  bool headersSent = false;
  std::vector<char> out;
  for (;;) {
    std::unique_lock<std::mutex> lock(fd.lock);
    if (fd.magic != (id & 0xFFFF) || !(fd.state & TFD_OCCUPIED)) return 1;
    if (m_bStop) {
      fd_reset(fd);
      BumpMagic(fd);
      return 1;
    }
    const std::uint32_t waiting = fd.buff_len - fd.free_len;
    if (!headersSent) {
      if (fd.content_type.empty()) {
        if (fd.state & TFD_FINISHED) {
          // Closed without headers: nothing at all goes out.
          fd_reset(fd);
          BumpMagic(fd);
          return 1;
        }
        fd.news.wait_for(lock, kIdleWait);
        continue;
      }
      const std::string date = HttpDate();
      char head[512];
      int n;
      if (fd.chunked) {
        n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 200 OK\r\nDate: %s\r\nLast-Modified: %s\r\n"
                          "Transfer-Encoding: chunked\r\nConnection: close\r\n"
                          "Cache-Control: no-cache\r\nContent-Type: %s\r\n\r\n",
                          date.c_str(), date.c_str(), fd.content_type.c_str());
      } else {
        int length = fd.content_len == 0 ? static_cast<int>(waiting) : static_cast<int>(fd.content_len);
        n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 200 OK\r\nDate: %s\r\nLast-Modified: %s\r\n"
                          "Connection: close\r\nCache-Control: no-cache\r\n"
                          "Content-Type: %s\r\nContent-Length: %d\r\n\r\n",
                          date.c_str(), date.c_str(), fd.content_type.c_str(), length);
      }
      lock.unlock();
      if (n < 0 || n >= static_cast<int>(sizeof head) ||
          !WriteAll(conn, head, static_cast<std::size_t>(n))) {
        putConFd(id, true);
        return 1;
      }
      headersSent = true;
      continue;
    }
    if (waiting == 0) {
      if (fd.state & TFD_FINISHED) {
        fd_reset(fd);  // drained: the slot is free, its number stays
        fd.state = 0;
        return 1;
      }
      fd.news.wait_for(lock, kIdleWait);
      continue;
    }
    const std::size_t take = std::min<std::size_t>(waiting, kOutChunk);
    out.assign(fd.buffer.get() + fd.head, fd.buffer.get() + fd.head + take);
    fd.head += static_cast<std::uint32_t>(take);
    fd.free_len += static_cast<std::uint32_t>(take);
    if (fd.free_len == fd.buff_len) fd.head = 0;
    lock.unlock();
    if (!WriteAll(conn, out.data(), out.size())) {
      putConFd(id, true);  // the peer is gone: the writer's next call fails
      return 1;
    }
  }
}

}  // namespace qeb::ads
