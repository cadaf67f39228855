// The single-player guard: a 4-byte System V shared-memory segment whose
// attach count says how many players hold it. The player that attaches
// while the count becomes exactly 1 plays; the others stay passive. The
// segment's content is never used.
//
// The key is the setting [plugin] guard_key (default 0x10fbfcf0), so a
// test or a second installation can use its own.
//
// Threads: main thread only (the view's start, its 1-s check, its end).
#pragma once

#include <sys/types.h>

namespace qeb::view {

inline constexpr key_t kDefaultGuardKey = 0x10fbfcf0;

key_t GuardKeyFromSettings();

class SinglePlayerGuard {
 public:
  explicit SinglePlayerGuard(key_t key) : m_key(key) {}
  ~SinglePlayerGuard() { Exit(); }
  SinglePlayerGuard(const SinglePlayerGuard&) = delete;
  SinglePlayerGuard& operator=(const SinglePlayerGuard&) = delete;

  // enterPlayInstance: true when this attach made the count exactly 1.
  bool Enter();
  // exitPlayInstance: detaches when this guard attached as the play
  // instance.
  void Exit();

  enum class Check { kFine, kLost };
  // onCheckShm, once a second in the play instance. Another attacher is
  // counted only when seen on two consecutive checks: a process that
  // attaches and at once detaches (a passive player starting) must not
  // shut the playing one down. kLost detaches.
  Check Tick();

  int Id() const { return m_shmid; }
  bool Attached() const { return m_data != nullptr; }

 private:
  key_t m_key;
  int m_shmid = -1;       // mShmid
  void* m_data = nullptr; // mShm_data
  bool m_canClear = false;
  int m_crowdedTicks = 0;  // consecutive checks that saw 2 or more
};

}  // namespace qeb::view
