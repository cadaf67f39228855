// HTTP and HTTPS client over libcurl.
//
// CHttpObject runs one request at a time with the blocking easy interface,
// into a memory buffer or a caller's FILE*. CHttpObjectEx runs posts and
// information GETs through the multi interface in short rounds, so another
// thread can stop them and so they end by themselves after a fixed number of
// rounds. Each object runs one such request at a time; requests of
// different objects run side by side, so no component waits behind another
// one's slow server (each keeps its own round budget and total time-out).
//
// Result codes of every operation: 0 success, -1 initialisation failed,
// -2 GET failed, -3 POST failed, -4 option refused, -5 information not
// available, -6 not initialised, -7 GET stopped (or out of rounds), -8 POST
// stopped (or out of rounds).
//
// Settings read by every Initialize:
//   [tls]  verify_peer      (true)  false switches peer and host checks off
//                                   for requests made with VERIFY_PEER_AND_HOST
//   [tls]  ca_file          ("")    a CA bundle used in place of the system's
//   [http] connect_timeout  (30)    seconds to establish a connection
//   [http] low_speed_time   (60)    seconds below 1 byte/s before giving up
//   [http] max_redirects    (10)    redirects followed at most
//   [http] total_timeout    (30)    seconds a whole request into the receive
//                                   buffer may take (0: no limit); requests
//                                   into a file have none
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include <curl/curl.h>


#define VERIFY_PEER_AND_HOST 1

class IHttpInterface {
 public:
  virtual ~IHttpInterface() = default;
  virtual int Initialize(FILE* pFILE, unsigned long recvKb) = 0;
  virtual int UnInitialize() = 0;
  virtual int SetUserAgent(const char* agent) = 0;
  virtual int SetPostFields(const char* body) = 0;
  virtual int DoPost(const char* url, int type) = 0;
  virtual double GetRemoteContentLen() = 0;
  virtual double GetDownloadSpeed() = 0;
  virtual double GetDownloadSize() = 0;
  virtual long GetResponseCode() = 0;
  virtual long GetConnectCode() = 0;
  virtual char* GetContent() = 0;
  virtual std::uint32_t GetContentLen() = 0;
  virtual int SetFollowLocation(bool on) = 0;
  virtual int SetMaxReceiveSpeed(long bytesPerSecond) = 0;
  virtual int SetRange(const char* range) = 0;
  virtual int SetAutoRedirect(bool on) = 0;
  virtual int DoGet(const char* url) = 0;
  virtual int Stop() = 0;
};

class CHttpObject : public IHttpInterface {
 public:
  CHttpObject();
  ~CHttpObject() override;
  CHttpObject(const CHttpObject&) = delete;
  CHttpObject& operator=(const CHttpObject&) = delete;

  int Initialize(FILE* pFILE, unsigned long recvKb) override;
  int UnInitialize() override;
  int SetUserAgent(const char* agent) override;
  // The body is kept by pointer: keep it alive until the request has ended.
  int SetPostFields(const char* body) override;
  int DoPost(const char* url, int type) override;
  double GetRemoteContentLen() override;
  double GetDownloadSpeed() override;
  double GetDownloadSize() override;
  long GetResponseCode() override;
  long GetConnectCode() override;
  char* GetContent() override;
  std::uint32_t GetContentLen() override;
  int SetFollowLocation(bool on) override;
  int SetMaxReceiveSpeed(long bytesPerSecond) override;
  int SetRange(const char* range) override;
  int SetAutoRedirect(bool on) override;
  int DoGet(const char* url) override;
  int Stop() override;

  // A process-wide condition (null: none) that ends this object's requests
  // as a stop does; unlike a stop it is not used up by the request. A
  // CHttpObject looks at it at every progress report (at least once a
  // second), a CHttpObjectEx every round of its DoPost and DoGetInfo.
  void SetBreakCheck(bool (*check)()) { m_breakCheck = check; }

  static size_t WriteFunction(char* data, size_t size, size_t count, void* object);

 protected:
  // Clears the buffer and the stop flag and sets the options every request
  // of this kind shares; false when libcurl refuses one.
  bool PrepareRequest(const char* url, bool post, int type);
  // The stop flags and exit flag this request honours.
  virtual bool ShouldAbort() const;

  CURL* m_pCURL = nullptr;
  FILE* m_pFILE = nullptr;         // caller's sink, never closed here
  char* m_szContent = nullptr;     // receive buffer, null with a file sink
  std::uint32_t m_nContentLen = 0; // bytes held
  std::uint32_t m_nBufferSize = 0;
  std::atomic<bool> m_bStop{false};
  bool (*m_breakCheck)() = nullptr;
  bool m_bPostFields = false;      // a body was given since Initialize
  // Receive-speed cap (bytes/s, 0 none). libcurl's own limit lets a fast
  // link through unthrottled, so the transfer is also paced here from the
  // progress callback: it waits until the bytes so far fit the cap.
  long m_nMaxRecvSpeed = 0;
  std::chrono::steady_clock::time_point m_paceStart;
  void BeginPacing() { m_paceStart = std::chrono::steady_clock::now(); }
  void PaceTo(curl_off_t received);

 private:
  static int ProgressFunction(void* object, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
};

class CHttpObjectEx : public CHttpObject {
 public:
  CHttpObjectEx();
  ~CHttpObjectEx() override;

  int Initialize(FILE* pFILE, unsigned long recvKb) override;
  int UnInitialize() override;
  int DoPost(const char* url, int type) override;
  // Blocking download into the file sink (the body is discarded when the
  // object has no file). Ends at once after any CHttpObjectEx::Stop in the
  // process; otherwise returns libcurl's own code.
  int DoGet(const char* url) override;
  int Stop() override;
  // Ends only this object's running or next request: a DoPost or DoGetInfo
  // as Stop does, a DoGet at its next write or progress report (-7). Other
  // objects' transfers go on; the process-wide exit flag stays as it is.
  int StopTransfer();

  int DoGetInfo(const char* url);
  int multiPerform(int isPost);

  static size_t Write_File(char* data, size_t size, size_t count, void* file);

  // Length of one wait round (100 ms). Tests shorten it; returns the
  // previous value.
  static std::chrono::milliseconds SetRoundInterval(std::chrono::milliseconds interval);

  // Held for the whole of every DoPost and DoGetInfo of this object and
  // while it is destroyed.
  std::mutex m_mutex;

 protected:
  bool ShouldAbort() const override;

 private:
  CURLM* m_pMulti = nullptr;
  std::atomic<bool> m_bStopEx{false};
  int m_nRounds = -1;       // rounds the running request may still take
  bool m_bDownload = false; // a DoGet runs: the process-wide exit flag applies
};
