// The helper's state machine: the current URL, the hidden state and the
// geometry (which outlive windows), the nine commands, and the run of one
// window after another until the helper is told to close.
//
// Threads: the main thread only. The command thread hands every record
// over through the main loop (DoCommand is called there), and the watchdog
// timer runs there too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pullout/pullout_controller.h"
#include "pullout/pullout_record.h"

namespace qeb::pullout {

// Where windows may be placed, in the commander's coordinates (origin at
// the bottom left of the main screen, y upwards): (x, y) is the area's
// bottom-left corner.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct WindowGeometry {
  int x = 0;  // top-left corner, commander's coordinates
  int y = 0;
  int w = 0;
  int h = 0;
};

// A geometry command's values brought onto `screen` before anything is
// computed from them: the top-left corner onto one of the area's pixels,
// width and height into 0 .. the area's (a size of 0 leaves the window's
// size alone, as any size below 1 always has).
WindowGeometry ClampToScreen(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                             const ScreenArea& screen);

// Makes and runs the windows (GTK in the program, a script in tests).
class PullOutWindowHost {
 public:
  virtual ~PullOutWindowHost() = default;
  // The area the commander's rectangles are brought onto.
  virtual ScreenArea Screen() const = 0;
  // The window of a new controller, not yet shown.
  virtual std::unique_ptr<PullOutWindowPort> CreateWindow(PullOutController& controller) = 0;
  // Loads the controller's page (windowDidLoad), shows the window and
  // returns when its session has ended.
  virtual void RunModal(PullOutWindowPort& window, PullOutController& controller) = 0;
};

class QEBMain {
 public:
  explicit QEBMain(std::string firstUrl) : url(std::move(firstUrl)) {}

  // Opens windows one after another until a window ends with doclose set.
  void QEBRun(PullOutWindowHost& host);

  // Acts on one command record; records reach it only while QEBRun runs.
  void DoCommand(const PullOutRecord& record);

  // The watchdog's answer: false once the commander no longer holds its
  // segment, which closes the helper.
  void CheckQEBMain(bool commanderRunning);

  void Close();
  void Show();
  void Undisplay();
  void Resize();

  bool closing() const { return doclose; }
  bool hidden() const { return m_dohide; }
  const std::string& currentUrl() const { return url; }
  PullOutController* current() const { return m_pullout; }
  int windowsOpened() const { return m_windows; }

 private:
  std::string url;  // "" when the commander sent no web URL
  PullOutWindowHost* m_host = nullptr;  // while QEBRun runs
  PullOutController* m_pullout = nullptr;
  bool doclose = false;
  int x = 1000;
  int y = 720;
  int w = 320;
  int h = 503;
  bool m_dohide = false;
  int m_windows = 0;
};

}  // namespace qeb::pullout
