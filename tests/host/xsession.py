"""A display for one test run: Xvfb with openbox, screenshots read as
pixels, a page server on loopback that records what pages report, and the
host started with its own settings file.

Used by the host's and the plug-in's end-to-end tests."""
import http.server
import json
import os
import queue
import shutil
import signal
import socketserver
import subprocess
import tempfile
import threading
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import sanitizer_watch  # noqa: E402
import session_bus  # noqa: E402

# Leak checks of our programs skip what the system libraries keep.
LSAN_OPTIONS = "suppressions=" + sanitizer_watch.SUPPRESSIONS


class Skip(Exception):
    pass


class Checks:
    """Named checks: each prints ok or FAIL and failures are kept."""

    def __init__(self):
        self.failures = []

    def __call__(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            self.failures.append(what)
        return cond

    def result(self):
        if self.failures:
            print("%d failure(s)" % len(self.failures))
            return 1
        return 0


class Display:
    def __init__(self, width=1280, height=1024):
        # Every one of them is installed with the test tools: a missing one
        # is a broken set-up, which fails rather than skips.
        packages = {"Xvfb": "xvfb", "openbox": "openbox", "import": "imagemagick",
                    "xwininfo": "x11-utils", "xdotool": "xdotool"}
        for tool, package in packages.items():
            if not shutil.which(tool):
                raise RuntimeError("%s is missing (package %s; scripts/install-deps installs it)"
                                   % (tool, package))
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (width, height),
             "-nolisten", "tcp"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    raise RuntimeError("Xvfb did not start")
                number += c
        self.name = ":" + number.decode().strip()
        # The window manager's and other clients' caches and settings stay
        # in a folder of this display, removed with it.
        self.home = tempfile.mkdtemp(prefix="qeb-display-")
        self.env = dict(os.environ, DISPLAY=self.name,
                        **{var: os.path.join(self.home, sub) for var, sub in (
                            ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config"),
                            ("XDG_DATA_HOME", "data"))})
        self.env.pop("WAYLAND_DISPLAY", None)
        # A session-bus address of the display's own, so nothing forks to
        # launch a bus (see session_bus).
        self.env = session_bus.environment(self.env, self.home)
        self.bus_launches = []
        self.wm = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        # Calls of the display's dbus-launch: a test checks there were none.
        self.bus_launches = session_bus.launches(self.home)
        shutil.rmtree(self.home, ignore_errors=True)

    def run(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=30)

    def screenshot(self):
        data = subprocess.run(["import", "-display", self.name, "-window", "root", "-depth", "8", "ppm:-"],
                              capture_output=True, timeout=30, check=True).stdout
        return Picture(data)

    def save(self, path):
        """Saves the screen as a PNG (for a person to look at) and prints
        where."""
        subprocess.run(["import", "-display", self.name, "-window", "root", path], timeout=30)
        print("screen saved: %s" % path, flush=True)

    def window(self, title):
        """Absolute x, y, width, height of the window with this title."""
        out = self.run("xwininfo", "-name", title).stdout
        vals = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                if line.startswith(key + ":"):
                    vals[key] = int(line.split(":")[1])
        if len(vals) != 4:
            return None
        return (vals["Absolute upper-left X"], vals["Absolute upper-left Y"], vals["Width"],
                vals["Height"])

    def wait_for(self, what, check, timeout=30):
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            last = check()
            if last:
                return last
            time.sleep(0.2)
        shot = os.path.join(tempfile.gettempdir(), "qeb-timeout-%d.png" % os.getpid())
        subprocess.run(["import", "-display", self.name, "-window", "root", shot])
        raise AssertionError("timed out waiting for %s (last: %r; screen in %s)" % (what, last, shot))


class Picture:
    def __init__(self, ppm):
        # P6 header: magic, width, height, maxval, then RGB bytes.
        fields = []
        pos = 0
        while len(fields) < 4:
            while ppm[pos:pos + 1].isspace():
                pos += 1
            start = pos
            while not ppm[pos:pos + 1].isspace():
                pos += 1
            fields.append(ppm[start:pos])
        pos += 1
        assert fields[0] == b"P6" and fields[3] == b"255", fields
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = ppm[pos:]

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])


def near(a, b, tol=8):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def finish(work, check):
    """The test's exit code; its work folder is removed when it passed and
    kept (and named) for a look when it failed, or when QEB_KEEP_WORK=1."""
    rc = check.result()
    if rc == 0 and os.environ.get("QEB_KEEP_WORK") != "1":
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("work folder kept: %s" % work, flush=True)
    return rc


class PageServer:
    """Serves pages from a dict on 127.0.0.1 and records reports:
    POST /report/<key> (JSON body), GET /wait/<step> blocks until the test
    releases the step."""

    def __init__(self, pages):
        self.pages = pages
        self.reports = queue.Queue()
        self.steps = {}
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                path = urllib.parse.urlparse(self.path).path
                if path.startswith("/wait/"):
                    outer._step(path[6:]).wait(60)
                    return self._send(b"{}", "application/json")
                page = outer.pages.get(path)
                if page is None:
                    self.send_error(404)
                    return
                self._send(page.encode(), "text/html; charset=utf-8")

            def do_POST(self):
                path = urllib.parse.urlparse(self.path).path
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if path.startswith("/report/"):
                    try:
                        value = json.loads(body.decode() or "null")
                    except ValueError:
                        value = body.decode(errors="replace")
                    outer.reports.put((path[8:], value))
                self._send(b"{}", "application/json")

            def _send(self, body, ctype):
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def _step(self, name):
        with self.lock:
            return self.steps.setdefault(name, threading.Event())

    def release(self, name):
        self._step(name).set()

    def url(self, path, host="127.0.0.1"):
        return "http://%s:%d%s" % (host, self.port, path)

    def report(self, key, timeout=30):
        """The next report of this key (others seen meanwhile are kept)."""
        end = time.monotonic() + timeout
        kept = []
        try:
            while True:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no report %r" % key)
                try:
                    k, v = self.reports.get(timeout=left)
                except queue.Empty:
                    raise AssertionError("no report %r" % key)
                if k == key:
                    return v
                if k == "page-error":
                    print("page error:", v)
                kept.append((k, v))
        finally:
            for item in kept:
                self.reports.put(item)

    def close(self):
        self.server.shutdown()


# The page side of reporting and stepping, for the test pages.
PAGE_HELPERS = """
<script>
function report(key, value) {
  const x = new XMLHttpRequest();
  x.open('POST', '/report/' + key, false);
  x.send(JSON.stringify(value));
}
window.addEventListener('error', function (e) {
  report('page-error', String(e.message) + ' at line ' + e.lineno);
});
window.addEventListener('unhandledrejection', function (e) {
  report('page-error', 'rejected: ' + String(e.reason));
});
function step(name) {
  return fetch('/wait/' + name, {cache: 'no-store'});
}
function frames(n) {
  return new Promise(function (done) {
    (function next() { if (n-- <= 0) done(); else requestAnimationFrame(next); })();
  });
}
</script>
"""


class Host:
    """qeb-host on the display, with its own settings file. Its standard
    error and exit status go to the test's sanitizer watch, when there is
    one: the host must exit 0 on SIGTERM and on its window's close (`ok`
    may name other statuses for a test that expects them)."""

    def __init__(self, display, program, url, settings, env=None, workdir=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="qeb-host-")
        self.settings = os.path.join(self.dir, "settings.ini")
        with open(self.settings, "w") as f:
            for section, values in settings.items():
                f.write("[%s]\n" % section)
                for k, v in values.items():
                    f.write("%s = %s\n" % (k, v))
        # The web view's caches and stores live in the work folder: nothing
        # from an earlier run is found, nothing is left in the home folder.
        self.env = dict(display.env, QEB_SETTINGS=self.settings,
                        LSAN_OPTIONS=LSAN_OPTIONS,
                        XDG_CACHE_HOME=os.path.join(self.dir, "xdg-cache"),
                        XDG_DATA_HOME=os.path.join(self.dir, "xdg-data"),
                        XDG_CONFIG_HOME=os.path.join(self.dir, "xdg-config"))
        self.env.update(env or {})
        self.watch = sanitizer_watch.current()
        if self.watch:
            # The display's environment may predate the watch.
            self.env = self.watch.env(self.env)
        self.stderr_path = os.path.join(self.dir, "host.stderr")
        self.stderr = open(self.stderr_path, "w")
        args = [program] + ([url] if url else [])
        self.proc = subprocess.Popen(args, env=self.env, stdout=self.stderr,
                                     stderr=self.stderr, start_new_session=True)
        self.name = "qeb-host (%s)" % self.dir
        self.ok = (0,)
        self.judged = False
        if self.watch:
            self.watch.log(self.name, self.stderr_path)

    def _judge(self, rc):
        if self.watch and not self.judged and rc is not None:
            self.judged = True
            self.watch.ended(self.name, rc, self.ok)

    def log(self):
        with open(self.stderr_path) as f:
            return f.read()

    def stop(self, timeout=30):
        """SIGTERM (the host then ends as on its window's close), SIGKILL
        after `timeout` seconds; then whatever is left of its session.
        Returns its exit status."""
        def hang():
            print("host still running %d s after SIGTERM; its threads:" % timeout, flush=True)
            self.print_stacks()
        rc = sanitizer_watch.stop(self.proc, timeout, hang)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.stderr.close()
        self._judge(rc)
        return rc

    def close_window(self, display, timeout=90):
        """Closes the host's window as a user does (the window manager's
        Alt+F4) and returns the host's exit status, None when it did not
        exit (then its threads' stacks are printed)."""
        t0 = time.monotonic()
        # The page window only (not a full-screen window, whose title
        # starts alike). On a loaded machine the key press can reach the
        # window manager before the activation has taken effect and be
        # lost: a second press after a while, as a user would.
        for press in range(2):
            try:
                display.run("xdotool", "search", "--name", "^QEB Player$", "windowactivate", "--sync")
                display.run("xdotool", "key", "--clearmodifiers", "alt+F4")
            except subprocess.TimeoutExpired:
                pass
            try:
                rc = self.proc.wait(timeout if press else min(timeout, 30))
                print("host exited %.1f s after its window was closed (%d key press%s)"
                      % (time.monotonic() - t0, press + 1, "es" if press else ""), flush=True)
                self._judge(rc)
                return rc
            except subprocess.TimeoutExpired:
                pass
        # Where it hangs, for whoever reads the log.
        found = display.run("xdotool", "search", "--name", "QEB Player").stdout.split()
        print("host still running %.0f s after Alt+F4 (windows named QEB Player: %s); its threads:"
              % (time.monotonic() - t0, found), flush=True)
        self.print_stacks()
        return None

    def print_stacks(self):
        print_stacks(self.proc.pid, os.path.join(self.dir, "stacks.txt"))

    def web_processes(self):
        """Pids of the web processes started for this host (its session)."""
        out = subprocess.run(["ps", "-e", "-o", "pid=,sid=,comm="], capture_output=True,
                             text=True).stdout
        pids = []
        for line in out.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and int(parts[1]) == self.proc.pid and "WebKitWebProc" in parts[2]:
                pids.append(int(parts[0]))
        return pids


def process_tree(pid):
    """[(pid, parent, name)] of process `pid` and of every process it
    started that is still there: in its session or below it."""
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid=,sid=,comm="], capture_output=True,
                         text=True).stdout
    procs = {}
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4:
            procs[int(parts[0])] = (int(parts[1]), int(parts[2]), parts[3])
    found = [pid] if pid in procs else []
    for p, (ppid, sid, _) in sorted(procs.items()):
        if p != pid and sid == pid:
            found.append(p)
    i = 0
    while i < len(found):
        found += sorted(p for p, (ppid, _, _) in procs.items() if ppid == found[i] and p not in found)
        i += 1
    return [(p, procs[p][0], procs[p][2]) for p in found]


def print_stacks(pid, path=None):
    """Prints every thread's whole stack of process `pid` and of each
    process it started (its web processes, and a fork that has not reached
    exec yet, whose only thread is that of the thread that forked); also
    writes them to `path` when given."""
    if not shutil.which("gdb"):
        print("gdb is missing: no stacks", flush=True)
        return
    parts = []
    for p, parent, name in process_tree(pid):
        try:
            with open("/proc/%d/cmdline" % p, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            cmd = "?"
        try:
            out = subprocess.run(["gdb", "-p", str(p), "-batch", "-ex", "thread apply all bt"],
                                 capture_output=True, text=True, timeout=180).stdout
        except subprocess.TimeoutExpired:
            out = "(gdb took more than 180 s)"
        text = "== process %d (%s, started by %d): %s\n%s" % (p, name, parent, cmd, out)
        print(text, flush=True)
        parts.append(text)
    if path:
        with open(path, "w") as f:
            f.write("\n".join(parts))
        print("(these stacks are also in %s)" % path, flush=True)


def _socket_inode(pid, fd):
    """The inode (text) of the socket that is descriptor `fd` of process
    `pid`; None for anything else, or when it is gone."""
    try:
        link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
    except OSError:
        return None
    return link[8:-1] if link.startswith("socket:[") else None


def _socket_inodes(pid):
    """The inodes of the sockets process `pid` holds."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return []
    return [i for i in (_socket_inode(pid, fd) for fd in fds) if i is not None]


class ThreadClock:
    """What the main thread of a process spends its time on, read from /proc
    every 20 ms by a thread of the test: its wait for a CPU (schedstat), and
    its waits for the display server's reply (asleep in one poll on its X
    connections alone, without waking). Both grow with the machine's load,
    not with anything the thread does: a test that leaves them out judges
    the window's thread by its own doing, however busy the machine is.

    A wait counts only from a sample to the next that finds the thread still
    in the same poll with no wake-up between, so the count errs low."""

    PERIOD = 0.02
    POLLS = {7, 271}  # poll, ppoll (x86-64)

    def __init__(self, pid, display_pid):
        self.pid, self.display_pid = pid, display_pid
        self.task = "/proc/%d/task/%d/" % (pid, pid)
        self.samples = []  # (t, runqueue ns, voluntary switches, wait key or None)
        self.display_inodes = {}  # socket inode of the thread's process -> whether it is an X connection
        self.lock = threading.Lock()
        self.notes = set()
        try:
            self.mem = open("/proc/%d/mem" % pid, "rb", buffering=0)
        except OSError as e:
            self.mem = None
            self.notes.add("its polls cannot be read (%s): display waits not counted" % e)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                t = time.monotonic()
                runqueue = int(open(self.task + "schedstat").read().split()[1])
                switches = next(int(line.split()[1]) for line in open(self.task + "status")
                                if line.startswith("voluntary_ctxt_switches"))
                key = self._display_wait(open(self.task + "syscall").read().split())
            except (OSError, ValueError, IndexError, StopIteration):
                return  # the process has ended
            with self.lock:
                self.samples.append((t, runqueue, switches, key))
            time.sleep(self.PERIOD)

    def _display_wait(self, syscall):
        """The poll's arguments when the thread sleeps in a poll on its X
        connections alone, else None."""
        if self.mem is None or not syscall[0].isdigit() or int(syscall[0]) not in self.POLLS:
            return None
        addr, count = int(syscall[1], 16), int(syscall[2], 16)
        if not 0 < count <= 16:
            return None
        try:
            self.mem.seek(addr)
            data = self.mem.read(8 * count)
        except (OSError, ValueError, OverflowError):
            return None
        if len(data) != 8 * count:
            return None
        fds = [int.from_bytes(data[8 * i:8 * i + 4], "little", signed=True) for i in range(count)]
        if all(self._is_display(fd) for fd in fds):
            return tuple(syscall[1:4])
        return None

    def _is_display(self, fd):
        inode = _socket_inode(self.pid, fd)
        if inode is None:
            return False
        if inode not in self.display_inodes:
            self._learn_sockets()
        return self.display_inodes.get(inode, False)

    def _learn_sockets(self):
        # The display server's sockets, and which of ours are their peers.
        server = set(_socket_inodes(self.display_pid))
        out = subprocess.run(["ss", "-xaH"], capture_output=True, text=True).stdout
        peers = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) >= 8:
                peers[parts[5]] = parts[7]
        for inode in _socket_inodes(self.pid):
            self.display_inodes[inode] = peers.get(inode) in server

    def excused(self, since, until):
        """Seconds of [since, until] (time.monotonic() values) that the
        thread spent waiting for a CPU or for the display server's reply."""
        with self.lock:
            within = [s for s in self.samples if since <= s[0] <= until]
            pairs = list(zip(self.samples, self.samples[1:]))
        runqueue = (within[-1][1] - within[0][1]) / 1e9 if len(within) > 1 else 0.0
        display = 0.0
        for (t0, _, sw0, k0), (t1, _, sw1, k1) in pairs:
            if k0 is not None and k0 == k1 and sw0 == sw1:
                display += max(0.0, min(t1, until) - max(t0, since))
        return runqueue + display


class MainLoopWatch:
    """Reads the tick log qeb-host writes when $QEB_HOST_TICK_LOG names
    `path`: a 50 ms timer on its main loop writes "tick <ms>" once a second
    and "gap <ms> <gap_ms>" when it ran 100 ms or more late (ms of
    CLOCK_MONOTONIC, the clock of time.monotonic()). So the window's thread
    is judged by its own clock, not by sampling the screen, which a loaded
    machine delays on its own."""

    WAIT = 30  # seconds a tick may take to come before the loop counts as stuck

    def __init__(self, path):
        self.path = path
        self.clock = None

    def follow(self, pid, display):
        """Reads what the host's main thread waits on (ThreadClock), so that
        `longest_gap` leaves out what the machine's load makes it wait."""
        self.clock = ThreadClock(pid, display.xvfb.pid)

    def excused(self, since, until):
        """ThreadClock.excused of the followed host (0.0 when none is)."""
        return self.clock.excused(since, until) if self.clock else 0.0

    def _read(self):
        ticks, gaps = [], []
        try:
            with open(self.path) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 2 and parts[0] == "tick":
                        ticks.append(int(parts[1]) / 1000.0)
                    elif len(parts) == 3 and parts[0] == "gap":
                        gaps.append((int(parts[1]) / 1000.0, int(parts[2]) / 1000.0))
        except OSError:
            pass
        return ticks, gaps

    def _wait_tick_after(self, t, timeout):
        end = time.monotonic() + timeout
        while True:
            ticks, gaps = self._read()
            if ticks and ticks[-1] > t:
                return gaps
            if time.monotonic() > end:
                return None
            time.sleep(0.1)

    def longest_gap(self, since_s, until_s):
        """The longest time (seconds) the main loop stood still between
        since_s and until_s (time.monotonic() values); 0.0 when it never
        stood 100 ms. With `follow`, each gap counts without what the
        machine's load made the thread wait in it (ThreadClock.excused).
        Waits for a tick later than until_s first, so a loop that stands
        still now cannot pass: AssertionError when none comes within 30 s."""
        gaps = self._wait_tick_after(until_s, self.WAIT)
        if gaps is None:
            raise AssertionError("the host's main loop wrote no tick in the %d s after %.1f (tick log %s): "
                                 "it stands still" % (self.WAIT, until_s, self.path))
        # A gap ends at its time and began gap seconds before.
        within = [(end, g) for end, g in gaps if end > since_s and end - g < until_s]
        if self.clock:
            within = [(end, max(0.0, g - self.clock.excused(end - g, end))) for end, g in within]
        return max((g for _, g in within), default=0.0)

    def gaps(self):
        """Every gap written so far: [(end, seconds)]."""
        return self._read()[1]

    def alive(self, timeout=WAIT):
        """Whether the main loop ticks now: a tick later than this call
        comes within `timeout` seconds."""
        return self._wait_tick_after(time.monotonic(), timeout) is not None

