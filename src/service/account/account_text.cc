#include "service/account/account_text.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdlib>

#include "base/xml.h"

namespace qeb::account {

std::string FormValue(std::string_view value) {
  std::string xml = qeb::xml::Escape(value);
  std::string out;
  out.reserve(xml.size());
  for (char c : xml) {
    switch (c) {
      case '%': out += "%25"; break;
      case '+': out += "%2B"; break;
      case '&': out += "%26"; break;
      default: out += c; break;
    }
  }
  return out;
}

int Decimal(const char* text) {
  if (text == nullptr) return 0;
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
