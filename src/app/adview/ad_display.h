// The player view's advertisements without a toolkit: the start ad before
// a channel, the in-stream ads of a break that the stream announces, the
// 1-second ad timer that counts an ad down and switches between the video
// and the two ad web views, and the calls into the ad pages.
//
// Threads: everything runs on the main thread. Steps that the timer hands
// to the main thread's queue are posted as NOTIFY_TYPE_AD commands through
// the injected Post (always queued, never run inline) and come back through
// Dispatch. The timer and the handlers that change the ad state take the
// view's Uilock; OnStop, the page calls and the load reports take no lock,
// so the play road may call OnStop while it holds Uilock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "app/adview/ad_interfaces.h"
#include "stream/bridge/status_notification.h"  // the AD_CMD_ codes

namespace qeb::adview {

class AdDisplay {
 public:
  // Queues a NOTIFY_TYPE_AD command for the main thread.
  using Post = std::function<void(std::int32_t cmd)>;

  static constexpr int kStartAdDuration = 120;  // asked of the hub for a start ad
  static constexpr int kContinueAdDuration = -1;
  static constexpr int kContinueCountdown = 3;  // StopAD before the player runs

  // `views[0]` is adwebview, `views[1]` adwebview2. Everything given must
  // outlive this object; `uiLock` is the view's Uilock.
  AdDisplay(AdWebView& adwebview, AdWebView& adwebview2, AdViewHost& host, AdPlayerFields& player, AdHub& hub,
            std::mutex& uiLock, Post post);
  ~AdDisplay();
  AdDisplay(const AdDisplay&) = delete;
  AdDisplay& operator=(const AdDisplay&) = delete;

  // Start-up: adwebview hidden, adwebview2 shown, the next page goes to
  // adwebview.
  void Initialize();

  // Requests and loads the start ad of a channel (from play:).
  void DoAdDisplay(int channelId);
  // DoAdDisplay in its two halves, for a view that asks the hub off the
  // main thread: the request (any thread; it may wait on the ad server),
  // then, back on the main thread, the countdown and the load.
  struct StartAd {
    std::string url;
    int duration = 0;
  };
  static StartAd RequestStartAd(AdHub& hub, int channelId);
  void ShowStartAd(const StartAd& ad);
  // Loads m_adurl into the view chosen by m_opAd, hidden and silent.
  void loadAD();
  // The 1-second ad timer.
  void ADTimerEvent();
  // A page load finished in adwebview (0) or adwebview2 (1).
  void webViewProgressFinished(int which);

  // A NOTIFY_TYPE_AD command back on the main thread; unknown codes do
  // nothing.
  void Dispatch(std::int32_t cmd);
  void doContinueLoadAD();
  void doFinishLoadAD();
  void doCloseADVol();
  void doLoadInstreamAD();
  void doDisplayInstreamAD();

  // The shown ad page's volume, clamped to 0..100.
  void SetADVol(int volume);
  // Skips a second of the ad; what a "skip" control would send.
  void StopAD();

  // The ad side of the view's stop: no view keeps loading, the page is
  // muted, no countdown, nothing on screen; a page-call chain still running
  // ends without acting.
  void OnStop();
  // play: starts a channel afresh.
  void ClearInStreamFlag() { isdoProLoadAd = false; }
  void EmptyInterAdList() { m_listInterAD.clear(); }

  // State, for the view (the volume slider asks whether an ad shows) and
  // for tests.
  int Adtimerecord() const { return m_Adtimerecord; }
  int ADtimeInstream() const { return m_ADtimeInstream; }
  int OpAd() const { return m_opAd; }
  bool ReadyLoadAD() const { return m_readyLoadAD; }
  bool PlayAD() const { return m_PlayAD; }
  bool DoProLoadAd() const { return isdoProLoadAd; }
  bool FinishLoadInFlight() const { return m_finishLoadInFlight; }
  const std::string& AdUrl() const { return m_adurl; }

 private:
  AdWebView& Target() { return m_opAd == 1 ? m_adwebview2 : m_adwebview; }
  // The view whose page is spoken to: adwebview unless it is hidden.
  AdWebView& ShownView() { return m_adwebview.IsShown() ? m_adwebview : m_adwebview2; }
  void LoadInto(AdWebView& view, const std::string& url);
  void StopLoad(AdWebView& view);
  // The page loaded last comes in front of the other one (chosen by
  // m_opAd, which flips); `stopBack` stops the load of the one behind.
  void BringToFront(bool stopBack);
  // Page-call answers still on their way are dropped.
  void DropPageCalls();
  // Player fields read as "none" when no player is open.
  int AdDuration() const { return m_player.IsOpen() ? m_player.AdDuration() : 0; }
  bool AdReached() const { return m_player.IsOpen() && m_player.AdReached(); }
  void ClearPlayerAdFields();
  // An announced break for which no ad can be had: it ends at once.
  void EndBreakWithoutAd();
  void PlayAdStep(std::uint64_t epoch);
  void EndFinishLoad(std::uint64_t epoch);

  AdWebView& m_adwebview;
  AdWebView& m_adwebview2;
  AdViewHost& m_host;
  AdPlayerFields& m_player;
  AdHub& m_hub;
  std::mutex& m_uiLock;
  Post m_post;

  int m_opAd = 0;
  std::string m_adurl;
  int m_Adtimerecord = 0;
  int m_ADtimeInstream = 0;
  bool m_readyLoadAD = false;
  bool m_PlayAD = false;
  bool isdoProLoadAd = false;
  std::list<_INTERADITEM> m_listInterAD;

  // A load started by us and not stopped, per view: only such a load's end
  // counts as "the page has loaded" (a load cut off by a stop must not).
  bool m_loadPending[2] = {false, false};
  // The page calls of the finish-load step answer later; while they run
  // the timer does not post the step again.
  bool m_finishLoadInFlight = false;
  // Bumped by every stop and every new load: an answer that arrives after
  // it belongs to a page that is gone or no longer current.
  std::uint64_t m_epoch = 0;
  // Cleared by the destructor, so an answer that arrives afterwards does
  // nothing.
  std::shared_ptr<bool> m_alive;
};

}  // namespace qeb::adview
