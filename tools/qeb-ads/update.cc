// qeb-ads update [--seconds S]: locates the service's servers, runs the
// file manager with its three updaters for the data folder [paths]
// user_folder and prints one line per file event:
//   FILES <op> <type> "<local path>" <channel ids joined by ",">
// (op READY, REMOVED or NOFILE). It stops when every updater has had one
// answer and no download is queued or running, or after S seconds (default
// 120), then lists the store as "qeb-ads ads" does. Exit 0, or 1 when the
// locator gave no answer (nothing else is asked then).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "ads/files/channel_file_updater.h"
#include "ads/files/file_manager.h"
#include "base/settings.h"
#include "commands.h"
#include "service/app_info.h"
#include "service/locator/service_locator.h"

namespace {

// Paths hold names from downloaded lists: quotes, backslashes and control
// characters are shown escaped so they cannot break the line.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The file manager's outer listener: prints each event (on the updating or
// the download thread).
class PrintingListener : public CEventListener {
 public:
  int EventListen(unsigned event, unsigned op, void* data) override {
    std::unique_ptr<UpdateFileList> list(static_cast<UpdateFileList*>(data));
    if (event != FILE_EVENT_UPDATE || !list) return -1;
    const char* name = op == QEB_FILE_READY ? "READY" : op == QEB_FILE_REMOVED ? "REMOVED" : "NOFILE";
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& f : *list) {
      std::string ids;
      for (auto id : f.listChannelIDs) ids += (ids.empty() ? "" : ",") + std::to_string(id);
      std::printf("FILES %s %u %s %s\n", name, f.nFileType, Quoted(f.strFilePath).c_str(), ids.c_str());
    }
    std::fflush(stdout);
    return 0;
  }
  using CEventListener::EventListen;

 private:
  std::mutex m_;
};

int Usage() {
  std::fprintf(stderr, "usage: qeb-ads update [--seconds S]\n");
  return 2;
}

int RunUpdate(int argc, char** argv) {
  long seconds = 120;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || seconds < 0) return Usage();
    } else {
      return Usage();
    }
  }
  CAppInfo app;
  app.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
  CServiceLocator loc;
  if (!loc.Initialize(nullptr, &app)) return 1;
  if (!loc.Update()) {
    std::fprintf(stderr, "the service locator gave no answer\n");
    return 1;
  }
  const std::string folder = qeb::settings::UserFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string& country = loc.GetLocaleInfo().country;

  PrintingListener hub;
  {
    CFileManager fm;
    if (fm.Initialize(&hub, country.empty() ? "--" : country.c_str(), loc.GetServiceInfoList("AD Service"),
                      loc.GetServiceInfoList("Down Service"), folder.c_str(), "", &app) != 0 ||
        fm.StartUpdating() != 0) {
      std::fprintf(stderr, "the file manager did not start\n");
      return 1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto settled = [&fm] {
      for (CFileUpdater* u : {fm.GetChannelFileUpdater(), fm.GetAdFileUpdater(), fm.GetAdTemplateUpdater()}) {
        if (u->AnswerCount() == 0) return false;
      }
      return fm.CycleCount() > 0 && !fm.GetDownManager()->IsBusy();
    };
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fm.UnInitialize();
  }
  char name[] = "ads";
  char* args[] = {name, nullptr};
  auto it = qeb_ads::Commands().find("ads");
  return it != qeb_ads::Commands().end() && it->second.run(1, args) == 0 ? 0 : 1;
}

}  // namespace

QEB_ADS_COMMAND("update", RunUpdate, "update [--seconds S]    keep channel files, ads and templates current");
