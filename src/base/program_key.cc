/*
 * Builds the key from GetHexBytes, which always yields 32 bytes here (the setting, else the
 * built-in default, else zeros), copied into a fixed array.
 */
#include "base/program_key.h"

#include <algorithm>

#include "base/settings.h"

namespace qeb {

std::array<std::uint8_t, 32> ProgramKey() {
  static constexpr char kDefault[] =
      "3B9E07C4A1D6F2805E7B1C93D4A60F2B8C15E9D7A3046B2F1E8D5C0A79B3E6F4";
  std::vector<std::uint8_t> bytes = settings::GetHexBytes("keys", "program_key", kDefault, 32);
  std::array<std::uint8_t, 32> key{};
  std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), key.size()), key.begin());
  return key;
}

}  // namespace qeb
