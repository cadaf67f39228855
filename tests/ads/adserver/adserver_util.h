// Helpers shared by the ad server tests: a time zone for one scope, the
// tracking sink fake, and the tracking key the tests configure.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/fake_process.h"

namespace qeb::test {

// Sets TZ for the process until destruction.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone);
  ~ScopedTZ();

 private:
  std::string old_;
  bool had_ = false;
};

// The tracking key the tests put into [keys] tag_J, so the fake and
// openssl get it from the test rather than from our code.
extern const char* const kTestTrackingKeyHex;

// One logged GET of the tracking sink.
struct SinkEntry {
  std::string path, ad, m, content, plain, kind, problem;
  bool layoutOk = false;
};

// tests/fakes/tracking_sink.py on a free loopback port.
class TrackingSink {
 public:
  explicit TrackingSink(const std::string& logPath, const std::string& keyHex = kTestTrackingKeyHex);
  int Port() const { return port_; }
  // "127.0.0.1:<port>/track": a "loc" value as the hub passes it.
  std::string Loc() const;
  std::vector<SinkEntry> Entries() const;
  // Waits until at least n entries were logged (bounded).
  std::vector<SinkEntry> WaitFor(std::size_t n) const;

 private:
  std::string log_;
  std::unique_ptr<FakeProcess> proc_;
  int port_ = -1;
};

// Deciphers lower-case hex with `openssl enc -d -aes-256-cbc` (zero IV,
// standard padding) under the given key; empty on failure.
std::string OpensslDecipher(const std::string& hex, const std::string& keyHex = kTestTrackingKeyHex);

}  // namespace qeb::test
