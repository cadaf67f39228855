// The ad views of the player view on WebKitGTK: the two ad web views (made
// as related views of the page's view, so they share its web process) in
// the ad box, their page calls, load reports and link policy (with a guard
// in the ad pages that cancels clicks on javascript: links, which WebKit
// would run without a policy decision), and the ad timer's state built
// over the view's player and the hub.
//
// Threads: GTK main thread only. Script answers and load reports arrive
// from the main loop, never inside the call that caused them.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/adview/ad_display.h"
#include "app/adview/ad_interfaces.h"
#include "app/adview/link_policy.h"

struct AVPlayState;
class CUnifyAppAx;

namespace qeb::plugin {

// Hands a URL to the desktop's default browser.
void OpenInDesktopBrowser(const std::string& url);

class GtkAdWebView : public qeb::adview::AdWebView {
 public:
  // `related` may be null (the view then gets a web process of its own).
  // `finished` runs when a load started by LoadUrl ends, unless it was
  // cut off by StopLoading or by the next LoadUrl.
  GtkAdWebView(WebKitWebView* related, GtkWidget* box, qeb::adview::AdLinkPolicy& links,
               std::function<void()> finished);
  ~GtkAdWebView() override;
  GtkAdWebView(const GtkAdWebView&) = delete;
  GtkAdWebView& operator=(const GtkAdWebView&) = delete;

  void LoadUrl(const std::string& url) override;
  void StopLoading() override;
  bool IsShown() const override;
  void SetShown(bool shown) override;
  void CallFunction(const std::string& name, const std::string& argument, Done done) override;

 private:
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void OnScriptDone(GObject* source, GAsyncResult* result, gpointer call);

  WebKitWebView* m_view = nullptr;  // a child of the ad box, which owns it
  qeb::adview::AdLinkPolicy& m_links;
  std::function<void()> m_finished;
  // A load cut off by a stop or by the next load still reports its end
  // (after a "cancelled" failure); that end is not passed on.
  bool m_skipFinish = false;
  // Script answers still on their way hold this to learn that the view has
  // gone.
  std::shared_ptr<bool> m_alive;
  GCancellable* m_cancel = nullptr;
};

// Everything the ad timer runs over, for one player view.
class PlayerAds {
 public:
  PlayerAds(WebKitWebView* pageView, GtkWidget* adbox, qeb::adview::AdViewHost& host, AVPlayState* const& player,
            CUnifyAppAx& hub, std::mutex& uiLock,
            qeb::adview::AdLinkPolicy::Opener opener = &OpenInDesktopBrowser);
  qeb::adview::AdDisplay& ad() { return m_ad; }

 private:
  qeb::adview::AdLinkPolicy m_links;
  GtkAdWebView m_adwebview;
  GtkAdWebView m_adwebview2;
  qeb::adview::PlayerAdFieldsOf<AVPlayState> m_player;
  qeb::adview::HubAdSource m_hub;
  qeb::adview::AdDisplay m_ad;
};

}  // namespace qeb::plugin
