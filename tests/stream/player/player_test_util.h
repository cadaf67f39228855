// Helpers for the player tests: media fixtures made with ffmpeg, a small
// HTTP server that serves a file and can hold it back, and a front end
// that drives the refresh timer and keeps what it was shown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stream/player/av_play.h"

namespace qeb::test {

// Runs ffmpeg with the given arguments (after "-v error -y"); fails the
// test on error.
void Ffmpeg(const std::string& args);
// Runs a command and returns its standard output; fails the test on error.
std::string Output(const std::string& cmd);

// Serves one body over HTTP on 127.0.0.1 to every connection: the first
// `split` bytes at once, the rest after Release(). With hold_open the
// connection then stays open (a stalled live stream).
class AsfServer {
 public:
  AsfServer(std::string body, size_t split, bool hold_open = false);
  ~AsfServer();
  AsfServer(const AsfServer&) = delete;
  AsfServer& operator=(const AsfServer&) = delete;
  std::string url() const;
  void Release() { released_ = true; }
  int connections() const { return connections_.load(); }

 private:
  void Run();
  void Serve(int fd);
  bool SendAll(int fd, const char* data, size_t len);

  std::string body_;
  size_t split_;
  bool hold_open_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> released_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A listening socket that never accepts: a connect succeeds and the request
// is never answered.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct ShownPicture {
  uint64_t time = 0;
  int width = 0, height = 0, line = 0;
  AVRational aspect{};
  std::vector<uint8_t> pixels;
  bool ad_reached = false;
};

// Plays the part of the front end. Paced: waits the delay the player asks
// for, as the timer chain does. Unpaced: calls again at once (short naps
// while there is nothing to show), for checks that do not depend on time.
class FrontEnd {
 public:
  explicit FrontEnd(AVPlayState* is, bool keep_pixels = true);
  // One timer call; its result.
  int Step();
  // Steps until the stream has played out or the time is up; true when it
  // played out.
  bool RunUntilPlayedOut(std::chrono::milliseconds limit, bool paced);
  // Steps for a while.
  void RunFor(std::chrono::milliseconds span, bool paced);
  // Steps until pred() holds or the time is up; pred()'s last value. For
  // checks of what playing brings, which a loaded machine only delays.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit, bool paced);

  std::vector<ShownPicture> shown;
  int dropped = 0;
  int last_delay = -1;
  std::vector<int> delays;

 private:
  static void OnRefresh(int delay, void* arg);
  // One step, then the wait before the next: the delay asked for when
  // paced, a short nap while there is nothing to show otherwise.
  void StepAndWait(bool paced);
  AVPlayState* is_;
  bool keep_pixels_;
};

// Milliseconds spent in fn.
template <typename F>
long long TimeMs(F&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
      .count();
}

// Waits until pred() holds or the limit passes; pred()'s last value.
template <typename P>
bool WaitFor(P&& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qeb::test
