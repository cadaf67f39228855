#include "app/adview/ad_display.h"

#include <algorithm>
#include <utility>

#include "base/diag.h"

namespace qeb::adview {

AdDisplay::AdDisplay(AdWebView& adwebview, AdWebView& adwebview2, AdViewHost& host, AdPlayerFields& player,
                     AdHub& hub, std::mutex& uiLock, Post post)
    : m_adwebview(adwebview),
      m_adwebview2(adwebview2),
      m_host(host),
      m_player(player),
      m_hub(hub),
      m_uiLock(uiLock),
      m_post(std::move(post)),
      m_alive(std::make_shared<bool>(true)) {}

AdDisplay::~AdDisplay() { *m_alive = false; }

void AdDisplay::Initialize() {
  m_readyLoadAD = false;
  isdoProLoadAd = false;
  m_adwebview.SetShown(false);
  m_adwebview2.SetShown(true);
  m_opAd = 0;
}

void AdDisplay::DropPageCalls() {
  ++m_epoch;
  m_finishLoadInFlight = false;
}

void AdDisplay::LoadInto(AdWebView& view, const std::string& url) {
  // Answers still due from the page before must not count for this one.
  DropPageCalls();
  m_loadPending[&view == &m_adwebview2 ? 1 : 0] = true;
  view.LoadUrl(url);
}

void AdDisplay::StopLoad(AdWebView& view) {
  m_loadPending[&view == &m_adwebview2 ? 1 : 0] = false;
  view.StopLoading();
}

void AdDisplay::BringToFront(bool stopBack) {
  AdWebView& front = m_opAd == 0 ? m_adwebview : m_adwebview2;
  AdWebView& back = m_opAd == 0 ? m_adwebview2 : m_adwebview;
  front.SetShown(true);
  back.SetShown(false);
  if (stopBack) StopLoad(back);
  m_opAd = m_opAd == 0 ? 1 : 0;
  // The page now in front has not been told to play yet, whatever the one
  // before answered (else the last page of a break would never play), and
  // answers still due from the page before must not count for it.
  m_PlayAD = false;
  DropPageCalls();
}

void AdDisplay::ClearPlayerAdFields() {
  if (!m_player.IsOpen()) return;
  m_player.SetAdReached(false);
  m_player.SetAdDuration(0);
}

void AdDisplay::DoAdDisplay(int channelId) { ShowStartAd(RequestStartAd(m_hub, channelId)); }

AdDisplay::StartAd AdDisplay::RequestStartAd(AdHub& hub, int channelId) {
  const unsigned id = static_cast<unsigned>(channelId);
  const std::string groups = hub.GroupList(id);
  int command = 0;
  StartAd ad;
  ad.duration = hub.PlayStartAds(id, groups, 1, "", command, 0, true, ad.url, kStartAdDuration);
  return ad;
}

void AdDisplay::ShowStartAd(const StartAd& ad) {
  m_adurl = ad.url;
  // The hub answers 0 after any failure, with its default page.
  if (ad.duration >= 0) {
    m_Adtimerecord = ad.duration;
    m_readyLoadAD = false;
    loadAD();
  }
}

void AdDisplay::loadAD() {
  AdWebView& target = Target();
  m_PlayAD = false;
  m_host.SetPlayerVolume(0);
  m_host.ShowAdBox(false);
  LoadInto(target, m_adurl);
}

void AdDisplay::webViewProgressFinished(int which) {
  if (which != 0 && which != 1) return;
  if (!m_loadPending[which]) return;
  m_loadPending[which] = false;
  m_readyLoadAD = true;
}

void AdDisplay::ADTimerEvent() {
  std::lock_guard<std::mutex> lock(m_uiLock);
  const bool player = m_player.IsOpen();

  // 1. A break announced by the stream: prepare its first page while the
  // video still runs, and show it once the video has reached the break.
  if (player && m_host.IsVideoShown()) {
    if (AdDuration() >= 1 && !isdoProLoadAd && !m_host.IsAdBoxShown()) {
      isdoProLoadAd = true;
      m_post(AD_CMD_LOAD_INSTREAM);
    }
    if (isdoProLoadAd && AdReached()) m_post(AD_CMD_DISPLAY_INSTREAM);
  }

  // 2. No countdown but the video area still hidden behind an ad: back to
  // the video, or on to the rest of the break.
  if (m_Adtimerecord == 0 && !m_host.IsVideoShown() && !m_host.IsViewHidden() && m_host.ReadyForPlay()) {
    m_post(AD_CMD_CLOSE_VOLUME);
    if (AdDuration() < 1) {
      m_host.ShowVideo(true);
      m_host.ShowAdBox(false);
      m_host.SetPlayerVolume(m_host.SliderVolume());
      ClearPlayerAdFields();
      isdoProLoadAd = false;
    } else {
      m_post(AD_CMD_DISPLAY_INSTREAM);
    }
    return;
  }

  // 3. Nothing counting down: release the player's "reached" mark so that
  // it takes the next announcement.
  if (m_Adtimerecord < 1) {
    if (player && m_player.AdDuration() == 0) m_player.SetAdReached(false);
    return;
  }

  // 4. Count down; the page that has loaded comes to the front.
  m_Adtimerecord -= 1;
  if (m_Adtimerecord > 0 && !m_host.IsAdBoxShown() && m_readyLoadAD) {
    BringToFront(false);
    m_host.SetPlayerVolume(0);
    m_host.ShowVideo(false);
    m_host.ShowAdBox(true);
  }

  // 5. While the ad shows, tell its page to play until it agrees.
  if (m_Adtimerecord > 0) {
    if (m_host.IsAdBoxShown() && m_readyLoadAD && !m_PlayAD && !m_finishLoadInFlight) m_post(AD_CMD_FINISH_LOAD);
    return;
  }

  // 6. The countdown has just ended. Before the player runs, its launch
  // switches to the video instead.
  if (m_host.IsViewHidden() || m_host.IsVideoShown() || !m_host.ReadyForPlay()) return;
  m_host.ShowVideo(true);
  m_host.ShowAdBox(false);
  m_host.SetPlayerVolume(m_host.SliderVolume());
  m_post(AD_CMD_CLOSE_VOLUME);
  if (AdDuration() > 0) {
    m_post(AD_CMD_DISPLAY_INSTREAM);
  } else {
    ClearPlayerAdFields();
    isdoProLoadAd = false;
  }
}

void AdDisplay::Dispatch(std::int32_t cmd) {
  switch (cmd) {
    case AD_CMD_CONTINUE_LOAD: doContinueLoadAD(); break;
    case AD_CMD_FINISH_LOAD: doFinishLoadAD(); break;
    case AD_CMD_CLOSE_VOLUME: doCloseADVol(); break;
    case AD_CMD_LOAD_INSTREAM: doLoadInstreamAD(); break;
    case AD_CMD_DISPLAY_INSTREAM: doDisplayInstreamAD(); break;
    default: break;
  }
}

void AdDisplay::doContinueLoadAD() {
  std::lock_guard<std::mutex> lock(m_uiLock);
  AdWebView& target = Target();
  if (m_host.ReadyForPlay()) return;
  const int playId = m_host.PlayId();
  const std::string groups = m_hub.GroupList(static_cast<unsigned>(playId));
  int command = 0;
  std::string url;
  const int duration = m_hub.PlayStartAds(static_cast<unsigned>(playId), groups, 1, "", command, 0, false, url,
                                          kContinueAdDuration);
  m_adurl = url;
  if (duration >= 0) {
    m_Adtimerecord = duration;
    m_host.LeaveFullScreenForAd();
    LoadInto(target, m_adurl);
  }
}

void AdDisplay::doFinishLoadAD() {
  // Posted by a tick while the ad showed; a stop in between has taken the
  // ad away, and its page must not start playing.
  if (m_finishLoadInFlight || m_Adtimerecord < 1 || !m_readyLoadAD || m_PlayAD || !m_host.IsAdBoxShown()) return;
  m_finishLoadInFlight = true;
  const std::uint64_t epoch = m_epoch;
  std::weak_ptr<bool> alive = m_alive;
  ShownView().CallFunction("loadAd", "", [this, alive, epoch](ScriptResult r) {
    auto a = alive.lock();
    if (!a || !*a) return;
    if (epoch != m_epoch) return EndFinishLoad(epoch);
    if (r.kind == ScriptResult::Kind::kException) {
      // A page that throws here may still play; go on as after success.
      diag::Out("call loadAD exception !!!!\n");
    } else if (!r.Succeeded()) {
      return EndFinishLoad(epoch);
    }
    PlayAdStep(epoch);
  });
}

void AdDisplay::PlayAdStep(std::uint64_t epoch) {
  std::weak_ptr<bool> alive = m_alive;
  ShownView().CallFunction("playAd", std::to_string(100), [this, alive, epoch](ScriptResult r) {
    auto a = alive.lock();
    if (!a || !*a) return;
    if (epoch == m_epoch && r.Succeeded()) {
      m_PlayAD = true;
      SetADVol(m_host.SliderVolume());
    }
    EndFinishLoad(epoch);
  });
}

void AdDisplay::EndFinishLoad(std::uint64_t epoch) {
  // A chain cut off by a stop or a new page was already released then.
  if (epoch == m_epoch) m_finishLoadInFlight = false;
}

void AdDisplay::doCloseADVol() { ShownView().CallFunction("setVol", "0", nullptr); }

void AdDisplay::SetADVol(int volume) {
  ShownView().CallFunction("setVol", std::to_string(std::clamp(volume, 0, 100)), nullptr);
}

void AdDisplay::EndBreakWithoutAd() {
  // The video stays. The break's mark goes too: while it stayed set the
  // timer would never prepare another break and would ask every second to
  // show a page that never loads.
  ClearPlayerAdFields();
  m_readyLoadAD = false;
  isdoProLoadAd = false;
}

void AdDisplay::doLoadInstreamAD() {
  std::lock_guard<std::mutex> lock(m_uiLock);
  if (!m_player.IsOpen() || m_player.AdDuration() < 1) return;
  AdWebView& target = Target();
  if (m_listInterAD.empty()) {
    const int r = m_hub.GetInterstitialUrl(m_host.PlayId(), m_player.AdDuration(), m_listInterAD, true);
    if (r != 0 || m_listInterAD.empty()) {
      EndBreakWithoutAd();
      return;
    }
  }
  const _INTERADITEM& item = m_listInterAD.front();
  m_adurl = item.url;
  if (item.duration < 1) {
    EndBreakWithoutAd();
  } else {
    m_ADtimeInstream = item.duration;
    m_readyLoadAD = false;
    m_PlayAD = false;
    LoadInto(target, m_adurl);
  }
  m_listInterAD.clear();
}

void AdDisplay::doDisplayInstreamAD() {
  std::lock_guard<std::mutex> lock(m_uiLock);
  if (m_ADtimeInstream < 0 || !m_host.IsVideoShown() || m_host.IsViewHidden() || !m_player.IsOpen() ||
      !m_readyLoadAD || m_player.AdDuration() < 1 || !m_player.AdReached())
    return;

  int remaining = m_player.AdDuration();
  if (m_ADtimeInstream == 0) m_ADtimeInstream = remaining;
  if (m_ADtimeInstream >= remaining) {
    m_Adtimerecord = remaining;
    remaining = 0;
  } else {
    m_Adtimerecord = m_ADtimeInstream;
    remaining -= m_ADtimeInstream;
  }
  m_player.SetAdDuration(remaining);

  BringToFront(true);
  m_host.SetPlayerVolume(0);
  m_host.ShowAdBox(true);
  m_host.ShowVideo(false);

  if (remaining < 1) return;
  // The next page for the rest of the break loads behind this one.
  AdWebView& target = Target();
  if (m_listInterAD.empty()) {
    if (m_hub.GetInterstitialUrl(m_host.PlayId(), remaining, m_listInterAD, false) != 0) return;
    if (m_listInterAD.empty()) m_hub.GetInterstitialUrl(m_host.PlayId(), 0, m_listInterAD, false);
    if (m_listInterAD.empty()) return;
  }
  const _INTERADITEM& item = m_listInterAD.front();
  int duration = item.duration;
  if (duration == 0) duration = remaining < 1 ? 0 : remaining;
  m_adurl = item.url;
  m_ADtimeInstream = duration;
  m_readyLoadAD = false;
  m_PlayAD = false;
  LoadInto(target, m_adurl);
  m_listInterAD.clear();
}

void AdDisplay::StopAD() {
  m_Adtimerecord -= 1;
  if (m_Adtimerecord > 0 && !m_host.IsAdBoxShown()) {
    BringToFront(true);
    m_host.ShowAdBox(true);
    m_host.ShowVideo(false);
    m_host.SetPlayerVolume(0);
  }
  if (m_Adtimerecord <= 0) {
    m_host.ShowAdBox(false);
    if (!m_host.ReadyForPlay()) {
      m_post(AD_CMD_CONTINUE_LOAD);
      m_Adtimerecord = kContinueCountdown;
    } else if (!m_host.IsViewHidden() && !m_host.IsVideoShown()) {
      m_host.ShowVideo(true);
      m_host.SetPlayerVolume(m_host.SliderVolume());
      m_post(AD_CMD_CLOSE_VOLUME);
    }
  }
}

void AdDisplay::OnStop() {
  StopLoad(m_adwebview);
  StopLoad(m_adwebview2);
  doCloseADVol();
  m_readyLoadAD = false;
  m_Adtimerecord = 0;
  m_host.ShowAdBox(false);
  // Answers of page calls still on their way belong to the stopped ad.
  DropPageCalls();
}

}  // namespace qeb::adview
