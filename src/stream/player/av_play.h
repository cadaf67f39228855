// Audio/video player on FFmpeg: opens a stream URL, demultiplexes it on a
// thread of its own, decodes sound into the audio output and pictures into
// a ring of five BGRA pictures that the front end paces with
// AVP_video_refresh_timer. It draws nothing itself.
//
// Calling order (front end, one thread): AVP_create, set callback_arg and
// refresh_callback, AVP_stream_open; per timer call AVP_video_refresh_timer
// and, for 0, AVP_video_get_currentFrame + AVP_video_end_currentFrame, for
// 1 only AVP_video_end_currentFrame; to stop AVP_stream_close, AVP_destroy.
#pragma once

#include <atomic>
#include <cstdint>

#include "stream/player/sdl_layer.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVStream;
struct AVCodecContext;
struct AVPacket;

typedef void (*AVPRefreshCallback)(int delay, void* arg);

constexpr int kAVPPictureCount = 5;
constexpr uint32_t kAVPAudioBufferBytes = 288000;

struct PacketNode {
  AVPacket* pkt = nullptr;
  PacketNode* next = nullptr;
};

struct PacketQueue {
  PacketNode* first_pkt = nullptr;
  PacketNode* last_pkt = nullptr;
  std::atomic<int> nb_packets{0};
  std::atomic<int64_t> size{0};  // sum of the queued packets' sizes
  std::atomic<int> abort_request{0};
  qeb::sdl::SDL_mutex* mutex = nullptr;
  qeb::sdl::SDL_cond* cond = nullptr;
};

int PQ_Init(PacketQueue* q);  // 0, or -1 when the lock cannot be made
// Queues a reference to pkt's data (copied when pkt does not own it).
int PQ_put_packet(PacketQueue* q, AVPacket* pkt);
// 1 with the oldest packet moved into pkt; 0 when empty and not blocking;
// -1 when aborted.
int PQ_get_packet(PacketQueue* q, AVPacket* pkt, int block);
void PQ_abort(PacketQueue* q);
void PQ_Deinit(PacketQueue* q);

struct VideoPicture {
  uint8_t* data[4] = {};
  int linesize[4] = {};
  uint8_t* buffer = nullptr;  // width * height * 4 bytes, owned
  int buffer_size = 0;
  int width = 0;
  int height = 0;
  int line_size = 0;  // 4 * width
  uint64_t time = 0;  // ms
};

struct PictureQueue {
  VideoPicture pictures[kAVPPictureCount];
  std::atomic<int> count{0};  // changed under mutex
  int read_index = 0;         // moved by the front end only
  int write_index = 0;        // moved by the video thread only
  qeb::sdl::SDL_mutex* mutex = nullptr;
  qeb::sdl::SDL_cond* cond = nullptr;
};

struct AudioBuffer {
  uint8_t data[kAVPAudioBufferBytes];
  uint32_t size = 0;
  uint32_t pos = 0;
  uint64_t time = 0;  // ms
};

struct AVPlayState {
  AVFormatContext* format_ctx = nullptr;
  int32_t video_index = -1, audio_index = -1, data_index = -1;
  std::atomic<AVStream*> audio_stream{nullptr};
  std::atomic<AVStream*> video_stream{nullptr};
  int32_t aspect_num = 0, aspect_den = 0;
  PacketQueue* audio_packets = nullptr;
  PacketQueue* video_packets = nullptr;

  std::atomic<uint64_t> audio_clock_time{0};
  std::atomic<uint32_t> audio_clock_size{0};
  std::atomic<uint32_t> audio_clock_pos{0};
  AudioBuffer audio_bufs[2];
  std::atomic<uint32_t> audio_filled{0};  // changed under audio_mutex
  uint32_t audio_read_index = 0;
  uint32_t audio_write_index = 0;
  qeb::sdl::SDL_mutex* audio_mutex = nullptr;
  qeb::sdl::SDL_cond* audio_cond = nullptr;

  uint64_t last_frame_time = 0;
  int32_t last_frame_delay = 40;
  PictureQueue* pictures = nullptr;

  qeb::sdl::SDL_Thread* decode_thread = nullptr;
  qeb::sdl::SDL_Thread* video_thread = nullptr;
  qeb::sdl::SDL_Thread* audio_thread = nullptr;
  std::atomic<int32_t> quit{0};
  char url[1024] = {};
  void* callback_arg = nullptr;
  AVPRefreshCallback refresh_callback = nullptr;
  std::atomic<uint8_t> decoding{0};
  std::atomic<int32_t> ad_duration{0};
  std::atomic<uint8_t> ad_reached{0};

  // Decoders of the opened streams.
  AVCodecContext* audio_codec = nullptr;
  AVCodecContext* video_codec = nullptr;
  // Bytes of sound per second of the open audio output (for the clock).
  std::atomic<uint32_t> audio_bytes_per_second{0};
  // Set when the demultiplexing thread stops reading: at the end of the
  // input (the queues stay until the stream is closed, and may still play
  // out) or after a failure (the components are closed by then).
  std::atomic<uint8_t> input_ended{0};
  // Bytes of sound handed to the audio output so far.
  std::atomic<uint64_t> audio_bytes_played{0};
};

AVPlayState* AVP_create();
int AVP_stream_open(AVPlayState* is, const char* url);
// Stops the stream and returns once every player thread has ended.
void AVP_stream_close(AVPlayState* is);
void AVP_destroy(AVPlayState* is);
// 0 show the current picture, 1 drop it, 2 nothing to show; always hands
// the delay to the next call to refresh_callback.
int AVP_video_refresh_timer(AVPlayState* is);
uint8_t* AVP_video_get_currentFrame(AVPlayState* is, int* width, int* height, int* line_size,
                                    AVRational* aspect);
void AVP_video_end_currentFrame(AVPlayState* is);

// True once the input has ended and everything queued has been played
// (the end of a stream that is not live). Front end thread only.
bool AVP_stream_played_out(const AVPlayState* is);

int get_global_audio_volume();
void set_global_audio_volume(int percent);

// Reads an in-band ad command (UTF-16LE "QEBAD", NUL, "<n>-<seconds>",
// NUL); the duration in seconds (1..120), or 0 when the packet is not an
// acceptable command.
int decode_command_pack(const uint8_t* data, int size);

// Upper bound of the video packet queue in bytes: setting
// [player] video_queue_max_bytes (default 8 MiB).
int64_t AVP_video_queue_limit();
