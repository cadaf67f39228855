// The hub's readers of the local ad server's answers (PRELOAD record and
// event playlist). The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <list>

#include "app/hub/ad_answers.h"
#include "base/diag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qeb::diag::Capture* quiet = new qeb::diag::Capture;
  (void)quiet;
  if (size == 0) return 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  if (data[0] & 1) {
    qeb::hub::PreloadAnswer answer;
    qeb::hub::ReadPreloadAnswer(text, size - 1, &answer);
  } else {
    std::list<_INTERADITEM> list;
    qeb::hub::ReadEventAsx(text, size - 1, 1200, list);
  }
  return 0;
}
