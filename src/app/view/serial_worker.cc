#include "app/view/serial_worker.h"

#include <utility>

namespace qeb::view {

void SerialWorker::End() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
    ending = std::move(m_thread);
  }
  m_cv.notify_all();
  if (ending.joinable()) ending.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_quit = false;
}

void SerialWorker::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    ++m_posted;
    if (!m_thread.joinable()) m_thread = std::thread([this] { Loop(); });
  }
  m_cv.notify_all();
}

void SerialWorker::Drain() {
  std::unique_lock<std::mutex> lock(m_mutex);
  const std::uint64_t target = m_posted;
  m_cv.wait(lock, [&] { return m_done >= target; });
}

void SerialWorker::Loop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_cv.wait(lock, [&] { return m_quit || !m_jobs.empty(); });
    if (m_jobs.empty()) return;  // quit once nothing is left
    std::function<void()> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before it counts as done
    lock.lock();
    ++m_done;
    m_cv.notify_all();
  }
}

}  // namespace qeb::view
