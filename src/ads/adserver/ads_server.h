// CAdsServer: the local HTTP ad server. It serves advertisements from the
// ad store to the hub and to the ad pages: PRELOAD records, ASX playlists,
// SMIL, template pages, a companion frameset and the ad media, and it
// counts plays and reports them to the service's ad tracking.
//
// Threads. Start runs on the owner's thread and blocks until Stop. The HTTP
// facade's connection threads run HandleRequest (check the query, queue a
// request record). The request worker builds replies (selection, answers,
// template pages); the response worker writes them into the connection and
// counts plays; the ping worker sends tracking reports. Records move
// between threads only through the three queues.
//
// Ownership of fields where threads meet:
//   request worker only: m_nNextSeq, m_sessions, m_templateVars (after the
//     three fixed variables Start writes before any request can arrive);
//   request and response workers: m_playMarks (atomic bytes: the request
//     worker clears a number's mark, the response worker sets it);
//   m_bRunning and the worker flags: atomic;
//   the store's opening after a failed start: request worker only;
//   m_trackLoc and m_pingHttp: under m_pingLock (the owner sets the
//     tracking location, Stop ends the report in flight);
//   m_waiting and m_roomCame: under m_waitLock (the response worker parks
//     a reply whose connection has no room, the facade's poll thread
//     hands it back once there is room);
//   store calls are serialised by the store's own process-wide lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ads/adserver/ads_queue.h"
#include "ads/httpd/tiny_httpd.h"
#include "ads/store/ad_records.h"

class CDBOperator;
class CAppInfo;
class CHttpObjectEx;
class CServiceLocator;

namespace qeb::ads {

// One tracking record.
struct tag_Ads_Ping_Info {
  std::uint32_t fileId = 0;
  std::uint32_t affId = 0;
  std::uint32_t af = 0;
  std::uint16_t progress = 0;  // percent, progress reports only
  std::string loc;
  std::string rpt;
};

// One request, from the facade to the request worker.
struct tag_Ads_Request_Info {
  std::uint32_t type = 0;  // path id
  std::uint32_t connId = 0;
  std::uint32_t channelId = 0;
  std::uint16_t playPort = 0;
  std::uint32_t duration = 0;
  std::uint32_t fileId = 0;
  std::uint32_t seq = 0;
  std::uint32_t af = 0;
  std::uint32_t at = 0;
  std::uint32_t timeKind = 0;  // 0 none, 1 st, 2 t
  std::uint32_t key = 0;
  std::uint64_t timeValue = 0;
  std::uint32_t stream = 0;
  std::string groups = "*";
  std::string language = "*";
  std::string playPath;
  std::string smilSrc;
  std::string session;
  tag_Ads_Ping_Info ping;
  // "fid" named a number past 32 bits: no ad has it.
  bool fileIdOutOfRange = false;
};

// One reply, from the request worker to the response worker.
struct tag_Ads_Response_Info {
  std::uint32_t kind = 0;  // 1 memory body, 2 ad file from the store
  std::uint32_t connId = 0;
  std::unique_ptr<char[]> body;
  std::uint32_t bodyLen = 0;
  std::uint32_t fileId = 0;
  std::uint16_t segment = 0;  // next content segment to send
  std::uint32_t seq = 0;
  tag_Ads_Ping_Info ping;
  // Kind 2: the ad was found in the store (a miss streams nothing and
  // counts nothing).
  bool found = false;
  // Kind 2: the ad file's size and the bytes handed to the connection so
  // far; a play counts only when all of them went out.
  std::uint64_t expectedSize = 0;
  std::uint64_t sent = 0;
  // The segment read but not yet taken by a full connection buffer, kept
  // so a retry does not read it from the store again; pendingDone of its
  // bytes went out already (it is written in pieces).
  std::unique_ptr<char[]> pending;
  unsigned pendingSize = 0;
  unsigned pendingDone = 0;
};

// One selection session: the candidates found by its first request, in
// ascending CPM (the best is last), and the history sizes to keep for ads
// whose rules need more than 1000 plays.
struct SSessionInfo {
  std::string m_strSession;
  std::list<_tagAdFileInfo> m_candidates;
  std::map<std::uint32_t, std::uint32_t> m_keepCounts;
};

// Seams: the clock, the random numbers of the shuffle and the tracking
// sender. Defaults: time(), rand() seeded with the time, an HTTP GET.
struct AdsServerSeams {
  std::function<std::uint64_t()> now;
  std::function<void(unsigned seed)> seed;
  std::function<int()> random;
  std::function<void(const std::string& url)> sendPing;
};

class CAdsServer {
 public:
  static constexpr std::uint32_t kQueueCapacity = 1024;
  static constexpr std::uint32_t kSeqCount = 1024;
  static constexpr int kPortTries = 10;
  static constexpr std::size_t kMaxSessions = 21;
  // The port a tracking location without one means.
  static constexpr std::uint16_t kHttpPort = 80;
  // Ad media go to the connection in pieces of at most this size, so a
  // store segment of any size fits its buffer.
  static constexpr unsigned kWritePiece = 64 * 1024;

  // Opens its own store connection in `dataFolder` (database name
  // `dbName`). Port 0 takes any free port (tests); otherwise the port and
  // the nine below it are tried.
  CAdsServer(std::uint16_t port, const char* dataFolder, const char* name, const char* dbName,
             CAppInfo& appInfo);
  ~CAdsServer();
  CAdsServer(const CAdsServer&) = delete;
  CAdsServer& operator=(const CAdsServer&) = delete;

  // -1 when it could not start; 0 once it has stopped again (blocks).
  int Start();
  int Stop();
  std::uint16_t GetPort() const { return m_nPort.load(); }
  // True once the facade listens (for a thread that waits on Start).
  bool Listening() const { return m_bListening.load(); }

  void SetSeams(AdsServerSeams seams);
  // Where play and progress reports go: host, port and path of the
  // service's "AD Track" entry, without scheme. Reports go there whatever a
  // request's "loc" says (a page could name any host). Until the owner
  // sets it, the built-in "AD Track" entry ([service] adtrack_host).
  void SetTrackingLocation(const std::string& location);
  std::string TrackingLocation();
  // The "AD Track" location a locator names: its primary entry, else its
  // built-in one, as host[:port]path (the port only when it is not 80);
  // empty when it has neither.
  static std::string TrackingLocationOf(CServiceLocator& locator);
  CDBOperator* Store() { return m_pDB.get(); }

  // Facade handler (connection threads): checks the query and queues.
  static unsigned HandleRequest(CTinyHttpd* httpd, unsigned connId, void* pathId, VarMap* vars);

  // Request worker.
  int ProcessRequest(tag_Ads_Request_Info* request, tag_Ads_Response_Info*& response);
  // Response worker: -1 failed (closed), 0 done, 1 no room yet (the
  // record stays the caller's; the worker parks it until the facade says
  // there is room).
  int ProcessResponse(tag_Ads_Response_Info* response);
  // Ping worker: sends the play report and frees the record.
  int ProcessPing(tag_Ads_Ping_Info* ping);
  // The progress report URL (without scheme) into `url`; unchanged when
  // the record's rpt has no first field.
  int GeneratePing(const tag_Ads_Ping_Info& ping, std::string& url);

  // Selection.
  unsigned SelectAd(const std::string& session, bool start, std::uint32_t channelId,
                    const std::set<std::uint32_t>& groups, const std::string& language,
                    std::uint32_t appType, _tagAdFileInfo& out, std::uint32_t budget);
  int SelectAdByCPM(SSessionInfo& session, std::uint32_t budget, bool start,
                    std::set<_tagAdFileInfo*>* candidates, std::uint32_t channelId, _tagAdFileInfo& out);
  bool IsUpToPlayLimit(const _tagAdFileInfo& ad, std::uint64_t now, std::uint32_t& largest);
  void AddPlayCount(std::uint32_t fileId);
  void DelPlayCount(std::map<std::uint32_t, std::uint32_t>& keepCounts, std::uint32_t fileId);
  SSessionInfo& FindSession(const std::string& session, bool& found);
  const std::list<SSessionInfo>& Sessions() const { return m_sessions; }

  // Answers.
  int GeneratePreloadXML(const _tagAdFileInfo& ad, const tag_Ads_Request_Info& request, std::string& out);
  int GenerateEventAsx(_tagAdFileInfo& ad, const tag_Ads_Request_Info& request, std::string& out);
  int GenerateMainAsx(const tag_Ads_Request_Info& request, std::string& out);
  int GenerateSmil(const tag_Ads_Request_Info& request, std::string& out);
  int GeneratePreloadHtml(const tag_Ads_Request_Info& request, std::string& out);
  static const char* ContentTypeOf(const std::string& extension);

  std::uint32_t NextSeq() const { return m_nNextSeq; }
  static const std::string& LocalAddr();

  static const char* const kFrameset;

 private:
  static void ProcessRequestThread(CAdsServer* self);
  static void ProcessResponseThread(CAdsServer* self);
  static void ProcessPingThread(CAdsServer* self);
  // Runs a store call up to 9 times while it answers busy or locked.
  template <typename F>
  unsigned Retry(F&& call) {
    unsigned rc = call();
    for (int i = 1; i < 9 && (rc == 5 || rc == 6); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(10));
      rc = call();
    }
    return rc;
  }
  std::uint32_t TakeSeq();
  void JoinWorkers();
  // Opens the store when it is not open yet (request worker, and the
  // constructor before any thread runs); true when it is open.
  bool OpenStore();
  // The default report sender: a GET that Stop breaks off.
  void SendPingHttp(const std::string& url);
  // A reply that found no room waits here, costing nothing, until the
  // facade calls RoomFor for its connection.
  void Park(tag_Ads_Response_Info* response);
  // Facade's poll thread: room, or the end of the reply, for a connection.
  void RoomFor(unsigned connId);
  // Puts a reply back for the response worker (or ends it when stopping).
  void Requeue(tag_Ads_Response_Info* response);

  std::unique_ptr<CDBOperator> m_pDB;
  // Where the store lives, for opening it again after a failed start.
  std::string m_storeFolder;
  std::string m_storeName;
  std::unique_ptr<CTinyHttpd> m_pHttpd;
  std::atomic<std::uint16_t> m_nPort{0};
  std::atomic<int> m_bRunning{0};
  std::atomic<int> m_bRequestWorker{0};
  std::atomic<int> m_bResponseWorker{0};
  std::atomic<int> m_bPingWorker{0};
  std::atomic<bool> m_bListening{false};
  unsigned char m_pingKey[32] = {};
  std::uint32_t m_nNextSeq = 0;
  std::atomic<std::uint8_t> m_playMarks[kSeqCount] = {};
  std::map<std::string, std::string> m_templateVars;
  CAppInfo* m_appInfo;
  std::list<SSessionInfo> m_sessions;
  std::thread m_requestThread;
  std::thread m_responseThread;
  std::thread m_pingThread;
  AdsServerSeams m_seams;
  std::mutex m_pingLock;
  std::string m_trackLoc;
  CHttpObjectEx* m_pingHttp = nullptr;  // the report GET in flight
  std::mutex m_waitLock;
  std::map<unsigned, std::unique_ptr<tag_Ads_Response_Info>> m_waiting;
  // Room that came before its reply was parked.
  std::set<unsigned> m_roomCame;
  std::unique_ptr<CQueue<tag_Ads_Request_Info>> m_requestQueue;
  std::unique_ptr<CQueue<tag_Ads_Response_Info>> m_responseQueue;
  std::unique_ptr<CQueue<tag_Ads_Ping_Info>> m_pingQueue;
};

// The request queue HandleRequest feeds (one server per process).
extern std::atomic<CQueue<tag_Ads_Request_Info>*> s_pRequestQueue;

// Request values that end up in URLs, XML, HTML and SQL must stay inside
// this set; anything else closes the request unanswered.
bool IsUrlSafeValue(const std::string& value);

// Template expander: replaces mark-name-mark by the variable's value.
class CVariableParse {
 public:
  static int Parse(const char* text, char mark, const std::map<std::string, std::string>& vars,
                   std::string& out);
};

// Replaces every occurrence of `from` by `to`, scanning on after each
// inserted text.
void string_replace(std::string& text, const std::string& from, const std::string& to);

// Shuffles runs of equal records (whole: the entire range).
class CSelectAdsCombination {
 public:
  static void RandomizeOrder(_tagAdFileInfo** first, int n, bool whole,
                             bool (*equal)(const _tagAdFileInfo&, const _tagAdFileInfo&),
                             const std::function<void(unsigned)>& seed, const std::function<int()>& random,
                             unsigned seedValue);
  static bool CompareAdFileInfo(const _tagAdFileInfo& a, const _tagAdFileInfo& b) { return a.nCPM == b.nCPM; }
};

}  // namespace qeb::ads
