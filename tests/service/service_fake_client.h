// Starts tests/fakes/service_fake.py on a loopback address for a test,
// changes its scenario through its control port and reads its request log.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_http.h"
#include "base/http_object.h"
#include "common/fake_process.h"
#include "common/test_util.h"

namespace qeb::test {

// One parsed line of the fake's JSON log; Log fills each field from its own key of that line, and
// the request fields from a nested object only some lines carry.
struct FakeLogEntry {
  std::string route;    // locator, static, dynamic, subscribed, peers, down, files, ..., none
  std::string method;
  std::string path;
  std::string root;       // the request's root element, where the fake reads one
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

// Owns one running fake for the life of a test: a temporary folder holding scenario, log and
// certificate, the child process, and the ports the process printed at start-up. Copying is
// deleted, so exactly one object stops the process.
class ServiceFake {
 public:
  // Writes the scenario file before starting the process because the command line points the fake
  // at it, then waits up to 30 seconds for the CERT line, which comes after the port lines, so
  // every port number is already in the output.
  explicit ServiceFake(const std::string& scenarioJson = "{}", const std::string& host = "127.0.0.1")
      : host_(host) {
    WriteFile(dir_.file("scenario.json"), scenarioJson);
    std::vector<std::string> args = {"/usr/bin/python3", SourcePath("tests/fakes/service_fake.py"),
                                     "--scenario", dir_.file("scenario.json"), "--log",
                                     dir_.file("log.jsonl"), "--host", host, "--cert-dir", dir_.path()};
    // HTTP, HTTPS and CONTROL lines, then CERT.
    proc_ = std::make_unique<FakeProcess>(
        args, [](const std::string& text) { return HasLine(text, "CERT "); }, std::chrono::seconds(30));
    http_ = proc_->Number("HTTP ");
    https_ = proc_->Number("HTTPS ");
    control_ = proc_->Number("CONTROL ");
    // Only the HTTP and control ports are required; a missing HTTPS line leaves https_ as Number
    // returned it. A throwing constructor runs no destructor, so Stop is called here, after the
    // output is saved for the message.
    if (http_ <= 0 || control_ <= 0) {
      std::string text = proc_->Output();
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

  // Both calls POST to the control port and throw unless the answer is 200, so a test can rely on
  // the new scenario or the reset once the call returns.
  void SetScenario(const std::string& json) { Control("/__fake/scenario", json); }
  void Reset() { Control("/__fake/reset", ""); }

  // Rereads the whole log file on every call and parses it line by line, so entries come back in
  // file order and include everything written so far.
  std::vector<FakeLogEntry> Log() const {
    std::vector<FakeLogEntry> out;
    std::string text = ReadFile(dir_.file("log.jsonl"));
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // A final line without a newline is left out rather than parsed half-written; a later call
      // picks it up once it is complete.
      if (end == std::string::npos) break;
      JsonValue v = JsonReader(text.substr(start, end - start)).Parse();
      start = end + 1;
      FakeLogEntry e;
      e.route = v.Str("route");
      e.outcome = v.Str("outcome");
      e.method = v.Str("method");
      e.path = v.Str("path");
      e.scheme = v.Str("scheme");
      e.port = static_cast<int>(v.Num("port"));
      e.mono = v.Num("mono");
      e.body = v.Str("body");
      if (const JsonValue* r = v.Get("request")) {
        e.requestXml = r->Str("xml");
        e.root = r->Str("root");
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

  // Filters a fresh read of the log, so each call sees the requests logged up to that moment.
  std::vector<FakeLogEntry> Route(const std::string& route) const {
    std::vector<FakeLogEntry> out;
    for (auto& e : Log()) {
      if (e.route == route) out.push_back(e);
    }
    return out;
  }

  // Polls the log every 10 ms until pred accepts it; after the deadline pred gets one last look,
  // so a condition met right at the timeout still counts.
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
  void Control(const std::string& path, const std::string& body) {
    CHttpObject http;
    http.Initialize(nullptr, 64);
    http.SetPostFields(body.c_str());
    std::string url = "http://" + host_ + ":" + std::to_string(control_) + path;
    if (http.DoPost(url.c_str(), 0) != 0 || http.GetResponseCode() != 200) {
      throw std::runtime_error("the service fake refused " + path);
    }
  }

  // Reached both from the constructor's failure path and from the destructor; the null check
  // covers a process that was never created.
  void Stop() {
    if (proc_) proc_->Stop();
  }

  // dir_ is declared first, so it exists before the constructor body writes into it and is removed
  // only after the destructor has stopped the process.
  TempDir dir_;
  std::string host_;
  std::unique_ptr<FakeProcess> proc_;
  int http_ = -1, https_ = -1, control_ = -1;
};

}  // namespace qeb::test
