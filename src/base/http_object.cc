#include "base/http_object.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <cstdlib>
#include <thread>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "base/settings.h"
#include "base/diag.h"

// Fatal check of a caller's contract, kept in every build.
#define HTTP_REQUIRE(cond)                                                                   \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      qeb::diag::Err("%s:%d: assertion failed: %s\n", __FILE__, __LINE__, #cond);      \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

namespace {

// Raised by every CHttpObjectEx::Stop and never cleared: from then on file
// downloads of the process end at once (the process is shutting down).
std::atomic<bool> _isExit{false};

std::atomic<long> g_roundMs{100};

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Options every easy handle gets: no signals from libcurl in a threaded
// program, bounded connect and stall times, a redirect limit, web protocols
// only (URLs come from servers), the progress hook for stopping. A transfer
// stopped while its host name is being looked up leaves the lookup behind
// (QUICK_EXIT) instead of waiting it out: a silent name server holds one
// for 10 s.
bool ApplyCommonOptions(CURL* h, void* self, curl_xferinfo_callback progress) {
  using qeb::settings::GetInt;
  using qeb::settings::GetString;
  bool ok = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, GetInt("http", "connect_timeout", 30)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, GetInt("http", "low_speed_time", 60)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, GetInt("http", "max_redirects", 10)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, self) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  std::string ca = GetString("tls", "ca_file", "");
  if (ok && !ca.empty()) ok = curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str()) == CURLE_OK;
  return ok;
}

}  // namespace

// ------------------------------------------------------------- CHttpObject

CHttpObject::CHttpObject() = default;

CHttpObject::~CHttpObject() { CHttpObject::UnInitialize(); }

int CHttpObject::Initialize(FILE* pFILE, unsigned long recvKb) {
  HTTP_REQUIRE(pFILE != nullptr || recvKb != 0);
  UnInitialize();  // virtual: a CHttpObjectEx also drops its multi handle
  GlobalInitOnce();
  m_pCURL = curl_easy_init();
  if (m_pCURL == nullptr) return -1;
  if (!ApplyCommonOptions(m_pCURL, this, &CHttpObject::ProgressFunction)) {
    CHttpObject::UnInitialize();
    return -1;
  }
  if (pFILE != nullptr) {
    m_pFILE = pFILE;
  } else {
    if (recvKb > std::numeric_limits<std::uint32_t>::max() / 1024) {
      CHttpObject::UnInitialize();
      return -1;
    }
    std::uint32_t size = static_cast<std::uint32_t>(recvKb * 1024);
    m_szContent = new (std::nothrow) char[size]();
    if (m_szContent == nullptr) {
      CHttpObject::UnInitialize();
      return -1;
    }
    m_nBufferSize = size;
    m_nContentLen = 0;
    // An answer into memory is small, so the whole request gets a deadline:
    // a server that dribbles bytes would otherwise hold the caller for as
    // long as it likes. File downloads are paced and may run long.
    const long total = std::max(0L, qeb::settings::GetInt("http", "total_timeout", 30));
    if (curl_easy_setopt(m_pCURL, CURLOPT_TIMEOUT, total) != CURLE_OK) {
      CHttpObject::UnInitialize();
      return -1;
    }
  }
  m_bStop = false;
  return 0;
}

int CHttpObject::UnInitialize() {
  if (m_pCURL != nullptr) {
    curl_easy_cleanup(m_pCURL);
    m_pCURL = nullptr;
  }
  m_pFILE = nullptr;
  // Answers may hold a sign-in token or a card number.
  if (m_szContent != nullptr) OPENSSL_cleanse(m_szContent, m_nContentLen);
  delete[] m_szContent;
  m_szContent = nullptr;
  m_nContentLen = 0;
  m_nBufferSize = 0;
  m_bPostFields = false;
  m_nMaxRecvSpeed = 0;
  return 0;
}

int CHttpObject::SetUserAgent(const char* agent) {
  if (m_pCURL == nullptr) return -6;
  return curl_easy_setopt(m_pCURL, CURLOPT_USERAGENT, agent) == CURLE_OK ? 0 : -4;
}

int CHttpObject::SetPostFields(const char* body) {
  if (m_pCURL == nullptr) return -6;
  // A null body would make libcurl read the body from standard input.
  if (curl_easy_setopt(m_pCURL, CURLOPT_POSTFIELDS, body != nullptr ? body : "") != CURLE_OK) return -4;
  m_bPostFields = true;
  return 0;
}

int CHttpObject::SetFollowLocation(bool on) {
  if (m_pCURL == nullptr) return -6;
  return curl_easy_setopt(m_pCURL, CURLOPT_FOLLOWLOCATION, on ? 1L : 0L) == CURLE_OK ? 0 : -4;
}

int CHttpObject::SetAutoRedirect(bool on) { return CHttpObject::SetFollowLocation(on); }

int CHttpObject::SetMaxReceiveSpeed(long bytesPerSecond) {
  if (m_pCURL == nullptr) return -6;
  m_nMaxRecvSpeed = bytesPerSecond > 0 ? bytesPerSecond : 0;
  return curl_easy_setopt(m_pCURL, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(bytesPerSecond)) ==
                 CURLE_OK
             ? 0
             : -4;
}

int CHttpObject::SetRange(const char* range) {
  if (m_pCURL == nullptr) return -6;
  return curl_easy_setopt(m_pCURL, CURLOPT_RANGE, range) == CURLE_OK ? 0 : -4;
}

bool CHttpObject::PrepareRequest(const char* url, bool post, int type) {
  if (m_szContent != nullptr) {
    std::memset(m_szContent, 0, m_nBufferSize);
    m_nContentLen = 0;
  }
  m_bStop = false;
  BeginPacing();
  CURL* h = m_pCURL;
  if (type == VERIFY_PEER_AND_HOST) {
    // Checks stay on unless the operator switched them off for a service
    // whose certificates do not verify.
    bool verify = qeb::settings::GetBool("tls", "verify_peer", true);
    if (curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L) != CURLE_OK) {
      return false;
    }
  } else {
    if (curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK) {
      return false;
    }
  }
  if (post) {
    if (curl_easy_setopt(h, CURLOPT_POST, 1L) != CURLE_OK) return false;
    // Without a body libcurl would read one from standard input.
    if (!m_bPostFields && curl_easy_setopt(h, CURLOPT_POSTFIELDS, "") != CURLE_OK) return false;
  } else {
    if (curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) != CURLE_OK) return false;
  }
  return curl_easy_setopt(h, CURLOPT_URL, url) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip") == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CHttpObject::WriteFunction) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_WRITEDATA, this) == CURLE_OK;
}

int CHttpObject::DoPost(const char* url, int type) {
  HTTP_REQUIRE(type == 0 || type == VERIFY_PEER_AND_HOST);
  if (m_pCURL == nullptr) return -6;
  if (!PrepareRequest(url, true, type)) return -3;
  SetAutoRedirect(true);
  return curl_easy_perform(m_pCURL) == CURLE_OK ? 0 : -3;
}

int CHttpObject::DoGet(const char* url) {
  if (m_pCURL == nullptr) return -6;
  if (!PrepareRequest(url, false, 0)) return -2;
  SetAutoRedirect(true);
  return curl_easy_perform(m_pCURL) == CURLE_OK ? 0 : -2;
}

int CHttpObject::Stop() {
  m_bStop = true;
  return 0;
}

size_t CHttpObject::WriteFunction(char* data, size_t size, size_t count, void* object) {
  auto* self = static_cast<CHttpObject*>(object);
  const size_t n = size * count;
  size_t result;
  if (self->m_pFILE != nullptr) {
    result = std::fwrite(data, 1, n, self->m_pFILE);
  } else if (n < self->m_nBufferSize - self->m_nContentLen) {
    // Strictly below the free space: the buffer always ends with a NUL.
    std::memcpy(self->m_szContent + self->m_nContentLen, data, n);
    self->m_nContentLen += static_cast<std::uint32_t>(n);
    result = n;
  } else {
    result = n + 1;  // libcurl ends the transfer with a write error
  }
  if (self->m_bStop) ++result;
  // Never hand libcurl its "pause" value by accident.
  if (result == CURL_WRITEFUNC_PAUSE) result = 0;
  return result;
}

bool CHttpObject::ShouldAbort() const { return m_bStop || (m_breakCheck != nullptr && m_breakCheck()); }

int CHttpObject::ProgressFunction(void* object, curl_off_t, curl_off_t received, curl_off_t,
                                  curl_off_t) {
  auto* self = static_cast<CHttpObject*>(object);
  if (self->ShouldAbort()) return 1;
  self->PaceTo(received);
  return self->ShouldAbort() ? 1 : 0;
}

void CHttpObject::PaceTo(curl_off_t received) {
  if (m_nMaxRecvSpeed <= 0 || received <= 0) return;
  using namespace std::chrono;
  const auto due = m_paceStart + duration_cast<steady_clock::duration>(
                                     duration<double>(static_cast<double>(received) /
                                                      static_cast<double>(m_nMaxRecvSpeed)));
  // Short naps so that a stop is seen within 50 ms.
  for (auto now = steady_clock::now(); now < due && !ShouldAbort(); now = steady_clock::now()) {
    std::this_thread::sleep_for(std::min<steady_clock::duration>(due - now, milliseconds(50)));
  }
}

char* CHttpObject::GetContent() { return m_szContent; }

std::uint32_t CHttpObject::GetContentLen() { return m_nContentLen; }

long CHttpObject::GetResponseCode() {
  if (m_pCURL == nullptr) return -6;
  long code = 0;
  return curl_easy_getinfo(m_pCURL, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK ? code : -5;
}

long CHttpObject::GetConnectCode() {
  if (m_pCURL == nullptr) return -6;
  long code = 0;
  return curl_easy_getinfo(m_pCURL, CURLINFO_HTTP_CONNECTCODE, &code) == CURLE_OK ? code : -5;
}

namespace {
double OffInfo(CURL* h, CURLINFO what) {
  if (h == nullptr) return -6.0;
  curl_off_t v = 0;
  return curl_easy_getinfo(h, what, &v) == CURLE_OK ? static_cast<double>(v) : -5.0;
}
}  // namespace

double CHttpObject::GetRemoteContentLen() { return OffInfo(m_pCURL, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T); }
double CHttpObject::GetDownloadSpeed() { return OffInfo(m_pCURL, CURLINFO_SPEED_DOWNLOAD_T); }
double CHttpObject::GetDownloadSize() { return OffInfo(m_pCURL, CURLINFO_SIZE_DOWNLOAD_T); }

// ----------------------------------------------------------- CHttpObjectEx

CHttpObjectEx::CHttpObjectEx() = default;

CHttpObjectEx::~CHttpObjectEx() {
  std::lock_guard<std::mutex> lock(m_mutex);
  CHttpObjectEx::UnInitialize();
}

std::chrono::milliseconds CHttpObjectEx::SetRoundInterval(std::chrono::milliseconds interval) {
  return std::chrono::milliseconds(g_roundMs.exchange(static_cast<long>(interval.count())));
}

int CHttpObjectEx::Initialize(FILE* pFILE, unsigned long recvKb) {
  if (CHttpObject::Initialize(pFILE, recvKb) != 0) return -1;
  m_pMulti = curl_multi_init();
  if (m_pMulti == nullptr) {
    CHttpObject::UnInitialize();
    return -1;
  }
  return 0;
}

int CHttpObjectEx::UnInitialize() {
  if (m_pMulti != nullptr) {
    curl_multi_cleanup(m_pMulti);
    m_pMulti = nullptr;
  }
  return CHttpObject::UnInitialize();
}

int CHttpObjectEx::DoPost(const char* url, int type) {
  HTTP_REQUIRE(type == 0 || type == VERIFY_PEER_AND_HOST);
  if (m_pCURL == nullptr || m_pMulti == nullptr) return -6;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!PrepareRequest(url, true, type)) return -3;
  m_nRounds = 100;
  int rc = multiPerform(1);
  m_nRounds = -1;
  m_bStopEx = false;
  return rc;
}

int CHttpObjectEx::DoGetInfo(const char* url) {
  if (m_pCURL == nullptr || m_pMulti == nullptr) return -6;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!PrepareRequest(url, false, 0)) return -2;
  SetAutoRedirect(true);
  m_nRounds = 50;
  int rc = multiPerform(0);
  m_nRounds = -1;
  m_bStopEx = false;
  return rc;
}

int CHttpObjectEx::multiPerform(int isPost) {
  const int failed = isPost ? -3 : -2;
  if (curl_multi_add_handle(m_pMulti, m_pCURL) != CURLM_OK) return failed;

  int running = 0;
  auto perform = [&] {
    while (curl_multi_perform(m_pMulti, &running) == CURLM_CALL_MULTI_PERFORM) {
    }
  };
  // The break check ends the request as a stop would.
  auto stopped = [&] {
    if (!m_bStopEx && m_breakCheck != nullptr && m_breakCheck()) m_bStopEx = true;
    return m_bStopEx.load();
  };
  if (!stopped()) perform();

  using Clock = std::chrono::steady_clock;
  while (running > 0 && !stopped()) {
    // One round: wait until a socket is ready or the round is over. libcurl
    // is driven after every wake-up, ready socket or not, so its own timers
    // (connects, retries) run on time.
    const auto deadline = Clock::now() + std::chrono::milliseconds(g_roundMs.load());
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      int ready = 0;
      CURLMcode mc = curl_multi_poll(m_pMulti, nullptr, 0, static_cast<int>(left > 0 ? left : 0), &ready);
      perform();
      if (mc != CURLM_OK || ready > 0 || running == 0 || stopped() || Clock::now() >= deadline) break;
    }
    // A transfer that has just ended is not turned into a stopped one.
    if (running > 0 && m_nRounds > 0 && --m_nRounds == 0) m_bStopEx = true;
  }

  int rc;
  if (m_bStopEx) {
    rc = isPost ? -8 : -7;
  } else {
    int queued = 0;
    CURLMsg* msg = curl_multi_info_read(m_pMulti, &queued);
    rc = msg != nullptr && msg->msg == CURLMSG_DONE && msg->data.result == CURLE_OK ? 0 : failed;
  }
  curl_multi_remove_handle(m_pMulti, m_pCURL);
  curl_multi_cleanup(m_pMulti);
  m_pMulti = nullptr;
  return rc;
}

int CHttpObjectEx::DoGet(const char* url) {
  if (m_pCURL == nullptr || m_pMulti == nullptr) return -6;
  if (curl_easy_setopt(m_pCURL, CURLOPT_URL, url) != CURLE_OK ||
      curl_easy_setopt(m_pCURL, CURLOPT_HTTPGET, 1L) != CURLE_OK ||
      curl_easy_setopt(m_pCURL, CURLOPT_WRITEFUNCTION, &CHttpObjectEx::Write_File) != CURLE_OK ||
      curl_easy_setopt(m_pCURL, CURLOPT_WRITEDATA, m_pFILE) != CURLE_OK) {
    return -2;
  }
  m_bDownload = true;
  BeginPacing();
  CURLcode rc = curl_easy_perform(m_pCURL);
  m_bDownload = false;
  if (_isExit || m_bStop) return -7;
  return static_cast<int>(rc);
}

int CHttpObjectEx::Stop() {
  m_bStopEx = true;
  _isExit = true;
  return 0;
}

int CHttpObjectEx::StopTransfer() {
  m_bStopEx = true;
  m_bStop = true;  // seen by the progress hook of a running DoGet
  return 0;
}

size_t CHttpObjectEx::Write_File(char* data, size_t size, size_t count, void* file) {
  if (_isExit) return static_cast<size_t>(-1);
  // Without a file sink (a ping made with a memory buffer) the body is
  // not wanted: drop it.
  if (file == nullptr) return size * count;
  return std::fwrite(data, 1, size * count, static_cast<FILE*>(file));
}

// The break check is not looked at here: DoPost and DoGetInfo look at it
// every round and end as stopped (-8, -7), and a DoGet does not honour it.
bool CHttpObjectEx::ShouldAbort() const { return m_bStop || (m_bDownload && _isExit); }
