/* The contract between the page host (qeb-host) and a plug-in library.
 *
 * The host dlopen()s the library and asks qeb_plugin_entry() for the table
 * below. For every <embed>/<object> of the plug-in's MIME type on a page of
 * a service origin it calls create() with the element's attributes and
 * rectangle, then initialize(), and keeps the instance's widget over the
 * element. The page reaches the instance only through the names listed in
 * `methods` and `properties` (compared byte for byte). destroy() ends the
 * instance when the element goes, the page changes, the web process dies
 * or the window closes.
 *
 * Threads: the host calls every entry on the GTK main thread, and the
 * plug-in calls the host's services on that thread only.
 *
 * Plain C, so the library can be built apart from the host. */
#ifndef QEB_HOST_PLUGIN_ABI_H
#define QEB_HOST_PLUGIN_ABI_H

#ifdef __cplusplus
extern "C" {
#endif

#define QEB_PLUGIN_ABI_VERSION 2
#define QEB_PLUGIN_MIME_TYPE "application/x-qebplayer"
#define QEB_PLUGIN_ENTRY_NAME "qeb_plugin_entry"

struct _GtkWidget;
struct _WebKitWebView;

/* A value crossing between the page and the plug-in. Page booleans arrive
 * as the numbers 0 and 1; undefined, null and objects as UNDEFINED. */
typedef enum {
  QEB_VALUE_UNDEFINED = 0,
  QEB_VALUE_NUMBER = 1,
  QEB_VALUE_STRING = 2
} QebValueType;

typedef struct {
  QebValueType type;
  double number;
  const char* string; /* UTF-8, NUL-terminated; for QEB_VALUE_STRING */
} QebValue;

/* The element's rectangle in widget pixels, relative to the web view. */
typedef struct {
  int x, y, width, height;
} QebPluginRect;

/* What the host offers an instance. host_data is the value given to
 * create(). */
typedef struct {
  /* Calls window[function](argv...) in the instance's page. The arguments
   * reach the page as values (never as script text). Does not wait for
   * the page: the call runs after the current page request returns. */
  void (*call_page)(void* host_data, const char* function, int argc, const QebValue* argv);
  /* The web view showing the instance's page, owned by the host. Views the
   * plug-in makes as its related views share the page's web process. */
  struct _WebKitWebView* (*page_view)(void* host_data);
} QebHostServices;

typedef struct {
  int abi_version; /* QEB_PLUGIN_ABI_VERSION */
  const char* const* methods;    /* NULL-terminated */
  const char* const* properties; /* NULL-terminated */

  /* The factory: a new instance with the element's attributes (names and
   * values as the page wrote them). NULL when it cannot be made. */
  void* (*create)(const QebHostServices* host, void* host_data, int attribute_count,
                  const char* const* names, const char* const* values, QebPluginRect rect);
  /* Brings the instance up (after create, before any script call). */
  void (*initialize)(void* instance);
  /* The widget the host keeps over the element; owned by the instance. */
  struct _GtkWidget* (*widget)(void* instance);
  /* The element moved or changed size. */
  void (*set_rect)(void* instance, QebPluginRect rect);
  /* A method call; 0 when the method exists. Methods return nothing. */
  int (*invoke)(void* instance, const char* method, int argc, const QebValue* argv);
  /* A property read; 0 when the property exists. A string result stays
   * valid until the next call into the same instance. */
  int (*get_property)(void* instance, const char* name, QebValue* result);
  /* A property write; 0 when the property exists (read-only ones ignore
   * the value). */
  int (*set_property)(void* instance, const char* name, const QebValue* value);
  /* Shuts the instance down and frees it; its widget goes with it. */
  void (*destroy)(void* instance);
} QebPluginFuncs;

typedef const QebPluginFuncs* (*QebPluginEntryFunc)(void);

/* Exported by the library under QEB_PLUGIN_ENTRY_NAME. */
const QebPluginFuncs* qeb_plugin_entry(void);

#ifdef __cplusplus
}
#endif

#endif
