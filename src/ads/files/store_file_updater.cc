/*
 * Tells whether a digest text is 128 hex digits, the form the updaters can check.
 */
#include "ads/files/store_file_updater.h"

#include <algorithm>
#include <cctype>

bool IsSha512Text(const std::string& text) {
  return text.size() == 128 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}
