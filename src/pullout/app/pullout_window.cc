#include "pullout/app/pullout_window.h"

#include <libintl.h>

#include <cstdio>

#include "pullout/pages.h"
#include "pullout/reply.h"

namespace qeb::pullout {

namespace {

// The controller of the view a resource belongs to. Resource callbacks
// hold only the view; the window clears this when it goes, so a late
// callback finds nothing.
constexpr char kControllerKey[] = "qeb-pullout-controller";

PullOutController* ControllerOf(gpointer view) {
  return static_cast<PullOutController*>(g_object_get_data(G_OBJECT(view), kControllerKey));
}

void Reply(const std::string& text) { SocketSendMsg(text); }

void OpenInBrowser(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "can't open %s: %s\n", url.c_str(), error ? error->message : "");
    g_clear_error(&error);
  }
}

void Apply(const LinkDecision& d, const std::string& url) {
  if (d.reply) Reply(url);
  if (d.openInBrowser) OpenInBrowser(url);
}

// The bottom edge of the main screen, in X coordinates: the commander's
// y = 0.
int MainScreenBottom(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return 0;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  return r.y + r.height;
}

void CloseScriptDialog(gpointer dialog) {
  auto* d = static_cast<WebKitScriptDialog*>(dialog);
  webkit_script_dialog_close(d);
  webkit_script_dialog_unref(d);
}

}  // namespace

GtkPullOutWindow::GtkPullOutWindow(PullOutController& controller, const AppConfig& config)
    : m_controller(controller), m_config(config) {
  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(m_window);
  gtk_window_set_title(GTK_WINDOW(m_window), "");
  // Positions name the corner of the page area itself, not of the window
  // manager's frame, so the commander's rectangle is the page's rectangle.
  gtk_window_set_gravity(GTK_WINDOW(m_window), GDK_GRAVITY_STATIC);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: black; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(m_window),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  m_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(m_view, &black);
  g_object_set_data(G_OBJECT(m_view), kControllerKey, &m_controller);
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));

  g_signal_connect(m_view, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(m_view, "resource-load-started", G_CALLBACK(OnResourceLoadStarted), this);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(m_view, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(m_view, "script-dialog", G_CALLBACK(OnScriptDialog), this);
  g_signal_connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(OnTlsErrors), this);
  g_signal_connect(m_window, "delete-event", G_CALLBACK(OnDelete), this);
}

GtkPullOutWindow::~GtkPullOutWindow() {
  g_object_set_data(G_OBJECT(m_view), kControllerKey, nullptr);
  g_signal_handlers_disconnect_by_data(m_view, this);
  g_signal_handlers_disconnect_by_data(m_window, this);
  gtk_widget_destroy(m_window);
  g_object_unref(m_window);
  if (m_loop) g_main_loop_unref(m_loop);
}

void GtkPullOutWindow::Load(const std::string& url) {
  // No URL (the commander sent text that is none): the window stays empty.
  if (!url.empty()) webkit_web_view_load_uri(m_view, url.c_str());
}

void GtkPullOutWindow::ClearTitle() { gtk_window_set_title(GTK_WINDOW(m_window), ""); }

void GtkPullOutWindow::SetSize(int width, int height) {
  if (width > 0 && height > 0) gtk_window_resize(GTK_WINDOW(m_window), width, height);
}

void GtkPullOutWindow::MoveTopLeft(int x, int y) {
  // The commander counts y upwards from the bottom of the screen. The
  // values are on the screen already (ClampToScreen), so this cannot
  // overflow.
  const int top = MainScreenBottom(gtk_widget_get_display(m_window)) - y;
  gtk_window_move(GTK_WINDOW(m_window), x, top);
  m_movePending = !gtk_widget_get_visible(m_window);
  m_pendingX = x;
  m_pendingY = top;
}

void GtkPullOutWindow::SetFrame(int x, int y, int width, int height) {
  SetSize(width, height);
  MoveTopLeft(x, y);
}

void GtkPullOutWindow::OrderOut() { gtk_widget_hide(m_window); }

void GtkPullOutWindow::Present() {
  gtk_window_present(GTK_WINDOW(m_window));
  if (m_movePending) {
    m_movePending = false;
    gtk_window_move(GTK_WINDOW(m_window), m_pendingX, m_pendingY);
  }
}

void GtkPullOutWindow::EndSession() {
  m_ended = true;
  if (m_loop) g_main_loop_quit(m_loop);
}

void GtkPullOutWindow::Run() {
  gtk_widget_show_all(m_window);
  m_loop = g_main_loop_new(nullptr, FALSE);
  // The page may already have ended the session (a command handled while
  // the window was being set up).
  if (!m_ended) g_main_loop_run(m_loop);
  gtk_widget_hide(m_window);
}

void GtkPullOutWindow::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkPullOutWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) w->m_controller.didStartProvisionalLoad();
  if (event == WEBKIT_LOAD_FINISHED) w->m_controller.didFinishLoad();
}

void GtkPullOutWindow::OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource,
                                             WebKitURIRequest*, gpointer self) {
  static_cast<GtkPullOutWindow*>(self)->m_controller.identifierForInitialRequest();
  // Tied to the view: gone with it, whatever becomes of the resource.
  g_signal_connect_object(resource, "finished", G_CALLBACK(OnResourceDone), view,
                          static_cast<GConnectFlags>(0));
  g_signal_connect_object(resource, "failed", G_CALLBACK(OnResourceFailed), view,
                          static_cast<GConnectFlags>(0));
}

void GtkPullOutWindow::OnResourceDone(WebKitWebResource*, gpointer view) {
  if (auto* c = ControllerOf(view)) c->resourceDone();
}

void GtkPullOutWindow::OnResourceFailed(WebKitWebResource*, GError*, gpointer view) {
  if (auto* c = ControllerOf(view)) c->resourceDone();
}

gboolean GtkPullOutWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkPullOutWindow*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  const LinkDecision d = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
                             ? DecideLinkClicked(url, w->m_config.helpHost)
                             : DecideNewWindowLinkClicked(url);
  Apply(d, url);
  if (d.navigate) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* GtkPullOutWindow::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (IsRequestlessWindow(uri ? uri : "")) Reply(std::string(kSendMail));
  // The pull-out window never makes a second web view.
  return nullptr;
}

gboolean GtkPullOutWindow::OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                          gpointer self) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  auto* w = static_cast<GtkPullOutWindow*>(self);
  const char* title = dgettext("PullOutApp", "Error");
  GtkWidget* panel = gtk_message_dialog_new(
      GTK_WINDOW(w->m_window), static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", title);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(panel), "%s",
                                           webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(panel), title);
  gtk_dialog_add_button(GTK_DIALOG(panel), "OK", GTK_RESPONSE_OK);
  // Not run in a loop of its own: commands and the watchdog keep working
  // while the panel is up, and the page waits until it is dismissed (or
  // its window goes).
  webkit_script_dialog_ref(dialog);
  g_object_set_data_full(G_OBJECT(panel), "qeb-script-dialog", dialog, CloseScriptDialog);
  g_signal_connect(panel, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(panel);
  return TRUE;
}

gboolean GtkPullOutWindow::OnTlsErrors(WebKitWebView* view, const char* failingUri,
                                       GTlsCertificate* certificate, GTlsCertificateFlags,
                                       gpointer self) {
  auto* w = static_cast<GtkPullOutWindow*>(self);
  const std::string host = UrlHost(failingUri ? failingUri : "");
  // Certificates are checked like any browser does; only a test setup that
  // asks for it trusts its own sign-in server.
  if (!w->m_config.trustSigninCertificates || host.empty() ||
      host != w->m_config.signinHostname || w->m_certificateAllowed)
    return FALSE;
  w->m_certificateAllowed = true;
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate,
                                                    host.c_str());
  webkit_web_view_load_uri(view, failingUri);
  return TRUE;
}

gboolean GtkPullOutWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing the window by hand only takes it off the screen: the commander
  // decides when the helper ends and can show the window again.
  static_cast<GtkPullOutWindow*>(self)->OrderOut();
  return TRUE;
}

ScreenArea GtkPullOutHost::Screen() const {
  // All monitors together: the commander may place the window on any.
  GdkDisplay* display = gdk_display_get_default();
  const int n = display ? gdk_display_get_n_monitors(display) : 0;
  if (n <= 0) return {};
  GdkRectangle all;
  gdk_monitor_get_geometry(gdk_display_get_monitor(display, 0), &all);
  for (int i = 1; i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    gdk_rectangle_union(&all, &r, &all);
  }
  return {all.x, MainScreenBottom(display) - (all.y + all.height), all.width, all.height};
}

std::unique_ptr<PullOutWindowPort> GtkPullOutHost::CreateWindow(PullOutController& controller) {
  return std::make_unique<GtkPullOutWindow>(controller, m_config);
}

void GtkPullOutHost::RunModal(PullOutWindowPort& window, PullOutController& controller) {
  auto& w = static_cast<GtkPullOutWindow&>(window);
  // Placed before it is shown, where its first load would put it.
  w.SetSize(controller.width(), controller.height());
  w.MoveTopLeft(controller.startx(), controller.starty());
  controller.windowDidLoad();
  w.Run();
}

}  // namespace qeb::pullout
