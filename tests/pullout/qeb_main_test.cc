// The helper's state machine and the window logic, driven by commands
// against a scripted window host: what each command does to which window.
#include <climits>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pullout/pullout_controller.h"
#include "pullout/qeb_main.h"

namespace qeb::pullout {
namespace {

// One window's operations, as "w<n> <op>" lines.
class FakeWindow : public PullOutWindowPort {
 public:
  // Every call adds one "w<n> <op>" line to the shared log, so the lines of all windows interleave
  // in the order the calls came.
  FakeWindow(int n, std::vector<std::string>& log) : n_(n), log_(log) {}
  void Load(const std::string& url) override { Log("load " + url); }
  void ClearTitle() override { Log("title"); }
  void SetSize(int w, int h) override { Log("size " + Num(w) + "x" + Num(h)); }
  void MoveTopLeft(int x, int y) override { Log("move " + Num(x) + "," + Num(y)); }
  void SetFrame(int x, int y, int w, int h) override {
    Log("frame " + Num(x) + "," + Num(y) + " " + Num(w) + "x" + Num(h));
  }
  void OrderOut() override { Log("out"); }
  void Present() override { Log("front"); }
  // ended is the flag the host's RunModal loop watches to stop feeding steps to this window.
  void EndSession() override {
    Log("end");
    ended = true;
  }
  bool ended = false;

 private:
  static std::string Num(int v) { return std::to_string(v); }
  void Log(const std::string& s) { log_.push_back("w" + Num(n_) + " " + s); }
  int n_;
  std::vector<std::string>& log_;
};

// Runs each window until its session ends, feeding it the next steps of a
// script. A step is a command, or "L" for the web view starting a load.
class ScriptHost : public PullOutWindowHost {
 public:
  using Step = std::function<void(QEBMain&, PullOutController&)>;
  explicit ScriptHost(QEBMain& main) : main_(main) {}

  ScreenArea Screen() const override { return screen; }
  // Windows are numbered from 1 in the order they are created.
  std::unique_ptr<PullOutWindowPort> CreateWindow(PullOutController&) override {
    return std::make_unique<FakeWindow>(++windows_, log);
  }
  // windowDidLoad is called first, then steps run until this window's session ends. QEBMain may
  // then open another window and call RunModal again, which continues with the remaining steps.
  void RunModal(PullOutWindowPort& window, PullOutController& controller) override {
    controller.windowDidLoad();
    controllers.push_back(&controller);
    auto& w = static_cast<FakeWindow&>(window);
    while (!w.ended) {
      // When the script runs out, the main loop is closed so the test ends instead of hanging. The
      // "script ran out" line then makes the expected log differ.
      if (steps.empty()) {
        log.push_back("script ran out");
        main_.Close();
        break;
      }
      // The step is taken off the queue before it runs. A step that ends this window therefore
      // leaves the rest for the next window.
      Step s = std::move(steps.front());
      steps.pop_front();
      s(main_, controller);
    }
  }

  ScreenArea screen{0, 0, 1600, 1200};
  std::deque<Step> steps;
  std::vector<std::string> log;
  // One pointer is added per window. After that window's RunModal returns, its controller may no
  // longer exist.
  std::vector<PullOutController*> controllers;  // valid only inside a step

 private:
  QEBMain& main_;
  int windows_ = 0;
};

// Builds a step that hands QEBMain one record with the given code, text and geometry, as the
// command thread would.
ScriptHost::Step Cmd(long code, std::string url = "", int x = 0, int y = 0, int w = 0, int h = 0) {
  return [=](QEBMain& m, PullOutController&) {
    PullOutRecord r;
    r.mtype = code;
    r.url = url;
    r.x = x;
    r.y = y;
    r.w = w;
    r.h = h;
    m.DoCommand(r);
  };
}
// This step stands for the web view starting a load in the current window.
const ScriptHost::Step kLoad = [](QEBMain&, PullOutController& c) { c.didStartProvisionalLoad(); };

const std::string kSignin = "https://signin.test/accounts/pulloutSignin.do?x";
const std::string kA = "http://127.0.0.1/a.html";
const std::string kB = "http://127.0.0.1/b.html";

struct Case {
  const char* name;
  std::vector<ScriptHost::Step> steps;  // a close is added at the end
  std::vector<std::string> log;         // what the windows were asked, in order
};

TEST(QEBMain, CommandTable) {
  // In the first case, the first load clears the title, sets 320x503 and moves to 1000,720. The
  // second load only clears the title and moves again, without setting a size.
  const std::vector<Case> cases = {
      {"first window: sign-in page, placed at the defaults on its first load",
       {kLoad, kLoad},
       {"w1 load " + kSignin, "w1 title", "w1 size 320x503", "w1 move 1000,720", "w1 title",
        "w1 move 1000,720", "w1 end"}},
      {"new URL: the window is hidden and a new one opens on it",
       {Cmd(PULLOUT_CMD_URL, kA), kLoad},
       {"w1 load " + kSignin, "w1 out", "w1 end", "w2 load " + kA, "w2 title", "w2 size 320x503",
        "w2 move 1000,720", "w2 end"}},
      {"same URL: to the front, nothing reloads",
       {Cmd(PULLOUT_CMD_URL, kSignin)},
       {"w1 load " + kSignin, "w1 front", "w1 end"}},
      {"hidden: a new URL is dropped; unhide shows nothing; reopen opens the old URL",
       {Cmd(PULLOUT_CMD_HIDE), Cmd(PULLOUT_CMD_URL, kA), Cmd(PULLOUT_CMD_UNHIDE),
        Cmd(PULLOUT_CMD_REOPEN)},
       {"w1 load " + kSignin, "w1 out", "w1 out", "w1 end", "w2 load " + kSignin, "w2 end"}},
      {"hidden: the same URL and reshow do nothing",
       {Cmd(PULLOUT_CMD_HIDE), Cmd(PULLOUT_CMD_URL, kSignin), Cmd(PULLOUT_CMD_RESHOW)},
       {"w1 load " + kSignin, "w1 out", "w1 end"}},
      {"geometry before a load: stored only; resize applies it",
       {Cmd(PULLOUT_CMD_GEOMETRY, "", 10, 20, 300, 200), Cmd(PULLOUT_CMD_RESIZE)},
       {"w1 load " + kSignin, "w1 frame 10,20 300x200", "w1 move 10,20", "w1 end"}},
      {"geometry after a load: moved at once, size waits for resize",
       {kLoad, Cmd(PULLOUT_CMD_GEOMETRY, "", 10, 20, 300, 200), Cmd(PULLOUT_CMD_RESIZE)},
       {"w1 load " + kSignin, "w1 title", "w1 size 320x503", "w1 move 1000,720", "w1 move 10,20",
        "w1 frame 10,20 300x200", "w1 move 10,20", "w1 end"}},
      {"geometry with a new width only: no move, the size is kept for later",
       {kLoad, Cmd(PULLOUT_CMD_GEOMETRY, "", 1000, 720, 640, 503), Cmd(PULLOUT_CMD_RESIZE)},
       {"w1 load " + kSignin, "w1 title", "w1 size 320x503", "w1 move 1000,720",
        "w1 frame 1000,720 640x503", "w1 move 1000,720", "w1 end"}},
      {"geometry while hidden: moved, then hidden again",
       {kLoad, Cmd(PULLOUT_CMD_HIDE), Cmd(PULLOUT_CMD_GEOMETRY, "", 5, 6, 320, 503)},
       {"w1 load " + kSignin, "w1 title", "w1 size 320x503", "w1 move 1000,720", "w1 out",
        "w1 move 5,6", "w1 out", "w1 end"}},
      {"geometry and hidden state outlive the window",
       {Cmd(PULLOUT_CMD_GEOMETRY, "", 5, 6, 70, 80), Cmd(PULLOUT_CMD_HIDE), Cmd(PULLOUT_CMD_REOPEN),
        kLoad, Cmd(PULLOUT_CMD_URL, kA)},
       {"w1 load " + kSignin, "w1 out", "w1 out", "w1 end", "w2 load " + kSignin, "w2 title",
        "w2 size 70x80", "w2 move 5,6", "w2 end"}},
      {"undisplay keeps the shown state: reshow brings it back",
       {Cmd(PULLOUT_CMD_UNDISPLAY), Cmd(PULLOUT_CMD_RESHOW)},
       {"w1 load " + kSignin, "w1 out", "w1 front", "w1 end"}},
      {"codes 0 and 10 do nothing",
       {Cmd(0), Cmd(10), Cmd(-3)},
       {"w1 load " + kSignin, "w1 end"}},
      {"text that is no URL: a window on nothing, and it never equals the current one",
       {Cmd(PULLOUT_CMD_URL, "not a url"), Cmd(PULLOUT_CMD_URL, "not a url")},
       {"w1 load " + kSignin, "w1 out", "w1 end", "w2 load ", "w2 out", "w2 end", "w3 load ",
        "w3 end"}},
      {"URL commands other than http and https count as no URL; the scheme's case does not matter",
       {Cmd(PULLOUT_CMD_URL, "file:///etc/passwd"), Cmd(PULLOUT_CMD_URL, "javascript:alert(1)"),
        Cmd(PULLOUT_CMD_URL, "data:text/html,<b>x</b>"), Cmd(PULLOUT_CMD_URL, "HTTPS://h.test/"),
        Cmd(PULLOUT_CMD_URL, "qeb://page")},
       {"w1 load " + kSignin, "w1 out", "w1 end", "w2 load ", "w2 out", "w2 end", "w3 load ",
        "w3 out", "w3 end", "w4 load ", "w4 out", "w4 end", "w5 load HTTPS://h.test/", "w5 out",
        "w5 end", "w6 load ", "w6 end"}},
      {"hostile geometry is brought onto the screen before the window is asked anything",
       {kLoad, Cmd(PULLOUT_CMD_GEOMETRY, "", 0, INT_MIN, INT_MAX, INT_MAX), Cmd(PULLOUT_CMD_RESIZE),
        Cmd(PULLOUT_CMD_GEOMETRY, "", INT_MAX, INT_MAX, INT_MIN, INT_MIN), Cmd(PULLOUT_CMD_RESIZE)},
       {"w1 load " + kSignin, "w1 title", "w1 size 320x503", "w1 move 1000,720", "w1 move 0,1",
        "w1 frame 0,1 1600x1200", "w1 move 0,1", "w1 move 1599,1200", "w1 frame 1599,1200 0x0",
        "w1 move 1599,1200", "w1 end"}},
      {"a URL, then another: each opens its own window",
       {Cmd(PULLOUT_CMD_URL, kA), Cmd(PULLOUT_CMD_URL, kB), Cmd(PULLOUT_CMD_URL, kB)},
       {"w1 load " + kSignin, "w1 out", "w1 end", "w2 load " + kA, "w2 out", "w2 end",
        "w3 load " + kB, "w3 front", "w3 end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh QEBMain and host for each case, so no hidden state or geometry carries over between
    // cases.
    QEBMain main(kSignin);
    ScriptHost host(main);
    for (const auto& s : c.steps) host.steps.push_back(s);
    host.steps.push_back(Cmd(PULLOUT_CMD_CLOSE));
    main.QEBRun(host);
    EXPECT_EQ(host.log, c.log);
    // After the final close, closing() is set and no window is current.
    EXPECT_TRUE(main.closing());
    EXPECT_EQ(main.current(), nullptr);
  }
}

TEST(ClampToScreen, BringsEveryValueOntoTheArea) {
  struct Row {
    const char* name;
    std::int32_t x, y, w, h;
    ScreenArea screen;
    WindowGeometry want;
  };
  const ScreenArea one{0, 0, 1600, 1200};
  // A second monitor left of the main one and reaching 200 below it.
  const ScreenArea two{-1280, -200, 2880, 1400};
  // The rows show the rule. x is kept within [left, left+width-1], y within [top+1, top+height], w
  // within [0, width] and h within [0, height]. For example, x 1600 on a 1600-wide screen becomes
  // 1599, and y 0 becomes 1. The size is never cut to fit the corner. The last row expects INT_MAX
  // where left+width would overflow int.
  const std::vector<Row> rows = {
      {"inside: unchanged", 10, 20, 300, 200, one, {10, 20, 300, 200}},
      {"the extremes", INT_MIN, INT_MIN, INT_MIN, INT_MIN, one, {0, 1, 0, 0}},
      {"the other extremes", INT_MAX, INT_MAX, INT_MAX, INT_MAX, one, {1599, 1200, 1600, 1200}},
      {"partly off the screen: only the corner is moved", 1500, 100, 320, 503, one,
       {1500, 100, 320, 503}},
      {"the corner on the last pixels", 1599, 1, 1, 1, one, {1599, 1, 1, 1}},
      {"a corner off the edge by one", 1600, 0, 5, 5, one, {1599, 1, 5, 5}},
      {"two monitors: left and below the main one", -5000, -5000, 5000, 5000, two,
       {-1280, -199, 2880, 1400}},
      {"two monitors: inside the left one", -1000, -100, 800, 600, two, {-1000, -100, 800, 600}},
      {"no screen at all", 10, 20, 30, 40, ScreenArea{}, {0, 1, 0, 0}},
      {"an area at the ends of int", 0, INT_MIN, INT_MAX, INT_MAX,
       ScreenArea{INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {INT_MAX, INT_MAX, INT_MAX, INT_MAX}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const WindowGeometry g = ClampToScreen(r.x, r.y, r.w, r.h, r.screen);
    EXPECT_EQ(g.x, r.want.x);
    EXPECT_EQ(g.y, r.want.y);
    EXPECT_EQ(g.w, r.want.w);
    EXPECT_EQ(g.h, r.want.h);
  }
}

TEST(QEBMain, HiddenUrlIsNotKept) {
  QEBMain main(kSignin);
  ScriptHost host(main);
  // After HIDE the URL is dropped rather than saved. UNHIDE clears hidden without loading
  // anything, so only one window is ever opened.
  host.steps = {Cmd(PULLOUT_CMD_HIDE), Cmd(PULLOUT_CMD_URL, kA), Cmd(PULLOUT_CMD_UNHIDE),
                [](QEBMain& m, PullOutController&) {
                  EXPECT_EQ(m.currentUrl(), kSignin);
                  EXPECT_FALSE(m.hidden());
                },
                Cmd(PULLOUT_CMD_CLOSE)};
  main.QEBRun(host);
  EXPECT_EQ(main.windowsOpened(), 1);
}

TEST(QEBMain, WatchdogClosesOnlyWhenTheCommanderIsGone) {
  QEBMain main(kSignin);
  ScriptHost host(main);
  // While the commander is there, CheckQEBMain(true) changes nothing. The next step checks that,
  // then reports the commander gone, which closes.
  host.steps = {[](QEBMain& m, PullOutController&) { m.CheckQEBMain(true); },
                [](QEBMain& m, PullOutController&) {
                  EXPECT_FALSE(m.closing());
                  m.CheckQEBMain(false);
                }};
  main.QEBRun(host);
  EXPECT_TRUE(main.closing());
  EXPECT_EQ(host.log, (std::vector<std::string>{"w1 load " + kSignin, "w1 end"}));
  // Without a window nothing is touched.
  main.Close();
  main.Undisplay();
  main.Resize();
}

TEST(PullOutController, ResourceCountersMarkTheFirstWindowComplete) {
  QEBMain main(kSignin);
  ScriptHost host(main);
  host.steps = {
      [](QEBMain&, PullOutController& c) {
        EXPECT_TRUE(c.needReload());
        EXPECT_EQ(c.identifierForInitialRequest(), 0);
        EXPECT_EQ(c.identifierForInitialRequest(), 1);
        c.resourceDone();
        EXPECT_TRUE(c.needReload()) << "one of two resources still loading";
        EXPECT_EQ(c.identifierForInitialRequest(), 2);
        c.resourceDone();
        c.resourceDone();
        EXPECT_FALSE(c.needReload());
      },
      Cmd(PULLOUT_CMD_REOPEN),
      [](QEBMain&, PullOutController& c) { EXPECT_FALSE(c.needReload()) << "later windows"; },
      Cmd(PULLOUT_CMD_CLOSE)};
  main.QEBRun(host);
  EXPECT_EQ(main.windowsOpened(), 2);
}

TEST(PullOutController, LoadStateFollowsTheWebView) {
  std::vector<std::string> log;
  FakeWindow w(1, log);
  // A controller used on its own, with no QEBMain and no host.
  PullOutController c;
  c.SetWindow(&w);
  EXPECT_FALSE(c.isLoaded());
  c.didFinishLoad();
  EXPECT_TRUE(c.isLoaded());
  // A finished load counts as started: the corner now moves at once.
  c.SetPosition(1, 2);
  // Moving to the same corner again is not passed to the window, so the log holds a single move.
  c.SetPosition(1, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"w1 move 1,2"}));
}

}  // namespace
}  // namespace qeb::pullout
