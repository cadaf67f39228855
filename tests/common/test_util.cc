#include "common/test_util.h"

#include "base/settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qeb::test {

namespace {

std::string MakeTempFolder(const std::string& parent, const char* name) {
  std::string pattern = parent + "/" + name + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent);
  return buf.data();
}

// Every TempDir of a test program, and of the programs it starts, lies in
// one root folder that the test program removes when it ends: a death
// test's child runs the test again and ends by _exit or a signal, with no
// chance to remove the folders it made. Made before main (one thread
// only), so that the environment variable that hands it down is set
// safely.
class TempRoot {
 public:
  TempRoot() {
    const char* inherited = std::getenv("QEB_TEST_TEMP_ROOT");
    if (inherited != nullptr && inherited[0] && access(inherited, W_OK | X_OK) == 0) {
      path_ = inherited;
      return;
    }
    const char* tmp = std::getenv("TMPDIR");
    path_ = MakeTempFolder(tmp != nullptr && tmp[0] ? tmp : "/tmp", "qebtest");
    owner_ = getpid();
    setenv("QEB_TEST_TEMP_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    // Only the process that made it (not a forked child that exits).
    if (owner_ != getpid()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  pid_t owner_ = -1;
};

const TempRoot g_tempRoot;

}  // namespace

TempDir::TempDir() : path_(MakeTempFolder(g_tempRoot.path(), "dir")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedSettings::ScopedSettings(const std::string& iniText) {
  const char* old = std::getenv("QEB_SETTINGS");
  if (old != nullptr) {
    hadOld_ = true;
    oldValue_ = old;
  }
  std::string text = "[paths]\nuser_folder = " + dir_.path() + "/user\nshared_folder = " +
                     dir_.path() + "/shared\n" + iniText + "\n";
  WriteFile(dir_.file("settings.ini"), text);
  setenv("QEB_SETTINGS", dir_.file("settings.ini").c_str(), 1);
  settings::Reload();
}

ScopedSettings::~ScopedSettings() {
  if (hadOld_) {
    setenv("QEB_SETTINGS", oldValue_.c_str(), 1);
  } else {
    unsetenv("QEB_SETTINGS");
  }
  settings::Reload();
}

namespace {

// A line that starts a sanitizer report, in any sanitizer's words.
const std::regex& ReportLine() {
  static const std::regex re(
      "ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|WARNING: (AddressSanitizer|"
      "LeakSanitizer)|: runtime error: |SUMMARY: UndefinedBehaviorSanitizer");
  return re;
}

// The first report in a program's output, up to 120 lines ("" if none).
std::string ReportIn(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, ReportLine())) return "";
  std::size_t start = text.rfind('\n', static_cast<std::size_t>(m.position(0)));
  start = start == std::string::npos ? 0 : start + 1;
  std::size_t end = start;
  for (int lines = 0; lines < 120 && end != std::string::npos; ++lines) {
    end = text.find('\n', end + 1);
  }
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string ShellQuote(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

int RunCommand(const std::string& cmd, std::string* out) {
  // The programs the command starts (ours are built with the sanitizers)
  // write AddressSanitizer and LeakSanitizer reports into a folder of this
  // call, whatever the command does with their standard error; their
  // standard error is kept too, for UndefinedBehaviorSanitizer, which
  // ignores log_path beside AddressSanitizer. A report is a failure of the
  // calling test, whatever the exit status the test expects.
  TempDir reports;
  const std::string errFile = reports.file("stderr");
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options =
      std::string(asan != nullptr && asan[0] ? std::string(asan) + ":" : "") + "log_path=" + reports.file("asan");
  const std::string wrapped =
      "ASAN_OPTIONS=" + ShellQuote(options) + "; export ASAN_OPTIONS; { " + cmd + "\n} 2>" + ShellQuote(errFile);
  FILE* p = popen(wrapped.c_str(), "r");
  if (p == nullptr) return -1;
  std::string data;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) data.append(buf, n);
  int status = pclose(p);
  const std::string err = ReadFile(errFile);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::string found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(reports.path(), ec)) {
    // LeakSanitizer also writes its table of suppressed leaks there.
    if (entry.path().filename().string().rfind("asan.", 0) == 0) found += ReportIn(ReadFile(entry.path().string()));
  }
  if (found.empty()) found = ReportIn(err);
  if (found.empty()) found = ReportIn(data);
  if (!found.empty()) ADD_FAILURE() << "sanitizer report from `" << cmd << "`:\n" << found;
  if (out != nullptr) *out = std::move(data);
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string SourcePath(const std::string& rel) { return std::string(QEB_SOURCE_DIR) + "/" + rel; }

std::string ToHex(const void* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

int AskAndReadNothing(std::uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  int waiting = 0, before = -1;
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end && (waiting == 0 || waiting != before);) {
    before = waiting;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ioctl(fd, FIONREAD, &waiting);
  }
  if (waiting == 0) {
    close(fd);
    return -1;
  }
  return fd;
}

SilentNameServer::SilentNameServer() {
  m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  inet_pton(AF_INET, kAddress, &at.sin_addr);
  if (bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(m_fd);
    m_fd = -1;
  }
}

SilentNameServer::~SilentNameServer() {
  if (m_fd >= 0) close(m_fd);
}

bool SilentNameServer::Asked(std::chrono::milliseconds limit) {
  pollfd query{m_fd, POLLIN, 0};
  if (m_fd < 0 || poll(&query, 1, static_cast<int>(limit.count())) != 1) return false;
  char buf[512];
  while (recv(m_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  return true;
}

bool ConnectionEnds(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
}

}  // namespace qeb::test
