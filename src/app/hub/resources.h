// Where the plug-in's resources (defcfg.xml) are: the setting
// [paths] resource_folder, by default the resource folder of the source
// tree this build came from (there is no installed bundle yet).
#pragma once

#include <string>

namespace qeb::hub {

std::string ResourceFolder();

}  // namespace qeb::hub
