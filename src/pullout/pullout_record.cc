#include "pullout/pullout_record.h"

#include <algorithm>
#include <cstring>

namespace qeb::pullout {

namespace {

std::int32_t ReadInt(const unsigned char* data, std::size_t size, std::size_t offset) {
  // A field the message does not fully cover counts as zero rather than
  // half of a number.
  if (size < offset + 4) return 0;
  std::int32_t v;
  std::memcpy(&v, data + offset, 4);
  return v;
}

}  // namespace

PullOutRecord DecodeRecord(long mtype, const void* data, std::size_t size) {
  PullOutRecord r;
  r.mtype = mtype;
  const auto* p = static_cast<const unsigned char*>(data);
  size = std::min(size, kRecordDataSize);
  const std::size_t textBytes = std::min<std::size_t>(size, 256);
  const void* nul = std::memchr(p, 0, textBytes);
  const std::size_t len = nul ? static_cast<const unsigned char*>(nul) - p : textBytes;
  r.url.assign(reinterpret_cast<const char*>(p), len);
  r.x = ReadInt(p, size, 256);
  r.y = ReadInt(p, size, 260);
  r.w = ReadInt(p, size, 264);
  r.h = ReadInt(p, size, 268);
  return r;
}

}  // namespace qeb::pullout
