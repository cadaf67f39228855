// The engine's 64-bit clock: the synchronised clock's own 64 bits, so the
// block window's time is right whatever thread builds it and however long
// the process has run; a 32-bit stand-in clock is widened across its wrap.
#include <gtest/gtest.h>

#include <thread>

#include "engine_test_util.h"

namespace qeb::engine::test {
namespace {

class EngineClockTest : public ::testing::Test {
 protected:
  void TearDown() override { SetEngineSeams(DefaultEngineSeams()); }
};

TEST_F(EngineClockTest, TheWindowTakesTheSynchronisedClocksSixtyFourBits) {
  std::uint64_t t = (std::uint64_t{5} << 32) + 0x1000;
  EngineSeams s;
  s.now = [&] { return static_cast<std::uint32_t>(t); };
  s.now64 = [&] { return t; };
  SetEngineSeams(s);
  EXPECT_EQ(Now64(), t);
  // Another thread sees the same time (no per-thread widening from 0).
  std::uint64_t there = 0;
  std::thread([&] { there = Now64(); }).join();
  EXPECT_EQ(there, t);

  speer_global_data global;
  spchannel_init_sc(&global, "0", "", "", 0, nullptr, nullptr, 0);
  speer_data* data = &global.streams[0];
  sphman_desc d;
  d.bit_rate = 20000;
  d.block_size = 2000;
  d.block_duration = 100;
  d.window_size = 16;
  d.seq = 1;
  d.ref_block = static_cast<std::uint32_t>(t / 100);
  ASSERT_EQ(spdata_adopt_header(data, d, Bytes{'A'}), 0);
  EXPECT_EQ(data->window.time64, t);
  spdata_init_sc(data, &global);
}

TEST_F(EngineClockTest, AThirtyTwoBitStandInIsWidenedAcrossItsWrap) {
  std::uint32_t low = 0xFFFFFF00u;
  EngineSeams s;
  s.now = [&] { return low; };
  SetEngineSeams(s);
  EXPECT_EQ(Now64(), 0xFFFFFF00ull);
  low = 0x100;
  EXPECT_EQ(Now64(), 0x100000100ull);
  std::uint64_t there = 0;
  std::thread([&] { there = Now64(); }).join();
  EXPECT_EQ(there, 0x100000100ull);
}

}  // namespace
}  // namespace qeb::engine::test
