// Play strings as the page hands them to Play (enciphered direct streams,
// peer-server strings, channel numbers without a channel list).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/hub/unify_app_ax.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CUnifyAppAx* hub = [] {
    auto* h = new CUnifyAppAx;
    h->InitConstKey();
    return h;
  }();
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  int id = 0;
  bool direct = false;
  std::string url;
  hub->AnalysisPlayStr(text.data(), id, direct, url);
  return 0;
}
