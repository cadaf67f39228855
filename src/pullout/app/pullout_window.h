// The pull-out window on GTK: one GtkWindow holding one WebKitWebView, its
// web view callbacks turned into controller events, link rules and
// replies. A window "runs" in a main loop of its own that ends when the
// controller ends the window's session.
//
// Threads: the GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "pullout/pullout_controller.h"
#include "pullout/qeb_main.h"

namespace qeb::pullout {

struct AppConfig {
  std::string signinHostname;  // the sign-in page's host name (no port)
  std::string helpHost;        // host of the service's help pages
  // Test setups only: accept whatever certificate the sign-in host shows.
  bool trustSigninCertificates = false;
};

class GtkPullOutWindow : public PullOutWindowPort {
 public:
  GtkPullOutWindow(PullOutController& controller, const AppConfig& config);
  ~GtkPullOutWindow() override;

  void Load(const std::string& url) override;
  void ClearTitle() override;
  void SetSize(int width, int height) override;
  void MoveTopLeft(int x, int y) override;
  void SetFrame(int x, int y, int width, int height) override;
  void OrderOut() override;
  void Present() override;
  void EndSession() override;

  // Shows the window and returns when its session has ended.
  void Run();

 private:
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource,
                                    WebKitURIRequest* request, gpointer self);
  static void OnResourceDone(WebKitWebResource* resource, gpointer view);
  static void OnResourceFailed(WebKitWebResource* resource, GError* error, gpointer view);
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean OnScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static gboolean OnTlsErrors(WebKitWebView* view, const char* failingUri,
                              GTlsCertificate* certificate, GTlsCertificateFlags errors,
                              gpointer self);
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);

  PullOutController& m_controller;
  const AppConfig& m_config;
  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  GMainLoop* m_loop = nullptr;
  bool m_ended = false;
  bool m_certificateAllowed = false;  // the trusted sign-in host's, once
  // A move asked for while the window was off the screen, in X
  // coordinates: GTK forgets it when the window is mapped again.
  bool m_movePending = false;
  int m_pendingX = 0;
  int m_pendingY = 0;
};

class GtkPullOutHost : public PullOutWindowHost {
 public:
  explicit GtkPullOutHost(AppConfig config) : m_config(std::move(config)) {}
  ScreenArea Screen() const override;
  std::unique_ptr<PullOutWindowPort> CreateWindow(PullOutController& controller) override;
  void RunModal(PullOutWindowPort& window, PullOutController& controller) override;

 private:
  AppConfig m_config;
};

}  // namespace qeb::pullout
