// The command thread: receives the commander's records from the helper's
// System V message queue, one at a time, and hands each to the main thread.
// After every message the queue is removed and made again, which is how the
// commander knows to open it anew for every command. A queue that another
// user made under the key is never used: the helper refuses to run.
//
// Threads: Start and Stop on the main thread; the loop on a thread of its
// own. `post` and `fatal` are called on the command thread: `post` must only
// queue the record for the main thread, `fatal` must end the program (or, in
// tests, record the status).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "pullout/pullout_record.h"

namespace qeb::pullout {

class CommandReceiver {
 public:
  using Post = std::function<void(const PullOutRecord&)>;
  using Fatal = std::function<void(int status)>;

  // The queue's key is ftok(keyPath, keyId): "/" and 50 for the commander.
  CommandReceiver(std::string keyPath, int keyId, Post post, Fatal fatal,
                  std::FILE* log = stderr);
  ~CommandReceiver();
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;

  void Start();
  // Ends the thread: it may be waiting in the queue, so the queue is
  // removed until the thread has noticed. Returns when the thread is gone.
  void Stop();

 private:
  void RecQEBCommand();
  void Finish();

  const std::string m_keyPath;
  const int m_keyId;
  const Post m_post;
  const Fatal m_fatal;
  std::FILE* const m_log;

  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_id{-1};  // the command thread's newest queue
  std::mutex m_mutex;            // guards m_done
  std::condition_variable m_doneCv;
  bool m_done = false;
};

}  // namespace qeb::pullout
