// Listener interface through which the download manager, the file manager
// and the file updaters report what happened (a download finished, a set of
// files changed).
//
// Which thread calls a listener depends on the caller: the download manager
// calls on its download thread, the updaters on the updating thread or the
// download thread. A pointer handed with an event is either a heap list
// that the listener owns from then on (the event number tells), or a record
// of the caller valid only during the call.
#pragma once

#include <cstdint>
#include <string>

class IEventListener {
 public:
  virtual int EventListen(unsigned event, unsigned a, unsigned b) = 0;
  virtual int EventListen(unsigned event, void* data, unsigned b) = 0;
  virtual int EventListen(unsigned event, unsigned a, void* data) = 0;
  virtual std::string GetListenerName() = 0;
  virtual int SetListenerName(const std::string& name) = 0;
  virtual ~IEventListener() {}
};

// Plain base: remembers the last number-only event, refuses the pointer
// forms. Derived listeners override what they handle.
class CEventListener : public IEventListener {
 public:
  CEventListener() = default;
  ~CEventListener() override = default;

  int EventListen(unsigned event, unsigned a, unsigned b) override;
  int EventListen(unsigned event, void* data, unsigned b) override;
  int EventListen(unsigned event, unsigned a, void* data) override;
  std::string GetListenerName() override;
  int SetListenerName(const std::string& name) override;

  std::uint32_t LastEvent() const { return m_nLastEvent; }
  std::uint32_t LastParam1() const { return m_nLastParam1; }
  std::uint32_t LastParam2() const { return m_nLastParam2; }

 protected:
  std::string m_strListenerName;
  std::uint32_t m_nLastEvent = 0;
  std::uint32_t m_nLastParam1 = 0;
  std::uint32_t m_nLastParam2 = 0;
};
