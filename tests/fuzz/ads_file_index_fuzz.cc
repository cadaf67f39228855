// The channel files' index (DownDatabase.Xml) as read at start.
#include <cstdint>
#include <cstdio>
#include <string>

#include "ads/files/channel_file_updater.h"
#include "ads_files_fuzz_util.h"

namespace {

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
  const std::string folder = fuzz_ads::DataFolder();
  std::FILE* f = std::fopen((folder + "/" DOWN_DATABASE_NAME).c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  Sink sink;
  CChannelFileUpdater up;
  // Initialize reads the index; nothing is saved back (the updater is not
  // uninitialised with a changed list, and the next input overwrites it).
  up.Initialize(&sink, "US", fuzz_ads::Servers(), nullptr, folder.c_str(), fuzz_ads::App());
  return 0;
}
