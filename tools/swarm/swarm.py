#!/usr/bin/python3
"""Local swarm: a stream source, a broker and N headless nodes on one machine.

Runs in network, host-name and mount namespaces of its own (it
re-executes itself under `unshare -n -u -m` as root, or with `-r` in a user
namespace otherwise), so that the fixed ports the nodes expect of the
service's servers can be opened, nothing leaves the machine, and the
nodes' host names and /etc/hosts are the runner's (see hosts_text), not the
machine's. Inside it starts:

  time server         127.0.0.2:3950  (tests/fakes/time_server.py, offset 0)
  TCP probe server    127.0.0.3:3950  (tests/fakes/tcp_probe_server.py)
  NAT-assist server   127.0.0.1:3951 and :3952  (bin/swarm-nat-assist)
  broker              127.0.0.1:<free>  (tests/fakes/broker_fake.py --swarm), on
                      TCP and, through bin/swarm-rudp-front on the same port
                      number, over reliable UDP (as the service's brokers)
  source              127.0.0.1:<free>  (tests/fakes/source_fake.py, logs in
                                         to the broker as the originator)
  N nodes             bin/qeb-node qebp://127.0.0.1:<broker>/1.1.0.1, node i
                      under the host name qeb-node<i> (127.0.2.<i+1>)

and reports per node: StartStreaming -> LAUNCH, relaunches, stop value,
and, with --watch, the play-port data rhythm (stalls) and the engine
console's byte totals.

Usage:
  swarm.py --build DIR [--nodes 3] [--seconds 40] [--work DIR]
           [--asf FILE | --make-asf SECONDS] [--throttle-x F]
           [--switch-asf FILE --switch-at-sec S] [--play-last] [--watch]

Without --work the work folder (settings, logs, the ASF files, captures) is
removed at the end. Exit status: 0 when every node launched, 1 otherwise,
2 on bad usage or a missing program, 77 when qeb-node is not built.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
FAKES = os.path.join(TOP, "tests", "fakes")
sys.path.insert(0, FAKES)
sys.path.insert(0, os.path.join(TOP, "tests", "common"))

import asf_blocks  # noqa: E402  (tests/fakes)
import sanitizer_watch  # noqa: E402  (tests/common)

# The broker key the fake broker and every node share ([keys] tag_C).
BROKER_KEY = "5eb1c0de" * 8
CONSOLE_KEY = "local swarm console"
STREAM_TEXT = "1.1.0.1"
STREAM_ID = (1 << 12) + (1 << 8) + (0 << 4) + 1  # 1.1.0.1 packed
TIME_ADDR = "127.0.0.2"
PROBE_ADDR = "127.0.0.3"
NAT_ADDR = "127.0.0.1"
SKIP = 77


# With no route out of the namespace a node learns its internal address
# from its host name alone, so the runner sets the host names and
# /etc/hosts instead of taking whatever the machine says of its own name.
# The namespace's name stands for Debian's usual entry (127.0.1.1); every
# node gets a name and an address of its own, as computers behind one home
# router: each reports its own internal address and all share the external
# one that the broker sees (127.0.0.1).
HOST_NAME = "qeb-swarm"
NODE_NAMES = 200


def node_host_name(index):
    return "qeb-node%d" % index


def hosts_text():
    lines = ["127.0.0.1\tlocalhost", "127.0.1.1\t%s" % HOST_NAME]
    lines += ["127.0.2.%d\t%s" % (i + 1, node_host_name(i)) for i in range(NODE_NAMES)]
    return "\n".join(lines) + "\n"


def namespace_command(argv, extra_flags=()):
    """The command that runs argv in new network, host-name and mount
    namespaces (and `extra_flags`, e.g. "-i") with loopback up, HOST_NAME
    as host name and hosts_text() as /etc/hosts: as root, or mapped to root
    in a user namespace otherwise."""
    fd, hosts = tempfile.mkstemp(prefix="qeb-hosts.")
    with os.fdopen(fd, "w") as f:
        f.write(hosts_text())
    os.chmod(hosts, 0o644)
    unshare = ["unshare"] + ([] if os.geteuid() == 0 else ["-r"]) + ["-n", "-u", "-m"]
    unshare += list(extra_flags)
    # The bind mount keeps the file after its name is gone.
    script = ('mount --bind "$0" /etc/hosts && rm -f "$0" && hostname %s && '
              'ip link set lo up && exec "$@"' % HOST_NAME)
    return unshare + ["sh", "-c", script, hosts] + argv, hosts


def enter_namespace(argv):
    """Re-executes argv inside new namespaces (namespace_command); returns
    when already inside one made by this runner."""
    if os.environ.get("QEB_SWARM_NETNS") == "1":
        return
    env = dict(os.environ, QEB_SWARM_NETNS="1")
    cmd, hosts = namespace_command(argv)
    try:
        os.execvpe(cmd[0], cmd, env)
    except OSError as e:
        os.unlink(hosts)
        sys.exit("swarm: cannot make a network namespace (%s): run as root or allow user "
                 "namespaces" % e)


def with_host_name(name, cmd):
    """cmd run under a host name of its own (a new host-name namespace; the
    process id stays the program's)."""
    return ["unshare", "-u", "sh", "-c", 'hostname "$0" && exec "$@"', name] + cmd


def find_program(build, *names):
    for n in names:
        p = os.path.join(build, n)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def asf_send_seconds(path):
    """Send duration of an ASF file from its File Properties Object (100 ns
    units, preroll included in neither), in seconds."""
    raw = open(path, "rb").read(1 << 16)
    fp = raw.find(asf_blocks.FILE_PROPS_GUID)
    if fp < 0 or fp + 104 > len(raw):
        raise asf_blocks.AsfError("%s: no File Properties Object" % path)
    send = int.from_bytes(raw[fp + 72:fp + 80], "little")
    return send / 1e7


class Proc:
    """One child process; stdout lines are read by a thread and handed to
    `on_line(t, line)` with the monotonic time of their arrival. Its
    standard error (name.err) and, when `ok` names the exit statuses it may
    end with, its exit status go to the sanitizer watch of the run, when
    there is one."""

    def __init__(self, name, cmd, work, env=None, on_line=None, cwd=None, ok=None):
        self.name = name
        self.ok = ok
        self.out_path = os.path.join(work, name + ".out")
        self.err_path = os.path.join(work, name + ".err")
        self.err = open(self.err_path, "wb")
        self.watch = sanitizer_watch.current()
        if self.watch:
            self.watch.log(name, self.err_path)
        self.lines = []
        self.cond = threading.Condition()
        self.on_line = on_line
        self.popen = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.err, env=env,
                                      cwd=cwd, stdin=subprocess.DEVNULL)
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        with open(self.out_path, "w") as copy:
            for raw in self.popen.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                t = time.monotonic()
                copy.write("%.3f %s\n" % (t - self.started, line))
                copy.flush()
                with self.cond:
                    self.lines.append((t, line))
                    if self.on_line:
                        self.on_line(t, line)
                    self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, pattern, timeout):
        """The first match of `pattern` in stdout, waiting up to `timeout`."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for _, line in self.lines:
                    m = rx.match(line)
                    if m:
                        return m
                left = end - time.monotonic()
                if left <= 0 or (self.popen.poll() is not None and not self.thread.is_alive()):
                    return None
                self.cond.wait(min(left, 0.2))

    def alive(self):
        return self.popen.poll() is None

    def terminate(self):
        if self.popen.poll() is None:
            try:
                self.popen.send_signal(signal.SIGTERM)
            except OSError:
                pass

    def stop(self, grace=30):
        """SIGTERM, then SIGKILL after `grace` seconds; only this child."""
        rc = sanitizer_watch.stop(self.popen, grace)
        self.thread.join(5)
        if not self.err.closed:
            self.err.close()
            if self.watch and self.ok is not None:
                self.watch.ended(self.name, rc, self.ok)
        return rc


class PlayWatch:
    """A live client of a node's play port: reads the stream, keeps the
    arrival rhythm (and the bytes when `capture` names a file)."""

    GAP = 1.0  # seconds without data that count as a stall

    def __init__(self, port, capture=None, limit=None):
        self.port = port
        self.capture = capture
        self.limit = limit
        self.bytes = 0
        self.first = None
        self.last = None
        self.stall_s = 0.0
        self.gaps = []  # [start, seconds] of each stall
        self.lock = threading.Lock()
        self.ended = None  # when the stream stopped coming (end, error)
        self.error = None
        self.quit = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        out = open(self.capture, "wb") if self.capture else None
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            s.settimeout(0.25)
            head = b""
            in_body = False
            while not self.quit.is_set():
                try:
                    data = s.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                now = time.monotonic()
                if not in_body:
                    head += data
                    end = head.find(b"\r\n\r\n")
                    if end < 0:
                        if len(head) > 4096:
                            raise ValueError("no end of the answer's head")
                        continue
                    if not head.startswith(b"HTTP/1.0 200"):
                        raise ValueError("answer %r" % head[:40])
                    data = head[end + 4:]
                    in_body = True
                    if not data:
                        continue
                self._gap(now)
                if self.first is None:
                    self.first = now
                self.last = now
                self.bytes += len(data)
                if out:
                    if self.limit is not None:
                        data = data[:max(0, self.limit - (self.bytes - len(data)))]
                    out.write(data)
                    if self.limit is not None and self.bytes >= self.limit:
                        break
            s.close()
        except (OSError, ValueError) as e:
            self.error = str(e)
        finally:
            self.ended = time.monotonic()
            if out:
                out.close()

    def _gap(self, now):
        # Once data has begun, a silence longer than GAP is a stall; it is
        # counted whole when data comes again or when the watch ends.
        with self.lock:
            if self.last is not None and now - self.last > self.GAP:
                self.gaps.append([self.last, now - self.last])
                self.stall_s += now - self.last

    def stop(self):
        """Ends the watch; a silence still going on counts up to now (or
        up to the moment the stream ended)."""
        now = time.monotonic()
        self.quit.set()
        self.thread.join(5)
        if self.ended is not None:
            now = min(now, self.ended)
        self._gap(now)
        with self.lock:
            self.last = None  # counted once


def console_status(port, key=CONSOLE_KEY, timeout=3.0):
    """The engine console's status answer on a play port, as text ('' when
    there is none)."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except OSError:
        return ""
    try:
        s.sendall(key.encode())
        time.sleep(0.2)  # the key phrase is read on its own
        s.sendall(b"s")
        s.settimeout(0.5)
        got = b""
        end = time.monotonic() + timeout
        while time.monotonic() < end and b"Info:" not in got:
            try:
                data = s.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            got += data
        try:
            s.sendall(b"q")
        except OSError:
            pass
        return got.decode("latin-1")
    except OSError:
        return ""
    finally:
        s.close()


def console_totals(text):
    """(download total, upload total) in bytes from a status answer, or None."""
    for line in text.split("\r\n"):
        if line.startswith("Statistic:"):
            fields = [f.strip() for f in line[11:].split(":")]
            try:
                return int(fields[2]) * 1024, int(fields[3]) * 1024
            except (IndexError, ValueError):
                return None
    return None


def proc_cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def proc_rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except (OSError, ValueError):
        pass
    return None


class Node:
    def __init__(self, index):
        self.index = index
        self.proc = None
        self.peer_port = None
        self.play_port = None
        self.t_start = None      # StartStreaming (the CONNECTING status)
        self.t_launch = None
        self.relaunches = []
        self.stop_value = None
        self.max_buffering = 0
        self.watch = None
        self.totals = None
        self.on_launch = None
        self.on_relaunch = None
        self.hooks = []  # threads running on_launch / on_relaunch

    def line(self, t, line):
        parts = line.split()
        if len(parts) == 2 and parts[0] == "PEERPORT":
            self.peer_port = int(parts[1])
        elif len(parts) == 2 and parts[0] == "PLAYPORT":
            self.play_port = int(parts[1])
        elif len(parts) == 3 and parts[0] == "STATUS":
            kind, value = parts[1], int(parts[2])
            if kind == "CONNECTING" and self.t_start is None:
                self.t_start = t
            elif kind == "BUFFERING":
                self.max_buffering = max(self.max_buffering, value)
            elif kind == "LAUNCH" and self.t_launch is None:
                self.t_launch = t
                if self.on_launch:
                    self._hook(self.on_launch)
            elif kind == "RELAUNCH":
                self.relaunches.append(t)
                if self.on_relaunch:
                    self._hook(self.on_relaunch)
            elif kind == "STOP":
                self.stop_value = value

    def _hook(self, fn):
        th = threading.Thread(target=fn, args=(self,), daemon=True)
        self.hooks.append(th)
        th.start()

    def join_hooks(self, timeout):
        end = time.monotonic() + timeout
        for th in list(self.hooks):
            th.join(max(0, end - time.monotonic()))

    def launch_s(self):
        if self.t_start is None or self.t_launch is None:
            return None
        return self.t_launch - self.t_start


class Swarm:
    """Everything of one local swarm; `close()` stops what it started."""

    def __init__(self, build, work, log=None):
        self.build = os.path.abspath(build)
        self.work = work
        self.log = log or (lambda text: print("swarm: " + text, file=sys.stderr, flush=True))
        self.procs = []
        self.nodes = []
        self.node_bin = find_program(self.build, "bin/qeb-node")
        self.nat_bin = find_program(self.build, "bin/swarm-nat-assist",
                                    "tests/stream/net/nat_assist_server")
        self.front_bin = find_program(self.build, "bin/swarm-rudp-front", "tests/fakes/rudp_front")
        self.play_bin = find_program(self.build, "tools/qeb-play/qeb-play", "bin/qeb-play")
        self.settings = os.path.join(work, "settings.ini")
        # The broker fake's control file, read at each of its connections.
        self.broker_ctl = os.path.join(work, "broker.json")
        self.broker_port = None
        self.source = None
        self.source_log = os.path.join(work, "source.log")
        self.block_ms = None
        self.window = None
        self.block_size = None
        # Every process of the local swarm shares 127.0.0.1, so the nodes'
        # caps per source address ([network] peers_per_address, 4 by
        # default, and [rudp] slots_per_address, 8) are lifted; None keeps
        # the defaults (the attack suite).
        self.peers_per_address = 64

    # -- set-up ---------------------------------------------------------

    def write_settings(self, extra=""):
        with open(self.settings, "w") as f:
            f.write("[keys]\ntag_C = %s\n" % BROKER_KEY)
            f.write("[network]\ntime_servers = %s,%s\nnat_servers = %s\n"
                    % (TIME_ADDR, PROBE_ADDR, NAT_ADDR))
            if self.peers_per_address is not None:
                f.write("peers_per_address = %d\n" % self.peers_per_address)
            f.write("[paths]\nuser_folder = %s/user\nshared_folder = %s/shared\n"
                    % (self.work, self.work))
            f.write("[playport]\nconsole_key = %s\n" % CONSOLE_KEY)
            if self.peers_per_address is not None:
                # The same for reliable-UDP slots per source address.
                f.write("[rudp]\nslots_per_address = %d\n" % self.peers_per_address)
            f.write(extra)

    def _spawn(self, name, cmd, **kw):
        p = Proc(name, cmd, self.work, **kw)
        self.procs.append(p)
        return p

    def start_services(self):
        """Time server, TCP probe, NAT-assist and broker (with its
        reliable-UDP front)."""
        if self.nat_bin is None:
            raise RuntimeError("no NAT-assist server in %s (build the swarm-nat-assist target)"
                               % self.build)
        if self.front_bin is None:
            raise RuntimeError("no reliable-UDP front in %s (build the swarm-rudp-front target)"
                               % self.build)
        self.write_settings()
        ctl = os.path.join(self.work, "time.json")
        with open(ctl, "w") as f:
            json.dump({"offset": 0, "mode": "ok"}, f)
        ready = os.path.join(self.work, "time.ready")
        self._spawn("time", ["/usr/bin/python3", os.path.join(FAKES, "time_server.py"),
                             "--listen", TIME_ADDR + ":3950", "--control", ctl,
                             "--log", os.path.join(self.work, "time.log"), "--ready", ready])
        probe = self._spawn("probe", ["/usr/bin/python3",
                                      os.path.join(FAKES, "tcp_probe_server.py"),
                                      "--address", PROBE_ADDR, "--port", "3950"])
        nat = self._spawn("nat", [self.nat_bin, NAT_ADDR, "3951", "3952"])
        self.broker_control({})
        broker = self._spawn("broker", [
            "/usr/bin/python3", os.path.join(FAKES, "broker_fake.py"), "--key", BROKER_KEY,
            "--log", os.path.join(self.work, "broker.log"), "--port", "0", "--swarm",
            "--front-port", "0", "--control", self.broker_ctl])
        for p, rx in ((probe, r"ready"), (nat, r"ready"), (broker, r"FRONT (\d+)")):
            m = p.wait_line(rx, 30)
            if m is None:
                raise RuntimeError("%s did not start (see %s.err)" % (p.name, p.name))
        self.broker_port = int(broker.wait_line(r"PORT (\d+)", 1).group(1))
        front_port = int(broker.wait_line(r"FRONT (\d+)", 1).group(1))
        # Nodes reach the broker over reliable UDP on the port number of its
        # TCP listener, as they would a broker of the service.
        front = self._spawn("front", [self.front_bin, "127.0.0.1", str(self.broker_port),
                                      str(front_port)])
        if front.wait_line(r"ready", 30) is None:
            raise RuntimeError("front did not start (see front.err)")
        end = time.monotonic() + 30
        while not (os.path.exists(ready) and os.path.getsize(ready) > 0):
            if time.monotonic() > end:
                raise RuntimeError("time server did not start")
            time.sleep(0.05)

    def broker_control(self, settings):
        """What the broker answers from its next connection on (its
        --control keys, e.g. {"originators": False})."""
        tmp = self.broker_ctl + ".tmp"
        with open(tmp, "w") as f:
            json.dump(settings, f)
        os.replace(tmp, self.broker_ctl)

    def start_source(self, asf, seconds, throttle=0, switch_asf=None, switch_at=None):
        """The source fake on `asf` (`seconds` long); one packet per block,
        the block time chosen so that blocks come at the file's own rate."""
        a = asf_blocks.AsfFile(asf)
        self.block_size = a.packet_size
        self.block_ms = max(1, int(round(seconds * 1000.0 / len(a.packets))))
        # A node launches on 15 s of consecutive blocks: the source's window
        # holds 20 s, as with the usual 200 blocks of 100 ms.
        self.window = max(200, -(-20000 // self.block_ms))
        cmd = ["/usr/bin/python3", os.path.join(FAKES, "source_fake.py"),
               "--stream-id", str(STREAM_ID), "--log", self.source_log, "--asf", asf,
               "--port", "0", "--block-ms", str(self.block_ms), "--window", str(self.window),
               "--packets-per-block", "1",
               "--broker", "127.0.0.1:%d" % self.broker_port, "--broker-key", BROKER_KEY]
        if throttle:
            cmd += ["--throttle", str(int(throttle))]
        if switch_asf:
            cmd += ["--switch-asf", switch_asf, "--switch-at-sec", str(switch_at)]
        self.source = self._spawn("source", cmd)
        if self.source.wait_line(r"PORT (\d+)", 60) is None:
            raise RuntimeError("source did not start (see source.err)")
        # The broker must know the source before the first node asks.
        end = time.monotonic() + 20
        while time.monotonic() < end:
            if any(e.get("event") == "broker" for e in self.read_log(self.source_log)):
                break
            time.sleep(0.1)
        self.log("source: block %d ms, window %d blocks, %d bytes a block (%.0f bytes/s)%s"
                 % (self.block_ms, self.window, self.block_size, self.stream_rate(),
                    ", upload capped at %d bytes/s" % throttle if throttle else ""))

    def stream_rate(self):
        return self.block_size * 1000.0 / self.block_ms

    def url(self):
        return "qebp://127.0.0.1:%d/%s" % (self.broker_port, STREAM_TEXT)

    def start_node(self, seconds=0, on_launch=None, on_relaunch=None):
        if self.node_bin is None:
            raise RuntimeError("qeb-node is not built in %s" % self.build)
        node = Node(len(self.nodes))
        node.on_launch, node.on_relaunch = on_launch, on_relaunch
        cwd = os.path.join(self.work, "node%d" % node.index)
        os.makedirs(cwd, exist_ok=True)
        cmd = [self.node_bin, self.url(), "--peer-id", "5e00%04x%08x" % (node.index, 0x1000 + node.index)]
        if seconds:
            cmd += ["--seconds", str(seconds)]
        env = dict(os.environ, QEB_SETTINGS=self.settings)
        cmd = with_host_name(node_host_name(node.index), cmd)
        node.proc = self._spawn("node%d" % node.index, cmd, env=env, on_line=node.line, cwd=cwd, ok=(0,))
        self.nodes.append(node)
        return node

    # -- running --------------------------------------------------------

    def wait_launched(self, timeout, nodes=None):
        """True when every node (of `nodes`) posted LAUNCH within `timeout`."""
        nodes = self.nodes if nodes is None else nodes
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if all(n.t_launch is not None for n in nodes):
                return True
            if any(n.stop_value is not None or not n.proc.alive() for n in nodes
                   if n.t_launch is None):
                return False
            time.sleep(0.1)
        return all(n.t_launch is not None for n in nodes)

    def play(self, node, seconds, frames=3, tag="play"):
        """qeb-play on the node's play port, sound to SDL's disk driver;
        returns a dict of its figures."""
        if self.play_bin is None:
            raise RuntimeError("qeb-play is not built in %s" % self.build)
        out = os.path.join(self.work, "%s%d" % (tag, node.index))
        os.makedirs(out, exist_ok=True)
        sound = os.path.join(out, "sound.raw")
        env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=sound,
                   QEB_SETTINGS=self.settings)
        t0 = time.monotonic()
        r = subprocess.run([self.play_bin, "http://127.0.0.1:%d" % node.play_port,
                            "--frames", str(frames), "--out", out, "--seconds", str(seconds)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                           timeout=seconds + 60)
        text = r.stdout.decode("utf-8", "replace")
        with open(out + ".out", "w") as f:
            f.write(text)
        with open(out + ".err", "wb") as f:
            f.write(r.stderr)
        watch = sanitizer_watch.current()
        if watch:
            watch.log("%s%d" % (tag, node.index), out + ".err")
            watch.ended("qeb-play on node %d" % node.index, r.returncode)
        fig = {"rc": r.returncode, "t_open": t0, "dir": out, "sound": sound}
        for name in ("FIRST_PICTURE_MS", "MAX_DELAY_MS", "DROPPED", "FRAMES"):
            m = re.search(r"^%s (-?\d+)$" % name, text, re.M)
            fig[name.lower()] = int(m.group(1)) if m else None
        try:
            fig["sound_bytes"] = os.path.getsize(sound)
        except OSError:
            fig["sound_bytes"] = 0
        return fig

    def source_bytes(self):
        """Bytes of block payload the source served, from its own log."""
        return sum(e.get("size", 0) for e in self.read_log(self.source_log)
                   if e.get("event") == "block")

    @staticmethod
    def read_log(path):
        out = []
        try:
            with open(path) as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
        except OSError:
            pass
        return out

    def close(self):
        for n in self.nodes:
            if n.watch:
                n.watch.stop()
        # Nodes first, all at once (each says QUIT to the broker), then the
        # fakes.
        nodes = [n.proc for n in self.nodes]
        for p in nodes:
            p.terminate()
        for p in nodes:
            p.stop()
        for p in reversed(self.procs):
            if p not in nodes:
                p.stop()


def make_asf(path, seconds, size="320x240", freq=440):
    asf_blocks.make_asf(path, seconds, size=size, freq=freq)
    return path


def report(swarm):
    for n in swarm.nodes:
        ls = n.launch_s()
        print("node %d peerport %s playport %s launch_s %s relaunch %d stop %s buffering_max %d%s"
              % (n.index, n.peer_port, n.play_port, "%.2f" % ls if ls is not None else "-",
                 len(n.relaunches), n.stop_value if n.stop_value is not None else "-",
                 n.max_buffering,
                 ("" if not n.watch else " playport_bytes %d stall_s %.1f" % (n.watch.bytes,
                                                                            n.watch.stall_s))
                + ("" if not n.totals else " received_bytes %d sent_bytes %d" % n.totals)),
              flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder (build/release, build/asan)")
    ap.add_argument("--nodes", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=40, help="how long the swarm runs")
    ap.add_argument("--work")
    ap.add_argument("--asf")
    ap.add_argument("--make-asf", dest="make_asf", type=int, default=90)
    ap.add_argument("--throttle-x", dest="throttle_x", type=float, default=0,
                    help="cap the source's upload at this many times the stream rate")
    ap.add_argument("--switch-asf", dest="switch_asf")
    ap.add_argument("--switch-at-sec", dest="switch_at", type=float, default=30)
    ap.add_argument("--stagger", type=float, default=0.2, help="seconds between node starts")
    ap.add_argument("--play-last", dest="play_last", action="store_true",
                    help="play the last node's play port with qeb-play once it launched")
    ap.add_argument("--watch", action="store_true",
                    help="read every node's play port and ask its console for byte totals")
    args = ap.parse_args()
    if args.nodes < 1:
        ap.error("--nodes must be at least 1")
    build = os.path.abspath(args.build)
    if find_program(build, "bin/qeb-node") is None:
        print("swarm: qeb-node is not built in %s" % build, file=sys.stderr)
        return SKIP
    enter_namespace([sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

    work = args.work or tempfile.mkdtemp(prefix="qeb-swarm.")
    os.makedirs(work, exist_ok=True)
    # Under a sanitizer build every node's findings go to the work folder.
    watch = sanitizer_watch.Watch(work).install()
    swarm = Swarm(build, work)
    played = {}
    found = []
    try:
        swarm.start_services()
        asf = args.asf or make_asf(os.path.join(work, "channel.asf"), args.make_asf)
        seconds = asf_send_seconds(asf) if args.asf else args.make_asf
        rate_probe = asf_blocks.AsfFile(asf)
        throttle = 0
        if args.throttle_x:
            throttle = args.throttle_x * rate_probe.packet_size * len(rate_probe.packets) / seconds
        swarm.start_source(asf, seconds, throttle, args.switch_asf, args.switch_at)

        def on_launch(node):
            if args.watch:
                node.watch = PlayWatch(node.play_port)
            if args.play_last and node.index == args.nodes - 1:
                played["fig"] = swarm.play(node, min(20, max(5, args.seconds / 2)))

        for i in range(args.nodes):
            swarm.start_node(on_launch=on_launch)
            time.sleep(args.stagger)
        swarm.wait_launched(args.seconds)
        end = time.monotonic() + max(0, args.seconds - (time.monotonic() - swarm.nodes[0].proc.started))
        while time.monotonic() < end:
            time.sleep(0.2)
        for n in swarm.nodes:
            n.join_hooks(90)
        if args.watch:
            for n in swarm.nodes:
                if n.play_port:
                    n.totals = console_totals(console_status(n.play_port))
        report(swarm)
        if "fig" in played:
            f = played["fig"]
            print("player frames %s dropped %s first_picture_ms %s sound_bytes %d"
                  % (f["frames"], f["dropped"], f["first_picture_ms"], f["sound_bytes"]))
        swarm.close()
        found = watch.failures()
        for f in found:
            print("swarm: %s" % f, file=sys.stderr)
        return 0 if all(n.t_launch is not None for n in swarm.nodes) and not found else 1
    except RuntimeError as e:
        print("swarm: %s" % e, file=sys.stderr)
        return 2
    finally:
        swarm.close()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
