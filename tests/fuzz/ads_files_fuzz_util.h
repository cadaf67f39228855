// Set-up shared by the file-updater fuzz targets: a quiet process, a data
// folder of their own and a server list that is never asked.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/diag.h"
#include "service/app_info.h"
#include "service/locator/service_info.h"

namespace fuzz_ads {

inline void Quiet() {
  qeb::diag::SetSink([](qeb::diag::Stream, std::string_view) {});
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return;
}

inline std::string DataFolder() {
  static std::string folder = [] {
    char name[] = "/tmp/fuzz_ads_XXXXXX";
    const char* made = mkdtemp(name);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return folder;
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

inline CAppInfo* App() {
  static CAppInfo app = [] {
    CAppInfo a;
    a.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
    return a;
  }();
  return &app;
}

}  // namespace fuzz_ads
