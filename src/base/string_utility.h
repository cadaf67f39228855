// printf-style formatting into std::string.
//
// CStringUtility reports a failed format as false. CSafeStringUtility is for
// callers that cannot go on with half-built text (SQL, ad answers): any
// exception while formatting ends the process, in release builds too.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include "base/diag.h"

namespace qeb::string_utility_detail {

// Prints where the fatal check fired and aborts. Not an assert(): NDEBUG
// must not turn a broken SQL or report text into silent success.
[[noreturn]] inline void FatalAt(const char* file, int line) {
  qeb::diag::Err("%s:%d: fatal: formatting failed (assertion 0)\n", file, line);
  std::abort();
}

// Runs f(); an exception from it is fatal.
template <typename F>
bool RunOrDie(F&& f, const char* file, int line) {
  try {
    return f();
  } catch (...) {
    FatalAt(file, line);
  }
}

}  // namespace qeb::string_utility_detail

class CStringUtility {
 public:
  // Formats into a new[] array of exactly length + 1 characters, which the
  // caller frees with delete[]. Null for a null format or a formatting
  // error. `args` is left untouched (it is read through copies).
  __attribute__((format(printf, 1, 0))) static char* GetFormatResult(const char* format,
                                                                     va_list args) {
    if (format == nullptr) return nullptr;
    va_list measure;
    va_copy(measure, args);
    char probe[1];
    int len = std::vsnprintf(probe, sizeof probe, format, measure);
    va_end(measure);
    if (len < 0) return nullptr;

    auto size = static_cast<std::size_t>(len) + 1;
    std::unique_ptr<char[]> buf(new char[size]);
    std::memset(buf.get(), 0, size);
    va_list write;
    va_copy(write, args);
    int written = std::vsnprintf(buf.get(), size, format, write);
    va_end(write);
    if (written != len) return nullptr;
    return buf.release();
  }

  __attribute__((format(printf, 2, 3))) static bool Format(std::string& out, const char* format,
                                                           ...) {
    va_list args;
    va_start(args, format);
    bool ok = VFormat(out, format, args, /*append=*/false);
    va_end(args);
    return ok;
  }

  __attribute__((format(printf, 2, 3))) static bool AppendFormat(std::string& out,
                                                                 const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = VFormat(out, format, args, /*append=*/true);
    va_end(args);
    return ok;
  }

  __attribute__((format(printf, 2, 0))) static bool VFormat(std::string& out, const char* format,
                                                            va_list args, bool append) {
    std::unique_ptr<char[]> text(GetFormatResult(format, args));
    if (!text) return false;
    if (append) {
      out.append(text.get());
    } else {
      out.assign(text.get());
    }
    return true;
  }
};

class CSafeStringUtility {
 public:
  __attribute__((format(printf, 2, 3))) static bool Format(std::string& out, const char* format,
                                                           ...) {
    va_list args;
    va_start(args, format);
    bool ok = qeb::string_utility_detail::RunOrDie(
        [&] { return CStringUtility::VFormat(out, format, args, false); }, __FILE__, __LINE__);
    va_end(args);
    return ok;
  }

  __attribute__((format(printf, 2, 3))) static bool AppendFormat(std::string& out,
                                                                 const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = qeb::string_utility_detail::RunOrDie(
        [&] { return CStringUtility::VFormat(out, format, args, true); }, __FILE__, __LINE__);
    va_end(args);
    return ok;
  }
};
