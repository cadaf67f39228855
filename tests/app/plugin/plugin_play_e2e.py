#!/usr/bin/env python3
"""A page plays a channel: qeb-host with libQEBPlugin.so, the fake service
(locator and a channel list holding the swarm's channel) and a local swarm
(time, NAT-assist, broker and source fakes) in one network namespace. The
page's Play of the channel's "qebp://" string shows "Connecting ...", then
the test pictures inside the element's rectangle (letterboxed 4:3 in
16:9), the same id again changes nothing, and Stop turns it black.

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
  await step('play');
  e.Play(url);
  report('played', url);
  await step('again');
  e.Play(url);
  report('again', 1);
  await step('stop');
  e.Stop();
  report('stopped', 1);
});
</script>
"""

# The swarm's channel: id 1 (FCHID 1 << 12 | AF 1), allowed to play.
CHANNEL = '{"CH": {"FCHID": 4097, "AF": 1, "N": "Swarm", "NUM": 7}}'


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

    os.makedirs(os.path.join(work, "swarm"))
    os.makedirs(os.path.join(work, "host"))
    swarm = sw.Swarm(build, os.path.join(work, "swarm"))
    server = xsession.PageServer({"/page.html": PAGE})
    fake = None
    host = None
    try:
        swarm.start_services()
        asf = sw.make_asf(os.path.join(work, "channel.asf"), 60)
        swarm.start_source(asf, 60)
        fake = plugin_e2e.ServiceFake(work, channels=CHANNEL, dynamic="[[4097, 5, 1]]")
        with open(swarm.settings) as f:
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
            f.write("\n[host]\nstart_page = %s\n" % server.url("/page.html"))
            f.write("[service]\n" + "".join("%s = %s\n" % kv for kv in service.items()))
        host = xsession.Host(display, os.path.join(build, "src", "host", "qeb-host"),
                             server.url("/page.html#" + swarm.url()), {},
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
        display.wait_for("channel list served", list_served, timeout=90)
        time.sleep(2)
        server.release("play")
        check(server.report("played", 90) == swarm.url(), "the page called Play")
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]

        def picture():
            shot = display.screenshot()
            # 320x240 testsrc at 4:3 in 640x360: the picture spans x 80..560.
            inside = [shot.pixel(wx + x, wy + y) for x in range(100, 540, 20) for y in range(20, 340, 20)]
            bars = [shot.pixel(wx + x, wy + 180) for x in (10, 70)]
            coloured = sum(1 for p in inside if not near(p, (0, 0, 0), 30))
            return (coloured > len(inside) // 2 and all(near(b, (0, 0, 0)) for b in bars)) or None
        check(bool(display.wait_for("pictures in the element", picture, timeout=120)),
              "the channel's pictures fill the element's rectangle, letterboxed")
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
    finally:
        if host:
            host.stop()
        if fake:
            fake.close()
        swarm.close()
        server.close()
        display.close()
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
