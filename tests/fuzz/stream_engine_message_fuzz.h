// Shared checks of the engine message fuzzers: every reader runs on the
// raw bytes; whatever a reader takes must have at least its type's
// minimum length, must be writable again, and writing what the written
// bytes read back must give the same bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "stream/engine/message.h"

namespace qeb::engine::fuzz {

using Bytes = std::vector<std::uint8_t>;

template <typename W, typename M>
bool Write(W write, const M& m, Bytes& out) {
  if constexpr (std::is_void_v<decltype(write(m, out))>) {
    write(m, out);
    return true;
  } else {
    return write(m, out);
  }
}

// `min` is the smallest length the type may be taken at.
template <typename M, typename R, typename W>
void RoundTrip(const std::uint8_t* p, std::size_t n, std::size_t min, R read, W write) {
  M m;
  if (!read(p, n, &m)) return;
  if (n < min) std::abort();
  Bytes a;
  if (!Write(write, m, a)) std::abort();
  M again;
  if (!read(a.data(), a.size(), &again)) std::abort();
  Bytes b;
  if (!Write(write, again, b) || a != b) std::abort();
}

// A map read over W entries has ceil(W / 8) bytes, and decoding then
// encoding it keeps every bit below W.
inline void CheckMap(const Bytes& map, std::uint32_t w) {
  if (map.size() != MapBytes(w)) std::abort();
  if (w == 0) return;
  std::vector<std::uint8_t> status(w);
  const std::uint32_t set = bitwise_decode(map.data(), status.data(), w);
  Bytes again(map.size());
  if (bitwise_encode(status.data(), 0, again.data(), w) != map.size()) std::abort();
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < w; ++i) {
    const bool bit = (map[i / 8] >> (i % 8)) & 1;
    if (bit != (((again[i / 8] >> (i % 8)) & 1) != 0)) std::abort();
    count += bit ? 1 : 0;
  }
  if (count != set) std::abort();
}

inline constexpr std::uint32_t kWindows[] = {0, 1, 9, 16, 448, 1024};

}  // namespace qeb::engine::fuzz
