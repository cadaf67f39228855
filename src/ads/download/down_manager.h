// Download queue with one worker thread.
//
// The file updaters (on the file manager's updating thread) add and cancel
// tasks; the download thread takes the most urgent task, runs it with
// retries and reports the outcome to the listener (the file manager) as
// event 0xF0001. One download runs at a time for the whole plug-in, capped
// at 19200 bytes per second, so that file updates never compete with the
// live stream.
//
// Threads: the mutex guards the queue, the current pair and the two flags.
// It is not held during a download or during the event call, so the
// listener may add or cancel tasks from inside its handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "ads/download/event_listener.h"
#include "ads/store/ad_records.h"  // _tagDownloadInfo, the download part of every record
#include "base/http_object.h"

// Which item a task downloads: the file type (1 channel picture, 2 channel
// logo, 3 advertisement, 4 other channel file, 5 ad template) and the copy
// of the item's record made for this download (allocated with new). The
// record travels with the task: the listener of the task's event owns it;
// for a task that never runs the download manager frees it with pfnFree.
// A whole pointer is kept, so it survives on 64-bit systems.
struct TaskID {
  std::uint32_t nFileType = 0;
  void* pRecord = nullptr;
  void (*pfnFree)(void*) = nullptr;  // how to free pRecord; null: not freed

  bool operator==(const TaskID& other) const {
    return nFileType == other.nFileType && pRecord == other.pRecord;
  }
};

// Frees a task's record copy with its own deleter.
void FreeTaskRecord(const TaskID& id);

// The download event: data points to the task's TaskID (valid during the
// call), the third value is the final DownStatus.
constexpr unsigned DOWNLOAD_EVENT_FINISHED = 0xF0001;

class CDownloader {
 public:
  enum DownStatus { DOWN_DONE = 0, DOWN_DOWNLOADING = 1, DOWN_FAILED = 2, DOWN_STOPPED = 3, DOWN_IDLE = 4 };

  virtual ~CDownloader() = default;
  virtual int BeginDownload() = 0;
  virtual int EndDownload() = 0;

  // Stores each text that is given.
  int Initialize(const char* url, const char* fileName, const char* userData);
  std::string GetUrl() const { return m_strUrl; }
  std::string GetFilename() const { return m_strFileName; }
  std::string GetUserData() const { return m_strUserData; }
  DownStatus GetStatus() const { return m_status.load(); }
  void SetStatus(DownStatus status) { m_status = status; }

 protected:
  std::atomic<DownStatus> m_status{DOWN_IDLE};
  std::string m_strUrl;
  std::string m_strFileName;
  std::string m_strUserData;  // the HTTP user agent
};

// Fetches one URL into one local file by HTTP GET (http and https only).
class CHttpDownloader : public CDownloader {
 public:
  static constexpr long kMaxReceiveSpeed = 19200;  // bytes per second

  CHttpDownloader() = default;
  ~CHttpDownloader() override = default;
  // Runs the transfer in the calling thread: 0 done, -1 failed or stopped
  // (see GetStatus). A partly written file stays on disk.
  int BeginDownload() override;
  // Ends this downloader's transfer (from another thread) and every later
  // BeginDownload of it; other transfers in the process go on.
  int EndDownload() override;

 private:
  CHttpObjectEx m_http;
  std::atomic<bool> m_bEnded{false};
};

// True when the folder exists or could be made with every missing parent.
// A name ending in "/" is the folder itself, else its parent is meant.
bool MakeSureDirectoryPathExists(const std::string& fileName);

class CDownTask {
 public:
  CDownTask() = default;
  virtual ~CDownTask() = default;
  virtual int Initialize(TaskID id, int priority, int maxTry, void* userData);
  virtual int UnInitialize();

  TaskID GetTaskID() const { return m_id; }
  void SetTaskID(TaskID id) { m_id = id; }
  int GetPriority() const { return m_nPriority; }
  int GetMaxTryNum() const { return m_nMaxTry; }
  void SetMaxTryNum(int n) { m_nMaxTry = n; }
  void* GetUserData() const { return m_pUserData; }
  void SetUserData(void* data) { m_pUserData = data; }

 private:
  TaskID m_id;
  int m_nPriority = 0;  // larger runs first
  int m_nMaxTry = 0;
  void* m_pUserData = nullptr;
};

class CDownManager {
 public:
  CDownManager() = default;
  virtual ~CDownManager();
  CDownManager(const CDownManager&) = delete;
  CDownManager& operator=(const CDownManager&) = delete;

  int Initialize(IEventListener* listener);
  int StartDown();
  // Takes ownership of both on success (0); -1 for null or an already
  // queued pair.
  int AddTask(CDownTask* task, CDownloader* downloader);
  // Drops a queued task (no event; its record copy is freed) or ends the
  // running one (its event comes with the downloader's status). -1 when no
  // task has this id.
  int CancelTask(TaskID id);
  int StopDown();
  int UnInitialize();

  // Tasks queued and not yet taken, and whether one is running.
  std::size_t QueuedCount();
  bool IsBusy();

 private:
  using Pair = std::pair<CDownTask*, CDownloader*>;
  static bool TaskPriorityProc(const Pair& a, const Pair& b);
  void DownProc();
  void PopTask();
  void DownTask(CDownTask* task, CDownloader* downloader);

  IEventListener* m_pListener = nullptr;
  std::list<Pair> m_queue;
  CDownTask* m_pCurTask = nullptr;
  CDownloader* m_pCurDownloader = nullptr;
  bool m_bCancelled = false;
  std::atomic<bool> m_bRunning{false};
  std::thread m_thread;
  std::mutex m_mutex;
};
