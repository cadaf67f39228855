#!/usr/bin/env python3
"""A page plays a channel: qeb-host with libQEBPlugin.so, the fake service
(locator and a channel list holding the swarm's channel) and a local swarm
(time, NAT-assist, broker and source fakes) in one network namespace.

A stream whose broker is not there shows the status line until Stop, which
makes it read "Stopped". Channels chosen by number ("qeb://<number>"): an
unavailable one and an off-air one each raise their alert once (the same
id again does nothing); the playable one shows the status line, then the
test pictures inside the element's rectangle (ffmpeg's decode of the
stream, letterboxed 4:3 in 16:9) from the URL the channel manager makes of
the stream service and the channel's stream ids; the same id again
changes nothing; full screen shows them on the whole monitor until Esc;
Stop turns it black. Then the channel's "qebp://" string plays the same
pictures.

usage: plugin_play_e2e.py BUILD_DIR"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import plugin_e2e  # noqa: E402
import xsession  # noqa: E402
from xsession import near  # noqa: E402

PAGE = play_road.page_with_player("""
  const url = decodeURIComponent(location.hash.slice(1));
  await step('dead');
  e.Play(url.replace(/127\.0\.0\.1:\d+/, '127.0.0.1:1'));
  report('dead', 1);
  await step('dead-stop');
  e.Stop();
  report('dead-stopped', 1);
  await step('gone');
  e.Play('qeb://9');
  report('gone', 1);
  await step('offair');
  e.Play('qeb://8');
  e.Play('qeb://8');
  report('offair', 1);
  await step('play');
  e.Play('qeb://7');
  report('played', 1);
  await step('again');
  e.Play('qeb://7');
  report('again', 1);
  await step('full');
  e.FullScreen = 1;
  report('full', e.FullScreen);
  await step('full-left');
  report('full-left', e.FullScreen);
  await step('stop');
  e.Stop();
  report('stopped', 1);
  await step('direct');
  e.Play(url);
  report('direct', url);
""")

def alerts(display):
    """Visible alert dialogs: (window id, width) each."""
    out = display.run("xdotool", "search", "--onlyvisible", "--name", "^(Warn|Error)$").stdout.split()
    found = []
    for wid in out:
        info = display.run("xwininfo", "-id", wid).stdout
        for line in info.splitlines():
            if line.strip().startswith("Width:"):
                found.append((wid, int(line.split(":")[1])))
    return found


def close_alert(display, wid):
    # Its one button, OK, has the focus.
    display.run("xdotool", "windowactivate", "--sync", wid)
    display.run("xdotool", "key", "Return")


def test(build, display, work, check):
    server = xsession.PageServer({"/page.html": PAGE})
    road = play_road.Road(build, work, display)
    try:
        road.start(server.url("/page.html"), lambda swarm: server.url("/page.html#" + swarm.url()))
        swarm = road.swarm
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]

        def status_text(shot):
            """Width of the status line's text (the label over the bar,
            centred; dim grey on the black box), or None."""
            cols = [x for x in range(120, 520)
                    if any(max(shot.pixel(wx + x, wy + y)) > 25 for y in range(140, 171))]
            return max(cols) - min(cols) + 1 if cols else None

        # A stream whose broker is not there: the status line tells of the
        # connection until the page stops it, then reads "Stopped" (the
        # shortest of the three texts).
        server.release("dead")
        server.report("dead", 60)
        connecting = display.wait_for("the status line", lambda: status_text(display.screenshot()), timeout=60)
        server.release("dead-stop")
        server.report("dead-stopped", 60)
        stopped = display.wait_for("\"Stopped\"", lambda: (lambda w: w and w < connecting * 0.8 and w)(
            status_text(display.screenshot())), timeout=30)
        print("status text widths: connecting %d, stopped %d" % (connecting, stopped), flush=True)
        check(bool(stopped), "Stop while connecting: the status line reads \"Stopped\"")
        check(all(near(display.screenshot().pixel(wx + x, wy + 300), (0, 0, 0)) for x in (100, 320, 540)),
              "Stop while connecting: the video box stays black")

        # Channels that cannot play: one alert each, none for a repeat.
        server.release("gone")
        server.report("gone", 60)
        gone = display.wait_for("the unavailable channel's alert", lambda: alerts(display), timeout=60)
        check(len(gone) == 1, "an unavailable channel raises one alert: %r" % gone)
        close_alert(display, gone[0][0])
        display.wait_for("the alert closed", lambda: not alerts(display))
        server.release("offair")
        server.report("offair", 60)
        off = display.wait_for("the off-air alert", lambda: alerts(display), timeout=60)
        time.sleep(2)
        off = alerts(display)
        check(len(off) == 1, "an off-air channel played twice raises one alert: %r" % off)
        # The two texts differ in length ("This channel is off-air" is the
        # shorter), and so do the dialogs sized to them.
        check(len(off) == 1 and off[0][1] < gone[0][1],
              "the off-air alert is not the unavailable one: %r vs %r" % (off, gone))
        for wid, _ in off:
            close_alert(display, wid)
        display.wait_for("the alert closed", lambda: not alerts(display))

        def picture(shot=None):
            return play_road.picture_in(shot or display.screenshot(), wx, wy)

        server.release("play")
        server.report("played", 90)
        texts = []

        def watch():
            shot = display.screenshot()
            if picture(shot):
                return True
            width = status_text(shot)
            if width and (not texts or texts[-1] != width):
                texts.append(width)
            return None
        check(bool(display.wait_for("pictures in the element", watch, timeout=120)),
              "qeb://7: the channel's pictures fill the element's rectangle, letterboxed")
        # The picture is ffmpeg's decode of the same stream, scaled to the
        # 480x360 that 4:3 takes in the element and put 80 pixels in.
        display.save(os.path.join(work, "playing.png"))
        points = play_road.reference_points(road.asf)
        check(play_road.shown_like_ffmpeg(display, wx + 80, wy, points) >= 0.99,
              "the pictures are ffmpeg's decode of the stream, letterboxed at x 80 to 560")
        # Its right edge to the pixel: the test pattern's last bar is white
        # down to the gradient band.
        shot = display.screenshot()
        edge = [shot.pixel(wx + x, wy + 100) for x in (557, 558, 561, 562)]
        check(all(near(p, (255, 255, 255), 40) for p in edge[:2]) and all(near(p, (0, 0, 0)) for p in edge[2:]),
              "the picture ends at x 560: %r" % edge)
        # "Connecting ..." is some 90 pixels wide, the buffering text
        # "Connecting Ostrilon ..." some 150. The first lasts until the
        # first buffer report, which a screenshot may miss on a loaded
        # machine; the buffering text lasts until the player opens.
        kinds = ["connecting" if w < 120 else "buffering" for w in texts]
        print("status texts seen (width): %r" % list(zip(kinds, texts)), flush=True)
        check("buffering" in kinds, "the status line shows the buffering text before the pictures")
        check("connecting" not in kinds[kinds.index("buffering"):] if "buffering" in kinds else True,
              "\"Connecting ...\" comes before the buffering text, never after")
        server.release("again")
        server.report("again")
        # A restart would reconnect (status line over a hidden, black video).
        time.sleep(2)
        check(bool(picture()), "the same channel again changes nothing: pictures go on")

        # Full screen while it plays: the 4:3 pictures fill the monitor's
        # width (1280x960, bars of 32 above and below) and keep coming; Esc
        # brings them back into the element.
        def while_full():
            full_points = play_road.reference_points(road.asf, size=(1280, 960), step=10, margin=8)
            check(play_road.shown_like_ffmpeg(display, 0, 32, full_points) >= 0.99,
                  "full screen shows the stream's pictures at 1280x960, letterboxed")

            def band():
                # The scrolling gradient band of the test pattern.
                shot = display.screenshot()
                return [shot.pixel(x, 32 + 800) for x in range(0, 1280, 16)]
            first = band()
            moved = display.wait_for("the pictures to move", lambda: sum(
                1 for a, b in zip(first, band()) if not near(a, b, 20)) > len(first) // 4 or None, timeout=30)
            check(bool(moved), "full-screen pictures keep coming")
        plugin_e2e.full_screen_and_back(display, server, check, "full-left", "full-left", while_full)
        check(bool(display.wait_for("pictures back in the element", picture, timeout=30)),
              "after Esc the pictures are back in the element's rectangle")
        server.release("stop")
        server.report("stopped")

        def black():
            shot = display.screenshot()
            return all(near(shot.pixel(wx + x, wy + y), (0, 0, 0))
                       for x in (100, 320, 540) for y in (60, 180, 300)) or None
        check(bool(display.wait_for("black after Stop", black)), "Stop: black")
        server.release("direct")
        check(server.report("direct", 60) == swarm.url(), "the page played the qebp:// string")
        check(bool(display.wait_for("pictures again", picture, timeout=120)),
              "the channel's qebp:// string plays the same pictures")
    finally:
        road.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-play-e2e-", test))
