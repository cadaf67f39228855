/*
 * Checks how status messages become view handlers. Route maps a message's type and command to a
 * Handler, with kNone for codes the view ignores. StatusDispatch gets a poster that queues work
 * and a runner that performs a handler; OnMessage stores the buffer value at once but only posts
 * the handler, and only for a play instance. Close makes already-posted work do nothing. The last
 * test sends real notifications from another thread through the notification center.
 */
#include "app/view/status_dispatch.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

namespace qeb::view {
namespace {

// Builds a message from a type, a command and an optional integer payload, such as a buffer
// percentage.
QEBSendMag Msg(int type, int cmd, int value = 0) {
  QEBSendMag m;
  m.Set_CmdType(type);
  m.Set_Cmd(cmd);
  m.Set_IntValue(value);
  return m;
}

// Type 2 takes commands 1 to 6 only, type 6 means instance exit whatever the command, and type 7
// is shown for commands 1 and 5; anything outside gives kNone.
TEST(StatusRoute, TableOfTheView) {
  const struct {
    int type, cmd;
    Handler h;
  } cases[] = {
      {2, 1, Handler::kConnecting},     {2, 2, Handler::kBuffering},
      {2, 3, Handler::kStop},           {2, 4, Handler::kLaunchPlayer},
      {2, 5, Handler::kReLaunchPlayer}, {2, 6, Handler::kReCheck},
      {2, 0, Handler::kNone},           {2, 7, Handler::kNone},
      {6, 0, Handler::kInstanceExit},   {6, 99, Handler::kInstanceExit},
      {7, 1, Handler::kAdContinueLoad}, {7, 5, Handler::kAdDisplayInStream},
      {7, 0, Handler::kNone},           {7, 6, Handler::kNone},
      {0, 1, Handler::kNone},           {3, 1, Handler::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(Route(c.type, c.cmd), c.h) << c.type << "/" << c.cmd;
}

// The poster only appends to a queue and the runner only records, so a test can see what was
// queued before anything runs.
struct Fixture {
  std::deque<std::function<void()>> queue;
  std::vector<Handler> ran;
  StatusDispatch d{[this](std::function<void()> f) { queue.push_back(std::move(f)); },
                   [this](Handler h) { ran.push_back(h); }};
  // Runs queued work first in, first out, including anything queued while draining.
  void Drain() {
    while (!queue.empty()) {
      auto f = std::move(queue.front());
      queue.pop_front();
      f();
    }
  }
};

TEST(StatusDispatch, AlwaysQueuedNeverInline) {
  Fixture f;
  f.d.SetPlayInstance(true);
  f.d.OnMessage(Msg(2, 1));
  f.d.OnMessage(Msg(2, 2, 37));
  // The buffer percentage is stored on the posting thread, before the
  // handler runs.
  EXPECT_EQ(f.d.Buffer(), 37);
  EXPECT_TRUE(f.ran.empty());
  EXPECT_EQ(f.queue.size(), 2u);
  f.Drain();
  EXPECT_EQ(f.ran, (std::vector<Handler>{Handler::kConnecting, Handler::kBuffering}));
}

// Before SetPlayInstance a message neither queues nor stores the buffer value, so Buffer stays 0;
// after it, unknown codes still queue nothing.
TEST(StatusDispatch, PassiveViewsAndUnknownCodesQueueNothing) {
  Fixture f;
  f.d.OnMessage(Msg(2, 4));
  f.d.OnMessage(Msg(2, 2, 50));
  EXPECT_TRUE(f.queue.empty());
  EXPECT_EQ(f.d.Buffer(), 0);
  f.d.SetPlayInstance(true);
  f.d.OnMessage(Msg(2, 9));
  f.d.OnMessage(Msg(5, 1));
  EXPECT_TRUE(f.queue.empty());
}

// Closures posted before Close still run on Drain but call nothing.
TEST(StatusDispatch, HandlersQueuedBeforeCloseDoNotRun) {
  Fixture f;
  f.d.SetPlayInstance(true);
  f.d.OnMessage(Msg(2, 4));
  f.d.Close();
  f.Drain();
  EXPECT_TRUE(f.ran.empty());
}

// Posting happens on another thread, so the poster guards the shared vector with a mutex; join
// makes the posts finish before the queue is read or run. Nothing has run until the queued
// closures are called on this thread.
TEST(StatusDispatch, NotificationsFromAnotherThreadReachTheQueue) {
  std::mutex m;
  std::vector<std::function<void()>> queued;
  std::vector<Handler> ran;
  StatusDispatch d(
      [&](std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(m);
        queued.push_back(std::move(fn));
      },
      [&](Handler h) { ran.push_back(h); });
  d.SetPlayInstance(true);
  auto token = qeb::NotificationCenter::Default().AddObserver(
      kQEBRecvMSG, [&](const qeb::Notification& n) {
        if (const QEBSendMag* msg = QEBMessageOf(n)) d.OnMessage(*msg);
      });
  std::thread poster([] {
    QEBNotification(NOTIFY_TYPE_STREAM, STREAM_CMD_BUFFERING, 12);
    QEBNotification(NOTIFY_TYPE_STREAM, STREAM_CMD_LAUNCH_PLAYER, 0);
  });
  poster.join();
  qeb::NotificationCenter::Default().RemoveObserver(token);
  EXPECT_TRUE(ran.empty());
  for (auto& fn : queued) fn();
  EXPECT_EQ(ran, (std::vector<Handler>{Handler::kBuffering, Handler::kLaunchPlayer}));
  EXPECT_EQ(d.Buffer(), 12);
}

}  // namespace
}  // namespace qeb::view
