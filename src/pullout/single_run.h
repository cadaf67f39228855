// The watchdog's probe: the commander holds a small shared-memory segment
// for as long as it runs; the helper attaches to it too and reads the
// segment's attach count. One attachment (the helper's own) means the
// commander is gone.
//
// Threads: the main thread (the one-second timer).
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace qeb::pullout {

inline constexpr key_t SHMSGKEY_SINGLE_RUN = 0x10fbfbf0;

class SingleRunWatch {
 public:
  enum class Result { Running, Alone, Failed };

  explicit SingleRunWatch(key_t key = SHMSGKEY_SINGLE_RUN, std::FILE* log = stderr)
      : m_key(key), m_log(log) {}
  ~SingleRunWatch();
  SingleRunWatch(const SingleRunWatch&) = delete;
  SingleRunWatch& operator=(const SingleRunWatch&) = delete;

  // Gets (or makes, for this user only) the segment and attaches to it,
  // once. False after a printed error; the program must then end with
  // exitStatus() (0 when the segment could not be had, 1 when it is
  // another user's).
  bool Open();
  // Opens the segment on the first call. Running while another process is
  // attached too. Failed after a printed error; the program must then end
  // with exitStatus() (as Open, or 1 when the segment could not be read).
  Result isFirstRun();
  int exitStatus() const { return m_exitStatus; }
  int shmid() const { return shmid_SingleRun; }

 private:
  const key_t m_key;
  std::FILE* const m_log;
  int shmid_SingleRun = -1;
  void* m_addr = nullptr;
  int m_exitStatus = 0;
};

}  // namespace qeb::pullout
