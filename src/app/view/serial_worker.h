// One background thread that runs jobs one after another, in the order
// they were posted. The player view hands it everything that may wait on
// the network or on other threads (the stream bridge's and the hub's
// start-up and shutdown, the start-ad request, the joins of a stop), so
// the page's main thread never waits; a job hands its result back with
// the view's main-thread post. One worker per process keeps the order of
// the process-wide services: a later view's start-up runs after an
// earlier view's shutdown.
//
// Threads: Post from any thread (also from a job, also while End runs);
// Drain and End from any thread but a job; the thread starts with the
// first job, and there is never more than one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qeb::view {

class SerialWorker {
 public:
  SerialWorker() = default;
  // Runs every queued job, then ends the thread.
  ~SerialWorker() { End(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void Post(std::function<void()> job);
  // Returns once every job posted before the call has run.
  void Drain();
  // Runs what is queued, including what jobs post meanwhile, then ends
  // the thread (a later Post starts a new one). Not from a job.
  void End();

 private:
  void Loop();

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_jobs;
  std::uint64_t m_posted = 0;  // jobs posted so far
  std::uint64_t m_done = 0;    // jobs run so far
  bool m_quit = false;     // End waits: the loop ends once the queue is empty
  bool m_running = false;  // a loop runs on m_thread (set by Post, cleared by the loop)
  std::thread m_thread;
};

}  // namespace qeb::view
