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

#include <cstdint>
#include <functional>
#include <thread>

#include "ads/adserver/ads_server.h"
#include "ads/store/db_operator.h"
#include "service/app_info.h"

namespace qeb::test {

// One advertisement for the store, with content of `size` bytes (a fixed
// pattern that differs per ad and per position).
struct AdFixture {
  std::uint32_t fileId = 1;
  std::string extension = "wmv";
  std::uint32_t size = 1000;
  std::uint32_t duration = 30;
  std::uint32_t preDuration = 10;
  std::uint32_t cpm = 10;
  std::uint32_t usage = 3;  // both positions
  std::uint32_t templateId = 0;
  std::uint32_t cmd = 0;
  std::uint32_t stopOnClick = 0;
  std::string channels = "*";
  std::string affiliate = "*";
  std::string age = "*";
  std::string times;
  std::string clickUrl = "http://click.example/x";
};

std::string AdContent(const AdFixture& ad);
// Saves the ad with its content; makes sure template row 1 exists (the
// store's targeting joins the template table). Returns the store's code.
unsigned SaveAd(CDBOperator& db, const AdFixture& ad, const std::string& dir);
unsigned SaveTemplate(CDBOperator& db, std::uint32_t id, const std::string& content);

// The tracking location a ServerRun starts with: a loopback port where
// nothing listens.
inline constexpr const char* kDeadTracking = "127.0.0.1:1/track";

// The server on its own thread until destruction.
class ServerRun {
 public:
  // `configure` runs before Start (seams).
  explicit ServerRun(const std::string& folder, std::uint16_t port = 0, const char* appName = "QEBAx",
                     const std::function<void(qeb::ads::CAdsServer&)>& configure = nullptr);
  ~ServerRun();
  qeb::ads::CAdsServer& server() { return *server_; }
  std::string Url(const std::string& pathAndQuery) const;
  // curl's exit status; the body goes to `body` (binary-safe).
  int Get(const std::string& pathAndQuery, std::string* body = nullptr) const;

 private:
  CAppInfo app_;
  std::unique_ptr<qeb::ads::CAdsServer> server_;
  std::thread thread_;
  int result_ = 0;
};

// Waits (bounded) until Sql gives `expected`; returns the last answer.
std::string WaitSql(const std::string& folder, const std::string& query, const std::string& expected);

// The first column of the first row of a query run with the sqlite3
// program on the store file in `folder`.
std::string Sql(const std::string& folder, const std::string& query);

}  // namespace qeb::test
