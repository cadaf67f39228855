// Keeps the files the service publishes current: owns the download manager
// and the three updaters (channel files, ad templates, advertisements),
// runs the updating thread that lets each updater ask its servers in turn,
// and routes every finished download back to the updater that queued it.
//
// Threads: the owner's thread creates, starts, stops and deletes; the
// updating thread runs the updaters' Update; the download thread calls
// EventListen. Lock order: the file manager's mutex (held for a whole
// updating cycle and for every routed download event), then the download
// manager's, then the store's process-wide lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "ads/download/down_manager.h"
#include "ads/download/event_listener.h"
#include "ads/files/file_updater.h"
#include "service/app_info.h"
#include "service/locator/service_info.h"

class CFileManager : public CEventListener {
 public:
  CFileManager() = default;
  ~CFileManager() override;
  CFileManager(const CFileManager&) = delete;
  CFileManager& operator=(const CFileManager&) = delete;

  // The channel-file updater asks the "Down Service" list, the two ad
  // updaters the "AD Service" list. `unused` is not read.
  int Initialize(IEventListener* listener, const char* country, _ServiceInfo** adServers, _ServiceInfo** downServers,
                 const char* dataFolder, const char* unused, CAppInfo* appInfo);
  int StartUpdating();
  int StopUpdating();
  int UnInitialize();

  // A number cannot carry the task's pointer: download events come only in
  // the pointer form.
  int EventListen(unsigned event, unsigned a, unsigned b) override;
  int EventListen(unsigned event, void* data, unsigned status) override;
  using CEventListener::EventListen;

  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }

  CDownManager* GetDownManager() { return m_pDownMgr.get(); }
  CFileUpdater* GetChannelFileUpdater() { return m_pChannelUpdater.get(); }
  CFileUpdater* GetAdTemplateUpdater() { return m_pTemplateUpdater.get(); }
  CFileUpdater* GetAdFileUpdater() { return m_pAdUpdater.get(); }
  // Updating cycles completed since StartUpdating (for the tool).
  unsigned long CycleCount() const { return m_nCycles.load(); }

 private:
  void UpdatingProc();

  std::unique_ptr<CDownManager> m_pDownMgr;
  std::unique_ptr<CFileUpdater> m_pChannelUpdater;
  std::unique_ptr<CFileUpdater> m_pTemplateUpdater;
  std::unique_ptr<CFileUpdater> m_pAdUpdater;
  std::atomic<int> m_nRunning{0};
  std::thread m_thread;
  std::mutex m_mutex;
  std::atomic<unsigned long> m_nCycles{0};
};
