// The hub's channel-event receiver: which events it keeps, what it copies,
// when it hands a batch over, and its queue under two delivering threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/hub/event_receiver.h"
#include "service/channel/channel_records.h"

namespace {

// What one callback call saw, one short text per entry: "1030 p=7 id=7 pw=",
// "1050 p=3 live=3/5/1", "1025 p=0 -".
struct Seen {
  std::mutex mutex;
  std::vector<std::vector<std::string>> batches;
  std::vector<const void*> payloads;  // addresses handed over
};

std::string Describe(const ChannelUpdateMsg& m) {
  char head[48];
  std::snprintf(head, sizeof head, "%x p=%u ", m.id, m.param);
  std::string out = head;
  if (m.data == nullptr) return out + "-";
  if (m.id >= 0x1050 && m.id <= 0x1052) {
    auto* live = static_cast<const _DYNAMIC_CHANNEL_INFO*>(m.data);
    return out + "live=" + std::to_string(live->id) + "/" + std::to_string(live->qc) + "/" +
           std::to_string(live->status);
  }
  if (m.id >= 0x1020 && m.id <= 0x1025) return out + "node";
  auto* ch = static_cast<const _CHANNEL_ITEM*>(m.data);
  return out + "id=" + std::to_string(ch->id) + " name=" + ch->name + " pw=" + ch->pw;
}

void Record(unsigned a, unsigned b, void* list, void* context) {
  auto* seen = static_cast<Seen*>(context);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> lock(seen->mutex);
  for (const ChannelUpdateMsg& m : *static_cast<ChannelUpdateList*>(list)) {
    lines.push_back(Describe(m));
    seen->payloads.push_back(m.data);
  }
  seen->batches.push_back(lines);
}

// The ids the hub registers, in its order.
void RegisterHubIds(CChannelEventReceiver& r) {
  for (unsigned id : {0x1050u, 0x1051u, 0x1052u, 0x1030u, 0x1031u, 0x1032u, 0x1033u, 0x1034u, 0x1020u, 0x1021u,
                      0x1022u, 0x1023u, 0x1024u, 0x1025u, 0x1042u, 0x1061u}) {
    r.AddEventIntoList(id);
  }
}

_CHANNEL_ITEM Channel(unsigned id, const char* name, const char* pw = "") {
  _CHANNEL_ITEM c;
  c.id = id;
  c.num = id + 100;
  c.name = name;
  c.desc = "about " + std::string(name);
  c.pl = "en";
  c.pw = pw;
  return c;
}

TEST(EventReceiver, ValidateEventAnswersRegisteredIdsOnce) {
  CChannelEventReceiver r;
  EXPECT_FALSE(r.ValidateEvent(0x1030));
  EXPECT_EQ(r.AddEventIntoList(0x1030), 0);
  EXPECT_EQ(r.AddEventIntoList(0x1030), 0);
  EXPECT_EQ(r.AddEventIntoList(0x1061), 0);
  EXPECT_TRUE(r.ValidateEvent(0x1030));
  EXPECT_TRUE(r.ValidateEvent(0x1061));
  EXPECT_FALSE(r.ValidateEvent(0x1031));

  // Through a deliverer: an id registered twice still arrives once, and a
  // refused id never reaches EventListen.
  Seen seen;
  r.SetCallback(Record, &seen);
  CEventDeliverer d;
  d.AddEventListener(&r);
  _CHANNEL_ITEM a = Channel(7, "A");
  d.DeliverEvent(0x1030, 7, &a);
  d.DeliverEvent(0x1031, 7, &a);
  d.DoCommand();
  ASSERT_EQ(seen.batches.size(), 1u);
  EXPECT_EQ(seen.batches[0], (std::vector<std::string>{"1030 p=7 id=7 name=A pw="}));
}

TEST(EventReceiver, WhichIdsAreQueuedAndWhatTheyCarry) {
  CChannelEventReceiver r;
  Seen seen;
  r.SetCallback(Record, &seen);
  _CHANNEL_ITEM a = Channel(7, "A", "secret");
  _DYNAMIC_CHANNEL_INFO live{3, 5, 1};

  // Outside the range, and the gaps inside it: nothing queued.
  for (unsigned id : {0x101Fu, 0x1026u, 0x1035u, 0x1041u, 0x1043u, 0x1053u, 0x1060u, 0x1062u}) {
    EXPECT_EQ(r.EventListen(id, 1, &a), 0) << std::hex << id;
  }
  EXPECT_EQ(r.QueuedCount(), 0u);

  EXPECT_EQ(r.EventListen(0x1030, 7, &a), 0);
  EXPECT_EQ(r.EventListen(0x1052, 512 + 64, &live), 0);
  EXPECT_EQ(r.EventListen(0x1042, 0, &a), 0);
  EXPECT_EQ(r.EventListen(0x1051, 3, nullptr), 0);
  EXPECT_EQ(r.QueuedCount(), 4u);
  EXPECT_TRUE(seen.batches.empty());  // channel and live events wait

  // What the raiser had may change or die once the call is over.
  a.name = "changed";
  live.qc = 99;

  EXPECT_EQ(r.DoCommand(), 0);
  ASSERT_EQ(seen.batches.size(), 1u);
  EXPECT_EQ(seen.batches[0], (std::vector<std::string>{"1030 p=7 id=7 name=A pw=", "1052 p=576 live=3/5/1",
                                                       "1042 p=0 id=7 name=A pw=", "1051 p=3 -"}));
  EXPECT_NE(seen.payloads[0], static_cast<const void*>(&a));
  EXPECT_NE(seen.payloads[1], static_cast<const void*>(&live));
  EXPECT_EQ(r.QueuedCount(), 0u);
  EXPECT_EQ(r.DoCommand(), 0);  // empty queue: no call
  EXPECT_EQ(seen.batches.size(), 1u);
}

TEST(EventReceiver, GroupEventHandsOverTheQueueAtOnce) {
  CChannelEventReceiver r;
  Seen seen;
  r.SetCallback(Record, &seen);
  _CHANNEL_ITEM a = Channel(7, "A");
  int node = 0;  // stands for the manager's group node, handed on untouched

  r.EventListen(0x1033, 18, &a);
  r.EventListen(0x1021, 0xFFFFFFFFu, &node);
  ASSERT_EQ(seen.batches.size(), 1u);
  EXPECT_EQ(seen.batches[0], (std::vector<std::string>{"1033 p=18 id=7 name=A pw=", "1021 p=4294967295 node"}));
  EXPECT_EQ(seen.payloads[1], static_cast<const void*>(&node));

  // List replaced carries no data: queued with a null payload, handed over.
  r.EventListen(0x1025, 0, nullptr);
  ASSERT_EQ(seen.batches.size(), 2u);
  EXPECT_EQ(seen.batches[1], (std::vector<std::string>{"1025 p=0 -"}));
}

TEST(EventReceiver, ListReadyAloneMakesTheNextCommandCall) {
  CChannelEventReceiver r;
  Seen seen;
  r.SetCallback(Record, &seen);
  EXPECT_EQ(r.EventListen(0x1061, 0, nullptr), 0);
  EXPECT_TRUE(seen.batches.empty());
  EXPECT_EQ(r.DoCommand(), 0);
  ASSERT_EQ(seen.batches.size(), 1u);
  EXPECT_EQ(seen.batches[0], (std::vector<std::string>{"1061 p=0 -"}));
}

TEST(EventReceiver, WithoutCallbackEntriesWaitAndAreFreedWithTheReceiver) {
  _CHANNEL_ITEM a = Channel(7, "A");
  _DYNAMIC_CHANNEL_INFO live{3, 5, 1};
  int node = 0;
  {
    CChannelEventReceiver r;
    r.EventListen(0x1030, 7, &a);
    r.EventListen(0x1050, 3, &live);
    r.EventListen(0x1020, 0, &node);  // its immediate hand-over finds no callback
    EXPECT_EQ(r.DoCommand(), -1);
    EXPECT_EQ(r.DoCommand(), -1);
    EXPECT_EQ(r.QueuedCount(), 3u);

    // A callback given later gets everything that waited.
    Seen seen;
    r.SetCallback(Record, &seen);
    r.EventListen(0x1061, 0, nullptr);
    EXPECT_EQ(r.DoCommand(), 0);
    ASSERT_EQ(seen.batches.size(), 1u);
    EXPECT_EQ(seen.batches[0].size(), 4u);

    // Left queued at destruction: freed then (the leak checker would say).
    r.SetCallback(nullptr, nullptr);
    r.EventListen(0x1032, 4, &a);
    r.EventListen(0x1051, 3, &live);
  }
  EXPECT_EQ(a.name, "A");  // the originals are never touched
}

// The refresh thread raising channel and live events while the main
// thread raises show-status events and calls DoCommand: every event is
// handed over exactly once, in its thread's order, and each copy is freed
// (the sanitizers check the rest).
TEST(EventReceiver, TwoDeliveringThreadsHandEveryEventOverOnce) {
  CChannelEventReceiver r;
  RegisterHubIds(r);
  struct Tally {
    std::mutex mutex;
    std::vector<unsigned> refreshParams, mainParams;
    std::atomic<int> calls{0};
  } tally;
  r.SetCallback(
      [](unsigned, unsigned, void* list, void* context) {
        auto* t = static_cast<Tally*>(context);
        t->calls++;
        std::lock_guard<std::mutex> lock(t->mutex);
        for (const ChannelUpdateMsg& m : *static_cast<ChannelUpdateList*>(list)) {
          if (m.id == 0x1042) {
            t->mainParams.push_back(static_cast<const _CHANNEL_ITEM*>(m.data)->id);
          } else if (m.id == 0x1052) {
            t->refreshParams.push_back(m.param);
            EXPECT_EQ(static_cast<const _DYNAMIC_CHANNEL_INFO*>(m.data)->id, m.param);
          } else {
            t->refreshParams.push_back(m.param);
          }
        }
      },
      &tally);
  CEventDeliverer deliverer;
  deliverer.AddEventListener(&r);

  constexpr unsigned kEvents = 4000;
  std::thread refresh([&] {
    for (unsigned i = 1; i <= kEvents; ++i) {
      if (i % 2 == 0) {
        _DYNAMIC_CHANNEL_INFO live{i, 1, 1};
        deliverer.DeliverEvent(0x1052, i, &live);
      } else {
        _CHANNEL_ITEM c = Channel(i, "R");
        deliverer.DeliverEvent(0x1032, i, &c);
      }
      if (i % 7 == 0) deliverer.DoCommand();
      if (i % 500 == 0) deliverer.DeliverEvent(0x1025, 0, nullptr);
    }
    deliverer.DoCommand();
  });
  for (unsigned i = 1; i <= kEvents / 4; ++i) {
    _CHANNEL_ITEM c = Channel(i, "M");
    deliverer.DeliverEvent(0x1042, 0, &c);
    if (i % 3 == 0) r.DoCommand();
  }
  refresh.join();
  r.DoCommand();

  EXPECT_EQ(r.QueuedCount(), 0u);
  std::vector<unsigned> expectRefresh;
  for (unsigned i = 1; i <= kEvents; ++i) {
    expectRefresh.push_back(i);
    if (i % 500 == 0) expectRefresh.push_back(0);  // the list-replaced events
  }
  // Batches from the two threads may interleave, but each thread's events
  // keep their order: DoCommand takes whole batches and the refresh thread
  // is the only one that raises these.
  EXPECT_EQ(tally.refreshParams, expectRefresh);
  std::vector<unsigned> expectMain;
  for (unsigned i = 1; i <= kEvents / 4; ++i) expectMain.push_back(i);
  EXPECT_EQ(tally.mainParams, expectMain);
  EXPECT_GT(tally.calls.load(), 0);
}

}  // namespace
