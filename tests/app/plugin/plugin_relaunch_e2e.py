#!/usr/bin/env python3
"""A channel whose source switches to a new stream (a new stream header)
while a page plays it: the engine asks for the player again and the view
relaunches it. qeb-host with libQEBPlugin.so, the fake service and a
local swarm, as in plugin_play_e2e; sound through SDL's disk driver.

Before the switch the 4:3 test pictures show letterboxed in the 640x360
element; after it the new 16:9 stream's pictures fill the element, the
old player was closed without a stop (the relaunch) and the sound goes on
at the page's volume.

usage: plugin_relaunch_e2e.py BUILD_DIR"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import xsession  # noqa: E402
import swarm as sw  # noqa: E402
from plugin_paths_e2e import peak  # noqa: E402

SWITCH_AT = 75  # s after the source starts

PAGE = play_road.page_with_player("""
  await step('play');
  e.Volume = 80;
  e.Play('qeb://7');
  report('played', e.Volume);
""")


def test(build, display, work, check):
    server = xsession.PageServer({"/page.html": PAGE})
    road = play_road.Road(build, work, display)
    sound = os.path.join(work, "sound.raw")
    try:
        second = sw.make_asf(os.path.join(work, "second.asf"), 120, size="320x180", freq=880)
        road.prepare_switching(server.url("/page.html"), second, SWITCH_AT)
        t_source = time.monotonic()
        road.start_host(server.url("/page.html"), env={"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": sound})
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]
        server.release("play")
        check(server.report("played", 60) == 80, "the page set Volume 80")
        check(bool(display.wait_for("the first channel's pictures",
                                    lambda: play_road.picture_in(display.screenshot(), wx, wy), timeout=120)),
              "before the switch: the 4:3 pictures, letterboxed")
        before = time.monotonic() - t_source
        check(before < SWITCH_AT - 5, "the pictures came before the source's switch (%.0f s)" % before)
        closed = road.host.log().count("Player closed")
        display.wait_for("the relaunch", lambda: road.host.log().count("Player closed") > closed or None,
                         timeout=SWITCH_AT + 120 - before)
        print("relaunched %.0f s after the source started" % (time.monotonic() - t_source), flush=True)
        # ffmpeg's decode of the new stream, scaled to the whole element.
        points = play_road.reference_points(second, size=(640, 360))
        check(play_road.shown_like_ffmpeg(display, wx, wy, points, timeout=60) >= 0.99,
              "after the relaunch: the new stream's 16:9 pictures fill the element")
        display.save(os.path.join(work, "relaunched.png"))
        # Full scale 80 % of the tone's 1/8: some 3300; anything near
        # silence would be a player left muted.
        loud = display.wait_for("sound after the relaunch", lambda: (lambda p: p and p > 1500 and p)(peak(sound)),
                                timeout=30)
        size = os.path.getsize(sound)
        time.sleep(1)
        check(bool(loud) and os.path.getsize(sound) > size,
              "after the relaunch the sound goes on at the page's volume (peak %s)" % loud)
        check("Player closed" in road.host.log() and road.host.proc.poll() is None,
              "the host goes on playing")
    finally:
        road.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-relaunch-e2e-", test))
