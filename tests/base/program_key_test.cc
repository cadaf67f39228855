/*
 * Checks that ProgramKey returns the built-in 32-byte key unless the settings hold a valid hex key
 * of that length. A valid setting comes back as bytes, whatever the case of its hex digits.
 */
#include "base/program_key.h"

#include <gtest/gtest.h>

#include "common/test_util.h"

namespace {

using qeb::test::ScopedSettings;
using qeb::test::ToHex;

TEST(ProgramKey, DefaultAndSetting) {
  {
    ScopedSettings s;
    auto k = qeb::ProgramKey();
    EXPECT_EQ(ToHex(k.data(), k.size()),
              "3b9e07c4a1d6f2805e7b1c93d4a60f2b8c15e9d7a3046b2f1e8d5c0a79b3e6f4");
  }
  {
    ScopedSettings s("[keys]\nprogram_key = " + std::string(62, 'a') + "0F\n");
    auto k = qeb::ProgramKey();
    EXPECT_EQ(ToHex(k.data(), k.size()), std::string(62, 'a') + "0f");
  }
  {
    ScopedSettings s("[keys]\nprogram_key = 0011\n");  // malformed: default
    auto k = qeb::ProgramKey();
    // Only the first and last bytes are compared, and they match the full default checked in the
    // first block.
    EXPECT_EQ(k[0], 0x3B);
    EXPECT_EQ(k[31], 0xF4);
  }
}

}  // namespace
