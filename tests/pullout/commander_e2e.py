#!/usr/bin/python3
"""The commander, end to end: drives PullOutApp the way a controlling
program does, written from the record, reply and segment layouts alone.

Runs in a user, network and IPC namespace of its own (so the fixed queue
key, segment key and port 9901 belong to this run), with its own Xvfb and
openbox. Besides every command it sends hostile ones: URLs of other schemes
and geometry at the ends of a 32-bit int. Pages are served on loopback; the
sign-in page over HTTPS with a certificate made here. The user's "default
browser" is a script that notes every URL handed to it.

Usage: commander_e2e.py PULLOUTAPP
"""
import ctypes
import os
import queue
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from commander_kit import (INT_MAX, INT_MIN, IPC_CREAT, PAGES, REPLY_PORT,  # noqa: E402
                           SCREEN_H, SCREEN_W, SHM_KEY, Commander, TlsServer, check,
                           enter_namespaces, failures, libc, queue_perms, requests, shm_nattch,
                           tls_failures, wait_for)
import commander_kit as kit  # noqa: E402

APP = os.path.abspath(sys.argv[1])
enter_namespaces()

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
    return kit.xtool(xenv, *args)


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
    return kit.geometry(xenv, win)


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
# Every PullOutApp reports its sanitizer findings into the work folder.
watch = kit.sanitizer_watch.Watch(work).install()
procs = []


def cleanup():
    if failures or sys.exc_info()[0]:
        kit.print_logs(work)
    kit.stop_all(procs)
    kit.session_bus.judge(check, kit.bus_launches(work))
    watch.judge(check)
    shutil.rmtree(work, ignore_errors=True)


try:
    xenv = kit.start_display(work, procs)

    # Page server, sign-in server, reply port.
    base = kit.serve_pages()
    make_pages(base)

    key, crt = os.path.join(work, "k.pem"), os.path.join(work, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", crt, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    signin = TlsServer(("127.0.0.1", 0), kit.PageHandler)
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
        return kit.start_helper(APP, xenv, work, tag,
                                "[pullout]\nsignin_host = %s\ntrust_signin_certificates = %s\n"
                                % (signin_host, "true" if trust else "false"), procs)

    exit_status = kit.exit_status

    # The commander holds its single-run segment for as long as it runs.
    shmid = libc.shmget(SHM_KEY, 4, IPC_CREAT | 0o600)
    shm_addr = libc.shmat(shmid, None, 0)
    check(shmid >= 0 and shm_addr not in (None, ctypes.c_void_p(-1).value), "segment held")

    cmd = Commander()
    SIGNIN_QUERY = ("/accounts/pulloutSignin.do?method=signout&username=&password=&channelid="
                    "&w=300&lang=en&aff=200")

    # ---- 1. Certificates are checked unless the test setting trusts them.
    helper = start_helper(False, "untrusted")
    # A helper's first page waits for WebKit's processes to start, which
    # takes long on a busy machine.
    FIRST_LOAD_S = 60
    check(wait_for(lambda: tls_failures.all(), FIRST_LOAD_S),
          "untrusted sign-in certificate refused")
    time.sleep(1)
    check(not any(r.startswith("/accounts/") for r in requests.all()),
          "no sign-in request over an unchecked certificate")
    cmd.send(4)
    check(exit_status(helper) == 0, "close: exit status 0")

    # ---- 2. The commands, one by one.
    helper = start_helper(True, "trusted")
    check(wait_for(lambda: requests.count(SIGNIN_QUERY), FIRST_LOAD_S),
          "sign-in page asked for with its query")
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

    # Hostile URL commands: only http and https pages are loaded. Each
    # page below asks the page server for its /ran- path if it ever runs,
    # and is given the time to.
    hostile_page = os.path.join(work, "hostile.html")
    with open(hostile_page, "w") as f:
        f.write('<html><body><img src="%s/ran-file"></body></html>' % base)
    for name, url in (("file", "file://" + hostile_page),
                      ("data", "data:text/html,<script>fetch('%s/ran-data')</script>" % base),
                      ("javascript", "javascript:fetch('%s/ran-javascript')" % base),
                      ("mixed-case", "JavaScript:fetch('%s/ran-mixed-case')" % base)):
        cmd.send(1, url)
        check(not wait_for(lambda: requests.count("/ran-" + name), 5),
              "a %s: URL command loads nothing" % name)
    cmd.send(1, base + "/c.html")
    check(wait_for(lambda: requests.count("/ready-c") == 1), "a web URL after them loads")
    win_c = wait_for(lambda: page_window() not in (None, win_r) and page_window())

    # Hostile geometry: values far off any screen are brought onto it
    # before anything is computed from them.
    for x, y, w, h in ((0, INT_MIN, INT_MAX, INT_MAX), (INT_MIN, INT_MAX, INT_MIN, INT_MIN),
                       (INT_MAX, -1, INT_MAX, 1), (-5000, 1 << 30, 123, INT_MAX)):
        what = "geometry %d,%d %dx%d" % (x, y, w, h)
        try:
            for command in ((5, "", x, y, w, h), (9,), (6,)):
                cmd.send(*command)
                time.sleep(0.3)
        except TimeoutError:
            pass
        time.sleep(0.5)
        if not check(helper.poll() is None, "%s: the helper lives on" % what):
            break
        g = win_c and geometry(win_c)
        check(g and 0 <= g["x"] < SCREEN_W and 0 <= g["y"] < SCREEN_H
              and 0 < g["w"] <= SCREEN_W and 0 < g["h"] <= SCREEN_H,
              "%s: the window's corner on the screen, no larger than it (%s)" % (what, g))

    # Close: the helper ends with status 0 and its queue is gone.
    cmd.send(4)
    check(exit_status(helper) == 0, "close: exit status 0")
    check(queue_perms() is None, "close: queue removed")

    # ---- 3. The commander lets go of its segment: the helper quits.
    helper = start_helper(True, "watchdog")
    check(bool(wait_for(page_window, FIRST_LOAD_S)), "watchdog run: window up")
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

kit.finish()
