#include "pullout/single_run.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

namespace qeb::pullout {

SingleRunWatch::~SingleRunWatch() {
  if (m_addr) ::shmdt(m_addr);
}

SingleRunWatch::Result SingleRunWatch::isFirstRun() {
  if (!m_addr) {
    shmid_SingleRun = ::shmget(m_key, 4, IPC_CREAT | 0666);
    void* addr = shmid_SingleRun >= 0 ? ::shmat(shmid_SingleRun, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (addr == reinterpret_cast<void*>(-1)) {
      std::fprintf(m_log, "shmid_SingleRun Error.: %s\n", std::strerror(errno));
      std::fflush(m_log);
      m_exitStatus = 0;
      return Result::Failed;
    }
    m_addr = addr;
  }
  shmid_ds info{};
  if (::shmctl(shmid_SingleRun, IPC_STAT, &info) != 0) {
    std::fprintf(m_log, "Running in Function MemShare::isFirstRun:: %s\n", std::strerror(errno));
    std::fflush(m_log);
    m_exitStatus = 1;
    return Result::Failed;
  }
  return info.shm_nattch > 1 ? Result::Running : Result::Alone;
}

}  // namespace qeb::pullout
