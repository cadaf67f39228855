// qeb-ads sub-commands. Each lives in a file of its own and registers
// itself at start-up, so a new sub-command never touches main.cc.
#pragma once

#include <map>
#include <string>

namespace qeb_ads {

// argv[0] is the sub-command's name; the result is the exit status.
using Command = int (*)(int argc, char** argv);

struct CommandInfo {
  Command run;
  const char* usage;  // one line, without the program name
};

std::map<std::string, CommandInfo>& Commands();

struct Register {
  Register(const char* name, Command run, const char* usage) { Commands()[name] = {run, usage}; }
};

}  // namespace qeb_ads

#define QEB_ADS_COMMAND(name, fn, usage) static ::qeb_ads::Register qeb_ads_register_##fn(name, fn, usage)
