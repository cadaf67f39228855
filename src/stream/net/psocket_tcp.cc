/*
 * NetPeerTcp puts a nonblocking TCP socket behind the same peer interface as the UDP peer. A
 * listener registers itself with the NetWorkMng; accept_aux moves new connections into the
 * manager's pending list, checkFirstMsg reads and decrypts each pending socket's first message so
 * the manager can file it in its accept queue, and accept hands the socket out by application key.
 * Outgoing messages are encrypted into a stack buffer, and whatever a nonblocking send leaves
 * unwritten is kept in m_rest and written before anything else. Incoming bytes gather in m_recvBuf
 * until one whole message decrypts, and the held first message is what the first recvpacket
 * returns.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "stream/net/network_mng.h"
#include "stream/net/psocket.h"
#include "base/diag.h"

using qeb::net::DecryptStatus;
using qeb::net::kWorkBufferSize;

namespace {

// Zero-time poll: 1 ready, 0 not, -1 error (or no descriptor).
int PollNow(int fd, short events) {
  // A closed or never-opened socket (-1) reports an error instead of being passed to poll.
  if (fd < 0) return -1;
  pollfd p{fd, events, 0};
  int r;
  // poll is retried when a signal interrupts it, so a signal never reads as an error.
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (r == 0) return 0;
  // POLLNVAL means the descriptor is not open; any other returned event, hang-up and error
  // included, counts as ready so the following send or recv reports it.
  if (p.revents & POLLNVAL) return -1;
  return 1;
}

void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  // A failed F_GETFL leaves the descriptor as it was; the result of F_SETFL is not checked.
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Joins gathered pieces into one message.
bool JoinPieces(const ENetPlusBuffer* pieces, int count, std::vector<std::uint8_t>* out) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].dataLength;
  // The joined message must fit the work buffer that Encrypt writes into; a count of 0 or less
  // yields an empty message.
  if (total > static_cast<std::size_t>(kWorkBufferSize)) return false;
  out->clear();
  out->reserve(total);
  for (int i = 0; i < count; ++i) {
    const auto* p = static_cast<const std::uint8_t*>(pieces[i].data);
    out->insert(out->end(), p, p + pieces[i].dataLength);
  }
  return true;
}

}  // namespace

NetPeerTcp::NetPeerTcp() = default;

NetPeerTcp::NetPeerTcp(NetWorkMng* manager, int fd, std::int64_t acceptTime)
    : m_fd(fd), m_pMng(manager), m_acceptTime(acceptTime) {}

// The manager's listener slot is cleared only while it still points at this socket, so the manager
// keeps no pointer to a destroyed listener.
NetPeerTcp::~NetPeerTcp() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  releaseHeld();
  if (m_pMng && m_pMng->tcpListener() == this) m_pMng->setTcpListener(nullptr);
}

NetPeerTcp* NetPeerTcp::socket(NetWorkMng* manager, int domain, int type, int protocol) {
  m_pMng = manager;
  // Calling socket again replaces any earlier descriptor.
  if (m_fd >= 0) ::close(m_fd);
  // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
  m_fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (m_fd < 0) return nullptr;
  int one = 1;
  if (::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    ::close(m_fd);
    m_fd = -1;
    return nullptr;
  }
  SetNonBlocking(m_fd);
  return this;
}

int NetPeerTcp::bind(const sockaddr* address, socklen_t length) {
  if (::bind(m_fd, address, length) != 0) return -1;
  // A successful bind makes this socket the manager's TCP listener.
  if (m_pMng) m_pMng->setTcpListener(this);
  return 0;
}

int NetPeerTcp::listen(int backlog) { return ::listen(m_fd, backlog); }

NetPeerTcp* NetPeerTcp::accept(std::uint32_t appId, std::uint32_t instId, sockaddr* address,
                               socklen_t* length) {
  if (!m_pMng) return nullptr;
  // The socket comes from the manager's accept queue, which checkFirstMsg fills under the same
  // application and instance key; null when none waits.
  NetPeerTcp* s = m_pMng->acceptApp(NetAppKey(appId, instId), NET_ACCEPT_TCP);
  if (s && address && length) s->getpeername(address, length);
  return s;
}

int NetPeerTcp::connect(const sockaddr* address, socklen_t length, int) {
  // A nonblocking connect normally fails with EINPROGRESS; that counts as started, and
  // connect_state later tells success from failure.
  if (::connect(m_fd, address, length) == 0) return 0;
  return errno == EINPROGRESS ? 0 : -1;
}

int NetPeerTcp::connect_relay(const sockaddr*, socklen_t, const sockaddr*, socklen_t) {
  return -1;
}

int NetPeerTcp::close() {
  int r = 0;
  if (m_fd >= 0) r = ::close(m_fd);
  m_fd = -1;
  return r;
}

int NetPeerTcp::getpeername(sockaddr* address, socklen_t* length) {
  return ::getpeername(m_fd, address, length);
}

int NetPeerTcp::getsockname(sockaddr* address, socklen_t* length) {
  return ::getsockname(m_fd, address, length);
}

int NetPeerTcp::getlastexternalname(sockaddr*, socklen_t*) { return -1; }
int NetPeerTcp::getexternalname(sockaddr*, socklen_t*) { return -1; }
int NetPeerTcp::shutdown(int how) { return ::shutdown(m_fd, how); }
int NetPeerTcp::sendable() { return PollNow(m_fd, POLLOUT); }
int NetPeerTcp::readable() { return PollNow(m_fd, POLLIN); }

int NetPeerTcp::send(void* data, int length, int flags, int mode, const std::uint8_t* key) {
  std::uint8_t work[kWorkBufferSize];
  int n = qeb::net::Encrypt(static_cast<std::uint8_t*>(data), length, work, sizeof work, mode,
                            key);
  if (n < 0) return n;
  // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE; the
  // count returned is of encrypted bytes and may be short of n.
  ssize_t w = ::send(m_fd, work, static_cast<std::size_t>(n), flags | MSG_NOSIGNAL);
  return static_cast<int>(w);
}

int NetPeerTcp::writeRest() {
  // Sends m_rest from m_restSent on and empties it once all is out. Each call returns -1 whatever
  // it wrote, so the message passed to sendpacket is not encrypted or sent on that call.
  ssize_t w = ::send(m_fd, m_rest.data() + m_restSent, m_rest.size() - m_restSent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w > 0) m_restSent += static_cast<std::size_t>(w);
  if (m_restSent >= m_rest.size()) {
    m_rest.clear();
    m_restSent = 0;
  }
  return -1;
}

int NetPeerTcp::sendpacket(void* data, int length, int flags, int mode,
                           const std::uint8_t* key) {
  // 0 (not writable) or -1 (error) goes straight back to the caller.
  int w = sendable();
  if (w <= 0) return w;
  // A message only partly written goes out completely before any other,
  // so that two messages never interleave on the stream.
  if (!m_rest.empty()) return writeRest();
  std::uint8_t work[kWorkBufferSize];
  int n = qeb::net::Encrypt(static_cast<std::uint8_t*>(data), length, work, sizeof work, mode,
                            key);
  if (n < 0) return n;
  // MSG_DONTWAIT makes a full socket buffer give a short count instead of blocking.
  ssize_t sent = ::send(m_fd, work, static_cast<std::size_t>(n), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent <= 0) return -1;
  // Example: n = 300 and sent = 120 keep the last 180 bytes in m_rest for writeRest.
  if (sent < n) {
    m_rest.assign(work + sent, work + n);
    m_restSent = 0;
  }
  // Success reports the caller's plaintext length, not the encrypted size, even while part of it
  // still waits in m_rest.
  return length;
}

int NetPeerTcp::sendpacketHiPri(void* data, int length, int flags, int mode,
                                const std::uint8_t* key) {
  return sendpacket(data, length, flags, mode, key);
}

int NetPeerTcp::sendvector(const ENetPlusBuffer* pieces, int count, int flags, int mode,
                           const std::uint8_t* key) {
  std::vector<std::uint8_t> joined;
  // Pieces totalling more than the work buffer fail with NET_PEER_TOO_LARGE before any encryption.
  if (!JoinPieces(pieces, count, &joined)) return NET_PEER_TOO_LARGE;
  return sendpacket(joined.data(), static_cast<int>(joined.size()), flags, mode, key);
}

int NetPeerTcp::sendvectorHiPri(const ENetPlusBuffer* pieces, int count, int flags, int mode,
                                const std::uint8_t* key) {
  return sendvector(pieces, count, flags, mode, key);
}

bool NetPeerTcp::takeHeld(NetMessage* message, int* mode, int* result) {
  // The message stored by holdFirst is handed out once; false lets recvpacket read the stream
  // instead.
  if (!m_firstMsg) return false;
  *message = std::move(m_firstMsg);
  if (mode) *mode = m_firstMode;
  *result = m_firstLen;
  m_firstLen = 0;
  m_firstMode = 0;
  return true;
}

void NetPeerTcp::holdFirst(NetMessage message, int length, int mode) {
  m_firstMsg = std::move(message);
  m_firstLen = length;
  m_firstMode = mode;
}

void NetPeerTcp::releaseHeld() {
  m_firstMsg.reset();
  m_firstLen = 0;
}

int NetPeerTcp::fillBuffer() {
  if (!m_recvBuf) {
    // Allocated on first use and kept for the socket's lifetime.
    m_recvBuf.reset(new (std::nothrow) std::uint8_t[kWorkBufferSize]);
    if (!m_recvBuf) return NET_PEER_NO_MEMORY;
  }
  // A full buffer reads nothing until takeBuffered has consumed a message.
  if (m_recvLen >= kWorkBufferSize) return 0;
  if (PollNow(m_fd, POLLIN) <= 0) return 0;
  ssize_t r = ::recv(m_fd, m_recvBuf.get() + m_recvLen,
                     static_cast<std::size_t>(kWorkBufferSize - m_recvLen), MSG_DONTWAIT);
  if (r > 0) {
    m_recvLen += static_cast<int>(r);
    return 1;
  }
  // recv returning 0 means the peer closed the connection.
  if (r == 0) return NET_PEER_CLOSED;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return NET_PEER_READ_ERROR;
}

int NetPeerTcp::takeBuffered(NetMessage* message, const std::uint8_t* key, int* mode,
                             DecryptStatus* status) {
  *status = DecryptStatus::kIncomplete;
  // Two bytes or fewer never form a message here, so nothing is allocated for them.
  if (m_recvLen <= 2) return NET_PEER_NOT_YET;
  // Room for the longest message the buffered bytes can hold, rounded up
  // for a whole-message cipher.
  const int capacity = qeb::net::RoundUp16(m_recvLen);
  NetMessage out(new (std::nothrow) std::uint8_t[capacity]);
  if (!out) return NET_PEER_NO_MEMORY;
  qeb::net::DecryptResult r =
      qeb::net::DecryptEx(m_recvBuf.get(), m_recvLen, out.get(), capacity, key);
  *status = r.status;
  if (r.status != DecryptStatus::kOk) return NET_PEER_NOT_YET;
  // Unconsumed bytes move to the front: m_recvLen 100 with 60 consumed leaves 40 bytes at offset
  // 0.
  std::memmove(m_recvBuf.get(), m_recvBuf.get() + r.consumed,
               static_cast<std::size_t>(m_recvLen - r.consumed));
  m_recvLen -= r.consumed;
  // The first two bytes are read as a big-endian 16-bit value and written back in host byte order;
  // bytes 0x01 0x02 become the native layout of 0x0102.
  std::uint16_t host = static_cast<std::uint16_t>((out[0] << 8) | out[1]);
  std::memcpy(out.get(), &host, 2);
  if (mode) *mode = r.mode;
  *message = std::move(out);
  return r.length;
}

int NetPeerTcp::recvpacket(NetMessage* message, int, const std::uint8_t* key, int* mode) {
  int held = 0;
  if (takeHeld(message, mode, &held)) return held;
  DecryptStatus st;
  // A message already buffered is delivered before reading more, so that
  // messages which came just before the peer closed are not lost.
  int n = takeBuffered(message, key, mode, &st);
  if (n != NET_PEER_NOT_YET) return n;
  // Only when fillBuffer added bytes is a second decrypt attempted.
  int f = fillBuffer();
  if (f < 0) return f;
  if (f == 0) return NET_PEER_NOT_YET;
  return takeBuffered(message, key, mode, &st);
}

int NetPeerTcp::connect_last_state() { return -1; }

int NetPeerTcp::connect_state() {
  // A nonblocking connect completes when the socket becomes writable; SO_ERROR then tells whether
  // it succeeded.
  int w = PollNow(m_fd, POLLOUT);
  if (w <= 0) return w;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
  return 1;
}

int NetPeerTcp::gettype() { return NET_PEER_TYPE_TCP; }
std::uint32_t NetPeerTcp::getpeer() { return 0; }
int NetPeerTcp::getsockfd() { return m_fd; }
void NetPeerTcp::sleep(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }
void NetPeerTcp::usleep(int us) { ::usleep(static_cast<useconds_t>(us)); }
int NetPeerTcp::getmss() { return 1440; }
int NetPeerTcp::getsndbuf() { return 1440; }
void NetPeerTcp::dumpInfo(int) { qeb::diag::Out(" NetPeerTcp:dumpInfo"); }
void NetPeerTcp::setOutQueueId(int) {}

// Returns 1 to keep waiting, 0 once queued, -1 to drop, or a negative code from fillBuffer.
int NetPeerTcp::checkFirstMsg() {
  if (!m_pMng) return -1;
  int f = fillBuffer();
  if (f < 0) return f;
  // The key is fetched on every call, so one set after the connection arrived is used.
  std::vector<std::uint8_t> key = m_pMng->getCryptKey();
  NetMessage msg;
  int mode = 0;
  DecryptStatus st;
  int n = takeBuffered(&msg, key.empty() ? nullptr : key.data(), &mode, &st);
  if (n == NET_PEER_NO_MEMORY) return n;
  if (n < 0) {
    // Part of a message (or protected bytes before the key exists): wait
    // for the rest, within the manager's first-message limit. A full
    // buffer that still holds no whole message never will.
    if (st == DecryptStatus::kInvalid || m_recvLen >= kWorkBufferSize) return -1;
    return 1;
  }
  // The manager derives the application key from the decrypted message, which is held for the
  // first recvpacket.
  std::uint64_t appKey = m_pMng->getMessageAppInsId(msg.get(), n, mode);
  holdFirst(std::move(msg), n, mode);
  return m_pMng->putToAcceptQueue(this, appKey) == 0 ? 0 : -1;
}

int NetPeerTcp::accept_aux() {
  // Returns 0 in every case; an accept that fails is skipped.
  if (PollNow(m_fd, POLLIN) <= 0) return 0;
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  // accept4 sets nonblocking and close-on-exec in the same call.
  int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&from), &fromLength,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return 0;
  auto s = std::make_unique<NetPeerTcp>(m_pMng, fd, m_pMng->nowSeconds());
  // Only an IPv4 source is recorded in m_acceptedFrom.
  if (from.sin_family == AF_INET) s->m_acceptedFrom = from.sin_addr.s_addr;
  m_pMng->addPendingTcp(std::move(s));
  return 0;
}
