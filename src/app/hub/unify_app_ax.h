// The hub: the one object through which the player view starts and stops
// everything that is not streaming (the locator's first update, the
// channel manager with the hub's event receiver, the stream endpoint, the
// file manager and the local ad server on its own thread), turns play
// strings into channels and stream URLs, and asks the local ad server for
// start and in-stream ads.
//
// Threads: InitUnify, UninitUnify and the start-ad request run on the
// player view's background thread (one after another), play strings and
// in-stream ad requests on the main thread. The ad-server thread (AdsServerProc) creates and runs
// the ad server; `m_adsMutex` guards what it shares with the main thread
// (the server pointer and the stop flag). The channel manager's refresh
// thread calls the receiver; the file manager's threads call the listener
// slots, which only free what they are handed.
//
// Ownership: the hub owns its application copy, the receiver, the channel
// manager, the file manager and the ad server; a restart frees the
// previous ones. The locator (`m_ServiceLocator`) is process-wide and
// shared with the view.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/hub/event_receiver.h"
#include "app/hub/file_update_listener.h"
#include "base/evp_encrypt.h"
#include "base/http_object.h"
#include "service/app_info.h"
#include "service/channel/channel_group_mgr.h"
#include "service/locator/service_locator.h"

class CFileManager;
namespace qeb::ads {
class CAdsServer;
}

// One in-stream advertisement for the view.
struct _INTERADITEM {
  std::string url;
  int duration = 0;  // seconds
  int fileId = -1;   // -1 when the answer names none
  int cmd = 0;
};

class CUnifyAppAx : public CFileUpdateEventListener {
 public:
  static constexpr std::uint16_t kAdServerPort = 8897;
  static constexpr unsigned kStartAdForever = 0x0FFFFFFF;  // "dur" when no duration is given
  static constexpr std::size_t kMaxPlayString = 505;

  // Shared by the hub and the view; lives for the process.
  static CServiceLocator m_ServiceLocator;

  CUnifyAppAx();
  ~CUnifyAppAx() override;
  CUnifyAppAx(const CUnifyAppAx&) = delete;
  CUnifyAppAx& operator=(const CUnifyAppAx&) = delete;

  // Starts everything in order; 0, or -1 with the reason in *errorText
  // (when given; no text when the ad server finds no free port). Returns
  // once the ad server listens or has given up. `appInfo` stays the caller's and must outlive the hub's
  // run: the locator and the file manager keep its address. The callback
  // gets every batch of channel events with `context`.
  int InitUnify(const char* resourceFolder, const char* dataFolder, void* context, ChannelEventCallback callback,
                CAppInfo* appInfo, const char* language, std::string* errorText);
  // Stops and frees what InitUnify made: file manager, channel manager, ad
  // server (its thread is always joined). Safe to call more than once.
  void UninitUnify();

  // The steps of InitUnify; 0 or -1.
  int InitConstKey();
  int InitServiceInfo(const char* folder, CAppInfo* appInfo);
  int InitChannelGroup(ChannelEventCallback callback, void* context, CAppInfo* appInfo);
  int InitStreamServices();
  int InitDownloadFileMgr(CAppInfo* appInfo);

  // The ad-server thread's body; `hub` is the CUnifyAppAx.
  static void AdsServerProc(void* hub);

  // Play strings: "qeb://A<hex>" (enciphered direct stream), "qebp://..."
  // (catalogue channel through a peer server), "qeb://<number>". 0 with the
  // outputs set, -1 otherwise. A trailing "/" is cut off in `text`.
  int AnalysisPlayStr(char* text, int& channelId, bool& direct, std::string& streamUrl);

  // Asks the ad server for a channel's start ad; the ad's duration in
  // seconds, or 0 with the default ad page after any failure.
  int PlayStartAds(unsigned channelId, const char* groups, int af, const char* language, int& command, int unused,
                   bool newSession, std::string& adPageUrl, int duration);
  // Appends the in-stream ads of a break to `list`; 0, or -1 to -4.
  int GetInterstitialUrl(int channelId, int duration, std::list<_INTERADITEM>& list, bool newSession);
  // The ad server's play-port playlist URL; 0, or -1 without a channel
  // manager or for an unknown channel.
  int GetADPlayUrl(int channelId, const char* playPath, std::uint16_t playPort, std::string& url, bool unused);
  std::string MakeAdReportHeader(unsigned channelId);
  // Next ad session: "Pre<n>".
  std::string IncreasePreloadAdKey();

  // What the view reads.
  CChannelGroupMgr* ChannelGroupMgr() { return m_pChannelGroupMgr.get(); }
  CServiceInfo* StreamService() { return m_pStreamService; }
  int StopOnClick() const { return m_bStopOnClick; }
  int StartAdDuration() const { return m_nStartAdDuration; }
  const std::string& AdSession() const { return m_strAdSession; }
  // The port URLs to the ad server name (0 while there is none).
  std::uint16_t AdServerPort();
  // True once the ad server listens (tools wait for it).
  bool AdServerListening();

 private:
  friend struct HubTestAccess;  // tests reach the fields through it

  // The "AD Track" location: host and path of its primary entry (or its
  // default), without scheme or port; empty when there is neither.
  std::string TrackingLocation();
  std::string DefaultAdPage();
  bool StartAdsThread();
  // Waits until the ad server listens (true) or its thread has ended.
  bool WaitAdServerListening();
  void StopAdsThread();

  std::unique_ptr<CFileManager> m_pFileManager;
  std::unique_ptr<CChannelGroupMgr> m_pChannelGroupMgr;
  std::unique_ptr<CChannelEventReceiver> m_pChannelReceiver;
  std::string m_strLanguage = "en-us";
  std::string m_strDataFolder;
  CServiceInfo* m_pStreamService = nullptr;  // the locator's
  unsigned char m_peerId[8] = {};            // nothing sets it
  int m_nAdAppType = 0;
  std::unique_ptr<CAppInfo> m_pAppInfo;
  CEvpEncrypt m_cipher;
  unsigned char m_reportKey[32] = {};
  unsigned char m_playStrKey[32] = {};

  // Shared with the ad-server thread.
  std::mutex m_adsMutex;
  std::condition_variable m_adsCv;
  std::unique_ptr<qeb::ads::CAdsServer> m_pAdsServer;  // made on the ad thread
  bool m_bAdsStop = false;             // a shutdown came: do not start
  bool m_bAdsDone = true;              // the ad thread has ended
  std::thread m_adsThread;
  std::uint16_t m_nAdPortOverride = 0;  // tests: another server's port

  // The start-ad request runs on the view's background thread, in-stream
  // requests on the main thread: the session they share is under a mutex.
  std::string CurrentAdSession();
  std::mutex m_sessionMutex;
  std::string m_strAdSession;
  std::uint32_t m_nAdSessionSeq = 0;
  // Written by the start-ad request only.
  int m_bStopOnClick = 0;
  int m_nStartAdDuration = 0;
  // Made afresh by each InitUnify: the stop that UninitUnify leaves on it
  // would otherwise end every start-ad request of a restarted hub at once.
  std::unique_ptr<CHttpObjectEx> m_adsHttp = std::make_unique<CHttpObjectEx>();
};
