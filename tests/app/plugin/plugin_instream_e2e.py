#!/usr/bin/env python3
"""An in-stream ad break: qeb-host with libQEBPlugin.so, the fake service,
a local swarm whose source streams an ASF file that carries an in-band ad
command, and the hub's own local ad server over a store that holds two
in-stream ads (rows put in with the sqlite3 program), in one network
namespace. The page's Play shows the channel's pictures; when the video
reaches the break the best-paid ad page fills the element (then changes
colour once the view has told it "playAd"), then, for the rest of the
break, the next ad of the same selection, loaded meanwhile in the other ad
view, then the channel's pictures come back. The ad server counts both
plays in the store and the fake tracking deciphers both play reports.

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

PAGE = play_road.PLAY_HASH_PAGE

# Bit 1 of AF: the channel carries ads chosen for it (else the ad server
# answers an in-stream request with its default ad only).
CHANNEL = '{"CH": {"FCHID": 4097, "AF": 3, "N": "Swarm", "NUM": 7}}'
# The stream: a test channel of STREAM_SECONDS (the source repeats it) with
# a break of BREAK_SECONDS announced at BREAK_AT_MS of every round.
STREAM_SECONDS = 90
BREAK_AT_MS = 40000
BREAK_SECONDS = 30

# Two in-stream ads of half the break each; the better paid (CPM) comes
# first. Each page has its own colour until "playAd" and another after.
ADS = [
    {"fid": 11, "cpm": 20, "template": 9, "seconds": 15, "before": (224, 112, 0), "after": (96, 0, 192)},
    {"fid": 12, "cpm": 10, "template": 10, "seconds": 15, "before": (255, 128, 192), "after": (128, 64, 0)},
]


def template(ad):
    # The image is the ad's file, whose full delivery is what the server
    # counts as a play and reports.
    before = "#%02x%02x%02x" % ad["before"]
    after = "#%02x%02x%02x" % ad["after"]
    return ("<html><body style=\"margin:0;height:100vh;background:" + before + "\">"
            "<div>IN-STREAM AD @fid@</div><img src=\"@src@\" width=\"1\" height=\"1\"><script>"
            "function loadAd(a) { return 0; }"
            "function playAd(p) { if (p === '100') document.body.style.background = '" + after + "'; return 0; }"
            "function setVol(v) { return 0; }</script></body></html>")


def store_rows():
    # In-stream ads only (usage 2, no start-ad length): the start-ad request
    # before the channel finds none and the video shows at once.
    return "".join(play_road.ad_rows(ad["fid"], ad["seconds"], 2, ad["template"], template(ad), cpm=ad["cpm"])
                   for ad in ADS)


def stream_with_break(work):
    plain = play_road.sw.make_asf(os.path.join(work, "plain.asf"), STREAM_SECONDS)
    out = os.path.join(work, "channel.asf")
    subprocess.run(["/usr/bin/python3", os.path.join(play_road.TOP, "tests", "fakes", "asf_add_commands.py"),
                    plain, out, "%d=1-%d" % (BREAK_AT_MS, BREAK_SECONDS)], check=True)
    return out


def test(build, display, work, check):
    server = xsession.PageServer({"/page.html": PAGE})
    road = play_road.AdRoad(build, work, display, CHANNEL)
    try:
        wx, wy = road.start_ad_road(server, store_rows(), seconds=STREAM_SECONDS, asf=stream_with_break(work))
        host, db, sink = road.host, road.db, road.sink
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
        first, second = ADS
        if any(play_road.ad_plays(db, ad["fid"]) for ad in ADS) or sink.reports():
            # Either an ad went out before the break, or the join came just
            # as the break began (its first page loads before it shows).
            try:
                begun = display.wait_for("the break that has begun",
                                         lambda: ad_page((first["before"], first["after"])), timeout=10)
            except AssertionError:
                begun = None
            print("  plays counted as the pictures came; the break %s" % ("had begun" if begun else "had not"),
                  flush=True)
            check(bool(begun), "no ad was played or reported before the break")
        else:
            check(True, "no ad was played or reported before the break")
        # The break comes round with the stream (at most one round away).
        check(bool(display.wait_for("the first in-stream ad", lambda: ad_page((first["before"], first["after"])),
                                    timeout=STREAM_SECONDS + 120)),
              "the break shows the better-paid in-stream ad page in the element")
        stamp("first ad page")
        display.save(os.path.join(work, "in-stream-ad.png"))
        check(bool(display.wait_for("the first page told to play", lambda: ad_page((first["after"],)),
                                    timeout=60)),
              "the first ad page was told \"playAd\" with \"100\"")
        check(bool(display.wait_for("the second in-stream ad", lambda: ad_page((second["after"],)),
                                    timeout=second["seconds"] + 60)),
              "then the next ad of the selection fills the element and is told \"playAd\"")
        stamp("second ad page")
        check(bool(display.wait_for("pictures after the break", pictures, timeout=BREAK_SECONDS + 120)),
              "after the break the channel's pictures fill the element again")
        stamp("pictures again")
        for ad in ADS:
            plays = play_road.ad_plays(db, ad["fid"])
            check(plays >= 1, "the ad server counted the play of ad %d in the store (%d)" % (ad["fid"], plays))
        display.wait_for("both play reports", lambda: len(sink.reports()) >= 2 or None, timeout=60)
        for ad in ADS:
            mine = [r for r in sink.reports() if r.get("ad") == str(ad["fid"])]
            problems = [play_road.report_problem(r, ad["fid"], 1, 2) for r in mine]
            check(len(mine) >= 1 and all(p == "" for p in problems),
                  "the tracking gets the play report of in-stream ad %d, deciphered with the tracking key (%s)"
                  % (ad["fid"], problems or "none"))
        if check.failures:
            print(host.log()[-4000:])
    finally:
        road.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-instream-e2e-", test))
