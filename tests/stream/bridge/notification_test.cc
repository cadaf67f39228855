#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "stream/bridge/notification_center.h"
#include "stream/bridge/status_notification.h"

namespace {

using qeb::Notification;
using qeb::NotificationCenter;

struct Seen {
  int type, cmd, value;
  std::thread::id thread;
};

TEST(StatusNotification, DeliveredSynchronouslyWithTheMessage) {
  auto& center = NotificationCenter::Default();
  std::vector<Seen> seen;
  auto token = center.AddObserver(kQEBRecvMSG, [&](const Notification& n) {
    const QEBSendMag* m = QEBMessageOf(n);
    ASSERT_NE(m, nullptr);
    seen.push_back({m->Get_CmdType(), m->Get_Cmd(), m->Get_IntValue(), std::this_thread::get_id()});
  });
  int other = 0;
  auto otherToken = center.AddObserver("SomethingElse", [&](const Notification&) { ++other; });

  QEBNotification(NOTIFY_TYPE_STREAM, STREAM_CMD_BUFFERING, 42);
  QEBNotification(NOTIFY_TYPE_STREAM, STREAM_CMD_STOP, -7);
  QEBNotification(NOTIFY_TYPE_STREAM, 9, 0);  // unknown codes are delivered too
  QEBNotification(NOTIFY_TYPE_AD, AD_CMD_DISPLAY_INSTREAM, 0);
  // Delivered before each call returned, on this thread.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].type, 2);
  EXPECT_EQ(seen[0].cmd, 2);
  EXPECT_EQ(seen[0].value, 42);
  EXPECT_EQ(seen[1].cmd, 3);
  EXPECT_EQ(seen[1].value, -7);
  EXPECT_EQ(seen[2].cmd, 9);
  EXPECT_EQ(seen[3].type, 7);
  EXPECT_EQ(seen[3].cmd, 5);
  for (const auto& s : seen) EXPECT_EQ(s.thread, std::this_thread::get_id());
  EXPECT_EQ(other, 0);

  // From another thread: delivered on that thread.
  std::thread t([] { QEBNotification(NOTIFY_TYPE_INSTANCE_EXIT, 0, 0); });
  auto tid = t.get_id();
  t.join();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].type, 6);
  EXPECT_EQ(seen[4].thread, tid);

  center.RemoveObserver(token);
  center.RemoveObserver(otherToken);
  center.RemoveObserver(token);  // twice: ignored
  QEBNotification(NOTIFY_TYPE_STREAM, STREAM_CMD_CONNECTING, 0);
  EXPECT_EQ(seen.size(), 5u);
}

TEST(StatusNotification, CodesAndMessageDefaults) {
  EXPECT_EQ(NOTIFY_TYPE_STREAM, 2);
  EXPECT_EQ(NOTIFY_TYPE_INSTANCE_EXIT, 6);
  EXPECT_EQ(NOTIFY_TYPE_AD, 7);
  const int stream[] = {STREAM_CMD_CONNECTING, STREAM_CMD_BUFFERING, STREAM_CMD_STOP,
                        STREAM_CMD_LAUNCH_PLAYER, STREAM_CMD_RELAUNCH_PLAYER,
                        STREAM_CMD_RECHECK_CHANNEL};
  const int ad[] = {AD_CMD_CONTINUE_LOAD, AD_CMD_FINISH_LOAD, AD_CMD_CLOSE_VOLUME,
                    AD_CMD_LOAD_INSTREAM, AD_CMD_DISPLAY_INSTREAM};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(stream[i], i + 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ad[i], i + 1);
  QEBSendMag m;
  EXPECT_EQ(m.Get_CmdType(), 0);
  EXPECT_EQ(m.Get_Cmd(), 0);
  EXPECT_EQ(m.Get_IntValue(), 0);

  Notification bare;
  bare.name = kQEBRecvMSG;
  EXPECT_EQ(QEBMessageOf(bare), nullptr);
  bare.userInfo[kSendMsgKey] = 5;  // wrong type
  EXPECT_EQ(QEBMessageOf(bare), nullptr);
}

TEST(NotificationCenter, PostingWithoutObserversDoesNothing) {
  NotificationCenter center;
  Notification n;
  n.name = "Nobody";
  n.userInfo["big"] = std::vector<char>(1 << 16);
  center.Post(n);  // ASan's leak check covers "leaks nothing"
  EXPECT_EQ(center.ObserverCount(), 0u);
  QEBNotification(NOTIFY_TYPE_STREAM, STREAM_CMD_CONNECTING, 0);
}

TEST(NotificationCenter, ObserversMayChangeTheListWhileCalled) {
  NotificationCenter center;
  std::vector<int> order;
  qeb::ObserverToken second = 0;
  qeb::ObserverToken first = center.AddObserver("n", [&](const Notification&) {
    order.push_back(1);
    // Removing itself and the next one from inside a call: no wait, no
    // further calls to the removed ones.
    center.RemoveObserver(first);
    center.RemoveObserver(second);
    center.AddObserver("n", [&](const Notification&) { order.push_back(3); });
  });
  second = center.AddObserver("n", [&](const Notification&) { order.push_back(2); });
  center.Post({"n", {}});
  EXPECT_EQ(order, (std::vector<int>{1}));
  center.Post({"n", {}});
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

// Removal on one thread while another posts: once RemoveObserver returns
// the observer's state may be destroyed, so the callback must never run
// afterwards nor still be running.
//
// The rounds go on until the observers have really been called: on a busy
// machine the poster thread may not run at all during a fixed number of
// rounds, and such a run would prove nothing. The bound on the rounds only
// turns a centre that never delivers into a failure instead of a hang.
TEST(NotificationCenter, RemovalDuringPostFromAnotherThread) {
  constexpr int kRounds = 2000;
  constexpr long kCalls = 200;
  constexpr int kMaxRounds = 2'000'000;
  NotificationCenter center;
  std::atomic<bool> stop{false};
  std::atomic<long> posts{0};
  std::thread poster([&] {
    while (!stop.load()) {
      center.Post({"tick", {}});
      posts.fetch_add(1);
    }
  });

  struct Observer {
    std::atomic<int> alive{1};
    std::atomic<int> calls{0};
  };
  std::atomic<long> totalCalls{0};
  for (int round = 0; round < kRounds || (totalCalls.load() < kCalls && round < kMaxRounds); ++round) {
    auto obs = std::make_unique<Observer>();
    Observer* raw = obs.get();
    auto token = center.AddObserver("tick", [raw, &totalCalls](const Notification&) {
      EXPECT_EQ(raw->alive.load(), 1);
      raw->calls.fetch_add(1);
      totalCalls.fetch_add(1);
      if (raw->calls.load() % 7 == 0) std::this_thread::yield();
      EXPECT_EQ(raw->alive.load(), 1);
    });
    if (round % 3 == 0) std::this_thread::yield();
    center.RemoveObserver(token);
    raw->alive.store(0);
    obs.reset();  // ASan flags any later use
  }
  stop.store(true);
  poster.join();
  EXPECT_GT(posts.load(), 0);
  EXPECT_GE(totalCalls.load(), kCalls);  // observers were really called meanwhile
  EXPECT_EQ(center.ObserverCount(), 0u);
}

}  // namespace
