/*
 * Keeps receivers in registration order and passes each event only to those whose ValidateEvent
 * accepts its id; DoCommand goes to every receiver.
 */
#include "service/channel/channel_event.h"

#include <algorithm>

int CEventDeliverer::AddEventListener(IEventReceiver* receiver) {
  if (receiver == nullptr) return -1;
  // Skipping a receiver already listed means no receiver hears the same event twice.
  if (std::find(m_receivers.begin(), m_receivers.end(), receiver) == m_receivers.end()) {
    m_receivers.push_back(receiver);
  }
  return 0;
}

int CEventDeliverer::DeliverEvent(unsigned id, unsigned param, void* data) {
  for (IEventReceiver* r : m_receivers) {
    if (r->ValidateEvent(id)) r->EventListen(id, param, data);
  }
  return 0;
}

int CEventDeliverer::DoCommand() {
  for (IEventReceiver* r : m_receivers) r->DoCommand();
  return 0;
}
