#!/usr/bin/python3
"""The commander, end to end: drives PullOutApp the way a controlling
program does, written from the record, reply and segment layouts alone.

Runs in a user, network and IPC namespace of its own (so the fixed queue
key, segment key and port 9901 belong to this run), with its own Xvfb and
openbox. Pages are served on loopback; the sign-in page over HTTPS with a
certificate made here. The user's "default browser" is a script that notes
every URL handed to it.

Usage: commander_e2e.py PULLOUTAPP
"""
import ctypes
import errno
import http.server
import os
import queue
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

APP = os.path.abspath(sys.argv[1])
if os.environ.get("QEB_PULLOUT_NS") != "1":
    if subprocess.run(["unshare", "-r", "-n", "-i", "true"], capture_output=True).returncode != 0:
        print("no user, network and IPC namespaces here: skipped")
        sys.exit(77)
    env = dict(os.environ, QEB_PULLOUT_NS="1")
    os.execvpe("unshare", ["unshare", "-r", "-n", "-i", "/usr/bin/python3",
                           os.path.abspath(__file__)] + sys.argv[1:], env)
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

# ---------------------------------------------------------------- SysV IPC
libc = ctypes.CDLL(None, use_errno=True)
libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmat.restype = ctypes.c_void_p
libc.shmdt.argtypes = [ctypes.c_void_p]
IPC_CREAT = 0o1000
QUEUE_KEY = libc.ftok(b"/", 50)
SHM_KEY = 0x10FBFBF0
REPLY_PORT = 9901

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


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


# ---------------------------------------------------------------- servers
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


requests = Log()       # paths asked of the page server
tls_failures = Log()   # handshakes the sign-in server saw fail
replies = queue.Queue()


def page(name, body):
    return ("<!DOCTYPE html><html><head><style>"
            "body{margin:0;background:#000;color:#fff}"
            "a,button{position:absolute;left:0;width:200px;height:60px;display:block;"
            "background:#446;color:#fff;border:0;margin:0;padding:0}"
            "</style></head><body onload=\"fetch('/ready-%s')\">%s</body></html>" % (name, body))


# Every control tells the server when the pointer enters it, so a click is
# made only once the page is painted and takes input at that spot.
def hover(top):
    return " onmouseenter=\"fetch('/hover-%d')\"" % top


def link(top, href, text, extra=""):
    return '<a style="top:%dpx" href="%s"%s%s>%s</a>' % (top, href, extra, hover(top), text)


def button(top, script, text):
    return '<button style="top:%dpx" onclick="%s"%s>%s</button>' % (top, script, hover(top), text)


PAGES = {}


def make_pages(base):
    PAGES["/a.html"] = page("a", link(0, "qeb://page-a/play?ch=1", "qeb")
                            + link(80, "foo:opened-by-scheme", "custom scheme")
                            + link(160, "file:///etc/hostname", "file")
                            + link(240, base + "/b.html", "ordinary"))
    PAGES["/b.html"] = page("b", link(0, "qeb://page-b/" + "x" * 300, "long qeb")
                            + button(80, "window.open()", "mail")
                            + link(160, "qeb://page-b/blank", "qeb new window", ' target="_blank"')
                            + button(240, "alert('from the page')", "alert"))
    PAGES["/c.html"] = page("c", link(0, "qeb://page-c/", "qeb"))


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


def reply_listener(sock):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        data = b""
        conn.settimeout(5)
        try:
            while True:
                d = conn.recv(4096)
                if not d:
                    break
                data += d
        except OSError:
            pass
        conn.close()
        replies.put(data)


def next_reply(seconds=15):
    try:
        return replies.get(timeout=seconds)
    except queue.Empty:
        return None


def framed(text):
    return text.encode()[:254].ljust(255, b"\0")


# ---------------------------------------------------------------- X11
def xtool(*args):
    return subprocess.run(list(args), capture_output=True, text=True, env=xenv).stdout


def visible_windows():
    out = xtool("xdotool", "search", "--onlyvisible", "--class", "PullOutApp")
    return [int(w) for w in out.split()]


def window_named(name):
    out = xtool("xdotool", "search", "--onlyvisible", "--name", name)
    return [int(w) for w in out.split()]


def page_window():
    wins = [w for w in visible_windows() if w not in window_named("^Error$")]
    return wins[0] if len(wins) == 1 else None


def geometry(win):
    out = xtool("xwininfo", "-id", str(win))
    vals = {}
    for key, pat in (("x", r"Absolute upper-left X:\s+(-?\d+)"),
                     ("y", r"Absolute upper-left Y:\s+(-?\d+)"),
                     ("w", r"Width:\s+(\d+)"), ("h", r"Height:\s+(\d+)"),
                     ("map", r"Map State:\s+(\w+)")):
        m = re.search(pat, out)
        vals[key] = (m.group(1) if key == "map" else int(m.group(1))) if m else None
    return vals


def mapped(win):
    return geometry(win)["map"] == "IsViewable"


def click(win, top):
    """Clicks the control at `top` once the page has seen the pointer on it."""
    for _ in range(3):
        seen = requests.count("/hover-%d" % top)
        xtool("xdotool", "mousemove", "--window", str(win), "280", "480")  # off every control
        xtool("xdotool", "mousemove", "--window", str(win), "100", str(top + 30))
        if wait_for(lambda: requests.count("/hover-%d" % top) > seen, 5):
            xtool("xdotool", "click", "1")
            return
    check(False, "the page never saw the pointer at %d" % top)


# ---------------------------------------------------------------- run
work = tempfile.mkdtemp(prefix="pullout-e2e-")
procs = []


def cleanup():
    if failures or sys.exc_info()[0]:
        for name in sorted(os.listdir(work)):
            if name.endswith((".err", ".out")):
                with open(os.path.join(work, name), errors="replace") as f:
                    tail = f.read().splitlines()[-25:]
                print("---- %s\n%s" % (name, "\n".join(tail)))
    for p in reversed(procs):
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(work, ignore_errors=True)


try:
    # Display and window manager.
    rfd, wfd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1600x1200x24",
                             "-nolisten", "tcp"], pass_fds=[wfd],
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
    xenv = dict(os.environ, DISPLAY=":" + display.strip())
    procs.append(subprocess.Popen(["openbox"], env=xenv, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(work, "openbox.log"), "w")))
    wait_for(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in
             xtool("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))
    SCREEN_H = 1200

    # Page server, sign-in server, reply port.
    pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    threading.Thread(target=pages.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % pages.server_address[1]
    make_pages(base)

    key, crt = os.path.join(work, "k.pem"), os.path.join(work, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", crt, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    signin = TlsServer(("127.0.0.1", 0), PageHandler)
    signin.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    signin.context.load_cert_chain(crt, key)
    threading.Thread(target=signin.serve_forever, daemon=True).start()
    signin_host = "127.0.0.1:%d" % signin.server_address[1]

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", REPLY_PORT))
    listener.listen(16)
    threading.Thread(target=reply_listener, args=(listener,), daemon=True).start()

    # The user's default browser: notes what it is given.
    opened = os.path.join(work, "opened")
    apps = os.path.join(work, "data", "applications")
    os.makedirs(apps)
    os.makedirs(os.path.join(work, "config"))
    os.makedirs(os.path.join(work, "home"))
    browser = os.path.join(work, "browser.sh")
    with open(browser, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> %s\n' % opened)
    os.chmod(browser, 0o755)
    with open(os.path.join(apps, "fakebrowser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake browser\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/foo;"
                "x-scheme-handler/file;\n" % browser)
    with open(os.path.join(work, "config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(
            "x-scheme-handler/%s=fakebrowser.desktop\n" % s for s in ("http", "https", "foo", "file")))

    def opened_urls():
        try:
            with open(opened) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def start_helper(trust, tag):
        settings = os.path.join(work, "settings-%s.ini" % tag)
        with open(settings, "w") as f:
            f.write("[pullout]\nsignin_host = %s\ntrust_signin_certificates = %s\n"
                    % (signin_host, "true" if trust else "false"))
        env = dict(xenv, QEB_SETTINGS=settings, HOME=os.path.join(work, "home"),
                   XDG_DATA_HOME=os.path.join(work, "data"),
                   XDG_CONFIG_HOME=os.path.join(work, "config"),
                   XDG_CACHE_HOME=os.path.join(work, "cache"), NO_AT_BRIDGE="1",
                   ASAN_OPTIONS="detect_leaks=0", LANGUAGE="", LANG="C.UTF-8")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        p = subprocess.Popen([APP], env=env, stdout=open(os.path.join(work, tag + ".out"), "w"),
                             stderr=open(os.path.join(work, tag + ".err"), "w"))
        procs.append(p)
        return p

    def exit_status(p, seconds=20):
        try:
            return p.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    # The commander holds its single-run segment for as long as it runs.
    shmid = libc.shmget(SHM_KEY, 4, IPC_CREAT | 0o666)
    shm_addr = libc.shmat(shmid, None, 0)
    check(shmid >= 0 and shm_addr not in (None, ctypes.c_void_p(-1).value), "segment held")

    cmd = Commander()
    SIGNIN_QUERY = ("/accounts/pulloutSignin.do?method=signout&username=&password=&channelid="
                    "&w=300&lang=en&aff=200")

    # ---- 1. Certificates are checked unless the test setting trusts them.
    helper = start_helper(False, "untrusted")
    check(wait_for(lambda: tls_failures.all()), "untrusted sign-in certificate refused")
    time.sleep(1)
    check(not any(r.startswith("/accounts/") for r in requests.all()),
          "no sign-in request over an unchecked certificate")
    cmd.send(4)
    check(exit_status(helper) == 0, "close: exit status 0")

    # ---- 2. The commands, one by one.
    helper = start_helper(True, "trusted")
    check(wait_for(lambda: requests.count(SIGNIN_QUERY)), "sign-in page asked for with its query")
    check(wait_for(lambda: shm_nattch() == 2), "helper attached to the segment")
    check(wait_for(queue_perms) == 0o600, "queue is the owner's only (0600)")
    win = wait_for(page_window)
    g = wait_for(lambda: win and geometry(win)["x"] == 1000 and geometry(win))
    check(g and (g["x"], g["y"], g["w"], g["h"]) == (1000, SCREEN_H - 720, 320, 503),
          "first window at the default rectangle, y flipped (%s)" % g)

    # URL: a new URL opens a new window on it.
    cmd.send(1, base + "/a.html")
    check(wait_for(lambda: requests.count("/ready-a") == 1), "URL: page a loaded")
    win_a = wait_for(lambda: page_window() != win and page_window())
    check(win_a and win_a != win, "URL: the window was opened anew")
    time.sleep(0.5)

    # A qeb:// link goes to the commander and is not followed.
    click(win_a, 0)
    r = next_reply()
    check(r == framed("qeb://page-a/play?ch=1"), "qeb link: reply is the URL, zero-padded to 255")
    # A custom scheme and a file link are neither opened nor followed; an
    # ordinary link is both handed to the browser and followed.
    click(win_a, 80)
    click(win_a, 160)
    click(win_a, 240)
    check(wait_for(lambda: requests.count("/ready-b") == 1), "ordinary link followed in the window")
    check(wait_for(lambda: opened_urls()) == [base + "/b.html"],
          "only the http link went to the default browser (%s)" % opened_urls())
    check(next_reply(1) is None, "ordinary link: no reply")
    time.sleep(0.5)

    # Page b: a long qeb URL is cut to 254 characters; window.open() without
    # a URL is "SendMail"; a qeb link asking for a new window is reported.
    click(win_a, 0)
    r = next_reply()
    check(r is not None and len(r) == 255 and r[254] == 0 and r == framed("qeb://page-b/" + "x" * 300),
          "long qeb URL: 254 characters and a NUL")
    click(win_a, 80)
    check(next_reply() == framed("SendMail"), "window.open() without a URL: SendMail")
    click(win_a, 160)
    check(next_reply() == framed("qeb://page-b/blank"), "qeb link for a new window: reported")
    check(page_window() == win_a, "no second window was made")

    # A page alert shows a panel titled "Error"; OK dismisses it.
    click(win_a, 240)
    panel = wait_for(lambda: window_named("^Error$"))
    check(bool(panel), "alert: a panel titled Error")
    if panel:
        xtool("xdotool", "windowactivate", "--sync", str(panel[0]), "key", "Return")
        check(wait_for(lambda: not window_named("^Error$")), "alert: OK dismisses it")

    # Undisplay, then the same URL again: shown again, nothing reloads.
    cmd.send(7)
    check(wait_for(lambda: not mapped(win_a)), "undisplay: window off the screen")
    cmd.send(1, base + "/a.html")
    check(wait_for(lambda: mapped(win_a)), "same URL: the same window comes back (reshow)")
    time.sleep(0.5)
    check(requests.count("/a.html") == 1, "same URL: nothing reloads")

    # Hide; a URL sent while hidden is dropped; unhide does not show.
    cmd.send(2)
    check(wait_for(lambda: not mapped(win_a)), "hide: window off the screen")
    cmd.send(1, base + "/c.html")
    cmd.send(3)
    time.sleep(1)
    check(not mapped(win_a), "unhide: the window stays off the screen")
    cmd.send(6)
    check(wait_for(lambda: mapped(win_a)), "reshow: the same window is back")
    time.sleep(0.3)
    click(win_a, 0)
    check(next_reply() == framed("qeb://page-b/" + "x" * 300), "reshow: still the page shown before")
    check(requests.count("/c.html") == 0, "the URL sent while hidden never loaded")

    # Geometry: the corner moves at once, the size waits for resize.
    cmd.send(5, x=200, y=900, w=500, h=400)
    check(wait_for(lambda: geometry(win_a)["x"] == 200 and geometry(win_a)["y"] == SCREEN_H - 900),
          "geometry: corner moved, y flipped (%s)" % geometry(win_a))
    g = geometry(win_a)
    check((g["w"], g["h"]) == (320, 503), "geometry: size kept until resize (%s)" % g)
    cmd.send(10)  # no such command: ignored, the queue comes back all the same
    cmd.send(9)
    check(wait_for(lambda: (geometry(win_a)["w"], geometry(win_a)["h"]) == (500, 400)),
          "resize: stored size applied (%s)" % geometry(win_a))
    g = geometry(win_a)
    check((g["x"], g["y"]) == (200, SCREEN_H - 900), "resize: corner kept (%s)" % g)

    # Geometry while hidden: moved, still hidden.
    cmd.send(2)
    check(wait_for(lambda: not mapped(win_a)), "hide before geometry")
    cmd.send(5, x=300, y=800, w=500, h=400)
    time.sleep(1)
    check(not mapped(win_a), "geometry while hidden: stays hidden")
    cmd.send(3)
    cmd.send(6)
    check(wait_for(lambda: mapped(win_a) and geometry(win_a)["x"] == 300),
          "unhide and reshow: at the new corner")
    g = geometry(win_a)
    check((g["x"], g["y"]) == (300, SCREEN_H - 800), "corner after hidden geometry (%s)" % g)

    # Reopen: a new window on the current URL, at the stored rectangle.
    cmd.send(8)
    check(wait_for(lambda: requests.count("/ready-a") == 2), "reopen: current URL loaded again")
    win_r = wait_for(lambda: page_window() not in (None, win_a) and page_window())
    check(bool(win_r), "reopen: a new window")
    g = win_r and wait_for(lambda: geometry(win_r)["w"] == 500 and geometry(win_r))
    check(g and (g["x"], g["y"], g["w"], g["h"]) == (300, SCREEN_H - 800, 500, 400),
          "reopen: stored rectangle (%s)" % g)

    # Close: the helper ends with status 0 and its queue is gone.
    cmd.send(4)
    check(exit_status(helper) == 0, "close: exit status 0")
    check(queue_perms() is None, "close: queue removed")

    # ---- 3. The commander lets go of its segment: the helper quits.
    helper = start_helper(True, "watchdog")
    check(bool(wait_for(page_window)), "watchdog run: window up")
    check(wait_for(lambda: shm_nattch() == 2), "watchdog run: helper attached")
    libc.shmdt(ctypes.c_void_p(shm_addr))
    t0 = time.monotonic()
    status = exit_status(helper, 30)
    print("helper ended %.2f s after the segment was let go" % (time.monotonic() - t0))
    check(status == 0, "segment detached: helper exits with status 0 (%s)" % status)
    # Nothing went wrong inside the helper along the way.
    for name in sorted(os.listdir(work)):
        if name.endswith(".err"):
            with open(os.path.join(work, name), errors="replace") as f:
                bad = [l for l in f if "CRITICAL" in l or "runtime error" in l or "ERROR:" in l]
            check(not bad, "%s: no critical messages %s" % (name, bad[:3]))
finally:
    cleanup()

if failures:
    print("%d checks failed" % len(failures))
    sys.exit(1)
print("all checks passed")
