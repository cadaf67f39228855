/*
 * Runs play-port tasks on reusable worker threads, each looping in DoTask on its own node. AddTask
 * gives a function and argument to an idle node, or to a new one, and wakes it; it then joins idle
 * workers until the pool is down to its minimum. Each node's wake counter, kept under its mutex,
 * stops a wake sent before the thread waits from being lost.
 */
#include "stream/playport/thread_pool.h"

#include <cassert>
#include <cstdio>
#include <new>
#include <system_error>

CThreadNode::CThreadNode(std::uint32_t idleTime) : m_idleTime(idleTime) {}

CThreadNode::~CThreadNode() {
  if (m_thread.joinable()) m_thread.join();
}

void CThreadNode::Wake() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_wakeCount;
  m_cond.notify_one();
}

CThreadPool::CThreadPool(std::uint32_t idleTime, std::uint8_t minimum)
    : m_minimum(minimum), m_idleTime(idleTime) {
  for (unsigned i = 0; i < minimum; ++i) {
    CThreadNode* node = nullptr;
    [[maybe_unused]] int r = NewThread(&node);
    assert(r == THREAD_POOL_OK);
    if (r == THREAD_POOL_OK) m_nodes.emplace_back(node);
  }
}

CThreadPool::~CThreadPool() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& node : m_nodes) Retire(node.get());
  m_nodes.clear();
}

void CThreadPool::Retire(CThreadNode* node) {
  // The stop flag is set before the wake, so the woken loop sees it and exits; join then waits for
  // any task still running.
  node->m_bStop = true;
  node->Wake();
  if (node->m_thread.joinable()) node->m_thread.join();
}

int CThreadPool::NewThread(CThreadNode** out) {
  assert(out != nullptr);
  CThreadNode* node = new (std::nothrow) CThreadNode(m_idleTime);
  if (node == nullptr) return THREAD_POOL_NO_NODE;
  try {
    node->m_thread = std::thread(DoTask, node);
  } catch (const std::system_error&) {
    delete node;
    return THREAD_POOL_NO_THREAD;
  }
  *out = node;
  return THREAD_POOL_OK;
}

int CThreadPool::DoTask(CThreadNode* node) {
  while (!node->m_bStop) {
    if (node->m_hasTask == 1 && node->m_func != nullptr) {
      node->m_busy = 1;
      node->m_func(node);
      // Cleared only after the task returns, so AddTask cannot give this node a second task while
      // it runs.
      node->m_hasTask = 0;
      node->m_busy = 0;
    }
    std::unique_lock<std::mutex> lock(node->m_mutex);
    // Because wakes are counted, a Wake that comes before this wait, such as the first task's,
    // still lets the loop go round once.
    node->m_cond.wait(lock, [node] { return node->m_wakeCount > 0; });
    --node->m_wakeCount;
  }
  return 0;
}

int CThreadPool::AddTask(void* argument, ThreadTask function) {
  std::lock_guard<std::mutex> lock(m_mutex);
  CThreadNode* chosen = nullptr;
  for (auto& node : m_nodes) {
    if (node->m_busy == 0 && node->m_hasTask == 0) {
      chosen = node.get();
      break;
    }
  }
  if (chosen == nullptr) {
    if (NewThread(&chosen) != THREAD_POOL_OK) return THREAD_POOL_NO_WORKER;
    m_nodes.emplace_back(chosen);
  }
  chosen->m_func = function;
  chosen->m_arg = argument;
  chosen->m_hasTask = 1;
  chosen->Wake();

  // Keep no idle workers above the minimum.
  for (auto it = m_nodes.begin(); it != m_nodes.end() && m_nodes.size() > m_minimum;) {
    CThreadNode* node = it->get();
    if (node->m_busy == 0 && node->m_hasTask == 0) {
      Retire(node);
      it = m_nodes.erase(it);
    } else {
      ++it;
    }
  }
  return THREAD_POOL_OK;
}

std::size_t CThreadPool::ThreadCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nodes.size();
}
