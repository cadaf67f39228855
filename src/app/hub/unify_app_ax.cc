// Start-up steps of the hub that need only the service clients: keys, the
// locator, the channel manager and the stream endpoint.
#include "app/hub/unify_app_ax.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>

#include "app/hub/defcfg.h"
#include "base/key_mgr.h"
#include "base/program_key.h"

CServiceLocator CUnifyAppAx::m_ServiceLocator;

namespace {

// The events the view wants, in the order they are registered.
constexpr unsigned kAcceptedEvents[] = {
    CHANNEL_EVENT_LIVE_ADDED,       CHANNEL_EVENT_LIVE_REMOVED,      CHANNEL_EVENT_LIVE_CHANGED,
    CHANNEL_EVENT_CHANNEL_ADDED,    CHANNEL_EVENT_CHANNEL_DELETED,   CHANNEL_EVENT_CHANNEL_CHANGED,
    CHANNEL_EVENT_CHANNEL_GROUPED,  CHANNEL_EVENT_CHANNEL_UNGROUPED, CHANNEL_EVENT_GROUP_ADDED,
    CHANNEL_EVENT_GROUP_DELETED,    CHANNEL_EVENT_GROUP_RENAMED,     CHANNEL_EVENT_GROUP_ATTACHED,
    CHANNEL_EVENT_GROUP_DETACHED,   CHANNEL_EVENT_LIST_REPLACED,     CHANNEL_EVENT_SHOW_STATUS,
    CHANNEL_EVENT_LIST_READY,
};

constexpr unsigned kListPeriodSeconds = 60;

}  // namespace

int CUnifyAppAx::InitUnify(const char* resourceFolder, const char* dataFolder, void* context,
                           ChannelEventCallback callback, CAppInfo* appInfo, const char* language,
                           std::string* errorText) {
  // A start on a hub that was not shut down first (the view always shuts it
  // down; this keeps a second start from stacking threads on the first).
  if (m_pChannelGroupMgr || m_pFileManager || m_adsThread.joinable()) UninitUnify();

  m_pAppInfo = std::make_unique<CAppInfo>();  // frees an earlier start's copy
  if (appInfo != nullptr) {
    m_pAppInfo->Set(appInfo->name, appInfo->userAgent, appInfo->version, appInfo->affiliate);
  }
  m_adsHttp = std::make_unique<CHttpObjectEx>();
  m_strLanguage = language != nullptr ? language : "";
  if (errorText != nullptr) errorText->clear();

  InitConstKey();
  if (appInfo != nullptr) {
    // The locator's locale texts as they stand before this start's update.
    const _LocaleInfo& locale = m_ServiceLocator.GetLocaleInfo();
    std::snprintf(appInfo->localeS, sizeof appInfo->localeS, "%s", locale.localeS);
    std::snprintf(appInfo->localeC, sizeof appInfo->localeC, "%s", locale.localeC);
  }
  CKeyMgr::GetInstance()->GetKeyByTag('F', m_reportKey, sizeof m_reportKey);
  m_nAdAppType = 1;
  if (context == nullptr || callback == nullptr) return -1;
  m_strDataFolder = dataFolder != nullptr ? dataFolder : "";

  if (InitServiceInfo(resourceFolder, appInfo) != 0 && errorText != nullptr) {
    *errorText = "Initialize ServiceLocator error !!!\n";
  }
  if (InitChannelGroup(callback, context, appInfo) != 0) {
    if (errorText != nullptr) *errorText += "Initialize ChannelGroup error !!!\n";
    return -1;
  }
  if (InitStreamServices() != 0) {
    if (errorText != nullptr) *errorText = "Initialize StreamServices error !!!\n";
    return -1;
  }
  InitDownloadFileMgr(appInfo);
  // Success only once the ad server listens: a server that found no free
  // port is a failed start, not a running one.
  return StartAdsThread() && WaitAdServerListening() ? 0 : -1;
}

int CUnifyAppAx::InitConstKey() {
  CKeyMgr::GetInstance()->GetKeyByTag('F', m_reportKey, sizeof m_reportKey);
  auto key = qeb::ProgramKey();
  std::copy(key.begin(), key.end(), m_playStrKey);
  OPENSSL_cleanse(key.data(), key.size());
  return 0;
}

int CUnifyAppAx::InitServiceInfo(const char* folder, CAppInfo* appInfo) {
  _ServiceInfo locator{};
  bool haveLocator = folder != nullptr && qeb::hub::ReadDefCfg(folder, &locator);
  // Each start begins from the built-in endpoints: what an earlier start's
  // answer added (primaries, secondaries appended) must not carry over.
  m_ServiceLocator.RemoveAll();
  if (!m_ServiceLocator.Initialize(haveLocator ? &locator : nullptr, appInfo)) return -1;
  return m_ServiceLocator.Update() ? 0 : -1;
}

int CUnifyAppAx::InitChannelGroup(ChannelEventCallback callback, void* context, CAppInfo* appInfo) {
  // The old manager may still hold the old receiver: it goes first.
  m_pChannelGroupMgr.reset();
  m_pChannelGroupMgr = std::make_unique<CChannelGroupMgr>();
  _ServiceInfo** channelServers = m_ServiceLocator.GetServiceInfoList("Channel Service");
  if (channelServers == nullptr || channelServers[0] == nullptr) return -1;

  m_pChannelReceiver = std::make_unique<CChannelEventReceiver>();
  m_pChannelReceiver->SetCallback(callback, context);
  for (unsigned id : kAcceptedEvents) m_pChannelReceiver->AddEventIntoList(id);

  std::string country = m_ServiceLocator.GetLocaleInfo().country;
  if (country.empty()) country = "--";
  const _ServiceInfo* peer = m_ServiceLocator.GetServiceInfo("Peer Service", SERVICE_CONFIG_DEFAULT);
  int rc = m_pChannelGroupMgr->Initialize(channelServers, peer, kListPeriodSeconds, kListPeriodSeconds,
                                          kListPeriodSeconds, m_pChannelReceiver.get(), m_strDataFolder.c_str(),
                                          m_strLanguage.c_str(), country.c_str(), true, appInfo);
  return rc == 0 ? 0 : -1;
}

int CUnifyAppAx::InitStreamServices() {
  m_pStreamService = m_ServiceLocator.GetServiceInfo("Stream Channel", SERVICE_CONFIG_PRIMARY);
  if (m_pStreamService == nullptr) {
    m_pStreamService = m_ServiceLocator.GetServiceInfo("Stream Channel", SERVICE_CONFIG_DEFAULT);
  }
  return m_pStreamService != nullptr ? 0 : -1;
}
