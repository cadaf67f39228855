// Feeds arbitrary data packets to the in-band ad command reader.
#include <cstdint>
#include <cstdlib>

#include "base/diag.h"
#include "stream/player/av_play.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader reports every rejected packet: keep the run's output quiet.
  qeb::diag::SetSink([](qeb::diag::Stream, std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  int d = decode_command_pack(data, static_cast<int>(size));
  if (d < 0 || d > 120) std::abort();
  return 0;
}
