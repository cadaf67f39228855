// The ad server's hand-over ring: blocking, closing for good, ownership of
// held records, and a full ring that must not lose a waiting record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ads/adserver/ads_queue.h"

using qeb::ads::CQueue;
using namespace std::chrono_literals;

namespace {

// Counts live records, so the tests see who deleted what.
struct Rec {
  static inline std::atomic<int> live{0};
  int value;
  explicit Rec(int v) : value(v) { ++live; }
  ~Rec() { --live; }
};

TEST(AdsQueue, DeQueueWaitsForEnQueueOrClear) {
  CQueue<Rec> q(1024);
  std::atomic<Rec*> got{nullptr};
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    Rec* r = nullptr;
    while (r == nullptr) r = q.DeQueue();
    got = r;
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  ASSERT_TRUE(q.EnQueue(new Rec(7)));
  consumer.join();
  ASSERT_NE(got.load(), nullptr);
  EXPECT_EQ(got.load()->value, 7);
  delete got.load();

  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    Rec* r = q.DeQueue();
    EXPECT_EQ(r, nullptr);
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  q.Clear();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(AdsQueue, ClearDeletesHeldAndClosesForGood) {
  ASSERT_EQ(Rec::live.load(), 0);
  {
    CQueue<Rec> q(1024);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.EnQueue(new Rec(i)));
    Rec* first = q.DeQueue();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->value, 0);  // first in, first out
    delete first;
    EXPECT_EQ(Rec::live.load(), 4);
    q.Clear();
    EXPECT_EQ(Rec::live.load(), 0);
    // Closed: nothing is stored, the caller keeps (and frees) its record.
    auto* late = new Rec(9);
    EXPECT_FALSE(q.EnQueue(late));
    EXPECT_EQ(q.Count(), 0u);
    delete late;
    EXPECT_EQ(q.DeQueue(), nullptr);  // at once, no wait
  }
  EXPECT_EQ(Rec::live.load(), 0);
  {
    CQueue<Rec> q(4);
    q.EnQueue(new Rec(1));
    q.EnQueue(new Rec(2));
  }  // the destructor deletes what is still held
  EXPECT_EQ(Rec::live.load(), 0);
}

TEST(AdsQueue, FullRingRefusesInsteadOfOverwriting) {
  CQueue<Rec> q(1024);
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(q.EnQueue(new Rec(i)));
  EXPECT_EQ(q.WritePosition(), 0u);
  EXPECT_EQ(q.Count(), 1024u);
  auto* extra = new Rec(1024);
  EXPECT_FALSE(q.EnQueue(extra));
  delete extra;
  // Every record put in comes out, in order, none overwritten.
  for (int i = 0; i < 1024; ++i) {
    Rec* r = q.DeQueue();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->value, i);
    delete r;
  }
  // Wrapped positions keep working.
  ASSERT_TRUE(q.EnQueue(new Rec(5)));
  Rec* r = q.DeQueue();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->value, 5);
  delete r;
}

}  // namespace
