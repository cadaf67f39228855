/*
 * Number-only events are recorded as the last event and answered with 0; both pointer forms are
 * refused with -1, and the name is stored as given.
 */
#include "ads/download/event_listener.h"

int CEventListener::EventListen(unsigned event, unsigned a, unsigned b) {
  m_nLastEvent = event;
  m_nLastParam1 = a;
  m_nLastParam2 = b;
  return 0;
}

int CEventListener::EventListen(unsigned, void*, unsigned) { return -1; }

int CEventListener::EventListen(unsigned, unsigned, void*) { return -1; }

std::string CEventListener::GetListenerName() { return m_strListenerName; }

int CEventListener::SetListenerName(const std::string& name) {
  m_strListenerName = name;
  return 0;
}
