#include "common/test_util.h"

#include "base/settings.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace qeb::test {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] ? tmp : "/tmp") + "/qebtest.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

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

int RunCommand(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string data;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) data.append(buf, n);
  int status = pclose(p);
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

}  // namespace qeb::test
