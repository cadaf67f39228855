/*
 * Exercises the player's parts that need no media: the global volume mapping, the packet queue,
 * the ad command decoder, the video refresh timer's decisions, the picture ring, and closing a
 * state that was never opened. Most tests build an AVPlayState with AVP_create, set its fields
 * directly to the case under test, call one function, check the result and the fields it changed,
 * then AVP_destroy it. The global volume is process-wide, so the test that changes it sets it back
 * to 50.
 */
#include "stream/player/av_play.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

using namespace std::chrono_literals;

TEST(AvPlayTest, GlobalVolumeTable) {
  // The expected values fit a level stored as percent * 128 / 100 and read back as level * 100 /
  // 128, both truncated, with input clamped to 0..100: 99 becomes 126 and reads 98, 1 becomes 1
  // and reads 0, and 1000 is clamped to 100.
  struct Case {
    int set, get;
  } const cases[] = {{0, 0}, {50, 50}, {100, 100}, {101, 100}, {-1, 0},
                     {99, 98}, {1, 0}, {25, 25}, {1000, 100}};
  for (const Case& c : cases) {
    set_global_audio_volume(c.set);
    EXPECT_EQ(get_global_audio_volume(), c.get) << c.set;
  }
  set_global_audio_volume(50);  // back to the value at load (64 of 128)
}

// The caller owns the returned packet and frees it with av_packet_free.
AVPacket* MakePacket(int size, uint8_t fill) {
  AVPacket* p = av_packet_alloc();
  EXPECT_EQ(av_new_packet(p, size), 0);
  std::memset(p->data, fill, static_cast<size_t>(size));
  return p;
}

TEST(AvPlayTest, PacketQueueKeepsOrderCountsAndAborts) {
  PacketQueue q;
  ASSERT_EQ(PQ_Init(&q), 0);
  AVPacket* out = av_packet_alloc();
  // With the block flag 0 an empty queue returns 0 at once; with 1 a get waits, returning 1 for a
  // packet and -1 once the queue is aborted.
  EXPECT_EQ(PQ_get_packet(&q, out, 0), 0);  // empty, not blocking

  for (int i = 1; i <= 3; ++i) {
    AVPacket* p = MakePacket(100 * i, static_cast<uint8_t>(i));
    ASSERT_EQ(PQ_put_packet(&q, p), 0);
    av_packet_free(&p);  // the queue holds its own reference
  }
  // Data the packet does not own is copied.
  uint8_t borrowed[7] = {9, 9, 9, 9, 9, 9, 9};
  AVPacket* b = av_packet_alloc();
  b->data = borrowed;
  b->size = sizeof borrowed;
  ASSERT_EQ(PQ_put_packet(&q, b), 0);
  av_packet_free(&b);
  borrowed[0] = 1;

  EXPECT_EQ(q.nb_packets.load(), 4);
  // size counts payload bytes: 600 from the three made packets plus the 7 borrowed ones.
  EXPECT_EQ(q.size.load(), 100 + 200 + 300 + 7);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(PQ_get_packet(&q, out, 1), 1);
    EXPECT_EQ(out->size, 100 * i);
    EXPECT_EQ(out->data[0], i);
  }
  ASSERT_EQ(PQ_get_packet(&q, out, 1), 1);
  EXPECT_EQ(out->data[0], 9);
  EXPECT_EQ(q.nb_packets.load(), 0);
  EXPECT_EQ(q.size.load(), 0);

  // A blocked reader is woken by an abort.
  std::thread reader([&] {
    AVPacket* r = av_packet_alloc();
    EXPECT_EQ(PQ_get_packet(&q, r, 1), -1);
    av_packet_free(&r);
  });
  // The pause lets the reader block first; an abort that came earlier would give the same -1.
  std::this_thread::sleep_for(30ms);
  PQ_abort(&q);
  reader.join();

  // Packets left in the queue are freed with it.
  AVPacket* p = MakePacket(50, 1);
  PQ_put_packet(&q, p);
  av_packet_free(&p);
  // After an abort even a queued packet is not handed out; PQ_Deinit frees it with the queue.
  EXPECT_EQ(PQ_get_packet(&q, out, 0), -1);
  av_packet_free(&out);
  PQ_Deinit(&q);
}

// Widens each char to a little-endian 16-bit unit with a zero high byte, so only ASCII text maps
// correctly.
std::vector<uint8_t> Utf16(const std::string& s) {
  std::vector<uint8_t> out;
  for (char c : s) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

TEST(AvPlayTest, AdCommandPayloads) {
  const std::string nul(1, '\0');
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    int want;
  };
  // A payload is the tag, a NUL, then "first-second" and an optional NUL; the result is the second
  // number when it lies in 1..120, else 0. Each text may hold up to 1024 units: "1-30" plus 1020
  // spaces still decodes to 30, one more space gives 0.
  std::vector<Case> cases = {
      {"accepted", Utf16("QEBAD" + nul + "1-30" + nul), 30},
      {"lowest", Utf16("QEBAD" + nul + "7-1" + nul), 1},
      {"highest", Utf16("QEBAD" + nul + "1-120" + nul), 120},
      {"no final NUL", Utf16("QEBAD" + nul + "1-45"), 45},
      {"zero duration", Utf16("QEBAD" + nul + "1-0" + nul), 0},
      {"too long", Utf16("QEBAD" + nul + "1-121" + nul), 0},
      {"negative", Utf16("QEBAD" + nul + "1--5" + nul), 0},
      {"no dash", Utf16("QEBAD" + nul + "30" + nul), 0},
      {"not a number", Utf16("QEBAD" + nul + "abc" + nul), 0},
      {"empty second", Utf16("QEBAD" + nul + nul), 0},
      {"no second", Utf16("QEBAD" + nul), 0},
      {"other tag", Utf16("QEBAX" + nul + "1-30" + nul), 0},
      {"tag prefix", Utf16("QEBADX" + nul + "1-30" + nul), 0},
      {"lower case", Utf16("qebad" + nul + "1-30" + nul), 0},
      {"empty", {}, 0},
      {"first text too long", Utf16(std::string(1025, 'Q') + nul + "1-30" + nul), 0},
      {"second text too long", Utf16("QEBAD" + nul + "1-30" + std::string(1021, ' ') + nul), 0},
      {"second text at limit", Utf16("QEBAD" + nul + "1-30" + std::string(1020, ' ') + nul), 30},
  };
  // Only the low byte of each unit counts.
  std::vector<uint8_t> high = Utf16("QEBAD" + nul + "1-30" + nul);
  // Indices 1, 3, 5, 7 and 9 are the high bytes of the five tag units.
  for (size_t i = 1; i < 10; i += 2) high[i] = 0x41;
  cases.push_back({"high bytes ignored", high, 30});
  // A trailing odd byte is not a unit.
  std::vector<uint8_t> odd = Utf16("QEBAD" + nul + "1-30" + nul);
  odd.push_back('7');
  cases.push_back({"odd size", odd, 30});

  for (const Case& c : cases) {
    EXPECT_EQ(decode_command_pack(c.data.data(), static_cast<int>(c.data.size())), c.want)
        << c.name;
  }
  EXPECT_EQ(decode_command_pack(nullptr, 10), 0);
  uint8_t one = 0;
  EXPECT_EQ(decode_command_pack(&one, -1), 0);
}

// Records every delay the refresh timer passes to its callback; each case expects exactly one
// call.
struct Delays {
  std::vector<int> seen;
  static void Cb(int d, void* arg) { static_cast<Delays*>(arg)->seen.push_back(d); }
};

// Result 2 means nothing to show: the callback asks for 100 ms with no video stream, and for the
// stored delay with an empty queue. Result 0 shows the picture after the callback's delay; 1 drops
// it and asks again in 5 ms.
TEST(AvPlayTest, RefreshDecision) {
  constexpr uint64_t kPlayed = 4096;  // some sound has gone out
  struct Case {
    const char* name;
    bool video, audio;
    int count;
    // The interval is pic_time minus last_time: 1033 - 1000 gives 33, which is stored; 200 or
    // more, or a negative one, falls back to last_delay; 3 is stored but the picture is dropped.
    uint64_t pic_time, last_time;
    int32_t last_delay;
    // The audio position is clock_time plus clock_pos at bytes_per_second: 900 + 17640 / 176400 s
    // = 1000 ms, so a picture at 1040 is one interval ahead and plays after 40; at 900 with no
    // position it is 140 ahead and waits 40 + 140 = 180. The stored delay stays the interval.
    uint64_t clock_time;
    uint32_t clock_pos, bytes_per_second;
    // With played 0 the audio clock is not used and the picture keeps its own interval.
    uint64_t played;
    int want_result, want_callback, want_stored_delay;
  } const cases[] = {
      {"no video stream", false, false, 1, 1040, 1000, 40, 0, 0, 0, 0, 2, 100, 40},
      {"nothing queued", true, false, 0, 1040, 1000, 40, 0, 0, 0, 0, 2, 40, 40},
      {"first picture falls back", true, false, 1, 1000, 0, 40, 0, 0, 0, 0, 0, 40, 40},
      {"own interval", true, false, 1, 1033, 1000, 40, 0, 0, 0, 0, 0, 33, 33},
      {"interval 199 kept", true, false, 1, 1199, 1000, 40, 0, 0, 0, 0, 0, 199, 199},
      {"interval 200 falls back", true, false, 1, 1200, 1000, 25, 0, 0, 0, 0, 0, 25, 25},
      {"going back falls back", true, false, 1, 1000, 5000, 33, 0, 0, 0, 0, 0, 33, 33},
      {"tiny interval dropped", true, false, 1, 1003, 1000, 40, 0, 0, 0, 0, 1, 5, 3},
      {"diff equal to delay", true, true, 1, 1040, 1000, 40, 1000, 0, 176400, kPlayed, 0, 40, 40},
      {"within one interval", true, true, 1, 1040, 1000, 40, 1010, 0, 176400, kPlayed, 0, 40, 40},
      {"ahead of audio waits", true, true, 1, 1040, 1000, 40, 900, 0, 176400, kPlayed, 0, 180, 40},
      {"position counts", true, true, 1, 1040, 1000, 40, 900, 17640, 176400, kPlayed, 0, 40, 40},
      {"behind audio dropped", true, true, 1, 1040, 1000, 40, 1000, 17640, 176400, kPlayed, 1, 5, 40},
      {"no rate: time only", true, true, 1, 1040, 1000, 40, 1100, 17640, 0, kPlayed, 1, 5, 40},
      {"far ahead: own delay", true, true, 1, 100040, 100000, 40, 0, 0, 176400, kPlayed, 0, 40, 40},
      // The audio clock reads 0 until the first sound is mixed: a picture
      // is timed by its own interval until then, neither held for the
      // distance to 0 nor dropped.
      {"audio not started yet", true, true, 1, 2240, 2200, 40, 0, 0, 176400, 0, 0, 40, 40},
      {"audio not started, late clock", true, true, 1, 1040, 1000, 40, 5000, 0, 176400, 0, 0, 40, 40},
  };
  AVFormatContext* fc = avformat_alloc_context();
  AVStream* vs = avformat_new_stream(fc, nullptr);
  AVStream* as = avformat_new_stream(fc, nullptr);
  for (const Case& c : cases) {
    AVPlayState* is = AVP_create();
    ASSERT_NE(is, nullptr);
    Delays d;
    is->callback_arg = &d;
    is->refresh_callback = Delays::Cb;
    is->video_stream = c.video ? vs : nullptr;
    is->audio_stream = c.audio ? as : nullptr;
    is->audio_bytes_per_second = c.bytes_per_second;
    is->audio_clock_time = c.clock_time;
    is->audio_clock_pos = c.clock_pos;
    is->audio_bytes_played = c.played;
    is->last_frame_time = c.last_time;
    is->last_frame_delay = c.last_delay;
    // The timer looks at pictures[read_index]; index 3 is just a slot inside the ring.
    is->pictures->read_index = 3;
    is->pictures->pictures[3].time = c.pic_time;
    is->pictures->count = c.count;
    EXPECT_EQ(AVP_video_refresh_timer(is), c.want_result) << c.name;
    ASSERT_EQ(d.seen.size(), 1u) << c.name;
    EXPECT_EQ(d.seen[0], c.want_callback) << c.name;
    EXPECT_EQ(is->last_frame_delay, c.want_stored_delay) << c.name;
    // last_frame_time moves to the picture's time whenever a picture was looked at, whether shown
    // or dropped.
    if (c.want_result != 2) {
      EXPECT_EQ(is->last_frame_time, c.pic_time) << c.name;
    }
    // The streams belong to fc, freed once after the loop, so they are detached and the ring
    // emptied before AVP_destroy.
    is->video_stream = nullptr;
    is->audio_stream = nullptr;
    is->pictures->count = 0;
    AVP_destroy(is);
  }
  avformat_free_context(fc);
}

TEST(AvPlayTest, PictureRingHandsOutAndReleasesInOrder) {
  AVPlayState* is = AVP_create();
  ASSERT_NE(is, nullptr);
  is->aspect_num = 4;
  is->aspect_den = 3;
  std::vector<uint8_t> pixels(2 * 2 * 4, 7);
  // Each of the five slots gets a different width, so the returned frame shows which slot was
  // read.
  for (int i = 0; i < 5; ++i) {
    is->pictures->pictures[i].width = 2 + i;
    is->pictures->pictures[i].height = 2;
    is->pictures->pictures[i].line_size = 4 * (2 + i);
  }
  is->pictures->read_index = 4;
  is->pictures->count = 2;
  int w = 0, h = 0, line = 0;
  AVRational aspect{};
  AVP_video_get_currentFrame(is, &w, &h, &line, &aspect);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(line, 24);
  EXPECT_EQ(aspect.num, 4);
  EXPECT_EQ(aspect.den, 3);
  // Ending a frame advances read_index modulo five and lowers count by one.
  AVP_video_end_currentFrame(is);
  EXPECT_EQ(is->pictures->read_index, 0);  // wraps after five
  EXPECT_EQ(is->pictures->count.load(), 1);
  AVP_video_end_currentFrame(is);
  AVP_video_end_currentFrame(is);  // nothing left: a stray call changes nothing
  EXPECT_EQ(is->pictures->read_index, 1);
  EXPECT_EQ(is->pictures->count.load(), 0);
  AVP_destroy(is);
}

TEST(AvPlayTest, CloseAndDestroyWithoutOpen) {
  AVPlayState* is = AVP_create();
  ASSERT_NE(is, nullptr);
  // A fresh state has no stream chosen (-1 each), so close and destroy must cope with nothing
  // opened; both also accept null.
  EXPECT_EQ(is->video_index, -1);
  EXPECT_EQ(is->audio_index, -1);
  EXPECT_EQ(is->data_index, -1);
  AVP_stream_close(is);
  AVP_destroy(is);
  AVP_stream_close(nullptr);
  AVP_destroy(nullptr);
}

}  // namespace
