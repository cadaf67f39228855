// CAdsServer: start, stop, the request check on the facade's threads, the
// request and response stages and the three workers.
#include "ads/adserver/ads_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ads/rules/rule_parser.h"
#include "ads/store/db_operator.h"
#include "base/diag.h"
#include "base/http_object.h"
#include "base/key_mgr.h"
#include "base/net_tool.h"
#include "service/app_info.h"
#include "service/locator/service_locator.h"

namespace qeb::ads {

std::atomic<CQueue<tag_Ads_Request_Info>*> s_pRequestQueue{nullptr};

namespace {

using namespace std::chrono_literals;

enum PathId : std::uint32_t {
  kGetStartCo = 1,
  kStartCo = 2,
  kMainAsx = 3,
  kEventAsx = 4,
  kCo = 5,
  kSmil = 6,
  kPopAd = 7,
};

PlugInData s_aPlugInData[] = {
    {"/getstartco", reinterpret_cast<void*>(std::uintptr_t{kGetStartCo}), &CAdsServer::HandleRequest},
    {"/startco", reinterpret_cast<void*>(std::uintptr_t{kStartCo}), &CAdsServer::HandleRequest},
    {"/main.asx", reinterpret_cast<void*>(std::uintptr_t{kMainAsx}), &CAdsServer::HandleRequest},
    {"/event.asx", reinterpret_cast<void*>(std::uintptr_t{kEventAsx}), &CAdsServer::HandleRequest},
    {"/co", reinterpret_cast<void*>(std::uintptr_t{kCo}), &CAdsServer::HandleRequest},
    {"/smil", reinterpret_cast<void*>(std::uintptr_t{kSmil}), &CAdsServer::HandleRequest},
    {"/popad", reinterpret_cast<void*>(std::uintptr_t{kPopAd}), &CAdsServer::HandleRequest},
    {nullptr, nullptr, nullptr},
};

// The address answers put into their URLs; written by Start before the
// facade takes requests, read by the request worker.
std::string& LocalAddrText() {
  static std::string addr = "127.0.0.1";
  return addr;
}

// Values the hub sends are host names, paths, numbers, rule texts and
// report headers: letters, digits and URL punctuation. Quotes, angle
// brackets, "&", "%", "#", blanks and control or non-ASCII bytes would
// change what an answer's XML, HTML, URL or a store query means.
bool UrlSafeChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("-._~:/?@!$()*+,;=", c) != nullptr && c != 0;
}

// A variable counts as given when present with a non-empty value.
const std::string* Given(const VarMap& vars, const char* name) {
  auto it = vars.find(name);
  if (it == vars.end() || it->second.empty()) return nullptr;
  return &it->second;
}

std::uint32_t Number(const std::string& text) {
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// An ad id: false for a value past 32 bits (or negative), which names no ad
// rather than whatever its low 32 bits are.
bool FileId(const std::string& text, std::uint32_t& id) {
  const char* p = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*p)) != 0) ++p;
  errno = 0;
  unsigned long long n = std::strtoull(p, nullptr, 10);
  if (errno == ERANGE || *p == '-' || n > 0xFFFFFFFFull) {
    id = 0;
    return false;
  }
  id = static_cast<std::uint32_t>(n);
  return true;
}

// Reads one request's variables into the record; false closes the request
// without a reply (a required variable missing or empty, an unsafe value,
// a sequence number above 1023).
bool ReadVariables(std::uint32_t type, const VarMap& vars, tag_Ads_Request_Info& r) {
  auto need = [&](const char* name, std::string& into) {
    const std::string* v = Given(vars, name);
    if (v == nullptr || !IsUrlSafeValue(*v)) return false;
    into = *v;
    return true;
  };
  auto needNumber = [&](const char* name, std::uint32_t& into) {
    const std::string* v = Given(vars, name);
    if (v == nullptr) return false;
    into = Number(*v);
    return true;
  };
  auto needFileId = [&]() {
    const std::string* v = Given(vars, "fid");
    if (v == nullptr) return false;
    r.fileIdOutOfRange = !FileId(*v, r.fileId);
    return true;
  };
  auto optional = [&](const char* name, std::string& into) {
    const std::string* v = Given(vars, name);
    if (v == nullptr) return true;
    if (!IsUrlSafeValue(*v)) return false;
    into = *v;
    return true;
  };
  auto seqOk = [&](const char* name, std::uint32_t& into) {
    const std::string* v = Given(vars, name);
    if (v == nullptr) return false;
    unsigned long long n = std::strtoull(v->c_str(), nullptr, 10);
    if (n > 1023) return false;
    into = static_cast<std::uint32_t>(n);
    return true;
  };
  std::string text;
  switch (type) {
    case kGetStartCo:
      return needNumber("cid", r.channelId) && needNumber("af", r.af) && needNumber("at", r.at) &&
             need("session", r.session) && needNumber("dur", r.duration) && optional("gid", r.groups) &&
             optional("lang", r.language);
    case kStartCo:
      if (!needFileId()) return false;
      r.ping.fileId = r.fileId;
      if (!seqOk("seq", r.seq) || !need("rpt", r.ping.rpt) || !need("loc", r.ping.loc) ||
          !needNumber("affid", r.ping.affId) || !needNumber("af", r.af) || !need("session", r.session)) {
        return false;
      }
      r.ping.af = r.af;
      return true;
    case kMainAsx: {
      std::uint32_t port = 0;
      if (!needNumber("port", port)) return false;
      r.playPort = static_cast<std::uint16_t>(port);
      if (!optional("url", r.playPath) || !optional("gid", r.groups) || !optional("lang", r.language)) return false;
      if (!need("key", text)) return false;
      r.key = Number(text);
      if (const std::string* st = Given(vars, "st")) {
        r.timeKind = 1;
        r.timeValue = static_cast<std::uint64_t>(std::atoll(st->c_str()));
      } else if (const std::string* t = Given(vars, "t")) {
        r.timeKind = 2;
        r.timeValue = static_cast<std::uint64_t>(std::atoll(t->c_str()));
      }
      return needNumber("stream", r.stream);
    }
    case kEventAsx:
      return needNumber("dur", r.duration) && needNumber("cid", r.channelId) && need("rpt", r.ping.rpt) &&
             need("loc", r.ping.loc) && needNumber("af", r.af) && needNumber("at", r.at) &&
             need("session", r.session) && optional("gid", r.groups) && optional("lang", r.language);
    case kCo:
      if (!needFileId()) return false;
      r.ping.fileId = r.fileId;
      if (!seqOk("seq", r.seq) || !need("rpt", r.ping.rpt) || !need("loc", r.ping.loc) ||
          !needNumber("affid", r.ping.affId) || !needNumber("af", r.ping.af)) {
        return false;
      }
      r.af = r.ping.af;
      return true;
    case kSmil: {
      if (!need("videosrc", r.smilSrc)) return false;
      // The other variables join the source in name order; they land in
      // the same attribute, so they pass the same check.
      for (const auto& [name, value] : vars) {
        if (name == "videosrc") continue;
        if (!IsUrlSafeValue(name) || !IsUrlSafeValue(value)) return false;
        r.smilSrc += "&amp;" + name + "=" + value;
      }
      string_replace(r.smilSrc, "'", "&apos;");
      string_replace(r.smilSrc, ">", "&gt;");
      string_replace(r.smilSrc, "<", "&lt;");
      string_replace(r.smilSrc, "\"", "&quot;");
      return true;
    }
    case kPopAd:
      return true;
    default:
      return false;
  }
}

AdsServerSeams DefaultSeams() {
  AdsServerSeams s;
  s.now = [] { return static_cast<std::uint64_t>(std::time(nullptr)); };
  s.seed = [](unsigned v) { std::srand(v); };
  s.random = [] { return std::rand(); };
  return s;
}

}  // namespace

bool IsUrlSafeValue(const std::string& value) {
  for (unsigned char c : value) {
    if (!UrlSafeChar(c)) return false;
  }
  return true;
}

const std::string& CAdsServer::LocalAddr() { return LocalAddrText(); }

CAdsServer::CAdsServer(std::uint16_t port, const char* dataFolder, const char* /*name*/, const char* dbName,
                       CAppInfo& appInfo)
    : m_appInfo(&appInfo), m_seams(DefaultSeams()) {
  qeb::diag::Out("start server at port %d\n", port);
  m_seams.sendPing = [this](const std::string& url) { SendPingHttp(url); };
  {
    // The built-in entry only: the owner names the service's own.
    CServiceLocator builtIn;
    if (builtIn.Initialize(nullptr, &appInfo)) m_trackLoc = TrackingLocationOf(builtIn);
  }
  m_requestQueue = std::make_unique<CQueue<tag_Ads_Request_Info>>(kQueueCapacity);
  m_responseQueue = std::make_unique<CQueue<tag_Ads_Response_Info>>(kQueueCapacity);
  m_pingQueue = std::make_unique<CQueue<tag_Ads_Ping_Info>>(kQueueCapacity);
  m_pDB = std::make_unique<CDBOperator>(eDBQEB);
  m_pHttpd = std::make_unique<CTinyHttpd>();
  m_pHttpd->SetRoomHandler([this](unsigned connId) { RoomFor(connId); });
  m_nPort = port;
  m_storeFolder = dataFolder != nullptr ? dataFolder : "";
  m_storeName = dbName != nullptr ? dbName : "";
  OpenStore();
  CKeyMgr::GetInstance()->GetKeyByTag('J', m_pingKey, sizeof m_pingKey);
}

CAdsServer::~CAdsServer() {
  Stop();
  JoinWorkers();
  CQueue<tag_Ads_Request_Info>* mine = m_requestQueue.get();
  s_pRequestQueue.compare_exchange_strong(mine, nullptr);
  // The facade's poll thread ends first, while everything it may reach is
  // still here: its last pass closes every connection and tells each reply
  // parked for room that its connection is gone (RoomFor, which closes the
  // stream through m_pHttpd). Only then do the facade and what was parked go.
  m_pHttpd->stop();
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_waiting.clear();
    m_roomCame.clear();
  }
  m_pHttpd.reset();
  m_requestQueue.reset();
  m_responseQueue.reset();
  m_pingQueue.reset();
  m_pDB.reset();
  std::memset(m_pingKey, 0, sizeof m_pingKey);
}

bool CAdsServer::OpenStore() {
  if (m_pDB->IsInitialized()) return true;
  // Another process may hold the database locked just now (an updater of
  // another program, a backup): the store stays closed and the next
  // request that needs it tries again, so ads come back once the lock is
  // gone instead of never for the rest of the run.
  unsigned rc = m_pDB->Initialize(m_storeFolder.c_str(), m_storeName.c_str(), false);
  if (rc != 0) qeb::diag::Out("OpenStore - store not opened (%u), tried again on the next request\n", rc);
  return rc == 0;
}

void CAdsServer::SetSeams(AdsServerSeams seams) {
  AdsServerSeams d = DefaultSeams();
  if (!seams.now) seams.now = d.now;
  if (!seams.seed) seams.seed = d.seed;
  if (!seams.random) seams.random = d.random;
  if (!seams.sendPing) seams.sendPing = [this](const std::string& url) { SendPingHttp(url); };
  m_seams = std::move(seams);
}

void CAdsServer::SetTrackingLocation(const std::string& location) {
  std::lock_guard<std::mutex> lock(m_pingLock);
  m_trackLoc = location;
}

std::string CAdsServer::TrackingLocation() {
  std::lock_guard<std::mutex> lock(m_pingLock);
  return m_trackLoc;
}

std::string CAdsServer::TrackingLocationOf(CServiceLocator& locator) {
  CServiceInfo* track = locator.GetServiceInfo("AD Track", SERVICE_CONFIG_PRIMARY);
  if (track == nullptr) track = locator.GetServiceInfo("AD Track", SERVICE_CONFIG_DEFAULT);
  if (track == nullptr) return {};
  // Reports are sent to "http://" and this text: a port other than the
  // scheme's own must be named, or they would all go to port 80.
  std::string location = track->server;
  if (track->port != kHttpPort) {
    // Appended piece by piece: GCC 12 at -O3 wrongly flags `":" + text`
    // as an overlapping copy (-Wrestrict).
    location += ':';
    location += std::to_string(track->port);
  }
  location += track->url;
  return location;
}

void CAdsServer::SendPingHttp(const std::string& url) {
  CHttpObjectEx http;
  if (http.Initialize(nullptr, 512) != 0) return;
  {
    // A report that starts after Stop is dropped; one in flight is broken
    // off by Stop, so a tracker that never answers cannot hold the stop.
    std::lock_guard<std::mutex> lock(m_pingLock);
    if (!m_bRunning) return;
    m_pingHttp = &http;
  }
  http.DoGet(url.c_str());
  std::lock_guard<std::mutex> lock(m_pingLock);
  m_pingHttp = nullptr;
}

void CAdsServer::JoinWorkers() {
  if (m_requestThread.joinable()) m_requestThread.join();
  if (m_responseThread.joinable()) m_responseThread.join();
  if (m_pingThread.joinable()) m_pingThread.join();
}

int CAdsServer::Start() {
  m_bRunning = 1;
  try {
    m_bRequestWorker = m_bResponseWorker = m_bPingWorker = 1;
    m_requestThread = std::thread(&CAdsServer::ProcessRequestThread, this);
    m_responseThread = std::thread(&CAdsServer::ProcessResponseThread, this);
    m_pingThread = std::thread(&CAdsServer::ProcessPingThread, this);
  } catch (const std::system_error&) {
    Stop();
    JoinWorkers();
    return -1;
  }
  const std::uint16_t first = m_nPort;
  int tries = 0;
  for (;;) {
    if (m_pHttpd->init(m_nPort, ".", s_aPlugInData, nullptr) == 0) break;
    if (first == 0 || ++tries >= kPortTries) {
      Stop();
      JoinWorkers();
      return -1;
    }
    m_nPort = static_cast<std::uint16_t>(m_nPort - 1);
  }
  m_nPort = m_pHttpd->port();
  char addr[16] = {};
  CNetTool::GetLocalhostIpStringA(addr, sizeof addr);
  addr[sizeof addr - 1] = '\0';
  LocalAddrText() = addr;
  m_templateVars["server"] = addr;
  m_templateVars["port"] = std::to_string(m_nPort.load());
  m_templateVars["ipaddress"] = "0.0.0.0";
  // Requests are taken only from here on: the address and the template
  // variables above are written before any request worker reads them (a
  // request that came in earlier was closed unanswered).
  s_pRequestQueue = m_requestQueue.get();
  if (m_pHttpd->run() != 0) {
    Stop();
    JoinWorkers();
    return -1;
  }
  m_bListening = true;
  while (m_bRequestWorker || m_bResponseWorker || m_bPingWorker) std::this_thread::sleep_for(1ms);
  JoinWorkers();
  m_bListening = false;
  return 0;
}

int CAdsServer::Stop() {
  int expected = 1;
  if (!m_bRunning.compare_exchange_strong(expected, 0)) return 0;
  CQueue<tag_Ads_Request_Info>* mine = m_requestQueue.get();
  s_pRequestQueue.compare_exchange_strong(mine, nullptr);
  m_requestQueue->Clear();
  m_responseQueue->Clear();
  m_pingQueue->Clear();
  std::lock_guard<std::mutex> lock(m_pingLock);
  if (m_pingHttp != nullptr) m_pingHttp->StopTransfer();
  return 0;
}

unsigned CAdsServer::HandleRequest(CTinyHttpd* httpd, unsigned connId, void* pathId, VarMap* vars) {
  auto record = std::make_unique<tag_Ads_Request_Info>();
  record->connId = connId;
  record->type = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pathId));
  qeb::diag::Out("con = %08x\n", connId);
  // groups and language start as "*" (the record's defaults).
  CQueue<tag_Ads_Request_Info>* queue = s_pRequestQueue.load();
  if (record->type == 0 || record->type > kPopAd || vars == nullptr || queue == nullptr ||
      !ReadVariables(record->type, *vars, *record)) {
    httpd->closeStream(connId);
    return 0;
  }
  tag_Ads_Request_Info* raw = record.release();
  if (!queue->EnQueue(raw)) {
    delete raw;  // stopping, or a full queue: no answer
    httpd->closeStream(connId);
  }
  return 0;
}

void CAdsServer::ProcessRequestThread(CAdsServer* self) {
  try {
    while (self->m_bRunning) {
      tag_Ads_Request_Info* request = self->m_requestQueue->DeQueue();
      if (request == nullptr) continue;
      tag_Ads_Response_Info* response = nullptr;
      if (self->ProcessRequest(request, response) == 0 && response != nullptr) {
        if (!self->m_responseQueue->EnQueue(response)) {
          self->m_pHttpd->closeStream(response->connId);
          delete response;
        }
      }
    }
  } catch (const std::exception& e) {
    qeb::diag::Err("ProcessRequestThread - %s\n", e.what());
  }
  self->m_bRequestWorker = 0;
}

void CAdsServer::ProcessResponseThread(CAdsServer* self) {
  try {
    while (self->m_bRunning) {
      tag_Ads_Response_Info* response = self->m_responseQueue->DeQueue();
      if (response == nullptr) continue;
      if (self->ProcessResponse(response) == 1) self->Park(response);
    }
  } catch (const std::exception& e) {
    qeb::diag::Err("ProcessResponseThread - %s\n", e.what());
  }
  self->m_bResponseWorker = 0;
}

void CAdsServer::Park(tag_Ads_Response_Info* response) {
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    if (m_roomCame.erase(response->connId) == 0) {
      m_waiting[response->connId].reset(response);
      return;
    }
  }
  Requeue(response);  // the room came first
}

void CAdsServer::RoomFor(unsigned connId) {
  std::unique_ptr<tag_Ads_Response_Info> response;
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    auto it = m_waiting.find(connId);
    if (it == m_waiting.end()) {
      // The worker was told "no room" and parks the reply right after.
      m_roomCame.insert(connId);
      return;
    }
    response = std::move(it->second);
    m_waiting.erase(it);
  }
  Requeue(response.release());
}

void CAdsServer::Requeue(tag_Ads_Response_Info* response) {
  if (!m_responseQueue->EnQueue(response)) {
    m_pHttpd->closeStream(response->connId);
    delete response;
  }
}

void CAdsServer::ProcessPingThread(CAdsServer* self) {
  try {
    while (self->m_bRunning) {
      tag_Ads_Ping_Info* ping = self->m_pingQueue->DeQueue();
      if (ping != nullptr) self->ProcessPing(ping);
    }
  } catch (const std::exception& e) {
    qeb::diag::Err("ProcessPingThread - %s\n", e.what());
  }
  self->m_bPingWorker = 0;
}

std::uint32_t CAdsServer::TakeSeq() {
  std::uint32_t seq = m_nNextSeq;
  m_playMarks[seq] = 0;
  m_nNextSeq = (m_nNextSeq + 1) % kSeqCount;
  return seq;
}

int CAdsServer::ProcessRequest(tag_Ads_Request_Info* requestRaw, tag_Ads_Response_Info*& out) {
  std::unique_ptr<tag_Ads_Request_Info> request(requestRaw);
  auto response = std::make_unique<tag_Ads_Response_Info>();
  response->connId = request->connId;
  out = nullptr;
  std::string body;
  int contentLen = 0;
  bool chunked = false;
  const char* contentType = "text/html";
  bool ok = true;
  // The playlist, the SMIL and the frameset are built without the store.
  const std::uint32_t type = request->type;
  if (type == kGetStartCo || type == kStartCo || type == kEventAsx || type == kCo) OpenStore();

  auto readAd = [&](std::uint32_t fileId, _tagAdFileInfo& ad) {
    if (request->fileIdOutOfRange) return static_cast<unsigned>(DB_NO_ROW);
    return Retry([&] { return m_pDB->GetAdFileInfo(fileId, ad); });
  };
  auto select = [&](bool start, _tagAdFileInfo& ad) -> unsigned {
    if (request->af != 0) {
      std::set<std::uint32_t> groups;
      RuleParser::ParseGroupList(request->groups, groups);
      return SelectAd(request->session, start, request->channelId, groups, request->language, request->at, ad,
                      request->duration);
    }
    unsigned fileId = 0;
    unsigned rc = Retry([&] { return m_pDB->GetDefaultFileID(fileId, start, 0); });
    if (rc == 0) rc = readAd(fileId, ad);
    ad.nDuration = 0;
    return rc;
  };

  switch (request->type) {
    case kGetStartCo: {
      _tagAdFileInfo ad;
      ok = select(true, ad) == 0;
      if (ok) GeneratePreloadXML(ad, *request, body);
      response->kind = 1;
      break;
    }
    case kStartCo: {
      _tagAdFileInfo ad;
      ok = readAd(request->fileId, ad) == 0;
      response->seq = request->seq;
      if (!ok) break;
      if (ad.nAdTemplateID != 0) {
        GeneratePreloadHtml(*request, body);
        response->kind = 1;
      } else {
        response->kind = 2;
        response->fileId = request->fileId;
        response->segment = 0;
        response->ping = request->ping;
        response->found = true;
        response->expectedSize = ad.nFileSize;
        contentLen = static_cast<int>(ad.nFileSize);
      }
      break;
    }
    case kMainAsx:
      GenerateMainAsx(*request, body);
      response->kind = 1;
      contentType = "video/x-ms-asf";
      break;
    case kEventAsx: {
      _tagAdFileInfo ad;
      ok = select(false, ad) == 0;
      if (ok) {
        GenerateEventAsx(ad, *request, body);
        ok = !body.empty();
      }
      response->kind = 1;
      break;
    }
    case kCo: {
      response->kind = 2;
      response->seq = request->seq;
      response->fileId = request->fileId;
      response->segment = 0;
      response->ping = request->ping;
      _tagAdFileInfo ad;
      if (readAd(request->fileId, ad) == 0) {
        response->found = true;
        response->expectedSize = ad.nFileSize;
        contentType = ContentTypeOf(ad.strExtension);
        contentLen = static_cast<int>(ad.nFileSize);
      } else {
        contentType = "text/plain";
        contentLen = 0;
        chunked = true;
      }
      break;
    }
    case kSmil:
      ok = GenerateSmil(*request, body) == 0;
      response->kind = 1;
      break;
    case kPopAd:
      body = kFrameset;
      response->kind = 1;
      break;
    default:
      ok = false;
  }
  if (!ok) {
    m_pHttpd->closeStream(request->connId);
    return -1;
  }
  if (response->kind == 1) {
    response->bodyLen = static_cast<std::uint32_t>(body.size());
    response->body.reset(new char[body.size() + 1]);
    std::memcpy(response->body.get(), body.data(), body.size());
    // The length goes with the headers: a length of 0 would be taken from
    // whatever the writer has buffered when the headers leave.
    contentLen = static_cast<int>(body.size());
  }
  m_pHttpd->setHeaders(request->connId, contentType, contentLen, chunked);
  out = response.release();
  return 0;
}

int CAdsServer::ProcessResponse(tag_Ads_Response_Info* responseRaw) {
  std::unique_ptr<tag_Ads_Response_Info> response(responseRaw);
  const unsigned conn = response->connId;
  if (response->kind == 1) {
    // A body that can never fit the connection's buffer would be put back
    // for ever.
    if (!response->body || response->bodyLen == 0 || response->bodyLen + 30ull >= CTinyHttpd::TBUFFER_LEN) {
      m_pHttpd->closeStream(conn);
      return -1;
    }
    int rc = m_pHttpd->writeData(conn, response->body.get(), static_cast<int>(response->bodyLen));
    if (rc < 0) {
      m_pHttpd->closeStream(conn);
      return -1;
    }
    if (rc == 0) {
      response.release();
      return 1;
    }
    m_pHttpd->closeStream(conn);
    return 0;
  }
  if (response->kind == 2) {
    bool complete = false;
    while (response->found) {
      if (!response->pending) {
        char* data = nullptr;
        unsigned size = 0;
        unsigned rc = Retry([&] {
          delete[] data;
          data = nullptr;
          return m_pDB->GetFileContent(response->fileId, response->segment, data, size);
        });
        if (rc != 0) {
          delete[] data;
          // Past the last segment is the normal end; anything else is a
          // store failure, and a segment missing in the middle shows as
          // fewer bytes than the file has: neither counts a play.
          complete = rc == DB_NO_ROW && response->sent == response->expectedSize;
          break;
        }
        if (size == 0) {
          delete[] data;
          if (++response->segment == 0) break;
          continue;
        }
        response->pending.reset(data);
        response->pendingSize = size;
      }
      const unsigned piece = std::min(kWritePiece, response->pendingSize - response->pendingDone);
      int rc = m_pHttpd->writeData(conn, response->pending.get() + response->pendingDone, static_cast<int>(piece));
      if (rc < 0) {
        qeb::diag::Out("SSSSSSSSSSSSSSSSSSSSend error");
        m_pHttpd->closeStream(conn);
        return -1;
      }
      if (rc == 0) {
        response.release();
        return 1;
      }
      response->sent += piece;
      response->pendingDone += piece;
      if (response->pendingDone < response->pendingSize) continue;
      response->pending.reset();
      response->pendingSize = 0;
      response->pendingDone = 0;
      if (++response->segment == 0) break;  // 16-bit segment numbers ran out
    }
    if (complete) {
      qeb::diag::Out("SSSSSSSSSSSSSSSSSSSSend success->fid = %u\n", response->fileId);
      // One count and one report per sequence number, and only for an ad
      // that was found and streamed to its last segment.
      const std::uint32_t seq = response->seq % kSeqCount;
      if (!response->ping.loc.empty() && !response->ping.rpt.empty() && m_playMarks[seq].load() == 0) {
        AddPlayCount(response->fileId);
        auto ping = std::make_unique<tag_Ads_Ping_Info>();
        ping->fileId = response->fileId;
        ping->affId = response->ping.affId;
        ping->af = response->ping.af;
        // The service's tracking, whatever the request named.
        ping->loc = "http://" + TrackingLocation();
        ping->rpt = response->ping.rpt;
        tag_Ads_Ping_Info* raw = ping.release();
        if (!m_pingQueue->EnQueue(raw)) delete raw;
        m_playMarks[seq] = 1;
      }
    }
    m_pHttpd->closeStream(conn);
    return 0;
  }
  m_pHttpd->closeStream(conn);
  return 0;
}

}  // namespace qeb::ads
