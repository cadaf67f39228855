/*
 * Implements the server fail-over order, the XML request that walks it, and the SHA-512 check of
 * downloaded files for every updater. PostToSrv asks the current server and moves on through the
 * sequence on failure. After a whole round fails it waits with a doubling pause that StopUpdating
 * can cut short, and the first pause is shared across the process.
 */
#include "ads/files/file_updater.h"

#include <cstdio>
#include <cstring>

#include "base/diag.h"
#include "base/url_encoder.h"

namespace {

std::atomic<long> g_firstPauseMs{1000};

}  // namespace

// ------------------------------------------------------- server sequences

int CGetNextService::GetNextServiceIndex() {
  if (m_nCount < 1) return -1;
  // Plain round robin: the first call gives 0, then 1, 2 and so on, back to 0 after the last
  // index.
  m_nCurrent = m_nCurrent < 0 ? 0 : (m_nCurrent + 1) % m_nCount;
  return m_nCurrent;
}

int CGetServicetBySequence::GetNextServiceIndex() {
  const int n = m_nCount;
  if (n < 1) return -1;
  if (m_nCurrent == 0) {  // the default was the last one: the round is over
    m_nCurrent = -1;
    m_nStart = -1;
    return -1;
  }
  if (n == 1) {
    m_nCurrent = 0;
    return 0;
  }
  if (m_nCurrent < 0) {
    m_nCurrent = 1;
    return 1;
  }
  if (m_nCurrent == 1) {
    if (n == 2) {
      m_nCurrent = 0;
      return 0;
    }
    // The first secondary is picked at random among indexes 2 to n-1; with n = 4 the round goes 1,
    // then 2 or 3, then the other secondary, then 0, then -1.
    m_nCurrent = m_nStart = 2 + static_cast<int>(qeb::service::NextRandom() % static_cast<unsigned>(n - 2));
    return m_nCurrent;
  }
  // Without a valid start point the index does not move.
  if (m_nStart < 2 || m_nStart >= n) return m_nCurrent;
  int next = (m_nCurrent + 1) % n;
  // Index 0 is skipped while wrapping, since the default only comes once the secondaries are used
  // up.
  if (next == 0) next = 2;
  if (next == m_nStart) {
    m_nCurrent = 0;
    m_nStart = -1;
    return 0;
  }
  m_nCurrent = next;
  return next;
}

// ------------------------------------------------------------ CFileUpdater

CFileUpdater::~CFileUpdater() = default;

std::chrono::milliseconds CFileUpdater::SetFirstRoundPause(std::chrono::milliseconds pause) {
  // exchange stores the new pause and hands back the previous one in one step.
  return std::chrono::milliseconds(g_firstPauseMs.exchange(static_cast<long>(pause.count())));
}

int CFileUpdater::Initialize(IEventListener* listener, const char* country, _ServiceInfo** servers,
                             CDownManager* downMgr, const char* dataFolder, CAppInfo* appInfo) {
  m_pListener = listener;
  std::memset(m_szCountry, 0, sizeof m_szCountry);
  if (country != nullptr) std::snprintf(m_szCountry, sizeof m_szCountry, "%s", country);
  m_servers.clear();
  for (int i = 0; servers != nullptr && servers[i] != nullptr; ++i) {
    CServiceInfo copy;
    // Only the _ServiceInfo part of each entry is copied into the stored CServiceInfo; the list
    // ends at the first null pointer.
    static_cast<_ServiceInfo&>(copy) = *servers[i];
    m_servers.push_back(copy);
  }
  if (m_servers.empty()) {
    qeb::diag::Out("%s - there is no down service info.\n", "Initialize");
    return -1;
  }
  // A fresh sequence, so a repeated Initialize starts again at the primary.
  m_sequence = CGetServicetBySequence();
  m_sequence.SetServerCount(static_cast<int>(m_servers.size()));
  m_pDownMgr = downMgr;
  m_strDataFolder = dataFolder != nullptr ? dataFolder : "";
  m_pAppInfo = appInfo;
  m_pVerify = std::make_unique<CVerify>();
  // Without a digest object Initialize still succeeds, but CheckFileConsistency then answers false
  // for every file.
  if (!m_pVerify->SetAlgorithm("SHA512")) {
    qeb::diag::Out("%s - create verify object failure\n", "Initialize");
    m_pVerify.reset();
  }
  return 0;
}

int CFileUpdater::UnInitialize() {
  m_pVerify.reset();
  return 0;
}

int CFileUpdater::EventListen(unsigned, unsigned, unsigned) { return -1; }

int CFileUpdater::StopUpdating() {
  {
    // The flag is set under the mutex the pause waits on, so a waiting PauseBetweenRounds cannot
    // miss the notification.
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_bStopRequested = true;
  }
  m_stopCv.notify_all();
  // Only this updater's request ends; downloads elsewhere in the process go
  // on (the download manager ends its own transfer when it stops).
  m_http.StopTransfer();
  return 0;
}

void CFileUpdater::ClearStop() {
  std::lock_guard<std::mutex> lock(m_stopMutex);
  m_bStopRequested = false;
}

const CServiceInfo* CFileUpdater::GetCurSrv() {
  int i = m_sequence.GetCurrentIndex();
  // Before the first call, and after a round ended with -1, there is no current server, so the
  // next one in the sequence is taken.
  if (i < 0 || i >= static_cast<int>(m_servers.size())) return GetNextSrv();
  return &m_servers[static_cast<std::size_t>(i)];
}

const CServiceInfo* CFileUpdater::GetNextSrv() {
  int i = m_sequence.GetNextServiceIndex();
  if (i < 0 || i >= static_cast<int>(m_servers.size())) return nullptr;
  return &m_servers[static_cast<std::size_t>(i)];
}

bool CFileUpdater::PauseBetweenRounds(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  // wait_for answers the predicate's value, so this is true when the full pause passed and false
  // when a stop was requested.
  return !m_stopCv.wait_for(lock, pause, [this] { return m_bStopRequested.load(); });
}

std::string CFileUpdater::PostToSrv(const std::string& xml) {
  const std::string body = "xmltext=" + CURLEncoder::Encode(xml);
  const char* agent = m_pAppInfo != nullptr ? m_pAppInfo->userAgent : "";
  auto pause = std::chrono::milliseconds(g_firstPauseMs.load());
  const CServiceInfo* server = GetCurSrv();
  for (;;) {
    while (server != nullptr) {
      // Checked before each server, so a stop takes effect between attempts.
      if (m_bStopRequested) return std::string();
      if (m_http.Initialize(nullptr, 512) != 0) return std::string();
      m_http.SetPostFields(body.c_str());
      m_http.SetUserAgent(agent);
      char url[512];
      std::snprintf(url, sizeof url, "http://%s:%d%s", server->server, static_cast<int>(server->port), server->url);
      int rc = m_http.DoPost(url, 0);
      long status = m_http.GetResponseCode();
      if (rc == 0 && status >= 200 && status <= 299) {
        const char* content = m_http.GetContent();
        ++m_nAnswers;
        // The length is passed explicitly, so the answer keeps any NUL bytes in the content.
        return std::string(content != nullptr ? content : "", m_http.GetContentLen());
      }
      // A result of -8 from DoPost ends the request at once, without trying the remaining servers.
      if (rc == -8) return std::string();
      server = GetNextSrv();
    }
    // Every server failed: wait before the next round, so that servers that
    // all refuse at once are not asked again at once.
    if (!PauseBetweenRounds(pause)) return std::string();
    // With the default first pause of 1000 ms the waits run 1, 2, 4, 8 seconds and so on, held at
    // 60 seconds.
    pause = std::min(pause * 2, kMaxRoundPause);
    // The round ended at -1, so this restarts the sequence at the primary.
    server = GetCurSrv();
  }
}

bool CFileUpdater::CheckFileConsistency(const char* path, const char* expected) {
  if (path == nullptr || expected == nullptr || !m_pVerify) return false;
  if (!m_pVerify->Initialize()) {
    qeb::diag::Out("%s - Failed to intialize SHA512 algorithm.\n", "CheckFileConsistency");
    return false;
  }
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    qeb::diag::Out("%s - Failed to open file %s.", "CheckFileConsistency", path);
    return false;
  }
  char piece[1024];
  for (;;) {
    std::size_t n = std::fread(piece, 1, sizeof piece, f);
    if (n > 0 && m_pVerify->AppendData(piece, static_cast<int>(n)) != 0) {
      std::fclose(f);
      return false;
    }
    // A short read means end of file or a read error; either way the digest is finished with what
    // was read.
    if (n < sizeof piece) break;
  }
  std::fclose(f);
  // 64 bytes hold a SHA-512 digest; the loop below writes at most 64 of them.
  unsigned char digest[64] = {};
  unsigned char* out = digest;
  int length = 0;
  if (m_pVerify->Finalize(out, &length) != 1 || length < 1) return false;
  std::string hex;
  char two[3];
  for (int i = 0; i < length && i < 64; ++i) {
    std::snprintf(two, sizeof two, "%02X", digest[i]);
    hex += two;
  }
  // The digest is written in upper case and compared ignoring case, so a lower-case expected text
  // also matches.
  if (strcasecmp(hex.c_str(), expected) == 0) return true;
  qeb::diag::Out("%s - File: %s is not correct: check failed.\n", "CheckFileConsistency", path);
  return false;
}

bool CFileUpdater::IsSafeFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The set is built with an explicit length of 3, since the literal alone would stop at the NUL
  // and never search for it.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}
