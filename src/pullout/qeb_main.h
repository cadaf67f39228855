// The helper's state machine: the current URL, the hidden state and the
// geometry (which outlive windows), the nine commands, and the run of one
// window after another until the helper is told to close.
//
// Threads: the main thread only. The command thread hands every record
// over through the main loop (DoCommand is called there), and the watchdog
// timer runs there too.
#pragma once

#include <memory>
#include <string>

#include "pullout/pullout_controller.h"
#include "pullout/pullout_record.h"

namespace qeb::pullout {

// Makes and runs the windows (GTK in the program, a script in tests).
class PullOutWindowHost {
 public:
  virtual ~PullOutWindowHost() = default;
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

  // Acts on one command record.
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
  std::string url;  // "" when the commander sent no valid URL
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
