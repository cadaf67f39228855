// CVideoOpenGLView: the video surface of the player view, a drawing area
// that paints the current picture scaled (bilinear) into its letterbox
// rectangle, letterboxed by the stream's aspect, black when stopped, with
// the full-screen tip drawn over it.
//
// It paints with cairo, not through a GL area: once a GL area lives in a
// GTK 3 window, GDK paints that whole window through GL on every redraw,
// and under software GL each picture then cost a copy of the whole window
// (pictures came hundreds of milliseconds late and were dropped).
//
// The view keeps its own copy of the last picture, wrapped as a cairo
// image (BGRA in memory is cairo's native 32-bit layout), reused while the
// picture size stays the same.
//
// Threads: GTK main thread only.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/view/tip_fade.h"
#include "app/view/view_geometry.h"

class CVideoOpenGLView {
 public:
  // Takes a reference to the drawing area; the tip's two lines are given
  // here.
  CVideoOpenGLView(GtkWidget* area, std::string tip_text);
  ~CVideoOpenGLView();
  CVideoOpenGLView(const CVideoOpenGLView&) = delete;
  CVideoOpenGLView& operator=(const CVideoOpenGLView&) = delete;

  GtkWidget* Widget() const { return m_area; }

  // Copies one picture (w x h BGRA, rows of w * 4 bytes unless line_size
  // says otherwise) and draws it.
  void renderFrame(const std::uint8_t* pixels, int w, int h, int line_size, int num, int den);
  // Not playing any more: black.
  void stop();
  bool playing() const { return bVideo_Playing; }

  void startShowTip();
  void endShowTip();
  bool tipShown() const { return m_tip.Drawing(); }

  // The letterbox rectangle for the current size (for tests and logs).
  qeb::view::Letterbox frameRect() const;

 private:
  static gboolean OnDraw(GtkWidget* area, cairo_t* cr, gpointer self);
  static gboolean OnTipTimer(gpointer self);

  void doRender(cairo_t* cr);
  void createInfoString();

  GtkWidget* m_area;
  std::string m_tipText;

  // The picture: the view's copy and a cairo image over it.
  bool bVideo_Playing = false;
  std::vector<std::uint8_t> image_buffer;
  int image_width = 0, image_height = 0;
  int aspect_num = 0, aspect_den = 0;
  cairo_surface_t* image_surface = nullptr;

  // Tip: text in an ARGB32 image (premultiplied alpha).
  qeb::view::TipFade m_tip;
  guint drawTipTimer = 0;
  cairo_surface_t* m_tipSurface = nullptr;
  int m_tipWidth = 0, m_tipHeight = 0;
};
