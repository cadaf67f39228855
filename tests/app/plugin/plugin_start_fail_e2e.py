#!/usr/bin/env python3
"""The plug-in's start-up when it fails, and the single-player guard's
alert, in qeb-host (fake service, local swarm, own namespaces):

- the hub's start-up fails (the locator names no "Stream Channel" and
  [service] stream_host is empty): the "Warn" alert comes; the channel
  manager's refresh thread runs (seen in the host's thread stacks) until
  the page removes the element, after which no hub or stream thread is left;
- no port for the local ad server is free (8888 to 8897 are taken): the
  "Warn" alert carries a text;
- another player attaches to the single-player segment: the alert comes
  within about two seconds (checks once a second, two checks).

usage: plugin_start_fail_e2e.py BUILD_DIR"""
import ctypes
import json
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import plugin_e2e  # noqa: E402
import xsession  # noqa: E402
from plugin_play_e2e import alerts, close_alert  # noqa: E402

PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
<script>
window.addEventListener('load', async function () {
  const name = location.hash.slice(1);
  await step(name + '-create');
  const e = document.createElement('embed');
  e.type = 'application/x-qebplayer';
  e.style = 'position: absolute; left: 0; top: 0; width: 640px; height: 360px';
  document.body.appendChild(e);
  await new Promise(function (done) { setTimeout(done, 0); });
  report(name + '-created', 1);
  await step(name + '-remove');
  e.remove();
  report(name + '-removed', 1);
});
</script>
"""

GUARD_KEY = 0x10fbfcf0
# Code of the hub's threads and of the stream bridge's: none may be left
# once the element has gone.
SERVICE_FRAMES = ("CChannelGroupMgr", "CFileManager", "CStreamBuffer", "time_thread", "get_time_thread")


def thread_stacks(host):
    r = subprocess.run(["gdb", "-p", str(host.proc.pid), "-batch", "-ex", "thread apply all bt 40"],
                       capture_output=True, text=True, timeout=180)
    return r.stdout


def service_threads(host):
    stacks = thread_stacks(host)
    return sorted({f for f in SERVICE_FRAMES if f in stacks})


def set_scenario(road, change):
    """The fake service's scenario, changed by `change(dict)`."""
    body = json.loads(plugin_e2e.scenario(int(road.fake.ports["HTTP"]), road.channels, road.dynamic,
                                          '[{"ip": "127.0.0.1", "port": %d, "id": 1}]' % road.swarm.broker_port))
    change(body)
    road.fake.set_scenario(body)


def alert_has_text(display, wid):
    """Dark pixels (text) in the upper half of the alert's own area, above
    its button row."""
    info = display.run("xwininfo", "-id", wid).stdout
    vals = {}
    for line in info.splitlines():
        k, _, v = line.strip().partition(":")
        if k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            vals[k] = int(v)
    x0, y0 = vals["Absolute upper-left X"], vals["Absolute upper-left Y"]
    w, h = vals["Width"], vals["Height"]
    shot = display.screenshot()
    dark = sum(1 for x in range(x0 + 4, x0 + w - 4, 2) for y in range(y0 + 4, y0 + h // 2, 2)
               if max(shot.pixel(x, y)) < 110)
    print("alert %s: %dx%d, %d dark pixels in its upper half" % (wid, w, h, dark), flush=True)
    return dark > 20


def test(build, display, work, check):
    server = xsession.PageServer({"/page.html": PAGE})
    road = play_road.Road(build, work, display)
    try:
        road.prepare(server.url("/page.html"))

        # 1. The hub fails; the element goes: every hub and stream thread ends.
        def without_stream_channel(s):
            s["locator"]["services"] = [x for x in s["locator"]["services"] if x["name"] != "Stream Channel"]
        set_scenario(road, without_stream_channel)
        play_road.edit_settings(road.settings, {"stream_host": ""})
        host = play_road.launch_host(road, server.url("/page.html#fail"))
        display.wait_for("window", lambda: display.window("QEB Player"), timeout=60)
        server.release("fail-create")
        server.report("fail-created", 60)
        found = display.wait_for("the start-up's alert", lambda: alerts(display), timeout=120)
        check(len(found) == 1, "a failed start-up raises one alert: %r" % found)
        close_alert(display, found[0][0])
        running = service_threads(host)
        print("service threads after the failed start-up: %r" % running, flush=True)
        check("CChannelGroupMgr" in running, "the channel manager's thread runs after the failed start-up")
        server.release("fail-remove")
        server.report("fail-removed", 60)
        end = time.monotonic() + 60
        left = service_threads(host)
        while left and time.monotonic() < end:
            time.sleep(2)
            left = service_threads(host)
        check(not left, "removing the element ends every hub and stream thread (left: %r)" % left)
        host.stop()

        # 2. Another player takes the single-player segment.
        set_scenario(road, lambda s: None)
        play_road.edit_settings(road.settings, {"stream_host": "127.0.0.8"})
        served = play_road.lists_served(road.fake)
        host = play_road.launch_host(road, server.url("/page.html#guard"))
        display.wait_for("window", lambda: display.window("QEB Player"), timeout=60)
        server.release("guard-create")
        server.report("guard-created", 60)
        display.wait_for("the hub up", lambda: play_road.lists_served(road.fake) > served or None, timeout=120)
        time.sleep(3)
        check(not alerts(display), "no alert before another player comes")
        libc = ctypes.CDLL(None, use_errno=True)
        libc.shmat.restype = ctypes.c_void_p
        shmid = libc.shmget(ctypes.c_int(GUARD_KEY), ctypes.c_size_t(4), ctypes.c_int(0o1000 | 0o666))
        addr = libc.shmat(ctypes.c_int(shmid), None, ctypes.c_int(0))
        t0 = time.monotonic()
        display.wait_for("the guard's alert", lambda: alerts(display), timeout=30)
        took = time.monotonic() - t0
        print("the guard's alert came %.2f s after another player attached" % took, flush=True)
        check(took < 3.0, "the guard's alert comes within about 2 s (%.2f s)" % took)
        libc.shmdt(ctypes.c_void_p(addr))
        host.stop()

        # 3. No port for the ad server.
        taken = []
        for port in range(8888, 8898):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))
            s.listen(1)
            taken.append(s)
        host = play_road.launch_host(road, server.url("/page.html#noport"))
        display.wait_for("window", lambda: display.window("QEB Player"), timeout=60)
        server.release("noport-create")
        server.report("noport-created", 60)
        found = display.wait_for("the no-port alert", lambda: alerts(display), timeout=120)
        display.save(os.path.join(work, "noport_alert.png"))
        check(len(found) == 1 and alert_has_text(display, found[0][0]), "the no-port alert says something")
        for s in taken:
            s.close()
    finally:
        road.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-start-fail-e2e-", test))
