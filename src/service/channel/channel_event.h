// Numbered channel events and their delivery to receivers.
//
// Events are delivered synchronously on the thread that made the change
// (the refresh thread, or the caller of a subscription refresh). The
// receiver list is filled before the refresh thread starts and only read
// afterwards, so delivery takes no lock. Records and nodes handed with a
// *_DELETED event are destroyed as soon as the call returns.
#pragma once

#include <vector>

enum _eChannelEvent : unsigned {
  CHANNEL_EVENT_GROUP_ADDED = 0x1020,
  CHANNEL_EVENT_GROUP_DELETED = 0x1021,
  CHANNEL_EVENT_GROUP_RENAMED = 0x1022,
  CHANNEL_EVENT_GROUP_ATTACHED = 0x1023,
  CHANNEL_EVENT_GROUP_DETACHED = 0x1024,
  CHANNEL_EVENT_LIST_REPLACED = 0x1025,
  CHANNEL_EVENT_CHANNEL_ADDED = 0x1030,
  CHANNEL_EVENT_CHANNEL_DELETED = 0x1031,
  CHANNEL_EVENT_CHANNEL_CHANGED = 0x1032,
  CHANNEL_EVENT_CHANNEL_GROUPED = 0x1033,
  CHANNEL_EVENT_CHANNEL_UNGROUPED = 0x1034,
  CHANNEL_EVENT_SHOW_STATUS = 0x1042,
  CHANNEL_EVENT_LIVE_ADDED = 0x1050,
  CHANNEL_EVENT_LIVE_REMOVED = 0x1051,
  CHANNEL_EVENT_LIVE_CHANGED = 0x1052,
  CHANNEL_EVENT_LIST_READY = 0x1061,
};

class IEventDeliverer {
 public:
  virtual int DeliverEvent(unsigned id, unsigned param, void* data) = 0;
  virtual int DoCommand() = 0;
  virtual ~IEventDeliverer() = default;
};

class IEventReceiver {
 public:
  virtual int EventListen(unsigned id, unsigned param, void* data) = 0;
  virtual bool ValidateEvent(unsigned id) = 0;
  virtual int DoCommand() = 0;
  virtual ~IEventReceiver() = default;
};

// Hands each event to every receiver that wants it, in registration order.
// Does not own the receivers.
class CEventDeliverer : public IEventDeliverer {
 public:
  ~CEventDeliverer() override { m_receivers.clear(); }
  // -1 for null; 0 otherwise (a receiver already registered stays once).
  int AddEventListener(IEventReceiver* receiver);
  int DeliverEvent(unsigned id, unsigned param, void* data) override;
  int DoCommand() override;

 private:
  std::vector<IEventReceiver*> m_receivers;
};
