// Ad and template list answers: the first byte picks the reader, the rest
// is the answer. Lists that read are compared with the current lists
// (without a download manager nothing is queued).
#include <cstdint>
#include <memory>
#include <string>

#include "ads/files/ad_template_updater.h"
#include "ads/files/ads_file_updater.h"
#include "ads_files_fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_ads::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static CADSFileUpdater* ads = [] {
    auto* u = new CADSFileUpdater();
    u->Initialize(nullptr, "US", fuzz_ads::Servers(), nullptr, fuzz_ads::DataFolder().c_str(), fuzz_ads::App());
    return u;
  }();
  static CADTemplateUpdater* templates = [] {
    auto* u = new CADTemplateUpdater();
    u->Initialize(nullptr, "US", fuzz_ads::Servers(), nullptr, fuzz_ads::DataFolder().c_str(), fuzz_ads::App());
    return u;
  }();
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (ads->ParseVersionList(answer) == 0) ads->ParseVersionListResult();
      break;
    case 1:
      if (ads->ParseInfoList(answer) == 0) ads->RequestInfoList();
      break;
    case 2:
      if (templates->ParseVersionList(answer) == 0) templates->ParseVersionListResult();
      break;
    default:
      if (templates->ParseInfoList(answer) == 0) templates->RequestInfoList();
      break;
  }
  return 0;
}
