// A plug-in library for the host's tests: it knows nothing of the player.
// Each instance paints its element's area in the colour of its "color"
// attribute (#rrggbb) with OpenGL, keeps what the page set, calls the page
// back on request and writes its life to the file $QEB_TEST_PLUGIN_LOG
// ("create <name>", "initialize <name>", "destroy <name>"). Its method
// Block(ms) holds the host's main thread for that long, as a plug-in that
// waits on the network there would.
#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/plugin_abi.h"

namespace {

// The method and property names handed out through kFuncs. Invoke, GetProperty and SetProperty
// compare against the same strings, and each array ends with nullptr.
const char* const kMethods[] = {"Fire", "Note", "Block", nullptr};
const char* const kProperties[] = {"Counter", "Text", "Attrs", "Rect", "Notes", nullptr};

// One instance per element. Create returns it, the host passes it back as void* to every other
// entry, and only Destroy frees it.
struct TestInstance {
  const QebHostServices* host = nullptr;
  void* host_data = nullptr;
  std::string name;
  std::string attrs;
  // Magenta is kept whenever no "color" attribute gives three hex pairs.
  float rgb[3] = {1, 0, 1};
  double counter = 0;
  std::string text;
  std::string notes;
  QebPluginRect rect{};
  GtkWidget* area = nullptr;
  // out->string in GetProperty points into this string. The pointer therefore stays valid only
  // until the next string GetProperty on this instance, or until Destroy.
  std::string scratch;
};

// The file is opened, appended to and closed on every call, so earlier lines are already written
// if the host dies. Without the variable, or if the open fails, the line is silently dropped.
void Log(const char* what, const std::string& name) {
  const char* file = std::getenv("QEB_TEST_PLUGIN_LOG");
  if (!file) return;
  if (FILE* f = std::fopen(file, "a")) {
    std::fprintf(f, "%s %s\n", what, name.c_str());
    std::fclose(f);
  }
}

// Produces tagged text: n plus the %g form of a number, s plus a string, and u for anything else.
// For example, 640 gives "n640" and the string "x" gives "sx".
std::string Describe(const QebValue& v) {
  if (v.type == QEB_VALUE_NUMBER) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "n%g", v.number);
    return buf;
  }
  if (v.type == QEB_VALUE_STRING) return std::string("s") + v.string;
  return "u";
}

// Clears the whole area to the instance's colour. Returning TRUE tells GTK the frame is drawn, and
// no other render handler runs.
gboolean OnRender(GtkGLArea*, GdkGLContext*, gpointer data) {
  auto* t = static_cast<TestInstance*>(data);
  glClearColor(t->rgb[0], t->rgb[1], t->rgb[2], 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  return TRUE;
}

// names and values must each hold n entries. Every attribute is recorded as k=v; in order for the
// Attrs property, and name and color are also taken out.
void* Create(const QebHostServices* host, void* host_data, int n, const char* const* names,
             const char* const* values, QebPluginRect rect) {
  auto* t = new TestInstance;
  t->host = host;
  t->host_data = host_data;
  t->rect = rect;
  for (int i = 0; i < n; ++i) {
    const std::string k = names[i], v = values[i];
    t->attrs += k + "=" + v + ";";
    if (k == "name") t->name = v;
    unsigned r = 0, g = 0, b = 0;
    // All three pairs must match. For example, #ff8000 gives 255, 128 and 0, which become 1.0,
    // about 0.502 and 0.0.
    if (k == "color" && std::sscanf(v.c_str(), "#%02x%02x%02x", &r, &g, &b) == 3) {
      t->rgb[0] = static_cast<float>(r) / 255;
      t->rgb[1] = static_cast<float>(g) / 255;
      t->rgb[2] = static_cast<float>(b) / 255;
    }
  }
  t->area = gtk_gl_area_new();
  // Sinking the floating reference keeps the widget alive until Destroy drops it, whether or not
  // the host ever parents the widget.
  g_object_ref_sink(t->area);
  g_signal_connect(t->area, "render", G_CALLBACK(OnRender), t);
  Log("create", t->name);
  return t;
}

void Initialize(void* inst) { Log("initialize", static_cast<TestInstance*>(inst)->name); }

GtkWidget* Widget(void* inst) { return static_cast<TestInstance*>(inst)->area; }

void SetRect(void* inst, QebPluginRect rect) { static_cast<TestInstance*>(inst)->rect = rect; }

// Returns -1 for an unknown method and 0 otherwise. Note appends each argument's Describe text
// followed by '|', so Note(640, "x") adds "n640|sx|".
int Invoke(void* inst, const char* method, int argc, const QebValue* argv) {
  auto* t = static_cast<TestInstance*>(inst);
  const std::string m = method;
  if (m == "Note") {
    for (int i = 0; i < argc; ++i) t->notes += Describe(argv[i]) + "|";
    return 0;
  }
  if (m == "Block") {
    // The argument is in milliseconds and g_usleep takes microseconds, hence the factor of 1000. A
    // bad argument skips the wait but still returns 0.
    if (argc == 1 && argv[0].type == QEB_VALUE_NUMBER && argv[0].number > 0)
      g_usleep(static_cast<gulong>(argv[0].number * 1000));
    return 0;
  }
  if (m == "Fire") {
    // Fire(function, args...): calls the page's function with the rest.
    if (argc < 1 || argv[0].type != QEB_VALUE_STRING) return 0;
    // The page function gets every argument after the first, so argc - 1 values starting at argv +
    // 1.
    t->host->call_page(t->host_data, argv[0].string, argc - 1, argv + 1);
    return 0;
  }
  return -1;
}

// out->type is set to string first, and only Counter switches it to number. An unknown name
// returns -1 with the type left as string.
int GetProperty(void* inst, const char* name, QebValue* out) {
  auto* t = static_cast<TestInstance*>(inst);
  const std::string k = name;
  out->type = QEB_VALUE_STRING;
  if (k == "Counter") {
    out->type = QEB_VALUE_NUMBER;
    out->number = t->counter;
  } else if (k == "Text") {
    t->scratch = t->text;
  } else if (k == "Attrs") {
    t->scratch = t->attrs;
  } else if (k == "Notes") {
    t->scratch = t->notes;
  } else if (k == "Rect") {
    t->scratch = std::to_string(t->rect.x) + "," + std::to_string(t->rect.y) + "," +
                 std::to_string(t->rect.width) + "," + std::to_string(t->rect.height);
  } else {
    return -1;
  }
  if (out->type == QEB_VALUE_STRING) out->string = t->scratch.c_str();
  return 0;
}

int SetProperty(void* inst, const char* name, const QebValue* v) {
  auto* t = static_cast<TestInstance*>(inst);
  const std::string k = name;
  if (k == "Counter") {
    // A value that is not a number stores -1.
    t->counter = v->type == QEB_VALUE_NUMBER ? v->number : -1;
    return 0;
  }
  if (k == "Text") {
    // Text is stored in Describe form, so a number set as Text reads back as "n...", not as the
    // number.
    t->text = Describe(*v);
    return 0;
  }
  // These names are accepted but ignored, so setting them succeeds without changing what they read
  // back.
  if (k == "Attrs" || k == "Rect" || k == "Notes") return 0;
  return -1;
}

// The name is logged before anything is freed. gtk_widget_destroy runs first, then the unref drops
// the reference taken in Create, and only then is the instance deleted.
void Destroy(void* inst) {
  auto* t = static_cast<TestInstance*>(inst);
  Log("destroy", t->name);
  gtk_widget_destroy(t->area);
  g_object_unref(t->area);
  delete t;
}

// The initializer is positional, so the entries must stay in the order of the QebPluginFuncs
// fields.
const QebPluginFuncs kFuncs = {QEB_PLUGIN_ABI_VERSION, kMethods, kProperties, Create, Initialize,
                               Widget, SetRect, Invoke, GetProperty, SetProperty, Destroy};

}  // namespace

// The exported entry point hands out a pointer to the static table, which stays valid while the
// library is loaded.
extern "C" __attribute__((visibility("default"))) const QebPluginFuncs* qeb_plugin_entry(void) {
  return &kFuncs;
}
