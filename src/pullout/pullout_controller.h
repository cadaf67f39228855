// One pull-out window's logic: the stored frame, when the window follows
// it, and the page-load and resource counters. The window itself (GTK and
// the web view) sits behind PullOutWindowPort, so this runs without a
// display.
//
// Threads: the main thread only. Commands from the command thread reach it
// through the main loop, never directly, so a window that is ending cannot
// be touched from another thread.
#pragma once

#include <string>

namespace qeb::pullout {

// What the controller asks of its window. Coordinates are the commander's:
// (x, y) is the top-left corner with the origin at the bottom left of the
// screen.
class PullOutWindowPort {
 public:
  virtual ~PullOutWindowPort() = default;
  virtual void Load(const std::string& url) = 0;
  virtual void ClearTitle() = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual void MoveTopLeft(int x, int y) = 0;
  virtual void SetFrame(int x, int y, int width, int height) = 0;
  virtual void OrderOut() = 0;
  virtual void Present() = 0;       // to the front, as the key window
  virtual void EndSession() = 0;    // the window's run ends
};

class PullOutController {
 public:
  PullOutController() = default;
  PullOutController(const PullOutController&) = delete;
  PullOutController& operator=(const PullOutController&) = delete;

  void SetWindow(PullOutWindowPort* window) { m_window = window; }

  void sendurl(const std::string& url) { m_url = url; }
  const std::string& url() const { return m_url; }
  // Marks this window as the one whose complete load ends the start-up.
  void SetReload(bool reload) { m_needReload = reload; }
  bool needReload() const { return m_needReload; }

  void windowDidLoad() { loadURL(m_url); }
  void loadURL(const std::string& url);

  void SetPosition(int x, int y);
  void SetSIze(int x, int y, int width, int height);
  void Resize();
  void Undisplay();
  void Reshow();
  void QEBClose();

  // Events of the web view.
  void didStartProvisionalLoad();
  void didFinishLoad() { m_IsLoaded = true; }
  // The identifier of a new request (the number counted before it).
  int identifierForInitialRequest() { return resourceCount++; }
  // A resource finished or failed.
  void resourceDone();

  bool isLoaded() const { return m_IsLoaded; }
  int startx() const { return m_startx; }
  int starty() const { return m_starty; }
  int width() const { return m_width; }
  int height() const { return m_height; }

 private:
  PullOutWindowPort* m_window = nullptr;
  std::string m_url;
  bool m_IsLoaded = false;
  bool m_needReload = false;
  int m_startx = 1000;
  int m_starty = 720;
  int m_width = 320;
  int m_height = 503;
  int resourceCount = 0;
  int resourceCompletedCount = 0;
};

}  // namespace qeb::pullout
