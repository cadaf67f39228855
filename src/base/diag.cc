/*
 * Formats diagnostic messages into strings and hands each to the current sink, or to standard
 * error when none is set. SetSink swaps the sink under a mutex. Capture installs a collecting sink
 * and restores the previous one when it goes.
 */
#include "diag.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace qeb::diag {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

// Shared so a write can finish on a sink that another thread just replaced.
std::shared_ptr<Sink>& CurrentSink() {
  static std::shared_ptr<Sink> s;
  return s;
}

void DefaultSink(Stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void Write(Stream stream, const char* fmt, va_list ap) {
  va_list copy;
  // vsnprintf consumes the va_list, so the first, measuring pass uses a copy and the original
  // stays for a second pass.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text;
  // A message under 512 bytes is taken straight from the stack buffer; a longer one, say 700
  // bytes, is formatted again into a 701-byte string, then trimmed of its terminator.
  if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<size_t>(n));
  }
  std::shared_ptr<Sink> sink;
  {
    // Only the snapshot is taken under the lock; the sink runs outside it, so a sink that itself
    // writes or calls SetSink does not deadlock on the non-recursive mutex.
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = CurrentSink();
  }
  if (sink && *sink) {
    (*sink)(stream, text);
  } else {
    DefaultSink(stream, text);
  }
}

}  // namespace

void VOut(const char* fmt, va_list ap) { Write(Stream::kOut, fmt, ap); }
void VErr(const char* fmt, va_list ap) { Write(Stream::kErr, fmt, ap); }

void Out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VOut(fmt, ap);
  va_end(ap);
}

void Err(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VErr(fmt, ap);
  va_end(ap);
}

Sink SetSink(Sink sink) {
  // An empty function is stored as null so writes fall back to the default sink.
  auto next = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(SinkMutex());
  std::shared_ptr<Sink> old = std::exchange(CurrentSink(), std::move(next));
  return old ? *old : Sink{};
}

struct Capture::State {
  std::mutex mutex;
  std::string text;
};

// The sink holds the state too: a write that began on another thread just
// before the capture ended still has somewhere to go.
Capture::Capture() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> st = state_;
  previous_ = SetSink([st](Stream, std::string_view text) {
    std::lock_guard<std::mutex> lock(st->mutex);
    st->text.append(text);
  });
}

Capture::~Capture() {
  SetSink(std::move(previous_));
}

std::string Capture::Text() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->text;
}

}  // namespace qeb::diag
