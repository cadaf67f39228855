// The player against real media: fixtures made with ffmpeg at test time,
// judged by ffmpeg/ffprobe decoding the same input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "player_test_util.h"
#include "stream/player/av_play.h"

namespace qeb::test {
namespace {

using namespace std::chrono_literals;

constexpr long long kStopBoundMs = 5000;  // "does not hang", not a speed target

std::string AddCommands() { return "/usr/bin/python3 " + SourcePath("tests/fakes/asf_add_commands.py"); }

// Times (ms) of the video frames ffprobe sees, in decoding order.
std::vector<long> FrameTimes(const std::string& file) {
  std::string out = Output("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" +
                           file + "'");
  std::vector<long> times;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) times.push_back(std::stol(line));
  return times;
}

class PlayerMediaTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SDL_AUDIODRIVER", "dummy", 1); }
  TempDir dir;
};

TEST_F(PlayerMediaTest, FlatColourPicturesHaveExactlyTheExpectedBytes) {
  struct Colour {
    const char* name;
    int r, g, b;
  } const colours[] = {{"0xFF0000", 255, 0, 0},
                       {"0x00FF00", 0, 255, 0},
                       {"0x2040C0", 0x20, 0x40, 0xC0},
                       {"0xFFFFFF", 255, 255, 255}};
  for (const Colour& c : colours) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file(std::string("colour-") + c.name + ".asf");
    Ffmpeg("-f lavfi -i color=c=" + std::string(c.name) +
           ":s=160x120:r=25 -t 1 -c:v wmv2 -q:v 2 -f asf '" + file + "'");
    const std::string ref = dir.file("ref.bgra");
    Ffmpeg("-i '" + file + "' -frames:v 1 -sws_flags bilinear -pix_fmt bgra -f rawvideo '" + ref + "'");
    const std::string px = ReadFile(ref);
    ASSERT_EQ(px.size(), 160u * 120 * 4);
    const uint8_t want[4] = {static_cast<uint8_t>(px[0]), static_cast<uint8_t>(px[1]),
                             static_cast<uint8_t>(px[2]), static_cast<uint8_t>(px[3])};
    // The judge itself is the colour we asked for, within the YUV round trip.
    EXPECT_NEAR(want[0], c.b, 4);
    EXPECT_NEAR(want[1], c.g, 4);
    EXPECT_NEAR(want[2], c.r, 4);
    EXPECT_EQ(want[3], 255);

    AVPlayState* is = AVP_create();
    FrontEnd fe(is);
    ASSERT_EQ(AVP_stream_open(is, file.c_str()), 1);
    EXPECT_TRUE(fe.RunUntilPlayedOut(60s, false));
    AVP_stream_close(is);
    AVP_destroy(is);

    EXPECT_EQ(fe.shown.size(), FrameTimes(file).size());
    EXPECT_EQ(fe.dropped, 0);
    for (const ShownPicture& p : fe.shown) {
      ASSERT_EQ(p.width, 160);
      ASSERT_EQ(p.height, 120);
      ASSERT_EQ(p.line, 640);
      size_t bad = 0;
      for (size_t i = 0; i < p.pixels.size(); i += 4)
        bad += std::memcmp(&p.pixels[i], want, 4) != 0;
      EXPECT_EQ(bad, 0u) << "picture at " << p.time << " ms";
    }
  }
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t pixels) {
  double se = 0;
  for (size_t i = 0; i < pixels; ++i)
    for (int ch = 0; ch < 3; ++ch) {
      double d = double(a[4 * i + ch]) - double(b[4 * i + ch]);
      se += d * d;
    }
  double mse = se / (pixels * 3.0);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(PlayerMediaTest, TestPatternOverHttpMatchesFfmpegFrames) {
  const std::string file = dir.file("pattern.asf");
  Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v wmv2 -b:v 2M -f asf '" + file + "'");
  const std::string ref = dir.file("ref.bgra");
  Ffmpeg("-i '" + file + "' -sws_flags bilinear -pix_fmt bgra -fps_mode passthrough -f rawvideo '" +
         ref + "'");
  const std::string raw = ReadFile(ref);
  const size_t frame_bytes = 320 * 240 * 4;
  std::vector<long> times = FrameTimes(file);
  ASSERT_EQ(raw.size(), times.size() * frame_bytes);
  std::map<long, size_t> by_time;
  for (size_t i = 0; i < times.size(); ++i) by_time[times[i]] = i;

  AsfServer server(ReadFile(file), SIZE_MAX);
  server.Release();
  AVPlayState* is = AVP_create();
  FrontEnd fe(is);
  ASSERT_EQ(AVP_stream_open(is, server.url().c_str()), 1);
  EXPECT_EQ(fe.delays.at(0), 80);  // the first timer call is asked for at open
  EXPECT_TRUE(fe.RunUntilPlayedOut(60s, false));
  AVP_stream_close(is);
  AVP_destroy(is);

  ASSERT_EQ(fe.shown.size(), times.size());
  double worst = 99;
  for (const ShownPicture& p : fe.shown) {
    auto it = by_time.find(static_cast<long>(p.time));
    ASSERT_NE(it, by_time.end()) << "no ffmpeg frame at " << p.time << " ms";
    ASSERT_EQ(p.pixels.size(), frame_bytes);
    EXPECT_EQ(p.aspect.num, 1);
    EXPECT_EQ(p.aspect.den, 1);
    const auto* r = reinterpret_cast<const uint8_t*>(raw.data()) + it->second * frame_bytes;
    worst = std::min(worst, Psnr(p.pixels.data(), r, 320 * 240));
    for (size_t i = 3; i < p.pixels.size(); i += 4) ASSERT_EQ(p.pixels[i], 255);
  }
  EXPECT_GE(worst, 45.0);
}

TEST_F(PlayerMediaTest, VideoJoinedMidGroupStartsAtTheFirstKeyFrame) {
  const std::string full = dir.file("gop.asf");
  const std::string cut = dir.file("cut.asf");
  Ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -t 3 -g 25 -c:v wmv2 -f asf '" + full + "'");
  std::string out;
  ASSERT_EQ(RunCommand(AddCommands() + " '" + full + "' '" + cut + "' --skip-packets 4 2>&1", &out), 0) << out;
  std::string probe = Output("ffprobe -v error -select_streams v:0 -show_entries packet=pts,flags -of csv=p=0 '" +
                             cut + "'");
  // The judge: the first packet flagged as key frame, and the stream must
  // really start with inter frames.
  std::istringstream in(probe);
  std::string line;
  long first_key = -1;
  bool starts_with_inter = false;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    bool key = line.find('K') != std::string::npos;
    if (first) starts_with_inter = !key;
    first = false;
    if (key) {
      first_key = std::stol(line);
      break;
    }
  }
  ASSERT_TRUE(starts_with_inter);
  ASSERT_GT(first_key, 0);

  AVPlayState* is = AVP_create();
  FrontEnd fe(is, false);
  ASSERT_EQ(AVP_stream_open(is, cut.c_str()), 1);
  EXPECT_TRUE(fe.RunUntilPlayedOut(60s, false));
  AVP_stream_close(is);
  AVP_destroy(is);
  ASSERT_FALSE(fe.shown.empty());
  EXPECT_EQ(static_cast<long>(fe.shown.front().time), first_key);
}

// Sound through SDL's disk driver against ffmpeg's own decoding.
struct VolumeCase {
  int percent;  // -1000: leave the default
  int scale;    // of 128
};

class PlayerSoundTest : public PlayerMediaTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(PlayerSoundTest, OutputFollowsFfmpegDecodeAtVolume) {
  const VolumeCase vc = GetParam();
  const std::string file = dir.file("noise.asf");
  Ffmpeg("-f lavfi -i anoisesrc=color=pink:amplitude=0.4:sample_rate=44100:seed=7 -t 1.5 -ac 2 "
         "-c:a wmav2 -b:a 128k -f asf '" + file + "'");
  const std::string ref_file = dir.file("ref.s16");
  Ffmpeg("-i '" + file + "' -ac 2 -ar 44100 -f s16le '" + ref_file + "'");
  const std::string ref_raw = ReadFile(ref_file);

  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", dir.file("out.s16").c_str(), 1);
  if (vc.percent == -1000) {
    // The volume at load (every test restores it when it changes it).
    ASSERT_EQ(get_global_audio_volume(), 50);
  } else {
    set_global_audio_volume(vc.percent);
  }
  AVPlayState* is = AVP_create();
  FrontEnd fe(is, false);
  ASSERT_EQ(AVP_stream_open(is, file.c_str()), 1);
  EXPECT_TRUE(fe.RunUntilPlayedOut(60s, false));
  const uint64_t played = is->audio_bytes_played.load();
  AVP_stream_close(is);
  AVP_destroy(is);
  set_global_audio_volume(50);

  const std::string out_raw = ReadFile(dir.file("out.s16"));
  auto samples = [](const std::string& s) {
    std::vector<int16_t> v(s.size() / 2);
    std::memcpy(v.data(), s.data(), v.size() * 2);
    return v;
  };
  const std::vector<int16_t> ref = samples(ref_raw), out = samples(out_raw);
  EXPECT_GE(played, ref_raw.size() * 9 / 10);
  ASSERT_GT(ref.size(), 44100u);

  if (vc.scale == 0) {
    for (int16_t s : out) ASSERT_EQ(s, 0);
    EXPECT_GT(played, 0u);
    return;
  }
  // The output is the decoded sound with silence around it, and with gaps
  // of silence wherever the decoder fell behind the device (a loaded
  // machine): drop runs of 16 or more silent stereo frames, then align on
  // the first sound. Noise has no such runs of its own.
  std::vector<int16_t> sound;
  for (size_t i = 0; i + 1 < out.size();) {
    size_t j = i;
    while (j + 1 < out.size() && out[j] == 0 && out[j + 1] == 0) j += 2;
    if (j - i < 32) {
      sound.insert(sound.end(), out.begin() + static_cast<ptrdiff_t>(i),
                   out.begin() + static_cast<ptrdiff_t>(j));
    }
    if (j + 1 < out.size()) {
      sound.push_back(out[j]);
      sound.push_back(out[j + 1]);
    }
    i = j + 2;
  }
  size_t r0 = 0;
  while (r0 + 1 < ref.size() && ref[r0] == 0 && ref[r0 + 1] == 0) r0 += 2;
  ASSERT_GT(sound.size(), 0u);
  double sxy = 0, sxx = 0, syy = 0;
  int max_diff = 0;
  size_t compared = 0;
  for (size_t i = r0, j = 0; i < ref.size() && j < sound.size(); ++i, ++j) {
    const double x = ref[i], y = sound[j];
    sxy += x * y;
    sxx += x * x;
    syy += y * y;
    const int expected = static_cast<int16_t>(ref[i] * vc.scale / 128);
    max_diff = std::max(max_diff, std::abs(expected - sound[j]));
    ++compared;
  }
  ASSERT_GT(compared, ref.size() * 9 / 10);
  EXPECT_GE(sxy / std::sqrt(sxx * syy), 0.99);
  EXPECT_NEAR(std::sqrt(syy / sxx), vc.scale / 128.0, 0.01);
  EXPECT_LE(max_diff, 1);
}

INSTANTIATE_TEST_SUITE_P(Volumes, PlayerSoundTest,
                         ::testing::Values(VolumeCase{-1000, 64}, VolumeCase{100, 128},
                                           VolumeCase{101, 128}, VolumeCase{0, 0},
                                           VolumeCase{-1, 0}),
                         [](const ::testing::TestParamInfo<VolumeCase>& info) {
                           const int p = info.param.percent;
                           if (p == -1000) return std::string("default");
                           return (p < 0 ? "percent_minus_" : "percent_") + std::to_string(std::abs(p));
                         });

// A small stream with sound and pictures for the stop cases.
std::string MakeShortAv(const TempDir& dir, const std::string& name, double seconds) {
  const std::string file = dir.file(name);
  Ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=22050 -t " +
         std::to_string(seconds) + " -c:v wmv2 -c:a wmav2 -ac 1 -f asf '" + file + "'");
  return file;
}

void ExpectClosed(const AVPlayState* is) {
  EXPECT_EQ(is->decode_thread, nullptr);
  EXPECT_EQ(is->decoding.load(), 0);
  EXPECT_EQ(is->format_ctx, nullptr);
  EXPECT_EQ(is->video_packets, nullptr);
  EXPECT_EQ(is->audio_packets, nullptr);
}

TEST_F(PlayerMediaTest, StopWhileOpeningAServerThatNeverAnswers) {
  SilentServer server;
  AVPlayState* is = AVP_create();
  FrontEnd fe(is);
  ASSERT_EQ(AVP_stream_open(is, server.url().c_str()), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(is->decoding.load(), 0);
  EXPECT_EQ(fe.Step(), 2);  // nothing to show; asks again in 100 ms
  EXPECT_EQ(fe.last_delay, 100);
  EXPECT_LT(TimeMs([&] { AVP_stream_close(is); }), kStopBoundMs);
  ExpectClosed(is);
  AVP_destroy(is);
}

TEST_F(PlayerMediaTest, StopWhileTheServerHasStoppedSending) {
  const std::string file = MakeShortAv(dir, "av.asf", 4);
  const std::string body = ReadFile(file);
  AsfServer server(body, body.size() / 2, /*hold_open=*/true);
  AVPlayState* is = AVP_create();
  FrontEnd fe(is);
  ASSERT_EQ(AVP_stream_open(is, server.url().c_str()), 1);
  // The first half plays (however long a loaded machine takes to start),
  // and the player then waits for the rest.
  EXPECT_TRUE(fe.RunUntil([&] { return !fe.shown.empty(); }, 60s, true));
  fe.RunFor(500ms, true);
  EXPECT_EQ(is->input_ended.load(), 0);  // still waiting for data
  EXPECT_LT(TimeMs([&] { AVP_stream_close(is); }), kStopBoundMs);
  ExpectClosed(is);
  AVP_destroy(is);
}

TEST_F(PlayerMediaTest, StopDuringNormalPlay) {
  const std::string file = MakeShortAv(dir, "av.asf", 4);
  AVPlayState* is = AVP_create();
  FrontEnd fe(is, false);
  ASSERT_EQ(AVP_stream_open(is, file.c_str()), 1);
  // Until it plays for real (pictures and sound), however long a loaded
  // machine takes to start.
  EXPECT_TRUE(fe.RunUntil([&] { return fe.shown.size() > 5 && is->audio_bytes_played.load() > 0; },
                          60s, true));
  EXPECT_FALSE(AVP_stream_played_out(is));  // the stop comes during the play
  EXPECT_LT(TimeMs([&] { AVP_stream_close(is); }), kStopBoundMs);
  ExpectClosed(is);
  AVP_destroy(is);
}

TEST_F(PlayerMediaTest, FiftyOpenCloseCycles) {
  const std::string file = MakeShortAv(dir, "av.asf", 2);
  AsfServer server(ReadFile(file), SIZE_MAX);
  server.Release();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    AVPlayState* is = AVP_create();
    ASSERT_NE(is, nullptr);
    FrontEnd fe(is, false);
    // Alternate file and HTTP input, and the moment of the stop.
    const std::string url = i % 2 ? server.url() : file;
    ASSERT_EQ(AVP_stream_open(is, url.c_str()), 1);
    switch (i % 3) {
      case 0:
        break;  // at once
      case 1:
        EXPECT_TRUE(WaitFor([&] { return is->decoding.load() != 0; }, 10s));
        break;
      case 2:
        EXPECT_TRUE(WaitFor([&] { fe.Step(); return !fe.shown.empty(); }, 10s));
        break;
    }
    EXPECT_LT(TimeMs([&] { AVP_stream_close(is); }), kStopBoundMs);
    ExpectClosed(is);
    AVP_destroy(is);
  }
}

TEST_F(PlayerMediaTest, EachPlayerBreaksOffOnlyItsOwnReads) {
  // B is stalled in a read; A, opened later, is stuck connecting. Closing
  // A must neither wait for B nor take B's interrupt away.
  const std::string file = MakeShortAv(dir, "av.asf", 4);
  const std::string body = ReadFile(file);
  AsfServer stalled(body, body.size() / 2, true);
  SilentServer silent;
  AVPlayState* b = AVP_create();
  FrontEnd fe_b(b, false);
  ASSERT_EQ(AVP_stream_open(b, stalled.url().c_str()), 1);
  ASSERT_TRUE(WaitFor([&] { fe_b.Step(); return !fe_b.shown.empty(); }, 10s));

  AVPlayState* a = AVP_create();
  FrontEnd fe_a(a, false);
  ASSERT_EQ(AVP_stream_open(a, silent.url().c_str()), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(TimeMs([&] { AVP_stream_close(a); }), kStopBoundMs);
  ExpectClosed(a);
  AVP_destroy(a);

  EXPECT_EQ(b->decoding.load(), 1);
  EXPECT_EQ(b->input_ended.load(), 0);
  EXPECT_LT(TimeMs([&] { AVP_stream_close(b); }), kStopBoundMs);
  ExpectClosed(b);
  AVP_destroy(b);
}

TEST_F(PlayerMediaTest, UndrainedVideoQueueIsCappedAndLosesNothing) {
  ScopedSettings settings("[player]\nvideo_queue_max_bytes = 262144\n");
  ASSERT_EQ(AVP_video_queue_limit(), 262144);
  const std::string file = dir.file("big.asf");
  // Noise keeps the pictures large: about 2 MB in all.
  Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25,noise=alls=30:allf=t -t 4 -c:v wmv2 -b:v 4M -f asf '" +
         file + "'");
  const size_t frames = FrameTimes(file).size();
  AVPlayState* is = AVP_create();
  FrontEnd fe(is, false);
  ASSERT_EQ(AVP_stream_open(is, file.c_str()), 1);
  // Nobody takes pictures: the ring fills and the queue would grow.
  ASSERT_TRUE(WaitFor([&] { return is->pictures->count.load() == kAVPPictureCount; }, 20s));
  std::this_thread::sleep_for(1s);
  const int64_t queued = is->video_packets->size.load();
  EXPECT_GT(queued, 200000);
  EXPECT_LE(queued, 262144 + 150000);  // at most one packet over the cap
  EXPECT_EQ(is->input_ended.load(), 0);
  EXPECT_TRUE(fe.RunUntilPlayedOut(60s, false));
  EXPECT_EQ(fe.shown.size(), frames);
  AVP_stream_close(is);
  AVP_destroy(is);
}

// An audio-only stream that arrives faster than it plays (a file served at
// once) is read ahead only a bounded distance: the sound packet queue stays
// near its read-ahead share instead of taking the whole input.
TEST_F(PlayerMediaTest, AudioOnlyInputFasterThanRealTimeIsReadAheadBoundedly) {
  const std::string file = dir.file("sound.asf");
  Ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 20 -c:a wmav2 -b:a 192k -ac 2 -f asf '" + file +
         "'");
  const std::string body = ReadFile(file);
  ASSERT_GT(body.size(), 400000u);  // far more than the read-ahead
  AsfServer server(body, SIZE_MAX);
  AVPlayState* is = AVP_create();
  FrontEnd fe(is, false);
  ASSERT_EQ(AVP_stream_open(is, server.url().c_str()), 1);
  ASSERT_TRUE(WaitFor([&] { return is->audio_bytes_played.load() > 0; }, 20s));
  int64_t most = 0;
  for (int i = 0; i < 40; ++i) {
    fe.Step();
    if (is->audio_packets) most = std::max<int64_t>(most, is->audio_packets->size.load());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(is->video_packets, nullptr);
  EXPECT_GT(most, 0);
  EXPECT_LE(most, 32768 + 16384);  // the read-ahead share and one packet
  EXPECT_EQ(is->input_ended.load(), 0);  // still reading as it plays
  AVP_stream_close(is);
  AVP_destroy(is);
}

// Pictures larger than the ring takes (4K either way) are skipped; the
// largest accepted ones are shown.
TEST_F(PlayerMediaTest, OversizedPicturesAreSkipped) {
  struct Case {
    int width, height;
    bool shown;
  } const cases[] = {{4096, 16, true}, {4112, 16, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string file = dir.file("wide" + std::to_string(c.width) + ".asf");
    Ffmpeg("-f lavfi -i color=c=red:s=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
           ":r=25 -t 0.4 -c:v wmv2 -f asf '" + file + "'");
    AVPlayState* is = AVP_create();
    FrontEnd fe(is, false);
    ASSERT_EQ(AVP_stream_open(is, file.c_str()), 1);
    EXPECT_TRUE(fe.RunUntilPlayedOut(30s, false));
    EXPECT_EQ(!fe.shown.empty(), c.shown);
    if (!fe.shown.empty()) {
      EXPECT_EQ(fe.shown[0].width, c.width);
    }
    AVP_stream_close(is);
    AVP_destroy(is);
  }
}

struct AdCase {
  const char* name;
  std::vector<std::string> commands;  // TIME_MS=TEXT
  bool front_end_clears;              // the front end released the last ad
  int want_duration;
  bool want_reached;
};

class PlayerAdTest : public PlayerMediaTest, public ::testing::WithParamInterface<AdCase> {};

TEST_P(PlayerAdTest, InBandAdCommand) {
  const AdCase& c = GetParam();
  const std::string plain = dir.file("plain.asf");
  const std::string file = dir.file("ad.asf");
  Ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -t 4 -c:v wmv2 -f asf '" + plain + "'");
  std::string cmd = AddCommands() + " '" + plain + "' '" + file + "'";
  for (const std::string& a : c.commands) cmd += " '" + a + "'";
  std::string out;
  ASSERT_EQ(RunCommand(cmd + " 2>&1", &out), 0) << out;
  // ffprobe sees the command stream as a data stream.
  EXPECT_NE(Output("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + file + "'")
                .find("data"),
            std::string::npos);

  // Hold the stream back after its start so the front end can act first.
  AsfServer server(ReadFile(file), 8192);
  AVPlayState* is = AVP_create();
  FrontEnd fe(is, false);
  ASSERT_EQ(AVP_stream_open(is, server.url().c_str()), 1);
  ASSERT_TRUE(WaitFor([&] { return is->decoding.load() != 0; }, 10s));
  EXPECT_EQ(is->ad_reached.load(), 1);  // set when a stream starts
  EXPECT_EQ(is->ad_duration.load(), 0);
  if (c.front_end_clears) {
    is->ad_duration = 0;
    is->ad_reached = 0;
  }
  server.Release();
  EXPECT_TRUE(fe.RunUntilPlayedOut(60s, false));
  EXPECT_EQ(is->ad_duration.load(), c.want_duration);
  EXPECT_EQ(is->ad_reached.load() != 0, c.want_reached);
  EXPECT_GT(is->data_index, 0);
  AVP_stream_close(is);
  AVP_destroy(is);

  if (c.want_duration != 0) {
    // The video reached the command (at 2000 ms) in display order.
    for (const ShownPicture& p : fe.shown) {
      if (p.time < 1500) {
        EXPECT_FALSE(p.ad_reached) << p.time;
      }
      if (p.time > 2300) {
        EXPECT_TRUE(p.ad_reached) << p.time;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PlayerAdTest,
    ::testing::Values(AdCase{"accepted_second_dropped", {"2000=1-30", "2500=1-20"}, true, 30, true},
                      AdCase{"zero_rejected", {"2000=1-0"}, true, 0, false},
                      AdCase{"over_120_rejected", {"2000=1-121"}, true, 0, false},
                      AdCase{"other_tag_ignored", {"2000=@" "5100450042004100580000003100" "2d00330030000000"}, true, 0, false},
                      AdCase{"not_released_by_front_end", {"2000=1-30"}, false, 0, true}),
    [](const ::testing::TestParamInfo<AdCase>& info) { return std::string(info.param.name); });

TEST_F(PlayerMediaTest, QebPlayWritesShownPicturesAndCounts) {
  const std::string file = dir.file("blue.asf");
  Ffmpeg("-f lavfi -i color=c=0x2040C0:s=160x120:r=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 "
         "-c:v wmv2 -q:v 2 -c:a wmav2 -ac 2 -f asf '" + file + "'");
  const std::string ref = dir.file("ref.rgb");
  Ffmpeg("-i '" + file + "' -frames:v 1 -sws_flags bilinear -pix_fmt rgb24 -f rawvideo '" + ref + "'");
  const std::string rgb = ReadFile(ref);
  ASSERT_EQ(rgb.size(), 160u * 120 * 3);
  AsfServer server(ReadFile(file), SIZE_MAX);
  server.Release();
  const std::string outdir = dir.file("frames");
  ASSERT_EQ(RunCommand("mkdir -p '" + outdir + "'"), 0);
  std::string out;
  const std::string cmd = "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + dir.file("sound.raw") + "' " +
                          QEB_PLAY_BIN + " '" + server.url() + "' --frames 3 --out '" + outdir +
                          "' --seconds 30 2>/dev/null";
  ASSERT_EQ(RunCommand(cmd, &out), 0) << out;
  EXPECT_NE(out.find("t=1 shown="), std::string::npos) << out;
  const size_t at = out.rfind("FRAMES ");
  ASSERT_NE(at, std::string::npos) << out;
  const long shown = std::stol(out.substr(at + 7));
  EXPECT_GE(shown, 35);  // 50 pictures, a few may be dropped while sound starts
  EXPECT_LE(shown, 50);
  EXPECT_GT(ReadFile(dir.file("sound.raw")).size(), 100000u);
  for (int i = 1; i <= 3; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%04d.ppm", i);
    const std::string ppm = ReadFile(outdir + name);
    const std::string head = "P6\n160 120\n255\n";
    ASSERT_EQ(ppm.substr(0, head.size()), head);
    EXPECT_EQ(ppm.substr(head.size()), rgb) << name;
  }
  EXPECT_TRUE(ReadFile(outdir + "/frame-0004.ppm").empty());

  // A URL that cannot be opened ends quietly with nothing shown.
  ASSERT_EQ(RunCommand(std::string("SDL_AUDIODRIVER=dummy ") + QEB_PLAY_BIN + " '" + dir.file("missing.asf") +
                           "' --seconds 10 2>/dev/null",
                       &out),
            0);
  EXPECT_NE(out.find("FRAMES 0"), std::string::npos) << out;
}

}  // namespace
}  // namespace qeb::test
