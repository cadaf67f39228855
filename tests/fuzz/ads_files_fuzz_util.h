// Set-up shared by the file-updater fuzz targets: a quiet process, a data
// folder of their own, a server list that is never asked and a listener
// that takes the channel-file events.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "ads/files/channel_file_updater.h"
#include "base/diag.h"
#include "service/app_info.h"
#include "service/locator/service_info.h"

namespace fuzz_ads {

inline void Quiet() {
  qeb::diag::SetSink([](qeb::diag::Stream, std::string_view) {});
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return;
}

// A scratch folder of this run, removed with what is in it at exit.
inline std::string DataFolder() {
  struct Folder {
    std::string path;
    Folder() {
      char name[] = "/tmp/fuzz_ads_XXXXXX";
      if (mkdtemp(name) != nullptr) path = name;
    }
    ~Folder() {
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::error_code ignored;
  };
  static Folder folder;
  return folder.path.empty() ? std::string("/tmp") : folder.path;
}

inline _ServiceInfo** Servers() {
  static _ServiceInfo server = [] {
    _ServiceInfo s;
    std::snprintf(s.server, sizeof s.server, "%s", "127.0.0.1");
    s.port = 1;
    return s;
  }();
  static _ServiceInfo* list[] = {&server, nullptr};
  return list;
}

// Takes the event lists as the hub would, and frees them.
class Sink : public CEventListener {
 public:
  int EventListen(unsigned, unsigned, void* data) override {
    delete static_cast<UpdateFileList*>(data);
    return 0;
  }
  using CEventListener::EventListen;
};

inline CAppInfo* App() {
  static CAppInfo app = [] {
    CAppInfo a;
    a.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
    return a;
  }();
  return &app;
}

}  // namespace fuzz_ads
