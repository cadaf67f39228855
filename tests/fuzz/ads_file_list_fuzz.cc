// Channel-file list answers: the first byte picks the requested type, the
// rest is the answer; a list that reads is also compared with the current
// items (without a download manager nothing is queued).
#include <cstdint>
#include <memory>
#include <string>

#include "ads/files/channel_file_updater.h"
#include "ads_files_fuzz_util.h"

namespace {

// Takes the event lists as the hub would, and frees them.
class Sink : public CEventListener {
 public:
  int EventListen(unsigned, unsigned, void* data) override {
    delete static_cast<UpdateFileList*>(data);
    return 0;
  }
  using CEventListener::EventListen;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_ads::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::uint32_t kTypes[] = {1, 2, 4};
  Sink sink;
  CChannelFileUpdater up;
  if (up.Initialize(&sink, "US", fuzz_ads::Servers(), nullptr, "/nonexistent-fuzz-folder", fuzz_ads::App()) != 0) {
    return 0;
  }
  std::uint32_t type = kTypes[data[0] % 3];
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  if (up.ParseFileList(type, answer) == 0) up.ParseFileListResult(type);
  return 0;
}
