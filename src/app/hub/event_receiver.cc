#include "app/hub/event_receiver.h"

#include <algorithm>
#include <utility>

#include "service/channel/channel_records.h"

namespace {

bool IsGroupEvent(unsigned id) { return id >= CHANNEL_EVENT_GROUP_ADDED && id <= CHANNEL_EVENT_LIST_REPLACED; }

bool IsChannelEvent(unsigned id) {
  return (id >= CHANNEL_EVENT_CHANNEL_ADDED && id <= CHANNEL_EVENT_CHANNEL_UNGROUPED) ||
         id == CHANNEL_EVENT_SHOW_STATUS || id == CHANNEL_EVENT_LIST_READY;
}

bool IsLiveEvent(unsigned id) { return id >= CHANNEL_EVENT_LIVE_ADDED && id <= CHANNEL_EVENT_LIVE_CHANGED; }

}  // namespace

CEventReceiver::~CEventReceiver() { m_eventIds.clear(); }

int CEventReceiver::EventListen(unsigned, unsigned, void*) { return 0; }

bool CEventReceiver::ValidateEvent(unsigned id) {
  return std::find(m_eventIds.begin(), m_eventIds.end(), id) != m_eventIds.end();
}

int CEventReceiver::AddEventIntoList(unsigned id) {
  if (!ValidateEvent(id)) m_eventIds.push_back(id);
  return 0;
}

CChannelEventReceiver::~CChannelEventReceiver() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  m_callback = nullptr;
  m_context = nullptr;
  FreePayloads(m_queue);
}

void CChannelEventReceiver::SetCallback(ChannelEventCallback callback, void* context) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  m_callback = callback;
  m_context = context;
}

int CChannelEventReceiver::EventListen(unsigned id, unsigned param, void* data) {
  if (m_bEnabled == 0) return 1;
  if (id < CHANNEL_EVENT_GROUP_ADDED || id > CHANNEL_EVENT_LIST_READY) return 0;

  ChannelUpdateMsg msg{id, param, nullptr};
  if (IsGroupEvent(id)) {
    msg.data = data;  // the manager's node: valid only now, so hand over at once
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_queue.push_back(msg);
    }
    DoCommand();
    return 0;
  }
  if (IsChannelEvent(id)) {
    // Records handed with an event stay the manager's (a deleted one dies
    // right after the call): the batch carries copies.
    if (data != nullptr) {
      auto* copy = new _CHANNEL_ITEM(*static_cast<const _CHANNEL_ITEM*>(data));
      copy->pw.clear();
      msg.data = copy;
    }
  } else if (IsLiveEvent(id)) {
    // The live record lives on the raiser's stack.
    if (data != nullptr) msg.data = new _DYNAMIC_CHANNEL_INFO(*static_cast<const _DYNAMIC_CHANNEL_INFO*>(data));
  } else {
    return 0;
  }
  std::lock_guard<std::mutex> lock(m_queueMutex);
  m_queue.push_back(msg);
  return 0;
}

int CChannelEventReceiver::DoCommand() {
  if (m_bEnabled == 0) return 1;
  std::lock_guard<std::recursive_mutex> handOver(m_handOverMutex);
  ChannelUpdateList batch;
  ChannelEventCallback callback = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_callback == nullptr) return -1;
    if (m_queue.empty()) return 0;
    batch.swap(m_queue);
    callback = m_callback;
    context = m_context;
  }
  // Outside the queue lock: the other delivering thread may queue
  // meanwhile, and its events go into the next batch.
  callback(0, 0, &batch, context);
  FreePayloads(batch);
  return 0;
}

std::size_t CChannelEventReceiver::QueuedCount() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  return m_queue.size();
}

void CChannelEventReceiver::FreePayloads(ChannelUpdateList& batch) {
  for (ChannelUpdateMsg& m : batch) {
    if (IsChannelEvent(m.id)) {
      delete static_cast<_CHANNEL_ITEM*>(m.data);
    } else if (IsLiveEvent(m.id)) {
      delete static_cast<_DYNAMIC_CHANNEL_INFO*>(m.data);
    }
    // Group payloads are the manager's nodes.
    m.data = nullptr;
  }
  batch.clear();
}
