// Starts and stops tests/fakes/http_fake.py for a test and reads its
// request log. Header-only so that any test executable can use it.
//
//   qeb::test::FakeHttpServer fake(R"({"routes":[{"path":"/a","body":"hi"}]})");
//   ... request fake.Url("/a") ...
//   auto log = fake.WaitForLog(1);
//   EXPECT_EQ(log[0].method, "GET");
//
// The config is the fake's JSON config (see the comment at the top of the
// Python file). Times in the log are CLOCK_MONOTONIC seconds, comparable
// with Seconds(std::chrono::steady_clock::now()).
#pragma once

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fake_process.h"
#include "common/test_util.h"

extern char** environ;

namespace qeb::test {

// A small JSON reader, enough for the fake's log lines.
struct JsonValue {
  // A value read from null keeps the default Null kind with every other field empty.
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<JsonValue> items;
  // Object members keep the order of the text, and duplicate keys are all stored.
  std::vector<std::pair<std::string, JsonValue>> members;

  // Searches linearly and returns the first member with that key. It returns nullptr when the key
  // is absent, and also for non-objects, whose members list is empty.
  const JsonValue* Get(const std::string& key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // An absent key, a non-string value and an empty string all give the same empty result.
  std::string Str(const std::string& key) const {
    const JsonValue* v = Get(key);
    return v != nullptr && v->kind == String ? v->str : std::string();
  }
  // Gives 0.0 when the key is absent or not a number. Log relies on this, so an absent
  // answer_start reads as 0, meaning never.
  double Num(const std::string& key) const {
    const JsonValue* v = Get(key);
    return v != nullptr && v->kind == Number ? v->num : 0.0;
  }
};

// A recursive-descent parser that walks one text with a single cursor, i_, shared by all its
// helpers.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}

  // The whole input must be one value plus trailing whitespace. For example, "1 2" parses 1, then
  // fails at offset 2.
  JsonValue Parse() {
    JsonValue v = Value();
    Blank();
    if (i_ != s_.size()) Fail();
    return v;
  }

 private:
  [[noreturn]] void Fail() { throw std::runtime_error("bad JSON near offset " + std::to_string(i_)); }
  void Blank() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Skips whitespace whether or not c matches, so on a mismatch the cursor still moves past the
  // blanks.
  bool Eat(char c) {
    Blank();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Eat(c)) Fail();
  }
  // Encodes a code point as UTF-8 in one to four bytes. For example, 0xE9 is below 0x800:
  // 0xC0|(0xE9>>6) gives 0xC3, and 0x80|(0xE9&0x3F) gives 0xA9.
  static void PutUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Reads exactly four characters as hexadecimal through std::stoul and moves past them. It fails
  // when fewer than four remain.
  unsigned Hex4() {
    if (i_ + 4 > s_.size()) Fail();
    unsigned v = static_cast<unsigned>(std::stoul(s_.substr(i_, 4), nullptr, 16));
    i_ += 4;
    return v;
  }
  std::string Str() {
    Expect('"');
    std::string out;
    while (true) {
      if (i_ >= s_.size()) Fail();
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) Fail();
      char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          unsigned cp = Hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            i_ += 2;
            unsigned lo = Hex4();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          PutUtf8(out, cp);
          break;
        }
        default: out += e; break;
      }
    }
  }
  // Chooses the kind from the first non-blank character. Anything that is not an object, array,
  // string or literal goes to std::stod, which throws its own exception when no number is there.
  JsonValue Value() {
    Blank();
    if (i_ >= s_.size()) Fail();
    JsonValue v;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      v.kind = JsonValue::Object;
      // Checking for the closing brace first lets an empty object parse; the array branch does the
      // same with ']'.
      if (Eat('}')) return v;
      do {
        Blank();
        std::string k = Str();
        Expect(':');
        v.members.emplace_back(std::move(k), Value());
      } while (Eat(','));
      Expect('}');
    } else if (c == '[') {
      ++i_;
      v.kind = JsonValue::Array;
      if (Eat(']')) return v;
      do {
        v.items.push_back(Value());
      } while (Eat(','));
      Expect(']');
    } else if (c == '"') {
      v.kind = JsonValue::String;
      v.str = Str();
    } else if (s_.compare(i_, 4, "true") == 0) {
      v.kind = JsonValue::Bool;
      v.b = true;
      i_ += 4;
    } else if (s_.compare(i_, 5, "false") == 0) {
      v.kind = JsonValue::Bool;
      i_ += 5;
    } else if (s_.compare(i_, 4, "null") == 0) {
      i_ += 4;
    } else {
      std::size_t used = 0;
      v.kind = JsonValue::Number;
      // std::stod parses the longest numeric prefix of the rest of the text, and used moves the
      // cursor past exactly that prefix.
      v.num = std::stod(s_.substr(i_), &used);
      i_ += used;
    }
    return v;
  }

  // Holds a reference, so the text must outlive the reader. In Log, the temporary substr lives
  // until Parse returns.
  const std::string& s_;
  std::size_t i_ = 0;
};

struct FakeRequest {
  std::string method;
  std::string path;  // with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double arrival = 0;  // CLOCK_MONOTONIC seconds
  double answerStart = 0;  // when the fake began to send its answer (0: never)
  double finish = 0;
  std::string outcome;

  // The first header of that name (any case); empty when absent.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
  }
  // Unlike Header, this tells a header that is present but empty from one that is absent.
  bool HasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      (void)v;
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

// Converts to fractional seconds since the steady clock's epoch, so a test's own time points can
// be compared with arrival and finish.
inline double Seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

class FakeHttpServer {
 public:
  // The config file is written before the fake starts so that it can be read at start-up. The
  // constructor waits up to 20 s for the PORT line.
  explicit FakeHttpServer(const std::string& configJson = "{}", bool tls = false) : tls_(tls) {
    WriteFile(dir_.file("config.json"), configJson);
    std::vector<std::string> args = {"/usr/bin/python3", SourcePath("tests/fakes/http_fake.py"), "--config",
                                     dir_.file("config.json"), "--log", dir_.file("log.jsonl"), "--cert-dir",
                                     dir_.path()};
    if (tls) args.push_back("--tls");
    // It prints "CERT <path>" (with --tls) and "PORT <n>".
    proc_ = std::make_unique<FakeProcess>(
        args, [](const std::string& text) { return HasLine(text, "PORT "); }, std::chrono::seconds(20));
    port_ = proc_->Number("PORT ");
    // A destructor does not run when a constructor throws, so the process is stopped here. Its
    // output is captured first for the message.
    if (port_ <= 0) {
      std::string text = proc_->Output();
      Stop();
      throw std::runtime_error("the HTTP fake did not report its port: " + text);
    }
    cert_ = proc_->Line("CERT ");
  }

  ~FakeHttpServer() { Stop(); }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  const std::string& certPath() const { return cert_; }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }

  // Rereads and parses the whole log on every call. A malformed complete line throws from
  // JsonReader.
  std::vector<FakeRequest> Log() const {
    std::vector<FakeRequest> out;
    std::string text = ReadFile(dir_.file("log.jsonl"));
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) break;  // a line still being written
      JsonValue v = JsonReader(text.substr(start, end - start)).Parse();
      start = end + 1;
      FakeRequest r;
      r.method = v.Str("method");
      r.path = v.Str("path");
      r.arrival = v.Num("arrival");
      r.answerStart = v.Num("answer_start");
      r.finish = v.Num("finish");
      r.outcome = v.Str("outcome");
      // Bodies are logged as hex, so binary bytes come through unchanged.
      std::vector<unsigned char> body = FromHex(v.Str("body_hex"));
      r.body.assign(body.begin(), body.end());
      // Headers are an array of two-element arrays, kept in order with any duplicates. Entries of
      // any other shape are skipped.
      if (const JsonValue* h = v.Get("headers")) {
        for (const auto& pair : h->items) {
          if (pair.items.size() == 2) r.headers.emplace_back(pair.items[0].str, pair.items[1].str);
        }
      }
      out.push_back(std::move(r));
    }
    // The fake writes an entry when a request is finished, and a client that
    // follows a redirect can finish the next request first: order by arrival.
    std::stable_sort(out.begin(), out.end(), [](const FakeRequest& a, const FakeRequest& b) {
      return a.arrival < b.arrival;
    });
    return out;
  }

  // Waits until the log holds at least n entries (or the time-out passes).
  std::vector<FakeRequest> WaitForLog(std::size_t n,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    // Polls every 10 ms. At the deadline it returns whatever is logged, which may be fewer than n
    // entries, so callers check the size.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<FakeRequest> log = Log();
    while (log.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      log = Log();
    }
    return log;
  }

  // Called by the destructor and by the constructor's failure path. It does nothing when no
  // process was created.
  void Stop() {
    if (proc_) proc_->Stop();
  }

 private:
  // Declared before proc_, so it is destroyed after the process object and the log and config
  // files outlive it.
  TempDir dir_;
  bool tls_;
  std::unique_ptr<FakeProcess> proc_;
  int port_ = 0;
  std::string cert_;
};

}  // namespace qeb::test
