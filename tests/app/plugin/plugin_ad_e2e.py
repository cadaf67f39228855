#!/usr/bin/env python3
"""A start ad before a channel: qeb-host with libQEBPlugin.so, the fake
service, a local swarm and the hub's own local ad server over a store that
holds one start ad (rows put in with the sqlite3 program), in one network
namespace. The page's Play shows the ad page in the element (green, then
magenta once the view has told the page "playAd"), in the page's own web
process, then the channel's pictures; the ad server counts the play in the
store, and the fake tracking deciphers the play report the ad server sends
it. Clicks on the ad's links: a file: link opens nothing, a javascript:
link opens nothing and does not run in the ad page, an http link reaches
the desktop's browser (a recording handler) once, and the ad stays.

usage: plugin_ad_e2e.py BUILD_DIR"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import xsession  # noqa: E402
from xsession import near  # noqa: E402

PAGE = play_road.PLAY_HASH_PAGE

CHANNEL = '{"CH": {"FCHID": 4097, "AF": 1, "N": "Swarm", "NUM": 7}}'
AD_SECONDS = 25
# A port browsers do not refuse (nothing is fetched: the handler records).
CLICKED = "http://127.0.0.1:2/clicked-ad"
GREEN = (0, 192, 0)
MAGENTA = (192, 0, 192)

# A link that, were it run in the ad page, would turn it red.
SCRIPTED = "JavaScript:document.body.style.background='#c00000';document.title='ran';void 0"

# The ad page (a stored template): green until "playAd", then magenta; a
# bar as wide as the ad's id says; three link areas in the lower half (file:, javascript:, http); the image
# is the ad's file, whose full delivery is what the server counts as a play.
TEMPLATE = (
    "<html><body style=\"margin:0;height:100vh;background:#00c000\">"
    "<div style=\"height:50vh\">START AD @fid@</div>"
    # A black bar ten pixels wide for each unit of the ad's id, as the ad
    # server fills it in: 100 pixels for ad 10.
    "<div style=\"position:absolute;left:0;top:160px;height:12px;width:@fid@0px;background:#000\"></div>"
    "<a href=\"file:///etc/hostname\" style=\"display:block;position:absolute;left:0;top:60vh;"
    "width:30vw;height:30vh;background:#0000c0\">f</a>"
    "<a href=\"" + SCRIPTED + "\" style=\"display:block;position:absolute;left:35vw;top:60vh;"
    "width:30vw;height:30vh;background:#00c0c0\">j</a>"
    "<a href=\"" + CLICKED + "\" style=\"display:block;position:absolute;left:70vw;top:60vh;"
    "width:30vw;height:30vh;background:#c0c000\">h</a>"
    "<img src=\"@src@\" width=\"1\" height=\"1\">"
    "<script>"
    "function loadAd(a) { return 0; }"
    "function playAd(p) { if (p === '100') document.body.style.background = '#c000c0'; return 0; }"
    "function setVol(v) { document.title = 'vol ' + v; return 0; }"
    "</script></body></html>")


def store_rows():
    # Ad 10, a start ad of AD_SECONDS on template 8.
    return play_road.ad_rows(10, AD_SECONDS, 1, 8, TEMPLATE, start_seconds=AD_SECONDS)


def recording_browser(work):
    """XDG folders in which a script is the desktop's handler of links."""
    data = os.path.join(work, "xdg-data")
    config = os.path.join(work, "xdg-config")
    os.makedirs(os.path.join(data, "applications"))
    os.makedirs(config)
    log = os.path.join(work, "opened.txt")
    script = os.path.join(work, "browser.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %s\n" % log)
    os.chmod(script, 0o755)
    with open(os.path.join(data, "applications", "qeb-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/file;\n" % script)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=qeb-test-browser.desktop\n"
                "x-scheme-handler/https=qeb-test-browser.desktop\n"
                "x-scheme-handler/file=qeb-test-browser.desktop\n"
                "inode/directory=qeb-test-browser.desktop\ntext/plain=qeb-test-browser.desktop\n")
    return {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config}, log


def opened(log):
    try:
        with open(log) as f:
            return f.read().splitlines()
    except OSError:
        return []


def test(build, display, work, check):
    server = xsession.PageServer({"/page.html": PAGE})
    road = play_road.AdRoad(build, work, display, CHANNEL)
    try:
        xdg, opened_log = recording_browser(work)
        wx, wy = road.start_ad_road(server, store_rows(), env=xdg)
        host, db, sink = road.host, road.db, road.sink

        def colour_at(x, y, colour):
            return near(display.screenshot().pixel(wx + x, wy + y), colour, 30)

        # The upper half of the element is the ad page's own background.
        check(bool(display.wait_for("the ad page", lambda: colour_at(320, 40, GREEN) or
                                    colour_at(320, 40, MAGENTA), timeout=120)),
              "Play shows the stored start ad in the element")
        check(bool(display.wait_for("the page told to play", lambda: colour_at(320, 40, MAGENTA), timeout=60)),
              "the ad page was told \"playAd\" with \"100\"")
        display.save(os.path.join(work, "start-ad.png"))
        shot = display.screenshot()
        bar = [shot.pixel(wx + x, wy + 165) for x in (3, 96, 104)]
        check(near(bar[0], (0, 0, 0), 30) and near(bar[1], (0, 0, 0), 30) and near(bar[2], MAGENTA, 30),
              "the page is the stored template with this ad's id filled in (a bar of 100 pixels): %r" % bar)
        check(len(host.web_processes()) == 1,
              "the ad page runs in the page's web process (%s)" % host.web_processes())

        def click(x, y):
            display.run("xdotool", "mousemove", "--sync", str(wx + x), str(wy + y))
            time.sleep(0.5)
            display.run("xdotool", "click", "1")

        # Link clicks while the ad shows: the areas lie at 60-90 % of 360 px.
        display.run("xdotool", "search", "--name", "QEB Player", "windowactivate", "--sync")
        click(96, 270)
        time.sleep(2)
        check(opened(opened_log) == [], "a file: link opens nothing (%s)" % opened(opened_log))
        click(320, 270)
        time.sleep(2)
        check(opened(opened_log) == [], "a javascript: link opens nothing (%s)" % opened(opened_log))
        check(colour_at(320, 40, MAGENTA), "a javascript: link does not run in the ad page")
        click(544, 270)
        display.wait_for("the browser", lambda: opened(opened_log), timeout=30)
        time.sleep(2)
        check(opened(opened_log) == [CLICKED], "an http link reaches the browser once (%s)" % opened(opened_log))
        check(colour_at(320, 40, MAGENTA), "the ad stays on its page after the clicks")

        def picture():
            shot = display.screenshot()
            inside = [shot.pixel(wx + x, wy + y) for x in range(100, 540, 20) for y in range(20, 340, 20)]
            bars = [shot.pixel(wx + x, wy + 180) for x in (10, 70)]
            coloured = sum(1 for p in inside if not near(p, (0, 0, 0), 30))
            ad = sum(1 for p in inside if near(p, MAGENTA, 30) or near(p, GREEN, 30))
            # The test pattern has magenta and green of its own (and moves):
            # the ad page is gone when it no longer fills the element and the
            # letterbox bars are black again.
            return (coloured > len(inside) // 2 and ad < len(inside) // 2
                    and all(near(b, (0, 0, 0)) for b in bars)) or None
        check(bool(display.wait_for("pictures after the ad", picture, timeout=AD_SECONDS + 120)),
              "after the ad's time the channel's pictures fill the element")
        plays = play_road.ad_plays(db, 10)
        check(plays >= 1, "the ad server counted the play in the store (%d)" % plays)
        display.wait_for("the play report", sink.reports, timeout=60)
        reports = sink.reports()
        problems = [play_road.report_problem(r, 10, 1, 1) for r in reports]
        check(len(reports) == 1 and problems == [""],
              "the tracking gets one play report of the start ad, deciphered with the tracking key (%s)"
              % (problems or "none"))
        if check.failures:
            print(host.log()[-4000:])
    finally:
        road.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-ad-e2e-", test))
