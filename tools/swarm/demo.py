#!/usr/bin/python3
"""The whole road on one machine: a local swarm (source, broker and three
nodes, tools/swarm/swarm.py) in a network namespace of its own; the last
node's play port is played by qeb-play once the node posts LAUNCH, sound to
SDL's disk driver. Prints the time from StartStreaming to LAUNCH and to the
first picture, the pictures shown and dropped and the seconds of sound.

Usage: demo.py BUILD_DIR [--nodes 3] [--play-seconds 15]
Exit 0 when the player showed pictures, 3 when no node could launch, 1 on
any other failure.
"""
import argparse
import array
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import swarm as sw  # noqa: E402

NO_LAUNCH = 3


def say(text):
    print("demo: " + text, flush=True)


def audio_format(asf):
    """(channels, sample rate) of the channel's sound, as ffprobe reads the
    file: the player plays it out at that rate and channel count."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                        "stream=channels,sample_rate", "-of", "csv=p=0", asf],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        rate, channels = (int(v) for v in r.stdout.decode().strip().split(","))
        return channels, rate
    except ValueError:
        return None


def sound_summary(path, fmt):
    """(bytes written, seconds with sound, rms) of SDL's disk output
    (16-bit samples of the given channels and rate)."""
    try:
        raw = open(path, "rb").read()
    except OSError:
        return 0, 0.0, 0.0
    s = array.array("h", raw[:len(raw) // 2 * 2])
    loud = [x for x in s if x]
    rms = math.sqrt(sum(x * x for x in loud) / len(loud)) if loud else 0.0
    seconds = len(loud) / float(fmt[0] * fmt[1]) if fmt else 0.0
    return len(raw), seconds, rms


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--nodes", type=int, default=3)
    ap.add_argument("--play-seconds", dest="play_seconds", type=float, default=15)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if sw.find_program(build, "bin/qeb-node") is None:
        say("qeb-node is not built in %s" % build)
        return NO_LAUNCH
    sw.enter_namespace([sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    work = tempfile.mkdtemp(prefix="qeb-demo.")
    s = sw.Swarm(build, work, log=say)
    played = {}

    def on_launch(node):
        if node.index == args.nodes - 1:
            say("node %d launched; playing http://127.0.0.1:%d" % (node.index, node.play_port))
            played["fig"] = s.play(node, args.play_seconds)

    try:
        say("starting the time, NAT-assist, probe and broker fakes in a network namespace")
        s.start_services()
        say("making a 90 s test channel (test pattern and tone, wmv2/wmav2 ASF)")
        asf = sw.make_asf(os.path.join(work, "channel.asf"), 90)
        s.start_source(asf, 90)
        say("starting %d nodes on %s" % (args.nodes, s.url()))
        for _ in range(args.nodes):
            s.start_node(on_launch=on_launch)
            time.sleep(0.2)
        s.wait_launched(90)
        last = s.nodes[-1]
        last.join_hooks(args.play_seconds + 90)
        for n in s.nodes:
            ls = n.launch_s()
            say("node %d: StartStreaming -> LAUNCH %s" % (n.index, "%.2f s" % ls if ls is not None else
                                                          "never (%s)" % ("stopped with %d" % n.stop_value
                                                                          if n.stop_value is not None
                                                                          else "still buffering")))
        if not any(n.t_launch is not None for n in s.nodes):
            say("no node launched")
            return NO_LAUNCH
        fig = played.get("fig")
        if fig is None:
            say("the last node never launched; nothing was played")
            return 1
        first = None
        if fig["first_picture_ms"] is not None and fig["first_picture_ms"] >= 0:
            first = fig["t_open"] + fig["first_picture_ms"] / 1000.0 - last.t_start
        size, sound_s, rms = sound_summary(fig["sound"], audio_format(asf))
        say("node %d: StartStreaming -> first picture %s"
            % (last.index, "%.2f s" % first if first is not None else "never"))
        say("%s pictures shown, %s dropped" % (fig["frames"], fig["dropped"]))
        say("sound: %d bytes written, %.1f s with sound, rms %.0f" % (size, sound_s, rms))
        ppm = os.path.join(fig["dir"], "frame-0001.ppm")
        if os.path.exists(ppm):
            with open(ppm, "rb") as f:
                _, dims, _, pixels = f.read().split(b"\n", 3)
            say("first picture %s, top-left pixel RGB %s" % (dims.decode().replace(" ", "x"),
                                                           tuple(pixels[:3])))
        return 0 if (fig["frames"] or 0) > 0 else 1
    except RuntimeError as e:
        say(str(e))
        return 1
    finally:
        s.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
