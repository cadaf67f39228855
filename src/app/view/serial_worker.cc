#include "app/view/serial_worker.h"

#include <utility>

namespace qeb::view {

// The thread handle stays in place until the loop has ended: a job that
// posts while End waits then finds the running loop, which takes the job
// in turn, instead of a second thread running it beside the first.
void SerialWorker::End() {
  std::thread ending;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_quit = true;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return !m_running; });
    ending = std::move(m_thread);
    m_quit = false;
  }
  if (ending.joinable()) ending.join();
}

void SerialWorker::Post(std::function<void()> job) {
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    ++m_posted;
    if (!m_running) {
      // No loop, or one that has just decided to end (a Post racing End
      // from another thread): it is past its last job, so the new loop
      // follows it, never runs beside it.
      ended = std::move(m_thread);
      m_running = true;
      m_thread = std::thread([this] { Loop(); });
    }
  }
  m_cv.notify_all();
  if (ended.joinable()) ended.join();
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
    if (m_jobs.empty()) {  // quit once nothing is left
      m_running = false;
      m_cv.notify_all();
      return;
    }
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
