// The binary text decoder on any text, and encode-then-decode on any bytes
// (must give the bytes back, with a text free of zero bytes and quotes).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ads/store/lite_db.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  // As a stored text: up to its first zero byte, terminated.
  std::vector<unsigned char> text(data, data + size);
  text.push_back(0);
  std::vector<unsigned char> out(text.size());
  int n = qebdb_decode_binary(text.data(), out.data());
  if (n > static_cast<int>(std::strlen(reinterpret_cast<const char*>(text.data())))) std::abort();

  // As bytes to encode.
  std::vector<unsigned char> enc(size * 257 / 254 + 3);
  int len = qebdb_encode_binary(data, static_cast<int>(size), enc.data());
  if (len < 1 || static_cast<std::size_t>(len) + 1 > enc.size() || enc[len] != 0) std::abort();
  for (int i = 0; i < len; ++i) {
    if (enc[i] == 0 || enc[i] == 39) std::abort();
  }
  std::vector<unsigned char> back(static_cast<std::size_t>(len) + 1);
  int m = qebdb_decode_binary(enc.data(), back.data());
  if (m != static_cast<int>(size)) std::abort();
  if (size > 0 && std::memcmp(back.data(), data, size) != 0) std::abort();
  return 0;
}
