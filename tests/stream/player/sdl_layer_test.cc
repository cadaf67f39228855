/*
 * Tests the SDL layer the player uses: thread creation and waiting, mutex and condition calls
 * including null objects, SDL_Delay, the audio mixer across sample formats, and the open, pause
 * and close rules of the audio output. The mixer tests first open an output with the dummy driver,
 * because SDL_MixAudio mixes in the open output's format and leaves the destination alone when
 * none is open. Only one output may be open, so OpenOutput closes it in its destructor, and the
 * disk and close tests close theirs before ending. SDL_AUDIODRIVER is process-wide, so every test
 * that opens an output sets the driver itself.
 */
#include "stream/player/sdl_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "player_test_util.h"

namespace qeb::sdl {
namespace {

using namespace std::chrono_literals;

TEST(SdlLayerTest, ThreadsLocksAndNullObjects) {
  std::atomic<int> ran{0};
  auto fn = [](void* arg) -> int {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    return 7;
  };
  SDL_Thread* t = SDL_CreateThread(fn, &ran);
  ASSERT_NE(t, nullptr);
  int status = 0;
  SDL_WaitThread(t, &status);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(status, -1);  // the status is never the function's result
  // A null thread must be accepted; the test only requires that the call returns.
  SDL_WaitThread(nullptr, &status);

  // Each call on a null object reports -1; the destroy calls only have to return.
  EXPECT_EQ(SDL_LockMutex(nullptr), -1);
  EXPECT_EQ(SDL_UnlockMutex(nullptr), -1);
  EXPECT_EQ(SDL_CondSignal(nullptr), -1);
  SDL_DestroyMutex(nullptr);
  SDL_DestroyCond(nullptr);

  // A waiter wakes on a signal given under the mutex.
  struct Shared {
    SDL_mutex* m = SDL_CreateMutex();
    SDL_cond* c = SDL_CreateCond();
    bool ready = false;
    bool seen = false;
  } s;
  SDL_Thread* waiter = SDL_CreateThread(
      [](void* arg) -> int {
        auto* sh = static_cast<Shared*>(arg);
        SDL_LockMutex(sh->m);
        while (!sh->ready) SDL_CondWait(sh->c, sh->m);
        sh->seen = true;
        SDL_UnlockMutex(sh->m);
        return 0;
      },
      &s);
  std::this_thread::sleep_for(20ms);
  SDL_LockMutex(s.m);
  s.ready = true;
  SDL_CondSignal(s.c);
  SDL_UnlockMutex(s.m);
  SDL_WaitThread(waiter, nullptr);
  EXPECT_TRUE(s.seen);
  SDL_DestroyCond(s.c);
  SDL_DestroyMutex(s.m);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SDL_Delay(30), 0);
  // Only the lower bound is checked, so a loaded machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

// Opens the output in a format so that SDL_MixAudio mixes in it.
class OpenOutput {
 public:
  // The callback does nothing; the spec is passed by address so the open can fill in silence and
  // size, which the tests read back.
  explicit OpenOutput(uint16_t format, uint8_t channels = 2) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    spec.freq = 44100;
    spec.format = format;
    spec.channels = channels;
    spec.samples = 1024;
    spec.callback = [](void*, uint8_t*, int) {};
    ok = SDL_OpenAudio(&spec, nullptr) == 0;
  }
  // Closing here lets the next case open an output again, since a second open fails while one is
  // open.
  ~OpenOutput() { SDL_CloseAudio(); }
  SDL_AudioSpec spec;
  bool ok = false;
};

// Encodes each value as 16-bit two's complement in the chosen order, e.g. -2000 is 0xF830, giving
// bytes 30 F8 little-endian and F8 30 big-endian.
std::vector<uint8_t> S16(std::initializer_list<int> v, bool big) {
  std::vector<uint8_t> out;
  for (int x : v) {
    auto u = static_cast<uint16_t>(static_cast<int16_t>(x));
    if (big) {
      out.push_back(static_cast<uint8_t>(u >> 8));
      out.push_back(static_cast<uint8_t>(u));
    } else {
      out.push_back(static_cast<uint8_t>(u));
      out.push_back(static_cast<uint8_t>(u >> 8));
    }
  }
  return out;
}

struct MixCase {
  // want is the destination after mixing src into dst at volume, where 128 is full scale.
  int dst, src, volume, want;
};

TEST(SdlLayerTest, Mixes16BitSamplesWithClampingInBothByteOrders) {
  // Worked cases: 32767*64/128 is 16383.5 and becomes 16383, and -32767 likewise becomes -16383;
  // 30000+30000 = 60000 clamps to 32767; 1000-3000 = -2000.
  const MixCase cases[] = {
      {0, 32767, 128, 32767},      // full scale onto silence stays
      {0, 32767, 64, 16383},       // half, toward zero
      {0, -32768, 64, -16384},
      {0, -32767, 64, -16383},     // toward zero for negatives too
      {30000, 30000, 128, 32767},  // clamps high
      {-30000, -30000, 128, -32768},
      {1000, -3000, 128, -2000},
      {1234, 32767, 0, 1234},      // volume 0 leaves the destination
  };
  // Each byte order needs its own open output, since the mixer takes its format from it.
  for (bool big : {false, true}) {
    OpenOutput out(big ? kAudioS16MSB : kAudioS16LSB);
    ASSERT_TRUE(out.ok);
    for (const MixCase& c : cases) {
      auto dst = S16({c.dst}, big);
      auto src = S16({c.src}, big);
      SDL_MixAudio(dst.data(), src.data(), 2, c.volume);
      EXPECT_EQ(dst, S16({c.want}, big))
          << "big=" << big << " dst=" << c.dst << " src=" << c.src << " vol=" << c.volume;
    }
  }
}

TEST(SdlLayerTest, Mixes8BitSamples) {
  {
    OpenOutput out(kAudioS8);
    ASSERT_TRUE(out.ok);
    // 100+100 = 200 clamps to 127 and -200 to -128; 127 at volume 64 is 63.5 and truncates to 63;
    // 10-20 = -10.
    const MixCase cases[] = {{100, 100, 128, 127}, {-100, -100, 128, -128}, {0, 127, 64, 63},
                             {0, -128, 64, -64},   {10, -20, 128, -10}};
    for (const MixCase& c : cases) {
      auto d = static_cast<uint8_t>(static_cast<int8_t>(c.dst));
      auto s = static_cast<uint8_t>(static_cast<int8_t>(c.src));
      SDL_MixAudio(&d, &s, 1, c.volume);
      EXPECT_EQ(static_cast<int8_t>(d), c.want) << c.dst << " " << c.src << " " << c.volume;
    }
  }
  {
    OpenOutput out(kAudioU8);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.spec.silence, 128);
    // 1 byte per sample times 2 channels times 1024 samples.
    EXPECT_EQ(out.spec.size, 1u * 2 * 1024);
    // Table entry (destination + scaled source): 0 up to 128, minus 128 up
    // to 382, 254 beyond.
    const MixCase cases[] = {{128, 255, 128, 254}, {128, 128, 128, 128}, {0, 0, 128, 0},
                             {200, 200, 64, 236},  {100, 100, 128, 72},  {255, 255, 128, 254}};
    // E.g. 100 and 100 at full volume make entry 200, in the minus-128 range, so 72; 128 and 128
    // make 256, giving 128; 255 and 255 go past 382 and give 254.
    for (const MixCase& c : cases) {
      auto d = static_cast<uint8_t>(c.dst);
      auto s = static_cast<uint8_t>(c.src);
      SDL_MixAudio(&d, &s, 1, c.volume);
      EXPECT_EQ(d, c.want) << c.dst << " " << c.src << " " << c.volume;
    }
  }
  {
    // A format the mixer does not know is copied.
    OpenOutput out(0x8120);
    ASSERT_TRUE(out.ok);
    uint8_t d[4] = {1, 2, 3, 4};
    const uint8_t s[4] = {9, 8, 7, 6};
    // Volume 5 has no effect here: the destination ends byte-equal to the source.
    SDL_MixAudio(d, s, 4, 5);
    EXPECT_EQ(std::memcmp(d, s, 4), 0);
  }
  // Without an output nothing is mixed.
  uint8_t d = 5, s = 9;
  // This runs after the last OpenOutput has closed the output at the end of its scope.
  SDL_MixAudio(&d, &s, 1, 128);
  EXPECT_EQ(d, 5);
}

TEST(SdlLayerTest, OnlyOneOutputAndSizesFilled) {
  OpenOutput out(kAudioS16LSB, 2);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.spec.silence, 0);
  // 2 bytes per sample, 2 channels and 1024 samples give 4096 bytes; silence is 0 for signed
  // samples.
  EXPECT_EQ(out.spec.size, 2u * 2 * 1024);
  SDL_AudioSpec second = out.spec;
  // A copy of the spec that was just accepted is used, so the -1 comes from the output already
  // being open.
  EXPECT_EQ(SDL_OpenAudio(&second, nullptr), -1);
}

// inside is true only while CountingCallback runs, which lets a test see whether close returned
// mid-callback; sleep_ms stretches each call.
struct Counter {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  int sleep_ms = 0;
};

void CountingCallback(void* arg, uint8_t* stream, int len) {
  auto* c = static_cast<Counter*>(arg);
  c->inside = true;
  // 0x11 marks the rendered bytes so they can be told apart from silence in the disk driver's
  // file.
  std::memset(stream, 0x11, static_cast<size_t>(len));
  if (c->sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c->sleep_ms));
  c->calls++;
  c->inside = false;
}

TEST(SdlLayerTest, PausedOutputRendersSilenceThroughTheDiskDriver) {
  test::TempDir dir;
  setenv("SDL_AUDIODRIVER", "disk", 1);
  // The disk driver writes each rendered buffer to this file, which the test reads after closing.
  setenv("SDL_DISKAUDIOFILE", dir.file("out.raw").c_str(), 1);
  Counter counter;
  SDL_AudioSpec spec;
  spec.freq = 44100;
  spec.format = kAudioS16LSB;
  spec.channels = 2;
  spec.samples = 1024;
  spec.callback = CountingCallback;
  spec.userdata = &counter;
  ASSERT_EQ(SDL_OpenAudio(&spec, nullptr), 0);
  // An opened output starts paused, so no callback may run in this window.
  std::this_thread::sleep_for(200ms);  // paused after opening
  EXPECT_EQ(counter.calls.load(), 0);
  SDL_PauseAudio(0);
  ASSERT_TRUE(test::WaitFor([&] { return counter.calls.load() >= 3; }, 5000ms));
  SDL_PauseAudio(1);
  int after_pause = counter.calls.load();
  std::this_thread::sleep_for(150ms);
  // Once paused, the call count must stay fixed for 150 ms.
  EXPECT_EQ(counter.calls.load(), after_pause);
  SDL_CloseAudio();

  std::string raw = test::ReadFile(dir.file("out.raw"));
  // Each buffer is 1024 samples * 2 channels * 2 bytes = 4096 bytes, so more than four buffers
  // must have been written.
  ASSERT_GT(raw.size(), 4096u * 4);
  // Silence first, then the callback's bytes, then silence again.
  EXPECT_EQ(raw[0], 0);
  EXPECT_NE(raw.find('\x11'), std::string::npos);
  EXPECT_EQ(raw.back(), 0);
  size_t first = raw.find('\x11');
  // The buffers rendered during the paused 200 ms come first, so the first 0x11 cannot fall within
  // the first 4096 bytes.
  EXPECT_GE(first, 4096u);  // at least one whole silent buffer before
}

TEST(SdlLayerTest, CloseWaitsForARunningCallback) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  Counter counter;
  counter.sleep_ms = 60;
  SDL_AudioSpec spec;
  spec.freq = 44100;
  spec.format = kAudioS16LSB;
  spec.channels = 2;
  spec.samples = 1024;
  spec.callback = CountingCallback;
  spec.userdata = &counter;
  ASSERT_EQ(SDL_OpenAudio(&spec, nullptr), 0);
  SDL_PauseAudio(0);
  // Waits until a callback is inside its 60 ms sleep, so the close below starts mid-callback.
  ASSERT_TRUE(test::WaitFor([&] { return counter.inside.load(); }, 5000ms));
  SDL_CloseAudio();
  // Close must have waited for that callback to finish.
  EXPECT_FALSE(counter.inside.load());
  int calls = counter.calls.load();
  std::this_thread::sleep_for(100ms);
  // No callback may run after close has returned.
  EXPECT_EQ(counter.calls.load(), calls);
  // The output can be opened again once closed.
  ASSERT_EQ(SDL_OpenAudio(&spec, nullptr), 0);
  SDL_CloseAudio();
}

}  // namespace
}  // namespace qeb::sdl
