/*
 * Test helpers that drive the ad server from outside. ScopedTZ pins the process time zone.
 * TrackingSink runs a Python fake that logs each tracking GET as one line of "name": value fields,
 * which Entries parses back. OpensslDecipher checks enciphered values with the openssl tool.
 * SaveTemplate and SaveAd write fixture rows through CDBOperator, with ad content from AdContent,
 * before a ServerRun starts the server on its own thread. Get, Sql and WaitSql then observe it
 * through curl and sqlite3, polling against fixed deadlines instead of failing at the first
 * mismatch.
 */
#include "ads/adserver/adserver_util.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "common/test_util.h"

namespace qeb::test {

// 64 hex digits, the 32-byte key length that openssl's -aes-256-cbc -K option takes.
const char* const kTestTrackingKeyHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

ScopedTZ::ScopedTZ(const char* zone) {
  // had_ tells an unset TZ apart from an empty one, so the destructor can restore the exact prior
  // state.
  if (const char* v = std::getenv("TZ")) {
    old_ = v;
    had_ = true;
  }
  setenv("TZ", zone, 1);
  // tzset makes the C library's local-time functions pick up the new TZ, not just later getenv
  // calls.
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
  // The log is truncated first so Entries sees only lines from this sink's run.
  WriteFile(log_, "");
  proc_ = std::make_unique<FakeProcess>(
      std::vector<std::string>{"/usr/bin/python3", SourcePath("tests/fakes/tracking_sink.py"), "--key", keyHex,
                               "--log", log_},
      [](const std::string& text) { return HasLine(text, "PORT "); }, std::chrono::seconds(30));
  // The port is read from the fake's "PORT " line, which the readiness predicate above waited for
  // (up to 30 s).
  port_ = proc_->Number("PORT ");
}

std::string TrackingSink::Loc() const { return "127.0.0.1:" + std::to_string(port_) + "/track"; }

std::vector<SinkEntry> TrackingSink::Entries() const {
  std::vector<SinkEntry> out;
  std::istringstream in(ReadFile(log_));
  std::string line;
  // Matches "name": followed by a quoted string, null, true or false. For a quoted value, group 2
  // holds the text without quotes; otherwise group 1 holds the bare token. For example "ad": "20"
  // gives 20, "problem": null gives null, and an absent field gives an empty string.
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
    // Only the bare token true sets layoutOk.
    e.layoutOk = field(line, "layout_ok") == "true";
    out.push_back(e);
  }
  return out;
}

std::vector<SinkEntry> TrackingSink::WaitFor(std::size_t n) const {
  // Polls every 20 ms for up to 30 s. On timeout it returns the shorter list, so callers must
  // check the size themselves.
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
  // xxd turns the hex back into bytes. The pipeline's status is openssl's, since the shell reports
  // the last command of a pipe.
  int rc = RunCommand("xxd -r -p " + dir.file("c.hex") + " | openssl enc -d -aes-256-cbc -K " + keyHex +
                          " -iv 00000000000000000000000000000000 2>/dev/null",
                      &out);
  // An empty result means failure or an empty plaintext; callers cannot tell these apart.
  return rc == 0 ? out : std::string();
}

}  // namespace qeb::test

namespace qeb::test {

std::string AdContent(const AdFixture& ad) {
  std::string s(ad.size, '\0');
  // The content depends only on fileId and size, so a test can regenerate the expected bytes. Each
  // byte is bits 16 to 23 of the state after one more step.
  std::uint32_t x = ad.fileId * 2654435761u + 1;
  for (std::uint32_t i = 0; i < ad.size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

unsigned SaveTemplate(CDBOperator& db, std::uint32_t id, const std::string& content) {
  _tagADTemplateInfo t;
  t.nID = id;
  t.nVersion = 1;
  t.strContent = content;
  return db.UpdateAdTemplate(t, true);
}

unsigned SaveAd(CDBOperator& db, const AdFixture& fixture, const std::string& dir) {
  std::vector<_tagADTemplateInfo> have;
  db.GetAdTemplate(have, false, 0);
  // Template row 1 is created only when the store has no templates at all, so a test's own earlier
  // templates are left alone.
  if (have.empty()) SaveTemplate(db, 1, "<html>@fid@</html>");
  _tagAdFileInfo ad;
  ad.nFileID = fixture.fileId;
  ad.nFileVersion = 1;
  ad.nTypeID = 3;
  ad.nFileSize = fixture.size;
  ad.strFileName = "ad" + std::to_string(fixture.fileId);
  ad.strExtension = fixture.extension;
  ad.nStatus = 4;
  ad.nAdVersion = 1;
  ad.nUsageType = fixture.usage;
  ad.strChannels = fixture.channels;
  ad.strTimesRules = fixture.times;
  ad.strClickURL = fixture.clickUrl;
  ad.nStartTime = 0;
  ad.nEndTime = 4000000000ull;
  ad.nDuration = fixture.duration;
  ad.nCPM = fixture.cpm;
  ad.nAdTemplateID = fixture.templateId;
  ad.nPreDuration = fixture.preDuration;
  ad.strAffiliateID = fixture.affiliate;
  ad.nCmd = fixture.cmd;
  ad.strAge = fixture.age;
  ad.nGender = 6;
  ad.nStopOnClick = fixture.stopOnClick;
  const std::string path = dir + "/content" + std::to_string(fixture.fileId);
  // The content file is written before SaveAdFileInfo, which is given its path.
  WriteFile(path, AdContent(fixture));
  return db.SaveAdFileInfo(&ad, 2, path.c_str());
}

ServerRun::ServerRun(const std::string& folder, std::uint16_t port, const char* appName,
                     const std::function<void(qeb::ads::CAdsServer&)>& configure) {
  app_.Set(appName, "test", "1.0", 1200);
  server_ = std::make_unique<qeb::ads::CAdsServer>(port, folder.c_str(), "", "UserData", app_);
  // Reports go nowhere unless a test names its own tracking.
  server_->SetTrackingLocation(kDeadTracking);
  if (configure) configure(*server_);
  // result_ is written on the server thread and is valid only after the join in the destructor.
  thread_ = std::thread([this] { result_ = server_->Start(); });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits up to 30 s in 2 ms steps. A server that never listens is not reported here; the tests'
  // later requests fail instead.
  while (!server_->Listening() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ServerRun::~ServerRun() {
  // Stop must make Start return, or join blocks. The server is destroyed only after its thread has
  // ended.
  server_->Stop();
  thread_.join();
  server_.reset();
}

std::string ServerRun::Url(const std::string& pathAndQuery) const {
  // The port comes from GetPort, not from the constructor argument.
  return "http://127.0.0.1:" + std::to_string(server_->GetPort()) + pathAndQuery;
}

int ServerRun::Get(const std::string& pathAndQuery, std::string* body) const {
  TempDir dir;
  std::string out;
  // The URL is single-quoted so the shell leaves & and ? alone. echo prints curl's exit status,
  // parsed below: 0 on success, 52 when the server closes without replying.
  RunCommand("curl -s --max-time 30 -o " + dir.file("body") + " '" + Url(pathAndQuery) + "'; echo -n $?", &out);
  // The body file is read even when curl failed, so it may be empty.
  if (body != nullptr) *body = ReadFile(dir.file("body"));
  return std::atoi(out.c_str());
}

std::string Sql(const std::string& folder, const std::string& query) {
  std::string out;
  // The query is wrapped in double quotes, so SQL string literals inside it must use single
  // quotes. The 5000 ms busy timeout lets sqlite3 wait while the server holds the store locked.
  RunCommand("sqlite3 -cmd '.timeout 5000' " + folder + "/QEB \"" + query + "\"", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace qeb::test

namespace qeb::test {

std::string WaitSql(const std::string& folder, const std::string& query, const std::string& expected) {
  // Polls every 10 ms for up to 20 s. It returns the last answer, so a failing EXPECT_EQ shows
  // what the store actually held.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string got = Sql(folder, query);
  while (got != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = Sql(folder, query);
  }
  return got;
}

}  // namespace qeb::test
