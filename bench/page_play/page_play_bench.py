#!/usr/bin/python3
"""Page play benchmark: qeb-host with the plug-in plays the test channel of
a local swarm of 10 qeb-node processes (tools/swarm/swarm.py), chosen by
number from the fake service's channel list, in a network namespace of its
own, under Xvfb with openbox. Run on a release build:
build/release/bin/page-play-bench.

Prints `name value` lines:
  page_first_picture_s  the page's Play -> the first picture drawn in the
                        page (screenshots every ~0.2 s), median of the runs;
                        each run is a fresh qeb-host
  host_rss_mb           qeb-host's resident memory while playing (last run)
  host_cpu_pct          qeb-host's CPU over --play-seconds of playing (last
                        run; 100 = one core)
  page_pictures_shown, page_pictures_dropped
                        the last run's player, counted by the plug-in when
                        the window is closed (dropped: late for the sound)
  page_pictures_dropped_pct
                        dropped of shown + dropped, in percent
  page_longest_timer_gap_ms
                        the page's 100-ms timer, running from before the
                        element is made to the first picture: the longest
                        time between two ticks as the page saw them,
                        longest of the runs (a page whose calls into the
                        plug-in block stands still that long)
Goals: page_first_picture_s <= 3, page_pictures_dropped_pct < 2. A figure
that could not be taken prints as nan.

--silent-nat: the same with the NAT-assist servers silent, as on a network
that drops UDP: the host asks a NAT-assist address where a sink takes every
datagram and answers none.

Usage: page_play_bench.py --build DIR [--runs 5] [--nodes 10] [--play-seconds 10] [--silent-nat]
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tools", "swarm"))
sys.path.insert(0, os.path.join(TOP, "tests", "host"))
sys.path.insert(0, os.path.join(TOP, "tests", "app", "plugin"))

import swarm as sw  # noqa: E402
import xsession  # noqa: E402
import plugin_e2e  # noqa: E402
import play_road as road  # noqa: E402

LAUNCH_WAIT = 90  # s: beyond the engine's 50 s release time-out
PICTURE_WAIT = 120

# The page's timer starts first; the element is made after it, so a page
# that stands still while the plug-in starts shows in the gaps. Run n then
# waits for step "play<n>", plays channel number 7 (the swarm's) and, at
# step "gap<n>", reports the longest gap between timer ticks.
PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
<script>
let last = performance.now(), longest = 0;
setInterval(function () {
  const now = performance.now();
  longest = Math.max(longest, now - last);
  last = now;
}, 100);
window.addEventListener('load', async function () {
  const run = location.hash.slice(1);
  await new Promise(function (done) { setTimeout(done, 300); });
  const e = document.createElement('embed');
  e.type = 'application/x-qebplayer';
  e.style = 'position: absolute; left: 0; top: 0; width: 640px; height: 360px';
  document.body.appendChild(e);
  await step('play' + run);
  e.Play('qeb://7');
  report('played' + run, 1);
  await step('gap' + run);
  report('gap' + run, longest);
});
</script>
"""

# An address of the loopback network that only the silent NAT-assist sink
# uses.
SILENT_NAT_ADDR = "127.0.0.9"
NAT_PORTS = (3951, 3952, 80, 443)  # the probe's ports and its fallbacks


class SilentSink:
    """Takes every datagram sent to the NAT-assist ports of an address and
    answers none."""

    def __init__(self, addr, ports):
        self.socks = []
        for port in ports:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((addr, port))
            self.socks.append(sock)
            threading.Thread(target=self._drain, args=(sock,), daemon=True).start()

    @staticmethod
    def _drain(sock):
        try:
            while True:
                sock.recv(65536)
        except OSError:
            pass

    def close(self):
        for sock in self.socks:
            sock.close()


def say(text):
    print("page-play-bench: " + text, file=sys.stderr, flush=True)


def figure(name, value, fmt="%.3f"):
    print("%s %s" % (name, "nan" if value is None else fmt % value), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--nodes", type=int, default=10)
    ap.add_argument("--play-seconds", type=float, default=10)
    ap.add_argument("--silent-nat", action="store_true",
                    help="the NAT-assist servers silent (a network that drops UDP)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    rc = plugin_e2e.enter_namespace()
    if rc is not None:
        return rc
    try:
        plugin_e2e.setup_links()
        display = xsession.Display()
    except xsession.Skip as e:
        say("cannot run: %s" % e)
        return 77
    work = tempfile.mkdtemp(prefix="qeb-page-play-bench.")
    os.makedirs(os.path.join(work, "swarm"))
    s = sw.Swarm(build, os.path.join(work, "swarm"), log=say)
    server = xsession.PageServer({"/page.html": PAGE})
    fake = host = sink = None
    firsts = []
    gaps = []
    rss = cpu = None
    counts = None
    try:
        s.start_services()
        if args.silent_nat:
            # Before the nodes, which would otherwise take UDP port 80 of
            # every address for their peer port.
            sink = SilentSink(SILENT_NAT_ADDR, NAT_PORTS)
        # Long enough for every run and the nodes' start.
        seconds = 120 + args.runs * 60
        asf = sw.make_asf(os.path.join(work, "channel.asf"), seconds)
        s.start_source(asf, seconds)
        fake = plugin_e2e.ServiceFake(work, channels=road.CHANNELS, dynamic=road.DYNAMIC,
                                      peers='[{"ip": "127.0.0.1", "port": %d, "id": 1}]' % s.broker_port)
        for _ in range(args.nodes):
            s.start_node()
            time.sleep(0.1)
        if not s.wait_launched(LAUNCH_WAIT):
            say("not every node launched")
        say("%d of %d nodes launched" % (sum(1 for n in s.nodes if n.t_launch is not None), args.nodes))
        settings = road.write_host_settings(work, s, server.url("/page.html"), fake.host_port())
        if args.silent_nat:
            with open(settings) as f:
                ini = f.read()
            with open(settings, "w") as f:
                f.write(re.sub(r"(?m)^nat_servers = .*$", "nat_servers = " + SILENT_NAT_ADDR, ini))
        for run in range(args.runs):
            served = road.lists_served(fake)
            hostdir = os.path.join(work, "host%d" % run)
            os.makedirs(hostdir)
            host = xsession.Host(display, os.path.join(build, "src", "host", "qeb-host"),
                                 server.url("/page.html#%d" % run), {}, workdir=hostdir,
                                 env={"QEB_SETTINGS": settings, "SDL_AUDIODRIVER": "dummy"})
            # Play once this host's hub has the channel list.
            display.wait_for("the channel list", lambda: road.lists_served(fake) > served or None, timeout=90)
            time.sleep(1)
            win = display.wait_for("the window", lambda: display.window("QEB Player"))
            server.release("play%d" % run)
            server.report("played%d" % run, 60)
            t_play = time.monotonic()
            try:
                display.wait_for("the first picture",
                                 lambda: road.picture_in(display.screenshot(), win[0], win[1]),
                                 timeout=PICTURE_WAIT)
                firsts.append(time.monotonic() - t_play)
                say("run %d: Play -> first picture in the page %.2f s" % (run, firsts[-1]))
            except AssertionError:
                say("run %d: no picture within %d s" % (run, PICTURE_WAIT))
            server.release("gap%d" % run)
            gaps.append(server.report("gap%d" % run, 60))
            say("run %d: the page's longest timer gap %.0f ms" % (run, gaps[-1]))
            if run == args.runs - 1 and len(firsts) == args.runs:
                pid = host.proc.pid
                cpu0, t0 = sw.proc_cpu_seconds(pid), time.monotonic()
                time.sleep(args.play_seconds)
                cpu1, t1 = sw.proc_cpu_seconds(pid), time.monotonic()
                rss = sw.proc_rss_mb(pid)
                if cpu0 is not None and cpu1 is not None:
                    cpu = 100.0 * (cpu1 - cpu0) / (t1 - t0)
                # Closed as a user closes it: the plug-in logs its player's
                # counts.
                host.close_window(display, 60)
                found = re.findall(r"pictures shown (\d+), dropped (\d+)", host.log())
                if found:
                    counts = tuple(int(n) for n in found[-1])
            host.stop()
            host = None
        figure("page_first_picture_s", statistics.median(firsts) if len(firsts) == args.runs else None)
        figure("host_rss_mb", rss, "%.1f")
        figure("host_cpu_pct", cpu, "%.1f")
        figure("page_pictures_shown", counts and counts[0], "%d")
        figure("page_pictures_dropped", counts and counts[1], "%d")
        figure("page_pictures_dropped_pct",
               counts and sum(counts) and 100.0 * counts[1] / sum(counts), "%.2f")
        figure("page_longest_timer_gap_ms", max(gaps) if len(gaps) == args.runs else None, "%.0f")
        return 0 if len(firsts) == args.runs else 1
    except (AssertionError, RuntimeError) as e:
        say(str(e))
        return 1
    finally:
        if host:
            host.stop()
        if sink:
            sink.close()
        if fake:
            fake.close()
        s.close()
        server.close()
        display.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
