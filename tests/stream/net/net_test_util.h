// Fixtures shared by the peer-socket, manager and service tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qeb::net::test {

// A helper program run as a child; it must print "ready" on a line of
// its own once it serves. Killed (SIGTERM) and reaped on destruction.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Polls `until` every few ms for at most `limit`.
bool WaitFor(const std::function<bool()>& until,
             std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// A listening TCP socket on 127.0.0.1 (port 0 picks one); its port.
int ListenLoopback(std::uint16_t* port);
// A blocking TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(std::uint16_t port);

// Writes all of `data`; false on an error.
bool WriteAll(int fd, const void* data, std::size_t length);
// Reads exactly `length` bytes within `limit`; false on close or time-out.
bool ReadExactly(int fd, void* data, std::size_t length,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// True when the peer closed the connection (read gives 0 or an error)
// within `limit`.
bool SeesClose(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

std::string FakePath(const std::string& name);  // tests/fakes/<name>

}  // namespace qeb::net::test
