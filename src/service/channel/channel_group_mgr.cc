#include "service/channel/channel_group_mgr.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/diag.h"
#include "base/url_encoder.h"
#include "base/xml.h"

namespace {

// A blocking client whose transfer also ends when the manager stops: the
// subscription request must never hold up the destructor.
class StoppableHttp : public CHttpObject {
 public:
  explicit StoppableHttp(const std::atomic<bool>* stop) : m_external(stop) {}

 protected:
  bool ShouldAbort() const override { return CHttpObject::ShouldAbort() || m_external->load(); }

 private:
  const std::atomic<bool>* m_external;
};

// Texts from settings, the service or the user go into the request XML
// escaped, so none of them can change its structure.
std::string Esc(const std::string& text) { return qeb::xml::Escape(text); }

bool FileExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

CChannelGroupMgr::CChannelGroupMgr() = default;

CChannelGroupMgr::~CChannelGroupMgr() {
  m_stop = true;
  m_subscribeStop = true;
  {
    std::lock_guard<std::mutex> lock(m_sleepMutex);
    m_sleepCv.notify_all();
  }
  // Only this manager's transfer: the process-wide stop would fail every
  // later download in the process (the hub can start again).
  m_http.StopTransfer();
  if (m_thread.joinable()) m_thread.join();
  m_peer.reset();
  m_subscribe.reset();
  m_dynamic.reset();
  m_static.reset();
}

void CChannelGroupMgr::SetTiming(std::uint32_t peerPeriodMs, std::chrono::milliseconds tick) {
  m_peerPeriodMs = peerPeriodMs;
  m_tick = tick;
}

int CChannelGroupMgr::Initialize(_ServiceInfo* const* channelServers, const _ServiceInfo* peerService,
                                 unsigned dynamicSeconds, unsigned staticSeconds, unsigned subscribeSeconds,
                                 IEventReceiver* receiver, const char* dataFolder, const char* language,
                                 const char* country, bool notifyReady, const CAppInfo* appInfo) {
  if (m_thread.joinable()) return -1;
  m_notifyReady = notifyReady;
  if (appInfo != nullptr) m_app = *appInfo;
  m_dataFolder = std::string(dataFolder != nullptr ? dataFolder : "") + "/";
  m_country = country != nullptr ? country : "";
  m_language = language != nullptr ? language : "";
  m_deliverer.AddEventListener(receiver);
  if (dynamicSeconds != 0) m_periods.dynamicMs = dynamicSeconds * 1000;
  if (staticSeconds != 0) m_periods.staticMs = staticSeconds * 1000;
  if (subscribeSeconds != 0) m_periods.subscribeMs = subscribeSeconds * 1000;
  {
    std::lock_guard<std::mutex> lock(m_failoverMutex);
    for (auto* const* p = channelServers; p != nullptr && *p != nullptr; ++p) {
      // The entries are channel endpoints (see the header): copy them whole.
      m_servers.push_back(std::make_unique<CChannelServiceInfo>(*static_cast<CChannelServiceInfo*>(*p)));
    }
    if (m_servers.empty()) return -1;
    m_fallback = std::make_unique<CChannelServiceInfo>(*m_servers.front());
  }
  m_static = std::make_unique<CStaticUpdate>();
  m_dynamic = std::make_unique<CDynamicUpdate>();
  m_subscribe = std::make_unique<CSubscribeUpdate>();
  m_peer = std::make_unique<CPeerUpdate>();
  if (!m_static->Initialize(&m_deliverer) || !m_dynamic->Initialize(&m_deliverer) ||
      !m_subscribe->Initialize(&m_deliverer) || !m_peer->Initialize(peerService)) {
    m_static.reset();
    m_dynamic.reset();
    m_subscribe.reset();
    m_peer.reset();
    return -1;
  }
  m_stop = false;
  try {
    m_thread = std::thread(&CChannelGroupMgr::ThreadMain, this);
  } catch (...) {
    m_stop = true;
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------ queries
//
// Every lookup holds the list mutex while it searches: the refresh thread
// inserts and erases in the same indexes. What a pointer query returns is
// only safe to use while the caller holds the mutex (HoldChannelList).

std::unique_lock<std::recursive_mutex> CChannelGroupMgr::HoldChannelList() {
  if (!m_static) return {};
  return std::unique_lock<std::recursive_mutex>(m_static->ListMutex());
}

_CHANNEL_ITEM* CChannelGroupMgr::FindChannelByID(unsigned id) {
  if (!m_static) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
  return m_static->FindChannelByID(id);
}

bool CChannelGroupMgr::FindChannelByID(unsigned id, _CHANNEL_ITEM& copy) {
  if (!m_static) return false;
  std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
  const _CHANNEL_ITEM* rec = m_static->FindChannelByID(id);
  if (rec == nullptr) return false;
  copy = *rec;
  return true;
}

_CHANNEL_ITEM* CChannelGroupMgr::FindChannelByNum(unsigned number) {
  if (!m_static) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
  return m_static->FindChannelByNum(number);
}

CGroupNode* CChannelGroupMgr::FindGroup(unsigned id) {
  if (!m_static) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
  return m_static->FindGroup(id);
}

CGroupNode* CChannelGroupMgr::GetRootGroup() {
  if (!m_static) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
  return m_static->GetRootGroup();
}

std::set<std::uint32_t> CChannelGroupMgr::GetChannelGroupSet(unsigned id) {
  if (!m_static) return {};
  std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
  return m_static->GetChannelGroupSet(id);
}

std::uint32_t CChannelGroupMgr::FindFullID(unsigned id) {
  if (!m_static) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
  return m_static->FindFullID(id);
}

unsigned CChannelGroupMgr::GetAllChannelsCount() {
  if (!m_static) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
  return m_static->GetAllChannelsCount();
}

unsigned CChannelGroupMgr::GetAllGroupsCount() {
  if (!m_static) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
  return m_static->GetAllGroupsCount();
}

_CHANNEL_ITEM* CChannelGroupMgr::GetChannelByIndex(unsigned i) {
  if (!m_static) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
  return m_static->GetChannelByIndex(i);
}

bool CChannelGroupMgr::GetURL(unsigned id, std::string& url) {
  url.clear();
  if (!m_static || !m_peer) return false;
  std::string prefix = m_peer->GetPeerServerStr();
  if (prefix.empty()) return false;
  std::string stream;
  {
    std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
    if (!m_static->GetURL(id, stream)) return false;
  }
  url = prefix + stream;
  return true;
}

int CChannelGroupMgr::GetNextPeerService() { return m_peer ? m_peer->GetNextPeerServer() : -1; }

void CChannelGroupMgr::Lock_Channellist() {
  if (m_static) m_static->Lock_Channellist();
}
bool CChannelGroupMgr::Trylock_Channellist() { return m_static && m_static->Trylock_Channellist(); }
void CChannelGroupMgr::Unlock_Channellist() {
  if (m_static) m_static->Unlock_Channellist();
}

int CChannelGroupMgr::SaveChannelList(const std::string& version) {
  if (!m_static) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
  std::string path = m_dataFolder + "ChannelList.xml";
  m_static->SaveChannelList(path.c_str(), version.c_str(), m_dynamic.get());
  return 0;
}

std::string CChannelGroupMgr::GetVersion() {
  if (!m_static) return m_version;
  std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
  return m_version;
}

// ------------------------------------------------------------ sign-in

void CChannelGroupMgr::SetLogonStatus(bool on, unsigned long long userId, std::string userIdText) {
  std::lock_guard<std::mutex> lock(m_logonMutex);
  if (on) {
    if (userId == 0) return;
    // The same user again changes nothing (its id text may come in
    // another spelling: the guide page writes it in upper case).
    if (m_signedIn && userId == m_userId) return;
  } else if (!m_signedIn) {
    return;
  }
  // Another user, or nobody, from here on: an answer asked for before
  // (for the user that ends, or for nobody) is no longer this user's.
  ++m_userGeneration;
  // The subscriptions in place go in the same step that makes the new user
  // seen, not left to the refresh thread's next look: a Play made meanwhile
  // would still find them (and their channel passwords), a list of the new
  // user fetched before the clearing would be wiped by it, and a new user's
  // list without entries changes nothing. The logon mutex is never taken
  // under the list mutex, so holding both in this order is safe; the events
  // go to receivers that only queue or post them.
  if (m_static && m_subscribe) {
    std::lock_guard<std::recursive_mutex> listLock(m_static->ListMutex());
    m_subscribe->ClearSubscribe(m_static.get());
  }
  if (on) {
    m_userId = userId;
    m_userIdText = std::move(userIdText);
  } else {
    m_userId = 0;
    m_userIdText.assign(1, '0');  // GCC 12 at -O3 warns falsely on assigning a literal
  }
  m_signedIn = on;
  m_subscribePending = true;
}

bool CChannelGroupMgr::GetLogonStatus() {
  std::lock_guard<std::mutex> lock(m_logonMutex);
  return m_signedIn;
}

bool CChannelGroupMgr::RefreshSubscribe() {
  if (!m_static || !m_subscribe) return false;
  // Read before the request reads the user's id text: a change between the
  // two moves the generation, and the answer is dropped.
  const std::uint64_t generation = m_userGeneration.load();
  StoppableHttp http(&m_subscribeStop);
  std::string answer;
  if (RequstInfo(&http, std::string(), QEB_MESSAGE_SUBSCRIBED, &answer) != 0) return false;
  CXml xml;
  if (!xml.LoadXml(answer.data(), static_cast<unsigned>(answer.size()))) return false;
  // Applied under the list mutex: the refresh thread may be applying a
  // list at the same time, and both change the channel records.
  std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
  // The user it was asked for has ended meanwhile: its subscriptions were
  // cleared, and must not come back under the next user.
  if (m_userGeneration.load() != generation) return false;
  return m_subscribe->UpdateSubscribeInfo(xml, m_static.get());
}

// ------------------------------------------------------------ requests

std::string CChannelGroupMgr::BuildRequest(int kind, const std::string& version) {
  // The country changes on the refresh thread: only its own requests
  // (static and dynamic) carry it.
  auto localeElement = [this]() -> std::string {
    if (m_country.empty()) return {};
    // "<LOCALE><COUNTRY>%s</COUNTRY></LOCALE>" in at most 63 characters: a
    // longer country is cut (whole characters of the escaped text), never
    // the element around it.
    static constexpr std::size_t kFrame = sizeof("<LOCALE><COUNTRY></COUNTRY></LOCALE>") - 1;
    std::string country;
    for (char c : m_country) {
      std::string e = Esc(std::string(1, c));
      if (country.size() + e.size() > 63 - kFrame) break;
      country += e;
    }
    return "<LOCALE><COUNTRY>" + country + "</COUNTRY></LOCALE>";
  };
  const std::string app = Esc(m_app.name);
  const std::string appVer = Esc(m_app.version);
  const std::string aff = std::to_string(m_app.affiliate);
  std::string text;
  switch (kind) {
    case QEB_MESSAGE_STATIC:
      text = "<X_GET_CHANNEL_LIST peer_id=\" \" version=\"" + Esc(version) + "\" language=\"" + Esc(m_language) +
             "\" class=\"1\" event=\"getChannelList\" docver=\"3.1\"><APP>" + app + "</APP><APPVER>" + appVer +
             "</APPVER><AFF>" + aff + "</AFF>" + localeElement() +
             " <FULL_USER_ID>QB</FULL_USER_ID><USERNAME>QB</USERNAME><PASSWORD>QB</PASSWORD> </X_GET_CHANNEL_LIST>";
      break;
    case QEB_MESSAGE_DYNAMIC:
      text = "<X_GET_CHANNEL_DYNAMIC_LIST event=\"getChannelDynamicList\" version=\"0\" docver=\"3.1\"><APP>" + app +
             "</APP><APPVER>" + appVer + "</APPVER><AFF>" + aff + "</AFF> " + localeElement() + "</X_GET_CHANNEL_DYNAMIC_LIST>";
      break;
    case QEB_MESSAGE_SUBSCRIBED: {
      std::string user;
      {
        std::lock_guard<std::mutex> lock(m_logonMutex);
        user = m_userIdText;
      }
      qeb::diag::Out("%s ", user.c_str());
      text = "<X_GET_SUBSCRIBED_CHANNELS event=\"getSubscribedChannels\" docver=\"2.0\"> <USERID>" + Esc(user) +
             "</USERID><AFF>" + aff + "</AFF></X_GET_SUBSCRIBED_CHANNELS>";
      break;
    }
    case QEB_MESSAGE_PEER:
      text = "<X_GET_PEER_LIST event=\"getPeerServiceList\" docver=\"2.0\"><APP>" + app + "</APP><APPVER>" + appVer +
             "</APPVER><AFF>" + aff + "</AFF></X_GET_PEER_LIST>";
      break;
    default:
      return {};
  }
  // A longer text was cut in the original buffer; refuse it instead of
  // sending a broken document.
  if (text.size() > 511) return {};
  return text;
}

CChannelServiceInfo* CChannelGroupMgr::NextChannelServerLocked(const CChannelServiceInfo* failed) {
  const int n = static_cast<int>(m_servers.size());
  for (;;) {
    const int i = m_walk.Next(n);
    if (i < 0) {
      const auto now = std::chrono::steady_clock::now();
      if (!m_walkEnded) {
        m_walkEnded = true;
        m_walkEndedAt = now;
        return nullptr;
      }
      if (now - m_walkEndedAt < kWalkRestartTicks * m_tick) return nullptr;
      // Every server failed a while ago and only the fallback has been
      // asked since: the others may be back, so walk them again.
      m_walk = qeb::service::FailoverWalk();
      m_walkEnded = false;
      continue;
    }
    CChannelServiceInfo* server = m_servers[static_cast<std::size_t>(i)].get();
    // A fresh walk starts at the primary: not again when it just failed.
    if (server != failed) return server;
  }
}

int CChannelGroupMgr::RequstInfo(IHttpInterface* http, const std::string& version, int kind, std::string* answer) {
  answer->clear();
  std::string text = BuildRequest(kind, version);
  if (text.empty()) return -1;
  std::string body = "xmltext=" + CURLEncoder::Encode(text);

  CChannelServiceInfo target;
  const CChannelServiceInfo* tried = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_failoverMutex);
    if (m_current == nullptr) m_current = NextChannelServerLocked(nullptr);
    if (m_current == nullptr) m_current = m_fallback.get();
    if (m_current == nullptr) return -1;
    target = *m_current;
    tried = m_current;
  }
  int rc = -3;
  for (;;) {
    if (m_stop) return -8;
    if (http->Initialize(nullptr, kRecvKb) != 0) return -1;
    http->SetUserAgent(m_app.userAgent);
    http->SetPostFields(body.c_str());
    const std::string& path = kind == QEB_MESSAGE_DYNAMIC ? target.GetDynamicUrl() : target.GetStaticUrl();
    char url[512];
    std::snprintf(url, sizeof url, "http://%s:%d%s", target.server, target.port, path.c_str());
    rc = http->DoPost(url, 0);
    if (m_stop) return -8;
    if (rc == 0) {
      // An error page is not an answer: the next server is asked instead.
      long status = http->GetResponseCode();
      if (status >= 200 && status < 300) {
        answer->assign(http->GetContent(), http->GetContentLen());
        // The server that answered stays current; when it fails later, the
        // walk starts over from the primary instead of where an old
        // outage left it.
        std::lock_guard<std::mutex> lock(m_failoverMutex);
        m_walk = qeb::service::FailoverWalk();
        m_walkEnded = false;
        return 0;
      }
      rc = -3;
    }
    // -8 here is a request that ran out of rounds on a slow server, not a
    // stop: it fails over like any other failure.
    std::lock_guard<std::mutex> lock(m_failoverMutex);
    m_current = NextChannelServerLocked(tried);
    if (m_current == nullptr) return rc == -8 ? -3 : rc;
    target = *m_current;
    tried = m_current;
  }
}

int CChannelGroupMgr::RequestAllInfo(bool staticDue, bool peerDue) {
  m_dynamicAnswer.clear();
  if (RequstInfo(&m_http, m_version, QEB_MESSAGE_DYNAMIC, &m_dynamicAnswer) == -8) return -8;
  if (staticDue && !m_stop) {
    m_staticAnswer.clear();
    if (RequstInfo(&m_http, m_version, QEB_MESSAGE_STATIC, &m_staticAnswer) == -8) return -8;
  }
  if (peerDue && !m_stop) {
    m_peerAnswer.clear();
    if (RequstInfo(&m_http, m_version, QEB_MESSAGE_PEER, &m_peerAnswer) == -8) return -8;
  }
  return m_stop ? -8 : 0;
}

// ------------------------------------------------------------ the thread

bool CChannelGroupMgr::SleepTick() {
  std::unique_lock<std::mutex> lock(m_sleepMutex);
  return !m_sleepCv.wait_for(lock, m_tick, [this] { return m_stop.load(); });
}

void CChannelGroupMgr::RaiseListReady() {
  m_deliverer.DeliverEvent(CHANNEL_EVENT_LIST_READY, 0, nullptr);
  m_firstLoad = false;
  m_deliverer.DoCommand();
}

CChannelGroupMgr::NotedUser CChannelGroupMgr::NoteUser() {
  std::lock_guard<std::mutex> lock(m_logonMutex);
  return NotedUser{m_signedIn, m_userGeneration.load()};
}

void CChannelGroupMgr::WatchSignIn(unsigned ticks, NotedUser* noted, unsigned* subCounter, unsigned subCycles) {
  for (unsigned i = 0; i < ticks && !m_stop; ++i) {
    const NotedUser now = NoteUser();
    if (!now.signedIn && noted->signedIn) {
      std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
      m_subscribe->ClearSubscribe(m_static.get());
    } else if (now.signedIn && (!noted->signedIn || now.generation != noted->generation)) {
      // Signed in, or another user in place of the one noted (whose
      // subscriptions went when it ended).
      RefreshSubscribe();
      *subCounter = 0;
    } else if (now.signedIn && *subCounter >= subCycles) {
      RefreshSubscribe();
      *subCounter = 0;
    }
    *noted = now;
    if (!SleepTick()) break;
  }
}

void CChannelGroupMgr::ThreadMain() {
  const std::string listPath = m_dataFolder + "ChannelList.xml";
  const std::string peerPath = m_dataFolder + "PeerList.xml";
  if (FileExists(listPath)) {
    CXml xml;
    if (xml.Open(listPath.c_str())) {
      const bool signedIn = GetLogonStatus();  // never under the list mutex
      std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
      int r = m_static->UpdateStaticInfo(xml, m_version, m_country, signedIn, m_dynamic.get(),
                                         m_subscribe.get());
      if (r >= 0 && m_notifyReady) RaiseListReady();
    }
  }
  if (FileExists(peerPath)) {
    CXml xml;
    if (xml.Open(peerPath.c_str())) m_peer->UpdatePeerInfo(xml);
  }

  NotedUser noted = NoteUser();
  const std::uint32_t dyn = m_periods.dynamicMs;
  const unsigned staticCycles = m_periods.staticMs / dyn;
  const unsigned subCycles = m_periods.subscribeMs / dyn;
  const unsigned peerCycles = m_peerPeriodMs / dyn;
  const unsigned ticks = dyn / 1000;
  unsigned staticCounter = staticCycles;
  unsigned peerCounter = peerCycles;
  unsigned subCounter = subCycles;

  while (!m_stop) {
    const bool staticDue = staticCounter >= staticCycles;
    const bool peerDue = peerCounter >= peerCycles;
    if (RequestAllInfo(staticDue, peerDue) == -8) break;

    if (staticDue && !m_stop) {
      const bool signedIn = GetLogonStatus();
      std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
      CXml xml;
      if (!m_staticAnswer.empty() &&
          xml.LoadXml(m_staticAnswer.data(), static_cast<unsigned>(m_staticAnswer.size()))) {
        int r = m_static->UpdateStaticInfo(xml, m_version, m_country, signedIn, m_dynamic.get(),
                                           m_subscribe.get());
        if (r >= 0) {
          m_static->SaveChannelList(listPath.c_str(), m_version.c_str(), m_dynamic.get());
          if (m_firstLoad) RaiseListReady();
        }
      }
      staticCounter = 0;
    }

    bool dynamicApplied = false;
    {
      std::lock_guard<std::recursive_mutex> lock(m_static->ListMutex());
      bool changed = false;
      dynamicApplied = !m_dynamicAnswer.empty() &&
                       m_dynamic->UpdateDynamicInfo(m_dynamicAnswer.data(), static_cast<int>(m_dynamicAnswer.size()),
                                                    changed, m_static.get());
    }
    if (!dynamicApplied) {
      // Offline or a bad answer: wait one period before asking again
      // rather than asking in a tight loop.
      WatchSignIn(ticks, &noted, &subCounter, subCycles);
      continue;
    }

    if (peerDue && !m_stop) {
      if (m_peer->RefreshPeer(m_peerAnswer.data(), m_peerAnswer.size(), peerPath)) peerCounter = 0;
    }
    if (m_subscribePending.exchange(false)) RefreshSubscribe();
    WatchSignIn(ticks, &noted, &subCounter, subCycles);
    ++staticCounter;
    ++peerCounter;
    ++subCounter;
  }
}
