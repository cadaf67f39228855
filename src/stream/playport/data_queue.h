// The bounded queue that carries a client's stream pieces from the engine
// thread to the client's serving thread, and the piece itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

// TryEnQueue results.
enum CQueueResult : int {
  CQUEUE_OK = 0,
  CQUEUE_FULL = -1,
};

// One queued piece of stream. The live form of WriteClient fills data,
// length and time only.
struct CDataQueueNode {
  std::unique_ptr<std::uint8_t[]> data;
  std::uint32_t length = 0;
  bool isHeader = false;
  std::uint32_t streamId = 0;
  std::uint64_t time = 0;  // ms
  std::uint32_t blockNumber = 0;
  std::uint32_t blockDuration = 0;
};

// A ring of at most `capacity` owned elements. The engine inserts without
// ever waiting; the reader may wait for an element unless the queue is
// closed.
template <typename T>
class CQueue {
 public:
  explicit CQueue(std::uint32_t capacity)
      : m_ring(std::make_unique<std::unique_ptr<T>[]>(capacity)), m_capacity(capacity) {}
  CQueue(const CQueue&) = delete;
  CQueue& operator=(const CQueue&) = delete;

  // 0 and the queue owns *element (moved out), or -1 when full and the
  // caller keeps it.
  int TryEnQueue(std::unique_ptr<T>& element) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count == m_capacity) return CQUEUE_FULL;
    m_ring[m_writePos] = std::move(element);
    m_writePos = m_writePos + 1 == m_capacity ? 0 : m_writePos + 1;
    ++m_count;
    m_notEmpty.notify_one();
    return CQUEUE_OK;
  }

  // The oldest element, or null once the queue is closed (even when
  // elements remain; the destructor frees them).
  std::unique_ptr<T> DeQueue() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bClosed) return nullptr;
    m_notEmpty.wait(lock, [this] { return m_count != 0 || m_bClosed; });
    if (m_bClosed) {
      m_notFull.notify_all();
      return nullptr;
    }
    std::unique_ptr<T> e = std::move(m_ring[m_readPos]);
    m_readPos = m_readPos + 1 == m_capacity ? 0 : m_readPos + 1;
    --m_count;
    m_notFull.notify_one();
    return e;
  }

  // Readers get nothing more; waiting readers wake up.
  void Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bClosed = true;
    m_notEmpty.notify_all();
  }

  std::uint32_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }
  std::uint32_t Capacity() const { return m_capacity; }

 private:
  std::unique_ptr<std::unique_ptr<T>[]> m_ring;
  const std::uint32_t m_capacity;
  std::uint32_t m_count = 0;
  std::uint32_t m_writePos = 0;
  std::uint32_t m_readPos = 0;
  bool m_bClosed = false;
  std::mutex m_mutex;
  std::condition_variable m_notFull;
  std::condition_variable m_notEmpty;
};
