// Fakes for the ad timer's tests: ad web views that record loads and hold
// page calls until the test answers them, the view's widgets and flags,
// the player's ad fields and the hub's ad requests. No display.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "app/adview/ad_display.h"

namespace qeb::adview::test {

struct PageCall {
  std::string name, argument;
  AdWebView::Done done;
};

class FakeAdView : public AdWebView {
 public:
  void LoadUrl(const std::string& url) override {
    loads.push_back(url);
    loading = true;
  }
  void StopLoading() override {
    ++stops;
    loading = false;
  }
  bool IsShown() const override { return shown; }
  void SetShown(bool v) override { shown = v; }
  void CallFunction(const std::string& name, const std::string& argument, Done done) override {
    calls.push_back({name, argument, std::move(done)});
  }
  // The calls made so far as "name(argument)", oldest first.
  std::vector<std::string> CallLog() const;
  // Answers the oldest call that waits for an answer; false when none.
  bool Answer(ScriptResult r);

  std::vector<std::string> loads;
  bool loading = false;
  int stops = 0;
  bool shown = false;
  std::vector<PageCall> calls;
  std::size_t answered = 0;
};

class FakeHost : public AdViewHost {
 public:
  bool IsVideoShown() const override { return video; }
  void ShowVideo(bool v) override { video = v; }
  bool IsAdBoxShown() const override { return adbox; }
  void ShowAdBox(bool v) override { adbox = v; }
  bool IsViewHidden() const override { return hidden; }
  bool ReadyForPlay() const override { return readyforplay; }
  int SliderVolume() const override { return slider; }
  void SetPlayerVolume(int v) override { playerVolume = v; }
  int PlayId() const override { return playid; }
  void LeaveFullScreenForAd() override { ++leftFullScreen; }

  bool video = false, adbox = false, hidden = false, readyforplay = false;
  int slider = 40, playerVolume = -1, playid = 0, leftFullScreen = 0;
};

class FakePlayer : public AdPlayerFields {
 public:
  bool IsOpen() const override { return open; }
  int AdDuration() const override { return duration; }
  void SetAdDuration(int s) override { duration = s; }
  bool AdReached() const override { return reached; }
  void SetAdReached(bool v) override { reached = v; }

  bool open = false;
  int duration = 0;
  bool reached = false;
};

struct StartAdsCall {
  unsigned channel;
  std::string groups;
  int af;
  std::string language;
  bool newSession;
  int duration;
};
struct InterstitialCall {
  int channel, duration;
  bool newSession;
};

class FakeHub : public AdHub {
 public:
  std::string GroupList(unsigned) override { return groups; }
  int PlayStartAds(unsigned channelId, const std::string& g, int af, const std::string& language, int& command, int,
                   bool newSession, std::string& adPageUrl, int duration) override {
    startCalls.push_back({channelId, g, af, language, newSession, duration});
    command = 0;
    adPageUrl = startUrl;
    return startDuration;
  }
  // Each request takes the next scripted answer; none left: result 0, no
  // entry.
  int GetInterstitialUrl(int channelId, int duration, std::list<_INTERADITEM>& list, bool newSession) override {
    interCalls.push_back({channelId, duration, newSession});
    if (interAnswers.empty()) return 0;
    auto [result, items] = interAnswers.front();
    interAnswers.pop_front();
    if (result == 0) list.insert(list.end(), items.begin(), items.end());
    return result;
  }

  std::string groups = "3;5;";
  std::string startUrl = "http://localhost:8897/co/start.html?x=1";
  int startDuration = 0;
  std::deque<std::pair<int, std::vector<_INTERADITEM>>> interAnswers;
  std::vector<StartAdsCall> startCalls;
  std::vector<InterstitialCall> interCalls;
};

inline _INTERADITEM Item(const std::string& url, int duration) {
  _INTERADITEM i;
  i.url = url;
  i.duration = duration;
  return i;
}

// The whole ad side of a view: the commands the timer posts wait in
// `queue` until Drain runs them, as the main loop would after the tick.
struct AdRig {
  FakeAdView v1, v2;  // adwebview, adwebview2
  FakeHost host;
  FakePlayer player;
  FakeHub hub;
  std::mutex uiLock;
  std::deque<std::int32_t> queue;
  std::vector<std::int32_t> posted;  // every command ever posted
  AdDisplay ad{v1, v2, host, player, hub, uiLock, [this](std::int32_t c) {
                 queue.push_back(c);
                 posted.push_back(c);
               }};

  AdRig() { ad.Initialize(); }
  void Drain() {
    while (!queue.empty()) {
      const std::int32_t c = queue.front();
      queue.pop_front();
      ad.Dispatch(c);
    }
  }
  // One second: the timer, then what it queued.
  void Tick() {
    ad.ADTimerEvent();
    Drain();
  }
  // The view's own part of a stop, then the ad side.
  void Stop() {
    ad.OnStop();
    host.readyforplay = true;
    host.video = false;
    player = FakePlayer{};
  }
  // The page shown answers its oldest waiting call.
  bool AnswerShown(ScriptResult r) { return (v1.shown ? v1 : v2).Answer(r); }
};

}  // namespace qeb::adview::test
