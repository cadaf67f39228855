/*
 * Walks an absolute path prefix by prefix, making each missing level with mode 0755. It gives up
 * when a level is not a folder or cannot be made; the two getters apply this to the settings'
 * folders on every call.
 */
#include "app/view/data_folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/settings.h"

namespace qeb::view {

std::string EnsureFolder(const std::string& path) {
  if (path.empty() || path.front() != '/') return {};
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string level = path.substr(0, pos);
    if (level.empty() || level.back() == '/') continue;  // doubled slashes
    struct stat st {};
    if (stat(level.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return {};
      continue;
    }
    // EEXIST covers a level that another process made between stat and mkdir.
    if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return {};
  }
  return path;
}

}  // namespace qeb::view

std::string GetQEBPlaySystemPath() { return qeb::view::EnsureFolder(qeb::settings::SharedFolder()); }
std::string GetQEBPlayUserPath() { return qeb::view::EnsureFolder(qeb::settings::UserFolder()); }
