/*
 * Attaches once to the commander's shared-memory segment and reports, from the segment's attach
 * count, whether another process still holds it. isFirstRun calls Open itself, so either may come
 * first. Each failure prints a message and stores the exit status the caller must end with.
 */
#include "pullout/single_run.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "pullout/ipc_owner.h"

namespace qeb::pullout {

// Detaches only if Open got as far as attaching.
SingleRunWatch::~SingleRunWatch() {
  if (m_addr) ::shmdt(m_addr);
}

bool SingleRunWatch::Open() {
  if (m_addr) return true;
  const key_t key = m_key;
  const int id = GetOwnObject(
      "single-run segment", key,
      {[key](int flags) { return ::shmget(key, 4, flags); },
       [](int id, ipc_perm& perm) {
         shmid_ds info{};
         if (::shmctl(id, IPC_STAT, &info) != 0) return false;
         perm = info.shm_perm;
         return true;
       }},
      m_log);
  if (id == kForeignObject) {
    m_exitStatus = 1;
    return false;
  }
  // A negative id skips shmat and takes the same printed-error path as a failed attach.
  void* addr = id >= 0 ? ::shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
  if (addr == reinterpret_cast<void*>(-1)) {
    std::fprintf(m_log, "shmid_SingleRun Error.: %s\n", std::strerror(errno));
    std::fflush(m_log);
    m_exitStatus = 0;
    return false;
  }
  shmid_SingleRun = id;
  m_addr = addr;
  return true;
}

SingleRunWatch::Result SingleRunWatch::isFirstRun() {
  if (!Open()) return Result::Failed;
  shmid_ds info{};
  if (::shmctl(shmid_SingleRun, IPC_STAT, &info) != 0) {
    std::fprintf(m_log, "Running in Function MemShare::isFirstRun:: %s\n", std::strerror(errno));
    std::fflush(m_log);
    m_exitStatus = 1;
    return Result::Failed;
  }
  // The helper's own attachment counts as one, so two or more means another process is attached.
  return info.shm_nattch > 1 ? Result::Running : Result::Alone;
}

}  // namespace qeb::pullout
