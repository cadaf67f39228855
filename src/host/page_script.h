// The script the host puts into every page at document start (top frame).
#pragma once

namespace qeb::host {
extern const char kPageScript[];
}
