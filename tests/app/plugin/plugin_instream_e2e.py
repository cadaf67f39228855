#!/usr/bin/env python3
"""An in-stream ad break: qeb-host with libQEBPlugin.so, the fake service,
a local swarm whose source streams an ASF file that carries an in-band ad
command, and the hub's own local ad server over a store that holds one
in-stream ad (rows put in with the sqlite3 program), in one network
namespace. The page's Play shows the channel's pictures; when the video
reaches the break the ad page fills the element (orange, then violet once
the view has told it "playAd"), then the channel's pictures come back. The
ad server counts the play in the store and the fake tracking deciphers the
play report of the in-stream ad.

usage: plugin_instream_e2e.py BUILD_DIR"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import xsession  # noqa: E402
from xsession import near  # noqa: E402

PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
<embed id="e" type="application/x-qebplayer"
       style="position: absolute; left: 0; top: 0; width: 640px; height: 360px">
<script>
window.addEventListener('load', async function () {
  const e = document.getElementById('e');
  const url = decodeURIComponent(location.hash.slice(1));
  await step('play');
  e.Play(url);
  report('played', url);
});
</script>
"""

# Bit 1 of AF: the channel carries ads chosen for it (else the ad server
# answers an in-stream request with its default ad only).
CHANNEL = '{"CH": {"FCHID": 4097, "AF": 3, "N": "Swarm", "NUM": 7}}'
# The stream: a test channel of STREAM_SECONDS (the source repeats it) with
# a break of BREAK_SECONDS announced at BREAK_AT_MS of every round.
STREAM_SECONDS = 90
BREAK_AT_MS = 40000
BREAK_SECONDS = 20
AD_FILE = 11
ORANGE = (224, 112, 0)
VIOLET = (96, 0, 192)

# The in-stream ad page (a stored template): orange until "playAd", then
# violet; the image is the ad's file, whose full delivery is what the
# server counts as a play and reports.
TEMPLATE = (
    "<html><body style=\"margin:0;height:100vh;background:#e07000\">"
    "<div>IN-STREAM AD @fid@</div>"
    "<img src=\"@src@\" width=\"1\" height=\"1\">"
    "<script>"
    "function loadAd(a) { return 0; }"
    "function playAd(p) { if (p === '100') document.body.style.background = '#6000c0'; return 0; }"
    "function setVol(v) { return 0; }"
    "</script></body></html>")


def store_rows():
    # An in-stream ad only (usage 2, no start-ad length): the start-ad
    # request before the channel finds none and the video shows at once.
    return ("insert into File_Info values (%d,3,'d',3,65536,'gif','',4,0,1);"
            "insert into AdFile_Info values (%d,0,4000000000,%d,'*',0,1,2,1,'','',0,9,0,'*',0,'*',6,0);"
            "insert into file_content values (%d,0,x'474946',3);"
            "insert into ad_Language values (%d,'*');"
            "insert into ad_Group values (%d,-1);"
            "insert into AdTemplate values (9,1,'%s');") % (
                AD_FILE, AD_FILE, BREAK_SECONDS, AD_FILE, AD_FILE, AD_FILE, TEMPLATE.replace("'", "''"))


def stream_with_break(work):
    plain = play_road.sw.make_asf(os.path.join(work, "plain.asf"), STREAM_SECONDS)
    out = os.path.join(work, "channel.asf")
    subprocess.run(["/usr/bin/python3", os.path.join(play_road.TOP, "tests", "fakes", "asf_add_commands.py"),
                    plain, out, "%d=1-%d" % (BREAK_AT_MS, BREAK_SECONDS)], check=True)
    return out


def test(build, display, work, check):
    server = xsession.PageServer({"/page.html": PAGE})
    road = play_road.Road(build, work, display, channels=CHANNEL, dynamic="[[4097, 5, 1]]")
    key = os.urandom(32).hex()
    sink = None
    try:
        settings_path = road.prepare(server.url("/page.html"), seconds=STREAM_SECONDS, asf=stream_with_break(work),
                                     extra=play_road.tracking_key_settings(key))
        swarm = road.swarm
        db = play_road.make_ad_store(build, settings_path, store_rows())
        sink = play_road.TrackingSink(work, key)
        host = road.start_host(server.url("/page.html#" + swarm.url()))
        server.release("play")
        check(server.report("played", 90) == swarm.url(), "the page called Play")
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]
        t0 = time.monotonic()

        def stamp(what):
            print("  %s after %.0f s" % (what, time.monotonic() - t0), flush=True)

        def pictures():
            return play_road.picture_in(display.screenshot(), wx, wy)

        def ad_page(colours):
            # The page fills the whole element, the letterbox bars too.
            shot = display.screenshot()
            points = [(x, y) for x in range(10, 640, 30) for y in range(30, 360, 30)]
            filled = sum(1 for x, y in points if any(near(shot.pixel(wx + x, wy + y), c, 30) for c in colours))
            return filled >= len(points) * 9 // 10 or None

        check(bool(display.wait_for("the channel's pictures", pictures, timeout=180)),
              "Play shows the channel's pictures")
        stamp("pictures")
        check(plays_of(db) == 0 and sink.reports() == [], "no ad was played or reported before the break")
        # The break comes round with the stream (at most one round away).
        check(bool(display.wait_for("the in-stream ad", lambda: ad_page((ORANGE, VIOLET)),
                                    timeout=STREAM_SECONDS + 120)),
              "the break shows the in-stream ad page in the element")
        stamp("ad page")
        check(bool(display.wait_for("the page told to play", lambda: ad_page((VIOLET,)), timeout=60)),
              "the in-stream ad page was told \"playAd\" with \"100\"")
        check(bool(display.wait_for("pictures after the break", pictures, timeout=BREAK_SECONDS + 120)),
              "after the break the channel's pictures fill the element again")
        stamp("pictures again")
        check(plays_of(db) >= 1, "the ad server counted the play in the store (%d)" % plays_of(db))
        display.wait_for("the play report", sink.reports, timeout=60)
        reports = sink.reports()
        problems = [play_road.report_problem(r, AD_FILE, 1, 2) for r in reports]
        check(len(reports) >= 1 and all(p == "" for p in problems),
              "the tracking gets the play report of the in-stream ad, deciphered with the tracking key (%s)"
              % (problems or "none"))
        if check.failures:
            print(host.log()[-4000:])
    finally:
        if sink:
            sink.close()
        road.close()
        server.close()


def plays_of(db):
    return play_road.ad_plays(db, AD_FILE)


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-instream-e2e-", test))
