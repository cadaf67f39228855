// A thin thread, lock and audio-output layer under the player. It keeps
// the names of the media layer the player was first written against; they
// live in qeb::sdl so they never meet the real SDL symbols, which only
// sdl_layer.cc uses (for the audio device).
#pragma once

#include <cstdint>

namespace qeb::sdl {

struct SDL_Thread;
struct SDL_mutex;
struct SDL_cond;

// Starts a joinable thread running fn(data); null when it cannot start.
SDL_Thread* SDL_CreateThread(int (*fn)(void*), void* data);
// Joins the thread (nothing for null), gives its status (always -1) when
// asked and frees the handle.
void SDL_WaitThread(SDL_Thread* thread, int* status);

SDL_mutex* SDL_CreateMutex();
void SDL_DestroyMutex(SDL_mutex* mutex);
int SDL_LockMutex(SDL_mutex* mutex);    // 0, or -1 for null
int SDL_UnlockMutex(SDL_mutex* mutex);  // 0, or -1 for null

SDL_cond* SDL_CreateCond();
void SDL_DestroyCond(SDL_cond* cond);
int SDL_CondSignal(SDL_cond* cond);  // 0, or -1 for null
// Waits on the condition; the mutex must be locked by the caller.
int SDL_CondWait(SDL_cond* cond, SDL_mutex* mutex);

// Sleeps once for ms milliseconds; an interrupted sleep is not resumed.
int SDL_Delay(uint32_t ms);

// Sample format codes: low byte bits per sample, 0x1000 big-endian,
// 0x8000 signed, 0x0100 floating point.
constexpr uint16_t kAudioU8 = 0x0008;
constexpr uint16_t kAudioS8 = 0x8008;
constexpr uint16_t kAudioS16LSB = 0x8010;
constexpr uint16_t kAudioS16MSB = 0x9010;

struct SDL_AudioSpec {
  int32_t freq = 0;
  uint16_t format = 0;
  uint8_t channels = 0;
  uint8_t silence = 0;
  uint16_t samples = 0;
  uint16_t padding = 0;
  uint32_t size = 0;
  void (*callback)(void* userdata, uint8_t* stream, int len) = nullptr;
  void* userdata = nullptr;
};

// Opens the one process-wide audio output, paused: the callback is not
// called (the output plays silence) until SDL_PauseAudio(0). Fills the
// desired record's silence and size. -1 when an output is already open or
// the device cannot be opened; `obtained` is not filled.
int SDL_OpenAudio(SDL_AudioSpec* desired, SDL_AudioSpec* obtained);
void SDL_PauseAudio(int pause_on);
// Closes the output; returns only after a running callback has finished.
void SDL_CloseAudio();
// Mixes len bytes of src into dst at volume 0..128 in the open output's
// sample format, clamping; nothing without an open output or at volume 0.
void SDL_MixAudio(uint8_t* dst, const uint8_t* src, uint32_t len, int volume);

}  // namespace qeb::sdl
