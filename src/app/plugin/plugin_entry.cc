// QEBPlugIn: the plug-in library's entry for the page host. One
// QEBPlayerView per page element; every script method and property goes
// to the view's own method through the script interface's tables.
//
// Threads: the host calls every entry on the GTK main thread.
#include <string>
#include <vector>

#include "app/plugin/player_view.h"
#include "app/view/script_interface.h"
#include "host/plugin_abi.h"

namespace {

struct QEBPlugIn {
  QEBPlayerView view;
  const QebHostServices* host = nullptr;
  void* host_data = nullptr;
  std::string scratch;  // a string result, valid until the next call
};

void CallPage(void* data, const char* function, const char* message, const char* code) {
  auto* p = static_cast<QEBPlugIn*>(data);
  if (!p->host || !p->host->call_page) return;
  QebValue args[2] = {{QEB_VALUE_STRING, 0, message}, {QEB_VALUE_STRING, 0, code}};
  p->host->call_page(p->host_data, function, 2, args);
}

qeb::view::ScriptValue FromPage(const QebValue& v) {
  qeb::view::ScriptValue s;
  if (v.type == QEB_VALUE_NUMBER) {
    s.type = qeb::view::ScriptValue::kNumber;
    s.number = v.number;
  } else if (v.type == QEB_VALUE_STRING && v.string) {
    s.type = qeb::view::ScriptValue::kText;
    s.text = v.string;
  }
  return s;
}

void* Create(const QebHostServices* host, void* host_data, int count, const char* const* names,
             const char* const* values, QebPluginRect rect) {
  auto* p = new QEBPlugIn;
  p->host = host;
  p->host_data = host_data;
  // plugInViewWithArguments: the view, then its arguments.
  p->view.parseArguments(count, names, values);
  p->view.setFrame({rect.x, rect.y, rect.width, rect.height});
  p->view.setPageCallback({&CallPage, p});
  return p;
}

void Initialize(void* inst) {
  auto* p = static_cast<QEBPlugIn*>(inst);
  // The page's view is known once the host has taken the instance in.
  if (p->host && p->host->page_view) p->view.setPageView(p->host->page_view(p->host_data));
  p->view.Initialize();
}

struct _GtkWidget* Widget(void* inst) { return static_cast<QEBPlugIn*>(inst)->view.widget(); }

void SetRect(void* inst, QebPluginRect r) {
  static_cast<QEBPlugIn*>(inst)->view.setFrame({r.x, r.y, r.width, r.height});
}

int Invoke(void* inst, const char* method, int argc, const QebValue* argv) {
  auto* p = static_cast<QEBPlugIn*>(inst);
  std::vector<qeb::view::ScriptValue> args;
  for (int i = 0; i < argc; ++i) args.push_back(FromPage(argv[i]));
  return qeb::view::ScriptInvoke(p->view, method, args.data(), argc) ? 0 : -1;
}

int GetProperty(void* inst, const char* name, QebValue* out) {
  auto* p = static_cast<QEBPlugIn*>(inst);
  qeb::view::ScriptResult r;
  if (!qeb::view::ScriptGet(p->view, name, &r)) return -1;
  if (r.text) {
    p->scratch = r.value;
    *out = {QEB_VALUE_STRING, 0, p->scratch.c_str()};
  } else {
    *out = {QEB_VALUE_NUMBER, r.number, nullptr};
  }
  return 0;
}

int SetProperty(void* inst, const char* name, const QebValue* v) {
  auto* p = static_cast<QEBPlugIn*>(inst);
  return qeb::view::ScriptSet(p->view, name, FromPage(*v)) ? 0 : -1;
}

void Destroy(void* inst) {
  auto* p = static_cast<QEBPlugIn*>(inst);
  p->view.Uninitialize();  // webPlugInDestroy
  delete p;                // dealloc
}

const QebPluginFuncs kFuncs = {QEB_PLUGIN_ABI_VERSION, qeb::view::kScriptMethods,
                               qeb::view::kScriptKeys, Create, Initialize, Widget, SetRect,
                               Invoke, GetProperty, SetProperty, Destroy};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QebPluginFuncs* qeb_plugin_entry(void) {
  return &kFuncs;
}
