#include "app/plugin/player_view.h"

#include <libintl.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "ads/store/db_operator.h"
#include "app/hub/resources.h"
#include "app/hub/unify_app_ax.h"
#include "app/plugin/ad_views_gtk.h"
#include "app/plugin/plugin_resources.h"
#include "app/plugin/subscribe_dialogs_gtk.h"
#include "app/plugin/video_view.h"
#include "app/subscribe/account_servers.h"
#include "app/view/data_folders.h"
#include "app/view/frame_pacing.h"
#include "base/diag.h"
#include "base/host_lookup.h"
#include "base/settings.h"
#include "base/startup_break.h"
#include "service/account/account_text.h"
#include "service/account/request_break.h"
#include "service/account/ssl_requester.h"
#include "service/account/user.h"
#include "service/app_info.h"
#include "stream/bridge/status_notification.h"
#include "stream/bridge/stream_buffer.h"
#include "stream/bridge/unique_peer_id.h"
#include "stream/player/av_play.h"

#define _(text) dgettext("QEBPlugin", text)

namespace {

constexpr std::uint32_t kAffiliate = 1200;
constexpr std::uint16_t kClientType = 210;
constexpr char kAppName[] = "MacQEBP";
// The speaker un-mutes to this when it muted nothing itself: the player's
// own starting level.
constexpr int kUnmuteVolume = 50;

bool SameIgnoringCase(const char* a, const char* b) { return g_ascii_strcasecmp(a, b) == 0; }

std::string NoticeLine(const char* key, const char* text) {
  return qeb::settings::GetString("plugin", key, text);
}

// The tip's second line: the service's home page.
std::string TipText() {
  std::string text = "Press ESC to exit full-screen mode.";
  const std::string home = qeb::settings::GetString(
      "plugin", "home_page", qeb::settings::GetString("host", "start_page", ""));
  if (!home.empty()) text += "\n      " + home;
  return text;
}

// Queues fn on the main loop, never running it inline (any thread).
void PostMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Alert title "Warn", or "Error" when no translation names it.
const char* WarnOrError() {
  const char* msgid = "Warn";
  const char* text = dgettext("QEBPlugin", msgid);
  return text == msgid ? "Error" : text;
}

}  // namespace

PluginProcess& PluginProcess::Get() {
  static PluginProcess process;
  return process;
}

PluginProcess::PluginProcess()
    : m_appInfo(std::make_unique<CAppInfo>()),
      m_user(std::make_unique<CUser>()),
      m_signInUser(std::make_unique<CUser>()),
      m_appax(std::make_unique<CUnifyAppAx>()) {}
PluginProcess::~PluginProcess() = default;
CAppInfo& PluginProcess::appInfo() { return *m_appInfo; }
CUser& PluginProcess::user() { return *m_user; }
CUser& PluginProcess::signInUser() { return *m_signInUser; }
CUnifyAppAx& PluginProcess::appax() { return *m_appax; }

void PluginProcess::Background(std::function<void()> job) { m_worker.Post(std::move(job)); }

void PluginProcess::Request(std::function<void()> request, std::function<void()> done) {
  m_requests.Post([this, request = std::move(request), done = std::move(done)]() mutable {
    // A process on its way out starts no more requests (each may wait for
    // its time-out) and hands nothing back to a main loop that has ended.
    if (m_requestsClosed.load()) return;
    request();
    // One broken off by the process's end hands nothing back.
    if (!m_requestsClosed.load()) PostMain(std::move(done));
  });
}

void PluginProcess::BackgroundShutdown(std::function<void()> job) {
  m_worker.Post(std::move(job));
  // The host may end right after its last view goes: the shutdown runs
  // and the worker's thread ends before anything of the process is torn
  // down (a handler registered now runs before the exit handlers of every
  // library set up so far, OpenSSL's among them).
  std::atexit([] {
    PluginProcess& process = PluginProcess::Get();
    process.m_requestsClosed = true;
    // An account request still running (each may wait out its time-out on
    // every server of its list) gives up at once instead of holding the
    // exit.
    qeb::account::BreakOffRequests();
    // So does a name lookup (a silent name server holds each for 10 s):
    // it is left behind, its answer dropped.
    qeb::AbandonLookups();
    process.m_requests.End();
    process.m_worker.End();
  });
}

QEBPlayerView::QEBPlayerView()
    : m_guard(qeb::view::GuardKeyFromSettings()),
      m_dispatch(&PostMain, [this](qeb::view::Handler h) { runHandler(h); }) {
  m_root = gtk_overlay_new();
  g_object_ref_sink(m_root);
  m_notice = gtk_drawing_area_new();
  g_signal_connect(m_notice, "draw", G_CALLBACK(&QEBPlayerView::onNoticeDraw), this);
  gtk_container_add(GTK_CONTAINER(m_root), m_notice);
  gtk_widget_show(m_notice);
  m_observer = qeb::NotificationCenter::Default().AddObserver(
      kQEBRecvMSG, [this](const qeb::Notification& n) {
        if (const QEBSendMag* msg = QEBMessageOf(n)) m_dispatch.OnMessage(*msg);
      });
}

QEBPlayerView::~QEBPlayerView() {
  // Remove first: after this no poster is inside our observer.
  qeb::NotificationCenter::Default().RemoveObserver(m_observer);
  m_dispatch.Close();
  stopTimers();
  m_subscribe.reset();  // its dialogs live in m_root
  // The ad views leave their box before the widgets go.
  m_ads.reset();
  closePlayer();
  if (mScreenWindow) gtk_widget_destroy(mScreenWindow);
  if (renderContainerView) g_object_unref(renderContainerView);
  videoView.reset();
  gtk_widget_destroy(m_root);
  g_object_unref(m_root);
  if (m_builder) g_object_unref(m_builder);
}

void QEBPlayerView::parseArguments(int count, const char* const* names, const char* const* values) {
  // HTML gives attribute names in lower case: they are compared ignoring case.
  for (int i = 0; i < count; ++i) {
    const char* n = names[i];
    const char* v = values[i] ? values[i] : "";
    if (SameIgnoringCase(n, "srcURL")) _srcURL = v;
    else if (SameIgnoringCase(n, "streamport")) _iStreamPort = static_cast<std::uint16_t>(std::atoi(v));
    else if (SameIgnoringCase(n, "AffiliateID")) _iAffiliateID = static_cast<std::uint16_t>(std::atoi(v));
    else if (SameIgnoringCase(n, "ControlBar")) _ctrl_Mode = SameIgnoringCase(v, "Hide") ? 0 : 1;
  }
}

bool QEBPlayerView::Initialize() {
  m_initialized = true;
  m_playid = 0;
  m_readyforplay = false;
  mIsPlayInstance = m_guard.Enter();
  m_dispatch.SetPlayInstance(mIsPlayInstance);
  if (!mIsPlayInstance) {
    playerView = nullptr;
    gtk_widget_queue_draw(m_notice);
    return true;
  }
  // Peer id, stream bridge and hub wait on the network (time sync, NAT
  // probes, the locator): they start in the background and the rest of
  // the start-up follows on the main thread (onStarted). Meanwhile the
  // player is there for the page's properties, its status line says that
  // it is starting, and calls that need the services wait in m_gate.
  if (!loadNib()) return true;
  m_gate.Begin();
  gtk_widget_show(progressBar);
  gtk_widget_show(statusLabel);
  gtk_label_set_text(GTK_LABEL(statusLabel), _("Starting ..."));
  m_startupCancelled = std::make_shared<std::atomic<bool>>(false);
  PluginProcess::Get().Background([this, life = std::weak_ptr<int>(m_life),
                                   cancelled = m_startupCancelled] {
    // A view gone before its start-up began needs none; otherwise the
    // waits of an earlier, broken-off start-up no longer apply. (The
    // shutdown sets the flag before it breaks the waits off.)
    qeb::startup::Resume();
    if (cancelled->load()) return;
    const Startup r = RunStartup(this);
    PostMain([this, life, r] {
      if (life.lock()) onStarted(r);
    });
  });
  return true;
}

QEBPlayerView::Startup QEBPlayerView::RunStartup(void* context) {
  Startup r;
  // The identity is filled afresh here, on the worker, after an earlier
  // view's shutdown has ended the hub threads that read it (a page reload).
  CAppInfo& app = PluginProcess::Get().appInfo();
  app = CAppInfo();
  char agent[64];
  std::snprintf(agent, sizeof agent, "%s %s", kAppName, qeb::view::kBuildVersion);
  app.Set(kAppName, agent, qeb::view::kBuildVersion, kAffiliate);
  CUniquePeerId* pid = CUniquePeerId::GetInstance();
  if (pid->Initialize(GetQEBPlaySystemPath().c_str(), GetQEBPlayUserPath().c_str()) != 0) {
    std::printf("Init peer id failure when parse param.\n");
    return r;
  }
  if (pid->LoadPeerId() != 0) {
    if (pid->GenerateUniquePeerId() != 0) {
      std::printf("generate peer id failure when parse param.\n");
      return r;
    }
    pid->SavePeerId();
  }
  // InitStream gives 1 once the bridge is up.
  if (InitStream(kAffiliate, kClientType) == 0) {
    std::printf("InitStream error ");
    r.stage = StartStage::kStreamFailed;
    return r;
  }
  // The view went meanwhile: its shutdown is queued behind this.
  if (qeb::startup::BrokenOff()) {
    r.stage = StartStage::kStreamFailed;
    return r;
  }
  PluginProcess& process = PluginProcess::Get();
  // A failed start still leaves steps to undo: the shutdown always runs
  // UninitUnify once InitUnify was called.
  process.hubStarted = true;
  const std::string userFolder = GetQEBPlayUserPath();
  if (process.appax().InitUnify(qeb::hub::ResourceFolder().c_str(), userFolder.c_str(), context,
                                &QEBPlayerView::thrd_chnnl_callback, &process.appInfo(), "en", &r.error) != 0) {
    r.stage = StartStage::kHubFailed;
    return r;
  }
  r.stage = StartStage::kUp;
  r.app = process.appInfo();
  return r;
}

void QEBPlayerView::onStarted(const Startup& r) {
  // A view shut down meanwhile (the guard lost) takes nothing more.
  if (!m_gate.starting()) return;
  const std::vector<qeb::view::StartupGate::Call> kept = m_gate.Finish(r.stage == StartStage::kUp);
  if (r.stage != StartStage::kUp) {
    // Without its services the view has no player.
    unloadNib();
    // The hub gives no text when its ad server found no free port.
    if (r.stage == StartStage::kHubFailed)
      showAlert(_("Warn"), r.error.empty() ? _("The local ad server found no free port.") : r.error.c_str());
    return;
  }
  m_hubUp = true;
  if (!ishiden) {
    gtk_widget_hide(progressBar);
    gtk_widget_hide(statusLabel);
  }
  PluginProcess& process = PluginProcess::Get();
  CUnifyAppAx& hub = process.appax();
  const std::string userFolder = GetQEBPlayUserPath();
  m_requestApp = r.app;
  CUser& user = process.user();
  user.Initialize();
  if (CChannelGroupMgr* channels = hub.ChannelGroupMgr()) channels->SetLogonStatus(false, 0, "0");

  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  checkshmtimer = g_timeout_add(1000, &QEBPlayerView::onCheckShm, this);
  qeb::adview::AdViewHost& adHost = *this;
  m_ads = std::make_unique<qeb::plugin::PlayerAds>(m_pageView, adbox, adHost, av_Play, hub, Uilock);
  m_ads->ad().Initialize();
  m_AdTimer = g_timeout_add(1000, &QEBPlayerView::onAdTimer, this);

  if (!process.dbOperator) {
    process.dbOperator = std::make_unique<CDBOperator>(static_cast<EDataBase>(0));
    process.dbOperator->Initialize(userFolder.c_str(), "UserData", false);
  }
  // The account servers are taken on the request worker, ahead of every
  // request: their fail-over lists look up the names the locator could not
  // resolve, which must not hold up this thread. The requester base gets
  // its servers once, when it is made.
  const bool newRequester = !process.sslRequester;
  if (newRequester) process.sslRequester = std::make_unique<CSSLRequester>();
  qeb::plugin::ProcessRequests requests;
  qeb::subscribe::SetUpAccountServers(
      requests, qeb::subscribe::ServerList(CUnifyAppAx::m_ServiceLocator.GetServiceInfoList("User Service")),
      qeb::subscribe::ServerList(CUnifyAppAx::m_ServiceLocator.GetServiceInfoList("Subscribe Service")),
      process.signInUser(), newRequester ? process.sslRequester.get() : nullptr);
  // The dialogs' requests share the requester made just above.
  if (!m_subscribe)
    m_subscribe = qeb::plugin::SubscribeDialogs::Create(*this, GTK_OVERLAY(m_root), playerView, m_requestApp);
  // What the page called for during the start-up.
  for (const auto& call : kept) call();
}

void QEBPlayerView::Uninitialize() {
  if (mIsPlayInstance) {
    stop();
    m_hubUp = false;
    // A start-up still queued or running gives up its waits (time sync,
    // NAT probes): the shutdown queued behind it is not held up by them.
    if (m_gate.starting() && m_startupCancelled) {
      m_startupCancelled->store(true);
      qeb::startup::BreakOff();
    }
    m_gate.Finish(false);  // a start-up still running finds the view gone
    // After the start-up (queued before) and the stop: every stream and
    // hub thread ends, also after a failed start.
    PluginProcess& process = PluginProcess::Get();
    process.BackgroundShutdown([&process] {
      UninitStream();
      if (process.hubStarted) process.appax().UninitUnify();
      process.hubStarted = false;
    });
  }
  // Every timer of every view ends here, passive ones too: none may fire
  // into a view that is going away.
  stopTimers();
  m_guard.Exit();
}

void QEBPlayerView::stopTimers() {
  for (guint* id : {&render_Timer, &checkshmtimer, &clickTimer, &m_AdTimer}) {
    if (*id) g_source_remove(*id);
    *id = 0;
  }
  if (videoView) videoView->endShowTip();
}

bool QEBPlayerView::loadNib() {
  GError* error = nullptr;
  m_builder = gtk_builder_new();
  gtk_builder_set_translation_domain(m_builder, "QEBPlugin");
  if (!gtk_builder_add_from_string(m_builder, kPlayerUi, -1, &error)) {
    std::fprintf(stderr, "QEBPlugin: player view: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  auto get = [this](const char* id) { return GTK_WIDGET(gtk_builder_get_object(m_builder, id)); };
  playerView = get("playerView");
  playerBox = get("playerBox");
  renderContainerView = get("renderContainerView");
  g_object_ref(renderContainerView);  // it moves between windows
  opglbox = get("opglbox");
  controlbox = get("controlbox");
  progressBar = get("progressBar");
  statusLabel = get("statusLabel");
  volumeSlider = get("volumeSlider");
  volumeView = get("volumeView");
  fullviewbutton = get("fullviewbutton");
  stopbutton = get("stopbutton");
  adbox = get("adbox");
  videoView = std::make_unique<CVideoOpenGLView>(GTK_WIDGET(get("videoView")), TipText());
  g_signal_connect(renderContainerView, "draw", G_CALLBACK(&QEBPlayerView::onContainerDraw), this);
  g_signal_connect(playerView, "button-press-event", G_CALLBACK(&QEBPlayerView::onMouseDown), this);
  g_signal_connect(playerView, "enter-notify-event", G_CALLBACK(&QEBPlayerView::onCrossing), this);
  g_signal_connect(playerView, "leave-notify-event", G_CALLBACK(&QEBPlayerView::onCrossing), this);
  g_signal_connect(volumeSlider, "value-changed", G_CALLBACK(&QEBPlayerView::onVolumeChange), this);
  g_signal_connect(fullviewbutton, "clicked", G_CALLBACK(&QEBPlayerView::onFullView), this);
  g_signal_connect(stopbutton, "clicked", G_CALLBACK(&QEBPlayerView::onStop), this);
  g_signal_connect(get("speakerButton"), "button-press-event", G_CALLBACK(&QEBPlayerView::onSpeaker), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(m_root), playerView);
  g_signal_connect(m_root, "get-child-position", G_CALLBACK(&QEBPlayerView::onPlayerPosition), this);
  awakeFromNib();
  return true;
}

void QEBPlayerView::awakeFromNib() {
  if (playerView) {
    gtk_widget_show(playerView);
    const int v = get_global_audio_volume();
    g_signal_handlers_block_by_func(volumeSlider, (gpointer)&QEBPlayerView::onVolumeChange, this);
    gtk_range_set_value(GTK_RANGE(volumeSlider), v);
    g_signal_handlers_unblock_by_func(volumeSlider, (gpointer)&QEBPlayerView::onVolumeChange, this);
    setVolumeImage(v);
    gtk_widget_hide(progressBar);
    gtk_widget_hide(statusLabel);
  }
  mIsFullScreen = false;
  ishiden = false;
}

void QEBPlayerView::unloadNib() {
  if (!playerView) return;
  videoView.reset();
  gtk_container_remove(GTK_CONTAINER(m_root), playerView);
  g_object_unref(renderContainerView);
  g_object_unref(m_builder);
  m_builder = nullptr;
  playerView = playerBox = renderContainerView = opglbox = controlbox = progressBar = statusLabel = nullptr;
  volumeSlider = volumeView = fullviewbutton = stopbutton = adbox = nullptr;
}

int QEBPlayerView::subscribeState() const { return m_subscribe ? m_subscribe->State() : 0; }

// The notice of a view that does not play: black, two cyan lines around
// the middle.
gboolean QEBPlayerView::onNoticeDraw(GtkWidget* w, cairo_t* cr, gpointer self) {
  auto* v = static_cast<QEBPlayerView*>(self);
  if (v->mIsPlayInstance || !v->m_initialized) return FALSE;
  const int W = gtk_widget_get_allocated_width(w), H = gtk_widget_get_allocated_height(w);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  const std::string lines[2] = {
      NoticeLine("notice_line1", "You can only watch one QEB player at a time."),
      NoticeLine("notice_line2", "Please stop your other QEB player before starting a new one.")};
  PangoFontDescription* font = pango_font_description_from_string("Times 14");
  cairo_set_source_rgb(cr, 0, 1, 1);
  for (int i = 0; i < 2; ++i) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, lines[i].c_str(), -1);
    int lw = 0, lh = 0;
    pango_layout_get_pixel_size(layout, &lw, &lh);
    // Line 1 ends at the middle, line 2 starts there (y grows downwards).
    cairo_move_to(cr, (W - lw) / 2.0, i == 0 ? H / 2.0 - lh : H / 2.0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }
  pango_font_description_free(font);
  return TRUE;
}

gboolean QEBPlayerView::onContainerDraw(GtkWidget*, cairo_t* cr, gpointer) {
  // The video box is black behind a hidden video (connecting, stopped).
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  return FALSE;
}

qeb::view::Rect QEBPlayerView::bounds() const {
  GtkWidget* w = playerView ? playerView : m_root;
  return {0, 0, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w)};
}

void QEBPlayerView::applyBar(const qeb::view::BarLayout& l) {
  if (!l.change || !controlbox) return;
  // The box layout gives the video box what the bar leaves.
  gtk_widget_set_visible(controlbox, l.bar_shown);
}

void QEBPlayerView::showAlert(const char* title, const char* message) {
  GtkWidget* top = gtk_widget_get_toplevel(m_root);
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
      GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", message);
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_dialog_add_button(GTK_DIALOG(dialog), _("OK"), GTK_RESPONSE_OK);
  // Not run modally: the page and the stream go on while it is open.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

// --- play road --------------------------------------------------------

void QEBPlayerView::play(const std::string& s) {
  m_readyforplay = false;
  if (m_ads) m_ads->ad().ClearInStreamFlag();
  // Too early: carried out once the start-up has finished.
  if (!m_gate.Now([this, s] { play(s); }, true)) return;
  if (!playerView || !mIsPlayInstance) return;
  PluginProcess& process = PluginProcess::Get();
  process.playUrl = s;
  gtk_widget_show(opglbox);
  if (m_subscribe) m_subscribe->Flow().ClearSubScribeState();
  CUnifyAppAx& hub = process.appax();
  std::vector<char> text(s.begin(), s.end());
  text.push_back('\0');
  int id = 0;
  bool direct = false;
  std::string streamUrl;
  if (hub.AnalysisPlayStr(text.data(), id, direct, streamUrl) != 0) return;
  if (direct) {
    endRunningChannel();
    if (m_ads) m_ads->ad().EmptyInterAdList();
    startRoad(streamUrl, id, "", true, m_playid);
    return;
  }
  CChannelGroupMgr* channels = hub.ChannelGroupMgr();
  if (!channels) return;
  _CHANNEL_ITEM channel;
  const bool found = channels->FindChannelByID(static_cast<unsigned>(id), channel);
  if (id == m_playid) return;
  m_playid = id;
  if (!found) return;
  switch (channel.GetChannelShowStatus()) {
    case 1: {
      // A "qebp://" string is the channel's play URL; a channel chosen by
      // number gets it from the channel manager (peer-server prefix and
      // stream ids), since its play string names no stream.
      std::string url = streamUrl.empty() ? std::string() : s;
      if (url.empty() && !channels->GetURL(channel.id, url)) return;
      endRunningChannel();
      if (m_ads) m_ads->ad().EmptyInterAdList();
      startRoad(url, static_cast<std::int32_t>(channel.id), channel.pw, true, m_playid);
      break;
    }
    case 2:
      if (m_subscribe) m_subscribe->Flow().OnNeedSubscription(id);
      break;
    case 3:
      showAlert(WarnOrError(), "This channel is off-air");
      break;
    default:
      showAlert(WarnOrError(), " This channel is not available in your area");
      break;
  }
}

void QEBPlayerView::RePlay() {
  PluginProcess& process = PluginProcess::Get();
  CChannelGroupMgr* channels = process.appax().ChannelGroupMgr();
  _CHANNEL_ITEM channel;
  if (!channels || !channels->FindChannelByID(static_cast<unsigned>(m_playid), channel)) return;
  // As in play:, only a "qebp://" string is itself the play URL; a channel
  // chosen by number plays from the channel manager's URL.
  std::string url = process.playUrl;
  std::vector<char> text(url.begin(), url.end());
  text.push_back('\0');
  int id = 0;
  bool direct = false;
  std::string streamUrl;
  if (process.appax().AnalysisPlayStr(text.data(), id, direct, streamUrl) != 0 || streamUrl.empty()) {
    if (!channels->GetURL(channel.id, url)) return;
  }
  startRoad(url, static_cast<std::int32_t>(channel.id), channel.pw, false, 0);
}

void QEBPlayerView::endRunningChannel() {
  // Another channel while one runs: the running one ends first, as a stop
  // ends it (stream, player, ad), and the choice stays.
  if (!m_runActive) return;
  const std::int32_t chosen = m_playid;
  stop();
  m_playid = chosen;
}

void QEBPlayerView::startRoad(const std::string& url, int id, const std::string& pw, bool withAd, int adId) {
  m_runActive = true;
  const unsigned gen = ++*m_playGen;
  CUnifyAppAx& hub = PluginProcess::Get().appax();
  auto current = m_playGen;
  PluginProcess::Get().Background([=, this, &hub, life = std::weak_ptr<int>(m_life)] {
    if (current->load() != gen) return;  // stopped or replaced meanwhile
    if (withAd) {
      qeb::adview::HubAdSource source(hub);
      const qeb::adview::AdDisplay::StartAd ad = qeb::adview::AdDisplay::RequestStartAd(source, adId);
      PostMain([this, life, ad, gen, current] {
        if (life.lock() && current->load() == gen && m_ads) m_ads->ad().ShowStartAd(ad);
      });
    }
    if (current->load() != gen) return;
    StartStreaming(url.c_str(), id, pw.c_str());
  });
}

void QEBPlayerView::stopStreamingInBackground() {
  PluginProcess::Get().Background([] { StopStreaming(); });
}

void QEBPlayerView::thrd_chnnl_callback(unsigned, unsigned, void*, void*) {
  QEBNotification(NOTIFY_TYPE_STREAM, STREAM_CMD_RECHECK_CHANNEL, 0);
}

void QEBPlayerView::stop() {
  m_gate.Stop();
  ++*m_playGen;  // a play road not yet run is cancelled
  m_runActive = false;
  if (videoView) videoView->stop();
  m_readyforplay = true;
  // No ad view keeps loading, the ad is muted and off screen.
  if (m_ads) m_ads->ad().OnStop();
  else if (adbox) gtk_widget_hide(adbox);
  m_playid = 0;
  if (!playerView || !mIsPlayInstance) return;
  // Nothing connects any more: the control bar follows the pointer again.
  isDoLaunch = false;
  if (m_subscribe) m_subscribe->Flow().ClearSubScribeState();
  if (!issetview) {
    gtk_widget_set_tooltip_text(fullviewbutton, _("Full Screen"));
    gtk_widget_set_tooltip_text(stopbutton, _("Stop"));
    issetview = true;
  }
  stopStreamingInBackground();
  closePlayer();
  if (render_Timer) g_source_remove(render_Timer);
  render_Timer = 0;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progressBar), 0);
  gtk_label_set_text(GTK_LABEL(statusLabel), _("Stopped"));
  gtk_widget_hide(videoView->Widget());
}

void QEBPlayerView::runHandler(qeb::view::Handler h) {
  using H = qeb::view::Handler;
  // Reports of a run the page has stopped meanwhile (its StopStreaming
  // still on the way) change nothing.
  if (!m_runActive && (h == H::kConnecting || h == H::kBuffering || h == H::kLaunchPlayer ||
                       h == H::kReLaunchPlayer)) {
    return;
  }
  switch (h) {
    case H::kConnecting: doConnecting(); break;
    case H::kBuffering: doBuffering(); break;
    case H::kStop: stop(); break;
    case H::kLaunchPlayer: doLaunchPlayer(); break;
    case H::kReLaunchPlayer: doReLaunchPlayer(); break;
    case H::kReCheck: doReCheck(); break;
    case H::kInstanceExit: doShmCheckExit(); break;
    case H::kAdContinueLoad: if (m_ads) m_ads->ad().Dispatch(AD_CMD_CONTINUE_LOAD); break;
    case H::kAdFinishLoad: if (m_ads) m_ads->ad().Dispatch(AD_CMD_FINISH_LOAD); break;
    case H::kAdCloseVolume: if (m_ads) m_ads->ad().Dispatch(AD_CMD_CLOSE_VOLUME); break;
    case H::kAdLoadInStream: if (m_ads) m_ads->ad().Dispatch(AD_CMD_LOAD_INSTREAM); break;
    case H::kAdDisplayInStream: if (m_ads) m_ads->ad().Dispatch(AD_CMD_DISPLAY_INSTREAM); break;
    default: break;
  }
}

void QEBPlayerView::doConnecting() {
  if (!playerView) return;
  std::lock_guard<std::mutex> lock(Uilock);
  isDoLaunch = true;
  m_readyforplay = false;
  if (!mIsFullScreen) applyBar(qeb::view::BarShown(bounds()));
  if (!ishiden && !mIsFullScreen) {
    gtk_widget_show(progressBar);
    gtk_widget_show(statusLabel);
    gtk_widget_hide(videoView->Widget());
  }
  m_dispatch.SetBuffer(0);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progressBar), 0);
  gtk_label_set_text(GTK_LABEL(statusLabel), _("Connecting ..."));
}

void QEBPlayerView::doBuffering() {
  if (!playerView) return;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progressBar),
                                std::clamp(m_dispatch.Buffer(), 0, 100) / 100.0);
  gtk_label_set_text(GTK_LABEL(statusLabel), _("Connecting Ostrilon ..."));
}

void QEBPlayerView::closePlayer() {
  if (!av_Play) return;
  AVP_stream_close(av_Play);
  AVP_destroy(av_Play);
  av_Play = nullptr;
  qeb::diag::Out("Player closed - pictures shown %ld, dropped %ld\n", m_picturesShown, m_picturesDropped);
  m_picturesShown = m_picturesDropped = 0;
}

void QEBPlayerView::openPlayer() {
  closePlayer();
  av_Play = AVP_create();
  if (!av_Play) return;
  av_Play->callback_arg = this;
  av_Play->refresh_callback = &QEBPlayerView::setRefreshTimer;
  char url[64];
  std::snprintf(url, sizeof url, "http://127.0.0.1:%d", getPlayerPort());
  AVP_stream_open(av_Play, url);
}

void QEBPlayerView::afterLaunch() {
  // While a start ad counts down, the ad timer switches to the video.
  if (m_ads && m_ads->ad().Adtimerecord() != 0) return;
  gtk_widget_hide(adbox);
  if (!ishiden) {
    gtk_widget_show(videoView->Widget());
    set_global_audio_volume(static_cast<int>(gtk_range_get_value(GTK_RANGE(volumeSlider))));
    QEBNotification(NOTIFY_TYPE_AD, AD_CMD_CLOSE_VOLUME, 0);
  }
}

void QEBPlayerView::doLaunchPlayer() {
  if (!playerView) return;
  std::lock_guard<std::mutex> lock(Uilock);
  m_readyforplay = true;
  if (!mIsFullScreen) applyBar(qeb::view::BarHidden(bounds()));
  isDoLaunch = false;
  openPlayer();
  if (!ishiden) {
    gtk_widget_hide(progressBar);
    gtk_widget_hide(statusLabel);
  }
  afterLaunch();
}

void QEBPlayerView::doReLaunchPlayer() {
  if (!playerView) return;
  std::lock_guard<std::mutex> lock(Uilock);
  m_readyforplay = true;
  if (av_Play) {
    openPlayer();
    if (!ishiden && !mIsFullScreen) {
      gtk_widget_hide(progressBar);
      gtk_widget_hide(statusLabel);
    }
  }
  afterLaunch();
}

void QEBPlayerView::doReCheck() {
  std::lock_guard<std::mutex> lock(Uilock);
  if (m_playid <= 0 || !m_hubUp) return;
  CChannelGroupMgr* channels = PluginProcess::Get().appax().ChannelGroupMgr();
  _CHANNEL_ITEM channel;
  if (!channels || !channels->FindChannelByID(static_cast<unsigned>(m_playid), channel)) return;
  if (channel.GetChannelShowStatus() == 1) return;
  // stop takes no lock, so it may run under Uilock.
  if (av_Play) {
    stop();
  } else {
    // A play road still queued (its start ad, its StartStreaming) is
    // cancelled too.
    ++*m_playGen;
    m_runActive = false;
    stopStreamingInBackground();
  }
}

void QEBPlayerView::doShmCheckExit() {
  if (mIsFullScreen) exitFullScreenMode();
  Uninitialize();
  mIsPlayInstance = false;
  m_dispatch.SetPlayInstance(false);
  showAlert(_("Warn"), _("QEBPlugin stopped for QEBPlayer is running"));
}

void QEBPlayerView::setRefreshTimer(int delay, void* arg) {
  auto* v = static_cast<QEBPlayerView*>(arg);
  if (!v) return;
  // One frame timer at a time: a relaunch arms a new chain while the old
  // player's timer may still be pending.
  if (v->render_Timer) g_source_remove(v->render_Timer);
  // Due at a point in time, not after a span from now (see frame_pacing.h):
  // a source with a ready time, which GLib dispatches once it has passed.
  static GSourceFuncs frame_timer = {nullptr, nullptr,
                                     [](GSource*, GSourceFunc fn, gpointer data) { return fn(data); },
                                     nullptr, nullptr, nullptr};
  v->m_frameDue = qeb::view::NextFrameDue(v->m_firingDue, delay, g_get_monotonic_time());
  GSource* source = g_source_new(&frame_timer, sizeof(GSource));
  g_source_set_ready_time(source, v->m_frameDue);
  g_source_set_callback(source, &QEBPlayerView::onTimer, v, nullptr);
  v->render_Timer = g_source_attach(source, nullptr);
  g_source_unref(source);
}

gboolean QEBPlayerView::onTimer(gpointer arg) {
  auto* v = static_cast<QEBPlayerView*>(arg);
  // This timer has fired: its id is dead before the player arms the next.
  v->render_Timer = 0;
  if (!v->av_Play) return G_SOURCE_REMOVE;
  // The next timer the player asks for counts from when this one was due.
  v->m_firingDue = v->m_frameDue;
  const int r = AVP_video_refresh_timer(v->av_Play);
  v->m_firingDue = 0;
  if (r == 0) {
    int w = 0, h = 0, line = 0;
    AVRational aspect{0, 1};
    const std::uint8_t* pixels = AVP_video_get_currentFrame(v->av_Play, &w, &h, &line, &aspect);
    if (pixels && v->videoView) v->videoView->renderFrame(pixels, w, h, line, aspect.num, aspect.den);
    AVP_video_end_currentFrame(v->av_Play);
    ++v->m_picturesShown;
  } else if (r == 1) {
    AVP_video_end_currentFrame(v->av_Play);
    ++v->m_picturesDropped;
  }
  return G_SOURCE_REMOVE;
}

gboolean QEBPlayerView::onCheckShm(gpointer arg) {
  auto* v = static_cast<QEBPlayerView*>(arg);
  if (v->m_guard.Tick() == qeb::view::SinglePlayerGuard::Check::kFine) return G_SOURCE_CONTINUE;
  v->checkshmtimer = 0;
  QEBNotification(NOTIFY_TYPE_INSTANCE_EXIT, 0, 0);
  return G_SOURCE_REMOVE;
}

// --- sign-in and the page callback -----------------------------------

std::int32_t QEBPlayerView::signin(const std::string& email, const std::string& password) {
  // During the start-up it is kept, in order, like a Play; its outcome
  // comes later, as any sign-in's does.
  if (!m_gate.Now([this, email, password] { signin(email, password); })) return 0;
  if (!playerView || !mIsPlayInstance) return -1;
  startSignIn(email, password, nullptr);
  return 0;
}

namespace {

// The texts of a sign-in, wiped once every copy of the job has gone.
struct Credentials {
  std::string email, password;
  ~Credentials() { qeb::account::Wipe(password); }
};

}  // namespace

void QEBPlayerView::startSignIn(const std::string& email, const std::string& password,
                                std::function<void(int)> done) {
  PluginProcess& process = PluginProcess::Get();
  // Login runs on the request worker's own record, starting from the
  // account as it stands now; the main thread then takes the outcome over.
  auto before = std::make_shared<CUser>();
  before->CopyAccount(process.user());
  auto after = std::make_shared<CUser>();
  auto result = std::make_shared<int>(-1);
  auto texts = std::make_shared<Credentials>(Credentials{email, password});
  auto app = std::make_shared<CAppInfo>(m_requestApp);
  process.Request(
      [&process, before, after, result, texts, app] {
        CUser& user = process.signInUser();
        user.CopyAccount(*before);
        *result = user.Login(texts->email, texts->password, app.get(), true);
        after->CopyAccount(user);
      },
      [this, life = std::weak_ptr<int>(m_life), after, result, done = std::move(done)] {
        if (!life.lock()) return;
        CUser& user = PluginProcess::Get().user();
        // As Login on the account itself: a refused sign-in changes only the
        // error code, a successful one takes the account over. (The copy a
        // refused one started from may be stale by now: a sign-in or a
        // sign-out may have ended since it was made.)
        if (*result != 0) {
          user.SetErrorCode(after->GetErrorCode());
        } else {
          user.CopyAccount(*after);
          // Another user over the one signed in: the channel manager ends
          // the first user's subscriptions itself.
          if (CChannelGroupMgr* channels = PluginProcess::Get().appax().ChannelGroupMgr())
            channels->SetLogonStatus(true, user.GetUserID(), user.GetUserStrID());
          SetStreamUserID(user.GetUserID());
          CallJavascriptFun(8);
        }
        if (done) done(*result);
      });
}

void QEBPlayerView::signout() {
  if (!m_gate.Now([this] { signout(); })) return;
  if (!playerView || !mIsPlayInstance) return;
  // After a sign-in still on its way, as the page called them.
  PluginProcess::Get().Request([] {}, [life = std::weak_ptr<int>(m_life)] {
    if (!life.lock()) return;
    CUser& user = PluginProcess::Get().user();
    user.Logout();
    user.SetUserID(0);
    user.SetUserStrID("0");
    if (CChannelGroupMgr* channels = PluginProcess::Get().appax().ChannelGroupMgr())
      channels->SetLogonStatus(false, 0, "0");
    SetStreamUserID(0);
  });
}

void QEBPlayerView::setTVGuideUrl(const std::string& hex) {
  if (!m_gate.Now([this, hex] { setTVGuideUrl(hex); })) return;
  if (!playerView || !mIsPlayInstance || !m_subscribe) return;
  // Also after a sign-in still on its way, so the last word on the
  // account is the page's last call.
  PluginProcess::Get().Request([] {}, [this, life = std::weak_ptr<int>(m_life), hex] {
    if (life.lock() && m_subscribe) m_subscribe->Flow().setTVGuideUrl(hex);
  });
}

void QEBPlayerView::CallJavascriptFun(int code) {
  std::string message = "error information";
  if (code == 8) {
    static std::mt19937 random{std::random_device{}()};
    const char letter = static_cast<char>('A' + std::uniform_int_distribution<int>(0, 25)(random));
    CUser& user = PluginProcess::Get().user();
    char text[2048];
    std::snprintf(text, sizeof text, "<%c><T>%s</T><U>%s</U></%c>", letter, user.GetT().c_str(),
                  user.GetUserStrID().c_str(), letter);
    message = text;
    CSSLRequester::EncryptMessage(message);
  }
  if (!m_callback.call) return;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", code);
  m_callback.call(m_callback.data, "onPlayCallback", message.c_str(), digits);
}

// --- properties --------------------------------------------------------

bool QEBPlayerView::mute() {
  return !volumeSlider || static_cast<int>(gtk_range_get_value(GTK_RANGE(volumeSlider))) == 0;
}

void QEBPlayerView::setMute(bool v) {
  if (!playerView || !mIsPlayInstance || !v) return;
  g_signal_handlers_block_by_func(volumeSlider, (gpointer)&QEBPlayerView::onVolumeChange, this);
  gtk_range_set_value(GTK_RANGE(volumeSlider), 0);
  g_signal_handlers_unblock_by_func(volumeSlider, (gpointer)&QEBPlayerView::onVolumeChange, this);
  setVolumeImage(0);
  set_global_audio_volume(0);
}

std::int32_t QEBPlayerView::volume() {
  return volumeSlider ? static_cast<std::int32_t>(gtk_range_get_value(GTK_RANGE(volumeSlider))) : 0;
}

void QEBPlayerView::setVolume(std::int32_t v) {
  if (!playerView || !mIsPlayInstance || v > 100 || v < 0) return;
  g_signal_handlers_block_by_func(volumeSlider, (gpointer)&QEBPlayerView::onVolumeChange, this);
  gtk_range_set_value(GTK_RANGE(volumeSlider), v);
  g_signal_handlers_unblock_by_func(volumeSlider, (gpointer)&QEBPlayerView::onVolumeChange, this);
  setVolumeImage(v);
  if (shown(videoView->Widget())) set_global_audio_volume(v);
}

std::int32_t QEBPlayerView::width() { return m_rect.width; }
std::int32_t QEBPlayerView::height() { return m_rect.height; }

void QEBPlayerView::setWidth(std::int32_t w) {
  if (!playerView || !mIsPlayInstance) return;
  m_rect = viewFrame();
  m_rect.width = w;
  setViewSize(m_rect.width, m_rect.height);
}

void QEBPlayerView::setHeight(std::int32_t h) {
  if (!playerView || !mIsPlayInstance) return;
  m_rect = viewFrame();
  m_rect.height = h;
  setViewSize(m_rect.width, m_rect.height);
}

qeb::view::Rect QEBPlayerView::viewFrame() const {
  qeb::view::Rect f = m_frame;
  if (m_viewSized) {
    f.width = m_viewWidth;
    f.height = m_viewHeight;
  }
  return f;
}

void QEBPlayerView::setViewSize(int w, int h) {
  m_viewSized = true;
  m_viewWidth = w;
  m_viewHeight = h;
  // The element keeps its place on the page; the player view takes the
  // new size at its top-left corner (onPlayerPosition).
  gtk_widget_queue_resize(m_root);
}

gboolean QEBPlayerView::onPlayerPosition(GtkOverlay*, GtkWidget* child, GdkRectangle* alloc, gpointer arg) {
  auto* v = static_cast<QEBPlayerView*>(arg);
  if (child != v->playerView || !v->m_viewSized) return FALSE;
  alloc->x = 0;
  alloc->y = 0;
  alloc->width = std::max(1, v->m_viewWidth);
  alloc->height = std::max(1, v->m_viewHeight);
  return TRUE;
}

void QEBPlayerView::setDohide(bool v) {
  if (!playerView || !mIsPlayInstance) return;
  if (v) {
    gtk_widget_hide(progressBar);
    gtk_widget_hide(statusLabel);
    gtk_widget_hide(playerView);
    set_global_audio_volume(0);
    ishiden = true;
    return;
  }
  if (av_Play) {
    gtk_widget_show(playerView);
    set_global_audio_volume(volume());
  } else {
    gtk_widget_hide(progressBar);
    gtk_widget_hide(statusLabel);
    if (!shown(adbox)) gtk_widget_show(playerView);
  }
  ishiden = false;
}

void QEBPlayerView::setAffiliateID(std::int32_t v) {
  if (!playerView || !mIsPlayInstance) return;
  _iAffiliateID = static_cast<std::uint16_t>(v);
}

void QEBPlayerView::setShowStatus(bool v) {
  if (!playerView || !mIsPlayInstance) return;
  m_showstatus = v;
  if (!v && !mIsFullScreen) applyBar(qeb::view::BarHidden(bounds()));
}

void QEBPlayerView::setFullScreen(bool v) {
  if (!playerView || !mIsPlayInstance) return;
  if (v) enterFullScreenMode();
  else exitFullScreenMode();
}

void QEBPlayerView::setVolumeImage(int v) {
  static const char* const kIcons[] = {"audio-volume-muted-symbolic", "audio-volume-low-symbolic",
                                       "audio-volume-medium-symbolic", "audio-volume-high-symbolic"};
  const int level = qeb::view::SpeakerLevel(v);
  if (level == volume_level || !volumeView) return;
  gtk_image_set_from_icon_name(GTK_IMAGE(volumeView), kIcons[level], GTK_ICON_SIZE_BUTTON);
  volume_level = level;
}

void QEBPlayerView::onVolumeChange(GtkRange* slider, gpointer arg) {
  auto* v = static_cast<QEBPlayerView*>(arg);
  const int value = static_cast<int>(gtk_range_get_value(slider));
  v->setVolumeImage(value);
  if (v->shown(v->videoView->Widget())) set_global_audio_volume(value);
  // While an ad shows, the slider speaks to the ad page.
  if (v->m_ads && v->shown(v->adbox)) v->m_ads->ad().SetADVol(value);
}

gboolean QEBPlayerView::onAdTimer(gpointer arg) {
  auto* v = static_cast<QEBPlayerView*>(arg);
  if (v->m_ads) v->m_ads->ad().ADTimerEvent();
  return G_SOURCE_CONTINUE;
}

void QEBPlayerView::onFullView(GtkButton*, gpointer arg) {
  static_cast<QEBPlayerView*>(arg)->enterFullScreenMode();
}

void QEBPlayerView::onStop(GtkButton*, gpointer arg) { static_cast<QEBPlayerView*>(arg)->stop(); }

gboolean QEBPlayerView::onSpeaker(GtkWidget*, GdkEventButton* e, gpointer arg) {
  auto* v = static_cast<QEBPlayerView*>(arg);
  if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return FALSE;
  // Through the slider, so the sound (or the ad's) follows as for a drag.
  GtkRange* slider = GTK_RANGE(v->volumeSlider);
  const int now = static_cast<int>(gtk_range_get_value(slider));
  if (now > 0) {
    v->m_volumeBeforeMute = now;
    gtk_range_set_value(slider, 0);
  } else {
    gtk_range_set_value(slider, v->m_volumeBeforeMute > 0 ? v->m_volumeBeforeMute : kUnmuteVolume);
  }
  return TRUE;
}

// --- pointer and full screen ---------------------------------------------

gboolean QEBPlayerView::onCrossing(GtkWidget*, GdkEventCrossing* e, gpointer arg) {
  auto* v = static_cast<QEBPlayerView*>(arg);
  // Crossings into and out of the view's own children are no entry or exit.
  if (e->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  const qeb::view::BarContext c{v->mIsPlayInstance, v->subscribeState(), v->isDoLaunch,
                                v->m_showstatus, v->mIsFullScreen};
  if (!qeb::view::BarFollowsPointer(c)) return FALSE;
  v->applyBar(e->type == GDK_ENTER_NOTIFY ? qeb::view::BarShown(v->bounds())
                                          : qeb::view::BarHidden(v->bounds()));
  return FALSE;
}

gboolean QEBPlayerView::onMouseDown(GtkWidget*, GdkEventButton* e, gpointer arg) {
  auto* v = static_cast<QEBPlayerView*>(arg);
  if (e->type != GDK_BUTTON_PRESS) return FALSE;  // GTK's own double-click events
  const double t = static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC;
  switch (v->m_clicks.MouseDown(t, v->shown(v->adbox))) {
    case qeb::view::ClickMachine::Action::kStartTimer:
      if (v->clickTimer) g_source_remove(v->clickTimer);
      v->clickTimer = g_timeout_add(
          static_cast<guint>(qeb::view::ClickMachine::kDoubleClickInterval * 1000),
          &QEBPlayerView::handleSingleClick, v);
      break;
    case qeb::view::ClickMachine::Action::kDoubleClick:
      if (v->mIsFullScreen) v->exitFullScreenMode();
      else v->enterFullScreenMode();
      break;
    case qeb::view::ClickMachine::Action::kNothing: break;
  }
  return FALSE;
}

gboolean QEBPlayerView::handleSingleClick(gpointer arg) {
  auto* v = static_cast<QEBPlayerView*>(arg);
  v->clickTimer = 0;
  const double pending = v->m_clicks.Pending();
  if (v->m_clicks.SingleClickTimer()) std::fprintf(stderr, "handleSingleClick %f\n", pending);
  return G_SOURCE_REMOVE;
}

void QEBPlayerView::enterFullScreenMode() {
  if (!mIsPlayInstance || !playerView || subscribeState() != 0) return;
  std::lock_guard<std::mutex> lock(Uilock);
  if (mIsFullScreen) return;
  GdkDisplay* display = gtk_widget_get_display(m_root);
  GdkWindow* win = gtk_widget_get_window(m_root);
  GdkMonitor* monitor = win ? gdk_display_get_monitor_at_window(display, win)
                            : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;  // no screen to fill: stay in the page
  GdkRectangle full{};
  gdk_monitor_get_geometry(monitor, &full);
  if (!mScreenWindow) {
    mScreenWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(mScreenWindow), "QEB Player full screen");
    gtk_window_set_decorated(GTK_WINDOW(mScreenWindow), FALSE);
    gtk_widget_add_events(mScreenWindow, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
    g_signal_connect(mScreenWindow, "key-press-event", G_CALLBACK(&QEBPlayerView::onFullScreenKey), this);
    g_signal_connect(mScreenWindow, "button-press-event", G_CALLBACK(&QEBPlayerView::onFullScreenClick), this);
    g_signal_connect(mScreenWindow, "delete-event", G_CALLBACK(gtk_true), nullptr);
  }
  gtk_window_move(GTK_WINDOW(mScreenWindow), full.x, full.y);
  gtk_window_resize(GTK_WINDOW(mScreenWindow), full.width, full.height);
  gtk_window_set_keep_above(GTK_WINDOW(mScreenWindow), TRUE);
  // The pointer has left the view in the page: its bar goes, and comes
  // back when the pointer enters the view again after full screen.
  applyBar(qeb::view::BarHidden(bounds()));
  videoView->startShowTip();
  gtk_widget_hide(progressBar);
  gtk_widget_hide(statusLabel);
  // The video moves into the window and draws its kept picture there.
  gtk_container_remove(GTK_CONTAINER(playerBox), renderContainerView);
  gtk_container_add(GTK_CONTAINER(mScreenWindow), renderContainerView);
  gtk_widget_show(mScreenWindow);
  gtk_window_fullscreen(GTK_WINDOW(mScreenWindow));
  gtk_window_present(GTK_WINDOW(mScreenWindow));
  mIsFullScreen = true;
}

void QEBPlayerView::exitFullScreenMode() {
  if (!mIsPlayInstance || !playerView) return;
  std::lock_guard<std::mutex> lock(Uilock);
  if (!mIsFullScreen) return;
  videoView->endShowTip();
  gtk_container_remove(GTK_CONTAINER(mScreenWindow), renderContainerView);
  gtk_box_pack_start(GTK_BOX(playerBox), renderContainerView, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(playerBox), renderContainerView, 0);
  gtk_window_unfullscreen(GTK_WINDOW(mScreenWindow));
  gtk_widget_hide(mScreenWindow);  // kept for the next time
  mIsFullScreen = false;
}

gboolean QEBPlayerView::onFullScreenKey(GtkWidget*, GdkEventKey* e, gpointer arg) {
  auto* v = static_cast<QEBPlayerView*>(arg);
  if (e->keyval == GDK_KEY_Escape && v->mIsFullScreen) v->exitFullScreenMode();
  return TRUE;  // other keys are swallowed
}

gboolean QEBPlayerView::onFullScreenClick(GtkWidget*, GdkEventButton* e, gpointer arg) {
  auto* v = static_cast<QEBPlayerView*>(arg);
  if (e->type == GDK_2BUTTON_PRESS && v->mIsFullScreen) v->exitFullScreenMode();
  return TRUE;
}
