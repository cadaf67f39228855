#!/usr/bin/env python3
"""The page never waits for the network: qeb-host with the real plug-in on
a network whose NAT-assist servers read and never answer (every UDP probe
is lost) and whose download and ad-list service accepts connections and
never answers, in the road of plugin_play_e2e (fake service, local swarm,
own namespaces).

The host's main loop (the window's thread: the page, the picture, the
control bar) must never stand still longer than LOOP_LIMIT, judged by the
host's own tick log, from the element's creation to the first picture,
through a Stop while the engine is still in its start-up probes, until the
pictures come again, leaving out the waits a loaded machine imposes on it
(for a CPU, for the display server's replies: see LOOP_LIMIT). The faults
this catches held that thread 10 to 60 s. The
element shows "Starting ..." while its start-up runs; the page's Play
during the start-up is carried out once it is through. Creating the
element and every Play and Stop return to the page within CALL_LIMIT_MS
(measured by the page with performance.now()).

Then the window is closed while a start-up waits on silent time servers
and NAT-assist servers (about 40 s of waits): the host must end within
CLOSE_LIMIT, since nothing of it is seen any more while it holds its ports.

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

# [network] nat_servers: each silent one holds every NAT probe 8 s.
SILENT_NAT = ["127.0.0.11", "127.0.0.15", "127.0.0.16"]
SILENT_SERVICE = "127.0.0.12:8080"  # [service] pages_host: downloads and ad lists
SILENT_TIME = ["127.0.0.13", "127.0.0.14"]  # [network] time_servers of the closing run

PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
""" + play_road.TICKER_HTML + """
<script>
""" + play_road.TICKER_SCRIPT + """
// A call's milliseconds, and when it began (ms since the epoch).
function timed(fn) {
  const t = performance.now();
  fn();
  return [performance.now() - t, performance.timeOrigin + t];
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
  const created = [performance.now() - t, performance.timeOrigin + t];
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

# The longest the window's thread may stand still of its own doing. A
# loaded machine makes it wait for a CPU and for the display server's
# replies (Xvfb starved: one round trip took 8.4 s under twice as many test
# jobs as cores, and a gap reached 19 s); those waits are left out
# (xsession.ThreadClock), and the page's calls are judged alike. The
# faults it must catch wait on the silent NAT-assist servers on that
# thread: 3 x 8 s, minus at most the second the page waits before its Stop.
LOOP_LIMIT = 8.0
CALL_LIMIT_MS = 3000

# The longest the host may live on after its window closed during the
# start-up. A start-up that is not broken off holds it 30 s and more (its
# waits on the silent servers); a host that ends at once takes 4 to 7 s to
# shut down and exit under the sanitizers on a loaded machine.
CLOSE_LIMIT = 20.0

# A page that makes its element and plays at once (the closing run).
CLOSE_PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
<script>
window.addEventListener('load', async function () {
  const e = document.createElement('embed');
  e.type = 'application/x-qebplayer';
  e.style = 'position: absolute; left: 0; top: 0; width: 640px; height: 360px';
  document.body.appendChild(e);
  await new Promise(function (done) { setTimeout(done, 0); });
  e.Play(decodeURIComponent(location.hash.slice(1)));
  report('close-created', 1);
});
</script>
"""

STARTED_RUN = "StreamingProc"
STOPPED = "StopBuffering - Threads exited. Buffering stopped."


def test(build, display, work, check):
    server = xsession.PageServer({"/page.html": PAGE, "/close.html": CLOSE_PAGE})
    road = play_road.Road(build, work, display)
    silent = play_road.SilentServers(
        work, tcp=[SILENT_SERVICE] + ["%s:%d" % (a, p) for a in SILENT_TIME for p in (3950, 80)],
        udp=["%s:%d" % (a, p) for a in SILENT_NAT for p in (3951, 3952, 80, 443)])
    try:
        settings = road.prepare(server.url("/page.html"))
        play_road.edit_settings(settings, {"nat_servers": ",".join(SILENT_NAT), "pages_host": SILENT_SERVICE})
        direct = play_road.direct_play_string(road.swarm.url())
        host = play_road.launch_host(road, server.url("/page.html#" + urllib.parse.quote(direct)),
                                     tick_log=True)
        wx, wy = play_road.wait_for_ticker(display)
        loop = road.loop
        check(loop.alive(), "the host writes its main loop's ticks")
        begin = time.monotonic()

        def calls_ok(report, what):
            print("%s: %r" % (what, report), flush=True)
            # The page's clock is the epoch's; the host's waits are read on
            # the monotonic clock.
            epoch_to_monotonic = time.monotonic() - time.time()
            for name, (ms, at) in report.items():
                start = at / 1000.0 + epoch_to_monotonic
                own = ms - 1000.0 * loop.excused(start, start + ms / 1000.0)
                check(own < CALL_LIMIT_MS, "%s: %s returned to the page in %.0f ms (%.0f ms without the "
                      "waits the machine's load imposed on the window's thread)" % (what, name, ms, own))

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

        def starting_or_through():
            # The start-up waits on the silent servers for seconds of real
            # time; a busy machine may take long to show the element, so the
            # text is waited for until the start-up is through (a stream runs).
            if STARTED_RUN in host.log():
                return "through"
            return starting()
        seen = display.wait_for("\"Starting ...\" or the end of the start-up", starting_or_through,
                                timeout=300)
        check(seen is True, "the element says it is starting while its start-up runs")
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
        end = time.monotonic()
        for name, since, until in (("from the element's creation to the first picture", begin, first),
                                   ("from the first picture on", first, end)):
            longest = loop.longest_gap(since, until)
            check(longest <= LOOP_LIMIT, "the window's thread ran %s: it stood still %.2f s at most of its "
                  "own doing" % (name, longest))
        for note in sorted(loop.clock.notes):
            print("note: the window's thread: %s" % note, flush=True)
        print("main-loop gaps of 0.1 s or more after the element's creation (seconds, and of them the "
              "waits for a CPU or the display server): %s" % sorted(
                  ((round(g, 2), round(loop.excused(t - g, t), 2)) for t, g in loop.gaps() if t > begin),
                  reverse=True)[:10], flush=True)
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

        # Closing the window while the start-up waits on silent servers.
        play_road.edit_settings(settings, {"time_servers": ",".join(SILENT_TIME)})
        host.stop()
        host = play_road.launch_host(road, server.url("/close.html#" + urllib.parse.quote(direct)))
        server.report("close-created", 60)
        display.wait_for("the start-up's time sync on a silent server",
                         lambda: silent.contacts("tcp", SILENT_TIME[0] + ":3950") > 0 or None, timeout=60)
        t0 = time.monotonic()
        code = host.close_window(display, timeout=120)
        lingered = time.monotonic() - t0
        check(code == 0, "closing the window during the start-up ends the host (rc %r)" % code)
        check(lingered <= CLOSE_LIMIT, "the host ended %.1f s after its window closed during the start-up"
              % lingered)
    finally:
        road.close()
        silent.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-threads-e2e-", test))
