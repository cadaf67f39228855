// What the three file updaters share: the server list with fail-over, the
// XML list request to those servers, the digest check of a downloaded
// file; the factory that makes an updater by kind.
//
// Threads: Update runs on the file manager's updating thread, EventListen
// on the download thread, both under the file manager's mutex; StopUpdating
// comes from the thread that stops the file manager, while a request may be
// running.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ads/download/down_manager.h"
#include "ads/download/event_listener.h"
#include "base/http_object.h"
#include "base/verify.h"
#include "service/app_info.h"
#include "service/locator/service_info.h"

// Fail-over order over a server list (0 the built-in default, 1 the
// primary, 2.. the secondaries): the primary, every secondary once from a
// random one, the default, then -1 once; the next call starts a new round.
class CGetNextService {
 public:
  virtual ~CGetNextService() = default;
  virtual int GetNextServiceIndex();
  void SetServerCount(int n) { m_nCount = n; }
  int GetCurrentIndex() const { return m_nCurrent; }

 protected:
  int m_nCount = 0;
  int m_nCurrent = -1;
};

class CGetServicetBySequence : public CGetNextService {
 public:
  int GetNextServiceIndex() override;

 private:
  int m_nStart = -1;
};

class CFileUpdater {
 public:
  CFileUpdater() = default;
  virtual ~CFileUpdater();
  CFileUpdater(const CFileUpdater&) = delete;
  CFileUpdater& operator=(const CFileUpdater&) = delete;

  virtual int Update() = 0;
  // The base step each updater runs first: listener, country, servers,
  // download manager, data folder, application identity, digest.
  virtual int Initialize(IEventListener* listener, const char* country, _ServiceInfo** servers,
                         CDownManager* downMgr, const char* dataFolder, CAppInfo* appInfo);
  virtual int UnInitialize();
  // A 32-bit number cannot carry a task's record pointer: updaters take
  // download events only through the pointer form.
  virtual int EventListen(unsigned event, unsigned a, unsigned b);
  virtual int EventListen(unsigned event, void* data, unsigned b) = 0;

  // Ends a request that may be waiting on a server (and the pause between
  // rounds); every later request answers empty until ClearStop.
  int StopUpdating();
  void ClearStop();

  const CServiceInfo* GetCurSrv();
  const CServiceInfo* GetNextSrv();
  // The answer text, or empty when stopped, out of rounds, or when the HTTP
  // object cannot be set up. Goes round the servers until then.
  std::string PostToSrv(const std::string& xml);
  bool CheckFileConsistency(const char* path, const char* expected);

  // Seconds since 1970; tests put their own clock here.
  void SetClock(std::function<std::int64_t()> clock) { m_clock = std::move(clock); }
  std::int64_t Now() const { return m_clock ? m_clock() : static_cast<std::int64_t>(std::time(nullptr)); }
  // First pause between rounds of a server list that all failed; it doubles
  // up to kMaxRoundPause. Returns the previous value.
  static std::chrono::milliseconds SetFirstRoundPause(std::chrono::milliseconds pause);
  static constexpr std::chrono::milliseconds kMaxRoundPause{60000};

  const std::string& GetDataFolder() const { return m_strDataFolder; }
  // Answers PostToSrv has returned so far.
  unsigned AnswerCount() const { return m_nAnswers.load(); }

 protected:
  // Names from downloaded lists that become file names under the data
  // folder: not empty, no "/", "\\" or NUL, not "." or "..".
  static bool IsSafeFileName(const std::string& name);
  bool Stopping() const { return m_bStopRequested.load(); }

  CHttpObjectEx m_http;
  char m_szCountry[8] = {};
  std::string m_strDataFolder;
  CDownManager* m_pDownMgr = nullptr;
  std::unique_ptr<CVerify> m_pVerify;
  IEventListener* m_pListener = nullptr;
  CAppInfo* m_pAppInfo = nullptr;
  std::vector<CServiceInfo> m_servers;
  CGetServicetBySequence m_sequence;

 private:
  bool PauseBetweenRounds(std::chrono::milliseconds pause);

  std::function<std::int64_t()> m_clock;
  std::atomic<bool> m_bStopRequested{false};
  std::atomic<unsigned> m_nAnswers{0};
  std::mutex m_stopMutex;
  std::condition_variable m_stopCv;
};

class CFileUpdaterFactory {
 public:
  // 0 channel files, 1 advertisements, 2 ad templates; null otherwise.
  static CFileUpdater* CreateFileUpdater(int kind);
};
