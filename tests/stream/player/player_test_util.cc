/*
 * Builds the helpers the player tests share: ffmpeg and shell runners that fail the test on a
 * nonzero exit, loopback HTTP servers, and a front end that drives the player's refresh timer.
 * AsfServer listens on a kernel-chosen loopback port and serves accepted connections one at a time
 * on its own thread. It sends the first split bytes and the rest only after Release(). The atomics
 * stop_, released_ and connections_ are the state shared between that thread and the test thread.
 * FrontEnd installs itself as the play state's refresh callback argument, and its Run* loops
 * repeat Step with the wait chosen by StepAndWait.
 */
#include "player_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/test_util.h"

namespace qeb::test {

// ASSERT_EQ returns only from this helper, so a caller that must stop on a failed fixture has to
// check for a fatal failure itself; stderr is merged so the failure message carries ffmpeg's
// errors.
void Ffmpeg(const std::string& args) {
  std::string out;
  int rc = RunCommand("ffmpeg -nostdin -v error -y " + args + " 2>&1", &out);
  ASSERT_EQ(rc, 0) << "ffmpeg " << args << "\n" << out;
}

// The failure is non-fatal: whatever output was gathered is still returned.
std::string Output(const std::string& cmd) {
  std::string out;
  int rc = RunCommand(cmd, &out);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

namespace {

// The address is value-initialised, so port zero lets the kernel pick a free port, which
// getsockname reads back into *port; on any failure the socket is closed and -1 returned with
// *port untouched.
int ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

AsfServer::AsfServer(std::string body, size_t split, bool hold_open)
    : body_(std::move(body)), split_(std::min(split, body_.size())), hold_open_(hold_open) {
  listen_fd_ = ListenLoopback(&port_);
  EXPECT_GE(listen_fd_, 0);
  // The thread starts last so Run sees listen_fd_ and port_ already set.
  thread_ = std::thread([this] { Run(); });
}

AsfServer::~AsfServer() {
  // The waits in Run, Serve and SendAll poll or sleep in short slices and recheck stop_, which is
  // how they notice this flag and return so the join can finish.
  stop_ = true;
  thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string AsfServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.asf"; }

void AsfServer::Run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout goes back to the loop head so stop_ is rechecked; connections are served one at a
    // time, so a second client waits in the listen backlog until Serve returns.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted on accept, before any request is read, so a client that connects and then gives up
    // still counts.
    ++connections_;
    Serve(fd);
    close(fd);
  }
}

bool AsfServer::SendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    if (stop_) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; a short
    // send advances data and loops for the rest.
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void AsfServer::Serve(int fd) {
  std::string request;
  // The request is read only up to its blank line and otherwise ignored; a peer that closes or
  // errors before that gets no reply.
  while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string head = "HTTP/1.0 200 OK\r\nContent-Type: video/x-ms-asf\r\n";
  // Without a length, as in hold-open mode, the client can only find the end of the body by the
  // connection closing.
  if (!hold_open_) head += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!SendAll(fd, head.data(), head.size())) return;
  if (!SendAll(fd, body_.data(), split_)) return;
  while (!stop_ && !released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // In hold-open mode the bytes after split_ are never sent, and the socket stays open until the
  // destructor sets stop_.
  if (!hold_open_ && !SendAll(fd, body_.data() + split_, body_.size() - split_)) return;
  while (hold_open_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The socket listens but nothing ever accepts from it, so the kernel completes connects into the
// backlog and requests go unanswered.
SilentServer::SilentServer() { fd_ = ListenLoopback(&port_); }
SilentServer::~SilentServer() {
  if (fd_ >= 0) close(fd_);
}
std::string SilentServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/live.asf";
}

// Registers this object as the callback argument, replacing whatever was set before; is_ is not
// owned.
FrontEnd::FrontEnd(AVPlayState* is, bool keep_pixels) : is_(is), keep_pixels_(keep_pixels) {
  is_->callback_arg = this;
  is_->refresh_callback = OnRefresh;
}

// The player calls this with the delay it asks for; StepAndWait sleeps on last_delay when paced.
void FrontEnd::OnRefresh(int delay, void* arg) {
  auto* self = static_cast<FrontEnd*>(arg);
  self->last_delay = delay;
  self->delays.push_back(delay);
}

int FrontEnd::Step() {
  int r = AVP_video_refresh_timer(is_);
  // Result 0 is a frame to show: its geometry, timestamp and ad flag are copied, and the pixels
  // too when kept, as line*height bytes, e.g. a line of 64 and a height of 48 copy 3072 bytes.
  if (r == 0) {
    ShownPicture p;
    const uint8_t* data = AVP_video_get_currentFrame(is_, &p.width, &p.height, &p.line, &p.aspect);
    p.time = is_->last_frame_time;
    p.ad_reached = is_->ad_reached.load() != 0;
    if (keep_pixels_ && data)
      p.pixels.assign(data, data + static_cast<size_t>(p.line) * p.height);
    shown.push_back(std::move(p));
    // Each 0 or 1 result is paired with one end call, made after the copy; other results return
    // without one.
    AVP_video_end_currentFrame(is_);
  } else if (r == 1) {
    ++dropped;
    AVP_video_end_currentFrame(is_);
  }
  return r;
}

void FrontEnd::StepAndWait(bool paced) {
  int r = Step();
  // last_delay starts at -1, and sleep_for with a negative span returns at once, so paced mode
  // does not wait before the first callback arrives.
  if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(last_delay));
  else if (r == 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool FrontEnd::RunUntilPlayedOut(std::chrono::milliseconds limit, bool paced) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Checked before each step, and once more after the deadline so that a playout reached on the
    // last step still counts.
    if (AVP_stream_played_out(is_)) return true;
    StepAndWait(paced);
  }
  return AVP_stream_played_out(is_);
}

bool FrontEnd::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit, bool paced) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // pred is evaluated again at the deadline, so a condition met during the last wait still
    // returns true.
    if (std::chrono::steady_clock::now() >= end) return pred();
    StepAndWait(paced);
  }
  return true;
}

void FrontEnd::RunFor(std::chrono::milliseconds span, bool paced) {
  auto end = std::chrono::steady_clock::now() + span;
  // The last step can start just before the deadline and overrun it by one step and its wait.
  while (std::chrono::steady_clock::now() < end) {
    StepAndWait(paced);
  }
}

}  // namespace qeb::test
