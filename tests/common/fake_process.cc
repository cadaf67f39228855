/*
 * Runs a fake server as a child process whose standard input and output are pipes, and reads its
 * first output until a caller's predicate accepts it or a deadline passes. Tests then take values
 * from that text by line prefix. Stop closes the child's input, waits for it to exit, and sends
 * SIGTERM and then SIGKILL if it does not.
 */
#include "common/fake_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace qeb::test {

namespace {
// Where the line starting with `key` begins, or npos.
std::size_t LineStart(const std::string& text, const std::string& key) {
  // A match counts only at the text's start or right after a newline, and the search resumes one
  // past each mid-line match, so key "PORT" skips "XPORT 1".
  for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; ++at) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string::npos;
}
}  // namespace

bool HasLine(const std::string& output, const std::string& key) {
  std::size_t at = LineStart(output, key);
  // Needing the newline keeps a line that is still partly read from counting as present.
  return at != std::string::npos && output.find('\n', at) != std::string::npos;
}

FakeProcess::FakeProcess(const std::vector<std::string>& args,
                         const std::function<bool(const std::string&)>& complete, std::chrono::milliseconds wait) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, and adddup2 gives the child plain
  // descriptors 0 and 1.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Closing the child's ends here lets a read of out[0] see end-of-file once the child exits.
  close(in[0]);
  close(out[1]);
  stdin_ = in[1];
  if (rc != 0) {
    close(out[0]);
    close(stdin_);
    stdin_ = -1;
    pid_ = -1;
    throw std::runtime_error("cannot start " + args.front());
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!complete(output_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // A time-out, a poll error or end-of-file ends reading without an exception, so output_ may be
    // incomplete.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output_.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
}

std::string FakeProcess::Line(const std::string& key) const {
  std::size_t at = LineStart(output_, key);
  if (at == std::string::npos) return "";
  std::size_t end = output_.find('\n', at);
  // For output "PORT 4000\n" and key "PORT ", this returns "4000".
  return output_.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

int FakeProcess::Number(const std::string& key) const {
  // A line with no number after the key yields 0 from atoi, not -1.
  if (LineStart(output_, key) == std::string::npos) return -1;
  return std::atoi(Line(key).c_str());
}

void FakeProcess::Stop() {
  if (stdin_ >= 0) {
    close(stdin_);  // the fakes end when their standard input ends
    stdin_ = -1;
  }
  if (pid_ <= 0) return;
  // Each round sleeps 10 ms, so SIGTERM comes after about 1 s and SIGKILL after about 3 s.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    if (i == 100) kill(pid_, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace qeb::test
