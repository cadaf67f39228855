// Library diagnostics written between StartDiag() and TakeDiag(), for tests
// that check what a function reported.
#pragma once

#include <optional>
#include <string>

#include "base/diag.h"

namespace qeb::test {

inline std::optional<qeb::diag::Capture>& DiagSlot() {
  static std::optional<qeb::diag::Capture> slot;
  return slot;
}
inline void StartDiag() { DiagSlot().emplace(); }
inline std::string TakeDiag() {
  std::string text = DiagSlot() ? DiagSlot()->Text() : std::string();
  DiagSlot().reset();
  return text;
}

}  // namespace qeb::test
