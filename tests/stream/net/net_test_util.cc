/*
 * Starts helper programs and moves bytes over loopback TCP for the network tests. ChildProcess
 * forks and pipes the child's stdout to the parent, which waits up to 10 s for a "ready" line; on
 * destruction it sends SIGTERM and reaps the child. The socket helpers retry short sends and
 * receives until the whole length is moved or a deadline on the steady clock passes.
 */
#include "net_test_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/test_util.h"

namespace qeb::net::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int out[2];
  // If pipe fails, pid_ stays -1, so ready() is false and the destructor does nothing.
  if (pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path; 127 marks a failed exec.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent drops its write end so that read returns 0 once the child closes stdout or exits.
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  // Wait for the "ready" line (10 s at most).
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end && line.find("ready\n") == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    // The 100 ms poll lets the deadline be rechecked; a time-out or EINTR just loops again.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ready_ = line.find("ready\n") != std::string::npos;
  close(out[0]);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Blocks until the child exits after SIGTERM, so no zombie is left.
  waitpid(pid_, &status, 0);
}

bool WaitFor(const std::function<bool()>& until, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The predicate runs before the deadline check, so a zero limit still gets one try.
    if (until()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int ListenLoopback(std::uint16_t* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(*port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  // With *port 0 the kernel picks a free port, and this reads it back.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

int ConnectLoopback(std::uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool WriteAll(int fd, const void* data, std::size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE ending the test
    // process.
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadExactly(int fd, void* data, std::size_t length, std::chrono::milliseconds limit) {
  auto* p = static_cast<char*>(data);
  auto end = std::chrono::steady_clock::now() + limit;
  while (length > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The time left is recomputed every round, so three partial reads still share one 5000 ms
    // budget.
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = recv(fd, p, length, 0);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SeesClose(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 20) <= 0) continue;
    char b[512];
    ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n == 0) return true;
    // Received data is thrown away; EAGAIN or EINTR means the peer is still open.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
  }
  return false;
}

std::string FakePath(const std::string& name) {
  return qeb::test::SourcePath("tests/fakes/" + name);
}

}  // namespace qeb::net::test
