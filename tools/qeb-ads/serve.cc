// qeb-ads serve [--seconds S]
//   Opens the ad store in [paths] user_folder, starts the local ad server
//   (port 8897, or the next free one down to 8888, on 127.0.0.1), prints
//   "ADSERVER <port>" once it listens, and runs until SIGINT or SIGTERM, or
//   for S seconds. Exit 0; 1 when no port was free.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "ads/adserver/ads_server.h"
#include "base/settings.h"
#include "commands.h"
#include "service/app_info.h"

namespace {

constexpr std::uint16_t kAdServerPort = 8897;

int Serve(int argc, char** argv) {
  long seconds = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || seconds < 0) return 2;
    } else {
      return 2;
    }
  }
  // Signals are taken by sigtimedwait below; block them before any thread
  // starts so none of the server's threads receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string folder = qeb::settings::UserFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);

  CAppInfo appInfo;
  appInfo.Set("QEBAx", "qeb-ads", "1.0", 1200);
  qeb::ads::CAdsServer server(kAdServerPort, folder.c_str(), "", "UserData", appInfo);
  std::atomic<int> result{0};
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    result = server.Start();
    ended = true;
  });
  while (!server.Listening() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (server.Listening()) {
    std::printf("ADSERVER %u\n", static_cast<unsigned>(server.GetPort()));
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
    for (;;) {
      timespec wait{0, 200 * 1000 * 1000};
      int sig = sigtimedwait(&stopSignals, nullptr, &wait);
      if (sig == SIGINT || sig == SIGTERM) break;
      if (seconds >= 0 && std::chrono::steady_clock::now() >= until) break;
      if (ended) break;
    }
    server.Stop();
  }
  runner.join();
  return result == 0 ? 0 : 1;
}

}  // namespace

QEB_ADS_COMMAND("serve", Serve, "serve [--seconds S]");
