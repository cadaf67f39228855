/*
 * Runs tests/fakes/time_server.py as a child process whose control, log and ready files live in
 * this object's own temporary directory. The constructor writes the control text, forks and execs
 * the interpreter with one --listen pair per address, then polls for the ready file and reads the
 * listening ports from it. SetControl may be called again at any time, Log reads back what the
 * fake wrote, and the destructor stops and reaps the child.
 */
#include "fake_time_server.h"

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

namespace qeb::test {

FakeTimeServer::FakeTimeServer(const std::vector<std::string>& listens,
                               const std::string& control) {
  // Written before the fork, so the file is already in place when the script first reads it.
  SetControl(control);
  std::string script = SourcePath("tests/fakes/time_server.py");
  std::vector<std::string> args = {"/usr/bin/python3",  script,
                                   "--control",         dir_.file("control.json"),
                                   "--log",             dir_.file("log"),
                                   "--ready",           dir_.file("ready")};
  for (const auto& l : listens) {
    args.push_back("--listen");
    args.push_back(l);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    execv(argv[0], argv.data());
    // Reached only if execv fails; _exit leaves without running the destructors copied from the
    // parent.
    _exit(127);
  }
  if (pid_ < 0) return;
  for (int i = 0; i < 1000; ++i) {  // up to 10 s for the interpreter to start
    if (access(dir_.file("ready").c_str(), F_OK) == 0) break;
    int status = 0;
    // The child ended before writing the ready file: it is reaped here, and pid_ -1 keeps ok()
    // false and stops the destructor from signalling that pid.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The first word is skipped; each number after it becomes a port, in order.
  std::istringstream in(ReadFile(dir_.file("ready")));
  std::string word;
  in >> word;
  unsigned port = 0;
  while (in >> port) ports_.push_back(static_cast<std::uint16_t>(port));
}

FakeTimeServer::~FakeTimeServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void FakeTimeServer::SetControl(const std::string& control) {
  WriteFile(dir_.file("control.tmp"), control);
  // rename swaps control.json in one step, so the fake never reads a half-written file.
  std::rename(dir_.file("control.tmp").c_str(), dir_.file("control.json").c_str());
}

std::vector<std::string> FakeTimeServer::Log(const std::string& kind) const {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(dir_.file("log")));
  std::string line;
  while (std::getline(in, line)) {
    // Prefix test on kind plus a space, so "accept" does not match a line starting with "acceptx".
    if (line.rfind(kind + " ", 0) == 0) out.push_back(line);
  }
  return out;
}

std::uint64_t WallMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // E.g. tv_sec 3, tv_usec 250999 gives 3000 + 250 = 3250.
  return static_cast<std::uint64_t>(tv.tv_sec) * 1000u + static_cast<std::uint64_t>(tv.tv_usec) / 1000u;
}

}  // namespace qeb::test
