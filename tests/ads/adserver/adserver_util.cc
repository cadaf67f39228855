#include "ads/adserver/adserver_util.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "common/test_util.h"

namespace qeb::test {

const char* const kTestTrackingKeyHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

ScopedTZ::ScopedTZ(const char* zone) {
  if (const char* v = std::getenv("TZ")) {
    old_ = v;
    had_ = true;
  }
  setenv("TZ", zone, 1);
  tzset();
}

ScopedTZ::~ScopedTZ() {
  if (had_) {
    setenv("TZ", old_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TrackingSink::TrackingSink(const std::string& logPath, const std::string& keyHex) : log_(logPath) {
  WriteFile(log_, "");
  proc_ = std::make_unique<FakeProcess>(
      std::vector<std::string>{"/usr/bin/python3", SourcePath("tests/fakes/tracking_sink.py"), "--key", keyHex,
                               "--log", log_},
      [](const std::string& text) { return HasLine(text, "PORT "); }, std::chrono::seconds(30));
  port_ = proc_->Number("PORT ");
}

std::string TrackingSink::Loc() const { return "127.0.0.1:" + std::to_string(port_) + "/track"; }

std::vector<SinkEntry> TrackingSink::Entries() const {
  std::vector<SinkEntry> out;
  std::istringstream in(ReadFile(log_));
  std::string line;
  auto field = [](const std::string& l, const char* name) {
    std::smatch m;
    std::regex re(std::string("\"") + name + "\": (\"([^\"]*)\"|null|true|false)");
    if (!std::regex_search(l, m, re)) return std::string();
    return m[2].matched ? m[2].str() : m[1].str();
  };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    SinkEntry e;
    e.path = field(line, "path");
    e.ad = field(line, "ad");
    e.m = field(line, "m");
    e.content = field(line, "content");
    e.plain = field(line, "plain");
    e.kind = field(line, "kind");
    e.problem = field(line, "problem");
    e.layoutOk = field(line, "layout_ok") == "true";
    out.push_back(e);
  }
  return out;
}

std::vector<SinkEntry> TrackingSink::WaitFor(std::size_t n) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<SinkEntry> e = Entries();
  while (e.size() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e = Entries();
  }
  return e;
}

std::string OpensslDecipher(const std::string& hex, const std::string& keyHex) {
  TempDir dir;
  WriteFile(dir.file("c.hex"), hex);
  std::string out;
  int rc = RunCommand("xxd -r -p " + dir.file("c.hex") + " | openssl enc -d -aes-256-cbc -K " + keyHex +
                          " -iv 00000000000000000000000000000000 2>/dev/null",
                      &out);
  return rc == 0 ? out : std::string();
}

}  // namespace qeb::test
