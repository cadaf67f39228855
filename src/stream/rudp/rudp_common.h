// Small pieces shared by the reliable-UDP transport and the peer sockets
// built on it: the mutex helpers and one piece of a gathered send.
#pragma once

#include <pthread.h>

#include <cstdint>

typedef pthread_mutex_t psmutex_t;

// Plain POSIX mutex with default attributes. Each returns the pthread
// result (0 on success).
int psmutex_init(psmutex_t* m);
int psmutex_lock(psmutex_t* m);
int psmutex_unlock(psmutex_t* m);
int psmutex_uninit(psmutex_t* m);

// Holds a psmutex for one scope.
class PsMutexGuard {
 public:
  explicit PsMutexGuard(psmutex_t* m) : m_(m) { psmutex_lock(m_); }
  ~PsMutexGuard() { psmutex_unlock(m_); }
  PsMutexGuard(const PsMutexGuard&) = delete;
  PsMutexGuard& operator=(const PsMutexGuard&) = delete;

 private:
  psmutex_t* m_;
};

// One piece of a datagram or message gathered from several buffers.
struct ENetPlusBuffer {
  void* data = nullptr;
  std::uint32_t dataLength = 0;
};
