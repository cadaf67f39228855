// qeb-hub: starts the hub as the player view does, resolves play strings
// and asks for their start ads, then shuts the hub down.
//
//   qeb-hub [--seconds S] [PLAY_STRING ...]
//
// Runs InitUnify with the plug-in's resource folder ([paths]
// resource_folder) and the data folder ([paths] user_folder), and prints
//   HUB <result> "<error text, line breaks as \n>"
//   ADSERVER <port>
// Once the channel list is ready (its event, or after S seconds) each play
// string gives
//   PLAY <result> <channel id> <direct 0|1> "<stream url>"
// and, when it resolved,
//   STARTAD <duration> <command> "<ad page url>"
// Each batch of channel events the hub's receiver hands over prints
//   EVENTS <count>
// After S seconds (default 5) from start-up the hub is shut down; exit 0,
// 1 when InitUnify failed, 2 on bad usage. Settings come from
// $QEB_SETTINGS; library diagnostics go to standard error.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/hub/resources.h"
#include "app/hub/unify_app_ax.h"
#include "base/settings.h"
#include "base/string_utility.h"

namespace {

std::mutex g_outMutex;  // whole lines from the main and the refresh thread

void Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_outMutex);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Texts between double quotes: backslash, quote and line breaks escaped.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct ListWatch {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
};

void OnChannelEvents(unsigned, unsigned, void* list, void* context) {
  auto* watch = static_cast<ListWatch*>(context);
  auto* batch = static_cast<ChannelUpdateList*>(list);
  bool ready = false;
  for (const ChannelUpdateMsg& m : *batch) ready = ready || m.id == CHANNEL_EVENT_LIST_READY;
  Line("EVENTS " + std::to_string(batch->size()));
  if (ready) {
    std::lock_guard<std::mutex> lock(watch->mutex);
    watch->ready = true;
    watch->cv.notify_all();
  }
}

void MakeFolder(const std::string& folder) {
  for (std::size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
    mkdir(folder.substr(0, at).c_str(), 0700);
  }
  mkdir(folder.c_str(), 0700);
}

int Usage() {
  std::fprintf(stderr, "usage: qeb-hub [--seconds S] [PLAY_STRING ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 5;
  std::vector<std::string> plays;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) {
      if (i + 1 >= argc) return Usage();
      char* end = nullptr;
      seconds = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || seconds < 0) return Usage();
    } else if (std::strncmp(argv[i], "--", 2) == 0) {
      return Usage();
    } else {
      plays.emplace_back(argv[i]);
    }
  }

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::string data = qeb::settings::UserFolder();
  MakeFolder(data);
  CAppInfo app;
  app.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
  ListWatch watch;
  CUnifyAppAx hub;
  std::string error;
  int rc = hub.InitUnify(qeb::hub::ResourceFolder().c_str(), data.c_str(), &watch, &OnChannelEvents, &app, "en",
                         &error);
  Line("HUB " + std::to_string(rc) + " " + Quoted(error));
  Line("ADSERVER " + std::to_string(hub.AdServerPort()));
  if (rc != 0) {
    hub.UninitUnify();
    return 1;
  }

  {
    std::unique_lock<std::mutex> lock(watch.mutex);
    watch.cv.wait_until(lock, end, [&] { return watch.ready; });
  }
  for (const std::string& play : plays) {
    std::vector<char> text(play.begin(), play.end());
    text.push_back('\0');
    int id = 0;
    bool direct = false;
    std::string url;
    int result = hub.AnalysisPlayStr(text.data(), id, direct, url);
    if (result != 0) {
      id = 0;
      direct = false;
      url.clear();
    }
    Line("PLAY " + std::to_string(result) + " " + std::to_string(id) + " " + (direct ? "1" : "0") + " " +
         Quoted(url));
    if (result != 0) continue;
    // As the view asks before playing: the channel's groups, af 1, a new
    // session and 120 seconds.
    std::string groups;
    if (CChannelGroupMgr* mgr = hub.ChannelGroupMgr()) {
      for (std::uint32_t g : mgr->GetChannelGroupSet(static_cast<unsigned>(id))) {
        CStringUtility::AppendFormat(groups, "%d;", static_cast<int>(g));
      }
    }
    int command = 0;
    std::string page;
    int duration = hub.PlayStartAds(static_cast<unsigned>(id), groups.c_str(), 1, "", command, 0, true, page, 120);
    Line("STARTAD " + std::to_string(duration) + " " + std::to_string(command) + " " + Quoted(page));
  }

  std::this_thread::sleep_until(end);
  hub.UninitUnify();
  return 0;
}
