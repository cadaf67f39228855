// A fake server run as a child process for one test: its standard input is
// a pipe (the fake ends when it is closed) and the first lines it prints
// (ports, certificate path) are read before the test goes on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qeb::test {

class FakeProcess {
 public:
  // Starts args[0] with the arguments; reads its standard output until
  // `complete` accepts what was read or `wait` has passed. Throws
  // std::runtime_error when the program cannot be started.
  FakeProcess(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& complete,
              std::chrono::milliseconds wait);
  ~FakeProcess() { Stop(); }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  const std::string& Output() const { return output_; }
  // The rest of the first output line that starts with `key` ("" when none).
  std::string Line(const std::string& key) const;
  // That rest read as a number; -1 when there is no such line.
  int Number(const std::string& key) const;

  // Closes its standard input, gives it a moment to end, then stops it.
  void Stop();

 private:
  std::string output_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// True once the output holds a whole line starting with `key`.
bool HasLine(const std::string& output, const std::string& key);

}  // namespace qeb::test
