// Feeds outside bytes to the time-reply parser, and the offsets they
// carry on through sample combining and the clock update: a hostile server
// must not make any of them misbehave or move the clock backwards.
#include "stream/sys/time_client_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace qeb::timeclient;

namespace {

std::uint64_t word(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t offset = 0;
  ParseTimeReply(data, size, 0, &offset);
  if (size < 8) return 0;
  // The first word is T4; the rest is one received reply.
  std::uint64_t t4 = word(data);
  TimeDiff samples[kSampleCount];
  if (ParseTimeReply(data + 8, size - 8, t4, &offset)) {
    samples[0] = {offset, 1};
  }
  // Further words as more samples (valid when their low bit is set).
  std::size_t pos = 8;
  for (int i = 1; i < kSampleCount && pos + 8 <= size; ++i, pos += 8) {
    std::uint64_t w = word(data + pos);
    samples[i] = {static_cast<std::int64_t>(w), static_cast<std::uint8_t>(w & 1)};
  }
  std::int64_t combined = 0;
  CombineSamples(samples, kSampleCount, &combined);

  ClockState s;
  TimeConfig cfg;
  ClockRestart(s, combined, t4);
  s.gs_dtimeDiffNew = samples[1].offset;
  for (; pos + 8 <= size; pos += 8) {
    std::uint64_t before = s.gs_utimeLast;
    std::uint64_t now = word(data + pos);
    std::uint64_t published = ClockUpdate(s, cfg, now);
    if (published - before > 0x7FFFFFFFu) __builtin_trap();  // went backwards
  }
  return 0;
}
