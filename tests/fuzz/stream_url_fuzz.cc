// Channel URL splitting and stream-id parsing on arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream/engine/stream_id.h"
#include "stream/engine/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy

  url_t url;
  if (URL::parse(text.c_str(), &url) == 0) {
    if (url.port < -1) std::abort();
    if (url.path && (url.path->empty() || (*url.path)[0] != '/')) std::abort();
  }

  // Room for exactly 16 ids: ASan catches a write past them.
  auto* ids = new std::uint32_t[STREAMID::kMaxIds];
  int n = STREAMID::parseURL(text.c_str(), ids);
  if (n < -1 || n > STREAMID::kMaxIds) std::abort();
  for (int i = 0; i < n; ++i) {
    stream_id s;
    STREAMID::parseINT(ids[i], &s);
    char out[40];
    STREAMID::printINT(ids[i], out, sizeof out);
  }
  delete[] ids;

  // The raw bytes as one id text, read only up to the given length.
  auto* raw = new char[size > 0 ? size : 1];
  if (size > 0) std::memcpy(raw, data, size);
  STREAMID::STRtoINT(raw, size);
  delete[] raw;
  stream_id s;
  STREAMID::parseSTR(text.c_str(), &s);
  return 0;
}
