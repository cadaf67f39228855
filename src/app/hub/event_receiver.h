// Channel-event receivers of the hub.
//
// CEventReceiver keeps the set of event ids a receiver wants; the channel
// manager's deliverer asks it before every event. CChannelEventReceiver
// collects the channel manager's events and hands each batch to the
// callback the player view gave the hub.
//
// Threads: EventListen and DoCommand run on whichever thread delivers: the
// channel manager's refresh thread, and the main thread when a subscription
// refresh raises show-status events there. Both may deliver at once, so the
// queue is under `m_queueMutex`; DoCommand swaps the queued batch out under
// that lock and calls the callback outside it, so a thread that raises an
// event during a hand-over never waits for the callback. Hand-overs run one
// at a time under `m_handOverMutex` (recursive, so a callback that raises
// events itself does not lock up), which keeps batches in the order they
// were taken. The callback runs on the delivering thread and must not touch
// views.
//
// Register the accepted ids (AddEventIntoList) and set the callback and
// context before the receiver is handed to the channel manager: the id list
// is read without a lock afterwards.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "service/channel/channel_event.h"

class CEventReceiver : public IEventReceiver {
 public:
  CEventReceiver() = default;
  ~CEventReceiver() override;
  CEventReceiver(const CEventReceiver&) = delete;
  CEventReceiver& operator=(const CEventReceiver&) = delete;

  int EventListen(unsigned id, unsigned param, void* data) override;
  // True when the id was registered (the enabled flag is not consulted).
  bool ValidateEvent(unsigned id) override;
  int DoCommand() override = 0;

  // Appends an id unless it is already there; 0.
  int AddEventIntoList(unsigned id);

 protected:
  std::vector<std::uint32_t> m_eventIds;  // in registration order, each once
  int m_bEnabled = 1;                     // nothing clears it
};

// One queued event: the id, its parameter and the payload the receiver
// keeps for it (see CChannelEventReceiver::EventListen).
struct ChannelUpdateMsg {
  std::uint32_t id = 0;
  std::uint32_t param = 0;
  void* data = nullptr;
};

// What the callback's list pointer points to.
using ChannelUpdateList = std::list<ChannelUpdateMsg>;

// The view's callback: (0, 0, the batch as a ChannelUpdateList*, context).
// The batch and every payload in it are valid only during the call.
using ChannelEventCallback = void (*)(unsigned, unsigned, void* list, void* context);

class CChannelEventReceiver : public CEventReceiver {
 public:
  CChannelEventReceiver() = default;
  // Frees the copies still queued; group payloads stay the manager's.
  ~CChannelEventReceiver() override;

  void SetCallback(ChannelEventCallback callback, void* context);

  // Ids outside 0x1020..0x1061, and ids inside it that are not channel
  // events, are dropped (0). Group events (0x1020..0x1025) are queued with
  // the delivered pointer and handed over at once, since a deleted group's
  // node dies right after its event. Channel events (0x1030..0x1034,
  // 0x1042, 0x1061) are queued with a copy of the channel record (its
  // password left out); live events (0x1050..0x1052) with a copy of the
  // 6-byte live record; a null data pointer queues a null payload.
  int EventListen(unsigned id, unsigned param, void* data) override;

  // 1 when disabled; -1 without a callback (the queue is kept); 0 when the
  // queue was empty; otherwise the callback gets the whole batch, after
  // which the record copies are freed, and 0.
  int DoCommand() override;

  // Entries waiting for the next hand-over (for tests and diagnostics).
  std::size_t QueuedCount();

 private:
  static void FreePayloads(ChannelUpdateList& batch);

  std::recursive_mutex m_handOverMutex;  // one hand-over at a time
  std::mutex m_queueMutex;               // guards the three fields below
  ChannelEventCallback m_callback = nullptr;
  void* m_context = nullptr;
  ChannelUpdateList m_queue;
};
