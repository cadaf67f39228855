// Small helpers shared by the tests: temporary folders, a settings file of
// the test's own, running a command and reading its output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qeb::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it
// (and with the test program's root of such folders when the program ends,
// should a death test's child leave it behind).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes an INI text to a temporary file, points QEB_SETTINGS at it and
// reloads the settings; the previous state comes back on destruction.
// The data folders default into the temporary folder, so a test never
// touches the developer's own folders.
class ScopedSettings {
 public:
  explicit ScopedSettings(const std::string& iniText = "");
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string oldValue_;
  bool hadOld_ = false;
};

// Runs a shell command; returns its exit status and fills *out with its
// standard output. A sanitizer report of any program it started fails the
// calling test (with the report).
int RunCommand(const std::string& cmd, std::string* out = nullptr);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// Path of a file in the source tree (for fixtures and fakes).
std::string SourcePath(const std::string& rel);

std::string ToHex(const void* data, std::size_t n);  // lower-case
std::vector<unsigned char> FromHex(const std::string& hex);

// A client that stops reading: asks for `path` over HTTP on 127.0.0.1:`port`
// with a small receive buffer and reads nothing. Returns the socket once
// the reply has filled what the connection holds (the bytes waiting
// stopped growing), so the server holds a reply it cannot go on with; -1
// when no reply came.
int AskAndReadNothing(std::uint16_t port, const std::string& path);
// Whether the server ends the connection (closed or reset) within `limit`.
bool ConnectionEnds(int fd, std::chrono::milliseconds limit);

// A name server that takes queries and never answers, on UDP port 53 of
// kAddress (inside a test's own network namespace, with a resolv.conf
// naming it): each lookup it is asked waits out the C library's time-out.
class SilentNameServer {
 public:
  static constexpr const char* kAddress = "127.0.0.53";
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  bool ok() const { return m_fd >= 0; }
  // Whether a query came within `limit`; the queries that came are
  // dropped, so the next call waits for a new one.
  bool Asked(std::chrono::milliseconds limit);

 private:
  int m_fd = -1;
};

}  // namespace qeb::test
