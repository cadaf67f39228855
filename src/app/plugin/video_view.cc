/*
 * Shows decoded video frames in a GTK drawing area, letterboxed on black, with an optional fading
 * tip drawn in the centre. renderFrame copies each frame's rows into a buffer that backs a cairo
 * RGB24 surface, recreating both when the frame size changes, and queues a redraw. The area's draw
 * signal reaches doRender, which paints black, then the scaled picture while playing, then the tip
 * surface at the fade's current alpha. The tip picture is rendered once from the tip text at
 * construction; startShowTip and endShowTip drive the TipFade through a GLib timer that queues a
 * redraw on each tick.
 */
#include "app/plugin/video_view.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// GLString's look: margins 100 x 10, corner radius 4.
constexpr double kMarginW = 100, kMarginH = 10, kRadius = 4;

// Traces a rounded rectangle clockwise from the top-right corner; the radius is limited to half
// the shorter side, so w = 10, h = 6, radius 4 gives r = 3.
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double radius) {
  if (w <= 0 || h <= 0) return;
  if (radius <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  const double r = std::min(radius, std::min(w, h) / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

// The area is referenced so it outlives its disconnection in the destructor.
CVideoOpenGLView::CVideoOpenGLView(GtkWidget* area, std::string tip_text)
    : m_area(area), m_tipText(std::move(tip_text)) {
  g_object_ref(m_area);
  g_signal_connect(m_area, "draw", G_CALLBACK(&CVideoOpenGLView::OnDraw), this);
  createInfoString();
}

CVideoOpenGLView::~CVideoOpenGLView() {
  // Removes any running tip timer first, since it carries this object as its data.
  endShowTip();
  g_signal_handlers_disconnect_by_data(m_area, this);
  g_object_unref(m_area);
  if (image_surface) cairo_surface_destroy(image_surface);
  if (m_tipSurface) cairo_surface_destroy(m_tipSurface);
}

void CVideoOpenGLView::renderFrame(const std::uint8_t* pixels, int w, int h, int line_size,
                                   int num, int den) {
  if (!pixels || w <= 0 || h <= 0) return;
  // A line size below w * 4 is raised to it, so rows are read as tightly packed.
  if (line_size < w * 4) line_size = w * 4;
  const size_t size = static_cast<size_t>(w) * h * 4;
  // The surface points straight into image_buffer, so the buffer is only reallocated after the old
  // surface is destroyed.
  if (!image_surface || w != image_width || h != image_height) {
    if (image_surface) cairo_surface_destroy(image_surface);
    image_surface = nullptr;
    image_buffer.assign(size, 0);
    image_width = w;
    image_height = h;
    // Rows of w * 4 bytes are what cairo wants for 32-bit pixels.
    if (cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, w) == w * 4) {
      image_surface = cairo_image_surface_create_for_data(image_buffer.data(), CAIRO_FORMAT_RGB24,
                                                          w, h, w * 4);
    }
    if (image_surface && cairo_surface_status(image_surface) != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "video view: cannot make a %dx%d picture (%d)\n", w, h,
                   static_cast<int>(cairo_surface_status(image_surface)));
      cairo_surface_destroy(image_surface);
      image_surface = nullptr;
    }
  }
  // cairo requires a flush before writing to a surface's memory directly and mark_dirty
  // afterwards.
  if (image_surface) cairo_surface_flush(image_surface);
  for (int y = 0; y < h; ++y)
    std::memcpy(image_buffer.data() + static_cast<size_t>(y) * w * 4,
                pixels + static_cast<size_t>(y) * line_size, static_cast<size_t>(w) * 4);
  if (image_surface) cairo_surface_mark_dirty(image_surface);
  // Saved for frameRect, which passes them to FitPicture with the frame size.
  aspect_num = num;
  aspect_den = den;
  bVideo_Playing = true;
  gtk_widget_queue_draw(m_area);
}

// Only the flag clears; the last frame stays in the buffer, but doRender skips the picture while
// not playing.
void CVideoOpenGLView::stop() {
  bVideo_Playing = false;
  gtk_widget_queue_draw(m_area);
}

qeb::view::Letterbox CVideoOpenGLView::frameRect() const {
  return qeb::view::FitPicture(gtk_widget_get_allocated_width(m_area),
                               gtk_widget_get_allocated_height(m_area), image_width,
                               image_height, aspect_num, aspect_den);
}

// Returning TRUE stops other draw handlers from painting over this one.
gboolean CVideoOpenGLView::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  static_cast<CVideoOpenGLView*>(self)->doRender(cr);
  return TRUE;
}

void CVideoOpenGLView::doRender(cairo_t* cr) {
  const int W = gtk_widget_get_allocated_width(m_area);
  const int H = gtk_widget_get_allocated_height(m_area);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  // Black is painted before this check, so an area without size still gets cleared.
  if (W <= 0 || H <= 0) return;

  if (bVideo_Playing && image_surface) {
    const qeb::view::Letterbox b = frameRect();
    // Corners on whole points.
    const double x0 = std::trunc(b.x0), y0 = std::trunc(b.y0);
    const double x1 = std::trunc(b.x1), y1 = std::trunc(b.y1);
    if (x1 > x0 && y1 > y0) {
      cairo_save(cr);
      cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
      cairo_clip(cr);
      cairo_translate(cr, x0, y0);
      // Scales the whole frame to the rectangle, e.g. 640 wide into 320 gives a factor of 0.5.
      cairo_scale(cr, (x1 - x0) / image_width, (y1 - y0) / image_height);
      cairo_set_source_surface(cr, image_surface, 0, 0);
      cairo_pattern_t* pattern = cairo_get_source(cr);
      cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
      // Edge pixels stretch to the rectangle's border instead of fading
      // into the black around it.
      cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
      // SOURCE replaces the black inside the clip rather than blending with it.
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_paint(cr);
      cairo_restore(cr);
    }
  }

  if (m_tip.Drawing() && m_tipSurface) {
    // Centres the tip: an area 640 wide with a tip 301 wide gives x = trunc(169.5) = 169.
    const double x = std::trunc((W - m_tipWidth) / 2.0), y = std::trunc((H - m_tipHeight) / 2.0);
    cairo_set_source_surface(cr, m_tipSurface, x, y);
    cairo_paint_with_alpha(cr, m_tip.Alpha());
  }
}

void CVideoOpenGLView::createInfoString() {
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* ctx = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(ctx);
  PangoFontDescription* font = pango_font_description_from_string("Helvetica 16");
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, m_tipText.c_str(), -1);
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  // The picture is the text's pixel size plus both margins on each axis, so text 120 by 20 gives a
  // tip of 320 by 40.
  m_tipWidth = tw + static_cast<int>(2 * kMarginW);
  m_tipHeight = th + static_cast<int>(2 * kMarginH);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, m_tipWidth, m_tipHeight);
  cairo_t* cr = cairo_create(surface);
  // Inset by half a pixel so the one-pixel border falls on whole pixels inside the surface.
  RoundedRect(cr, 0.5, 0.5, m_tipWidth - 1.0, m_tipHeight - 1.0, kRadius);
  cairo_set_source_rgba(cr, 0.3, 0.3, 0.3, 0.5);
  // Fills the half-transparent grey and keeps the path for the white border that follows.
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
  cairo_set_line_width(cr, 1.0);
  cairo_stroke(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  // The text starts at the margin offset, leaving the margins on every side.
  cairo_move_to(cr, kMarginW, kMarginH);
  pango_cairo_show_layout(cr, layout);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  if (m_tipSurface) cairo_surface_destroy(m_tipSurface);
  m_tipSurface = surface;
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(ctx);
}

void CVideoOpenGLView::startShowTip() {
  m_tip.Start();
  // Any running timer is removed first, so only one fade timer ever runs.
  if (drawTipTimer) g_source_remove(drawTipTimer);
  drawTipTimer = g_timeout_add(qeb::view::TipFade::kTickMs, &CVideoOpenGLView::OnTipTimer, this);
  gtk_widget_queue_draw(m_area);
}

void CVideoOpenGLView::endShowTip() {
  m_tip.End();
  if (drawTipTimer) g_source_remove(drawTipTimer);
  // Zeroing the id keeps a later call or the destructor from removing a source twice.
  drawTipTimer = 0;
  gtk_widget_queue_draw(m_area);
}

gboolean CVideoOpenGLView::OnTipTimer(gpointer self) {
  auto* v = static_cast<CVideoOpenGLView*>(self);
  const bool more = v->m_tip.Tick();
  gtk_widget_queue_draw(v->m_area);
  if (!more) {
    // The source ends once TipFade reports no more ticks, so the id is cleared to mark no timer
    // running.
    v->drawTipTimer = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}
