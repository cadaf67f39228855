// Starts and stops tests/fakes/time_server.py for one test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace qeb::test {

class FakeTimeServer {
 public:
  // `listens` are "host:port" (port 0 picks a free one); `control` is the
  // JSON control text (see the fake's own description).
  FakeTimeServer(const std::vector<std::string>& listens, const std::string& control);
  ~FakeTimeServer();
  FakeTimeServer(const FakeTimeServer&) = delete;
  FakeTimeServer& operator=(const FakeTimeServer&) = delete;

  bool ok() const { return pid_ > 0 && !ports_.empty(); }
  std::uint16_t port(std::size_t i = 0) const { return ports_.at(i); }

  // Replaces the control text; connections accepted afterwards use it.
  void SetControl(const std::string& control);

  // Log lines starting with `kind` ("accept", "request", "badrequest").
  std::vector<std::string> Log(const std::string& kind) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::vector<std::uint16_t> ports_;
};

// Wall-clock milliseconds since the epoch.
std::uint64_t WallMs();

}  // namespace qeb::test
