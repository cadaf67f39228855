// CPU time of the player's decoding and BGRA conversion against ffmpeg
// doing the same work on the same file, in the same run.
//
//   player_cpu [FILE]
//
// Without FILE a 30 s 640x480 test pattern with a tone (wmv2/wmav2 ASF) is
// made with ffmpeg in a temporary folder. Pictures are taken as fast as
// they come (no pacing); sound goes to SDL's dummy driver unless
// SDL_AUDIODRIVER says otherwise. Prints "cpu_ratio X": the CPU time of
// the player's demultiplexing, audio and video threads over ffmpeg's whole
// run; and, for reference, the whole process's figure, which also holds
// 30 s of real-time sound output and this harness's waiting.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "stream/player/av_play.h"

extern char** environ;

namespace {

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double CpuOf(const rusage& ru) { return Seconds(ru.ru_utime) + Seconds(ru.ru_stime); }

// Runs a program and returns its CPU seconds, or -1.
double RunChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return CpuOf(ru);
}

double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return CpuOf(ru);
}

void Ignore(int, void*) {}

// CPU seconds so far of each of the player's own threads (named avp-*),
// by thread id: the demultiplexing, audio and video threads.
void SamplePlayerThreads(std::map<long, double>* cpu) {
  const long tick = sysconf(_SC_CLK_TCK);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("avp-", 0) != 0) continue;
    std::ifstream statf(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statf)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    (*cpu)[std::stol(task.path().filename().string())] = (utime + stime) / tick;
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("SDL_AUDIODRIVER", std::getenv("SDL_AUDIODRIVER") ? std::getenv("SDL_AUDIODRIVER") : "dummy", 1);
  std::string file;
  std::filesystem::path tmp;
  if (argc > 1) {
    file = argv[1];
  } else {
    char pattern[] = "/tmp/player_cpu.XXXXXX";
    if (!mkdtemp(pattern)) {
      std::perror("mkdtemp");
      return 1;
    }
    tmp = pattern;
    file = (tmp / "pattern.asf").string();
    std::printf("making %s\n", file.c_str());
    std::fflush(stdout);
    if (RunChild({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc=size=640x480:rate=25", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=44100", "-t", "30", "-c:v", "wmv2", "-b:v",
                  "1500k", "-c:a", "wmav2", "-ac", "2", "-b:a", "128k", "-f", "asf", file}) < 0) {
      std::fprintf(stderr, "ffmpeg could not make the test file\n");
      return 1;
    }
  }

  const double ffmpeg_cpu = RunChild({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-sws_flags",
                                      "bilinear", "-pix_fmt", "bgra", "-f", "null", "-"});
  if (ffmpeg_cpu <= 0) {
    std::fprintf(stderr, "ffmpeg failed on %s\n", file.c_str());
    return 1;
  }

  const double before = SelfCpu();
  const auto wall0 = std::chrono::steady_clock::now();
  AVPlayState* is = AVP_create();
  is->refresh_callback = Ignore;
  if (!is || AVP_stream_open(is, file.c_str()) < 0) {
    std::fprintf(stderr, "player could not start\n");
    return 1;
  }
  long pictures = 0;
  std::map<long, double> threads;
  auto last_sample = std::chrono::steady_clock::now();
  while (!AVP_stream_played_out(is)) {
    if (std::chrono::steady_clock::now() - last_sample > std::chrono::milliseconds(200)) {
      SamplePlayerThreads(&threads);
      last_sample = std::chrono::steady_clock::now();
    }
    if (is->pictures->count.load() > 0) {
      int w, h, line;
      AVP_video_get_currentFrame(is, &w, &h, &line, nullptr);
      AVP_video_end_currentFrame(is);
      ++pictures;
    } else {
      // The ring holds five pictures: short naps keep the decoder busy
      // without the harness itself costing much.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  SamplePlayerThreads(&threads);  // all played: the threads are idle now
  AVP_stream_close(is);
  AVP_destroy(is);
  const double process = SelfCpu() - before;
  double ours = 0;
  for (const auto& [tid, seconds] : threads) ours += seconds;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

  std::printf("pictures %ld\n", pictures);
  std::printf("ffmpeg_cpu_s %.3f\n", ffmpeg_cpu);
  // The whole process also pays for playing the sound in real time (the
  // audio device thread and this harness waking up for 30 s).
  std::printf("process_cpu_s %.3f (wall %.1f s) process_cpu_ratio %.3f\n", process, wall,
              process / ffmpeg_cpu);
  std::printf("player_threads_cpu_s %.3f\n", ours);
  std::printf("cpu_ratio %.3f\n", ours / ffmpeg_cpu);
  if (!tmp.empty()) std::filesystem::remove_all(tmp);
  return 0;
}
