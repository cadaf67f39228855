// QEBPlayerView: the plug-in's view. It comes to life per page element,
// takes the single-player guard (the play instance runs the stream bridge
// and shows the player; the others paint a notice), turns the bridge's
// status messages into view changes on the main thread, paces the
// embedded player with its frame timer, and carries the script properties.
//
// Threads: every method runs on the GTK main thread, except OnMessage's
// hand-over (any posting thread; see app/view/status_dispatch.h). What may
// wait on the network or on other threads (the stream bridge's and the
// hub's start-up and shutdown, the start-ad request, StopStreaming's
// joins) runs on the process's background worker; the account requests
// (sign-in and the subscription road) run on the process's request worker,
// so a silent account service never holds up a Play or a Stop. Results
// come back to the main thread through the main loop, always queued.
// Process-wide state (application identity, signed-in user, the last play
// string) is in one PluginProcess object shared by every view.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/adview/ad_interfaces.h"
#include "app/view/click_machine.h"
#include "app/view/script_interface.h"
#include "app/view/serial_worker.h"
#include "app/view/single_player_guard.h"
#include "app/view/startup_gate.h"
#include "app/view/status_dispatch.h"
#include "app/view/view_geometry.h"
#include "service/app_info.h"
#include "stream/bridge/notification_center.h"

struct AVPlayState;
class CAppInfo;
class CDBOperator;
class CSSLRequester;
class CUnifyAppAx;
class CUser;
class CVideoOpenGLView;
namespace qeb::plugin {
class SubscribeDialogs;
}

// The page callback a view may use (the host's service), and its data.
struct PageCallback {
  void (*call)(void* data, const char* function, const char* message, const char* code) = nullptr;
  void* data = nullptr;
};

// Objects shared by every view of the process (created on first use).
// Only the play instance starts and stops the hub; the store and the
// account requester base are made by the first play instance and kept.
namespace qeb::plugin {
class PlayerAds;
}

struct PluginProcess {
  static PluginProcess& Get();
  CAppInfo& appInfo();
  CUser& user();
  CUnifyAppAx& appax();
  std::string playUrl;  // m_playUrl: the last play string as the page gave it
  std::unique_ptr<CDBOperator> dbOperator;       // m_pDBOperator
  // g_SSLRequester: made on the main thread, used by the request worker
  // only (its servers are given there too).
  std::unique_ptr<CSSLRequester> sslRequester;
  // Background worker only: the hub was started (whatever InitUnify
  // answered), so the shutdown runs UninitUnify.
  bool hubStarted = false;

  // Request worker only: the record the sign-ins run on (it keeps the
  // sign-in servers' fail-over); user() takes over its outcome.
  CUser& signInUser();

  // Runs a job on the background worker.
  void Background(std::function<void()> job);
  // The same for a shutdown: the process does not end before it has run.
  void BackgroundShutdown(std::function<void()> job);
  // Runs `request` on the request worker, then `done` on the main loop.
  // When the process ends, requests not yet started are dropped and one
  // still running is broken off (see service/account/request_break.h);
  // neither hands anything back.
  void Request(std::function<void()> request, std::function<void()> done);

 private:
  PluginProcess();
  ~PluginProcess();
  std::unique_ptr<CAppInfo> m_appInfo;
  std::unique_ptr<CUser> m_user;
  std::unique_ptr<CUser> m_signInUser;
  std::unique_ptr<CUnifyAppAx> m_appax;
  std::atomic<bool> m_requestsClosed{false};
  // Last: they end (running what is queued) before the objects above go.
  qeb::view::SerialWorker m_worker;
  qeb::view::SerialWorker m_requests;
};

class QEBPlayerView : public qeb::view::ScriptTarget, private qeb::adview::AdViewHost {
 public:
  QEBPlayerView();
  ~QEBPlayerView() override;  // dealloc
  QEBPlayerView(const QEBPlayerView&) = delete;
  QEBPlayerView& operator=(const QEBPlayerView&) = delete;

  // The widget kept over the page element (owned by the view).
  GtkWidget* widget() const { return m_root; }
  // The element's attributes (names compared ignoring case).
  void parseArguments(int count, const char* const* names, const char* const* values);
  void setPageCallback(PageCallback cb) { m_callback = cb; }
  void setFrame(const qeb::view::Rect& frame) { m_frame = frame; }
  // The page's web view, which the ad views are made related to (may be
  // null; set before Initialize).
  void setPageView(struct _WebKitWebView* view) { m_pageView = view; }

  bool Initialize();
  void Uninitialize();

  // Script methods.
  void play(const std::string& play) override;
  void stop() override;
  // Starts the chosen channel again (no ad).
  void RePlay();
  // Hands the sign-in to the request worker and returns at once: -1 when
  // the view has no player or is not the play instance, else 0. Login's
  // result reaches the page only as code 8 on success.
  std::int32_t signin(const std::string& email, const std::string& password) override;
  // The sign-in of signin and of the dialogs: Login off the main thread,
  // then on the main thread the account, logon status, stream user id and
  // code 8 on success, then `done` with Login's result (dropped when the
  // view has gone).
  void startSignIn(const std::string& email, const std::string& password, std::function<void(int)> done);
  void signout() override;
  void setTVGuideUrl(const std::string& hex) override;
  // Script properties.
  bool mute() override;
  void setMute(bool v) override;
  std::int32_t volume() override;
  void setVolume(std::int32_t v) override;
  std::int32_t width() override;
  void setWidth(std::int32_t v) override;
  std::int32_t height() override;
  void setHeight(std::int32_t v) override;
  bool dohide() override { return false; }
  void setDohide(bool v) override;
  std::int32_t affiliateID() override { return _iAffiliateID; }
  void setAffiliateID(std::int32_t v) override;
  bool fullscreen() override { return mIsFullScreen; }
  void setFullScreen(bool v) override;
  bool showstatus() override { return m_showstatus; }
  void setShowStatus(bool v) override;

  void enterFullScreenMode();
  void exitFullScreenMode();
  bool isInFullScreenMode() const { return mIsFullScreen; }

  // For the tests of the view and the page callback.
  bool isPlayInstance() const { return mIsPlayInstance; }
  int controlMode() const { return _ctrl_Mode; }
  // The channel chosen last (0 after stop).
  int playId() const { return m_playid; }
  void CallJavascriptFun(int code);

 private:
  // What the background start-up reached.
  enum class StartStage { kPeerIdFailed, kStreamFailed, kHubFailed, kUp };
  struct Startup {
    StartStage stage = StartStage::kPeerIdFailed;
    std::string error;  // the hub's error text
    CAppInfo app;       // the application's identity as the hub left it
  };
  static Startup RunStartup(void* context);  // background worker
  void onStarted(const Startup& r);           // main thread, afterwards
  // Queues fn on the main loop; it runs only while this view lives.
  void postToMain(std::function<void()> fn);
  // The start ad of adId (when wanted), then StartStreaming, in the
  // background; a stop or another play before it runs cancels it.
  void startRoad(const std::string& url, int id, const std::string& pw, bool withAd, int adId);
  // StopStreaming in the background (its joins may take seconds while the
  // engine is in its start-up probes).
  static void stopStreamingInBackground();
  // play: another channel while a run is active ends that run first.
  void endRunningChannel();

  // Main-thread handlers of the status table.
  void runHandler(qeb::view::Handler h);
  void doConnecting();
  void doBuffering();
  void doLaunchPlayer();
  void doReLaunchPlayer();
  void doReCheck();
  void doShmCheckExit();
  void afterLaunch();  // step 6 of the launch
  void openPlayer();
  // Closes and destroys the open player, if any, and logs how many of its
  // pictures were shown and dropped.
  void closePlayer();

  static void setRefreshTimer(int delay, void* view);
  static void thrd_chnnl_callback(unsigned, unsigned, void* list, void* context);
  static gboolean onTimer(gpointer view);
  static gboolean onCheckShm(gpointer view);
  static gboolean handleSingleClick(gpointer view);
  static gboolean onPlayerPosition(GtkOverlay*, GtkWidget* child, GdkRectangle* alloc, gpointer view);
  static gboolean onNoticeDraw(GtkWidget* w, cairo_t* cr, gpointer view);
  static gboolean onContainerDraw(GtkWidget* w, cairo_t* cr, gpointer view);
  static gboolean onMouseDown(GtkWidget*, GdkEventButton* e, gpointer view);
  static gboolean onCrossing(GtkWidget*, GdkEventCrossing* e, gpointer view);
  static gboolean onFullScreenKey(GtkWidget*, GdkEventKey* e, gpointer view);
  static gboolean onFullScreenClick(GtkWidget*, GdkEventButton* e, gpointer view);
  static void onVolumeChange(GtkRange* slider, gpointer view);
  static void onFullView(GtkButton*, gpointer view);
  static void onStop(GtkButton*, gpointer view);
  static gboolean onSpeaker(GtkWidget*, GdkEventButton* e, gpointer view);

  bool loadNib();
  // Takes the loaded player away again (a start-up that failed).
  void unloadNib();
  void awakeFromNib();
  void setVolumeImage(int v);
  void applyBar(const qeb::view::BarLayout& l);
  qeb::view::Rect bounds() const;
  // The view's frame: the element's rectangle, or its origin with the size
  // the page gave through Width/Height.
  qeb::view::Rect viewFrame() const;
  void setViewSize(int w, int h);
  void showAlert(const char* title, const char* message);
  void stopTimers();
  bool shown(GtkWidget* w) const { return w && gtk_widget_get_visible(w); }
  // The open subscription dialog (0: none).
  int subscribeState() const;

  // The ad timer's view of this view (ad_views_gtk.cc).
  bool IsVideoShown() const override;
  void ShowVideo(bool shown) override;
  bool IsAdBoxShown() const override;
  void ShowAdBox(bool shown) override;
  bool IsViewHidden() const override;
  bool ReadyForPlay() const override;
  int SliderVolume() const override;
  void SetPlayerVolume(int volume) override;
  int PlayId() const override;
  void LeaveFullScreenForAd() override;
  static gboolean onAdTimer(gpointer view);

  // Widgets (GTK main thread). m_root is what the host places; playerView
  // and what follows exist only in the play instance once the .ui is
  // loaded.
  GtkWidget* m_root = nullptr;
  GtkWidget* m_notice = nullptr;
  GtkBuilder* m_builder = nullptr;
  GtkWidget* playerView = nullptr;
  GtkWidget* playerBox = nullptr;
  GtkWidget* renderContainerView = nullptr;
  GtkWidget* opglbox = nullptr;
  GtkWidget* controlbox = nullptr;
  GtkWidget* progressBar = nullptr;
  GtkWidget* statusLabel = nullptr;
  GtkWidget* volumeSlider = nullptr;
  GtkWidget* volumeView = nullptr;
  GtkWidget* fullviewbutton = nullptr;
  GtkWidget* stopbutton = nullptr;
  GtkWidget* adbox = nullptr;
  std::unique_ptr<CVideoOpenGLView> videoView;
  // The subscription dialogs over playerView (play instance, once loaded).
  std::unique_ptr<qeb::plugin::SubscribeDialogs> m_subscribe;
  GtkWidget* mScreenWindow = nullptr;  // CFullScreenWindow, made once and kept

  // Attributes and script state.
  int _ctrl_Mode = 1;
  std::uint16_t _iStreamPort = 0;
  std::uint16_t _iAffiliateID = 0;
  std::string _srcURL;
  bool mIsPlayInstance = false;
  bool mIsFullScreen = false;
  bool ishiden = false;
  bool isDoLaunch = false;
  bool issetview = false;
  bool m_showstatus = true;
  bool m_readyforplay = false;
  int volume_level = -1;
  int m_volumeBeforeMute = 0;  // the slider's value when the speaker muted it
  std::int32_t m_playid = 0;
  qeb::view::Rect m_rect;   // set through Width/Height
  qeb::view::Rect m_frame;  // the element's rectangle
  bool m_viewSized = false;  // Width/Height gave the view its own size
  int m_viewWidth = 0, m_viewHeight = 0;
  PageCallback m_callback;

  // Player and timers (main thread). Timer ids are cleared when a timer
  // ends, so nothing removes a source twice.
  AVPlayState* av_Play = nullptr;
  long m_picturesShown = 0;    // of the open player
  long m_picturesDropped = 0;  // pictures the player was late for
  guint render_Timer = 0;
  std::int64_t m_frameDue = 0;   // when render_Timer is due (monotonic µs)
  std::int64_t m_firingDue = 0;  // while onTimer runs: when it was due; else 0
  guint checkshmtimer = 0;
  guint clickTimer = 0;
  qeb::view::ClickMachine m_clicks;
  std::mutex Uilock;  // launch, connect, re-check, full-screen and ad handlers

  // The ad views and the ad timer's state: made by Initialize in the play
  // instance once the .ui is loaded; m_AdTimer is the 1-second ad timer.
  struct _WebKitWebView* m_pageView = nullptr;
  std::unique_ptr<qeb::plugin::PlayerAds> m_ads;
  guint m_AdTimer = 0;

  qeb::view::SinglePlayerGuard m_guard;
  qeb::view::StatusDispatch m_dispatch;
  qeb::ObserverToken m_observer = 0;
  bool m_initialized = false;
  bool m_hubUp = false;  // the hub is up for this view (main thread)

  // Background start-up and play road (main thread).
  qeb::view::StartupGate m_gate;
  // The application's identity the account requests of this view send,
  // taken from the start-up's result (main thread; requests get copies).
  CAppInfo m_requestApp;
  bool m_runActive = false;  // StartStreaming handed over and not stopped since
  // Counted up by every play road and stop; a road job whose number is no
  // longer current does nothing.
  std::shared_ptr<std::atomic<unsigned>> m_playGen = std::make_shared<std::atomic<unsigned>>(0);
  // Jobs' results reach the view only while this lives.
  std::shared_ptr<int> m_life = std::make_shared<int>(0);
  // Set when the view goes while its start-up is queued or runs: the
  // start-up job then does nothing, or breaks off its waits.
  std::shared_ptr<std::atomic<bool>> m_startupCancelled;
};
