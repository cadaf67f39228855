#!/usr/bin/env python3
"""The player view as a user drives it with the pointer, in qeb-host under
Xvfb + openbox, on the play road (fake service, local swarm):

- after a Stop before the first Play, the pointer over the view brings up
  the control bar and a double click enters full screen and leaves it;
  after a Stop while connecting the bar follows the pointer again;
- over the playing pictures: the bar comes up under the pointer and goes
  when the pointer leaves; the slider changes Volume and the sound's level
  (SDL's disk audio driver, measured with sox); the speaker mutes and
  un-mutes; the full-screen button enters full screen with the tip while
  the pictures keep coming, Esc leaves it; a double click enters it and a double click leaves it;
- Width = 400 then Height = 200: the page reads 400 and 200 and sees the
  pictures letterboxed in a 400x200 area at the element's top-left;
- the bar's stop button stops the channel (black), and afterwards the bar
  and the double click still work.

Judged by pixels, by what the page reads back and by the sound written.

usage: player_pointer_e2e.py BUILD_DIR"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import xsession  # noqa: E402
from xsession import near  # noqa: E402

# The page reports its view of the player whenever it changes (read every
# 100 ms), stops before it ever plays, then plays and resizes on steps.
PAGE = play_road.page_with_player("""
  const url = decodeURIComponent(location.hash.slice(1));
  let last = '';
  setInterval(function () {
    const s = {volume: e.Volume, mute: e.Mute, full: e.FullScreen, width: e.Width, height: e.Height};
    const t = JSON.stringify(s);
    if (t !== last) { last = t; report('state', s); }
  }, 100);
  e.Stop();
  report('early-stop', 1);
  await step('dead');
  e.Play(url.replace(/127\.0\.0\.1:\d+/, '127.0.0.1:1'));
  report('dead', 1);
  await step('dead-stop');
  e.Stop();
  report('dead-stopped', 1);
  await step('play');
  e.Play(url);
  report('played', url);
  await step('size');
  e.Width = 400;
  e.Height = 200;
  report('size', [e.Width, e.Height]);
""")

BLACK = (0, 0, 0)
RATE = 44100  # the test channel's sound: a 440 Hz sine, 16-bit


class PageState:
    """The page's latest reported state, waited on by condition."""

    def __init__(self, server):
        self.server = server
        self.last = None

    def wait(self, what, pred, timeout=30):
        end = time.monotonic() + timeout
        while True:
            if self.last is not None and pred(self.last):
                return self.last
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("the page never read %s (last: %r)" % (what, self.last))
            try:
                self.last = self.server.report("state", left)
            except AssertionError:
                pass


def sound_rms(path, seconds=0.5):
    """RMS amplitude (0..1) of the last `seconds` of sound written by SDL's
    disk driver, by sox."""
    size = os.path.getsize(path)
    want = int(RATE * 2 * seconds) & ~1
    with open(path, "rb") as f:
        f.seek(max(0, size - want) & ~1)
        data = f.read(want)
    tail = path + ".tail"
    with open(tail, "wb") as f:
        f.write(data)
    out = subprocess.run(["sox", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", tail,
                          "-n", "stat"], capture_output=True, text=True, timeout=30).stderr
    for line in out.splitlines():
        if line.startswith("RMS     amplitude:"):
            return float(line.split(":")[1])
    raise AssertionError("sox gave no RMS: %r" % out)


def test(build, display, work, check):
    server = xsession.PageServer({"/page.html": PAGE})
    road = play_road.Road(build, work, display)
    sound = os.path.join(work, "sound.raw")
    state = PageState(server)
    try:
        # Long enough a channel that it still plays at the last step.
        road.prepare(server.url("/page.html"), seconds=300)
        road.start_host(server.url("/page.html#" + road.swarm.url()),
                        env={"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": sound})
        server.report("early-stop", 60)
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]
        away = (wx + 900, wy + 600)  # on the page, outside the element

        def move(x, y):
            display.run("xdotool", "mousemove", str(x), str(y))

        def click(x, y, times=1):
            move(x, y)
            time.sleep(0.3)
            display.run("xdotool", "click", "--repeat", str(times), "--delay", "120", "1")

        def bar_shown(shot, height=360):
            # The left end of the bar's row: the letterbox's black while
            # the bar is hidden, the bar's light background while shown.
            row = [shot.pixel(wx + x, wy + height - 15) for x in range(2, 60, 2)]
            light = sum(1 for p in row if min(p) > 150)
            dark = sum(1 for p in row if near(p, BLACK))
            return "shown" if light > len(row) // 2 else "hidden" if dark == len(row) else None

        def wait_bar(what, height=360):
            return display.wait_for("bar " + what, lambda: bar_shown(display.screenshot(), height) == what
                                    or None, timeout=20)

        def full_screen(on):
            def ok():
                g = display.window("QEB Player full screen")
                mapped = "IsViewable" in display.run("xwininfo", "-name", "QEB Player full screen").stdout
                return (bool(g) and mapped and g[2:] == (1280, 1024)) == on or None
            return display.wait_for("full screen %s" % ("on" if on else "off"), ok, timeout=20)

        def double_click_toggles(x, y, what):
            click(x, y, times=2)
            check(bool(full_screen(True)) and state.wait("FullScreen 1", lambda s: s["full"] == 1),
                  "%s: a double click enters full screen" % what)
            click(640, 512, times=2)
            check(bool(full_screen(False)) and state.wait("FullScreen 0", lambda s: s["full"] == 0),
                  "%s: a double click in full screen leaves it" % what)

        # Stopped before the first Play: the bar follows the pointer, a
        # double click still enters full screen.
        move(*away)
        move(wx + 320, wy + 180)
        check(bool(wait_bar("shown")), "after a Stop before Play: the pointer brings up the bar")
        move(*away)
        check(bool(wait_bar("hidden")), "after a Stop before Play: the bar goes when the pointer leaves")
        double_click_toggles(wx + 320, wy + 150, "after a Stop before Play")

        # A Stop while connecting (a stream whose broker is not there).
        server.release("dead")
        server.report("dead", 60)
        def status_line():
            shot = display.screenshot()
            return any(max(shot.pixel(wx + x, wy + y)) > 25 for x in range(200, 440, 2)
                       for y in range(140, 180, 3)) or None
        display.wait_for("the status line", status_line, timeout=60)
        server.release("dead-stop")
        server.report("dead-stopped", 60)
        move(*away)
        move(wx + 320, wy + 100)
        check(bool(wait_bar("shown")), "after a Stop while connecting: the pointer brings up the bar")
        move(*away)
        check(bool(wait_bar("hidden")), "after a Stop while connecting: the bar goes when the pointer leaves")

        # Playing.
        server.release("play")
        server.report("played", 90)
        move(*away)
        check(bool(display.wait_for("pictures", lambda: play_road.picture_in(display.screenshot(), wx, wy),
                                    timeout=120)), "the channel plays in the element")
        move(wx + 320, wy + 180)
        check(bool(wait_bar("shown")), "over the playing pictures the pointer brings up the bar")
        display.save(os.path.join(work, "bar-over-pictures.png"))
        move(*away)
        check(bool(wait_bar("hidden")), "the bar goes when the pointer leaves the pictures")

        def on_bar(x, width=640, height=360):
            """Clicks the bar at x (from the left, or from the right when
            negative) once the pointer over the view has brought it up."""
            move(wx + width // 2, wy + height // 3)
            wait_bar("shown", height)
            click(wx + (x if x >= 0 else width + x), wy + height - 15)

        def level(v):
            # The player's volume steps: 0..128 from 0..100.
            return v * 128 // 100

        # The slider, near its low end and near its high end; the sound
        # follows (a sine, so its RMS scales with the volume).
        on_bar(-100)
        low = state.wait("a low Volume", lambda s: 0 < s["volume"] < 40)["volume"]
        time.sleep(2)
        rms_low = sound_rms(sound)
        on_bar(-45)
        high = state.wait("a high Volume", lambda s: s["volume"] > 60)["volume"]
        time.sleep(2)
        rms_high = sound_rms(sound)
        print("Volume %d: RMS %.4f; Volume %d: RMS %.4f" % (low, rms_low, high, rms_high), flush=True)
        check(state.last["mute"] == 0, "the slider: Mute reads 0")
        want = level(low) / level(high)
        check(rms_high > 0.01 and abs(rms_low / rms_high - want) < 0.25 * want,
              "the slider sets the sound's level: %.3f of the louder, for %d against %d"
              % (rms_low / max(rms_high, 1e-9), low, high))

        # The speaker mutes, and gives the volume back.
        on_bar(-10)
        state.wait("Mute 1", lambda s: s["mute"] == 1 and s["volume"] == 0)
        time.sleep(2)
        rms_mute = sound_rms(sound)
        check(rms_mute < 0.001, "the speaker mutes: Mute reads 1, no sound (RMS %.5f)" % rms_mute)
        on_bar(-10)
        state.wait("Mute 0", lambda s: s["mute"] == 0 and s["volume"] == high)
        time.sleep(2)
        rms_back = sound_rms(sound)
        check(abs(rms_back - rms_high) < 0.15 * rms_high,
              "the speaker again: Volume %d and the sound as before (RMS %.4f)" % (high, rms_back))

        # The full-screen button: full screen with the tip, Esc leaves.
        on_bar(17)
        full_screen(True)
        with_tip = display.screenshot()
        check(state.wait("FullScreen 1", lambda s: s["full"] == 1)["full"] == 1,
              "the full-screen button enters full screen")

        def band():
            # The test pattern's scrolling gradient band (4:3 at 1280x960).
            shot = display.screenshot()
            return [shot.pixel(x, 32 + 800) for x in range(0, 1280, 16)]
        first = band()
        check(bool(display.wait_for("the pictures to move", lambda: sum(
            1 for a, b in zip(first, band()) if not near(a, b, 20)) > len(first) // 4 or None, timeout=30)),
            "full-screen pictures keep coming")
        time.sleep(6)
        without = display.screenshot()
        # The tip's grey box in the middle of the screen darkens the bars
        # under it (the counter and the moving band lie beside it).
        xs = range(480, 760, 4)
        differ = sum(1 for x in xs if not near(with_tip.pixel(x, 512), without.pixel(x, 512), 40))
        check(differ > len(xs) * 0.6, "the tip shows in full screen and is gone after 6 s (%d of %d points)"
              % (differ, len(xs)))
        display.run("xdotool", "search", "--name", "QEB Player full screen", "windowactivate", "--sync")
        display.run("xdotool", "key", "Escape")
        check(bool(full_screen(False)) and state.wait("FullScreen 0", lambda s: s["full"] == 0)["full"] == 0,
              "Esc leaves full screen")

        double_click_toggles(wx + 300, wy + 150, "over the playing pictures")

        # Width and Height: the view takes 400x200 at the element's
        # top-left, the pictures letterboxed in it (4:3: x 66 to 333).
        server.release("size")
        check(server.report("size", 60) == [400, 200], "Width = 400, Height = 200: the page reads 400 and 200")
        move(*away)

        def in_400x200():
            shot = display.screenshot()
            inside = [shot.pixel(wx + x, wy + y) for x in range(90, 320, 20) for y in range(10, 200, 20)]
            bars = [shot.pixel(wx + x, wy + y) for x in (10, 55, 345, 390) for y in (50, 150)]
            below = [shot.pixel(wx + x, wy + y) for x in range(20, 640, 40) for y in (230, 300, 350)]
            right = [shot.pixel(wx + x, wy + y) for x in range(420, 640, 40) for y in (50, 150)]
            coloured = sum(1 for p in inside if not near(p, BLACK, 30))
            return (bar_shown(shot, 200) == "hidden" and coloured > len(inside) * 0.6
                    and all(near(b, BLACK) for b in bars)
                    and all(min(p) > 200 for p in below + right)) or None
        # Outside 400x200 the element shows light (the page, or the element's
        # own background), never the video box or its pictures.
        check(bool(display.wait_for("pictures in 400x200", in_400x200, timeout=30)),
              "the pictures are letterboxed in 400x200; the rest of the element holds no video")
        display.save(os.path.join(work, "400x200.png"))

        # The bar of the smaller view, and its stop button.
        on_bar(58, 400, 200)
        stopped = display.wait_for("black after the stop button", lambda: all(near(
            display.screenshot().pixel(wx + x, wy + 100), BLACK) for x in range(20, 380, 20)) or None)
        time.sleep(3)
        check(bool(stopped) and all(near(display.screenshot().pixel(wx + x, wy + 100), BLACK)
                                    for x in range(20, 380, 20)), "the stop button stops the pictures")
        move(*away)
        check(bool(wait_bar("hidden", 200)), "after the stop button: the bar goes with the pointer")
        move(wx + 200, wy + 60)
        check(bool(wait_bar("shown", 200)), "after the stop button: the pointer brings the bar up again")
        double_click_toggles(wx + 200, wy + 60, "after the stop button")
    finally:
        road.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-pointer-e2e-", test))
