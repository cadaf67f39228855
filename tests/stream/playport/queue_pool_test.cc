/*
 * Tests two pieces of the play-port layer. The first is CQueue, a bounded FIFO that takes
 * ownership of unique_ptr elements and stops handing them out once closed. The second is
 * CThreadPool, which reuses idle workers and adds threads only when all are busy. Counted's shared
 * alive counter shows whether the queue frees the elements it still holds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "stream/playport/data_queue.h"
#include "stream/playport/thread_pool.h"

namespace {

struct Counted {
  // Counts live instances across all tests, so leaks or double frees show up as a wrong total.
  static std::atomic<int> alive;
  int value;
  explicit Counted(int v) : value(v) { ++alive; }
  ~Counted() { --alive; }
};
std::atomic<int> Counted::alive{0};

}  // namespace

TEST(PlayPortQueue, BoundedFifoWithOwnership) {
  {
    CQueue<Counted> q(3);
    for (int i = 0; i < 3; ++i) {
      auto e = std::make_unique<Counted>(i);
      ASSERT_EQ(q.TryEnQueue(e), CQUEUE_OK);
      EXPECT_EQ(e, nullptr);
    }
    auto extra = std::make_unique<Counted>(99);
    EXPECT_EQ(q.TryEnQueue(extra), CQUEUE_FULL);  // full: at once, caller keeps it
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(q.Count(), 3u);
    EXPECT_EQ(q.DeQueue()->value, 0);
    // Capacity is 3: after one DeQueue the single free slot is the ring's first position, so this
    // enqueue wraps, and the order becomes 1, 2, 99.
    ASSERT_EQ(q.TryEnQueue(extra), CQUEUE_OK);  // wraps around the ring
    for (int want : {1, 2, 99}) EXPECT_EQ(q.DeQueue()->value, want);
    EXPECT_EQ(q.Count(), 0u);
    auto a = std::make_unique<Counted>(5);
    q.TryEnQueue(a);
    q.Close();
    EXPECT_EQ(q.DeQueue(), nullptr);  // closed: nothing more even with elements left
    // Only a, still held by the closed queue, is alive; each dequeued element died with its
    // temporary.
    EXPECT_EQ(Counted::alive, 1);
  }
  EXPECT_EQ(Counted::alive, 0);  // the destructor freed what was left
}

TEST(PlayPortQueue, CloseWakesWaitingReader) {
  CQueue<Counted> q(2);
  std::atomic<bool> gotNull{false};
  std::thread reader([&] { gotNull = q.DeQueue() == nullptr; });
  // Gives the reader time to block inside DeQueue on the empty queue, so Close has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  q.Close();
  reader.join();
  EXPECT_TRUE(gotNull);
}

namespace {

std::atomic<int> g_runs{0};
int CountTask(CThreadNode*) {
  ++g_runs;
  return 0;
}

std::atomic<bool> g_release{false};
int BlockingTask(CThreadNode* node) {
  while (!g_release && !node->StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ++g_runs;
  return 0;
}

int LongTask(CThreadNode* node) {
  while (!node->StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Argument returns the pointer given to AddTask, here &noticed.
  static_cast<std::atomic<bool>*>(node->Argument())->store(true);
  return 0;
}

template <typename F>
bool WaitFor(F f) {
  // Polls up to 1000 times at 5 ms, about 5 s, then checks once more so the result matches the
  // final state.
  for (int i = 0; i < 1000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return f();
}

}  // namespace

TEST(PlayPortThreadPool, ReusesIdleWorkerAndRetiresSurplus) {
  g_runs = 0;
  g_release = false;
  CThreadPool pool(5000, 1);
  EXPECT_EQ(pool.ThreadCount(), 1u);
  ASSERT_EQ(pool.AddTask(nullptr, CountTask), THREAD_POOL_OK);
  ASSERT_TRUE(WaitFor([] { return g_runs == 1; }));
  ASSERT_TRUE(WaitFor([&] { return pool.ThreadCount() == 1; }));
  // The idle worker is reused: no new thread.
  ASSERT_EQ(pool.AddTask(nullptr, CountTask), THREAD_POOL_OK);
  ASSERT_TRUE(WaitFor([] { return g_runs == 2; }));
  EXPECT_EQ(pool.ThreadCount(), 1u);

  // All busy: new threads are made.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pool.AddTask(nullptr, BlockingTask), THREAD_POOL_OK);
  // The first blocking task takes the one idle worker; the other two each need a new thread: 1 + 2
  // = 3.
  EXPECT_EQ(pool.ThreadCount(), 3u);
  g_release = true;
  ASSERT_TRUE(WaitFor([] { return g_runs == 5; }));
  // Lets the workers go back to idle after their last increment of g_runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The next task reuses one idle worker and joins the rest above the minimum.
  ASSERT_EQ(pool.AddTask(nullptr, CountTask), THREAD_POOL_OK);
  EXPECT_EQ(pool.ThreadCount(), 1u);
  ASSERT_TRUE(WaitFor([] { return g_runs == 6; }));
}

TEST(PlayPortThreadPool, DeleteWaitsForLongTaskToNoticeStop) {
  std::atomic<bool> noticed{false};
  {
    CThreadPool pool(10000, 0);
    EXPECT_EQ(pool.ThreadCount(), 0u);
    ASSERT_EQ(pool.AddTask(&noticed, LongTask), THREAD_POOL_OK);
    // Lets LongTask start, so leaving the scope must request a stop and wait for the task to see
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_TRUE(noticed);
}
