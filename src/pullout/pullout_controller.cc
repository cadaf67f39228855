#include "pullout/pullout_controller.h"

namespace qeb::pullout {

void PullOutController::loadURL(const std::string& url) {
  if (m_window) m_window->Load(url);
}

void PullOutController::SetPosition(int x, int y) {
  if (x == m_startx && y == m_starty) return;
  m_startx = x;
  m_starty = y;
  // Before a load has started the window is not placed yet; the load's
  // start places it at the stored corner.
  if (m_IsLoaded && m_window) m_window->MoveTopLeft(x, y);
}

void PullOutController::SetSIze(int /*x*/, int /*y*/, int width, int height) {
  // Only remembered: the window takes the size at Resize or at the next
  // window's first load.
  if (width == m_width && height == m_height) return;
  m_width = width;
  m_height = height;
}

void PullOutController::Resize() {
  if (!m_window) return;
  m_window->SetFrame(m_startx, m_starty, m_width, m_height);
  m_window->MoveTopLeft(m_startx, m_starty);
}

void PullOutController::Undisplay() {
  if (m_window) m_window->OrderOut();
}

void PullOutController::Reshow() {
  if (m_window) m_window->Present();
}

void PullOutController::QEBClose() {
  if (m_window) m_window->EndSession();
}

void PullOutController::didStartProvisionalLoad() {
  if (!m_window) return;
  m_window->ClearTitle();
  if (!m_IsLoaded) m_window->SetSize(m_width, m_height);
  m_window->MoveTopLeft(m_startx, m_starty);
  m_IsLoaded = true;
}

void PullOutController::resourceDone() {
  ++resourceCompletedCount;
  // Everything asked for so far has arrived: the start-up page is complete.
  // The commander is not told; the flag only marks the moment.
  if (resourceCompletedCount >= resourceCount) m_needReload = false;
}

}  // namespace qeb::pullout
