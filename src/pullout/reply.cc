#include "pullout/reply.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace qeb::pullout {

namespace {

void Print(const ReplyOptions& o, const std::string& line) {
  if (o.print) {
    o.print(line);
  } else {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
}

unsigned DefaultDraw() {
  static std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<unsigned>(0, RAND_MAX)(gen);
}

// Makes a socket bound to all local addresses at `port` (0: the system's
// choice) and connects it to the commander. Returns the socket, or -1 with
// errno set and `stage` telling which step failed.
int Connect(std::uint16_t port, std::uint16_t commanderPort, int& stage) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    stage = 0;
    return -1;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    stage = 1;
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(commanderPort);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    stage = 2;
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

std::array<char, kReplySize> FrameReply(std::string_view text) {
  std::array<char, kReplySize> out{};
  std::memcpy(out.data(), text.data(), std::min(text.size(), kReplySize - 1));
  return out;
}

int SocketSendMsg(const std::string& text, const ReplyOptions& options) {
  const unsigned draw = options.draw ? options.draw() : DefaultDraw();
  // Unsigned arithmetic: the draw may be as large as RAND_MAX.
  const auto port = static_cast<std::uint16_t>((draw + 9902u) % 65536u);
  int stage = 0;
  int fd = Connect(port, options.port, stage);
  // The drawn port may be taken (or privileged); the reply matters, the
  // source port does not, so the system picks one instead.
  if (fd < 0 && port != 0 &&
      (stage == 1 || (stage == 2 && (errno == EADDRINUSE || errno == EADDRNOTAVAIL)))) {
    if (stage == 1) Print(options, "bind to port " + std::to_string(port) + " failure!\n");
    fd = Connect(0, options.port, stage);
  }
  if (fd < 0) {
    if (stage == 0) Print(options, "create socket error!\n");
    if (stage == 1) Print(options, "bind to port 0 failure!\n");
    if (stage == 2) Print(options, "can't connect to localhost!\n");
    return -1;
  }
  const auto frame = FrameReply(text);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Print(options, "error comes when send data from server localhost!\n");
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return 0;
}

}  // namespace qeb::pullout
