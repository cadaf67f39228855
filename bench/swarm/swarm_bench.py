#!/usr/bin/python3
"""Swarm benchmark: 10 qeb-node processes fed by the source fake through the
broker fake, in a network namespace of their own (tools/swarm/swarm.py).
Run on a release build: build/release/bin/swarm-bench.

Prints `name value` lines, in one run of two phases:

Phase 1, the source's upload not capped:
  launch_s_p50, launch_s_max  StartStreaming -> LAUNCH over the nodes
  first_picture_s             StartStreaming -> first picture shown by
                              qeb-play on node 0, started at its LAUNCH
Phase 2, the source's upload capped at 3 x the stream rate:
  launched                    nodes that posted LAUNCH
  peer_share                  1 - (block bytes the source served, from its
                              own log) / (bytes the nodes received, from
                              their consoles' download totals)
  stall_s                     seconds a node's play port gave no data for
                              more than 1 s, from its launch until 60 s after
                              the last launch, summed over the nodes
  node_rss_mb, node_cpu_pct   node 0 over those 60 s of streaming
Goals: first_picture_s <= 3; in phase 2 launched = 10, peer_share >= 0.7,
stall_s = 0. A figure that could not be taken prints as nan.

Usage: swarm_bench.py --build DIR [--nodes 10] [--stream-seconds 60]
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

import swarm as sw  # noqa: E402

LAUNCH_WAIT = 90  # s: beyond the engine's 50 s release time-out


def say(text):
    print("swarm-bench: " + text, file=sys.stderr, flush=True)


def figure(name, value, fmt="%.3f"):
    print("%s %s" % (name, "nan" if value is None else fmt % value), flush=True)


def start_nodes(s, count, **hooks):
    for _ in range(count):
        s.start_node(**hooks)
        time.sleep(0.1)


def phase1(build, work, asf, seconds, nodes):
    s = sw.Swarm(build, os.path.join(work, "phase1"), log=say)
    os.makedirs(s.work)
    first = {}

    def on_launch(node):
        if node.index == 0:
            fig = s.play(node, 6, frames=0)
            if fig["first_picture_ms"] is not None and fig["first_picture_ms"] >= 0:
                first["s"] = fig["t_open"] + fig["first_picture_ms"] / 1000.0 - node.t_start
            first["fig"] = fig

    try:
        s.start_services()
        s.start_source(asf, seconds)
        start_nodes(s, nodes, on_launch=on_launch)
        s.wait_launched(LAUNCH_WAIT)
        s.nodes[0].join_hooks(60)
        times = sorted(n.launch_s() for n in s.nodes if n.launch_s() is not None)
        say("phase 1: %d of %d nodes launched: %s"
            % (len(times), nodes, " ".join("%.2f" % t for t in times)))
        if "fig" in first:
            say("phase 1: node 0 player: %s frames, %s dropped"
                % (first["fig"]["frames"], first["fig"]["dropped"]))
        all_in = len(times) == nodes
        figure("launch_s_p50", statistics.median(times) if times else None)
        figure("launch_s_max", times[-1] if all_in else None)
        figure("first_picture_s", first.get("s"))
    finally:
        s.close()


def phase2(build, work, asf, seconds, nodes, stream_seconds):
    s = sw.Swarm(build, os.path.join(work, "phase2"), log=say)
    os.makedirs(s.work)

    def on_launch(node):
        node.watch = sw.PlayWatch(node.play_port)

    try:
        s.start_services()
        probe = sw.asf_blocks.AsfFile(asf)
        rate = probe.packet_size * len(probe.packets) / seconds
        s.start_source(asf, seconds, throttle=3 * rate)
        start_nodes(s, nodes, on_launch=on_launch)
        s.wait_launched(LAUNCH_WAIT)
        n0 = s.nodes[0]
        pid = n0.proc.popen.pid
        cpu0, t0 = sw.proc_cpu_seconds(pid), time.monotonic()
        end = t0 + stream_seconds
        while time.monotonic() < end:
            time.sleep(0.5)
        cpu1, t1 = sw.proc_cpu_seconds(pid), time.monotonic()
        rss = sw.proc_rss_mb(pid)
        for n in s.nodes:
            if n.watch:
                n.watch.stop()
        stall = sum(n.watch.stall_s for n in s.nodes if n.watch)
        got = sent = 0
        missing = 0
        for n in s.nodes:
            totals = sw.console_totals(sw.console_status(n.play_port)) if n.play_port else None
            if totals is None:
                missing += 1
            else:
                got += totals[0]
                sent += totals[1]
        served = s.source_bytes()
        launched = sum(1 for n in s.nodes if n.t_launch is not None)
        say("phase 2: source served %d bytes, nodes received %d bytes and sent %d to each "
            "other (%d consoles silent)" % (served, got, sent, missing))
        for n in s.nodes:
            gaps = " ".join("%.1f+%.1f" % (g[0] - n.t_start, g[1])
                            for g in (n.watch.gaps if n.watch else []))
            say("phase 2: node %d launch %s stall %.1f s (%s) play-port bytes %d"
                % (n.index, "%.1f s" % n.launch_s() if n.launch_s() is not None else "-",
                   n.watch.stall_s if n.watch else 0, gaps or "none",
                   n.watch.bytes if n.watch else 0)
                + ("; play port: %s" % n.watch.error if n.watch and n.watch.error else ""))
        figure("launched", launched, "%d")
        share = None
        if got > 0 and missing == 0:
            share = min(1.0, max(0.0, 1.0 - served / got))
        figure("peer_share", share)
        figure("stall_s", stall if launched else None, "%.1f")
        figure("node_rss_mb", rss, "%.1f")
        cpu = None
        if cpu0 is not None and cpu1 is not None and t1 > t0:
            cpu = 100.0 * (cpu1 - cpu0) / (t1 - t0)
        figure("node_cpu_pct", cpu, "%.1f")
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--nodes", type=int, default=10)
    ap.add_argument("--stream-seconds", dest="stream_seconds", type=float, default=60)
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if sw.find_program(build, "bin/qeb-node") is None:
        sys.exit("swarm-bench: qeb-node is not built in %s" % build)
    sw.enter_namespace([sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    work = tempfile.mkdtemp(prefix="qeb-swarm-bench.")
    try:
        # Long enough that the file never repeats within a phase.
        seconds = 240
        asf = sw.make_asf(os.path.join(work, "channel.asf"), seconds)
        phase1(build, work, asf, seconds, args.nodes)
        phase2(build, work, asf, seconds, args.nodes, args.stream_seconds)
    except RuntimeError as e:
        sys.exit("swarm-bench: %s" % e)
    finally:
        if args.keep:
            say("work folder kept: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
