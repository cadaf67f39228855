// Time from opening the player to the first picture shown, over the play
// port at live pace, as the front end sees it.
//
//   player_startup [RUNS] [--burst]   (default 5 runs)
//
// Makes a 10 s test channel (640x480 test pattern and a tone, wmv2/wmav2
// ASF) with ffmpeg, and for each run starts playport-feed on it, plays
// http://127.0.0.1:<port>/ with a paced front end and notes when the first
// picture is shown (and how many were dropped in the first 5 s). Sound
// goes to SDL's dummy driver unless SDL_AUDIODRIVER says otherwise; the
// feeder's time client is kept on this machine. Prints one line per run
// and "first_picture_ms <median>".
//
// With --burst, each run first sends the play port 100 connections that
// ask and close at once and 100 console connections that stay open, then
// times a plain request to its first bytes ("first_bytes_ms", target:
// under 1000) before the player is opened.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "stream/player/av_play.h"
#include "stream/playport/play_port_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The feeder, its standard output read for "PORT <n>".
struct Feed {
  pid_t pid = -1;
  int port = 0;
};

Feed StartFeed(const std::string& file) {
  Feed f;
  int fds[2];
  if (pipe(fds) != 0) return f;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string bin = PLAYPORT_FEED_BIN;
  char* argv[] = {bin.data(), const_cast<char*>("--no-peer-port"), const_cast<char*>(file.c_str()), nullptr};
  if (posix_spawn(&f.pid, argv[0], &actions, nullptr, argv, environ) != 0) f.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  char line[64] = {};
  if (in && f.pid > 0 && std::fgets(line, sizeof line, in)) std::sscanf(line, "PORT %d", &f.port);
  if (in) std::fclose(in);
  return f;
}

void StopFeed(Feed& f) {
  if (f.pid <= 0) return;
  kill(f.pid, SIGTERM);
  waitpid(f.pid, nullptr, 0);
  f.pid = -1;
}

int ConnectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    s = -1;
  }
  return s;
}

void SendText(int s, const std::string& text) {
  if (s >= 0) send(s, text.data(), text.size(), MSG_NOSIGNAL);
}

// The burst; returns the console connections (to be closed by the caller).
std::vector<int> Burst(int port) {
  for (int i = 0; i < 100; ++i) {
    int s = ConnectLoopback(port);
    SendText(s, "GET / HTTP/1.1\r\n\r\n");
    if (s >= 0) close(s);
  }
  std::vector<int> consoles;
  for (int i = 0; i < 100; ++i) {
    int s = ConnectLoopback(port);
    SendText(s, PLAY_PORT_KEY);
    if (s >= 0) consoles.push_back(s);
  }
  return consoles;
}

// Milliseconds from connecting to the first byte of the answer; -1 when
// none came within 30 s.
long FirstBytesMs(int port) {
  const auto start = Clock::now();
  int s = ConnectLoopback(port);
  if (s < 0) return -1;
  SendText(s, "GET /t?stream=1&key=bench HTTP/1.1\r\n\r\n");
  pollfd p{s, POLLIN, 0};
  long ms = -1;
  if (poll(&p, 1, 30000) == 1) {
    char c;
    if (recv(s, &c, 1, 0) == 1) {
      ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
  }
  close(s);
  return ms;
}

struct Timer {
  Clock::time_point due = Clock::now();
};

void OnRefresh(int delay, void* arg) {
  static_cast<Timer*>(arg)->due = Clock::now() + std::chrono::milliseconds(delay);
}

// Milliseconds to the first shown picture (-1: none within 15 s) and the
// pictures dropped in the first 5 s.
std::pair<long, long> PlayOnce(const std::string& url) {
  AVPlayState* is = AVP_create();
  if (!is) return {-1, 0};
  Timer timer;
  is->callback_arg = &timer;
  is->refresh_callback = OnRefresh;
  const auto start = Clock::now();
  long first = -1, dropped = 0;
  if (AVP_stream_open(is, url.c_str()) == 1) {
    while (Clock::now() - start < std::chrono::seconds(first < 0 ? 15 : 5)) {
      const auto now = Clock::now();
      if (now < timer.due) {
        std::this_thread::sleep_until(std::min(timer.due, now + std::chrono::milliseconds(20)));
        continue;
      }
      const int r = AVP_video_refresh_timer(is);
      if (r == 0 && first < 0) {
        first = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      }
      if (r == 1) ++dropped;
      if (r != 2) AVP_video_end_currentFrame(is);
    }
  }
  AVP_stream_close(is);
  AVP_destroy(is);
  return {first, dropped};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool burst = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--burst") {
      burst = true;
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  setenv("SDL_AUDIODRIVER", std::getenv("SDL_AUDIODRIVER") ? std::getenv("SDL_AUDIODRIVER") : "dummy", 1);
  char pattern[] = "/tmp/player_startup.XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path tmp = pattern;
  const std::string file = (tmp / "channel.asf").string();
  const std::string settings = (tmp / "settings.ini").string();
  std::ofstream(settings) << "[network]\ntime_servers = 127.0.0.1\n";
  setenv("QEB_SETTINGS", settings.c_str(), 1);
  if (Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=25", "-f",
           "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "10", "-c:v", "wmv2", "-b:v", "1500k",
           "-c:a", "wmav2", "-ac", "2", "-b:a", "128k", "-f", "asf", file}) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the test channel\n");
    return 1;
  }
  std::vector<long> firsts, bytes;
  for (int i = 0; i < runs; ++i) {
    Feed feed = StartFeed(file);
    if (feed.port == 0) {
      std::fprintf(stderr, "playport-feed gave no port\n");
      StopFeed(feed);
      return 1;
    }
    if (burst) {
      std::vector<int> consoles = Burst(feed.port);
      const long ms = FirstBytesMs(feed.port);
      for (int s : consoles) close(s);
      std::printf("run %d first_bytes_ms %ld (behind 100 closed and 100 console connections)\n", i + 1, ms);
      bytes.push_back(ms);
    }
    auto [first, dropped] = PlayOnce("http://127.0.0.1:" + std::to_string(feed.port) + "/");
    StopFeed(feed);
    std::printf("run %d first_picture_ms %ld dropped_first_5s %ld\n", i + 1, first, dropped);
    std::fflush(stdout);
    firsts.push_back(first);
  }
  std::sort(firsts.begin(), firsts.end());
  std::printf("first_picture_ms %ld\n", firsts[firsts.size() / 2]);
  if (burst) {
    std::sort(bytes.begin(), bytes.end());
    std::printf("first_bytes_ms %ld (worst %ld)\n", bytes[bytes.size() / 2], bytes.back());
  }
  std::filesystem::remove_all(tmp);
  return firsts.front() < 0 ? 1 : 0;
}
