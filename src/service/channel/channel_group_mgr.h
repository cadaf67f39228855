// Keeps the service's channel list current for the whole player.
//
// Owns the four list updaters, the event deliverer, an HTTP client and one
// refresh thread. Every cycle (the dynamic period) the thread fetches the
// dynamic list, the static list when due and the peer-server list every
// peer period, applies them under the list mutex and raises events; between
// cycles it watches the sign-in state once a tick.
//
// Threads and locks:
//   - refresh thread: all fetching and applying, except subscription
//     refreshes, which also run on the caller's thread (RefreshSubscribe).
//   - list mutex (recursive, owned by the static list): held while an
//     answer is applied, while the cache is written, around subscription
//     changes and inside every query. A record or group a pointer query
//     returns may be deleted by the next applied list: keep the mutex
//     (HoldChannelList or Lock_Channellist) for as long as it is used.
//   - logon mutex: the signed-in flag, user id and its text. Never taken
//     under the list mutex (the user generation is read without it);
//     SetLogonStatus takes the list mutex under it.
//   - fail-over mutex: the channel-server walk and the current server.
//   - the stop flags are atomics set by the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http_object.h"
#include "service/app_info.h"
#include "service/channel/channel_event.h"
#include "service/channel/dynamic_update.h"
#include "service/channel/peer_update.h"
#include "service/channel/static_update.h"
#include "service/channel/subscribe_update.h"
#include "service/locator/service_info.h"

enum _QEBMessageMode { QEB_MESSAGE_STATIC = 0, QEB_MESSAGE_DYNAMIC = 1, QEB_MESSAGE_SUBSCRIBED = 2, QEB_MESSAGE_PEER = 3 };

class CChannelGroupMgr {
 public:
  static constexpr std::uint32_t kDefaultPeriodMs = 60000;
  static constexpr std::uint32_t kPeerPeriodMs = 300000;
  static constexpr unsigned long kRecvKb = 512;
  // After a full outage the servers are walked again after this many
  // watch steps (five minutes) without an answer.
  static constexpr unsigned kWalkRestartTicks = 300;

  CChannelGroupMgr();
  ~CChannelGroupMgr();
  CChannelGroupMgr(const CChannelGroupMgr&) = delete;
  CChannelGroupMgr& operator=(const CChannelGroupMgr&) = delete;

  // Test seam, before Initialize: the peer-list period and the length of
  // one watch step (one second in service).
  void SetTiming(std::uint32_t peerPeriodMs, std::chrono::milliseconds tick);

  // `channelServers` is the locator's "Channel Service" list: its entries
  // are CChannelServiceInfo objects. 0 when the refresh thread runs.
  int Initialize(_ServiceInfo* const* channelServers, const _ServiceInfo* peerService, unsigned dynamicSeconds,
                 unsigned staticSeconds, unsigned subscribeSeconds, IEventReceiver* receiver,
                 const char* dataFolder, const char* language, const char* country, bool notifyReady,
                 const CAppInfo* appInfo);

  // Holds the list mutex while the returned lock lives (recursive: the
  // queries may be called under it). Empty before Initialize.
  std::unique_lock<std::recursive_mutex> HoldChannelList();

  _CHANNEL_ITEM* FindChannelByID(unsigned id);
  bool FindChannelByID(unsigned id, _CHANNEL_ITEM& copy);
  _CHANNEL_ITEM* FindChannelByNum(unsigned number);
  CGroupNode* FindGroup(unsigned id);
  CGroupNode* GetRootGroup();
  std::set<std::uint32_t> GetChannelGroupSet(unsigned id);
  // The channel's full id (FCHID) under the list mutex; 0 when unknown.
  std::uint32_t FindFullID(unsigned id);
  unsigned GetAllChannelsCount();
  unsigned GetAllGroupsCount();
  _CHANNEL_ITEM* GetChannelByIndex(unsigned i);
  bool GetURL(unsigned id, std::string& url);
  int GetNextPeerService();

  // A sign-in of another user over the one signed in is, for the lists, a
  // sign-out of the first followed by a sign-in of the second. Whenever the
  // user changes (a sign-in, a sign-out or another user), every channel
  // loses the subscriptions in place at once, on the caller's thread, in
  // the same step that makes the new user seen; the refresh thread then
  // asks for the new user's list. A sign-in with user id 0 changes nothing.
  void SetLogonStatus(bool on, unsigned long long userId, std::string userIdText);
  bool GetLogonStatus();
  void Lock_User() { m_logonMutex.lock(); }
  void Unlock_User() { m_logonMutex.unlock(); }

  // True when an answer was applied. An answer asked for one user (or for
  // nobody) is dropped when the user changed while it was on its way.
  bool RefreshSubscribe();

  void Lock_Channellist();
  bool Trylock_Channellist();
  void Unlock_Channellist();
  int SaveChannelList(const std::string& version);

  // The request text of one kind (for tests; what RequstInfo posts before
  // form encoding). Empty for an unknown kind or a text over 511 bytes.
  std::string BuildRequest(int kind, const std::string& version);
  std::string GetVersion();

 private:
  struct Periods {
    std::uint32_t dynamicMs = kDefaultPeriodMs;
    std::uint32_t staticMs = kDefaultPeriodMs;
    std::uint32_t subscribeMs = kDefaultPeriodMs;
  };

  void ThreadMain();
  // 0, or -8 when the manager is being stopped.
  int RequestAllInfo(bool staticDue, bool peerDue);
  // 0 with the answer, -8 when stopped, another code when every server failed.
  int RequstInfo(IHttpInterface* http, const std::string& version, int kind, std::string* answer);
  // The next server of the walk, skipping `failed`; null when the walk has
  // ended. A walk that ended starts over once it has been quiet for
  // kWalkRestartTicks.
  CChannelServiceInfo* NextChannelServerLocked(const CChannelServiceInfo* failed);
  // What the refresh thread last saw of the sign-in state.
  struct NotedUser {
    bool signedIn = false;
    std::uint64_t generation = 0;
  };
  NotedUser NoteUser();
  // Watches the sign-in state once a tick for `ticks` ticks.
  void WatchSignIn(unsigned ticks, NotedUser* noted, unsigned* subCounter, unsigned subCycles);
  bool SleepTick();
  void RaiseListReady();

  CHttpObjectEx m_http;
  CAppInfo m_app{};
  std::string m_version = CStaticUpdate::kInitialVersion;  // refresh thread (and SaveChannelList callers)
  std::string m_country;
  std::string m_dataFolder;
  std::string m_language;

  std::mutex m_failoverMutex;  // guards the six fields below
  std::vector<std::unique_ptr<CChannelServiceInfo>> m_servers;
  CChannelServiceInfo* m_current = nullptr;
  std::unique_ptr<CChannelServiceInfo> m_fallback;
  qeb::service::FailoverWalk m_walk;  // starts over after each answer
  bool m_walkEnded = false;           // every server failed since the last answer
  std::chrono::steady_clock::time_point m_walkEndedAt;

  std::unique_ptr<CStaticUpdate> m_static;
  std::unique_ptr<CDynamicUpdate> m_dynamic;
  std::unique_ptr<CSubscribeUpdate> m_subscribe;
  std::unique_ptr<CPeerUpdate> m_peer;
  Periods m_periods;
  std::uint32_t m_peerPeriodMs = kPeerPeriodMs;
  std::chrono::milliseconds m_tick{1000};

  std::mutex m_logonMutex;  // guards the three fields below
  unsigned long long m_userId = 0;
  std::string m_userIdText;
  bool m_signedIn = false;
  // Counts the changes of user (a sign-in, a sign-out, another user): an
  // answer asked for before a change is not the current user's. Written
  // under the logon mutex, read without it.
  std::atomic<std::uint64_t> m_userGeneration{0};

  std::atomic<bool> m_stop{true};
  std::atomic<bool> m_subscribeStop{false};
  std::mutex m_sleepMutex;
  std::condition_variable m_sleepCv;
  std::thread m_thread;
  CEventDeliverer m_deliverer;
  bool m_firstLoad = true;  // refresh thread only
  bool m_notifyReady = false;
  std::atomic<bool> m_subscribePending{false};
  // Last answers of each kind; refresh thread only.
  std::string m_dynamicAnswer;
  std::string m_staticAnswer;
  std::string m_peerAnswer;
};
