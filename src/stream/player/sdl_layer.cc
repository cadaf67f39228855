/*
 * Provides an SDL-style layer of threads, mutexes, conditions and audio output: threads, mutexes
 * and conditions wrap the C++ standard library, while audio goes through one SDL2 playback device.
 * SDL_OpenAudio creates the process's single AudioDevice and starts SDL playback, but
 * output_callback passes buffers to the player's callback only after SDL_PauseAudio(0) sets
 * enabled. SDL_MixAudio adds scaled samples into a buffer according to the open device's format.
 * Open, pause and close are serialised by g_deviceLock, and closing shuts SDL down once no
 * subsystem remains.
 */
#include "stream/player/sdl_layer.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

#include "base/diag.h"

namespace qeb::sdl {

struct SDL_Thread {
  std::thread thread;
  int status = -1;
  int (*fn)(void*) = nullptr;
  void* data = nullptr;
};

struct SDL_mutex {
  std::mutex m;
};

struct SDL_cond {
  std::condition_variable cv;
};

// Sets fn and data before the std::thread starts, so the new thread sees them; returns nullptr,
// freeing the handle, when allocation or thread creation fails.
SDL_Thread* SDL_CreateThread(int (*fn)(void*), void* data) {
  auto* t = new (std::nothrow) SDL_Thread;
  if (!t) return nullptr;
  t->fn = fn;
  t->data = data;
  try {
    t->thread = std::thread([t] { t->fn(t->data); });
  } catch (const std::system_error&) {
    delete t;
    return nullptr;
  }
  return t;
}

// Joins and then frees the handle, so it must not be used afterwards; a null handle is ignored.
void SDL_WaitThread(SDL_Thread* thread, int* status) {
  if (!thread) return;
  if (thread->thread.joinable()) thread->thread.join();
  if (status) *status = thread->status;
  delete thread;
}

SDL_mutex* SDL_CreateMutex() { return new (std::nothrow) SDL_mutex; }
void SDL_DestroyMutex(SDL_mutex* mutex) { delete mutex; }

int SDL_LockMutex(SDL_mutex* mutex) {
  if (!mutex) return -1;
  mutex->m.lock();
  return 0;
}

int SDL_UnlockMutex(SDL_mutex* mutex) {
  if (!mutex) return -1;
  mutex->m.unlock();
  return 0;
}

SDL_cond* SDL_CreateCond() { return new (std::nothrow) SDL_cond; }
void SDL_DestroyCond(SDL_cond* cond) { delete cond; }

int SDL_CondSignal(SDL_cond* cond) {
  if (!cond) return -1;
  cond->cv.notify_one();
  return 0;
}

// The caller must already hold mutex: adopt_lock takes over that ownership, and the wait unlocks
// it while blocked and relocks it before returning. Wakeups may be spurious, so callers recheck
// their condition after it returns.
int SDL_CondWait(SDL_cond* cond, SDL_mutex* mutex) {
  if (!cond || !mutex) return -1;
  std::unique_lock<std::mutex> lock(mutex->m, std::adopt_lock);
  cond->cv.wait(lock);
  lock.release();  // the caller still holds the mutex
  return 0;
}

// Splits ms into seconds and nanoseconds, e.g. 1500 gives 1 s and 500000000 ns. Returns
// nanosleep's result, which is -1 when a signal cuts the sleep short; the remaining time is not
// slept.
int SDL_Delay(uint32_t ms) {
  timespec ts{};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  return nanosleep(&ts, nullptr);
}

namespace {

// The one audio output of the process.
struct AudioDevice {
  SDL_AudioDeviceID id = 0;
  uint16_t format = 0;
  // Bytes per buffer the output requests, as computed by SDL_OpenAudio.
  uint32_t size = 0;
  // Written under the device lock so a callback never runs half paused.
  std::atomic<uint8_t> enabled{0};
  void (*callback)(void*, uint8_t*, int) = nullptr;
  void* userdata = nullptr;
};

// Serialises open, pause and close. The render callback never takes it
// (close waits for the callback while holding it).
std::mutex g_deviceLock;
std::atomic<AudioDevice*> g_pAudioDevice{nullptr};

// Unsigned 8-bit mixing table: index is destination + scaled source.
struct Mix8Table {
  uint8_t v[512];
  // Two offset-128 bytes sum to 0..510; each entry removes one 128 offset and clips to 0..254. For
  // example, 128+128 gives 128 (silence) and 200+200 = 400 gives 254.
  Mix8Table() {
    for (int i = 0; i < 512; ++i) {
      if (i <= 128) v[i] = 0;
      else if (i < 382) v[i] = static_cast<uint8_t>(i - 128);
      else v[i] = 254;
    }
  }
};
const Mix8Table mix8;

void output_callback(void* userdata, Uint8* stream, int len) {
  auto* dev = static_cast<AudioDevice*>(userdata);
  // Clears the buffer first, so the player's callback mixes onto zeros and a paused or
  // callback-less output emits zero bytes.
  std::memset(stream, 0, static_cast<size_t>(len));
  if (!dev) return;
  if (dev->enabled.load() && dev->callback) dev->callback(dev->userdata, stream, len);
}

// SDL is used for nothing but this output: once no subsystem is left,
// release what SDL keeps process-wide (device lists, hints).
void QuitAudioSubsystem() {
  ::SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (::SDL_WasInit(SDL_INIT_EVERYTHING) == 0) ::SDL_Quit();
}

}  // namespace

int SDL_OpenAudio(SDL_AudioSpec* desired, SDL_AudioSpec* /*obtained*/) {
  if (!desired) return -1;
  std::lock_guard<std::mutex> guard(g_deviceLock);
  // Only one device may be open at a time; a second open fails with -1 until SDL_CloseAudio.
  if (g_pAudioDevice.load()) return -1;
  if (::SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    qeb::diag::Err("SDL audio init error: %s\n", ::SDL_GetError());
    return -1;
  }
  auto* dev = new (std::nothrow) AudioDevice;
  if (!dev) {
    QuitAudioSubsystem();
    return -1;
  }
  dev->callback = desired->callback;
  dev->userdata = desired->userdata;
  dev->format = desired->format;

  ::SDL_AudioSpec want{};
  want.freq = desired->freq;
  want.format = desired->format;  // the format codes are SDL's own
  want.channels = desired->channels;
  want.samples = desired->samples;
  want.callback = output_callback;
  want.userdata = dev;
  ::SDL_AudioSpec have{};
  // No changes allowed: SDL converts to whatever the hardware wants.
  SDL_AudioDeviceID id = ::SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (id == 0) {
    qeb::diag::Err("Open Audio Component  error: %s\n", ::SDL_GetError());
    delete dev;
    QuitAudioSubsystem();
    return -1;
  }
  dev->id = id;
  desired->silence = desired->format == kAudioU8 ? 128 : 0;
  // The low byte of an SDL format code is its bit width, so size is bytes per sample times
  // channels times samples: 16-bit stereo with 1024 samples gives 2 * 2 * 1024 = 4096 bytes.
  desired->size = static_cast<uint32_t>((desired->format & 0xFF) / 8) * desired->channels *
                  desired->samples;
  dev->size = desired->size;
  // Published before playback starts, so pause, close and mixing find the device.
  g_pAudioDevice.store(dev);
  // Start the output; it renders silence until the player unpauses it.
  ::SDL_PauseAudioDevice(id, 0);
  return 0;
}

void SDL_PauseAudio(int pause_on) {
  std::lock_guard<std::mutex> guard(g_deviceLock);
  AudioDevice* dev = g_pAudioDevice.load();
  if (!dev) return;
  ::SDL_LockAudioDevice(dev->id);
  dev->enabled.store(pause_on ? 0 : 1);
  ::SDL_UnlockAudioDevice(dev->id);
}

void SDL_CloseAudio() {
  std::lock_guard<std::mutex> guard(g_deviceLock);
  AudioDevice* dev = g_pAudioDevice.load();
  if (!dev) return;
  // Joins SDL's audio thread: no callback runs after this returns.
  ::SDL_CloseAudioDevice(dev->id);
  g_pAudioDevice.store(nullptr);
  delete dev;
  QuitAudioSubsystem();
}

// volume scales src with 128 as unity; a volume of 0 leaves dst unchanged.
void SDL_MixAudio(uint8_t* dst, const uint8_t* src, uint32_t len, int volume) {
  AudioDevice* dev = g_pAudioDevice.load();
  if (!dev || volume == 0 || !dst || !src) return;
  switch (dev->format) {
    case kAudioU8:
      for (uint32_t i = 0; i < len; ++i) {
        // Recentres the unsigned sample on 0, scales it, restores the 128 offset and keeps the low
        // byte, so that adding dst indexes mix8 within 0..510.
        int s = ((static_cast<int>(src[i]) - 128) * volume / 128 + 128) & 0xFF;
        dst[i] = mix8.v[dst[i] + s];
      }
      break;
    case kAudioS8:
      for (uint32_t i = 0; i < len; ++i) {
        int d = static_cast<int8_t>(dst[i]) + static_cast<int8_t>(src[i]) * volume / 128;
        dst[i] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(d, -128, 127)));
      }
      break;
    case kAudioS16LSB:
    case kAudioS16MSB: {
      const bool big = dev->format == kAudioS16MSB;
      // Works on whole 16-bit samples; an odd trailing byte is left as it is.
      for (uint32_t i = 0; i + 1 < len; i += 2) {
        auto rd = [big](const uint8_t* p) {
          return static_cast<int16_t>(big ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
        };
        int s = static_cast<int16_t>(rd(src + i) * volume / 128);
        // Clamps the sum, e.g. 30000 plus 10000 at volume 128 gives 32767.
        int d = std::clamp(rd(dst + i) + s, -32768, 32767);
        auto u = static_cast<uint16_t>(static_cast<int16_t>(d));
        if (big) {
          dst[i] = static_cast<uint8_t>(u >> 8);
          dst[i + 1] = static_cast<uint8_t>(u & 0xFF);
        } else {
          dst[i] = static_cast<uint8_t>(u & 0xFF);
          dst[i + 1] = static_cast<uint8_t>(u >> 8);
        }
      }
      break;
    }
    // Any other format copies src over dst without scaling.
    default:
      std::memcpy(dst, src, len);
      break;
  }
}

}  // namespace qeb::sdl
