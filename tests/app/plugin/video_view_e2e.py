#!/usr/bin/env python3
"""The plug-in's video view under Xvfb, checked by pixel: a 720x576
picture at 16:15 letterboxed in 640x360 (x 80 to 560) and filling 640x480,
black when stopped, a picture size change mid-stream, the picture kept
when the view moves into another window, the tip.

usage: video_view_e2e.py VIDEO_VIEW_CHECK"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "host"))
import xsession  # noqa: E402
from xsession import near  # noqa: E402

BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0),
        (0, 0, 255), (64, 64, 64)]
BLACK = (0, 0, 0)


def main():
    try:
        display = xsession.Display()
    except xsession.Skip as e:
        print("skip:", e)
        return 77
    work = tempfile.TemporaryDirectory(prefix="qeb-video-view-e2e-")
    watch = xsession.sanitizer_watch.Watch(work.name)
    err_path = os.path.join(work.name, "video_view_check.err")
    err = open(err_path, "w")
    watch.log("video_view_check", err_path)
    proc = subprocess.Popen([sys.argv[1]], env=watch.env(display.env), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=err, text=True)
    check = xsession.Checks()

    def cmd(line):
        if line:
            proc.stdin.write(line + "\n")
            proc.stdin.flush()
        assert proc.stdout.readline().strip() == "ok"

    try:
        cmd("")  # the window is up
        display.wait_for("window", lambda: display.window("video check"))
        cmd("frame 720 576 16 15")

        def row(title, y, xs):
            w = display.window(title)
            shot = display.screenshot()
            return [shot.pixel(w[0] + x, w[1] + y) for x in xs]

        def letterboxed():
            got = row("video check", 180, [79, 80, 110, 170, 230, 290, 350, 410, 470, 530, 559, 560])
            want = [BLACK, BARS[0]] + BARS + [BARS[7], BLACK]
            return all(near(g, w, 12) for g, w in zip(got, want)) or None
        check(bool(display.wait_for("letterbox 80..560", letterboxed)),
              "720x576 at 16:15 in 640x360: picture from x 80 to 560")

        cmd("size 640 480")
        display.wait_for("resize", lambda: display.window("video check")[2:] == (640, 480))
        cmd("noop")

        def filled():
            got = row("video check", 240, [0, 40, 600, 639])
            return all(near(g, w, 12) for g, w in zip(got, [BARS[0], BARS[0], BARS[7], BARS[7]])) or None
        check(bool(display.wait_for("exact fit", filled)), "the same picture fills 640x480 exactly")

        cmd("stop")
        check(bool(display.wait_for("black", lambda: all(near(p, BLACK) for p in row(
            "video check", 240, [0, 320, 639])) or None)), "stopped: black")

        cmd("size 640 360")
        cmd("frame 320 240 0 1")
        check(bool(display.wait_for("size change", lambda: all(near(g, w, 12) for g, w in zip(
            row("video check", 180, [79, 81, 558, 560]), [BLACK, BARS[0], BARS[7], BLACK])) or None)),
            "a new picture size mid-stream: 4:3 pillars again")

        cmd("move")
        check(bool(display.wait_for("moved", lambda: display.window("video check 2") and all(
            near(g, w, 12) for g, w in zip(row("video check 2", 180, [79, 110, 530, 560]),
                                           [BLACK, BARS[0], BARS[7], BLACK])) or None)),
            "moved into another window: the kept picture is drawn again")

        cmd("tip")

        def tip_drawn():
            w = display.window("video check 2")
            shot = display.screenshot()
            # The grey box sits in the middle, over the bars.
            mid = shot.pixel(w[0] + 320, w[1] + 180)
            return (not near(mid, BARS[3], 12) and not near(mid, BARS[4], 12)) or None
        check(bool(display.wait_for("tip", tip_drawn)), "the tip is drawn over the picture")
        # It fades out within about four seconds.
        check(bool(display.wait_for("tip gone", lambda: all(near(g, w, 12) for g, w in zip(
            row("video check 2", 180, [300, 340]), [BARS[3], BARS[4]])) or None, timeout=15)),
            "the tip fades out")
    finally:
        proc.stdin.close()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        display.close()
        err.close()
    watch.ended("video_view_check", proc.returncode)
    xsession.session_bus.judge(check, display.bus_launches)
    watch.judge(check)
    check(proc.returncode == 0, "clean exit")
    rc = check.result()
    work.cleanup()
    return rc


if __name__ == "__main__":
    sys.exit(main())
