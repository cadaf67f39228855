/*
 * Hosts one page in a window and lets it create and drive plug-in instances over the qebplugin:
 * scheme. A request passes OnSchemeRequest and HandleRequest, which check the view and the
 * origins, then Answer hands it to Create or OnInstance, and the JSON body goes back through
 * Finish or a refusal through Refuse. Instances live in m_instances by id, with rectangles kept in
 * CSS pixels and scaled by the view's zoom whenever the plug-in or the overlay needs them. The
 * plug-in calls back through m_services, whose static functions find the host through s_current. A
 * committed load, an ended web process, the window's close and the destructor each end all
 * instances.
 */
#include "host/page_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/page_script.h"

namespace qeb::host {

// Set by each constructor and cleared by the destructor of that same host; the plug-in's callbacks
// get only an instance id, so this is how they find the host.
PageHost* PageHost::s_current = nullptr;

namespace {

constexpr int kMaxPageArgs = 4;

std::string Param(const SchemeRequest& r, const char* key) {
  for (const auto& [k, v] : r.params)
    if (k == key) return v;
  return {};
}

double NumberParam(const SchemeRequest& r, const char* key) {
  const std::string v = Param(r, key);
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (v.empty() || end != v.c_str() + v.size() || !std::isfinite(d)) return 0;
  return d;
}

std::string JsonValue(const QebValue& v) {
  if (v.type == QEB_VALUE_NUMBER) return JsonNumber(v.number);
  if (v.type == QEB_VALUE_STRING) return JsonString(v.string ? v.string : "");
  return "null";
}

std::string JsonList(const char* const* names) {
  std::string out = "[";
  for (int i = 0; names && names[i]; ++i) {
    if (i) out += ",";
    out += JsonString(names[i]);
  }
  return out + "]";
}

// The string points into p.text, so the value is good only while that PageValue lives; an
// undefined value is left zero-initialised.
QebValue ToValue(const PageValue& p) {
  QebValue v{};
  if (p.type == PageValue::kNumber) {
    v.type = QEB_VALUE_NUMBER;
    v.number = p.number;
  } else if (p.type == PageValue::kString) {
    v.type = QEB_VALUE_STRING;
    v.string = p.text.c_str();
  }
  return v;
}

// Sends the JSON body with the given status, no caching, and an Access-Control-Allow-Origin of the
// checked origin so that page's fetch may read it; the references made here are dropped once the
// request is finished.
void Finish(WebKitURISchemeRequest* request, int status, const std::string& body,
            const std::string& origin) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Only the page's own (checked) origin may read the answer.
  if (!origin.empty())
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void Refuse(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

PageHost::PageHost(const QebPluginFuncs* funcs, std::vector<std::string> origins)
    : m_funcs(funcs), m_origins(std::move(origins)) {
  // From here on s_current points at the newest host; the scheme and its security flags are set on
  // the context before the view is created with it.
  s_current = this;
  m_services.call_page = &PageHost::CallPage;
  m_services.page_view = &PageHost::PageView;

  m_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(m_context, kScheme, &PageHost::OnSchemeRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
  // CORS-enabled, so a page of another origin may fetch the scheme under the header Finish sets.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The shim goes into the top frame only, at document start, so it is in place before the page's
  // own scripts run; frames get none.
  WebKitUserScript* script = webkit_user_script_new(
      kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
                                        "user-content-manager", content, nullptr));
  g_object_unref(content);

  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The window manager's close destroys the window before we end: forget
  // it then, so the destructor does not destroy it a second time.
  g_object_add_weak_pointer(G_OBJECT(m_window), reinterpret_cast<gpointer*>(&m_window));
  gtk_window_set_title(GTK_WINDOW(m_window), "QEB Player");
  gtk_window_set_default_size(GTK_WINDOW(m_window), 1024, 768);
  m_overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(m_overlay), GTK_WIDGET(m_view));
  gtk_container_add(GTK_CONTAINER(m_window), m_overlay);

  g_signal_connect(m_overlay, "get-child-position", G_CALLBACK(&PageHost::OnChildPosition), this);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(&PageHost::OnLoadChanged), this);
  g_signal_connect(m_view, "web-process-terminated",
                   G_CALLBACK(&PageHost::OnWebProcessTerminated), this);
  g_signal_connect(m_view, "notify::zoom-level", G_CALLBACK(&PageHost::OnZoomChanged), this);
  g_signal_connect(m_window, "delete-event", G_CALLBACK(&PageHost::OnDelete), this);
  g_signal_connect(m_window, "key-press-event", G_CALLBACK(&PageHost::OnKey), this);
  gtk_widget_show_all(m_window);
}

PageHost::~PageHost() {
  // Instances go first, while the view and window they may use still exist. The weak pointer is
  // removed and m_window cleared before the destroy, so the window's end writes nothing into this
  // object; a window the user already closed has left m_window null.
  DestroyAll("host ends");
  if (m_window) {
    GtkWidget* window = m_window;
    g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&m_window));
    m_window = nullptr;
    gtk_widget_destroy(window);
  }
  g_object_unref(m_context);
  if (s_current == this) s_current = nullptr;
}

void PageHost::Load(const std::string& url) { webkit_web_view_load_uri(m_view, url.c_str()); }

void PageHost::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<PageHost*>(self)->HandleRequest(request);
}

// Runs on the main thread while the page's web process waits for the
// answer: nothing here may wait for the web process.
void PageHost::HandleRequest(WebKitURISchemeRequest* request) {
  if (webkit_uri_scheme_request_get_web_view(request) != m_view) {
    Refuse(request, "not this page");
    return;
  }
  // Both the top page and the frame that asks must be of a service origin:
  // the Origin header is the asking frame's, and it is missing when the URL
  // is loaded as a page or frame of its own.
  const char* page_uri = webkit_web_view_get_uri(m_view);
  const std::string page_origin = OriginOf(page_uri ? page_uri : "");
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* asker = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (!OriginAllowed(m_origins, page_origin) || !asker || OriginOf(asker) != page_origin) {
    Refuse(request, "origin not served");
    return;
  }
  const auto parsed = ParseSchemeRequest(webkit_uri_scheme_request_get_uri(request));
  if (!parsed) {
    Refuse(request, "bad request");
    return;
  }
  int status = 200;
  const std::string body = Answer(*parsed, &status);
  // Every failure status, 400, 404 or 500, reaches the page as the same refusal; the status number
  // itself is never sent, and Finish only ever sends 200.
  if (status != 200) {
    Refuse(request, "refused");
    return;
  }
  Finish(request, status, body, page_origin);
}

// "host" serves only create. Any other target must be wholly a decimal number of a live instance:
// "3" finds instance 3, while "3x" or an id that is gone answers 404.
std::string PageHost::Answer(const SchemeRequest& r, int* status) {
  if (r.target == "host") {
    if (r.name == "create") return Create(r, status);
    *status = 404;
    return {};
  }
  char* end = nullptr;
  const long id = std::strtol(r.target.c_str(), &end, 10);
  auto it = end && *end == '\0' ? m_instances.find(static_cast<int>(id)) : m_instances.end();
  if (it == m_instances.end()) {
    *status = 404;
    return {};
  }
  return OnInstance(*it->second, r, status);
}

// Attribute names come as "an" and values as "av", paired in order, so
// "an=src&av=a.qeb&an=loop&av=1" gives src=a.qeb and loop=1; unequal counts answer 400 and no
// loaded plug-in answers 404. The answer looks like {"id":1,"methods":[...],"properties":[...]}.
std::string PageHost::Create(const SchemeRequest& r, int* status) {
  if (!m_funcs) {
    *status = 404;
    return {};
  }
  std::vector<std::string> names, values;
  for (const auto& [k, v] : r.params) {
    if (k == "an") names.push_back(v);
    if (k == "av") values.push_back(v);
  }
  if (names.size() != values.size()) {
    *status = 400;
    return {};
  }
  std::vector<const char*> name_ptrs, value_ptrs;
  for (size_t i = 0; i < names.size(); ++i) {
    name_ptrs.push_back(names[i].c_str());
    value_ptrs.push_back(values[i].c_str());
  }
  auto inst = std::make_unique<Instance>();
  // Ids are taken even when create fails, so none is reused; the id doubles as the host data the
  // plug-in hands back to CallPage and PageView.
  inst->id = m_nextId++;
  SetCssRect(*inst, r);
  inst->plugin = m_funcs->create(&m_services, GINT_TO_POINTER(inst->id),
                                 static_cast<int>(names.size()), name_ptrs.data(),
                                 value_ptrs.data(), PixelRect(*inst));
  if (!inst->plugin) {
    *status = 500;
    return {};
  }
  inst->widget = m_funcs->widget(inst->plugin);
  Instance& ref = *inst;
  // Stored before initialize, so CallPage and PageView calls made from within initialize pass
  // their live-instance test.
  m_instances[inst->id] = std::move(inst);
  if (ref.widget) {
    gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), ref.widget);
    // A zero width or height hides the widget rather than showing it at the 1x1 OnChildPosition
    // would give it.
    gtk_widget_set_child_visible(ref.widget, ref.css_w > 0 && ref.css_h > 0);
    gtk_widget_show(ref.widget);
  }
  std::fprintf(stderr, "qeb-host: instance %d created\n", ref.id);
  m_funcs->initialize(ref.plugin);
  return "{\"id\":" + std::to_string(ref.id) + ",\"methods\":" + JsonList(m_funcs->methods) +
         ",\"properties\":" + JsonList(m_funcs->properties) + "}";
}

std::string PageHost::OnInstance(Instance& inst, const SchemeRequest& r, int* status) {
  // "a" parameters become the arguments in order; op chooses rect, destroy, call, get or set, and
  // anything else answers 400.
  const std::string op = Param(r, "op");
  std::vector<PageValue> page_args;
  for (const auto& [k, v] : r.params)
    if (k == "a") page_args.push_back(DecodeValue(v));
  if (op == "rect") {
    SetCssRect(inst, r);
    if (inst.widget) {
      gtk_widget_set_child_visible(inst.widget, inst.css_w > 0 && inst.css_h > 0);
      gtk_widget_queue_resize(m_overlay);
    }
    m_funcs->set_rect(inst.plugin, PixelRect(inst));
    return "{}";
  }
  if (op == "destroy") {
    // Destroy frees inst, so nothing after this call may touch it.
    Destroy(inst.id);
    return "{}";
  }
  if (op == "call") {
    std::vector<QebValue> args;
    for (const PageValue& p : page_args) args.push_back(ToValue(p));
    if (m_funcs->invoke(inst.plugin, r.name.c_str(), static_cast<int>(args.size()), args.data()) !=
        0) {
      *status = 404;
      return {};
    }
    return "{}";
  }
  if (op == "get") {
    QebValue v{};
    if (m_funcs->get_property(inst.plugin, r.name.c_str(), &v) != 0) {
      *status = 404;
      return {};
    }
    return "{\"v\":" + JsonValue(v) + "}";
  }
  if (op == "set") {
    const QebValue v = page_args.empty() ? QebValue{} : ToValue(page_args.front());
    if (m_funcs->set_property(inst.plugin, r.name.c_str(), &v) != 0) {
      *status = 404;
      return {};
    }
    return "{}";
  }
  *status = 400;
  return {};
}

// Missing or unreadable numbers count as 0; width and height are kept at 0 or more, while x and y
// may be negative.
void PageHost::SetCssRect(Instance& inst, const SchemeRequest& r) {
  inst.css_x = NumberParam(r, "x");
  inst.css_y = NumberParam(r, "y");
  inst.css_w = std::max(0.0, NumberParam(r, "w"));
  inst.css_h = std::max(0.0, NumberParam(r, "h"));
}

// CSS pixels times the zoom, rounded: width 300 at zoom 1.25 is 375, and x 10.2 gives 12.75,
// rounded to 13.
QebPluginRect PageHost::PixelRect(const Instance& inst) const {
  const double zoom = m_view ? webkit_web_view_get_zoom_level(m_view) : 1.0;
  QebPluginRect rect;
  rect.x = static_cast<int>(std::lround(inst.css_x * zoom));
  rect.y = static_cast<int>(std::lround(inst.css_y * zoom));
  rect.width = static_cast<int>(std::lround(inst.css_w * zoom));
  rect.height = static_cast<int>(std::lround(inst.css_h * zoom));
  return rect;
}

// A linear search by widget; for a widget of no instance, FALSE leaves the overlay's own
// placement. Width and height are at least 1, hidden instances included.
gboolean PageHost::OnChildPosition(GtkOverlay*, GtkWidget* widget, GdkRectangle* alloc,
                                   gpointer self) {
  auto* host = static_cast<PageHost*>(self);
  for (const auto& [id, inst] : host->m_instances) {
    if (inst->widget != widget) continue;
    const QebPluginRect r = host->PixelRect(*inst);
    alloc->x = r.x;
    alloc->y = r.y;
    alloc->width = std::max(1, r.width);
    alloc->height = std::max(1, r.height);
    return TRUE;
  }
  return FALSE;
}

// The instance leaves the map before the plug-in's destroy runs, so a CallPage or PageView during
// tear-down is refused; an unknown id does nothing.
void PageHost::Destroy(int id) {
  auto it = m_instances.find(id);
  if (it == m_instances.end()) return;
  std::unique_ptr<Instance> inst = std::move(it->second);
  m_instances.erase(it);
  // The instance keeps its own reference to its widget; the overlay lets go
  // of it first so the instance's tear-down finds it out of the page.
  if (inst->widget && gtk_widget_get_parent(inst->widget) == m_overlay)
    gtk_container_remove(GTK_CONTAINER(m_overlay), inst->widget);
  m_funcs->destroy(inst->plugin);
  std::fprintf(stderr, "qeb-host: instance %d destroyed\n", id);
}

void PageHost::DestroyAll(const char* why) {
  // The log line is written only when there is something to end; each pass takes the first entry,
  // since Destroy erases it.
  if (m_instances.empty()) return;
  std::fprintf(stderr, "qeb-host: ending every instance (%s)\n", why);
  while (!m_instances.empty()) Destroy(m_instances.begin()->first);
}

void PageHost::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A committed load is a new document: the old page's elements are gone.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageHost*>(self)->DestroyAll("page left");
}

void PageHost::OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                      gpointer self) {
  static_cast<PageHost*>(self)->DestroyAll("web process ended");
}

void PageHost::OnZoomChanged(GObject*, GParamSpec*, gpointer self) {
  auto* host = static_cast<PageHost*>(self);
  for (const auto& [id, inst] : host->m_instances)
    host->m_funcs->set_rect(inst->plugin, host->PixelRect(*inst));
  gtk_widget_queue_resize(host->m_overlay);
}

// Returning FALSE lets the window's default close go on; the weak pointer then clears m_window, so
// the destructor skips it.
gboolean PageHost::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<PageHost*>(self)->DestroyAll("window closed");
  gtk_main_quit();
  return FALSE;
}

// Page zoom as a browser offers it: Ctrl+plus, Ctrl+minus, Ctrl+0.
gboolean PageHost::OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* host = static_cast<PageHost*>(self);
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  double zoom = webkit_web_view_get_zoom_level(host->m_view);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add: zoom = std::min(5.0, zoom * 1.25); break;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract: zoom = std::max(0.25, zoom / 1.25); break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0: zoom = 1.0; break;
    default: return FALSE;
  }
  // Each step multiplies or divides by 1.25 within 0.25 to 5: from 1.0, plus gives 1.25, then
  // 1.5625. The new level reaches OnZoomChanged through notify::zoom-level.
  webkit_web_view_set_zoom_level(host->m_view, zoom);
  return TRUE;
}

// host_data is the instance id given at create; only a live instance gets the view.
WebKitWebView* PageHost::PageView(void* host_data) {
  PageHost* host = s_current;
  if (!host || host->m_instances.find(GPOINTER_TO_INT(host_data)) == host->m_instances.end()) return nullptr;
  return host->m_view;
}

// Example: argc 2 with the number 5 and the string "x" sends fn, n = 2, a0 = 5, a1 = "x" and empty
// strings for a2 and a3; the body calls window[fn](5, "x") if that is a function and does nothing
// otherwise. Values of other types and null strings also arrive as empty strings.
void PageHost::CallPage(void* host_data, const char* function, int argc, const QebValue* argv) {
  PageHost* host = s_current;
  if (!host || !function || argc < 0) return;
  // Only a live instance reaches the page it was made for.
  if (host->m_instances.find(GPOINTER_TO_INT(host_data)) == host->m_instances.end()) return;
  // Arguments past the fourth are dropped, matching a0 to a3 in the body.
  if (argc > kMaxPageArgs) argc = kMaxPageArgs;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "fn", g_variant_new_string(function));
  g_variant_builder_add(&b, "{sv}", "n", g_variant_new_double(argc));
  for (int i = 0; i < kMaxPageArgs; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "a%d", i);
    GVariant* v = nullptr;
    if (i < argc && argv[i].type == QEB_VALUE_NUMBER)
      v = g_variant_new_double(argv[i].number);
    else if (i < argc && argv[i].type == QEB_VALUE_STRING && argv[i].string)
      v = g_variant_new_string(argv[i].string);
    else
      v = g_variant_new_string("");
    g_variant_builder_add(&b, "{sv}", key, v);
  }
  // The body is fixed; the function name and the arguments are values.
  static const char kBody[] =
      "const f = window[fn];\n"
      "if (typeof f !== 'function') return;\n"
      "f.apply(window, [a0, a1, a2, a3].slice(0, n));\n";
  // Asynchronous, so the main thread never waits for the web process; the result is discarded and
  // any error freed without report.
  webkit_web_view_call_async_javascript_function(
      host->m_view, kBody, -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                           result, &error);
        if (v) g_object_unref(v);
        if (error) g_error_free(error);
      },
      nullptr);
}

}  // namespace qeb::host
