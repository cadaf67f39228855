#include "app/plugin/ad_views_gtk.h"

#include <cstdio>
#include <utility>

#include "app/plugin/player_view.h"
#include "app/plugin/video_view.h"
#include "stream/player/av_play.h"

namespace qeb::plugin {

using qeb::adview::PolicyDecision;
using qeb::adview::ScriptResult;

void OpenInDesktopBrowser(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "QEBPlugin: cannot open %s: %s\n", url.c_str(), error ? error->message : "?");
    if (error) g_error_free(error);
  }
}

namespace {

// One page call on its way: what to tell whom once the page answers.
struct PendingCall {
  std::weak_ptr<bool> alive;
  qeb::adview::AdWebView::Done done;
};

// The function is looked up by name and given its argument as values, so
// nothing the page or the hub hands us is ever read as script text. A page
// without the function answers undefined rather than throwing, so the two
// stay apart.
constexpr char kCallBody[] =
    "const f = window[name];\n"
    "if (typeof f !== 'function') return undefined;\n"
    "return f.call(window, a);\n";

// A clicked link is decided by the link policy, but WebKit runs a
// javascript: link in the page without asking it: such clicks are
// cancelled before they act, in a script world of our own that the page
// cannot reach. The browser's own URL parser names the scheme, so no
// spelling of it slips through.
constexpr char kLinkGuard[] = R"JS((function () {
  function guard(e) {
    for (const n of e.composedPath()) {
      if (!n || (n.localName !== 'a' && n.localName !== 'area')) continue;
      const h = n.href;
      const text = typeof h === 'string' ? h : (h && h.animVal) || '';
      let scheme = '';
      try { scheme = new URL(text, document.baseURI).protocol; } catch (x) { scheme = ''; }
      if (scheme === 'javascript:') e.preventDefault();
      return;
    }
  }
  window.addEventListener('click', guard, true);
  window.addEventListener('auxclick', guard, true);
})();)JS";
constexpr char kGuardWorld[] = "qeb-ad-links";

}  // namespace

GtkAdWebView::GtkAdWebView(WebKitWebView* related, GtkWidget* box, qeb::adview::AdLinkPolicy& links,
                           std::function<void()> finished)
    : m_links(links),
      m_finished(std::move(finished)),
      m_alive(std::make_shared<bool>(true)),
      m_cancel(g_cancellable_new()) {
  // Content of our own (the link guard, none of the page's scripts), the
  // page's settings and, through the related view, its web process.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* guard =
      webkit_user_script_new_for_world(kLinkGuard, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kGuardWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, guard);
  webkit_user_script_unref(guard);
  m_view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                                  webkit_web_view_get_settings(related), "user-content-manager",
                                                  content, nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(&GtkAdWebView::OnLoadChanged), this);
  g_signal_connect(m_view, "load-failed", G_CALLBACK(&GtkAdWebView::OnLoadFailed), this);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(&GtkAdWebView::OnDecidePolicy), this);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
  // Kept while the ad box may drop it first (the view's widgets go before
  // this object does).
  g_object_ref(m_view);
}

GtkAdWebView::~GtkAdWebView() {
  *m_alive = false;
  g_cancellable_cancel(m_cancel);
  g_object_unref(m_cancel);
  g_signal_handlers_disconnect_by_data(m_view, this);
  webkit_web_view_stop_loading(m_view);
  if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(m_view)))
    gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(m_view));
  g_object_unref(m_view);
}

void GtkAdWebView::LoadUrl(const std::string& url) { webkit_web_view_load_uri(m_view, url.c_str()); }

void GtkAdWebView::StopLoading() { webkit_web_view_stop_loading(m_view); }

bool GtkAdWebView::IsShown() const { return gtk_widget_get_visible(GTK_WIDGET(m_view)); }

void GtkAdWebView::SetShown(bool shown) { gtk_widget_set_visible(GTK_WIDGET(m_view), shown); }

void GtkAdWebView::CallFunction(const std::string& name, const std::string& argument, Done done) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "a", g_variant_new_string(argument.c_str()));
  auto* call = new PendingCall{m_alive, std::move(done)};
  webkit_web_view_call_async_javascript_function(m_view, kCallBody, -1, g_variant_builder_end(&args), nullptr,
                                                 nullptr, m_cancel, &GtkAdWebView::OnScriptDone, call);
}

void GtkAdWebView::OnScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  ScriptResult r;
  if (!value) {
    r = ScriptResult::Exception();
  } else if (jsc_value_is_undefined(value)) {
    r = ScriptResult::Undefined();
  } else if (jsc_value_is_number(value)) {
    r = ScriptResult::Number(jsc_value_to_double(value));
  } else {
    r = ScriptResult::NonNumber();
  }
  if (value) g_object_unref(value);
  const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  auto alive = call->alive.lock();
  if (cancelled || !alive || !*alive || !call->done) return;
  call->done(r);
}

void GtkAdWebView::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* v = static_cast<GtkAdWebView*>(self);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (v->m_skipFinish) {
    v->m_skipFinish = false;
    return;
  }
  if (v->m_finished) v->m_finished();
}

gboolean GtkAdWebView::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
  auto* v = static_cast<GtkAdWebView*>(self);
  if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) v->m_skipFinish = true;
  // No error page in an ad: the box stays blank for the ad's time.
  return TRUE;
}

gboolean GtkAdWebView::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
  auto* v = static_cast<GtkAdWebView*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const int navigation = static_cast<int>(webkit_navigation_action_get_navigation_type(action));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  const PolicyDecision d = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
                               ? v->m_links.DecideNavigation(navigation, url)
                               : v->m_links.DecideNewWindow(navigation, url);
  // "No decision" would leave the request hanging in WebKit: refusing it
  // is what makes no window.
  if (d == PolicyDecision::kUse) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  return TRUE;
}

PlayerAds::PlayerAds(WebKitWebView* pageView, GtkWidget* adbox, qeb::adview::AdViewHost& host,
                     AVPlayState* const& player, CUnifyAppAx& hub, std::mutex& uiLock,
                     qeb::adview::AdLinkPolicy::Opener opener)
    : m_links(std::move(opener)),
      m_adwebview(pageView, adbox, m_links, [this] { m_ad.webViewProgressFinished(0); }),
      m_adwebview2(pageView, adbox, m_links, [this] { m_ad.webViewProgressFinished(1); }),
      m_player(player),
      m_hub(hub),
      m_ad(m_adwebview, m_adwebview2, host, m_player, m_hub, uiLock,
           [](std::int32_t cmd) { QEBNotification(NOTIFY_TYPE_AD, cmd, 0); }) {}

}  // namespace qeb::plugin

// --- the player view as the ad timer sees it ------------------------------

bool QEBPlayerView::IsVideoShown() const { return videoView && shown(videoView->Widget()); }

void QEBPlayerView::ShowVideo(bool on) {
  if (videoView) gtk_widget_set_visible(videoView->Widget(), on);
}

bool QEBPlayerView::IsAdBoxShown() const { return shown(adbox); }

void QEBPlayerView::ShowAdBox(bool on) {
  if (adbox) gtk_widget_set_visible(adbox, on);
}

bool QEBPlayerView::IsViewHidden() const { return ishiden; }

bool QEBPlayerView::ReadyForPlay() const { return m_readyforplay; }

int QEBPlayerView::SliderVolume() const {
  return volumeSlider ? static_cast<int>(gtk_range_get_value(GTK_RANGE(volumeSlider))) : 0;
}

void QEBPlayerView::SetPlayerVolume(int v) { set_global_audio_volume(v); }

int QEBPlayerView::PlayId() const { return m_playid; }

void QEBPlayerView::LeaveFullScreenForAd() {
  // The start ad shows in the page, so the video goes back there with it.
  // Called under Uilock: exitFullScreenMode's own locking is not repeated.
  if (!mIsFullScreen || !mScreenWindow || !renderContainerView) return;
  videoView->endShowTip();
  gtk_container_remove(GTK_CONTAINER(mScreenWindow), renderContainerView);
  gtk_box_pack_start(GTK_BOX(playerBox), renderContainerView, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(playerBox), renderContainerView, 0);
  gtk_window_unfullscreen(GTK_WINDOW(mScreenWindow));
  gtk_widget_hide(mScreenWindow);
  mIsFullScreen = false;
}
