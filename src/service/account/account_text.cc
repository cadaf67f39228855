/*
 * Builds and clears texts that may hold secrets. Appends grow the buffer by hand so that the
 * outgrown buffer is cleansed before it is freed, and Wipe cleanses before it clears. FormValue
 * and the Append helpers escape one character at a time.
 */
#include "service/account/account_text.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/xml.h"

namespace qeb::account {

std::string FormValue(std::string_view value) {
  std::string out;
  AppendFormValue(out, value);
  return out;
}

void AppendWiped(std::string& out, std::string_view piece) {
  const std::size_t need = out.size() + piece.size();
  // Grows at least twofold, so a long run of small appends copies and wipes the buffer only a
  // logarithmic number of times.
  if (need > out.capacity()) {
    std::string grown;
    grown.reserve(std::max(need, 2 * out.capacity()));
    grown.append(out);
    Wipe(out);
    out.swap(grown);  // the wiped buffer goes with `grown`
  }
  out.append(piece);
}

void AppendEscapedWiped(std::string& out, std::string_view value) {
  // One character at a time: the escaped piece is a few bytes and stays
  // off the heap.
  for (char c : value) AppendWiped(out, qeb::xml::Escape(std::string_view(&c, 1)));
}

void AppendFormValue(std::string& out, std::string_view value) {
  for (char c : value) {
    // Example: '&' escapes to "&amp;", whose '&' then becomes "%26", giving "%26amp;".
    const std::string xml = qeb::xml::Escape(std::string_view(&c, 1));
    for (char x : xml) {
      switch (x) {
        case '%': AppendWiped(out, "%25"); break;
        case '+': AppendWiped(out, "%2B"); break;
        case '&': AppendWiped(out, "%26"); break;
        default: AppendWiped(out, std::string_view(&x, 1)); break;
      }
    }
  }
}

int Decimal(const char* text) {
  if (text == nullptr) return 0;
  // strtoll skips leading blanks and stops at the first non-digit, so "  -12px" gives -12.
  // "99999999999" is clamped to INT_MAX.
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace qeb::account
