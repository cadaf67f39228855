/*
 * Collects small OS helpers for the streaming core: wall-clock and monotonic millisecond readings,
 * host name and address lookup, trace and log entry points, child processes, shared file mappings,
 * the first Ethernet hardware address, IPv4 socket names and hex decoding. Trace calls format into
 * a stack buffer and print through the diagnostics output, while the log calls format and drop the
 * text. No function keeps state between calls. QEB_MapFile fills a FileMem that QEB_UnMapFile
 * later releases, and QEB_CreateProcess yields the pid that the wait and kill helpers take.
 */
#include "stream/sys/sys_util.h"

#include "base/host_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>
#include "base/diag.h"

namespace {

// Unaffected by wall-clock changes. For example, 5 s and 250000000 ns give 5250.
std::uint64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Formats into a cleared buffer of the given size and throws the text away.
int formatAndDiscard(const char* fmt, va_list ap) {
  // The result is the length the whole text would need, even past 4095 characters, or negative on
  // a format error.
  char buf[4096];
  std::memset(buf, 0, sizeof buf);
  return std::vsnprintf(buf, sizeof buf, fmt, ap);
}

void formatAndPrint(const char* fmt, va_list ap) {
  // Text past 1023 characters is cut. Printing through "%s" keeps percent signs in the formatted
  // text from being read as directives.
  char buf[1024];
  std::memset(buf, 0, sizeof buf);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  qeb::diag::Out("%s", buf);
}

// Shared by getpeername and getsockname. Outputs are written only on success and stay in network
// byte order.
int sockAddress(int (*get)(int, sockaddr*, socklen_t*), int fd, std::uint32_t* address,
                std::uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (get(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  // A socket that is not IPv4, or a name shorter than a full sockaddr_in, yields -1.
  if (sa.sin_family != AF_INET || len < sizeof sa) return -1;
  if (address != nullptr) *address = sa.sin_addr.s_addr;
  if (port != nullptr) *port = sa.sin_port;
  return 0;
}

}  // namespace

std::uint32_t getSysTime() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // Widening to 64 bits before the multiply keeps the product exact until the final truncation.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(tv.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(tv.tv_usec) / 1000u);
}

namespace qeb::sys {

int ResolveIPv4List(const char* name, std::uint32_t* addresses, int capacity) {
  // The lookup is skipped for empty input, and capacity is passed to it as its limit.
  if (name == nullptr || name[0] == '\0' || addresses == nullptr || capacity < 1) return 0;
  // Given up, like every lookup, once the process is on its way out.
  const std::vector<std::uint32_t> found = qeb::LookupIPv4(name, static_cast<std::size_t>(capacity));
  std::copy(found.begin(), found.end(), addresses);
  return static_cast<int>(found.size());
}

// Walks the list in order and takes the first link-level Ethernet entry with a 6-byte, non-zero
// address. `out` must hold 6 bytes and is untouched on -1.
int MacAddressFromList(const ifaddrs* list, unsigned char* out) {
  static const unsigned char zero[6] = {};
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    if (ll->sll_hatype != ARPHRD_ETHER || ll->sll_halen != 6) continue;
    // Virtual interfaces without a hardware address report all zeros.
    if (std::memcmp(ll->sll_addr, zero, 6) == 0) continue;
    std::memcpy(out, ll->sll_addr, 6);
    return 0;
  }
  return -1;
}

std::uint32_t LocalNameProbeAddress() {
  // 192.0.2.1 (reserved for documentation, assigned to no host): any
  // address outside the local networks makes the kernel pick the outward
  // route, and connecting a datagram socket sends nothing.
  return htonl(0xC0000201u);
}

}  // namespace qeb::sys

int getips(std::uint32_t* addresses, int capacity) {
  char name[128];
  std::memset(name, 0, sizeof name);
  // Passing one byte less than the buffer leaves the last zero from memset, so a truncated name is
  // still terminated.
  if (gethostname(name, sizeof name - 1) != 0) return 0;
  return qeb::sys::ResolveIPv4List(name, addresses, capacity);
}

int _gethostaddr(const char* host, std::uint32_t* address) {
  // A null output fails before any lookup.
  if (address == nullptr) return 0;
  return qeb::HostToIPv4(host, address) ? 1 : 0;
}

void printtrace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  formatAndPrint(fmt, ap);
  va_end(ap);
}

// Behaves exactly like printtrace.
void dbgtrace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  formatAndPrint(fmt, ap);
  va_end(ap);
}

// These four do nothing, and their arguments are never formatted.
void nulltrace(const char*, ...) {}
void pipetrace(const char*, ...) {}
void InitLog() {}
void UnInitLog() {}

// Each generated function formats and discards, returning the would-be length.
#define QEB_DISCARDING_LOG(name)        \
  int name(const char* fmt, ...) {      \
    va_list ap;                         \
    va_start(ap, fmt);                  \
    int n = formatAndDiscard(fmt, ap);  \
    va_end(ap);                         \
    return n;                           \
  }
QEB_DISCARDING_LOG(EventLog)
QEB_DISCARDING_LOG(BlockLog)
QEB_DISCARDING_LOG(HookPeerLog)
QEB_DISCARDING_LOG(PlayLog)
QEB_DISCARDING_LOG(CacheLog)
QEB_DISCARDING_LOG(TvPlayerLog)
QEB_DISCARDING_LOG(TvCoreLog)
QEB_DISCARDING_LOG(TvShellLog)
#undef QEB_DISCARDING_LOG

long subtime(const struct timeval* a, const struct timeval* b) {
  // Computes b minus a, negative when b is earlier. Microseconds may go negative: a={1,900000},
  // b={2,100000} gives 1000 + (-800000)/1000 = 200.
  return static_cast<long>(b->tv_sec - a->tv_sec) * 1000 +
         static_cast<long>(b->tv_usec - a->tv_usec) / 1000;
}

std::uint32_t GetTicks() { return static_cast<std::uint32_t>(monotonicMs()); }
std::uint32_t QEB_GetTicks() { return GetTicks(); }

void QEB_Sleep(unsigned int ms) {
  // The request is split into seconds and nanoseconds, so 2500 ms becomes 2 s and 500000000 ns. On
  // EINTR, nanosleep writes the time left into ts, so the loop sleeps only the rest.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::uint64_t QEB_SystemTime() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<std::uint64_t>(tv.tv_sec) * 1000u +
         static_cast<std::uint64_t>(tv.tv_usec) / 1000u;
}

pid_t QEB_CreateProcess(const char* file, char* const* arguments) {
  if (file == nullptr) return -1;
  // The argument list is built before fork: the child of a threaded
  // process may only make async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(file));
  if (arguments != nullptr) {
    // argv holds at most 101 slots: file, up to 99 arguments and the null terminator.
    for (int i = 0; i < 99 && arguments[i] != nullptr; ++i) argv.push_back(arguments[i]);
  }
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(file, argv.data());
    // _exit rather than exit, so the child neither runs the parent's atexit handlers nor flushes
    // copied stdio buffers.
    _exit(0);
  }
  return pid;
}

int QEB_WaitUntilProcExit(pid_t pid) {
  int status = 0;
  // Retries while interrupted. The status is collected but not returned.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

void QEB_KillPorc(pid_t pid) {
  // kill with 0 or a negative pid would signal process groups or every permitted process, such as
  // -1 from a failed fork.
  if (pid > 0) kill(pid, SIGKILL);
}

int QEB_MapFile(const char* path, FileMem* mapping) {
  if (path == nullptr || mapping == nullptr) return -1;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Empty files are refused because mmap cannot map zero bytes.
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return -2;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);  // the mapping keeps the file
  if (p == MAP_FAILED) return -2;
  mapping->size = size;
  mapping->address = p;
  qeb::diag::Out("QEB_MapFile - size %zu address %p\n", size, p);
  return 0;
}

int QEB_UnMapFile(FileMem* mapping) {
  // Repeat calls do nothing once the address is cleared.
  if (mapping != nullptr && mapping->address != nullptr) {
    munmap(mapping->address, mapping->size);
    mapping->address = nullptr;
    mapping->size = 0;
  }
  return 0;
}

int GetMacAddress(unsigned char* out) {
  if (out == nullptr) return -1;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int r = qeb::sys::MacAddressFromList(list, out);
  // The list is freed only after the address has been copied out of it.
  freeifaddrs(list);
  return r;
}

int CanConnectToInternet() { return 1; }

int qeb_is_private_ip(std::uint32_t address) {
  std::uint32_t a = ntohl(address);
  if ((a & 0xFF000000u) == 0x0A000000u) return 1;  // 10/8
  if ((a & 0xFFF00000u) == 0xAC100000u) return 1;  // 172.16/12
  if ((a & 0xFFFF0000u) == 0xC0A80000u) return 1;  // 192.168/16
  if ((a & 0xFFFF0000u) == 0xA9FE0000u) return 1;  // 169.254/16
  return 0;
}

int qeb_peername(int fd, std::uint32_t* address, std::uint16_t* port) {
  return sockAddress(getpeername, fd, address, port);
}

int qeb_getsockname(int fd, std::uint32_t* address, std::uint16_t* port) {
  return sockAddress(getsockname, fd, address, port);
}

int qeb_localname(std::uint32_t* address, std::uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = qeb::sys::LocalNameProbeAddress();
  to.sin_port = htons(qeb::sys::kLocalNameProbePort);
  int r = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // The connect only fixes the route. The name read afterwards is the kernel-chosen local address
  // and an ephemeral port, and the socket is closed on every path.
  if (r == 0) r = qeb_getsockname(fd, address, port);
  close(fd);
  return r;
}

int hex2num(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int hex2byte(const char* text) {
  // The second character is not read when the first is not a hex digit. For example, "a7" gives
  // (10 << 4) | 7 = 167.
  int hi = hex2num(text[0]);
  if (hi < 0) return -1;
  int lo = hex2num(text[1]);
  if (lo < 0) return -1;
  return (hi << 4) | lo;
}

int hex2bin(const char* text, std::uint8_t* out, std::size_t n) {
  // `text` must hold 2n characters. With n of 0, nothing is written and 0 is returned.
  for (std::size_t i = 0; i < n; ++i) {
    int b = hex2byte(text + 2 * i);
    if (b < 0) return -1;
    out[i] = static_cast<std::uint8_t>(b);
  }
  return 0;
}
