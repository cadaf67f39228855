// The player's data folders, created one level at a time when missing:
// the shared folder ([paths] shared_folder) and the per-user folder
// ([paths] user_folder). Each call looks again; an empty text when a level
// is missing and cannot be made. Any thread.
#pragma once

#include <string>

std::string GetQEBPlaySystemPath();
std::string GetQEBPlayUserPath();

namespace qeb::view {
// Makes every missing level of an absolute path; the path, or "" when a
// level cannot be made.
std::string EnsureFolder(const std::string& path);
}  // namespace qeb::view
