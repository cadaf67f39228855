// CVideoOpenGLView: the video surface of the player view, a GtkGLArea
// (core profile) that draws the current picture as one textured quad,
// letterboxed by the stream's aspect, black when stopped, with the
// full-screen tip drawn over it.
//
// One BGRA texture is kept and updated in place while the picture size
// stays the same; a copy of the last picture is kept so the texture can be
// made again when the area gets a new GL context (moved into or out of the
// full-screen window).
//
// Threads: GTK main thread only.
#pragma once

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/view/tip_fade.h"
#include "app/view/view_geometry.h"

class CVideoOpenGLView {
 public:
  // Takes a reference to the area; the tip's two lines are given here.
  CVideoOpenGLView(GtkGLArea* area, std::string tip_text);
  ~CVideoOpenGLView();
  CVideoOpenGLView(const CVideoOpenGLView&) = delete;
  CVideoOpenGLView& operator=(const CVideoOpenGLView&) = delete;

  GtkWidget* Widget() const { return GTK_WIDGET(m_area); }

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
  static void OnRealize(GtkGLArea* area, gpointer self);
  static void OnUnrealize(GtkGLArea* area, gpointer self);
  static gboolean OnRender(GtkGLArea* area, GdkGLContext*, gpointer self);
  static gboolean OnTipTimer(gpointer self);

  void doRender();
  void createGl();
  void releaseGl();
  void createInfoString();
  void drawQuad(GLuint texture, float x0, float y0, float x1, float y1, float alpha, int W, int H);

  GtkGLArea* m_area;
  std::string m_tipText;

  // The picture (kept across GL contexts).
  bool bVideo_Playing = false;
  std::vector<std::uint8_t> image_buffer;
  int image_width = 0, image_height = 0;
  int aspect_num = 0, aspect_den = 0;

  // GL objects of the current context (0 while not realized).
  GLuint m_program = 0, m_vao = 0, m_vbo = 0;
  GLint m_alphaLoc = -1;
  GLuint image_texture = 0;
  int m_texWidth = 0, m_texHeight = 0;  // size of image_texture's storage
  bool m_textureStale = true;           // the copy is newer than the texture
  bool m_glFailed = false;

  // Tip: text in an ARGB32 image, uploaded as a texture.
  qeb::view::TipFade m_tip;
  guint drawTipTimer = 0;
  std::vector<std::uint8_t> m_tipPixels;
  int m_tipWidth = 0, m_tipHeight = 0;
  GLuint m_tipTexture = 0;
};
