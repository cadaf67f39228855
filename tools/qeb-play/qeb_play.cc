// qeb-play: plays a URL through the player the way the front end does
// (refresh timer chain, take and release pictures) without a window.
//
//   qeb-play URL [--frames N] [--out DIR] [--seconds S]
//
// Writes the first N shown pictures as binary PPM files DIR/frame-0001.ppm
// ..., prints one status line per second and ends with "FIRST_PICTURE_MS
// <ms from open to the first shown picture, -1 for none>", "MAX_DELAY_MS
// <longest wait the player asked for after a shown picture>", "DROPPED
// <pictures dropped>" and "FRAMES <shown>".
// Sound goes to the SDL audio device (SDL_AUDIODRIVER picks the driver).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stream/player/av_play.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  Clock::time_point due = Clock::now();
  int last_delay = 0;
};

void OnRefresh(int delay, void* arg) {
  auto* t = static_cast<Timer*>(arg);
  t->due = Clock::now() + std::chrono::milliseconds(delay);
  t->last_delay = delay;
}

bool WritePpm(const std::string& path, const uint8_t* bgra, int width, int height, int line) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  bool ok = true;
  for (int y = 0; y < height && ok; ++y) {
    const uint8_t* p = bgra + static_cast<size_t>(y) * line;
    for (int x = 0; x < width; ++x) {
      row[3 * x] = p[4 * x + 2];
      row[3 * x + 1] = p[4 * x + 1];
      row[3 * x + 2] = p[4 * x];
    }
    ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  return std::fclose(f) == 0 && ok;
}

int Usage() {
  std::fprintf(stderr, "usage: qeb-play URL [--frames N] [--out DIR] [--seconds S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string url;
  long frames = 0;
  double seconds = 0;
  std::string out = ".";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--frames") {
      const char* v = value("--frames");
      if (!v) return Usage();
      frames = std::strtol(v, nullptr, 10);
    } else if (a == "--out") {
      const char* v = value("--out");
      if (!v) return Usage();
      out = v;
    } else if (a == "--seconds") {
      const char* v = value("--seconds");
      if (!v) return Usage();
      seconds = std::strtod(v, nullptr);
    } else if (url.empty() && a.rfind("--", 0) != 0) {
      url = a;
    } else {
      return Usage();
    }
  }
  if (url.empty()) return Usage();

  AVPlayState* is = AVP_create();
  if (!is) {
    std::fprintf(stderr, "qeb-play: cannot create the player\n");
    return 1;
  }
  Timer timer;
  is->callback_arg = &timer;
  is->refresh_callback = OnRefresh;
  if (AVP_stream_open(is, url.c_str()) < 0) {
    std::fprintf(stderr, "qeb-play: cannot start the player\n");
    AVP_destroy(is);
    return 1;
  }

  const auto start = Clock::now();
  auto next_report = start + std::chrono::seconds(1);
  long shown = 0, dropped = 0;
  long first_picture_ms = -1;
  int max_delay = 0;
  int second = 0;
  bool write_failed = false;
  for (;;) {
    const auto now = Clock::now();
    if (seconds > 0 && now - start >= std::chrono::duration<double>(seconds)) break;
    if (AVP_stream_played_out(is)) break;
    if (now >= next_report) {
      ++second;
      std::printf("t=%d shown=%ld dropped=%ld audio_bytes=%llu\n", second, shown, dropped,
                  static_cast<unsigned long long>(is->audio_bytes_played.load()));
      std::fflush(stdout);
      next_report += std::chrono::seconds(1);
    }
    if (now < timer.due) {
      std::this_thread::sleep_until(std::min({timer.due, next_report, now + std::chrono::milliseconds(50)}));
      continue;
    }
    // The timer is one-shot: the refresh call arms the next one.
    switch (AVP_video_refresh_timer(is)) {
      case 0: {
        if (first_picture_ms < 0) {
          first_picture_ms = static_cast<long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        }
        max_delay = std::max(max_delay, timer.last_delay);
        int w = 0, h = 0, line = 0;
        AVRational aspect{};
        const uint8_t* pixels = AVP_video_get_currentFrame(is, &w, &h, &line, &aspect);
        ++shown;
        if (shown <= frames && pixels) {
          char name[64];
          std::snprintf(name, sizeof name, "/frame-%04ld.ppm", shown);
          if (!WritePpm(out + name, pixels, w, h, line) && !write_failed) {
            std::fprintf(stderr, "qeb-play: cannot write %s%s\n", out.c_str(), name);
            write_failed = true;
          }
        }
        AVP_video_end_currentFrame(is);
        break;
      }
      case 1:
        ++dropped;
        AVP_video_end_currentFrame(is);
        break;
      default:
        break;
    }
  }
  AVP_stream_close(is);
  std::printf("t=end shown=%ld dropped=%ld audio_bytes=%llu\n", shown, dropped,
              static_cast<unsigned long long>(is->audio_bytes_played.load()));
  AVP_destroy(is);
  std::printf("FIRST_PICTURE_MS %ld\n", first_picture_ms);
  std::printf("MAX_DELAY_MS %d\n", max_delay);
  std::printf("DROPPED %ld\n", dropped);
  std::printf("FRAMES %ld\n", shown);
  std::fflush(stdout);
  return write_failed ? 1 : 0;
}
