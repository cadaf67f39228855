/*
 * Owns the download manager and the three updaters, creating them in Initialize and tearing them
 * down in UnInitialize. StartUpdating launches a thread that calls each updater's Update in turn
 * under one mutex. EventListen routes each finished download, under that same mutex, to the
 * updater for its file type. StopUpdating runs before the updaters are deleted, and UnInitialize
 * and the destructor both call it first.
 */
#include "ads/files/file_manager.h"

#include <chrono>

CFileManager::~CFileManager() { UnInitialize(); }

int CFileManager::Initialize(IEventListener* listener, const char* country, _ServiceInfo** adServers,
                             _ServiceInfo** downServers, const char* dataFolder, const char*, CAppInfo* appInfo) {
  // A second Initialize is refused until UnInitialize has cleared every slot.
  if (m_pDownMgr || m_pChannelUpdater || m_pTemplateUpdater || m_pAdUpdater) return -1;
  m_pDownMgr = std::make_unique<CDownManager>();
  // When the download manager fails, the loop below creates no updater and the failure path tears
  // everything down.
  bool ok = m_pDownMgr->Initialize(this) == 0;
  struct Step {
    std::unique_ptr<CFileUpdater>* slot;
    int kind;
    _ServiceInfo** servers;
  };
  const Step steps[] = {{&m_pChannelUpdater, 0, downServers},
                        {&m_pTemplateUpdater, 2, adServers},
                        {&m_pAdUpdater, 1, adServers}};
  for (const Step& s : steps) {
    if (!ok) break;
    s.slot->reset(CFileUpdaterFactory::CreateFileUpdater(s.kind));
    // A null from the factory counts as a failure, the same as a failed Initialize.
    ok = *s.slot && (*s.slot)->Initialize(listener, country, s.servers, m_pDownMgr.get(), dataFolder, appInfo) == 0;
  }
  if (!ok) {
    UnInitialize();
    return -1;
  }
  m_nRunning = 0;
  return 0;
}

int CFileManager::StartUpdating() {
  if (m_thread.joinable() || m_nRunning) return -1;
  if (!m_pDownMgr || m_pDownMgr->StartDown() != 0) return -1;
  // Clears the stop flag left by an earlier StopUpdating, which would otherwise make every request
  // answer empty.
  for (auto* u : {m_pChannelUpdater.get(), m_pTemplateUpdater.get(), m_pAdUpdater.get()}) {
    if (u != nullptr) u->ClearStop();
  }
  m_nCycles = 0;
  m_nRunning = 1;
  try {
    m_thread = std::thread(&CFileManager::UpdatingProc, this);
  } catch (...) {
    m_nRunning = 0;
    return -1;
  }
  return 0;
}

int CFileManager::StopUpdating() {
  if (m_thread.joinable()) {
    // The flag goes down before the updaters are stopped, so the thread leaves after the Update it
    // is in returns instead of starting the next one.
    m_nRunning = 0;
    for (auto* u : {m_pChannelUpdater.get(), m_pTemplateUpdater.get(), m_pAdUpdater.get()}) {
      if (u != nullptr) u->StopUpdating();
    }
    m_thread.join();
  }
  if (m_pDownMgr) m_pDownMgr->StopDown();
  return 0;
}

int CFileManager::UnInitialize() {
  StopUpdating();
  // The download manager goes first: its queued tasks free their records,
  // and no event can reach an updater after this.
  m_pDownMgr.reset();
  m_pChannelUpdater.reset();  // saves its index
  m_pTemplateUpdater.reset();
  m_pAdUpdater.reset();
  return 0;
}

int CFileManager::EventListen(unsigned, unsigned, unsigned) { return -1; }

int CFileManager::EventListen(unsigned event, void* data, unsigned status) {
  if (data == nullptr || !m_pChannelUpdater || !m_pTemplateUpdater || !m_pAdUpdater) return -1;
  // The lock waits while an updating cycle holds it, so a download event never runs during an
  // Update.
  std::lock_guard<std::mutex> lock(m_mutex);
  const TaskID& id = *static_cast<TaskID*>(data);
  switch (id.nFileType) {
    case 1:
    case 2:
    case 4:
      m_pChannelUpdater->EventListen(event, data, status);
      break;
    case 3:
      m_pAdUpdater->EventListen(event, data, status);
      break;
    case 5:
      m_pTemplateUpdater->EventListen(event, data, status);
      break;
    default:
      break;  // unknown type: dropped, its record is not touched
  }
  return 0;
}

void CFileManager::UpdatingProc() {
  while (m_nRunning) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pChannelUpdater->Update();
      if (!m_nRunning) return;
      m_pAdUpdater->Update();
      if (!m_nRunning) return;
      m_pTemplateUpdater->Update();
      if (!m_nRunning) return;
    }
    ++m_nCycles;
    // Ten slices of 500 microseconds, 5 milliseconds in all, separate the cycles, and each slice
    // checks the flag so a stop is not delayed.
    for (int i = 0; i < 10; ++i) {
      if (!m_nRunning) return;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
}
