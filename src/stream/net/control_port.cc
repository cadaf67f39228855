/*
 * Keeps one process-wide loopback listening socket for the play port, guarded by
 * g_controlPortMutex. open_control_port searches for a free port and records port and descriptor
 * in g_oControlPort. The getters read that record, and close_control_port or the static cleaner at
 * exit closes it. SetControlPortRandom swaps the source of the search's random start.
 */
#include "stream/net/control_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

struct ControlPort {
  bool open = false;
  std::uint16_t port = 0;
  int socket = -1;
};

ControlPort g_oControlPort;
std::mutex g_controlPortMutex;
int (*g_random)() = nullptr;

// A listening TCP socket on 127.0.0.1:port, or -1.
int ListenOn(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The backlog is 10. On failure the socket is closed, so each failed try releases its
  // descriptor.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 10) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

struct ControlPortCleaner {
  // Runs at static destruction. It locks g_controlPortMutex, which is defined earlier in this file
  // and therefore destroyed after this object.
  ~ControlPortCleaner() { close_control_port(); }
} g_controlPortCleaner;

}  // namespace

namespace qeb::net {
void SetControlPortRandom(int (*random)()) {
  std::lock_guard<std::mutex> lock(g_controlPortMutex);
  g_random = random;
}
}  // namespace qeb::net

int open_control_port(std::uint16_t port) {
  std::lock_guard<std::mutex> lock(g_controlPortMutex);
  // An open port is kept even when a different port is asked for.
  if (g_oControlPort.open) return 0;
  int (*random)() = g_random;
  if (random == nullptr) {
    // The C generator is reseeded with the time on each open that uses it.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    random = std::rand;
  }
  int s = -1;
  std::uint16_t found = 0;
  if (port != 0) {
    s = ListenOn(port);
    if (s < 0) return -513;
    found = port;
  } else {
    static constexpr std::uint16_t kFixed[] = {8901, 8903, 8905, 8907, 28901, 28903, 28905, 28907};
    for (std::uint16_t p : kFixed) {
      s = ListenOn(p);
      if (s >= 0) {
        found = p;
        break;
      }
    }
    if (s < 0) {
      // Example: random() = 123456 gives 8901 + 3456 = 12357. The scan then runs up to 65535 and
      // does not wrap round to lower ports.
      unsigned start = 8901u + static_cast<unsigned>(random()) % 10000u;
      for (unsigned p = start; p <= 65535u; ++p) {
        s = ListenOn(static_cast<std::uint16_t>(p));
        if (s >= 0) {
          found = static_cast<std::uint16_t>(p);
          break;
        }
      }
    }
    if (s < 0) return -515;
  }
  g_oControlPort.open = true;
  g_oControlPort.port = found;
  g_oControlPort.socket = s;
  return 0;
}

void close_control_port() {
  std::lock_guard<std::mutex> lock(g_controlPortMutex);
  if (!g_oControlPort.open) return;
  ::close(g_oControlPort.socket);
  g_oControlPort = ControlPort{};
}

std::uint16_t get_control_port() {
  std::lock_guard<std::mutex> lock(g_controlPortMutex);
  return g_oControlPort.port;
}

int get_control_socket() {
  std::lock_guard<std::mutex> lock(g_controlPortMutex);
  return g_oControlPort.socket;
}
