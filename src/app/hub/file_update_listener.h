// The hub's side of the file manager's events: the channel-file updater
// reports ready, changed and removed channel files, and channels without a
// file; the player keeps no use for them, so every event is received and
// dropped. Lists handed with an event belong to the listener and are freed
// here.
//
// Threads: the file manager's updating and download threads call in.
#pragma once

#include "ads/download/event_listener.h"

class CFileUpdateEventListener : public CEventListener {
 public:
  CFileUpdateEventListener() = default;
  ~CFileUpdateEventListener() override = default;

  // Does nothing (the triple is not recorded); 0.
  int EventListen(unsigned event, unsigned a, unsigned b) override;
  // Frees the list an update event hands over; 0.
  int EventListen(unsigned event, unsigned a, void* data) override;
  using CEventListener::EventListen;

 protected:
  int m_nEnabled = 0;  // set by InitDownloadFileMgr; nothing reads it
};
