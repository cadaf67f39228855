#include "app/plugin/video_view.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const char kVertex[] = R"(#version 330 core
layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 uv;
out vec2 v_uv;
void main() { v_uv = uv; gl_Position = vec4(pos, 0.0, 1.0); }
)";

const char kFragment[] = R"(#version 330 core
in vec2 v_uv;
out vec4 color;
uniform sampler2D tex;
uniform float alpha;
void main() { color = texture(tex, v_uv) * alpha; }
)";

GLuint Compile(GLenum type, const char* source) {
  GLuint s = glCreateShader(type);
  glShaderSource(s, 1, &source, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[512] = {};
    glGetShaderInfoLog(s, sizeof log, nullptr, log);
    std::fprintf(stderr, "video view: shader: %s\n", log);
    glDeleteShader(s);
    return 0;
  }
  return s;
}

// GLString's look: margins 100 x 10, corner radius 4.
constexpr double kMarginW = 100, kMarginH = 10, kRadius = 4;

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

CVideoOpenGLView::CVideoOpenGLView(GtkGLArea* area, std::string tip_text)
    : m_area(area), m_tipText(std::move(tip_text)) {
  g_object_ref(m_area);
  gtk_gl_area_set_required_version(m_area, 3, 3);
  gtk_gl_area_set_has_alpha(m_area, FALSE);
  g_signal_connect(m_area, "realize", G_CALLBACK(&CVideoOpenGLView::OnRealize), this);
  g_signal_connect(m_area, "unrealize", G_CALLBACK(&CVideoOpenGLView::OnUnrealize), this);
  g_signal_connect(m_area, "render", G_CALLBACK(&CVideoOpenGLView::OnRender), this);
  createInfoString();
}

CVideoOpenGLView::~CVideoOpenGLView() {
  endShowTip();
  g_signal_handlers_disconnect_by_data(m_area, this);
  if (gtk_widget_get_realized(GTK_WIDGET(m_area))) {
    gtk_gl_area_make_current(m_area);
    releaseGl();
  }
  g_object_unref(m_area);
}

void CVideoOpenGLView::OnRealize(GtkGLArea* area, gpointer self) {
  auto* v = static_cast<CVideoOpenGLView*>(self);
  gtk_gl_area_make_current(area);
  if (gtk_gl_area_get_error(area)) {
    v->m_glFailed = true;
    return;
  }
  v->createGl();
}

void CVideoOpenGLView::OnUnrealize(GtkGLArea* area, gpointer self) {
  gtk_gl_area_make_current(area);
  if (gtk_gl_area_get_error(area)) return;
  static_cast<CVideoOpenGLView*>(self)->releaseGl();
}

void CVideoOpenGLView::createGl() {
  m_glFailed = false;
  GLuint vs = Compile(GL_VERTEX_SHADER, kVertex), fs = Compile(GL_FRAGMENT_SHADER, kFragment);
  if (!vs || !fs) {
    m_glFailed = true;
    return;
  }
  m_program = glCreateProgram();
  glAttachShader(m_program, vs);
  glAttachShader(m_program, fs);
  glLinkProgram(m_program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  m_alphaLoc = glGetUniformLocation(m_program, "alpha");
  glGenVertexArrays(1, &m_vao);
  glGenBuffers(1, &m_vbo);
  glBindVertexArray(m_vao);
  glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
  glBufferData(GL_ARRAY_BUFFER, 16 * sizeof(float), nullptr, GL_DYNAMIC_DRAW);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), nullptr);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float),
                        reinterpret_cast<void*>(2 * sizeof(float)));
  glBindVertexArray(0);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  // A new context has no textures: both are made again from the kept
  // picture and the tip image on the next draw.
  m_textureStale = true;
  m_texWidth = m_texHeight = 0;
}

void CVideoOpenGLView::releaseGl() {
  if (image_texture) glDeleteTextures(1, &image_texture);
  if (m_tipTexture) glDeleteTextures(1, &m_tipTexture);
  if (m_vbo) glDeleteBuffers(1, &m_vbo);
  if (m_vao) glDeleteVertexArrays(1, &m_vao);
  if (m_program) glDeleteProgram(m_program);
  image_texture = m_tipTexture = m_vbo = m_vao = m_program = 0;
  m_texWidth = m_texHeight = 0;
  m_textureStale = true;
}

void CVideoOpenGLView::renderFrame(const std::uint8_t* pixels, int w, int h, int line_size,
                                   int num, int den) {
  if (!pixels || w <= 0 || h <= 0) return;
  if (line_size < w * 4) line_size = w * 4;
  const size_t size = static_cast<size_t>(w) * h * 4;
  if (w != image_width || h != image_height || image_buffer.size() != size) {
    image_buffer.assign(size, 0);
    image_width = w;
    image_height = h;
  }
  for (int y = 0; y < h; ++y)
    std::memcpy(image_buffer.data() + static_cast<size_t>(y) * w * 4,
                pixels + static_cast<size_t>(y) * line_size, static_cast<size_t>(w) * 4);
  aspect_num = num;
  aspect_den = den;
  m_textureStale = true;
  bVideo_Playing = true;
  gtk_gl_area_queue_render(m_area);
}

void CVideoOpenGLView::stop() {
  bVideo_Playing = false;
  gtk_gl_area_queue_render(m_area);
}

qeb::view::Letterbox CVideoOpenGLView::frameRect() const {
  return qeb::view::FitPicture(gtk_widget_get_allocated_width(GTK_WIDGET(m_area)),
                               gtk_widget_get_allocated_height(GTK_WIDGET(m_area)), image_width,
                               image_height, aspect_num, aspect_den);
}

gboolean CVideoOpenGLView::OnRender(GtkGLArea*, GdkGLContext*, gpointer self) {
  static_cast<CVideoOpenGLView*>(self)->doRender();
  return TRUE;
}

void CVideoOpenGLView::drawQuad(GLuint texture, float x0, float y0, float x1, float y1,
                                float alpha, int W, int H) {
  // View points (origin top-left, y down) to clip space.
  auto cx = [W](float x) { return x / W * 2.0f - 1.0f; };
  auto cy = [H](float y) { return 1.0f - y / H * 2.0f; };
  const float v[16] = {cx(x0), cy(y0), 0, 0, cx(x0), cy(y1), 0, 1,
                       cx(x1), cy(y0), 1, 0, cx(x1), cy(y1), 1, 1};
  glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
  glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof v, v);
  glUseProgram(m_program);
  glUniform1f(m_alphaLoc, alpha);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  glBindVertexArray(m_vao);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindVertexArray(0);
}

void CVideoOpenGLView::doRender() {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_area));
  const int W = gtk_widget_get_allocated_width(GTK_WIDGET(m_area));
  const int H = gtk_widget_get_allocated_height(GTK_WIDGET(m_area));
  glViewport(0, 0, W * scale, H * scale);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (m_glFailed || !m_program || W <= 0 || H <= 0) return;

  if (bVideo_Playing && !image_buffer.empty()) {
    if (!image_texture) {
      glGenTextures(1, &image_texture);
      glBindTexture(GL_TEXTURE_2D, image_texture);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    if (m_textureStale) {
      glBindTexture(GL_TEXTURE_2D, image_texture);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      if (m_texWidth != image_width || m_texHeight != image_height) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image_width, image_height, 0, GL_BGRA,
                     GL_UNSIGNED_BYTE, image_buffer.data());
        m_texWidth = image_width;
        m_texHeight = image_height;
      } else {
        // Same size: the one texture is updated in place.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image_width, image_height, GL_BGRA,
                        GL_UNSIGNED_BYTE, image_buffer.data());
      }
      m_textureStale = false;
    }
    const qeb::view::Letterbox b = frameRect();
    glDisable(GL_BLEND);
    // Corners on whole points.
    drawQuad(image_texture, std::trunc(b.x0), std::trunc(b.y0), std::trunc(b.x1),
             std::trunc(b.y1), 1.0f, W, H);
  }

  if (m_tip.Drawing() && m_tipWidth > 0) {
    if (!m_tipTexture) {
      glGenTextures(1, &m_tipTexture);
      glBindTexture(GL_TEXTURE_2D, m_tipTexture);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      // Cairo's ARGB32 is BGRA in memory here, with premultiplied alpha.
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, m_tipWidth, m_tipHeight, 0, GL_BGRA,
                   GL_UNSIGNED_BYTE, m_tipPixels.data());
    }
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    const float x = std::trunc((W - m_tipWidth) / 2.0f), y = std::trunc((H - m_tipHeight) / 2.0f);
    drawQuad(m_tipTexture, x, y, x + m_tipWidth, y + m_tipHeight, m_tip.Alpha(), W, H);
    glDisable(GL_BLEND);
  }
  glFlush();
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
  m_tipWidth = tw + static_cast<int>(2 * kMarginW);
  m_tipHeight = th + static_cast<int>(2 * kMarginH);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, m_tipWidth, m_tipHeight);
  cairo_t* cr = cairo_create(surface);
  RoundedRect(cr, 0.5, 0.5, m_tipWidth - 1.0, m_tipHeight - 1.0, kRadius);
  cairo_set_source_rgba(cr, 0.3, 0.3, 0.3, 0.5);
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
  cairo_set_line_width(cr, 1.0);
  cairo_stroke(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_move_to(cr, kMarginW, kMarginH);
  pango_cairo_show_layout(cr, layout);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  m_tipPixels.resize(static_cast<size_t>(m_tipWidth) * m_tipHeight * 4);
  for (int y = 0; y < m_tipHeight; ++y)
    std::memcpy(m_tipPixels.data() + static_cast<size_t>(y) * m_tipWidth * 4, data + y * stride,
                static_cast<size_t>(m_tipWidth) * 4);
  cairo_surface_destroy(surface);
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(ctx);
}

void CVideoOpenGLView::startShowTip() {
  m_tip.Start();
  if (drawTipTimer) g_source_remove(drawTipTimer);
  drawTipTimer = g_timeout_add(qeb::view::TipFade::kTickMs, &CVideoOpenGLView::OnTipTimer, this);
  gtk_gl_area_queue_render(m_area);
}

void CVideoOpenGLView::endShowTip() {
  m_tip.End();
  if (drawTipTimer) g_source_remove(drawTipTimer);
  drawTipTimer = 0;
  gtk_gl_area_queue_render(m_area);
}

gboolean CVideoOpenGLView::OnTipTimer(gpointer self) {
  auto* v = static_cast<CVideoOpenGLView*>(self);
  const bool more = v->m_tip.Tick();
  gtk_gl_area_queue_render(v->m_area);
  if (!more) {
    v->drawTipTimer = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}
