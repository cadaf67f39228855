/*
 * Runs queued downloads one at a time on a single background thread, highest priority first, and
 * tells the listener when each one ends. The caller calls Initialize with a listener, then
 * StartDown, then hands over task and downloader pairs through AddTask. The queue, the current
 * pair and the cancel flag are shared between callers and the thread under m_mutex. CancelTask and
 * StopDown end a running download through EndDownload. The thread deletes each pair once its
 * download returns.
 */
#include "ads/download/down_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/diag.h"

// Nothing is freed unless both the free function and the record are set.
void FreeTaskRecord(const TaskID& id) {
  if (id.pfnFree != nullptr && id.pRecord != nullptr) id.pfnFree(id.pRecord);
}

// ------------------------------------------------------------- CDownloader

int CDownloader::Initialize(const char* url, const char* fileName, const char* userData) {
  if (url != nullptr) m_strUrl = url;
  if (fileName != nullptr) m_strFileName = fileName;
  if (userData != nullptr) m_strUserData = userData;
  return 0;
}

// Creates each missing folder level above fileName. For "a/b/c.txt" the folder is "a/b/" and it
// makes "a", then "a/b". A name ending in '/' is itself the folder. A name without '/' needs
// nothing. It returns false if a level exists as a non-folder or cannot be made.
bool MakeSureDirectoryPathExists(const std::string& fileName) {
  std::string folder;
  if (!fileName.empty() && fileName.back() == '/') {
    folder = fileName;
  } else {
    std::size_t slash = fileName.rfind('/');
    if (slash == std::string::npos) return true;  // the working folder
    folder = fileName.substr(0, slash + 1);
  }
  // Make each missing level in turn, from the top.
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    std::string part = folder.substr(0, at);
    if (part.empty() || part == "/") continue;
    struct stat st {};
    if (stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    // A level that appeared between stat and mkdir counts as made.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// --------------------------------------------------------- CHttpDownloader

int CHttpDownloader::BeginDownload() {
  m_status = DOWN_DOWNLOADING;
  // An EndDownload that came before this call leaves the download stopped without touching the
  // file.
  if (m_bEnded) {
    m_status = DOWN_STOPPED;
    return -1;
  }
  if (m_strFileName.empty() || !MakeSureDirectoryPathExists(m_strFileName)) {
    m_status = DOWN_FAILED;
    return -1;
  }
  // "wb+" truncates the file, so each retry from DownTask starts from an empty file.
  FILE* file = std::fopen(m_strFileName.c_str(), "wb+");
  if (file == nullptr) {
    m_status = DOWN_FAILED;
    return -1;
  }
  int rc = -1;
  long http = 0;
  if (m_http.Initialize(file, 512) == 0) {
    // An end asked for while the object was being set up would have been
    // cleared by Initialize: pass it on again.
    if (m_bEnded) m_http.StopTransfer();
    m_http.SetUserAgent(m_strUserData.c_str());
    m_http.SetMaxReceiveSpeed(kMaxReceiveSpeed);
    rc = m_http.DoGet(m_strUrl.c_str());
    http = m_http.GetResponseCode();
  }
  std::fclose(file);
  m_http.UnInitialize();
  // A DoGet result of -7, or an end request, is reported as stopped rather than failed, so
  // DownTask's retry loop ends.
  if (rc == -7 || m_bEnded) {
    m_status = DOWN_STOPPED;
    return -1;
  }
  // Both a zero result and a 2xx code are needed; a 404 with result 0 is a failure.
  if (rc == 0 && http >= 200 && http <= 299) {
    m_status = DOWN_DONE;
    return 0;
  }
  m_status = DOWN_FAILED;
  return -1;
}

int CHttpDownloader::EndDownload() {
  // The flag is set before StopTransfer so a BeginDownload still setting up sees it and stops
  // again after Initialize.
  m_bEnded = true;
  m_http.StopTransfer();
  return 0;
}

// --------------------------------------------------------------- CDownTask

int CDownTask::Initialize(TaskID id, int priority, int maxTry, void* userData) {
  m_id = id;
  m_nPriority = priority;
  m_nMaxTry = maxTry;
  m_pUserData = userData;
  return 0;
}

int CDownTask::UnInitialize() {
  m_nPriority = 0;
  m_nMaxTry = 0;
  m_pUserData = nullptr;
  return 0;
}

// ------------------------------------------------------------ CDownManager

CDownManager::~CDownManager() { UnInitialize(); }

int CDownManager::Initialize(IEventListener* listener) {
  // Refuses a null listener and any second call while a listener is set or the thread exists.
  if (listener == nullptr || m_pListener != nullptr || m_thread.joinable() || m_bRunning) return -1;
  m_pListener = listener;
  m_bRunning = false;
  return 0;
}

int CDownManager::StartDown() {
  if (m_thread.joinable() || m_bRunning) return -1;
  // Set before the thread starts so DownProc's loop is entered; cleared again if creating the
  // thread throws.
  m_bRunning = true;
  try {
    m_thread = std::thread(&CDownManager::DownProc, this);
  } catch (...) {
    m_bRunning = false;
    return -1;
  }
  qeb::diag::Out("created download thread!\n");
  return 0;
}

bool CDownManager::TaskPriorityProc(const Pair& a, const Pair& b) {
  return a.first->GetPriority() > b.first->GetPriority();
}

int CDownManager::AddTask(CDownTask* task, CDownloader* downloader) {
  if (task == nullptr || downloader == nullptr) return -1;
  std::lock_guard<std::mutex> lock(m_mutex);
  // On success the manager owns both objects and deletes them after running or on cancel; a
  // duplicate pair is refused and stays the caller's.
  for (const auto& p : m_queue) {
    if (p.first == task && p.second == downloader) return -1;
  }
  m_queue.emplace_back(task, downloader);
  // Equal priorities keep the order in which they were added.
  m_queue.sort(&CDownManager::TaskPriorityProc);  // std::list::sort is stable
  return 0;
}

int CDownManager::CancelTask(TaskID id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A running task is only signalled; DownProc deletes it when DownTask returns. Once already
  // cancelled, the search falls through to the queue.
  if (m_pCurTask != nullptr && m_pCurTask->GetTaskID() == id && !m_bCancelled) {
    m_bCancelled = true;
    m_pCurDownloader->EndDownload();
    return 0;
  }
  for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
    if (it->first->GetTaskID() == id) {
      FreeTaskRecord(it->first->GetTaskID());
      delete it->first;
      delete it->second;
      m_queue.erase(it);
      return 0;
    }
  }
  return -1;
}

// The running download is ended under the lock, but the join happens outside it, since DownProc
// needs the lock to finish.
int CDownManager::StopDown() {
  if (m_thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bRunning = false;
      if (m_pCurTask != nullptr && !m_bCancelled) {
        m_bCancelled = true;
        m_pCurDownloader->EndDownload();
      }
    }
    m_thread.join();
  }
  m_bRunning = false;
  return 0;
}

int CDownManager::UnInitialize() {
  StopDown();
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& p : m_queue) {
    FreeTaskRecord(p.first->GetTaskID());
    delete p.first;
    delete p.second;
  }
  m_queue.clear();
  m_pCurTask = nullptr;
  m_pCurDownloader = nullptr;
  m_bCancelled = false;
  return 0;
}

std::size_t CDownManager::QueuedCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

bool CDownManager::IsBusy() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pCurTask != nullptr || !m_queue.empty();
}

// The caller holds m_mutex. On an empty queue the current pointers stay null, as DownProc clears
// them after each run.
void CDownManager::PopTask() {
  if (m_queue.empty()) return;
  m_pCurTask = m_queue.front().first;
  m_pCurDownloader = m_queue.front().second;
  m_queue.pop_front();
  m_bCancelled = false;
}

void CDownManager::DownTask(CDownTask* task, CDownloader* downloader) {
  // A failed attempt retries, up to GetMaxTryNum times; a done or stopped download ends the loop.
  for (int i = 0; i < task->GetMaxTryNum(); ++i) {
    downloader->BeginDownload();
    CDownloader::DownStatus s = downloader->GetStatus();
    if (s == CDownloader::DOWN_DONE || s == CDownloader::DOWN_STOPPED) break;
  }
  TaskID id = task->GetTaskID();
  // The id is a local copy, valid only for the length of this call.
  m_pListener->EventListen(DOWNLOAD_EVENT_FINISHED, static_cast<void*>(&id),
                           static_cast<unsigned>(downloader->GetStatus()));
}

void CDownManager::DownProc() {
  // The lock is held only while picking and clearing a pair; the download runs unlocked so
  // CancelTask can reach it.
  std::unique_lock<std::mutex> lock(m_mutex);
  while (m_bRunning) {
    PopTask();
    CDownTask* task = m_pCurTask;
    CDownloader* downloader = m_pCurDownloader;
    lock.unlock();
    if (task != nullptr) {
      DownTask(task, downloader);
      lock.lock();
      delete task;
      delete downloader;
      m_pCurTask = nullptr;
      m_pCurDownloader = nullptr;
      m_bCancelled = false;
      continue;
    }
    // When idle, the thread checks m_bRunning ten times, 500 µs apart (5 ms in all), before
    // looking at the queue again.
    for (int i = 0; i < 10; ++i) {
      if (!m_bRunning) return;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    lock.lock();
  }
}
