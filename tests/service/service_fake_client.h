// Starts tests/fakes/service_fake.py on a loopback address for a test,
// changes its scenario through its control port and reads its request log.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_http.h"
#include "base/http_object.h"
#include "common/test_util.h"

namespace qeb::test {

struct FakeLogEntry {
  std::string route;    // locator, static, dynamic, subscribed, peers, none
  std::string outcome;  // answered, silent, closed, accept-close, ...
  std::string scheme;
  std::string requestXml;
  std::string requestHex;
  std::string body;      // the request body as received
  std::string password;  // sign-in requests: the decoded password
  std::string version;  // static requests: the client's version
  std::vector<std::string> problems;
  std::string answerLabel;
  int port = 0;
  double mono = 0;
};

class ServiceFake {
 public:
  explicit ServiceFake(const std::string& scenarioJson = "{}", const std::string& host = "127.0.0.1")
      : host_(host) {
    WriteFile(dir_.file("scenario.json"), scenarioJson);
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"/usr/bin/python3", SourcePath("tests/fakes/service_fake.py"),
                                     "--scenario", dir_.file("scenario.json"), "--log",
                                     dir_.file("log.jsonl"), "--host", host, "--cert-dir", dir_.path()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start the service fake");
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find("CERT ") == std::string::npos || text.find('\n', text.find("CERT ")) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    http_ = Number(text, "HTTP ");
    https_ = Number(text, "HTTPS ");
    control_ = Number(text, "CONTROL ");
    if (http_ <= 0 || control_ <= 0) {
      Stop();
      throw std::runtime_error("the service fake did not report its ports: " + text);
    }
  }
  ~ServiceFake() { Stop(); }
  ServiceFake(const ServiceFake&) = delete;
  ServiceFake& operator=(const ServiceFake&) = delete;

  int httpPort() const { return http_; }
  int httpsPort() const { return https_; }
  // The self-signed certificate of the HTTPS port (for localhost and
  // 127.0.0.1).
  std::string CertPath() const { return dir_.file("cert.pem"); }
  const std::string& host() const { return host_; }
  std::string HostPort() const { return host_ + ":" + std::to_string(http_); }

  void SetScenario(const std::string& json) { Control("/__fake/scenario", json); }
  void Reset() { Control("/__fake/reset", ""); }

  std::vector<FakeLogEntry> Log() const {
    std::vector<FakeLogEntry> out;
    std::string text = ReadFile(dir_.file("log.jsonl"));
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) break;
      JsonValue v = JsonReader(text.substr(start, end - start)).Parse();
      start = end + 1;
      FakeLogEntry e;
      e.route = v.Str("route");
      e.outcome = v.Str("outcome");
      e.scheme = v.Str("scheme");
      e.port = static_cast<int>(v.Num("port"));
      e.mono = v.Num("mono");
      e.body = v.Str("body");
      if (const JsonValue* r = v.Get("request")) {
        e.requestXml = r->Str("xml");
        e.requestHex = r->Str("hex");
        e.version = r->Str("version");
        e.password = r->Str("password");
      }
      if (const JsonValue* p = v.Get("problems")) {
        for (const auto& item : p->items) e.problems.push_back(item.str);
      }
      if (const JsonValue* a = v.Get("answer")) e.answerLabel = a->Str("label");
      out.push_back(std::move(e));
    }
    return out;
  }

  std::vector<FakeLogEntry> Route(const std::string& route) const {
    std::vector<FakeLogEntry> out;
    for (auto& e : Log()) {
      if (e.route == route) out.push_back(e);
    }
    return out;
  }

  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(Log())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred(Log());
  }

 private:
  static int Number(const std::string& text, const std::string& key) {
    std::size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
      if (at == 0 || text[at - 1] == '\n') return std::atoi(text.c_str() + at + key.size());
      ++at;
    }
    return -1;
  }

  void Control(const std::string& path, const std::string& body) {
    CHttpObject http;
    http.Initialize(nullptr, 64);
    http.SetPostFields(body.c_str());
    std::string url = "http://" + host_ + ":" + std::to_string(control_) + path;
    if (http.DoPost(url.c_str(), 0) != 0 || http.GetResponseCode() != 200) {
      throw std::runtime_error("the service fake refused " + path);
    }
  }

  void Stop() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  TempDir dir_;
  std::string host_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int http_ = -1, https_ = -1, control_ = -1;
};

}  // namespace qeb::test
