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
Goal: page_first_picture_s <= 3. A figure that could not be taken prints
as nan.

Usage: page_play_bench.py --build DIR [--runs 5] [--nodes 10] [--play-seconds 10]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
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

# Run n waits for step "play<n>", then plays channel number 7 (the swarm's).
PAGE = road.page_with_player("""
  const run = location.hash.slice(1);
  await step('play' + run);
  e.Play('qeb://7');
  report('played' + run, 1);
""")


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
    fake = host = None
    firsts = []
    rss = cpu = None
    try:
        s.start_services()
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
            if run == args.runs - 1 and len(firsts) == args.runs:
                pid = host.proc.pid
                cpu0, t0 = sw.proc_cpu_seconds(pid), time.monotonic()
                time.sleep(args.play_seconds)
                cpu1, t1 = sw.proc_cpu_seconds(pid), time.monotonic()
                rss = sw.proc_rss_mb(pid)
                if cpu0 is not None and cpu1 is not None:
                    cpu = 100.0 * (cpu1 - cpu0) / (t1 - t0)
            host.stop()
            host = None
        figure("page_first_picture_s", statistics.median(firsts) if len(firsts) == args.runs else None)
        figure("host_rss_mb", rss, "%.1f")
        figure("host_cpu_pct", cpu, "%.1f")
        return 0 if len(firsts) == args.runs else 1
    except (AssertionError, RuntimeError) as e:
        say(str(e))
        return 1
    finally:
        if host:
            host.stop()
        if fake:
            fake.close()
        s.close()
        server.close()
        display.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
