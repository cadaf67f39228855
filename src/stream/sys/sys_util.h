// OS, time and log utilities of the streaming core: wall-clock
// milliseconds, the host's own IPv4 addresses, host text to address, and a
// few process, file and socket helpers.
//
// Every function reports failure by its result and keeps no state between
// calls. Addresses and ports are in network byte order throughout.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct ifaddrs;

#define QEB_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

// Milliseconds since the epoch from the wall clock, truncated to 32 bits.
// It wraps about every 49.7 days: only take differences of two readings in
// unsigned 32-bit arithmetic. This is not the synchronised clock.
std::uint32_t getSysTime();

// Fills `addresses` with the IPv4 addresses the host's own name resolves
// to, in the order the resolver lists them, at most `capacity` of them.
// Returns how many were written; 0 when the name cannot be read, the
// lookup fails or capacity is below 1.
int getips(std::uint32_t* addresses, int capacity);

// Turns a host text (dotted address or name) into one IPv4 address.
// Returns 1 on success; 0 on failure, leaving *address unchanged.
int _gethostaddr(const char* host, std::uint32_t* address);

// Trace and log entry points. Logging is off in this build: the trace
// functions print, the log functions format and discard.
void printtrace(const char* fmt, ...) QEB_PRINTF_LIKE(1, 2);
void dbgtrace(const char* fmt, ...) QEB_PRINTF_LIKE(1, 2);
void nulltrace(const char* fmt, ...) QEB_PRINTF_LIKE(1, 2);
void pipetrace(const char* fmt, ...) QEB_PRINTF_LIKE(1, 2);
void InitLog();
void UnInitLog();
int EventLog(const char* fmt, ...) QEB_PRINTF_LIKE(1, 2);
int BlockLog(const char* fmt, ...) QEB_PRINTF_LIKE(1, 2);
int HookPeerLog(const char* fmt, ...) QEB_PRINTF_LIKE(1, 2);
int PlayLog(const char* fmt, ...) QEB_PRINTF_LIKE(1, 2);
int CacheLog(const char* fmt, ...) QEB_PRINTF_LIKE(1, 2);
int TvPlayerLog(const char* fmt, ...) QEB_PRINTF_LIKE(1, 2);
int TvCoreLog(const char* fmt, ...) QEB_PRINTF_LIKE(1, 2);
int TvShellLog(const char* fmt, ...) QEB_PRINTF_LIKE(1, 2);

// Milliseconds from a to b.
long subtime(const struct timeval* a, const struct timeval* b);

// Milliseconds of the monotonic clock, truncated to 32 bits.
std::uint32_t GetTicks();
std::uint32_t QEB_GetTicks();

void QEB_Sleep(unsigned int ms);

// Milliseconds since the epoch from the wall clock.
std::uint64_t QEB_SystemTime();

// Starts `file` (found through PATH) with argv = file, then at most 99
// entries of the null-terminated `arguments` list (may be null). The child
// exits with 0 when the program cannot be started. Returns the child's
// process id, or -1 when fork fails.
pid_t QEB_CreateProcess(const char* file, char* const* arguments);
int QEB_WaitUntilProcExit(pid_t pid);
void QEB_KillPorc(pid_t pid);

struct FileMem {
  std::size_t size = 0;
  void* address = nullptr;
};
// Maps the whole file shared and read-write. 0 success, -1 open failed,
// -2 map failed (an empty file cannot be mapped).
int QEB_MapFile(const char* path, FileMem* mapping);
int QEB_UnMapFile(FileMem* mapping);

// Copies the 6-byte hardware address of the first Ethernet link-level
// interface into `out`. 0 found, -1 none or interface list unavailable.
int GetMacAddress(unsigned char* out);

int CanConnectToInternet();

// 1 for 10/8, 172.16/12, 192.168/16 and 169.254/16, else 0.
int qeb_is_private_ip(std::uint32_t address);

// Remote or local address and port of a socket; each output may be null.
// 0 or -1.
int qeb_peername(int fd, std::uint32_t* address, std::uint16_t* port);
int qeb_getsockname(int fd, std::uint32_t* address, std::uint16_t* port);

// The local address and port that route outward: a datagram socket is
// connected to a fixed public address (nothing is sent) and its local name
// read. Returns the last socket call's result (0, or -1).
int qeb_localname(std::uint32_t* address, std::uint16_t* port);

int hex2num(char c);
int hex2byte(const char* text);
// n bytes from 2n hex digits; -1 at the first bad digit (bytes before it
// are already written), else 0.
int hex2bin(const char* text, std::uint8_t* out, std::size_t n);

namespace qeb::sys {

// The interface-list half of GetMacAddress, apart so tests can hand in a
// list of their own.
int MacAddressFromList(const ifaddrs* list, unsigned char* out);

// The lookup half of getips: resolves `name` and copies its IPv4 addresses.
int ResolveIPv4List(const char* name, std::uint32_t* addresses, int capacity);

// Where qeb_localname points its datagram socket (network byte order).
std::uint32_t LocalNameProbeAddress();
constexpr std::uint16_t kLocalNameProbePort = 30629;

}  // namespace qeb::sys
