/*
 * Each call asks the settings afresh; nothing is cached here.
 */
#include "app/hub/resources.h"

#include "base/settings.h"

namespace qeb::hub {

std::string ResourceFolder() { return qeb::settings::GetString("paths", "resource_folder", QEB_APP_RESOURCES); }

}  // namespace qeb::hub
