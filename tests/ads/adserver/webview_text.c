/* Loads one URL in a WebKitGTK web view (under Xvfb in the tests) and
 * prints the page's rendered text (document.body.innerText) once it has
 * loaded; exit 0, or 1 when the load failed or timed out.
 *
 *   webview_text URL
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

/* Exit status, read by main once gtk_main returns. It stays 1 unless on_text receives a value, so
   a failed load or the timeout leaves it at 1. */
static int g_status = 1;

/* Finishes the script evaluation started in on_load. On success it prints the text and sets the
   status to 0; otherwise it reports the error. Either way it quits the main loop so main can
   return. */
static void on_text(GObject* view, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != NULL) {
    char* text = jsc_value_to_string(value);
    printf("%s\n", text);
    fflush(stdout);
    g_free(text);
    g_object_unref(value);
    g_status = 0;
  } else {
    fprintf(stderr, "webview_text: %s\n", error != NULL ? error->message : "no value");
    g_clear_error(&error);
  }
  gtk_main_quit();
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  /* load-changed fires for several stages of one load, so the script runs only at the finished
     stage. */
  if (event != WEBKIT_LOAD_FINISHED) return;
  /* A page without a body gives an empty line instead of a script error. */
  const char* script = "document.body ? document.body.innerText : ''";
  /* A length of -1 means the script is NUL-terminated; the result arrives in on_text. */
  webkit_web_view_evaluate_javascript(view, script, -1, NULL, NULL, NULL, on_text, NULL);
}

static gboolean on_failed(WebKitWebView* view, WebKitLoadEvent event, char* uri, GError* error, gpointer data) {
  (void)view, (void)event, (void)data;
  fprintf(stderr, "webview_text: %s: %s\n", uri, error->message);
  gtk_main_quit();
  /* TRUE marks the failure as handled by this handler; the status is left at 1. */
  return TRUE;
}

static gboolean on_timeout(gpointer data) {
  (void)data;
  fprintf(stderr, "webview_text: timed out\n");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  /* Wrong usage exits with 2, distinct from 1 for a failed or timed-out load. */
  if (argc != 2) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_failed), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  /* Guards against a load that neither finishes nor fails. on_timeout returns G_SOURCE_REMOVE, so
     it fires at most once. */
  g_timeout_add_seconds(60, on_timeout, NULL);
  gtk_main();
  return g_status;
}
