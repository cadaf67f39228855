/*
 * Plays one FFmpeg input. decode_thread opens it, starts an audio and a video component, and reads
 * packets into a PacketQueue for each, pausing while the queues are full. audio_thread decodes and
 * converts sound into two AudioBuffers that the audio device's callback plays, updating the audio
 * clock fields; video_thread decodes pictures, scales them to BGRA and puts them in the
 * PictureQueue ring. The front end paces display with AVP_video_refresh_timer and takes pictures
 * with AVP_video_get_currentFrame and AVP_video_end_currentFrame. Data packets carrying an ad
 * command travel among the video packets, so ad_reached is set when playback gets there. Calls run
 * AVP_create, AVP_stream_open, then AVP_stream_close and AVP_destroy.
 */
#include "stream/player/av_play.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "base/diag.h"
#include "base/settings.h"

using namespace qeb::sdl;

namespace {

// Read-ahead share: the demultiplexer pauses once every open queue holds more than its share in
// bytes.
constexpr int64_t kAudioThrottleBytes = 32768;
constexpr int64_t kVideoThrottleBytes = 524288;
// Hard ceiling for the video queue, replaced by the player setting when that is positive.
constexpr int64_t kDefaultVideoQueueLimit = 8 * 1024 * 1024;
// The sound queue's own ceiling while a video queue exists too (the read
// throttle waits for both): minutes of sound at the bitrates we carry.
constexpr int64_t kAudioQueueLimit = 2 * 1024 * 1024;
// Largest picture taken into the ring (4 bytes a pixel): 4K in either
// orientation; the five pictures of the ring stay under 200 MB.
constexpr int kMaxPictureSide = 4096;
// Example: 3840 x 2160 x 4 = 33,177,600 bytes fits; 4096 x 4096 x 4 = 67,108,864 passes the side
// check but exceeds this, so that picture is skipped.
constexpr int64_t kMaxPictureBytes = int64_t{4096} * 2304 * 4;
// Longest command text accepted, in characters.
constexpr int kMaxCommandUnits = 1024;

// 0..128, 128 = full scale.
std::atomic<int> global_volume{64};

std::string AvError(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Each player breaks off its own blocking reads: the interrupt context is
// the state itself.
int decode_interrupt_cb(void* opaque) {
  // FFmpeg calls this during blocking input operations; a nonzero answer makes them stop.
  return static_cast<AVPlayState*>(opaque)->quit.load() != 0;
}

uint64_t ToMs(int64_t ts, AVRational tb) {
  // A zero denominator gives 0. Example: ts 90000 with time base 1/90000 gives 1000 ms.
  if (tb.den == 0) return 0;
  return static_cast<uint64_t>(static_cast<double>(ts) * tb.num * 1000.0 / tb.den);
}

}  // namespace

// ---------------------------------------------------------------- packets

int PQ_Init(PacketQueue* q) {
  // On failure both objects are destroyed and nulled, so PQ_Deinit is not needed for a failed
  // init.
  q->first_pkt = q->last_pkt = nullptr;
  q->nb_packets = 0;
  q->size = 0;
  q->abort_request = 0;
  q->mutex = SDL_CreateMutex();
  q->cond = SDL_CreateCond();
  if (!q->mutex || !q->cond) {
    SDL_DestroyMutex(q->mutex);
    SDL_DestroyCond(q->cond);
    q->mutex = nullptr;
    q->cond = nullptr;
    return -1;
  }
  return 0;
}

int PQ_put_packet(PacketQueue* q, AVPacket* pkt) {
  // The queue keeps its own reference; data that pkt does not own is copied.
  if (av_packet_make_refcounted(pkt) < 0) return -1;
  auto* node = new (std::nothrow) PacketNode;
  if (!node) return -1;
  node->pkt = av_packet_alloc();
  // On failure the node and its packet are freed and the caller's pkt is untouched.
  if (!node->pkt || av_packet_ref(node->pkt, pkt) < 0) {
    av_packet_free(&node->pkt);
    delete node;
    return -1;
  }
  SDL_LockMutex(q->mutex);
  // Appended at the tail, so packets come out in the order put.
  if (!q->last_pkt) q->first_pkt = node;
  else q->last_pkt->next = node;
  q->last_pkt = node;
  q->nb_packets += 1;
  q->size += node->pkt->size;
  // Wakes one reader blocked in PQ_get_packet.
  SDL_CondSignal(q->cond);
  SDL_UnlockMutex(q->mutex);
  return 0;
}

int PQ_get_packet(PacketQueue* q, AVPacket* pkt, int block) {
  int ret;
  SDL_LockMutex(q->mutex);
  for (;;) {
    // Abort is checked before queued packets, so after PQ_abort the rest are never delivered.
    if (q->abort_request) {
      ret = -1;
      break;
    }
    PacketNode* node = q->first_pkt;
    if (node) {
      q->first_pkt = node->next;
      if (!q->first_pkt) q->last_pkt = nullptr;
      q->nb_packets -= 1;
      q->size -= node->pkt->size;
      // pkt's old contents are released and it takes over the node's reference; the node's emptied
      // packet is then freed.
      av_packet_unref(pkt);
      av_packet_move_ref(pkt, node->pkt);
      av_packet_free(&node->pkt);
      delete node;
      ret = 1;
      break;
    }
    if (!block) {
      ret = 0;
      break;
    }
    // The wait releases the mutex until a put or an abort signals.
    SDL_CondWait(q->cond, q->mutex);
  }
  SDL_UnlockMutex(q->mutex);
  return ret;
}

void PQ_abort(PacketQueue* q) {
  SDL_LockMutex(q->mutex);
  // The flag is set under the lock, so a reader between its check and its wait still gets the
  // signal.
  q->abort_request = 1;
  SDL_CondSignal(q->cond);
  SDL_UnlockMutex(q->mutex);
}

// Takes no lock: call only after the reader thread has been joined.
void PQ_Deinit(PacketQueue* q) {
  PacketNode* node = q->first_pkt;
  while (node) {
    PacketNode* next = node->next;
    av_packet_free(&node->pkt);
    delete node;
    node = next;
  }
  q->first_pkt = q->last_pkt = nullptr;
  q->nb_packets = 0;
  q->size = 0;
  SDL_DestroyMutex(q->mutex);
  SDL_DestroyCond(q->cond);
  q->mutex = nullptr;
  q->cond = nullptr;
}

// ---------------------------------------------------------------- volume

int get_global_audio_volume() { return global_volume.load() * 100 / 128; }

// Example: 75 gives 75 * 128 / 100 = 96, which get_global_audio_volume reports as 96 * 100 / 128 =
// 75; 100 or more sets 128, below 0 sets 0.
void set_global_audio_volume(int percent) {
  if (percent < 0) global_volume = 0;
  else if (percent < 100) global_volume = percent * 128 / 100;
  else global_volume = 128;
}

int64_t AVP_video_queue_limit() {
  // A setting of zero or less falls back to the default.
  long v = qeb::settings::GetInt("player", "video_queue_max_bytes", kDefaultVideoQueueLimit);
  return v > 0 ? v : kDefaultVideoQueueLimit;
}

// ---------------------------------------------------------------- ad commands

namespace {

// Reads one text of UTF-16LE units (low bytes kept) from *pos up to its
// NUL unit or the end; false when it runs over the limit.
bool ReadCommandText(const uint8_t* data, int units, int* pos, std::string* out) {
  out->clear();
  while (*pos < units) {
    // Little-endian unit: bytes 0x51 0x00 give 0x0051, and only its low byte is kept.
    uint16_t u = static_cast<uint16_t>(data[2 * *pos] | (data[2 * *pos + 1] << 8));
    ++*pos;
    if (u == 0) break;
    // More than kMaxCommandUnits characters before the NUL fails the whole packet.
    if (static_cast<int>(out->size()) >= kMaxCommandUnits) return false;
    out->push_back(static_cast<char>(u & 0xFF));
  }
  return true;
}

// The format must take three strings and an int, in that order.
#define CMD_MSG(fmt) qeb::diag::Out(fmt, __DATE__, "decode_command_pack", __FILE__, __LINE__)

}  // namespace

int decode_command_pack(const uint8_t* data, int size) {
  if (!data || size <= 0) {
    CMD_MSG("%s data size error in %s  %s line %d \n");
    return 0;
  }
  // An odd trailing byte is ignored.
  const int units = size / 2;
  int pos = 0;
  std::string text;
  if (!ReadCommandText(data, units, &pos, &text)) {
    CMD_MSG("%s data para1  error in %s  %s line %d \n");
    return 0;
  }
  // The first text must be exactly QEBAD; any other packet is ignored.
  if (text != "QEBAD") {
    CMD_MSG("%s data para1  will ignore this packet  in %s  %s line %d \n");
    return 0;
  }
  if (!ReadCommandText(data, units, &pos, &text)) {
    CMD_MSG("%s data para2  error in %s  %s line %d \n");
    return 0;
  }
  if (text.empty()) {
    CMD_MSG("%s data para2 len is 0 error in %s  %s line %d \n");
    return 0;
  }
  int first = 0, duration = 0;
  // Example: 5-30 gives duration 30; 30 alone matches one number, so duration becomes 0 and is
  // rejected.
  if (std::sscanf(text.c_str(), "%d-%d", &first, &duration) < 2) duration = 0;
  // Only durations from 1 to 120 are accepted; any failure returns 0.
  if (duration < 1 || duration > 120) {
    CMD_MSG("%s data para2 nDuration error in %s  %s line %d \n");
    return 0;
  }
  return duration;
}

// ---------------------------------------------------------------- audio

namespace {

// Output side of the audio: on the audio output's thread.
void audio_callback(void* arg, uint8_t* stream, int len) {
  auto* is = static_cast<AVPlayState*>(arg);
  while (len > 0) {
    if (is->audio_filled.load() == 0) return;  // the rest stays silent
    // Two buffers alternate; audio_filled counts how many hold unplayed sound.
    AudioBuffer& b = is->audio_bufs[is->audio_read_index];
    if (b.pos < b.size) {
      // Example: the device asks for 4096 bytes with 1000 left in this buffer, so 1000 are mixed
      // and the loop moves to the next buffer.
      uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(len), b.size - b.pos);
      // SDL_MixAudio scales by the global volume, 0 to 128.
      SDL_MixAudio(stream, b.data + b.pos, n, global_volume.load());
      b.pos += n;
      stream += n;
      len -= static_cast<int>(n);
      // The clock fields give the playing buffer's time and position for AVP_video_refresh_timer.
      is->audio_clock_time = b.time;
      is->audio_clock_size = b.size;
      is->audio_clock_pos = b.pos;
      // Counted after the clock fields: a reader that sees sound played
      // also sees the clock of that sound.
      is->audio_bytes_played += n;
    } else {
      // A used-up buffer is released under the lock and audio_thread, waiting for a free one, is
      // woken.
      is->audio_read_index = (is->audio_read_index + 1) % 2;
      SDL_LockMutex(is->audio_mutex);
      is->audio_filled -= 1;
      b.size = 0;
      b.pos = 0;
      SDL_CondSignal(is->audio_cond);
      SDL_UnlockMutex(is->audio_mutex);
    }
  }
}

// Converts one decoded frame to interleaved S16 at the output's rate and
// channel count, appending to buf; bytes written, or -1.
int ConvertAudio(AVPlayState* is, SwrContext** swr, AVChannelLayout* in_layout, int* in_format,
                 int* in_rate, AVFrame* frame, uint8_t* out, int capacity) {
  // Output follows the codec's channel count and rate, the values the device was opened with.
  const int out_channels = is->audio_codec->ch_layout.nb_channels;
  const int out_rate = is->audio_codec->sample_rate;
  // The resampler is rebuilt whenever the frame's format, rate or layout differs from the last
  // frame's.
  if (!*swr || *in_format != frame->format || *in_rate != frame->sample_rate ||
      av_channel_layout_compare(in_layout, &frame->ch_layout) != 0) {
    swr_free(swr);
    AVChannelLayout out_layout;
    av_channel_layout_default(&out_layout, out_channels);
    int ret = swr_alloc_set_opts2(swr, &out_layout, AV_SAMPLE_FMT_S16, out_rate,
                                  &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                                  frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out_layout);
    if (ret < 0 || swr_init(*swr) < 0) {
      swr_free(swr);
      return -1;
    }
    av_channel_layout_uninit(in_layout);
    av_channel_layout_copy(in_layout, &frame->ch_layout);
    *in_format = frame->format;
    *in_rate = frame->sample_rate;
  }
  // Example: stereo gives 4 bytes a sample frame, so 8192 bytes of room take 2048 sample frames.
  const int frame_bytes = 2 * out_channels;
  const int room = capacity / frame_bytes;
  if (room <= 0) return 0;
  uint8_t* planes[1] = {out};
  int n = swr_convert(*swr, planes, room, const_cast<const uint8_t**>(frame->extended_data),
                      frame->nb_samples);
  return n < 0 ? -1 : n * frame_bytes;
}

int audio_thread(void* arg) {
  pthread_setname_np(pthread_self(), "avp-audio");
  auto* is = static_cast<AVPlayState*>(arg);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwrContext* swr = nullptr;
  AVChannelLayout in_layout{};
  int in_format = -1, in_rate = 0;
  // The time base is read once; packet times are converted with it.
  const AVRational tb = is->audio_stream.load()->time_base;
  while (pkt && frame) {
    // Blocks for a packet; -1 only after abort.
    if (PQ_get_packet(is->audio_packets, pkt, 1) < 0) break;
    SDL_LockMutex(is->audio_mutex);
    // While both buffers are full this waits for audio_callback or a close to signal.
    while (is->audio_filled.load() == 2 && !is->audio_packets->abort_request)
      SDL_CondWait(is->audio_cond, is->audio_mutex);
    bool aborted = is->audio_packets->abort_request != 0;
    SDL_UnlockMutex(is->audio_mutex);
    if (aborted) break;

    AudioBuffer& b = is->audio_bufs[is->audio_write_index];
    int produced = 0;
    // An empty packet marks the end of the input: drain the decoder.
    bool whole = avcodec_send_packet(is->audio_codec, pkt->size > 0 ? pkt : nullptr) >= 0;
    // Each frame decoded from the packet is appended to the same buffer until it is full.
    while (whole && avcodec_receive_frame(is->audio_codec, frame) >= 0) {
      int n = ConvertAudio(is, &swr, &in_layout, &in_format, &in_rate, frame,
                           b.data + produced, static_cast<int>(kAVPAudioBufferBytes) - produced);
      if (n > 0) produced += n;
      av_frame_unref(frame);
    }
    // A buffer is published only when sound was produced; without a pts it keeps its previous
    // time.
    if (whole && produced > 0) {
      b.size = static_cast<uint32_t>(produced);
      b.pos = 0;
      if (pkt->pts != AV_NOPTS_VALUE) b.time = ToMs(pkt->pts, tb);
      // The write index moves and audio_filled rises only after the data is written, so the
      // callback never reads a buffer being filled.
      is->audio_write_index = (is->audio_write_index + 1) % 2;
      SDL_LockMutex(is->audio_mutex);
      is->audio_filled += 1;
      SDL_UnlockMutex(is->audio_mutex);
    }
    av_packet_unref(pkt);
  }
  av_channel_layout_uninit(&in_layout);
  swr_free(&swr);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return 0;
}

// ---------------------------------------------------------------- video

// Puts one decoded picture into the ring; false when the queue was aborted.
bool QueuePicture(AVPlayState* is, SwsContext** sws, const AVFrame* frame, uint64_t time) {
  PictureQueue* pq = is->pictures;
  SDL_LockMutex(pq->mutex);
  // Waits for a free slot; AVP_video_end_currentFrame and the video close signal this.
  while (pq->count.load() >= kAVPPictureCount && !is->video_packets->abort_request)
    SDL_CondWait(pq->cond, pq->mutex);
  bool aborted = is->video_packets->abort_request != 0;
  SDL_UnlockMutex(pq->mutex);
  if (aborted) return false;

  VideoPicture& vp = pq->pictures[pq->write_index];
  const int w = frame->width, h = frame->height;
  // A skipped picture leaves the write index and count unchanged, so the slot is used again.
  if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide) return true;  // skipped
  // The slot's buffer is reallocated only when the picture size changes.
  if (!vp.buffer || vp.width != w || vp.height != h) {
    av_freep(&vp.buffer);
    vp.buffer_size = 0;
    vp.width = vp.height = 0;
    const int64_t bytes = static_cast<int64_t>(w) * h * 4;
    if (bytes > kMaxPictureBytes) return true;  // skipped
    vp.buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(bytes)));
    if (!vp.buffer) return true;  // skip this picture
    vp.buffer_size = static_cast<int>(bytes);
    vp.width = w;
    vp.height = h;
  }
  *sws = sws_getCachedContext(*sws, w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                              AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  // Without a converter the picture is skipped.
  if (!*sws) return true;
  std::memset(vp.data, 0, sizeof vp.data);
  std::memset(vp.linesize, 0, sizeof vp.linesize);
  vp.data[0] = vp.buffer;
  vp.linesize[0] = 4 * w;
  // One BGRA plane, 4 bytes a pixel, rows 4 * width bytes apart.
  sws_scale(*sws, frame->data, frame->linesize, 0, h, vp.data, vp.linesize);
  vp.line_size = 4 * w;
  vp.time = time;
  // The index moves and count rises only after the picture is written, so the reader never sees a
  // half-filled slot.
  pq->write_index = (pq->write_index + 1) % kAVPPictureCount;
  SDL_LockMutex(pq->mutex);
  pq->count += 1;
  SDL_UnlockMutex(pq->mutex);
  return true;
}

int video_thread(void* arg) {
  pthread_setname_np(pthread_self(), "avp-video");
  auto* is = static_cast<AVPlayState*>(arg);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  const AVRational tb = is->video_stream.load()->time_base;
  bool running = pkt && frame;
  while (running) {
    if (PQ_get_packet(is->video_packets, pkt, 1) < 0) break;
    // A data-stream packet here is an ad command queued by HandleCommandPacket.
    if (pkt->size > 0 && is->data_index >= 0 && pkt->stream_index == is->data_index) {
      // An accepted ad command: the video has reached it.
      is->ad_reached = 1;
      av_packet_unref(pkt);
      continue;
    }
    if (avcodec_send_packet(is->video_codec, pkt->size > 0 ? pkt : nullptr) >= 0) {
      while (avcodec_receive_frame(is->video_codec, frame) >= 0) {
        // Picture time in ms from the frame's packet dts, else the current packet's, else 0.
        int64_t dts = frame->pkt_dts != AV_NOPTS_VALUE ? frame->pkt_dts : pkt->dts;
        uint64_t time = dts == AV_NOPTS_VALUE ? 0 : ToMs(dts, tb);
        bool ok = QueuePicture(is, &sws, frame, time);
        av_frame_unref(frame);
        // The picture queue was aborted, so decoding stops.
        if (!ok) {
          running = false;
          break;
        }
      }
    }
    av_packet_unref(pkt);
  }
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return 0;
}

// ---------------------------------------------------------------- components

AVCodecContext* OpenDecoder(AVStream* st) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return nullptr;
  if (avcodec_parameters_to_context(ctx, st->codecpar) < 0 ||
      avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  // pkt_timebase tells the decoder how to read packet timestamps.
  ctx->pkt_timebase = st->time_base;
  return ctx;
}

int stream_component_open(AVPlayState* is, int index) {
  AVFormatContext* ic = is->format_ctx;
  if (index < 0 || index >= static_cast<int>(ic->nb_streams)) return -1;
  AVStream* st = ic->streams[index];
  const AVMediaType type = st->codecpar->codec_type;
  // Streams other than audio and video are skipped without error.
  if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO) return 0;
  AVCodecContext* ctx = OpenDecoder(st);
  if (!ctx) {
    qeb::diag::Err("Unsupported codec!\n");
    return -1;
  }
  if (type == AVMEDIA_TYPE_AUDIO) {
    const int channels = ctx->ch_layout.nb_channels;
    // Accepts a positive rate and 1 to 8 channels.
    if (ctx->sample_rate <= 0 || channels <= 0 || channels > 8) {
      qeb::diag::Err("Unsupported codec!\n");
      avcodec_free_context(&ctx);
      return -1;
    }
    SDL_AudioSpec wanted;
    wanted.freq = ctx->sample_rate;
    wanted.format = kAudioS16LSB;
    wanted.channels = static_cast<uint8_t>(channels);
    wanted.silence = 0;
    // The device asks for 1024 sample frames per callback.
    wanted.samples = 1024;
    wanted.callback = audio_callback;
    wanted.userdata = is;
    auto* q = new (std::nothrow) PacketQueue;
    if (!q || PQ_Init(q) < 0) {
      delete q;
      avcodec_free_context(&ctx);
      return -1;
    }
    // The device opens paused; SDL_PauseAudio(0) starts the callback once the thread runs.
    if (SDL_OpenAudio(&wanted, nullptr) < 0) {
      qeb::diag::Err("SDL_OpenAudio error\n");
      PQ_Deinit(q);
      delete q;
      avcodec_free_context(&ctx);
      return -1;
    }
    // Published before the thread starts, since audio_thread reads the stream and codec at once.
    is->audio_codec = ctx;
    is->audio_index = index;
    is->audio_stream = st;
    is->audio_packets = q;
    is->audio_clock_time = 0;
    is->audio_clock_size = 0;
    is->audio_clock_pos = 0;
    // Bytes per second of S16 output: 2 channels at 48000 Hz give 192000.
    is->audio_bytes_per_second = static_cast<uint32_t>(channels * 2 * ctx->sample_rate);
    is->audio_thread = SDL_CreateThread(audio_thread, is);
    if (!is->audio_thread) {
      SDL_CloseAudio();
      is->audio_packets = nullptr;
      is->audio_stream = nullptr;
      is->audio_index = -1;
      is->audio_codec = nullptr;
      PQ_Deinit(q);
      delete q;
      avcodec_free_context(&ctx);
      return -1;
    }
    SDL_PauseAudio(0);
  } else {
    auto* q = new (std::nothrow) PacketQueue;
    if (!q || PQ_Init(q) < 0) {
      delete q;
      avcodec_free_context(&ctx);
      return -1;
    }
    is->video_codec = ctx;
    is->video_index = index;
    is->video_stream = st;
    // The stream's aspect ratio wins; the codec's is used when the stream gives none.
    if (st->sample_aspect_ratio.num != 0) {
      is->aspect_num = st->sample_aspect_ratio.num;
      is->aspect_den = st->sample_aspect_ratio.den;
    } else {
      is->aspect_num = ctx->sample_aspect_ratio.num;
      is->aspect_den = ctx->sample_aspect_ratio.den;
    }
    is->video_packets = q;
    // 40 ms is the picture delay until two picture times give a real one.
    is->last_frame_delay = 40;
    is->video_thread = SDL_CreateThread(video_thread, is);
    if (!is->video_thread) {
      is->video_packets = nullptr;
      is->video_stream = nullptr;
      is->video_index = -1;
      is->video_codec = nullptr;
      PQ_Deinit(q);
      delete q;
      avcodec_free_context(&ctx);
      return -1;
    }
  }
  return 0;
}

void stream_component_close_video(AVPlayState* is) {
  if (!is->video_packets) return;
  PQ_abort(is->video_packets);
  // Abort plus a signal on the picture cond wakes a QueuePicture waiting for a slot.
  SDL_LockMutex(is->pictures->mutex);
  SDL_CondSignal(is->pictures->cond);
  SDL_UnlockMutex(is->pictures->mutex);
  // The thread is joined before its queue and codec are freed.
  SDL_WaitThread(is->video_thread, nullptr);
  is->video_thread = nullptr;
  PQ_Deinit(is->video_packets);
  delete is->video_packets;
  is->video_packets = nullptr;
  avcodec_free_context(&is->video_codec);
  is->video_stream = nullptr;
}

void stream_component_close_audio(AVPlayState* is) {
  if (!is->audio_packets) return;
  PQ_abort(is->audio_packets);
  // The callback is stopped before the thread is woken and joined.
  SDL_PauseAudio(1);
  SDL_CloseAudio();
  SDL_LockMutex(is->audio_mutex);
  SDL_CondSignal(is->audio_cond);
  SDL_UnlockMutex(is->audio_mutex);
  SDL_WaitThread(is->audio_thread, nullptr);
  is->audio_thread = nullptr;
  PQ_Deinit(is->audio_packets);
  delete is->audio_packets;
  is->audio_packets = nullptr;
  avcodec_free_context(&is->audio_codec);
  is->audio_stream = nullptr;
}

// ---------------------------------------------------------------- demultiplexing

// Takes an ad command out of a data packet; true when it was queued.
bool HandleCommandPacket(AVPlayState* is, AVPacket* pkt) {
  int duration = decode_command_pack(pkt->data, pkt->size);
  if (duration == 0) return false;
  // A command is pending, or the front end has not released the last one.
  if (is->ad_duration.load() != 0 || is->ad_reached.load()) return false;
  // Without a video queue the command has nowhere to go and is dropped.
  if (!is->video_packets) return false;
  is->ad_duration = duration;
  is->ad_reached = 0;
  // The packet rides in the video queue, so ad_reached is set when video decoding reaches that
  // point.
  return PQ_put_packet(is->video_packets, pkt) == 0;
}

int decode_thread(void* arg) {
  pthread_setname_np(pthread_self(), "avp-demux");
  auto* is = static_cast<AVPlayState*>(arg);
  // With ad_reached starting at 1, commands are refused until the front end clears it.
  is->video_index = is->audio_index = is->data_index = -1;
  is->ad_duration = 0;
  is->ad_reached = 1;

  AVFormatContext* ic = avformat_alloc_context();
  AVPacket* pkt = av_packet_alloc();
  bool key_frame_seen = false;
  const int64_t video_limit = AVP_video_queue_limit();
  int ret;

  if (!ic || !pkt) {
    qeb::diag::Err("can not open av input file\n");
    avformat_free_context(ic);
    ic = nullptr;
    goto end;
  }
  ic->interrupt_callback.callback = decode_interrupt_cb;
  ic->interrupt_callback.opaque = is;
  ret = avformat_open_input(&ic, is->url, nullptr, nullptr);
  if (ret < 0) {  // ic is freed on failure
    if (!is->quit) qeb::diag::Err("can not open av input file\n");
    goto end;
  }
  is->format_ctx = ic;
  is->decoding = 1;
  // An interrupted probe may answer 0 with partial information.
  if (is->quit) goto end;
  if (ic->iformat && std::strcmp(ic->iformat->name, "asf") == 0) {
    // An ASF header declares every stream with its codec and size before
    // the first packet; what probing would add is a frame rate measured
    // over the first second or more of a live-paced stream, which the
    // pictures' own time stamps make unnecessary. Decoding a first frame
    // of each stream (pixel and sample formats) is still done.
    ic->fps_probe_size = 0;
  }
  if (avformat_find_stream_info(ic, nullptr) < 0 || is->quit) {
    if (!is->quit) qeb::diag::Err("can not find stream information\n");
    goto end;
  }
  av_dump_format(ic, 0, is->url, 0);

  {
    // The first stream of each type is used.
    int audio = -1, video = -1, data = -1;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      switch (ic->streams[i]->codecpar->codec_type) {
        case AVMEDIA_TYPE_AUDIO: if (audio < 0) audio = static_cast<int>(i); break;
        case AVMEDIA_TYPE_VIDEO: if (video < 0) video = static_cast<int>(i); break;
        case AVMEDIA_TYPE_DATA: if (data < 0) data = static_cast<int>(i); break;
        default: break;
      }
    }
    is->data_index = data;
    // Audio opens first; a failure leaves the other component, and the input plays if either
    // opened.
    if (audio >= 0) stream_component_open(is, audio);
    if (video >= 0) stream_component_open(is, video);
    if (is->audio_index < 0 && is->video_index < 0) {
      qeb::diag::Err("can not open codecs\n");
      goto end;
    }
  }

  while (!is->quit) {
    PacketQueue* aq = is->audio_packets;
    PacketQueue* vq = is->video_packets;
    // Read ahead only so far: with both queues, until both hold their
    // share; with one, until that one does (an input sent faster than it
    // plays must not pile up in memory).
    const bool audio_full = aq && aq->size > kAudioThrottleBytes;
    const bool video_full = vq && vq->size > kVideoThrottleBytes;
    // Example: with both queues, audio at 40000 bytes and video at 300000, video is below its
    // share so reading goes on; it pauses only when both are over.
    if ((aq || vq) && (audio_full || !aq) && (video_full || !vq)) {
      SDL_Delay(50);
      continue;
    }
    // A queue that nobody drains must not grow without bound either.
    if ((vq && vq->size > video_limit) || (aq && aq->size > kAudioQueueLimit)) {
      SDL_Delay(20);
      continue;
    }
    ret = av_read_frame(ic, pkt);
    if (ret < 0) {
      // End, interrupt or I/O error stops reading; other errors are retried after 20 ms.
      if (is->quit || ret == AVERROR_EOF || ret == AVERROR_EXIT || (ic->pb && ic->pb->error)) {
        if (!is->quit && ret != AVERROR_EOF)
          qeb::diag::Err("read error: %s\n", AvError(ret).c_str());
        if (!is->quit && ret == AVERROR_EOF) {
          // A finished input: let the decoders give out what they still hold.
          av_packet_unref(pkt);
          // The packet is empty after unref, which tells each decoder thread to drain.
          if (aq) PQ_put_packet(aq, pkt);
          if (vq) PQ_put_packet(vq, pkt);
        }
        break;
      }
      SDL_Delay(20);
      continue;
    }
    if (pkt->size <= 0 && pkt->stream_index != is->data_index) {
      // Nothing to decode (and an empty packet means end of input to the
      // decoder threads).
    } else if (pkt->stream_index == is->video_index && vq) {
      // Video packets are dropped until the first key frame, so decoding starts at a complete
      // picture.
      if (!key_frame_seen && (pkt->flags & AV_PKT_FLAG_KEY)) key_frame_seen = true;
      if (key_frame_seen) PQ_put_packet(vq, pkt);
    } else if (pkt->stream_index == is->audio_index && aq) {
      PQ_put_packet(aq, pkt);
    } else if (is->data_index > 0 && pkt->stream_index == is->data_index) {
      HandleCommandPacket(is, pkt);
    }
    av_packet_unref(pkt);
  }
  // After the input ends the thread waits for quit before closing the components.
  is->input_ended = 1;  // the components stay open until quit
  while (!is->quit) SDL_Delay(100);

end:
  // Each close returns at once for a component that never opened.
  stream_component_close_audio(is);
  stream_component_close_video(is);
  if (ic) avformat_close_input(&ic);
  is->format_ctx = nullptr;
  is->decoding = 0;
  is->input_ended = 1;
  av_packet_free(&pkt);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- interface

AVPlayState* AVP_create() {
  auto* is = new (std::nothrow) AVPlayState;
  if (!is) return nullptr;
  is->pictures = new (std::nothrow) PictureQueue;
  if (is->pictures) {
    is->pictures->mutex = SDL_CreateMutex();
    is->pictures->cond = SDL_CreateCond();
  }
  is->audio_mutex = SDL_CreateMutex();
  is->audio_cond = SDL_CreateCond();
  // A partly built state is torn down by AVP_destroy.
  if (!is->pictures || !is->pictures->mutex || !is->pictures->cond || !is->audio_mutex ||
      !is->audio_cond) {
    AVP_destroy(is);
    return nullptr;
  }
  return is;
}

int AVP_stream_open(AVPlayState* is, const char* url) {
  // Refused while a decode thread exists.
  if (!is || !url || is->decode_thread) return -1;
  static std::once_flag network_once;
  // Network initialization runs once per process.
  std::call_once(network_once, [] { avformat_network_init(); });
  // Asks for the first refresh in 80 ms.
  if (is->refresh_callback) is->refresh_callback(80, is->callback_arg);
  // A longer url is cut to the buffer's size.
  std::snprintf(is->url, sizeof is->url, "%s", url);
  is->quit = 0;
  is->input_ended = 0;
  is->decode_thread = SDL_CreateThread(decode_thread, is);
  if (!is->decode_thread) return -1;
  return 1;
}

void AVP_stream_close(AVPlayState* is) {
  if (!is) return;
  // quit is read by the interrupt callback and the decode loop.
  is->quit = 1;
  if (is->decode_thread) {
    // The interrupt callback breaks FFmpeg's blocking calls; the thread then
    // closes both components, joining the decoder threads.
    SDL_WaitThread(is->decode_thread, nullptr);
    is->decode_thread = nullptr;
  }
}

void AVP_destroy(AVPlayState* is) {
  if (!is) return;
  // The stream is closed first, so no thread uses the pictures being freed.
  AVP_stream_close(is);
  if (is->pictures) {
    for (VideoPicture& vp : is->pictures->pictures) av_freep(&vp.buffer);
    SDL_DestroyMutex(is->pictures->mutex);
    SDL_DestroyCond(is->pictures->cond);
    delete is->pictures;
  }
  SDL_DestroyMutex(is->audio_mutex);
  SDL_DestroyCond(is->audio_cond);
  delete is;
}

int AVP_video_refresh_timer(AVPlayState* is) {
  auto callback = [is](int delay) {
    if (is->refresh_callback) is->refresh_callback(delay, is->callback_arg);
  };
  // Returns 2 with no picture to show, 1 when the next one is already due, 0 when a refresh was
  // scheduled.
  if (!is->video_stream.load()) {
    callback(100);
    return 2;
  }
  PictureQueue* pq = is->pictures;
  if (pq->count.load() == 0) {
    callback(40);
    return 2;
  }
  const VideoPicture& vp = pq->pictures[pq->read_index];
  // Example: times 1000 then 1040 give 40 ms; a gap outside 1 to 199 keeps the last delay.
  int32_t delay = static_cast<int32_t>(static_cast<uint32_t>(vp.time - is->last_frame_time));
  if (delay < 1 || delay > 199) delay = is->last_frame_delay;
  // Updated on every call, so a repeat call for the same picture gets 0 and keeps the last delay.
  is->last_frame_time = vp.time;
  is->last_frame_delay = delay;

  int64_t next = delay;
  // The audio clock means something only once sound has been played: until
  // then it reads 0 and would hold the first picture for seconds, after
  // which every queued picture is late. Until then pictures keep their own
  // pace.
  if (is->audio_stream.load() && is->audio_bytes_played.load() != 0) {
    uint64_t clock = is->audio_clock_time.load();
    const uint64_t per_second = is->audio_bytes_per_second.load();
    // Example: 44100 Hz stereo gives 176400 bytes a second; position 17640 adds 100 ms to the
    // buffer's time.
    if (per_second != 0) clock += static_cast<uint64_t>(is->audio_clock_pos.load()) * 1000 / per_second;
    const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(vp.time - clock));
    // Example: delay 40 and picture 100 ms ahead of the clock give 140; 100 ms behind gives -60,
    // which the next test answers with 5 ms.
    if (std::llabs(static_cast<int64_t>(diff)) > delay) next = static_cast<int64_t>(delay) + diff;
  }
  // A gap over a minute is ignored and the picture's own delay used.
  if (next > 60000) {
    callback(delay);
    return 0;
  }
  if (next <= 4) {
    callback(5);
    return 1;
  }
  callback(static_cast<int>(next));
  return 0;
}

bool AVP_stream_played_out(const AVPlayState* is) {
  // True only after the input ended and every queue and ring is empty.
  if (!is->input_ended.load()) return false;
  auto empty = [](const PacketQueue* q) { return !q || q->nb_packets.load() == 0; };
  return empty(is->video_packets) && empty(is->audio_packets) &&
         is->pictures->count.load() == 0 && is->audio_filled.load() == 0;
}

uint8_t* AVP_video_get_currentFrame(AVPlayState* is, int* width, int* height, int* line_size,
                                    AVRational* aspect) {
  PictureQueue* pq = is->pictures;
  // The slot stays unwritten until AVP_video_end_currentFrame moves read_index past it, so the
  // buffer holds still while shown.
  const VideoPicture& vp = pq->pictures[pq->read_index];
  if (width) *width = vp.width;
  if (height) *height = vp.height;
  if (line_size) *line_size = vp.line_size;
  if (aspect) *aspect = AVRational{is->aspect_num, is->aspect_den};
  return vp.buffer;
}

void AVP_video_end_currentFrame(AVPlayState* is) {
  PictureQueue* pq = is->pictures;
  SDL_LockMutex(pq->mutex);
  if (pq->count.load() > 0) {  // a stray call must not run past the writer
    pq->read_index = (pq->read_index + 1) % kAVPPictureCount;
    pq->count -= 1;
  }
  // Wakes a QueuePicture waiting for a free slot.
  SDL_CondSignal(pq->cond);
  SDL_UnlockMutex(pq->mutex);
}
