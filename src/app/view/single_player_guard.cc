/*
 * Uses the attach count of one System V segment to elect the playing instance. Enter creates or
 * opens the segment, attaches, and keeps the attachment only when it is the sole one. Tick then
 * rechecks the count and detaches after two crowded checks in a row.
 */
#include "app/view/single_player_guard.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/settings.h"

namespace qeb::view {

key_t GuardKeyFromSettings() {
  const std::string text = qeb::settings::GetString("plugin", "guard_key", "0x10fbfcf0");
  char* end = nullptr;
  // Base 0 accepts hex with 0x, octal with a leading 0, or decimal; trailing text, an empty value
  // or IPC_PRIVATE fall back to the default key.
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || v == IPC_PRIVATE) return kDefaultGuardKey;
  return static_cast<key_t>(v);
}

bool SinglePlayerGuard::Enter() {
  m_shmid = shmget(m_key, 4, IPC_CREAT | 0666);
  if (m_shmid == -1) {
    std::fprintf(stderr, "shmget error (error = %d)\n", errno);
    return false;
  }
  void* p = shmat(m_shmid, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) return false;
  m_data = p;
  struct shmid_ds ds {};
  if (shmctl(m_shmid, IPC_STAT, &ds) != 0) return false;  // stays attached
  if (ds.shm_nattch == 1) {
    m_canClear = true;
    return true;
  }
  shmdt(m_data);
  m_data = nullptr;
  return false;
}

void SinglePlayerGuard::Exit() {
  if (m_shmid != -1 && m_data && m_canClear) {
    shmdt(m_data);
    m_data = nullptr;
    m_canClear = false;
  }
}

SinglePlayerGuard::Check SinglePlayerGuard::Tick() {
  struct shmid_ds ds {};
  if (m_shmid != -1 && m_data && shmctl(m_shmid, IPC_STAT, &ds) == 0) {
    // Counts of 1, 2, 2 give kFine, kFine, then kLost; a single 2 between 1s is forgotten.
    if (ds.shm_nattch <= 1) {
      m_crowdedTicks = 0;
      return Check::kFine;
    }
    if (++m_crowdedTicks < 2) return Check::kFine;
    shmdt(m_data);
    m_data = nullptr;
    m_canClear = false;
  }
  // A failed status read or a guard that is not attached reads as lost too.
  return Check::kLost;
}

}  // namespace qeb::view
