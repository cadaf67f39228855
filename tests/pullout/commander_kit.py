"""What every commander test of PullOutApp needs, written from the record,
reply and segment layouts alone: the System V objects and the command
record, named checks, a display with a window manager, a page server that
notes what is asked of it, and the helper started with settings of its own.

Used by commander_e2e.py and foreign_ipc_e2e.py."""
import ctypes
import errno
import http.server
import os
import re
import ssl
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import sanitizer_watch  # noqa: E402
import session_bus  # noqa: E402

# ---------------------------------------------------------------- SysV IPC
libc = ctypes.CDLL(None, use_errno=True)
libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.msgctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmat.restype = ctypes.c_void_p
libc.shmdt.argtypes = [ctypes.c_void_p]
libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
IPC_CREAT = 0o1000
IPC_EXCL = 0o2000
IPC_RMID = 0
QUEUE_KEY = libc.ftok(b"/", 50)
SHM_KEY = 0x10FBFBF0
REPLY_PORT = 9901
INT_MIN, INT_MAX = -2 ** 31, 2 ** 31 - 1


def enter_namespaces(real_root=False):
    """Re-runs this script in network and IPC namespaces of its own (so the
    fixed queue key, segment key and port 9901 belong to this run): as the
    caller mapped to root in a user namespace, or, with `real_root`, as the
    real root, who can act as other users too. Root needs no user
    namespace, and root that cannot make the namespaces is a broken machine
    (exit 1); exits 77 (skipped) where it cannot be done: not root, and no
    user namespaces (or, with `real_root`, not root at all)."""
    if os.environ.get("QEB_PULLOUT_NS") != "1":
        root = os.geteuid() == 0
        if real_root and not root:
            print("needs root to act as a second user: skipped")
            sys.exit(77)
        flags = ["-n", "-i"] if root else ["-r", "-n", "-i"]
        r = subprocess.run(["unshare"] + flags + ["true"], capture_output=True, text=True)
        if r.returncode != 0:
            if root:
                sys.exit("unshare %s fails as root: %s" % (" ".join(flags), r.stderr.strip()))
            print("no user namespaces here (unshare %s: %s): skipped"
                  % (" ".join(flags), r.stderr.strip()))
            sys.exit(77)
        env = dict(os.environ, QEB_PULLOUT_NS="1")
        script = os.path.abspath(sys.argv[0])
        os.execvpe("unshare", ["unshare"] + flags + ["/usr/bin/python3", script] + sys.argv[1:],
                   env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def finish():
    if failures:
        print("%d checks failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


def wait_for(pred, seconds=20.0, step=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def record(mtype, text="", x=0, y=0, w=0, h=0):
    # C long, 256 characters, four 32-bit ints, in the machine's own layout.
    return struct.pack("@l256s4i", mtype, text.encode(), x, y, w, h)


class Commander:
    """Opens the helper's queue anew for every command."""

    def __init__(self):
        self.last_qid = None

    def send(self, mtype, text="", x=0, y=0, w=0, h=0):
        data = record(mtype, text, x, y, w, h)
        buf = ctypes.create_string_buffer(data, len(data))
        assert len(buf.raw) - ctypes.sizeof(ctypes.c_long) == 272
        end = time.monotonic() + 20
        while time.monotonic() < end:
            qid = libc.msgget(QUEUE_KEY, 0)
            if qid < 0:
                if ctypes.get_errno() != errno.ENOENT:
                    raise OSError(ctypes.get_errno(), "msgget")
                time.sleep(0.01)
                continue
            # The queue that took the last command is removed once the
            # helper has it; a command put into it now would be lost.
            if qid == self.last_qid:
                time.sleep(0.01)
                continue
            if libc.msgsnd(qid, buf, 272, 0) == 0:
                self.last_qid = qid
                return
            if ctypes.get_errno() not in (errno.EIDRM, errno.EINVAL):
                raise OSError(ctypes.get_errno(), "msgsnd")
        raise TimeoutError("no queue for command %d" % mtype)


def sysv_rows(kind):
    with open("/proc/sysvipc/" + kind) as f:
        lines = f.read().split("\n")[1:]
    return [l.split() for l in lines if l.strip()]


def shm_nattch():
    for r in sysv_rows("shm"):
        if int(r[0]) == SHM_KEY:
            return int(r[6])
    return None


def queue_perms():
    for r in sysv_rows("msg"):
        if int(r[0]) & 0xFFFFFFFF == QUEUE_KEY & 0xFFFFFFFF:
            return int(r[2], 8)
    return None


def remove_ipc_objects():
    """Removes the helper's queue and segment, whoever made them."""
    qid = libc.msgget(QUEUE_KEY, 0)
    if qid >= 0:
        libc.msgctl(qid, IPC_RMID, None)
    sid = libc.shmget(SHM_KEY, 0, 0)
    if sid >= 0:
        libc.shmctl(sid, IPC_RMID, None)


# ---------------------------------------------------------------- pages
class Log:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, v):
        with self.lock:
            self.items.append(v)

    def all(self):
        with self.lock:
            return list(self.items)

    def count(self, v):
        return self.all().count(v)


requests = Log()       # paths asked of the page servers
tls_failures = Log()   # handshakes the sign-in server saw fail
PAGES = {}             # path -> page text


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        requests.add(self.path)
        path = self.path.split("?")[0]
        body = PAGES.get(path)
        if path.startswith("/ready-") or path == "/accounts/pulloutSignin.do":
            body = body or "<html><body>ready</body></html>"
        if body is None:
            self.send_response(404)
            self.end_headers()
            return
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class TlsServer(http.server.ThreadingHTTPServer):
    context = None

    def finish_request(self, request, client_address):
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            tls_failures.add(str(e))
            return
        super().finish_request(request, client_address)


def serve_pages():
    """The page server on loopback; its base URL."""
    pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    threading.Thread(target=pages.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d" % pages.server_address[1]


# ---------------------------------------------------------------- X11
SCREEN_W, SCREEN_H = 1600, 1200


def start_display(work, procs):
    """Xvfb and openbox; the environment that reaches them."""
    rfd, wfd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0",
                             "%dx%dx24" % (SCREEN_W, SCREEN_H), "-nolisten", "tcp"], pass_fds=[wfd],
                            stderr=open(os.path.join(work, "xvfb.log"), "w"))
    procs.append(xvfb)
    os.close(wfd)
    display = ""
    while not display.endswith("\n"):
        c = os.read(rfd, 1).decode()
        if not c:
            raise RuntimeError("Xvfb did not start")
        display += c
    os.close(rfd)
    # A session-bus address of the display's own, so nothing forks to
    # launch a bus (see session_bus); bus_launches(work) reads what asked.
    xenv = session_bus.environment(dict(os.environ, DISPLAY=":" + display.strip()),
                                   os.path.join(work, "display"))
    procs.append(subprocess.Popen(["openbox"], env=xenv, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(work, "openbox.log"), "w")))
    wait_for(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in
             xtool(xenv, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))
    return xenv


def bus_launches(work):
    """Calls of the dbus-launch on the display of start_display(work)."""
    return session_bus.launches(os.path.join(work, "display"))


def xtool(xenv, *args):
    return subprocess.run(list(args), capture_output=True, text=True, env=xenv).stdout


def geometry(xenv, win):
    out = xtool(xenv, "xwininfo", "-id", str(win))
    vals = {}
    for key, pat in (("x", r"Absolute upper-left X:\s+(-?\d+)"),
                     ("y", r"Absolute upper-left Y:\s+(-?\d+)"),
                     ("w", r"Width:\s+(\d+)"), ("h", r"Height:\s+(\d+)"),
                     ("map", r"Map State:\s+(\w+)")):
        m = re.search(pat, out)
        vals[key] = (m.group(1) if key == "map" else int(m.group(1))) if m else None
    return vals


# ---------------------------------------------------------------- helper
def start_helper(app, xenv, work, tag, settings, procs):
    """PullOutApp with the settings text given, its output in
    <work>/<tag>.out and .err."""
    path = os.path.join(work, "settings-%s.ini" % tag)
    with open(path, "w") as f:
        f.write(settings)
    env = dict(xenv, QEB_SETTINGS=path, HOME=os.path.join(work, "home"),
               XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_CACHE_HOME=os.path.join(work, "cache"), NO_AT_BRIDGE="1",
               LANGUAGE="", LANG="C.UTF-8")
    os.makedirs(env["HOME"], exist_ok=True)
    err = os.path.join(work, tag + ".err")
    watch = sanitizer_watch.current()
    if watch:
        env = watch.env(env)
        watch.log("PullOutApp (%s)" % tag, err)
    p = subprocess.Popen([app], env=env, stdout=open(os.path.join(work, tag + ".out"), "w"),
                         stderr=open(err, "w"))
    procs.append(p)
    return p


def exit_status(p, seconds=20):
    try:
        return p.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


def read_log(work, name):
    try:
        with open(os.path.join(work, name), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def print_logs(work):
    for name in sorted(os.listdir(work)):
        if name.endswith((".err", ".out")):
            tail = read_log(work, name).splitlines()[-25:]
            print("---- %s\n%s" % (name, "\n".join(tail)))


def stop_all(procs):
    for p in reversed(procs):
        if p.poll() is None:
            p.kill()
            p.wait()
