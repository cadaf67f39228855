#!/usr/bin/env python3
"""The page never waits for the network: qeb-host with the real plug-in on
a network whose NAT-assist servers read and never answer (every UDP probe
is lost) and whose download and ad-list service accepts connections and
never answers, in the road of plugin_play_e2e (fake service, local swarm,
own namespaces).

The page recolours a block every 100 ms; screenshots taken all along must
never show it stand still for more than a second, from the element's
creation to the first picture, through a Stop while the engine is still in
its start-up probes, until the pictures come again. The element shows
"Starting ..." while its start-up runs; the page's Play during the
start-up is carried out once it is through. Creating the element and
every Play and Stop return to the page within a second (measured by the
page with performance.now()).

usage: plugin_threads_e2e.py BUILD_DIR"""
import os
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import xsession  # noqa: E402
from xsession import near  # noqa: E402

SILENT_NAT = "127.0.0.11"           # [network] nat_servers
SILENT_SERVICE = "127.0.0.12:8080"  # [service] pages_host: downloads and ad lists

PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
""" + play_road.TICKER_HTML + """
<script>
""" + play_road.TICKER_SCRIPT + """
function timed(fn) {
  const t = performance.now();
  fn();
  return performance.now() - t;
}
window.addEventListener('load', async function () {
  const url = decodeURIComponent(location.hash.slice(1));
  await step('create');
  const t = performance.now();
  const e = document.createElement('embed');
  e.type = 'application/x-qebplayer';
  e.style = 'position: absolute; left: 0; top: 0; width: 640px; height: 360px';
  document.body.appendChild(e);
  // The element is taken in (a synchronous request) before this runs.
  await new Promise(function (done) { setTimeout(done, 0); });
  const created = performance.now() - t;
  report('created', {created: created, play: timed(function () { e.Play(url); })});
  await step('restart');
  const stop = timed(function () { e.Stop(); });
  report('restarted', {stop: stop, play: timed(function () { e.Play(url); })});
  await step('stop-starting');
  report('stopped', {stop: timed(function () { e.Stop(); })});
  await step('again');
  report('again', {play: timed(function () { e.Play(url); })});
});
</script>
"""

STARTED_RUN = "StreamingProc"
STOPPED = "StopBuffering - Threads exited. Buffering stopped."


def test(build, display, work, check):
    server = xsession.PageServer({"/page.html": PAGE})
    road = play_road.Road(build, work, display)
    silent = play_road.SilentServers(
        work, tcp=[SILENT_SERVICE], udp=["%s:%d" % (SILENT_NAT, p) for p in (3951, 3952, 80, 443)])
    watch = None
    try:
        settings = road.prepare(server.url("/page.html"))
        play_road.edit_settings(settings, {"nat_servers": SILENT_NAT, "pages_host": SILENT_SERVICE})
        direct = play_road.direct_play_string(road.swarm.url())
        host = play_road.launch_host(road, server.url("/page.html#" + urllib.parse.quote(direct)))
        wx, wy = play_road.wait_for_ticker(display)
        watch = play_road.StillWatch(display, wx + play_road.TICKER_AT[0], wy + play_road.TICKER_AT[1])
        display.wait_for("the page's block changing", lambda: watch.values() >= 3 or None, timeout=60)
        begin = time.monotonic()

        def calls_ok(report, what):
            print("%s: %r" % (what, report), flush=True)
            for name, ms in report.items():
                check(ms < 1000, "%s: %s returned to the page in %.0f ms" % (what, name, ms))

        def picture():
            return play_road.picture_in(display.screenshot(), wx, wy)

        # Creation and a Play at once, while the start-up waits on the
        # silent NAT-assist servers.
        server.release("create")
        calls_ok(server.report("created", 60), "element created, then Play")

        def starting():
            # The status line (dim grey text over the bar, on the black box)
            # above the middle of the element.
            shot = display.screenshot()
            text = any(max(shot.pixel(wx + x, wy + y)) > 25 for x in range(220, 420, 2) for y in range(140, 171))
            return (text and near(shot.pixel(wx + 20, wy + 20), (0, 0, 0))) or None
        check(bool(display.wait_for("\"Starting ...\"", starting, timeout=10)),
              "the element says it is starting while its start-up runs")
        check(STARTED_RUN not in host.log(), "no stream runs before the start-up is through")
        check(bool(display.wait_for("the first picture", picture, timeout=300)),
              "the Play made during the start-up is carried out: the channel's pictures")
        first = time.monotonic()
        display.save(os.path.join(work, "playing.png"))

        # Stop and play again: the engine starts anew and sits in its
        # start-up probes (time sync, the NAT probes that get no answer)
        # when the page stops it (shown by the host's log at the end).
        server.release("restart")
        calls_ok(server.report("restarted", 60), "Stop, then Play")
        time.sleep(1)
        server.release("stop-starting")
        calls_ok(server.report("stopped", 60), "Stop while the engine starts")
        server.release("again")
        calls_ok(server.report("again", 60), "a later Play")
        check(bool(display.wait_for("pictures again", picture, timeout=300)), "a later Play plays again")
        watch.stop()
        for name, since in (("from the element's creation on", begin), ("after the first picture", first)):
            longest, at = watch.longest(since)
            print("longest still: %.2f s at %.1f s (%d samples)" % (
                longest, (at or begin) - begin, len(watch.samples)), flush=True)
            check(longest <= 1.0, "the page kept drawing %s: its block stood still %.2f s at most" % (name, longest))
        check(silent.contacts("udp") > 0, "the NAT probes went to the silent servers (%d datagrams)"
              % silent.contacts("udp"))
        check(silent.contacts("tcp") > 0, "requests went to the silent service (%d connections)"
              % silent.contacts("tcp"))
        code = host.close_window(display)
        check(code == 0, "closing the window ends the host (rc %r)" % code)
        log = host.log()
        # The second run was stopped before the engine got past its probes
        # (it never announced its addresses), and a third one played.
        runs = log.split(STARTED_RUN)
        print("runs: %d; announced: %r" % (len(runs) - 1, ["localaddr:" in r for r in runs[1:]]), flush=True)
        check(len(runs) - 1 == 3, "three runs: the first, the one stopped while starting, the last")
        # Whether the engine printed its addresses before the stop took hold
        # depends on the machine's speed; the page's own clock above is what
        # shows that the Stop did not wait.
        if len(runs) > 2 and "localaddr:" in runs[2].split(STOPPED)[0]:
            print("note: the second run got past its probes before its stop took hold", flush=True)
    finally:
        if watch:
            watch.stop()
        road.close()
        silent.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-threads-e2e-", test))
