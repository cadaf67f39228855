// The plug-in's "defcfg.xml": the locator endpoint shipped with the
// resources. Read once at start-up on the main thread.
//
//   <... app="QEBPlayer"><Locator server="host" url="/path" port="80"/></...>
#pragma once

#include <string>

#include "service/locator/service_info.h"

namespace qeb::hub {

// Fills `out` with "Locator Service", the host, path and port (address 0)
// and returns true when `folder`/defcfg.xml is XML whose root's "app" is
// exactly "QEBPlayer" and whose "Locator" carries all three attributes.
// A value that does not fit its field (host over 127 characters, path over
// 255, a port that is not a decimal number from 1 to 65535) counts as
// missing, so the locator then keeps its built-in endpoint.
bool ReadDefCfg(const std::string& folder, _ServiceInfo* out);

}  // namespace qeb::hub
