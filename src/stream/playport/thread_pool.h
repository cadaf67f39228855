// Worker threads for the play port: the server's working thread and the
// per-client serving threads. An idle worker is reused first; workers above
// the pool's minimum are joined at the next AddTask.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// AddTask and NewThread results.
enum CThreadPoolResult : int {
  THREAD_POOL_OK = 0,
  THREAD_POOL_NO_NODE = -1,
  THREAD_POOL_NO_THREAD = -2,
  THREAD_POOL_NO_WORKER = -3,
};

class CThreadNode;
using ThreadTask = int (*)(CThreadNode* node);

class CThreadNode {
 public:
  explicit CThreadNode(std::uint32_t idleTime);
  ~CThreadNode();  // joins the thread
  CThreadNode(const CThreadNode&) = delete;
  CThreadNode& operator=(const CThreadNode&) = delete;

  // What a task reads from its node.
  void* Argument() const { return m_arg; }
  bool StopRequested() const { return m_bStop.load(); }
  std::uint32_t IdleTime() const { return m_idleTime; }

 private:
  friend class CThreadPool;
  void Wake();

  std::atomic<bool> m_bStop{false};
  std::atomic<std::uint32_t> m_busy{0};
  std::atomic<std::uint32_t> m_hasTask{0};
  std::uint32_t m_idleTime;
  void* m_arg = nullptr;
  ThreadTask m_func = nullptr;
  std::uint32_t m_wakeCount = 0;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::thread m_thread;
};

class CThreadPool {
 public:
  CThreadPool(std::uint32_t idleTime, std::uint8_t minimum);
  ~CThreadPool();  // stops and joins every worker
  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;

  // THREAD_POOL_OK, or THREAD_POOL_NO_WORKER when no thread could be added.
  int AddTask(void* argument, ThreadTask function);
  std::size_t ThreadCount();

 private:
  // THREAD_POOL_OK; THREAD_POOL_NO_NODE when no node could be made;
  // THREAD_POOL_NO_THREAD when its thread cannot start.
  int NewThread(CThreadNode** out);
  static int DoTask(CThreadNode* node);
  static void Retire(CThreadNode* node);

  std::uint8_t m_minimum;
  std::uint32_t m_idleTime;
  std::mutex m_mutex;
  std::list<std::unique_ptr<CThreadNode>> m_nodes;
};
