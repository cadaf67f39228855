// One place where library diagnostics go.
//
// Libraries never print to standard output or error themselves: they call
// qeb::diag::Out (what the system reports as it runs, "Function - text")
// or qeb::diag::Err (failures). By default Out goes to standard error as
// well, so a tool's standard output carries only its own lines; a tool or a
// test can redirect either stream, or capture it, with SetSink.
//
// Thread-safe: any thread may write; SetSink may be called at any time
// (a write in progress finishes on the old sink).
#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qeb::diag {

enum class Stream { kOut, kErr };

// Receives one formatted message, exactly as the library wrote it (the
// message carries its own line end when it has one).
using Sink = std::function<void(Stream, std::string_view)>;

// printf-style; the text is formatted into a string first.
void Out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void VOut(const char* fmt, va_list ap);
void VErr(const char* fmt, va_list ap);

// Replaces the sink; an empty function restores the default (both streams
// to standard error). Returns the previous sink.
Sink SetSink(Sink sink);

// Drops everything until the returned guard is destroyed, or collects it:
// handy in tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Everything written to either stream since construction, in order.
  std::string Text() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Sink previous_;
};

}  // namespace qeb::diag
