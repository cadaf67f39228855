// The page host's window: a WebKitGTK view in a GtkOverlay, the qebplugin:
// scheme through which the page's shim reaches plug-in instances, and the
// instances themselves, each with its widget kept over its element.
//
// Threads: GTK main thread only (the scheme handler runs there too).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host_core.h"
#include "host/plugin_abi.h"

namespace qeb::host {

class PageHost {
 public:
  // funcs may be null (no plug-in library): pages then get no instances.
  PageHost(const QebPluginFuncs* funcs, std::vector<std::string> origins);
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  GtkWidget* Window() const { return m_window; }
  void Load(const std::string& url);
  // Ends every instance (window closing, page left, web process gone).
  void DestroyAll(const char* why);

 private:
  struct Instance {
    int id = 0;
    void* plugin = nullptr;
    GtkWidget* widget = nullptr;
    double css_x = 0, css_y = 0, css_w = 0, css_h = 0;  // page pixels
  };

  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnChildPosition(GtkOverlay*, GtkWidget* widget, GdkRectangle* alloc,
                                  gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer self);
  static void OnZoomChanged(GObject*, GParamSpec*, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer self);
  static void CallPage(void* host_data, const char* function, int argc, const QebValue* argv);
  static WebKitWebView* PageView(void* host_data);

  void HandleRequest(WebKitURISchemeRequest* request);
  // The answer's JSON text, or empty with *status set for a refusal.
  std::string Answer(const SchemeRequest& r, int* status);
  std::string Create(const SchemeRequest& r, int* status);
  std::string OnInstance(Instance& inst, const SchemeRequest& r, int* status);
  void SetCssRect(Instance& inst, const SchemeRequest& r);
  QebPluginRect PixelRect(const Instance& inst) const;
  void Destroy(int id);

  const QebPluginFuncs* m_funcs;
  std::vector<std::string> m_origins;
  QebHostServices m_services{};
  GtkWidget* m_window = nullptr;
  GtkWidget* m_overlay = nullptr;
  WebKitWebView* m_view = nullptr;
  WebKitWebContext* m_context = nullptr;
  std::map<int, std::unique_ptr<Instance>> m_instances;
  int m_nextId = 1;

  static PageHost* s_current;  // the one host of the process, for CallPage
};

}  // namespace qeb::host
