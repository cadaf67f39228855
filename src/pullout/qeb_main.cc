#include "pullout/qeb_main.h"

#include "pullout/pages.h"

namespace qeb::pullout {

void QEBMain::QEBRun(PullOutWindowHost& host) {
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
}

void QEBMain::DoCommand(const PullOutRecord& r) {
  switch (r.mtype) {
    case PULLOUT_CMD_URL: {
      // A text that is no URL never equals the current one.
      const bool valid = IsValidUrl(r.url);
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
    case PULLOUT_CMD_GEOMETRY:
      x = r.x;
      y = r.y;
      w = r.w;
      h = r.h;
      Resize();
      if (m_dohide) Undisplay();
      break;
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
