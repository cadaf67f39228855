// What the ad timer needs from the world around it, as small interfaces:
// the two ad web views, the player view's widgets and flags, the open
// player's ad-break fields and the hub's two ad requests. The GTK/WebKit
// layer implements them; tests use fakes with no display.
//
// Threads: every method is called on the main thread. Only the player's
// ad fields are also written by the player's own threads (atomics there).
#pragma once

#include <functional>
#include <list>
#include <optional>
#include <string>

#include "app/hub/unify_app_ax.h"

namespace qeb::adview {

// Result of calling a function of an ad page. A page without the function
// answers undefined, which must not pass for success; a function that
// throws is told apart from both.
struct ScriptResult {
  enum class Kind { kUndefined, kValue, kException };
  Kind kind = Kind::kUndefined;
  // The value when it is a number; empty for any other value (text, null,
  // object, boolean).
  std::optional<double> number;

  static ScriptResult Undefined() { return {}; }
  static ScriptResult Number(double v) { return {Kind::kValue, v}; }
  static ScriptResult NonNumber() { return {Kind::kValue, std::nullopt}; }
  static ScriptResult Exception() { return {Kind::kException, std::nullopt}; }

  // The page's success answer: the number 0, never undefined.
  bool Succeeded() const { return kind == Kind::kValue && number && *number == 0; }
};

// One of the two ad web views.
class AdWebView {
 public:
  using Done = std::function<void(ScriptResult)>;
  virtual ~AdWebView() = default;
  // Starts loading the URL in the main frame; the end of the load is
  // reported to AdDisplay::webViewProgressFinished.
  virtual void LoadUrl(const std::string& url) = 0;
  virtual void StopLoading() = 0;
  virtual bool IsShown() const = 0;
  virtual void SetShown(bool shown) = 0;
  // Calls window[name](argument) with the argument passed as a text value.
  // `done` (may be empty) runs later on the main thread, never inline.
  virtual void CallFunction(const std::string& name, const std::string& argument, Done done) = 0;
};

// The player view around the ad box: its video area, its flags and the
// volume slider, owned by the play road.
class AdViewHost {
 public:
  virtual ~AdViewHost() = default;
  virtual bool IsVideoShown() const = 0;
  virtual void ShowVideo(bool shown) = 0;
  virtual bool IsAdBoxShown() const = 0;
  virtual void ShowAdBox(bool shown) = 0;
  // Hidden through the page's Dohide (ishiden).
  virtual bool IsViewHidden() const = 0;
  // The player has been launched, or the view was stopped (m_readyforplay).
  virtual bool ReadyForPlay() const = 0;
  virtual int SliderVolume() const = 0;
  // The player's global volume (set_global_audio_volume).
  virtual void SetPlayerVolume(int volume) = 0;
  // The channel chosen last (m_playid).
  virtual int PlayId() const = 0;
  // In full screen the video goes back into the player view before a start
  // ad reloads (renderContainerView to mRenderFrame, m_resetFullMode set);
  // nothing when not in full screen.
  virtual void LeaveFullScreenForAd() = 0;
};

// The ad-break fields of the open player (ad_duration, ad_reached).
class AdPlayerFields {
 public:
  virtual ~AdPlayerFields() = default;
  virtual bool IsOpen() const = 0;
  // Only called while IsOpen().
  virtual int AdDuration() const = 0;
  virtual void SetAdDuration(int seconds) = 0;
  virtual bool AdReached() const = 0;
  virtual void SetAdReached(bool reached) = 0;
};

// AdPlayerFields over the view's pointer to its open player (av_Play):
// any player state with atomic `ad_duration` and `ad_reached`, which the
// player's threads write. Null means no player.
template <class State>
class PlayerAdFieldsOf : public AdPlayerFields {
 public:
  explicit PlayerAdFieldsOf(State* const& player) : m_player(player) {}
  bool IsOpen() const override { return m_player != nullptr; }
  int AdDuration() const override { return m_player->ad_duration.load(); }
  void SetAdDuration(int seconds) override { m_player->ad_duration.store(seconds); }
  bool AdReached() const override { return m_player->ad_reached.load() != 0; }
  void SetAdReached(bool reached) override { m_player->ad_reached.store(reached ? 1 : 0); }

 private:
  State* const& m_player;
};

// The hub's ad requests, in the hub's own terms.
class AdHub {
 public:
  virtual ~AdHub() = default;
  // "%d;" for each group id of the channel, ascending.
  virtual std::string GroupList(unsigned channelId) = 0;
  virtual int PlayStartAds(unsigned channelId, const std::string& groups, int af, const std::string& language,
                           int& command, int unused, bool newSession, std::string& adPageUrl, int duration) = 0;
  virtual int GetInterstitialUrl(int channelId, int duration, std::list<_INTERADITEM>& list, bool newSession) = 0;
};

// AdHub over the running hub.
class HubAdSource : public AdHub {
 public:
  explicit HubAdSource(CUnifyAppAx& hub) : m_hub(hub) {}
  std::string GroupList(unsigned channelId) override;
  int PlayStartAds(unsigned channelId, const std::string& groups, int af, const std::string& language, int& command,
                   int unused, bool newSession, std::string& adPageUrl, int duration) override;
  int GetInterstitialUrl(int channelId, int duration, std::list<_INTERADITEM>& list, bool newSession) override;

 private:
  CUnifyAppAx& m_hub;
};

}  // namespace qeb::adview
