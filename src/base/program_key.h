// The program's one 32-byte key of its own: it protects the peer-id file,
// the service locator's messages and the enciphered play strings, so all
// three must read it from here.
#pragma once

#include <array>
#include <cstdint>

namespace qeb {

// Setting [keys] program_key (64 hex digits); a missing or malformed value
// gives the built-in default.
std::array<std::uint8_t, 32> ProgramKey();

}  // namespace qeb
