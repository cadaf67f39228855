#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/view/serial_worker.h"
#include "app/view/startup_gate.h"

namespace qeb::view {
namespace {

TEST(SerialWorker, RunsJobsInPostOrderOffTheCallersThreadAndDrains) {
  SerialWorker worker;
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The first job waits: the caller's Post must not wait with it.
  worker.Post([&, released] {
    released.wait();
    std::lock_guard<std::mutex> l(m);
    order.push_back(0);
    threads.push_back(std::this_thread::get_id());
  });
  for (int i = 1; i < 5; ++i) {
    worker.Post([&, i] {
      std::lock_guard<std::mutex> l(m);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      // A job may post the next step; it runs after everything queued.
      if (i == 2) worker.Post([&] { order.push_back(99); });
    });
  }
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_TRUE(order.empty());  // all still queued behind the first
  }
  release.set_value();
  worker.Drain();
  worker.Drain();  // the step job 2 posted came after the first Drain began
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
  for (const auto& t : threads) EXPECT_NE(t, std::this_thread::get_id());
}

TEST(SerialWorker, EndAndDestructionRunWhatIsQueuedAndEndTheThread) {
  std::atomic<int> ran{0};
  std::atomic<int> threadsAlive{0};
  auto job = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ran;
  };
  {
    SerialWorker worker;
    // A thread-local object tells when the worker's thread has ended.
    struct Alive {
      std::atomic<int>& n;
      explicit Alive(std::atomic<int>& c) : n(c) { ++n; }
      ~Alive() { --n; }
    };
    auto mark = [&] { thread_local Alive alive(threadsAlive); };
    worker.Post(mark);
    for (int i = 0; i < 20; ++i) worker.Post(job);
    worker.End();
    EXPECT_EQ(ran.load(), 20);
    EXPECT_EQ(threadsAlive.load(), 0);  // its thread is gone
    // A later job starts a thread again; destruction runs it too.
    worker.Post(mark);
    for (int i = 0; i < 5; ++i) worker.Post(job);
  }
  EXPECT_EQ(ran.load(), 25);
  EXPECT_EQ(threadsAlive.load(), 0);
}

// Jobs that post the next step while End waits for the queue: the same
// thread runs them all, in order, and End returns only after the last.
TEST(SerialWorker, JobsPostedWhileEndRunsRunOnTheOneThreadBeforeEndReturns) {
  constexpr int kSteps = 6;
  for (int run = 0; run < 3; ++run) {
    SerialWorker worker;
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::atomic<bool> ending{false};
    std::atomic<bool> endReturned{false};
    std::atomic<int> ranBeforeEndReturned{0};
    std::function<void(int)> step = [&](int i) {
      if (i == 0) {
        // Let End begin waiting before the chain starts posting.
        while (!ending) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      {
        std::lock_guard<std::mutex> l(m);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      }
      if (!endReturned) ++ranBeforeEndReturned;
      if (i + 1 < kSteps) {
        worker.Post([&, i] { step(i + 1); });
        worker.Post([&, i] { step(100 + i); });  // a second job behind it
      }
    };
    worker.Post([&] { step(0); });
    ending = true;
    worker.End();
    endReturned = true;
    // Anything still running on a second thread would show up here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> l(m);
    // Breadth first: step i's two posts queue behind what was posted before.
    std::vector<int> want = {0, 1, 100};
    for (int i = 2; i < kSteps; ++i) want.insert(want.end(), {i, 100 + i - 1});
    EXPECT_EQ(order, want) << "run " << run;
    EXPECT_EQ(ranBeforeEndReturned.load(), static_cast<int>(want.size())) << "run " << run;
    ASSERT_FALSE(threads.empty());
    for (const auto& t : threads) EXPECT_EQ(t, threads.front()) << "run " << run;
  }
}

// The page's calls during a start-up, as kept by the gate: "P<x>" a Play,
// "S" a Stop, other texts other kept calls (SignIn and the like).
struct GateRun {
  StartupGate gate;
  std::vector<std::string> ran;
  void Page(const std::string& call) {
    if (call == "S") {
      gate.Stop();
      return;
    }
    const bool play = call[0] == 'P';
    if (gate.Now([this, call] { ran.push_back(call); }, play)) ran.push_back(call + " at once");
  }
};

TEST(StartupGate, CallsDuringTheStartUpAreCarriedOutInOrderOnceAfterSuccess) {
  const struct {
    const char* name;
    std::vector<std::string> calls;  // during start-up
    bool ok;                         // start-up result
    std::vector<std::string> carried;
  } cases[] = {
      {"nothing", {}, true, {}},
      {"one play", {"P7"}, true, {"P7"}},
      {"the last play counts", {"P7", "P8"}, true, {"P8"}},
      {"a stop forgets the play", {"P7", "S"}, true, {}},
      {"a play after a stop", {"P7", "S", "P9"}, true, {"P9"}},
      {"other calls keep their order", {"in", "P7", "out", "P8"}, true, {"in", "out", "P8"}},
      {"a stop keeps other calls", {"in", "P7", "S"}, true, {"in"}},
      {"start-up failed", {"in", "P7"}, false, {}},
  };
  for (const auto& c : cases) {
    GateRun r;
    r.gate.Begin();
    for (const auto& call : c.calls) r.Page(call);
    EXPECT_TRUE(r.ran.empty()) << c.name;
    for (auto& call : r.gate.Finish(c.ok)) call();
    EXPECT_EQ(r.ran, c.carried) << c.name;
    EXPECT_EQ(r.gate.state(), c.ok ? StartupGate::State::kUp : StartupGate::State::kFailed) << c.name;
    // Afterwards calls run at once and nothing is handed back a second time.
    r.ran.clear();
    r.Page("P9");
    EXPECT_EQ(r.ran, std::vector<std::string>{"P9 at once"}) << c.name;
    EXPECT_TRUE(r.gate.Finish(true).empty()) << c.name;
  }
}

TEST(StartupGate, AViewThatNeverStartsRunsItsCallsAtOnce) {
  GateRun r;  // passive view: no start-up
  r.Page("P7");
  r.Page("in");
  EXPECT_EQ(r.ran, (std::vector<std::string>{"P7 at once", "in at once"}));
  EXPECT_TRUE(r.gate.Finish(true).empty());
  EXPECT_EQ(r.gate.state(), StartupGate::State::kNotStarted);
}

}  // namespace
}  // namespace qeb::view
