// qeb-ads: looks at and runs the ad and file store, the updaters and the
// local ad server outside the plug-in. Settings come from $QEB_SETTINGS;
// standard output carries only each sub-command's lines, library
// diagnostics go to standard error.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace qeb_ads {

std::map<std::string, CommandInfo>& Commands() {
  static std::map<std::string, CommandInfo> commands;
  return commands;
}

}  // namespace qeb_ads

int main(int argc, char** argv) {
  auto& commands = qeb_ads::Commands();
  if (argc >= 2) {
    auto it = commands.find(argv[1]);
    if (it != commands.end()) return it->second.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "usage:\n");
  for (const auto& [name, info] : commands) std::fprintf(stderr, "  qeb-ads %s\n", info.usage);
  return 2;
}
