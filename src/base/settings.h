// Process-wide settings: one INI file, typed getters with defaults.
//
// The file is $QEB_SETTINGS when that variable is set, otherwise
// "settings.ini" in the per-user folder. A missing file is not an error:
// every getter then returns its default. Keys and sections are matched
// without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qeb::settings {

std::string GetString(std::string_view section, std::string_view key, std::string_view def);
long GetInt(std::string_view section, std::string_view key, long def);
// Like GetInt, but from the file as it is now rather than the copy read at
// first use (values that must follow edits between runs); a key the file
// lacks falls back to GetInt.
long GetIntFresh(std::string_view section, std::string_view key, long def);
// "1", "true", "yes", "on" are true; "0", "false", "no", "off" false;
// anything else gives the default.
bool GetBool(std::string_view section, std::string_view key, bool def);
// A comma-separated list; blanks around items are dropped, empty items skipped.
std::vector<std::string> GetList(std::string_view section, std::string_view key,
                                 std::string_view def);
// A fixed-length binary value written as hex text (for keys). When the
// setting is missing or is not exactly 2*N hex digits, the default (also
// hex text) is used.
std::vector<std::uint8_t> GetHexBytes(std::string_view section, std::string_view key,
                                      std::string_view defHex, std::size_t n);

// Replaces a value in memory only (the file is not written). Later reads
// see it until the next Reload().
void Set(std::string_view section, std::string_view key, std::string_view value);

// Reads the file again (tests point QEB_SETTINGS at their own file).
void Reload();

// The file the settings come from (it need not exist).
std::string FilePath();

// Data folders. Each is a setting in [paths] ("user_folder",
// "shared_folder") with the platform default; neither is created here.
std::string UserFolder();
std::string SharedFolder();

}  // namespace qeb::settings
