#!/usr/bin/python3
"""End to end through a local swarm (tools/swarm/swarm.py): the source fake,
the broker fake and three qeb-node processes in a network namespace of
their own.

  swarm_e2e.py BUILD_DIR launch     every node launches; ffprobe on each
                                    play port sees one video and one audio
                                    stream; the packets each play port
                                    serves are the source file's
                                    (asf_capture_check.py); qeb-play shows
                                    pictures and plays sound
  swarm_e2e.py BUILD_DIR relaunch   the source switches to a new header:
                                    every node relaunches and serves the
                                    new stream; qeb-play shows its pictures
  swarm_e2e.py BUILD_DIR source_leaves
                                    node 1 takes its stream header from
                                    node 0 and its blocks from node 0 and
                                    the source; node 0 leaves, then the
                                    source switches to a new header: node
                                    1's play port delivers the new header
                                    within 20 s of the play time of the
                                    change's first block

Exit 0 passed, 1 failed, 77 skipped (qeb-node not built).
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tools", "swarm"))

import swarm as sw  # noqa: E402

NODES = 3
LAUNCH_WAIT = 120      # seconds every node gets to launch
SWITCH_AT = 45         # seconds after the source's start
CHECK = os.path.join(HERE, "asf_capture_check.py")

failures = []


def check(ok, text):
    print(("ok   " if ok else "FAIL ") + text, flush=True)
    if not ok:
        failures.append(text)
    return ok


def probe(port):
    """(codec_type, width, height) of each stream ffprobe finds on a play port."""
    try:
        r = subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height",
             "-of", "csv=p=0", "http://127.0.0.1:%d/" % port],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    rows = []
    for line in r.stdout.decode().split("\n"):
        f = [x for x in line.strip().split(",") if x != ""]
        if f:
            rows.append(tuple(f))
    return rows


def capture(port, path, packets, packet_size, header, timeout=40):
    """The first bytes a new live client of the play port receives."""
    w = sw.PlayWatch(port, capture=path, limit=header + packets * packet_size)
    w.thread.join(timeout)
    w.stop()
    return w


def judge(src, cap, packets):
    r = subprocess.run(["/usr/bin/python3", CHECK, src, cap, str(packets)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode == 0, r.stdout.decode().strip().split("\n")[-1]


def ppm_size(path):
    try:
        with open(path, "rb") as f:
            magic, size = f.read(64).split(b"\n")[:2]
        w, h = size.split()
        return int(w), int(h)
    except (OSError, ValueError):
        return None


def node_lines(node):
    try:
        with open(node.proc.out_path) as f:
            return f.read().strip().replace("\n", " | ")
    except OSError:
        return "?"


def launch_all(s):
    for _ in range(NODES):
        s.start_node()
        time.sleep(0.2)
    launched = s.wait_launched(LAUNCH_WAIT)
    for n in s.nodes:
        check(n.t_launch is not None,
              "node %d posts LAUNCH (%s)" % (n.index, "%.1f s" % n.launch_s()
                                              if n.t_launch else node_lines(n)))
    return launched


def login_transports(s):
    """peer id (hex) -> transport ("tcp"/"rudp") of its first login, from
    the broker fake's log."""
    transport, out = {}, {}
    for e in s.read_log(os.path.join(s.work, "broker.log")):
        if e.get("event") == "accept":
            transport[e["conn"]] = e.get("transport")
        elif e.get("event") == "recv" and e.get("name") == "BD_START_STREAM":
            out.setdefault(e["fields"].get("peer_id"), transport.get(e["conn"]))
    return out


def case_launch(s, work):
    src = sw.make_asf(os.path.join(work, "channel.asf"), 90)
    s.start_source(src, 90)
    if not launch_all(s):
        return
    # The NAT probes succeed in the swarm, so the nodes log in over
    # reliable UDP (through the broker fake's front).
    logins = login_transports(s)
    check(sorted(logins.values()) == ["rudp"] * NODES,
          "every node logs in over reliable UDP (%s)" % logins)
    asf = sw.asf_blocks.AsfFile(src)
    for n in s.nodes:
        rows = probe(n.play_port)
        kinds = sorted(r[0] for r in rows or [])
        check(kinds == ["audio", "video"],
              "node %d: ffprobe sees one video and one audio stream (%s)" % (n.index, rows))
    for n in s.nodes:
        cap = os.path.join(work, "cap%d.asf" % n.index)
        w = capture(n.play_port, cap, 60, asf.packet_size, len(asf.header))
        ok, why = judge(src, cap, 60)
        check(ok, "node %d: play-port packets are the source's (%s%s)"
              % (n.index, why, "; " + w.error if w.error else ""))
    last = s.nodes[-1]
    fig = s.play(last, 8)
    check((fig["frames"] or 0) > 0 and fig["sound_bytes"] > 0,
          "qeb-play on node %d shows pictures and plays sound (frames %s, dropped %s, "
          "first picture %s ms, %d sound bytes)"
          % (last.index, fig["frames"], fig["dropped"], fig["first_picture_ms"],
             fig["sound_bytes"]))
    check(ppm_size(os.path.join(fig["dir"], "frame-0001.ppm")) == (320, 240),
          "the first picture is the channel's 320x240")


def case_relaunch(s, work):
    first = sw.make_asf(os.path.join(work, "first.asf"), 90)
    second = sw.make_asf(os.path.join(work, "second.asf"), 90, size="352x288", freq=880)
    s.start_source(first, 90, switch_asf=second, switch_at=SWITCH_AT)
    t_source = time.monotonic()
    if not launch_all(s):
        return
    check(all(n.t_launch - t_source < SWITCH_AT for n in s.nodes),
          "every node launched before the source's switch")
    end = t_source + SWITCH_AT + 120
    while time.monotonic() < end and not all(n.relaunches for n in s.nodes):
        time.sleep(0.2)
    for n in s.nodes:
        check(bool(n.relaunches), "node %d posts RELAUNCH after the new header (%s)"
              % (n.index, node_lines(n) if not n.relaunches else
                 "%.1f s after the switch" % (n.relaunches[0] - t_source - SWITCH_AT)))
    if not all(n.relaunches for n in s.nodes):
        return
    for n in s.nodes:
        rows = probe(n.play_port) or []
        video = [r for r in rows if r[0] == "video"]
        check(len(rows) == 2 and video and video[0][1:3] == ("352", "288"),
              "node %d serves the new stream (%s)" % (n.index, rows))
    asf = sw.asf_blocks.AsfFile(second)
    last = s.nodes[-1]
    cap = os.path.join(work, "cap-new.asf")
    w = capture(last.play_port, cap, 40, asf.packet_size, len(asf.header))
    ok, why = judge(second, cap, 40)
    check(ok, "node %d: packets after the switch are the new file's (%s%s)"
          % (last.index, why, "; " + w.error if w.error else ""))
    fig = s.play(last, 8, frames=1)
    check((fig["frames"] or 0) > 0 and ppm_size(os.path.join(fig["dir"], "frame-0001.ppm"))
          == (352, 288),
          "qeb-play plays the new stream (frames %s, first picture %s)"
          % (fig["frames"], ppm_size(os.path.join(fig["dir"], "frame-0001.ppm"))))


LEAVE_SWITCH_AT = 70   # seconds after the source's start, in source_leaves
NEW_HEADER_WITHIN = 20  # seconds after the play time of the change's first block


def connects_to_source(s, peer_id):
    """The name of the first connect from that peer id in the source's
    log (CONNECT_GET_HEADER while the node has no header yet), or None."""
    return next((e["name"] for e in s.read_log(s.source_log)
                 if e.get("event") == "recv" and e.get("name", "").startswith("CONNECT")
                 and ((e.get("fields") or {}).get("peer") or {}).get("peer_id") == peer_id),
                None)


def header_at(port, src, path, packets, until):
    """Opens live clients of the play port one after another until one
    starts with `src`'s header (judged by asf_capture_check.py) or `until`
    (monotonic) passes; returns (monotonic time the bytes came, verdict) or
    (None, last verdict)."""
    asf = sw.asf_blocks.AsfFile(src)
    why = "no client got data"
    while time.monotonic() < until:
        w = sw.PlayWatch(port, capture=path, limit=len(asf.header) + packets * asf.packet_size)
        w.thread.join(max(0.5, min(8, until - time.monotonic())))
        w.stop()
        if w.first is not None and w.ended is not None and w.error is None:
            ok, why = judge(src, path, packets)
            if ok:
                return w.first, why
        elif w.error:
            why = w.error
        time.sleep(0.5)
    return None, why


def case_source_leaves(s, work):
    first = sw.make_asf(os.path.join(work, "first.asf"), 150)
    second = sw.make_asf(os.path.join(work, "second.asf"), 90, size="352x288", freq=880)
    s.start_source(first, 150, switch_asf=second, switch_at=LEAVE_SWITCH_AT)
    t_source = time.monotonic()
    a = s.start_node()
    if not check(s.wait_launched(LAUNCH_WAIT, [a]), "node 0 launches (%s)" % node_lines(a)):
        return
    # Node 1 hears of node 0 alone, so it takes its stream header from it;
    # node 0's peers list then names the source, which node 1 joins too.
    s.broker_control({"originators": False})
    b = s.start_node()
    b_id = "5e00%04x%08x" % (b.index, 0x1000 + b.index)
    end = time.monotonic() + LAUNCH_WAIT
    while time.monotonic() < end and not (b.t_launch and connects_to_source(s, b_id)):
        time.sleep(0.2)
    s.broker_control({})
    if not check(b.t_launch is not None and connects_to_source(s, b_id),
                 "node 1 launches and connects to the source as well (%s)" % node_lines(b)):
        return
    check(connects_to_source(s, b_id) == "CONNECT",
          "node 1 has its header from node 0 when it connects to the source (%s)"
          % connects_to_source(s, b_id))
    a.proc.stop()
    t_left = time.monotonic()
    check(t_left - t_source < LEAVE_SWITCH_AT - 5,
          "node 0 left %.1f s before the source's switch" % (LEAVE_SWITCH_AT - (t_left - t_source)))
    # The change's first block plays when the node's window (on the
    # synchronised clock, the wall clock here) reaches its reference block.
    end = time.monotonic() + LEAVE_SWITCH_AT + 30
    switch = None
    while time.monotonic() < end and switch is None:
        switch = next((e for e in s.read_log(s.source_log) if e.get("event") == "switch"), None)
        time.sleep(0.2)
    if not check(switch is not None, "the source switches to a new header"):
        return
    # Block numbers are the synchronised ms / block ms, kept in 32 bits.
    now_block = int(time.time() * 1000) // s.block_ms
    ahead = (switch["ref_block"] - now_block) & 0xFFFFFFFF
    ahead = ahead - (1 << 32) if ahead >= (1 << 31) else ahead
    first_block = (now_block + ahead) * s.block_ms / 1000.0
    served = next((e["t"] / 1000.0 for e in s.read_log(s.source_log)
                   if e.get("event") == "block" and e.get("seq") == switch["seq"]), None)
    plays_at = time.monotonic() + (first_block - time.time())
    got, why = header_at(b.play_port, second, os.path.join(work, "cap-new.asf"), 10,
                         plays_at + NEW_HEADER_WITHIN)
    after_first_served = ("%.1f s after the source served it" % (
        got - (time.monotonic() - (time.time() - served)))) if got and served else ""
    check(got is not None,
          "node 1's play port delivers the new header %s (%s)"
          % ("%.1f s after the play time of the change's first block%s"
             % (got - plays_at, ", " + after_first_served if after_first_served else "")
             if got else "not within %d s of the change's first block" % NEW_HEADER_WITHIN, why))
    check(bool(b.relaunches), "node 1 posts RELAUNCH (%s)" % node_lines(b))


def main():
    cases = {"launch": case_launch, "relaunch": case_relaunch, "source_leaves": case_source_leaves}
    if len(sys.argv) != 3 or sys.argv[2] not in cases:
        sys.exit("usage: swarm_e2e.py BUILD_DIR launch|relaunch|source_leaves")
    build = os.path.abspath(sys.argv[1])
    if sw.find_program(build, "bin/qeb-node") is None:
        print("skipped: qeb-node is not built")
        return sw.SKIP
    sw.enter_namespace([sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    work = tempfile.mkdtemp(prefix="qeb-swarm-e2e.")
    # Every node, qeb-play and the built fakes report into the work folder.
    watch = sw.sanitizer_watch.Watch(work).install()
    s = sw.Swarm(build, work)
    keep = os.environ.get("QEB_KEEP_WORK") == "1"
    try:
        s.start_services()
        cases[sys.argv[2]](s, work)
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        check(False, "the swarm runs (%s)" % e)
    finally:
        s.close()
        watch.judge(check)
        if failures:
            for n in s.nodes:
                print("--- node %d: %s" % (n.index, node_lines(n)))
        if keep or failures:
            print("work folder kept: %s" % work)
        else:
            subprocess.run(["rm", "-rf", work])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
