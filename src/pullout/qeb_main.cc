#include "pullout/qeb_main.h"

#include <algorithm>
#include <limits>

#include "pullout/pages.h"

namespace qeb::pullout {

WindowGeometry ClampToScreen(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                             const ScreenArea& screen) {
  // Edges in 64 bits, then kept within int: the area's numbers come from
  // the toolkit and their sums are not trusted either.
  constexpr std::int64_t kMax = std::numeric_limits<int>::max();
  const std::int64_t width = std::max(screen.width, 0);
  const std::int64_t height = std::max(screen.height, 0);
  const std::int64_t left = screen.x;
  const std::int64_t right = std::min(left + std::max<std::int64_t>(width - 1, 0), kMax);
  // y is the window's top edge, which lies one above its first row of
  // pixels: from the area's bottom + 1 up to its top.
  const std::int64_t low = std::min(std::int64_t{screen.y} + 1, kMax);
  const std::int64_t high = std::clamp(screen.y + height, low, kMax);
  WindowGeometry g;
  g.x = static_cast<int>(std::clamp<std::int64_t>(x, left, right));
  g.y = static_cast<int>(std::clamp<std::int64_t>(y, low, high));
  g.w = static_cast<int>(std::clamp<std::int64_t>(w, 0, width));
  g.h = static_cast<int>(std::clamp<std::int64_t>(h, 0, height));
  return g;
}

void QEBMain::QEBRun(PullOutWindowHost& host) {
  m_host = &host;
  do {
    PullOutController controller;
    std::unique_ptr<PullOutWindowPort> window = host.CreateWindow(controller);
    controller.SetWindow(window.get());
    m_pullout = &controller;
    controller.SetReload(m_windows == 0);
    ++m_windows;
    controller.sendurl(url);
    Resize();
    host.RunModal(*window, controller);
    // The reference goes before the window does, so nothing that runs
    // while the window is torn down can reach it.
    m_pullout = nullptr;
    controller.SetWindow(nullptr);
  } while (!doclose);
  m_host = nullptr;
}

void QEBMain::DoCommand(const PullOutRecord& r) {
  switch (r.mtype) {
    case PULLOUT_CMD_URL: {
      // Only web pages are shown: a file:, data: or javascript: URL would
      // let the command read local files or run script of its own. Such a
      // text counts as no URL, and no URL never equals the current one.
      const bool valid = IsWebUrl(r.url);
      if (valid && !url.empty() && r.url == url) {
        if (!m_dohide && m_pullout) m_pullout->Reshow();
      } else if (!m_dohide) {
        url = valid ? r.url : std::string();
        Undisplay();
        Show();
      }
      break;
    }
    case PULLOUT_CMD_HIDE:
      Undisplay();
      m_dohide = true;
      break;
    case PULLOUT_CMD_UNHIDE:
      m_dohide = false;
      break;
    case PULLOUT_CMD_CLOSE:
      Close();
      break;
    case PULLOUT_CMD_GEOMETRY: {
      if (!m_host) break;
      const WindowGeometry g = ClampToScreen(r.x, r.y, r.w, r.h, m_host->Screen());
      x = g.x;
      y = g.y;
      w = g.w;
      h = g.h;
      Resize();
      if (m_dohide) Undisplay();
      break;
    }
    case PULLOUT_CMD_RESHOW:
      if (!m_dohide && m_pullout) m_pullout->Reshow();
      break;
    case PULLOUT_CMD_UNDISPLAY:
      Undisplay();
      break;
    case PULLOUT_CMD_REOPEN:
      Undisplay();
      Show();
      break;
    case PULLOUT_CMD_RESIZE:
      if (m_pullout) m_pullout->Resize();
      break;
    default:
      break;
  }
}

void QEBMain::CheckQEBMain(bool commanderRunning) {
  if (!commanderRunning) Close();
}

void QEBMain::Close() {
  doclose = true;
  if (m_pullout) m_pullout->QEBClose();
}

void QEBMain::Show() {
  if (m_pullout) m_pullout->QEBClose();
}

void QEBMain::Undisplay() {
  if (m_pullout) m_pullout->Undisplay();
}

void QEBMain::Resize() {
  if (!m_pullout) return;
  m_pullout->SetSIze(x, y, w, h);
  m_pullout->SetPosition(x, y);
}

}  // namespace qeb::pullout
