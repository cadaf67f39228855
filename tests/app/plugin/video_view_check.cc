// Drives the plug-in's video view in a window of its own for
// video_view_e2e.py: one command per line on standard input, "ok" on
// standard output once the window has drawn.
//   frame W H NUM DEN   colour bars of W x H with that sample aspect
//   stop                stop (black)
//   size W H            the window's content size
//   move                the view into a second window
//   tip                 start the full-screen tip
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/plugin/video_view.h"

namespace {

// Eight bars, the last dark grey so the picture's right edge shows.
const unsigned char kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                   {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {64, 64, 64}};

struct App {
  GtkWidget* win1 = nullptr;
  GtkWidget* win2 = nullptr;
  CVideoOpenGLView* view = nullptr;
  GIOChannel* in = nullptr;
};

void Frame(App* app, int w, int h, int num, int den) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned char* c = kBars[x * 8 / w];
      unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = c[2];
      p[1] = c[1];
      p[2] = c[0];
      p[3] = 255;
    }
  app->view->renderFrame(px.data(), w, h, w * 4, num, den);
}

gboolean Done(gpointer) {
  std::printf("ok\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

gboolean OnInput(GIOChannel* ch, GIOCondition, gpointer data) {
  auto* app = static_cast<App*>(data);
  gchar* line = nullptr;
  if (g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  int a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(line, "frame %d %d %d %d", &a, &b, &c, &d) == 4) {
    Frame(app, a, b, c, d);
  } else if (std::strncmp(line, "stop", 4) == 0) {
    app->view->stop();
  } else if (std::sscanf(line, "size %d %d", &a, &b) == 2) {
    gtk_window_resize(GTK_WINDOW(app->win1), a, b);
  } else if (std::strncmp(line, "move", 4) == 0) {
    GtkWidget* w = app->view->Widget();
    g_object_ref(w);
    gtk_container_remove(GTK_CONTAINER(app->win1), w);
    gtk_container_add(GTK_CONTAINER(app->win2), w);
    g_object_unref(w);
    gtk_widget_show(app->win2);
  } else if (std::strncmp(line, "tip", 3) == 0) {
    app->view->startShowTip();
  }
  g_free(line);
  // Answer after the next frames have been drawn.
  g_timeout_add(400, Done, nullptr);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  App app;
  app.win1 = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.win1), "video check");
  gtk_window_set_default_size(GTK_WINDOW(app.win1), 640, 360);
  app.win2 = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.win2), "video check 2");
  gtk_window_set_default_size(GTK_WINDOW(app.win2), 640, 360);
  GtkWidget* area = gtk_drawing_area_new();
  app.view = new CVideoOpenGLView(area, "Press ESC to exit full-screen mode.");
  gtk_container_add(GTK_CONTAINER(app.win1), area);
  gtk_widget_show_all(app.win1);
  app.in = g_io_channel_unix_new(0);
  g_io_add_watch(app.in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), OnInput, &app);
  g_timeout_add(1000, Done, nullptr);
  gtk_main();
  delete app.view;
  gtk_widget_destroy(app.win1);
  gtk_widget_destroy(app.win2);
  g_io_channel_unref(app.in);
  return 0;
}
