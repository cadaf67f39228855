// CQueue: the ad server's hand-over ring between its threads (the HTTP
// facade's connection threads, the request, response and ping workers).
//
// A fixed ring of record pointers with one mutex and one condition
// variable. The queue owns what it holds: records still inside when it is
// cleared or destroyed are deleted here. Any thread may call EnQueue,
// DeQueue and Clear.
#pragma once

#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qeb::ads {

template <typename T>
class CQueue {
 public:
  explicit CQueue(std::uint32_t capacity) : m_ring(new T*[capacity > 0 ? capacity : 1]()), m_capacity(capacity > 0 ? capacity : 1) {}

  ~CQueue() {
    std::lock_guard<std::mutex> lock(m_lock);
    DeleteHeld();
  }

  CQueue(const CQueue&) = delete;
  CQueue& operator=(const CQueue&) = delete;

  // Stores the record and wakes one waiter. False when the queue is closed
  // or full: the record was not taken and stays the caller's to free (a
  // full ring must not overwrite a record that is still waiting).
  bool EnQueue(T* record) {
    if (m_closed) return false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_closed || m_count == m_capacity) return false;
      m_ring[m_write] = record;
      m_write = (m_write + 1) % m_capacity;
      ++m_count;
    }
    m_arrival.notify_one();
    return true;
  }

  // One record, or null: at once when closed, otherwise after at most one
  // wait that brought nothing (callers loop and re-check their own flag).
  T* DeQueue() {
    if (m_closed) return nullptr;
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_count == 0 && !m_closed) m_arrival.wait(lock);
    if (m_count == 0 || m_closed) return nullptr;
    T* record = m_ring[m_read];
    m_ring[m_read] = nullptr;
    m_read = (m_read + 1) % m_capacity;
    --m_count;
    return record;
  }

  // Closes the queue for good: deletes what it holds and wakes every waiter.
  void Clear() {
    m_closed = true;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      DeleteHeld();
    }
    m_arrival.notify_all();
  }

  std::uint32_t Count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_count;
  }
  std::uint32_t WritePosition() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_write;
  }
  bool Closed() const { return m_closed; }

 private:
  // Caller holds m_lock.
  void DeleteHeld() {
    for (std::uint32_t i = 0; i < m_count; ++i) {
      std::uint32_t at = (m_read + i) % m_capacity;
      delete m_ring[at];
      m_ring[at] = nullptr;
    }
    m_count = 0;
    m_read = m_write;
  }

  // Under m_lock: the ring, count and positions.
  std::unique_ptr<T*[]> m_ring;
  const std::uint32_t m_capacity;
  std::uint32_t m_count = 0;
  std::uint32_t m_write = 0;
  std::uint32_t m_read = 0;
  // Set once by Clear; read without the lock for the early returns.
  std::atomic<bool> m_closed{false};
  mutable std::mutex m_lock;
  std::condition_variable m_arrival;
};

}  // namespace qeb::ads
