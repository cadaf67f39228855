#include "ads/httpd/tiny_httpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/diag.h"
#include "base/settings.h"

namespace qeb::ads {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often the poll thread looks around when nothing happens.
constexpr auto kIdlePoll = 1000ms;
// After the process ran out of descriptors, accepting waits this long.
constexpr auto kAcceptPause = 100ms;
// The kernel's share of a reply: a small send buffer keeps what a client
// that does not read can hold on to small as well.
constexpr int kSendBuffer = 128 * 1024;
// Connections taken per wake-up, so a flood of new ones cannot starve the
// ones already open.
constexpr int kAcceptBurst = 64;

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

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Bytes the kernel still holds for the client (sent but not acknowledged,
// or not sent yet); -1 when it cannot tell.
long OutQueue(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Takes what a closing connection still has to read (so closing does not
// reset it) and closes it; the kernel sends what is queued before its FIN.
void CloseSocket(int fd) {
  char sink[4096];
  for (int i = 0; i < 16 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace

struct CTinyHttpd::Connection {
  enum class Phase { kRequest, kReply, kAnswer };
  int fd = -1;
  Phase phase = Phase::kRequest;
  Clock::time_point accepted;
  Clock::time_point deadline;  // the request must be complete by then
  bool eof = false;            // the client has sent all it will send
  std::string in;              // request bytes so far
  unsigned id = 0;             // the slot, while replying
  bool headersSent = false;
  std::string out;  // headers, or a whole fixed answer
  std::size_t outSent = 0;
  bool blocked = false;  // the last send found the socket full
  Clock::time_point blockedSince;  // or since the client last took bytes
  long outQueue = -1;              // the kernel's unsent bytes then
};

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

bool CTinyHttpd::ParseHead(std::string_view head, RequestHead& out) {
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) return false;
  if (out.method.empty() || out.target.empty()) return false;
  bool haveLength = false;
  bool haveHost = false;
  while (eol != std::string_view::npos) {
    std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view field = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (field.empty()) continue;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0 || field[0] == ' ' || field[0] == '\t') return false;
    std::string_view name = field.substr(0, colon);
    std::string_view value = Trim(field.substr(colon + 1));
    if (EqualsNoCase(name, "host")) {
      if (haveHost) return false;  // two hosts: which one is meant?
      haveHost = true;
      out.host = value;
    } else if (EqualsNoCase(name, "origin")) {
      out.origin = value;
    } else if (EqualsNoCase(name, "sec-fetch-site")) {
      out.fetchSite = value;
    } else if (EqualsNoCase(name, "transfer-encoding")) {
      return false;
    } else if (EqualsNoCase(name, "content-length")) {
      if (value.empty() || value.size() > 12 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
      long long n = std::stoll(std::string(value));
      if (haveLength && n != out.contentLength) return false;
      haveLength = true;
      out.contentLength = n;
    }
  }
  return true;
}

bool CTinyHttpd::RequestAllowed(std::string_view host, std::string_view origin, std::string_view fetchSite,
                                std::uint16_t port) {
  std::string suffix = std::to_string(port);
  suffix.insert(suffix.begin(), ':');
  auto ours = [&](std::string_view hostPort) {
    if (hostPort.size() <= suffix.size() || hostPort.substr(hostPort.size() - suffix.size()) != suffix) return false;
    std::string_view name = hostPort.substr(0, hostPort.size() - suffix.size());
    return name == "127.0.0.1" || EqualsNoCase(name, "localhost");
  };
  if (!ours(host)) return false;
  if (!origin.empty()) {
    constexpr std::string_view kScheme = "http://";
    if (origin.substr(0, kScheme.size()) != kScheme || !ours(origin.substr(kScheme.size()))) return false;
  }
  // Browsers say where a request comes from; the ad views' own loads are
  // "none" (loaded by the program) and their pages' requests "same-origin".
  if (!fetchSite.empty() && !EqualsNoCase(fetchSite, "same-origin") && !EqualsNoCase(fetchSite, "none")) return false;
  return true;
}

CTinyHttpd::CTinyHttpd() {
  const long ms = qeb::settings::GetInt("adserver", "reply_stall_ms", static_cast<long>(kStallTimeout.count()));
  if (ms > 0) m_stallTimeout = std::chrono::milliseconds(ms);
}

CTinyHttpd::~CTinyHttpd() {
  // The poll thread closes every connection; it must be gone before the
  // slots it serves are freed.
  stop();
  for (auto& c : m_conns) {
    if (c->fd >= 0) close(c->fd);
  }
  m_conns.clear();
  if (m_listenFd >= 0) close(m_listenFd);
  if (m_wakeFd >= 0) close(m_wakeFd);
  m_lstArgs.clear();
}

void CTinyHttpd::stop() {
  m_bStop = true;
  Wake();
  if (m_thread.joinable()) m_thread.join();
}

void CTinyHttpd::Wake() {
  if (m_wakeFd < 0) return;
  std::uint64_t one = 1;
  ssize_t n = write(m_wakeFd, &one, sizeof one);
  (void)n;  // a full counter means a wake-up is pending anyway
}

int CTinyHttpd::init(std::uint16_t port, const char* documentRoot, const PlugInData* table, void* defaultArg) {
  if (documentRoot == nullptr) return -3;
  if (m_listenFd >= 0) return -1;
  if (m_wakeFd < 0) {
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
    close(fd);
    return -2;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  m_listenFd = fd;
  m_nPort = ntohs(a.sin_port);
  m_defaultArg = defaultArg;
  for (const PlugInData* e = table; e != nullptr && e->path != nullptr; ++e) {
    auto args = std::make_unique<HttpPlugArgs>();
    args->owner = this;
    args->user = e->arg;
    args->handler = e->handler;
    args->path = e->path;
    m_lstArgs.push_back(std::move(args));
  }
  return 0;
}

int CTinyHttpd::run() {
  if (m_listenFd < 0) return -1;
  m_bStop = false;
  try {
    m_thread = std::thread([this] { doThread(); });
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

void CTinyHttpd::BumpMagic(FileDescript& fd) {
  ++fd.magic;
  if (fd.magic == 0) fd.magic = 1;
}

bool CTinyHttpd::fd_reset(FileDescript& fd) {
  const bool waiting = fd.wantRoom;
  fd.wantRoom = false;
  fd.roomFor = 0;
  std::vector<char>().swap(fd.buffer);
  fd.free_len = fd.buff_len;
  fd.head = 0;
  fd.content_type.clear();
  fd.state = 0;
  fd.content_len = 0;
  fd.chunked = false;
  return waiting;
}

bool CTinyHttpd::HasRoom(const FileDescript& fd, long long len) {
  // At least 30 bytes always stay free (room for chunk framing and the
  // last chunk); a 2 MiB - 30 body therefore never fits.
  if (static_cast<long long>(fd.free_len) <= len + 30) return false;
  // Back-pressure: more waits only while the client keeps taking it.
  const std::uint32_t waiting = fd.buff_len - fd.free_len;
  return waiting == 0 || static_cast<long long>(waiting) + len + 30 <= kWindow;
}

void CTinyHttpd::NotifyRoom(unsigned connId) {
  if (m_roomHandler) m_roomHandler(connId);
}

CTinyHttpd::FileDescript* CTinyHttpd::SlotOf(unsigned connId) {
  unsigned index = connId >> 16;
  assert(index < THTTPD_MAX_FD);
  if (index >= THTTPD_MAX_FD) return nullptr;
  return &m_aoFds[index];
}

unsigned CTinyHttpd::getNewConFd() {
  for (unsigned i = 0; i < THTTPD_MAX_FD; ++i) {
    unsigned index = (m_nNextFd + i) % THTTPD_MAX_FD;
    FileDescript& fd = m_aoFds[index];
    std::lock_guard<std::mutex> lock(fd.lock);
    if (fd.state & TFD_OCCUPIED) continue;
    BumpMagic(fd);
    fd_reset(fd);
    fd.state = TFD_OCCUPIED;
    m_nNextFd = (index + 1) % THTTPD_MAX_FD;
    return index * 65536u + fd.magic;
  }
  return 0;
}

bool CTinyHttpd::putConFd(unsigned connId, bool bumpMagic) {
  FileDescript* fd = SlotOf(connId);
  if (fd == nullptr) return false;
  std::lock_guard<std::mutex> lock(fd->lock);
  if (fd->magic != (connId & 0xFFFF)) return false;
  const bool waiting = fd_reset(*fd);
  if (bumpMagic) BumpMagic(*fd);
  return waiting;
}

void CTinyHttpd::Append(FileDescript& fd, const char* data, std::size_t len) {
  const std::uint32_t waiting = fd.buff_len - fd.free_len;
  if (fd.head + waiting + len > fd.buffer.size()) {
    if (waiting > 0 && fd.head > 0) std::memmove(fd.buffer.data(), fd.buffer.data() + fd.head, waiting);
    fd.head = 0;
    if (waiting + len > fd.buffer.size()) fd.buffer.resize(waiting + len);
  }
  std::memcpy(fd.buffer.data() + fd.head + waiting, data, len);
  fd.free_len -= static_cast<std::uint32_t>(len);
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
  Wake();
  return 0;
}

int CTinyHttpd::writeData(unsigned connId, const void* data, int len) {
  FileDescript* fd = SlotOf(connId);
  if (fd == nullptr || (connId & 0xFFFF) == 0) return -1;
  {
    std::lock_guard<std::mutex> lock(fd->lock);
    if (fd->magic != (connId & 0xFFFF)) return -1;
    if (len > 0 && !HasRoom(*fd, len)) {
      // The poll thread calls the room handler once the client has taken
      // enough, or the reply has ended.
      fd->wantRoom = true;
      fd->roomFor = static_cast<std::uint32_t>(len);
      return 0;
    }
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
  Wake();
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
  Wake();
  return 0;
}

void CTinyHttpd::doThread() {
  m_bThreadRunning = 1;
  std::vector<pollfd> fds;
  while (!m_bStop) {
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = now + kIdlePoll;
    fds.clear();
    fds.push_back({m_wakeFd, POLLIN, 0});
    const bool accepting = now >= m_acceptPausedUntil;
    fds.push_back({accepting ? m_listenFd : -1, POLLIN, 0});
    if (!accepting) wake = std::min(wake, m_acceptPausedUntil);
    for (auto& c : m_conns) {
      short events = 0;
      if (c->phase == Connection::Phase::kRequest) {
        events = POLLIN;
        wake = std::min(wake, c->deadline);
      } else if (c->blocked) {
        events = POLLOUT;
        wake = std::min(wake, c->blockedSince + m_stallTimeout);
      }
      // A reply waiting for the application is not polled: a client that
      // left is found when its answer is sent.
      fds.push_back({events != 0 ? c->fd : -1, events, 0});
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    int n = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, ms)));
    if (n < 0 && errno != EINTR) {
      qeb::diag::Out("CTinyHttpd - poll failed: %s\n", std::strerror(errno));
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (m_bStop) break;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      ssize_t r = read(m_wakeFd, &count, sizeof count);
      (void)r;
    }
    // Connections accepted below are appended and are not in `fds` yet.
    const std::size_t polled = m_conns.size();
    for (std::size_t i = 0; i < polled; ++i) {
      Connection& c = *m_conns[i];
      const short revents = fds[i + 2].revents;
      if (revents == 0 || c.fd < 0) continue;
      if (c.phase == Connection::Phase::kRequest) {
        ReadRequest(c);
      } else {
        c.blocked = false;  // writable, or an error the next send reports
      }
    }
    if (fds[1].revents != 0) AcceptAll();
    const Clock::time_point after = Clock::now();
    for (auto& c : m_conns) {
      if (c->fd < 0) continue;
      if (c->phase == Connection::Phase::kRequest) {
        if (after >= c->deadline) Drop(*c);  // too slow: cut off
      } else if (!c->blocked) {
        Pump(*c);
      } else if (after >= c->blockedSince + m_stallTimeout) {
        CheckStall(*c, after);
      }
    }
    m_conns.erase(std::remove_if(m_conns.begin(), m_conns.end(), [](const auto& c) { return c->fd < 0; }),
                  m_conns.end());
  }
  for (auto& c : m_conns) Drop(*c, true);
  m_conns.clear();
  m_bThreadRunning = 0;
}

void CTinyHttpd::AcceptAll() {
  for (int i = 0; i < kAcceptBurst; ++i) {
    int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the oldest unfinished request makes room,
        // or accepting rests a moment instead of spinning.
        if (!DropOldestRequest()) m_acceptPausedUntil = Clock::now() + kAcceptPause;
      }
      return;
    }
    std::size_t open = 0;
    for (const auto& c : m_conns) open += c->fd >= 0 ? 1 : 0;
    if (open >= kMaxConnections && !DropOldestRequest()) {
      close(fd);
      continue;
    }
    int sndbuf = kSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->accepted = Clock::now();
    c->deadline = c->accepted + m_requestTimeout;
    m_conns.push_back(std::move(c));
    // Most requests are there at once: read without waiting for a poll.
    ReadRequest(*m_conns.back());
  }
}

bool CTinyHttpd::DropOldestRequest() {
  Connection* oldest = nullptr;
  for (auto& c : m_conns) {
    if (c->fd < 0 || c->phase != Connection::Phase::kRequest) continue;
    if (oldest == nullptr || c->accepted < oldest->accepted) oldest = c.get();
  }
  if (oldest == nullptr) return false;
  Drop(*oldest);
  return true;
}

bool CTinyHttpd::EvictStalled() {
  Connection* longest = nullptr;
  for (auto& c : m_conns) {
    if (c->fd < 0 || c->phase != Connection::Phase::kReply || !c->blocked) continue;
    if (longest == nullptr || c->blockedSince < longest->blockedSince) longest = c.get();
  }
  if (longest == nullptr) return false;
  Drop(*longest, true);
  return true;
}

void CTinyHttpd::CheckStall(Connection& c, Clock::time_point now) {
  const long queued = OutQueue(c.fd);
  if (queued >= 0 && c.outQueue >= 0 && queued < c.outQueue) {
    // Slow, but reading: the kernel has handed bytes over since.
    c.blockedSince = now;
    c.outQueue = queued;
    return;
  }
  qeb::diag::Out("CTinyHttpd - a client took nothing for %lld ms: closed\n",
                 static_cast<long long>(m_stallTimeout.count()));
  Drop(c, true);
}

void CTinyHttpd::Drop(Connection& c, bool abortive) {
  if (c.fd < 0) return;
  // The writer's next call fails; one waiting for room is told now.
  if (c.phase == Connection::Phase::kReply && c.id != 0 && putConFd(c.id, true)) NotifyRoom(c.id);
  c.id = 0;
  if (abortive) {
    // Reset at once: what a client did not read is not kept for it.
    linger lg{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(c.fd);
  } else {
    CloseSocket(c.fd);
  }
  c.fd = -1;
}

void CTinyHttpd::ReadRequest(Connection& c) {
  char buf[16 * 1024];
  const std::size_t limit = kMaxHead + static_cast<std::size_t>(kMaxBody);
  while (!c.eof) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<std::size_t>(n));
      if (c.in.size() > limit) {
        Drop(c);
        return;
      }
      continue;
    }
    if (n == 0) {
      c.eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    Drop(c);
    return;
  }
  Dispatch(c);
}

void CTinyHttpd::Dispatch(Connection& c) {
  const std::size_t headEnd = c.in.find("\r\n\r\n");
  if (headEnd == std::string::npos || headEnd + 4 > kMaxHead) {
    if (c.eof || c.in.size() > kMaxHead) Drop(c);
    return;
  }
  RequestHead head;
  if (!ParseHead(std::string_view(c.in).substr(0, headEnd), head)) {
    Drop(c);
    return;
  }
  if (!RequestAllowed(head.host, head.origin, head.fetchSite, m_nPort)) {
    Answer(c, "403 Forbidden");
    return;
  }
  const std::string_view target = head.target;
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const HttpPlugArgs* args = nullptr;
  for (const auto& a : m_lstArgs) {
    if (a->path == path) args = a.get();
  }
  if (args == nullptr) {
    Answer(c, "404 Not Found");
    return;
  }
  // Any other method ends the connection without an answer.
  const bool post = head.method == "POST";
  if (!post && head.method != "GET") {
    Drop(c);
    return;
  }
  std::string_view body;
  if (post) {
    // Bodies are capped: a request larger than any of ours ends unanswered.
    if (head.contentLength > kMaxBody) {
      Drop(c);
      return;
    }
    const std::size_t need = headEnd + 4 + static_cast<std::size_t>(head.contentLength);
    if (c.in.size() < need) {
      if (c.eof) Drop(c);
      return;  // the rest of the body is still to come
    }
    body = std::string_view(c.in).substr(headEnd + 4, static_cast<std::size_t>(head.contentLength));
  }

  unsigned id = getNewConFd();
  // Every slot taken: the reply whose client stopped reading the longest
  // gives its slot up.
  if (id == 0 && EvictStalled()) id = getNewConFd();
  if (id == 0) {
    Drop(c);  // no slot: no answer
    return;
  }
  c.phase = Connection::Phase::kReply;
  c.id = id;

  auto* vars = new VarMap;
  if (q != std::string_view::npos) appendAllNameVars(target.substr(q + 1), *vars);
  if (!body.empty()) appendAllNameVars(body, *vars);
  std::string().swap(c.in);  // `target` and `body` point into it: not before here
  unsigned kept = args->handler(this, id, args->user != nullptr ? args->user : m_defaultArg, vars);
  if (!(kept & 1)) delete vars;
}

void CTinyHttpd::Answer(Connection& c, const char* status) {
  const char* text = std::strchr(status, ' ') + 1;
  char reply[256];
  int n = std::snprintf(reply, sizeof reply,
                        "HTTP/1.1 %s\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n\r\n%s",
                        status, std::strlen(text), text);
  c.phase = Connection::Phase::kAnswer;
  c.out.assign(reply, static_cast<std::size_t>(n));
  c.outSent = 0;
  std::string().swap(c.in);
  Pump(c);
}

void CTinyHttpd::Pump(Connection& c) {
  // Sends what it can without blocking; false when the socket is full
  // (blocked) or failed (dropped).
  auto sendSome = [&](const char* data, std::size_t len, std::size_t& sent) {
    while (sent < len) {
      ssize_t n = send(c.fd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        c.blocked = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!c.blocked) {
          c.blockedSince = Clock::now();
          c.outQueue = OutQueue(c.fd);
        }
        c.blocked = true;
        return false;
      }
      return false;  // failed: the caller drops the connection
    }
    return true;
  };

  if (c.phase == Connection::Phase::kAnswer) {
    if (!sendSome(c.out.data(), c.out.size(), c.outSent)) {
      if (!c.blocked) Drop(c, true);
      return;
    }
    CloseSocket(c.fd);
    c.fd = -1;
    return;
  }

  // Declared before the lock, so the writer is told after it is released.
  struct RoomNotice {
    CTinyHttpd* self;
    unsigned id = 0;
    ~RoomNotice() {
      if (id != 0) self->NotifyRoom(id);
    }
  } notice{this};
  const unsigned id = c.id;
  FileDescript& fd = *SlotOf(c.id);
  std::unique_lock<std::mutex> lock(fd.lock);
  if (fd.magic != (c.id & 0xFFFF) || !(fd.state & TFD_OCCUPIED)) {
    lock.unlock();
    c.id = 0;  // not ours any more
    Drop(c);
    return;
  }
  if (!c.headersSent) {
    if (fd.content_type.empty()) {
      if (fd.state & TFD_FINISHED) {
        // Closed without headers: nothing at all goes out.
        if (fd_reset(fd)) notice.id = id;
        BumpMagic(fd);
        lock.unlock();
        c.id = 0;
        Drop(c);
      }
      return;  // the application has not answered yet
    }
    const std::uint32_t waiting = fd.buff_len - fd.free_len;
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
    if (n < 0 || n >= static_cast<int>(sizeof head)) {
      lock.unlock();
      Drop(c);
      return;
    }
    c.out.assign(head, static_cast<std::size_t>(n));
    c.outSent = 0;
    c.headersSent = true;
  }
  bool ok = true;
  if (c.outSent < c.out.size()) ok = sendSome(c.out.data(), c.out.size(), c.outSent);
  if (ok && c.outSent == c.out.size() && !c.out.empty()) std::string().swap(c.out);
  while (ok && c.out.empty()) {
    const std::uint32_t waiting = fd.buff_len - fd.free_len;
    if (waiting == 0) break;
    std::size_t sent = 0;
    ok = sendSome(fd.buffer.data() + fd.head, waiting, sent);
    fd.head += static_cast<std::uint32_t>(sent);
    fd.free_len += static_cast<std::uint32_t>(sent);
    if (fd.free_len == fd.buff_len) fd.head = 0;
  }
  if (fd.wantRoom && HasRoom(fd, fd.roomFor)) {
    fd.wantRoom = false;
    notice.id = id;
  }
  if (!ok) {
    if (c.blocked) return;  // the socket is full: wait for POLLOUT
    lock.unlock();
    Drop(c, true);  // the peer is gone: the writer's next call fails
    return;
  }
  if (c.out.empty() && fd.free_len == fd.buff_len && (fd.state & TFD_FINISHED)) {
    if (fd_reset(fd)) notice.id = id;  // drained: the slot is free, its number stays
    lock.unlock();
    c.id = 0;
    CloseSocket(c.fd);
    c.fd = -1;
  }
}

}  // namespace qeb::ads
