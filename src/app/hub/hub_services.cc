// The hub's threads and the objects they run: the file manager and the
// local ad server on its own thread; shutdown.
#include <openssl/crypto.h>

#include <chrono>
#include <system_error>

#include "ads/adserver/ads_server.h"
#include "ads/files/file_manager.h"
#include "app/hub/unify_app_ax.h"

namespace {

// How often a shutdown repeats its stop while the ad server starts up, and
// how often start-up looks whether it listens.
constexpr std::chrono::milliseconds kStopRetry{10};

}  // namespace

CUnifyAppAx::CUnifyAppAx() = default;

CUnifyAppAx::~CUnifyAppAx() {
  // A process that ends without UninitUnify still joins every thread. A
  // hub that never started leaves the HTTP client's process-wide stop
  // alone.
  if (m_pChannelGroupMgr || m_pFileManager || m_adsThread.joinable()) UninitUnify();
  OPENSSL_cleanse(m_reportKey, sizeof m_reportKey);
  OPENSSL_cleanse(m_playStrKey, sizeof m_playStrKey);
}

void CUnifyAppAx::UninitUnify() {
  // A start-ad request in flight ends. Only this object's transfer: the
  // process-wide stop would fail every later download after a restart.
  m_adsHttp->StopTransfer();
  m_pFileManager.reset();
  m_pChannelGroupMgr.reset();
  StopAdsThread();
}

int CUnifyAppAx::InitDownloadFileMgr(CAppInfo* appInfo) {
  m_pFileManager = std::make_unique<CFileManager>();
  SetListenerName("qebPlayerListener");
  m_nEnabled = 1;
  _ServiceInfo** down = m_ServiceLocator.GetServiceInfoList("Down Service");
  _ServiceInfo** ads = m_ServiceLocator.GetServiceInfoList("AD Service");
  if (m_pFileManager->Initialize(this, m_ServiceLocator.GetLocaleInfo().country.c_str(), ads, down,
                                 m_strDataFolder.c_str(), "", appInfo) != 0) {
    m_pFileManager.reset();
    return -1;
  }
  m_pFileManager->StartUpdating();
  return 0;
}

bool CUnifyAppAx::StartAdsThread() {
  {
    std::lock_guard<std::mutex> lock(m_adsMutex);
    m_bAdsStop = false;
    m_bAdsDone = false;
  }
  try {
    m_adsThread = std::thread(&CUnifyAppAx::AdsServerProc, this);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(m_adsMutex);
    m_bAdsDone = true;
    return false;
  }
  return true;
}

void CUnifyAppAx::AdsServerProc(void* arg) {
  auto* hub = static_cast<CUnifyAppAx*>(arg);
  auto server = std::make_unique<qeb::ads::CAdsServer>(kAdServerPort, hub->m_strDataFolder.c_str(), "QEB",
                                                       "UserData", *hub->m_pAppInfo);
  // Play reports go to the tracking the service named, not to whatever a
  // request's "loc" says.
  server->SetTrackingLocation(hub->TrackingLocation());
  qeb::ads::CAdsServer* running = server.get();
  {
    std::lock_guard<std::mutex> lock(hub->m_adsMutex);
    // A shutdown that came while the server was being made: never start it.
    if (hub->m_bAdsStop) {
      running = nullptr;
    } else {
      hub->m_pAdsServer = std::move(server);
    }
  }
  if (running != nullptr) running->Start();
  server.reset();
  std::lock_guard<std::mutex> lock(hub->m_adsMutex);
  hub->m_bAdsDone = true;
  hub->m_adsCv.notify_all();
}

bool CUnifyAppAx::WaitAdServerListening() {
  std::unique_lock<std::mutex> lock(m_adsMutex);
  // The server's Start does not signal; the wait looks again every retry.
  while (!m_bAdsDone && !(m_pAdsServer && m_pAdsServer->Listening())) m_adsCv.wait_for(lock, kStopRetry);
  return !m_bAdsDone;
}

void CUnifyAppAx::StopAdsThread() {
  if (!m_adsThread.joinable()) return;
  std::unique_lock<std::mutex> lock(m_adsMutex);
  m_bAdsStop = true;
  // A stop that comes before Start has raised its running flag does
  // nothing, so it is repeated until the thread has ended.
  while (!m_bAdsDone) {
    if (m_pAdsServer) m_pAdsServer->Stop();
    m_adsCv.wait_for(lock, kStopRetry);
  }
  lock.unlock();
  m_adsThread.join();
  std::unique_ptr<qeb::ads::CAdsServer> server;
  {
    std::lock_guard<std::mutex> relock(m_adsMutex);
    server = std::move(m_pAdsServer);
  }
  server.reset();  // only now that its Start has returned
}

bool CUnifyAppAx::AdServerListening() {
  std::lock_guard<std::mutex> lock(m_adsMutex);
  return m_pAdsServer && m_pAdsServer->Listening();
}

std::uint16_t CUnifyAppAx::AdServerPort() {
  std::lock_guard<std::mutex> lock(m_adsMutex);
  if (m_nAdPortOverride != 0) return m_nAdPortOverride;
  return m_pAdsServer ? m_pAdsServer->GetPort() : 0;
}
