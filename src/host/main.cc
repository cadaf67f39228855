// qeb-host [URL]: the page host. Opens URL (or [host] start_page) in a web
// view and gives the page's plug-in elements instances of the plug-in
// library, on pages of the service origins only.
//
// Settings ([host]): start_page, service_origins (comma-separated; default
// the origin of start_page), plugin_library (default libQEBPlugin.so next
// to this program).
#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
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
  return 0;
}
