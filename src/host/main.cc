// qeb-host [URL]: the page host. Opens URL (or [host] start_page) in a web
// view and gives the page's plug-in elements instances of the plug-in
// library, on pages of the service origins only.
//
// Settings ([host]): start_page, service_origins (comma-separated; default
// the origin of start_page), plugin_library (default libQEBPlugin.so next
// to this program).
//
// $QEB_HOST_TICK_LOG, when it names a file: a 50 ms timer on the main loop
// writes its ticks there (see TickLog), so tests can tell whether the
// window's thread ever stood still.
#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "base/settings.h"
#include "host/host_core.h"
#include "host/page_host.h"
#include "host/plugin_abi.h"

namespace {

std::string DefaultLibrary() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "libQEBPlugin.so";
  path[n] = '\0';
  std::string dir(path);
  dir.erase(dir.rfind('/') + 1);
  return dir + "libQEBPlugin.so";
}

const QebPluginFuncs* LoadPlugin(const std::string& file) {
  void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "qeb-host: cannot load the plug-in %s: %s\n", file.c_str(), dlerror());
    return nullptr;
  }
  auto entry = reinterpret_cast<QebPluginEntryFunc>(dlsym(lib, QEB_PLUGIN_ENTRY_NAME));
  const QebPluginFuncs* funcs = entry ? entry() : nullptr;
  if (!funcs || funcs->abi_version != QEB_PLUGIN_ABI_VERSION || !funcs->create ||
      !funcs->initialize || !funcs->widget || !funcs->set_rect || !funcs->invoke ||
      !funcs->get_property || !funcs->set_property || !funcs->destroy) {
    std::fprintf(stderr, "qeb-host: %s is not a plug-in of this host\n", file.c_str());
    dlclose(lib);
    return nullptr;
  }
  // The library stays loaded for the life of the process.
  return funcs;
}

struct TickWriter {
  FILE* file = nullptr;
  guint source = 0;
  qeb::host::TickLog log;

  ~TickWriter() {
    if (source) g_source_remove(source);
    if (file) std::fclose(file);
  }
};

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

gboolean OnTick(gpointer data) {
  auto* w = static_cast<TickWriter*>(data);
  const std::string text = w->log.OnTick(MonotonicMs());
  if (!text.empty()) {
    std::fputs(text.c_str(), w->file);
    std::fflush(w->file);
  }
  return G_SOURCE_CONTINUE;
}

// The tick log's timer, or null when none is asked for (or the file
// cannot be opened: said on stderr, the host runs on without it).
std::unique_ptr<TickWriter> StartTickLog() {
  const char* path = std::getenv("QEB_HOST_TICK_LOG");
  if (!path || !*path) return nullptr;
  auto w = std::make_unique<TickWriter>();
  w->file = std::fopen(path, "a");
  if (!w->file) {
    std::fprintf(stderr, "qeb-host: cannot write the tick log %s\n", path);
    return nullptr;
  }
  setvbuf(w->file, nullptr, _IOLBF, 0);
  w->source = g_timeout_add(qeb::host::TickLog::kIntervalMs, OnTick, w.get());
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc > 2) {
    std::fprintf(stderr, "usage: qeb-host [URL]\n");
    return 2;
  }
  const std::string start_page = qeb::settings::GetString("host", "start_page", "");
  const std::string url = argc == 2 ? argv[1] : start_page;
  if (url.empty()) {
    std::fprintf(stderr, "qeb-host: no page (give a URL or set [host] start_page)\n");
    return 2;
  }
  const auto origins = qeb::host::ServiceOrigins(
      qeb::settings::GetList("host", "service_origins", ""), start_page);
  if (origins.empty())
    std::fprintf(stderr, "qeb-host: no service origin: no page gets the plug-in\n");
  const QebPluginFuncs* funcs =
      LoadPlugin(qeb::settings::GetString("host", "plugin_library", DefaultLibrary()));

  auto host = std::make_unique<qeb::host::PageHost>(funcs, origins);
  auto ticks = StartTickLog();
  host->Load(url);
  // SIGTERM and SIGINT end the host as its window's close does: the
  // instances are destroyed and the process exits normally (a session that
  // ends, or a test that stops the host, loses nothing the plug-in would
  // save on its way out).
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  std::fprintf(stderr, "qeb-host: ready\n");
  gtk_main();
  host.reset();
  ticks.reset();
  return 0;
}
