#!/usr/bin/python3
"""The attack suite: a scripted hostile peer (tests/e2e/attack_peer.py)
beside an honest local swarm (tools/swarm/swarm.py: source and broker
fakes, two qeb-node processes) in a network namespace of its own.

For each attack in turn, against the first node (the victim):
  - its play port keeps delivering at least half its normal rate from a
    few seconds after the attack's start until a few seconds after its end;
  - its resident memory grows by less than 64 MB (with --absolute-rss, as
    for a release build: stays under 64 MB);
  - it posts no RELAUNCH and no node stops;
and after all of them no byte the attacker sent reached the victim's play
output, and an honest newcomer is still accepted.

  swarm_attack.py BUILD_DIR              the short variant (a test)
  swarm_attack.py BUILD_DIR --seconds 60 [--absolute-rss]
                                         the long variant (bench/script)

Exit 0 passed, 1 failed, 77 skipped (qeb-node not built).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tools", "swarm"))
sys.path.insert(0, HERE)

import swarm as sw  # noqa: E402
import attack_peer as ap  # noqa: E402

LAUNCH_WAIT = 120  # seconds both nodes get to launch
SETTLE = 3.0       # seconds after an attack's start before the rate counts
RECOVER = 4.0      # seconds after its end that still count
RSS_LIMIT_MB = 64.0

failures = []


def check(ok, text):
    print(("ok   " if ok else "FAIL ") + text, flush=True)
    if not ok:
        failures.append(text)
    return ok


class Sampler:
    """Samples the play watch's byte count and the victim's RSS twice a second."""

    def __init__(self, watch, pid):
        self.watch, self.pid = watch, pid
        self.samples = []  # (t, bytes, rss_mb)
        self.quit = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.quit.is_set():
            self.samples.append((time.monotonic(), self.watch.bytes, sw.proc_rss_mb(self.pid)))
            self.quit.wait(0.5)

    def rate(self, t0, t1):
        inside = [s for s in self.samples if t0 <= s[0] <= t1]
        if len(inside) < 2:
            return 0.0
        return (inside[-1][1] - inside[0][1]) / max(0.001, inside[-1][0] - inside[0][0])

    def rss(self, t0, t1):
        values = [s[2] for s in self.samples if t0 <= s[0] <= t1 and s[2] is not None]
        return max(values) if values else None

    def stop(self):
        self.quit.set()
        self.thread.join(2)


def run(s, work, seconds, absolute_rss):
    # Long enough for the launch, the baseline and every attack.
    length = 90 + (seconds + 30) * len(ap.ATTACKS)
    src = sw.make_asf(os.path.join(work, "channel.asf"), length)
    s.start_source(src, length)
    victim = s.start_node()
    time.sleep(0.2)
    partner = s.start_node()
    if not check(s.wait_launched(LAUNCH_WAIT), "both nodes launch"):
        return
    node_id = "5e00%04x%08x" % (victim.index, 0x1000 + victim.index)
    ctx = ap.Ctx("127.0.0.1", victim.peer_port, node_id, sw.STREAM_ID)
    if not check(ap.learn(ctx), "the attacker learns the victim's window (%s blocks of %s ms)"
                 % (ctx.window, ctx.info and ctx.info["block_ms"])):
        return
    cap = os.path.join(work, "victim-play.asf")
    watch = sw.PlayWatch(victim.play_port, capture=cap)
    sampler = Sampler(watch, victim.proc.popen.pid)
    time.sleep(8)
    t = time.monotonic()
    normal = sampler.rate(t - 6, t)
    base_rss = sampler.rss(t - 6, t) or 0.0
    check(normal > 0, "the victim's play port delivers %.0f bytes/s before the attacks "
          "(RSS %.1f MB)" % (normal, base_rss))
    for name, attack in ap.ATTACKS:
        relaunches = len(victim.relaunches)
        t0 = time.monotonic()
        errors = []

        def go():
            try:
                attack(ctx, seconds)
            except OSError as e:  # the victim closing on it is fine
                errors.append(str(e))
        th = threading.Thread(target=go, daemon=True)
        th.start()
        th.join(seconds + 30)
        t1 = time.monotonic()
        time.sleep(RECOVER)
        rate = sampler.rate(t0 + SETTLE, t1 + RECOVER)
        rss = sampler.rss(t0, t1 + RECOVER) or 0.0
        check(rate >= normal / 2, "%s: play port at %.0f %% of its normal rate"
              % (name, 100.0 * rate / normal if normal else 0))
        if absolute_rss:
            check(rss < RSS_LIMIT_MB, "%s: RSS %.1f MB (under %.0f MB)" % (name, rss, RSS_LIMIT_MB))
        else:
            check(rss - base_rss < RSS_LIMIT_MB, "%s: RSS %.1f MB, %.1f MB above normal"
                  % (name, rss, rss - base_rss))
        check(len(victim.relaunches) == relaunches, "%s: no relaunch" % name)
        check(all(n.stop_value is None and n.proc.alive() for n in (victim, partner)),
              "%s: no node stops" % name)
    check(ap.newcomer_accepted(ctx), "an honest newcomer is accepted after the attacks")
    sampler.stop()
    watch.stop()
    with open(cap, "rb") as f:
        played = f.read()
    check(len(played) > 0 and ap.MARKER not in played,
          "none of the attacker's bytes in the %d bytes the victim played" % len(played))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--seconds", type=int, default=8, help="length of each attack")
    p.add_argument("--absolute-rss", action="store_true")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    if sw.find_program(build, "bin/qeb-node") is None:
        print("skipped: qeb-node is not built")
        return sw.SKIP
    sw.enter_namespace([sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    # Under AddressSanitizer freed memory waits in a quarantine of 256 MB
    # before reuse: a flood of messages, each one freed after handling,
    # would show as growth that is the checker's, not the node's.
    opts = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "quarantine_size_mb=4"

    work = tempfile.mkdtemp(prefix="qeb-swarm-attack.")
    # Every node and the built fakes report into the work folder.
    watch = sw.sanitizer_watch.Watch(work).install()
    s = sw.Swarm(build, work)
    # The victim keeps its default cap of connections per address; the
    # honest swarm (source and partner on 127.0.0.1) stays below it.
    s.peers_per_address = None
    keep = os.environ.get("QEB_KEEP_WORK") == "1"
    try:
        s.start_services()
        run(s, work, a.seconds, a.absolute_rss)
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        check(False, "the swarm runs (%s)" % e)
    finally:
        s.close()
        watch.judge(check)
        if keep or failures:
            print("work folder kept: %s" % work)
        else:
            subprocess.run(["rm", "-rf", work])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
