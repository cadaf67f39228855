// Output of texts that come from downloaded lists (file names, paths,
// extensions) on the sub-commands' lines.
#pragma once

#include <string>

namespace qeb_ads {

// The text between double quotes; quotes, backslashes and control
// characters are shown escaped so they cannot break the line or the
// terminal.
std::string Quoted(const std::string& text);

}  // namespace qeb_ads
