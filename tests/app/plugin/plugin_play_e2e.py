#!/usr/bin/env python3
"""A page plays a channel: qeb-host with libQEBPlugin.so, the fake service
(locator and a channel list holding the swarm's channel) and a local swarm
(time, NAT-assist, broker and source fakes) in one network namespace.

Channels chosen by number ("qeb://<number>"): an unavailable one and an
off-air one each raise their alert once (the same id again does nothing);
the playable one shows the status line, then the test pictures inside the
element's rectangle (letterboxed 4:3 in 16:9) from the URL the channel
manager makes of the stream service and the channel's stream ids; the same
id again changes nothing, and Stop turns it black. Then the channel's
"qebp://" string plays the same pictures.

usage: plugin_play_e2e.py BUILD_DIR"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "host"))
sys.path.insert(0, os.path.join(TOP, "tools", "swarm"))
sys.path.insert(0, HERE)
import xsession  # noqa: E402
from xsession import near  # noqa: E402
import swarm as sw  # noqa: E402
import plugin_e2e  # noqa: E402

PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
<embed id="e" type="application/x-qebplayer"
       style="position: absolute; left: 0; top: 0; width: 640px; height: 360px">
<script>
window.addEventListener('load', async function () {
  const e = document.getElementById('e');
  const url = decodeURIComponent(location.hash.slice(1));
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
  await step('stop');
  e.Stop();
  report('stopped', 1);
  await step('direct');
  e.Play(url);
  report('direct', url);
});
</script>
"""

# The swarm's channel is id 1 with stream ids 1.1.0.1 (FCHID 1 << 12 |
# 1 << 8 | 1), allowed to play; channel 2 is off the air, channel 3 not
# viewable here.
CHANNELS = ('{"CH": {"FCHID": 4353, "AF": 1, "N": "Swarm", "NUM": 7}}, '
            '{"CH": {"FCHID": 8193, "AF": 1, "N": "Off", "NUM": 8, "OAP": 1}}, '
            '{"CH": {"FCHID": 12289, "AF": 1, "N": "Gone", "NUM": 9, "VP": 0}}')
DYNAMIC = "[[4353, 5, 1], [8193, 5, 1], [12289, 5, 1]]"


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


class Road:
    """The fake service with the channels above, a local swarm playing
    channel 7 and qeb-host on a page, all on loopback."""

    def __init__(self, build, work, display):
        self.build, self.work, self.display = build, work, display
        os.makedirs(os.path.join(work, "swarm"))
        os.makedirs(os.path.join(work, "host"))
        self.swarm = sw.Swarm(build, os.path.join(work, "swarm"))
        self.fake = None
        self.host = None

    def start(self, start_page, url_of):
        """Starts everything; qeb-host loads url_of(swarm)."""
        work = self.work
        self.swarm.start_services()
        asf = sw.make_asf(os.path.join(work, "channel.asf"), 60)
        self.swarm.start_source(asf, 60)
        # The service's peer-server list names the swarm's broker: the
        # prefix of the play URL of a channel chosen by number.
        self.fake = fake = plugin_e2e.ServiceFake(
            work, channels=CHANNELS, dynamic=DYNAMIC,
            peers='[{"ip": "127.0.0.1", "port": %d, "id": 1}]' % self.swarm.broker_port)
        with open(self.swarm.settings) as f:
            swarm_ini = f.read()
        settings_path = os.path.join(work, "host.ini")
        nowhere = "127.0.0.1:1"
        service = {"locator_host": fake.host_port(), "channel_host": nowhere, "user_host": nowhere,
                   "subscribe_host": nowhere, "peer_host": nowhere, "time_host": nowhere,
                   "stun_host": nowhere, "upgrade_host": nowhere, "message_host": nowhere,
                   "pages_host": nowhere, "adtrack_host": "127.0.0.7", "stream_host": "127.0.0.8",
                   "guide_host": nowhere}
        with open(settings_path, "w") as f:
            os.makedirs(os.path.join(work, "resources"))
            # No defcfg.xml: the locator is the fake's ([service] locator_host).
            f.write(swarm_ini.replace("[paths]\n", "[paths]\nresource_folder = %s/resources\n" % work))
            f.write("\n[host]\nstart_page = %s\n" % start_page)
            f.write("[service]\n" + "".join("%s = %s\n" % kv for kv in service.items()))
        url = url_of(self.swarm)
        self.host = xsession.Host(self.display, os.path.join(self.build, "src", "host", "qeb-host"), url, {},
                                  env={"SDL_AUDIODRIVER": "dummy", "QEB_SETTINGS": settings_path},
                                  workdir=os.path.join(work, "host"))

        # Play once the hub has the channel list (a channel it does not know
        # yet is remembered as chosen and not played).
        def list_served():
            try:
                with open(os.path.join(fake.dir, "log.jsonl")) as f:
                    return "/list/all" in f.read() or None
            except OSError:
                return None
        self.display.wait_for("channel list served", list_served, timeout=90)
        time.sleep(2)

    def close(self):
        if self.host:
            self.host.stop()
        if self.fake:
            self.fake.close()
        self.swarm.close()


def picture_in(shot, wx, wy):
    """The test pictures (320x240 testsrc, 4:3) letterboxed in a 640x360
    element at wx, wy: coloured from x 80 to 560, black bars beside."""
    inside = [shot.pixel(wx + x, wy + y) for x in range(100, 540, 20) for y in range(20, 340, 20)]
    bars = [shot.pixel(wx + x, wy + 180) for x in (10, 70)]
    coloured = sum(1 for p in inside if not near(p, (0, 0, 0), 30))
    return (coloured > len(inside) // 2 and all(near(b, (0, 0, 0)) for b in bars)) or None


def main():
    rc = plugin_e2e.enter_namespace()
    if rc is not None:
        return rc
    build = sys.argv[1]
    try:
        plugin_e2e.setup_links()
        display = xsession.Display()
    except xsession.Skip as e:
        print("skip:", e)
        return 77
    work = tempfile.mkdtemp(prefix="qeb-play-e2e-")
    failures = []

    def check(cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            failures.append(what)

    server = xsession.PageServer({"/page.html": PAGE})
    road = Road(build, work, display)
    try:
        road.start(server.url("/page.html"), lambda swarm: server.url("/page.html#" + swarm.url()))
        swarm = road.swarm
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]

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

        def status_text(shot):
            """Width of the status line's text (the label over the bar,
            centred; dim grey on the black box), or None."""
            cols = [x for x in range(120, 520)
                    if any(max(shot.pixel(wx + x, wy + y)) > 25 for y in range(140, 171))]
            return max(cols) - min(cols) + 1 if cols else None

        def picture(shot=None):
            return picture_in(shot or display.screenshot(), wx, wy)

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
        display.close()
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
