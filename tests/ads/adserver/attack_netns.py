#!/usr/bin/python3
"""Attacks on the local ad server, written apart from its code, against
qeb-ads serve on 8897 in a network namespace of its own (CTest starts this
with unshare -n). Judges: sqlite3 on the store, the tracking fakes' logs,
what a page reads back, the server's memory in /proc, and wall-clock
bounds that only catch a hang.

    attack_netns.py <qeb-ads> <webview_text> [phase ...]

Phases (all by default):
  cross    pages of another origin (127.0.0.2:8000, and 127.0.0.1:8000, another
           port of this host) load twenty <img> of /co and fetch() /getstartco
           and /co in WebKitGTK; curl with a foreign Host (DNS rebinding),
           Origin or Sec-Fetch-Site. Nothing is counted, nothing reaches the
           page's own "loc"; an honest /co naming a foreign loc reports to the
           service's tracking ([service] adtrack_host) only.
  slow     400 connections that send a byte a second (re-opened when closed),
           then 200 clients that ask /co for a 5 MB ad and never read, each
           beside an honest /popad, answered every time (the target is
           within 1 s: the times are printed; the check's bound of 3 s only
           catches starvation, the old server answered none within 10 s
           while the machine may be busy); the server's memory stays bounded.
  bigid    /co?fid=4294967306 is an unknown ad, not ad 10.
  hang     a tracker that accepts and never answers: SIGTERM still ends the
           server within a few seconds.
  port     a tracker on 127.0.0.7:8081, named by [service] adtrack_host:
           exactly one report per counted play reaches it.
  stall    a client that asks /co for an 8 MiB ad and reads nothing, with
           [adserver] reply_stall_ms = 3000: the server's own CPU time
           (/proc/<pid>/stat) while it holds the reply stays near what it
           takes at rest, an honest /popad is answered meanwhile, and the
           connection is reset within the bound.
"""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common"))
import sanitizer_watch  # noqa: E402
import session_bus  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SINK = os.path.join(HERE, "..", "..", "fakes", "tracking_sink.py")
QEB_ADS = os.path.abspath(sys.argv[1])
WEBVIEW = os.path.abspath(sys.argv[2])
PHASES = sys.argv[3:] or ["cross", "slow", "bigid", "hang", "port", "stall"]
KEY = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"
RPT = "2/0000000000000000/0/7/50102/1"
TRACK_HOST = "127.0.0.7"   # [service] adtrack_host: the tracking the service names
PORT = 8897
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def sql(db, query):
    r = subprocess.run(["sqlite3", "-cmd", ".timeout 5000", db, query], capture_output=True, text=True)
    return r.stdout.strip()


def curl(path, *headers, timeout=10):
    args = ["curl", "-s", "--max-time", str(timeout), "-o", "-", "-w", "\n%{http_code}"]
    for h in headers:
        args += ["-H", h]
    r = subprocess.run(args + ["http://127.0.0.1:%d%s" % (PORT, path)], capture_output=True)
    body, _, code = r.stdout.rpartition(b"\n")
    return code.decode(), body


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


class Sink:
    """tests/fakes/tracking_sink.py on TRACK_HOST:80 (or another port)."""

    def __init__(self, work, silent=False, port=80):
        self.log = os.path.join(work, "track-%s-%d.jsonl" % ("silent" if silent else "ok", port))
        open(self.log, "w").close()
        args = ["/usr/bin/python3", SINK, "--key", KEY, "--log", self.log, "--host", TRACK_HOST, "--port", str(port)]
        self.proc = subprocess.Popen(args + (["--silent"] if silent else []), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.proc.stdout.readline()

    def entries(self):
        with open(self.log) as f:
            return [json.loads(l) for l in f if l.strip()]

    def wait(self, n, limit=15):
        end = time.time() + limit
        while time.time() < end and len(self.entries()) < n:
            time.sleep(0.1)
        return self.entries()

    def stop(self):
        self.proc.stdin.close()
        self.proc.kill()
        self.proc.wait()


class PageSite:
    """A site of its own (another origin) that serves the attack page and
    logs every request it gets, the play reports a page's "loc" would draw
    among them."""

    def __init__(self, host, port):
        self.requests = []
        site = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                site.requests.append(self.path)
                if self.path == "/slow":
                    time.sleep(2)  # keeps the page loading while its fetches run
                    body, kind = b"", "image/gif"
                elif self.path == "/attack.html":
                    body, kind = site.page().encode(), "text/html"
                else:
                    body, kind = b"ok", "text/plain"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.origin = "%s:%d" % (host, port)
        self.server = ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def page(self):
        loc = self.origin + "/track"
        co = "http://127.0.0.1:%d/co?fid=11&rpt=%s&loc=%s&affid=1200&af=1" % (PORT, RPT, loc)
        imgs = "".join('<img src="%s&seq=%d">' % (co, 100 + i) for i in range(20))
        return """<html><body><div id="out"></div>%s
<script>
const out = document.getElementById("out");
const note = t => out.appendChild(document.createTextNode(t + ";"));
const asks = ["http://127.0.0.1:%d/getstartco?cid=1&af=0&at=0&session=X&dur=5", "%s&seq=200"];
for (const u of asks) {
  fetch(u).then(r => r.text()).then(t => note("read " + t.length)).catch(() => note("blocked"));
  fetch(u, {mode: "no-cors"}).then(() => note("sent")).catch(() => note("refused"));
}
</script><img src="/slow"></body></html>""" % (imgs, PORT, co)

    def stop(self):
        self.server.shutdown()


def start_server(env):
    runs = start_server.runs = getattr(start_server, "runs", 0) + 1
    err = os.path.join(os.path.dirname(env["QEB_SETTINGS"]), "serve%d.err" % runs)
    sanitizer_watch.current().log("qeb-ads serve (run %d)" % runs, err)
    with open(err, "w") as f:
        proc = subprocess.Popen([QEB_ADS, "serve"], env=env, stdout=subprocess.PIPE, stderr=f, text=True)
    line = proc.stdout.readline().strip()
    check(line == "ADSERVER %d" % PORT, "qeb-ads serve listens on %d (%r)" % (PORT, line))
    return proc


def cross_site(work, db, env):
    sink = Sink(work)
    played = lambda: sql(db, "select count(*) from ad_Playcount where file_id=11") + "/" + \
        sql(db, "select PlayedCount from AdFile_Info where file_id=11")
    check(played() == "0/0", "ad 11 has not been played yet")
    # Its web caches and stores stay in the work folder (a page cached by
    # an earlier run must not answer for this one).
    wenv = dict(env, ASAN_OPTIONS=sanitizer_watch.add_options(env.get("ASAN_OPTIONS"), "detect_leaks=0"),
                XDG_CACHE_HOME=os.path.join(work, "xdg-cache"), XDG_DATA_HOME=os.path.join(work, "xdg-data"),
                XDG_CONFIG_HOME=os.path.join(work, "xdg-config"))
    # xvfb-run's display gets a session-bus setting of its own, as every
    # test display does.
    bus_folder = os.path.join(work, "display")
    wenv = session_bus.environment(wenv, bus_folder)
    for host in ("127.0.0.2", "127.0.0.1"):
        site = PageSite(host, 8000)
        r = subprocess.run(["xvfb-run", "-a", WEBVIEW, "http://%s/attack.html" % site.origin], capture_output=True,
                           text=True, timeout=120, env=wenv)
        time.sleep(1)
        check(r.returncode == 0, "WebKitGTK loaded the page on %s (%r)" % (site.origin, r.stderr[-200:]))
        check("read" not in r.stdout, "the page on %s read no answer (%r)" % (site.origin, r.stdout.strip()))
        check(played() == "0/0", "the page on %s made no play count (%s)" % (site.origin, played()))
        tracks = [p for p in site.requests if p.startswith("/track")]
        check(tracks == [], "the page on %s drew no play report to itself (%d)" % (site.origin, len(tracks)))
        site.stop()
    check(sink.entries() == [], "the service's tracking got nothing from the pages")
    session_bus.judge(check, session_bus.launches(bus_folder))

    # What curl can forge the way a browser would.
    gs = "/getstartco?cid=1&af=0&at=0&session=C&dur=5"
    for what, headers in [("a foreign Host (DNS rebinding)", ["Host: rebind.example:%d" % PORT]),
                          ("a foreign Origin", ["Origin: http://127.0.0.2:8000"]),
                          ("another port's Origin", ["Origin: http://127.0.0.1:8000"]),
                          ("Sec-Fetch-Site: cross-site", ["Sec-Fetch-Site: cross-site"]),
                          ("Sec-Fetch-Site: same-site", ["Sec-Fetch-Site: same-site"])]:
        code, body = curl(gs, *headers)
        check(code == "403" and b"PRELOAD" not in body, "%s is refused (%s %r)" % (what, code, body[:40]))
    code, body = curl(gs, "Host: localhost:%d" % PORT)
    check(code == "200" and b"<PRELOAD>" in body, "the hub's own request (Host localhost) is answered (%s)" % code)
    code, body = curl(gs, "Origin: http://127.0.0.1:%d" % PORT, "Sec-Fetch-Site: same-origin")
    check(code == "200" and b"<PRELOAD>" in body, "an ad page's own request is answered (%s)" % code)

    # An honest play whose request names another host: the report goes to
    # the service's tracking, and nothing to the named host.
    other = PageSite("127.0.0.9", 80)
    code, body = curl("/co?fid=10&seq=300&rpt=%s&loc=127.0.0.9/evil&affid=1200&af=1" % RPT)
    check(code == "200" and body == b"ABC", "an honest /co streams the ad (%s %r)" % (code, body))
    got = sink.wait(1)
    check(len(got) == 1 and got[0]["path"] == "/co/co.html" and got[0]["ad"] == "10" and got[0]["layout_ok"],
          "the play report went to the service's tracking (%r)" % got)
    check(other.requests == [], "nothing went to the host the request named (%r)" % other.requests)
    other.stop()
    sink.stop()


def popad_latency():
    """Seconds until an honest /popad is answered in full (None: never)."""
    start = time.time()
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        s.settimeout(10)
        s.sendall(b"GET /popad HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % PORT)
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        return time.time() - start if data.startswith(b"HTTP/1.1 200") and data.endswith(b"</FRAMESET>") else None
    except OSError:
        return None


def honest_while(attack, seconds):
    """Runs `attack` (a function taking a stop event) for `seconds` and asks
    /popad every half second meanwhile; the answer times."""
    stop = threading.Event()
    t = threading.Thread(target=attack, args=(stop,), daemon=True)
    t.start()
    time.sleep(2)  # the attack is in place
    times = []
    end = time.time() + seconds
    while time.time() < end:
        times.append(popad_latency())
        time.sleep(0.5)
    stop.set()
    t.join(30)
    return times


def slowloris(stop, count=400):
    head = b"GET /popad HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % PORT
    socks = [None] * count
    while not stop.is_set():
        for i in range(count):
            s = socks[i]
            try:
                if s is None:
                    s = socket.create_connection(("127.0.0.1", PORT), timeout=1)
                    s.sendall(head)
                    socks[i] = s
                else:
                    s.send(b"X")
            except OSError:
                if s is not None:
                    s.close()
                socks[i] = None
        stop.wait(1)
    for s in socks:
        if s is not None:
            s.close()


def non_readers(stop, count=200):
    socks = [None] * count
    seq = [0]

    def open_one():
        seq[0] = (seq[0] + 1) % 1000
        s = socket.create_connection(("127.0.0.1", PORT), timeout=1)
        s.sendall(b"GET /co?fid=30&seq=%d&rpt=%s&loc=x/t&affid=1&af=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                  % (seq[0], RPT.encode(), PORT))
        return s

    while not stop.is_set():
        for i in range(count):
            s = socks[i]
            try:
                if s is None:
                    socks[i] = open_one()
                    continue
                p = select.poll()
                p.register(s, select.POLLERR | select.POLLHUP)
                if p.poll(0):  # cut off: come back
                    s.close()
                    socks[i] = open_one()
            except OSError:
                if s is not None:
                    s.close()
                socks[i] = None
        stop.wait(0.5)
    for s in socks:
        if s is not None:
            s.close()


# Starvation, not speed: see the phase's description above.
HONEST_BOUND = 3.0


def slow_clients(proc):
    times = honest_while(slowloris, 10)
    answered = [t for t in times if t is not None]
    check(len(answered) == len(times) and max(answered) < HONEST_BOUND,
          "400 slow senders: every honest /popad answered (%s s)" %
          ", ".join("-" if t is None else "%.2f" % t for t in times))
    base = rss_kb(proc.pid)
    peak = [base]

    def watched(stop):
        w = threading.Thread(target=non_readers, args=(stop,), daemon=True)
        w.start()
        while not stop.wait(0.2):
            peak[0] = max(peak[0], rss_kb(proc.pid))
        w.join(30)

    times = honest_while(watched, 10)
    answered = [t for t in times if t is not None]
    check(len(answered) == len(times) and max(answered) < HONEST_BOUND,
          "200 non-readers: every honest /popad answered (%s s)" %
          ", ".join("-" if t is None else "%.2f" % t for t in times))
    grew = (peak[0] - base) // 1024
    check(grew < 100, "200 non-readers: the server's memory grew by %d MB (bound 100)" % grew)


def big_id(db):
    before = sql(db, "select PlayedCount from AdFile_Info where file_id=10")
    code, body = curl("/co?fid=4294967306&seq=400&rpt=%s&loc=%s/co/co.html&affid=1&af=1" % (RPT, TRACK_HOST))
    check(code == "200" and body == b"", "fid 4294967306 is an unknown ad: an empty answer (%s %r)" % (code, body))
    code, body = curl("/startco?fid=4294967306&seq=401&rpt=%s&loc=l&affid=1&af=2&session=B" % RPT)
    check(code == "000" and body == b"", "/startco of fid 4294967306 is closed unanswered (%s)" % code)
    time.sleep(0.5)
    check(sql(db, "select PlayedCount from AdFile_Info where file_id=10") == before, "ad 10 was not counted")


def hanging_tracker(work, proc):
    sink = Sink(work, silent=True)
    code, body = curl("/co?fid=10&seq=500&rpt=%s&loc=%s/co/co.html&affid=1&af=1" % (RPT, TRACK_HOST))
    check(code == "200" and body == b"ABC", "a complete play (%s %r)" % (code, body))
    check(len(sink.wait(1)) == 1, "its report reached the tracker, which does not answer")
    start = time.time()
    proc.send_signal(signal.SIGTERM)
    try:
        rc = proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = proc.wait()
    took = time.time() - start
    check(rc == 0 and took < 5, "SIGTERM ends the server in %.1f s with %d (bound 5 s)" % (took, rc))
    sink.stop()


def own_server(work, name, extra):
    """qeb-ads serve on the same store with settings of its own."""
    settings = os.path.join(work, name + ".ini")
    with open(settings, "w") as f:
        f.write("[paths]\nuser_folder = %s/user\n[keys]\ntag_J = %s\n%s" % (work, KEY, extra))
    # The watch's options are in this process's environment: its reports
    # land in the work folder like the first server's.
    env = dict(os.environ, QEB_SETTINGS=settings)
    return start_server(env)


def stop_server(proc, watch, name):
    watch.ended(name, sanitizer_watch.stop(proc, 30))


def tracker_port(work, db, watch):
    proc = own_server(work, "port", "[service]\nadtrack_host = %s:8081\n" % TRACK_HOST)
    sink = Sink(work, port=8081)
    at80 = Sink(work)
    # A play is kept by its second (the next one when that is taken, and
    # no further): the earlier phases' plays of this ad must lie two
    # seconds back, or one of these is not counted.
    time.sleep(2)
    before = int(sql(db, "select count(*) from ad_Playcount where file_id=10"))
    for seq in (600, 600, 601):  # the same number twice: one play
        code, body = curl("/co?fid=10&seq=%d&rpt=%s&loc=127.0.0.9/evil&affid=1200&af=1" % (seq, RPT))
        check(code == "200" and body == b"ABC", "play %d streams the ad (%s)" % (seq, code))
    got = sink.wait(2)
    time.sleep(1)  # a third report, or a third count, would come now
    got = sink.entries()
    # Read after the reports: the count may be written after the answer
    # has gone out.
    counted = int(sql(db, "select count(*) from ad_Playcount where file_id=10")) - before
    check(counted == 2 and len(got) == 2 and all(e["path"] == "/co/co.html" and e["ad"] == "10" and e["layout_ok"]
                                                 for e in got),
          "adtrack_host %s:8081: %d counted plays, %d reports there (%r)" % (TRACK_HOST, counted, len(got), got))
    check(at80.entries() == [], "nothing went to port 80")
    at80.stop()
    sink.stop()
    stop_server(proc, watch, "qeb-ads serve (tracker on 8081)")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stalled_reader(work, db, watch):
    bound = 3.0
    proc = own_server(work, "stall", "[adserver]\nreply_stall_ms = %d\n" % (bound * 1000))
    time.sleep(1)
    c0, t0 = cpu_seconds(proc.pid), time.time()
    time.sleep(3)
    idle = (cpu_seconds(proc.pid) - c0) / (time.time() - t0)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", PORT))
    s.sendall(b"GET /co?fid=31&seq=700&rpt=%s&loc=x/t&affid=1&af=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
              % (RPT.encode(), PORT))
    sent = time.time()
    time.sleep(0.5)  # the reply fills what the connection holds
    c0, t0 = cpu_seconds(proc.pid), time.time()
    honest = popad_latency()
    p = select.poll()
    p.register(s, select.POLLRDHUP)
    events = p.poll(30000)  # only catches a server that never lets go
    held = time.time() - t0
    rate = (cpu_seconds(proc.pid) - c0) / held
    closed = time.time() - sent
    print("CPU at rest %.3f s/s, holding a non-reader %.3f s/s; reset after %.1f s (bound %.0f s)"
          % (idle, rate, closed, bound), flush=True)
    check(honest is not None, "an honest /popad is answered while the reply is held")
    check(bool(events) and events[0][1] & (select.POLLERR | select.POLLHUP | select.POLLRDHUP),
          "the non-reader's connection is reset")
    # The kernel may still hand over a last few bytes after the socket
    # filled, which counts as reading once: at most two stall times, plus
    # slack; 30 s would mean it was never cut.
    check(closed < 2 * bound + 3, "reset %.1f s after the request (stall time %.0f s)" % (closed, bound))
    # The old retry loop took about 0.2 s a second more than rest here.
    check(rate < idle + 0.05, "CPU while holding %.3f s/s, at rest %.3f s/s" % (rate, idle))
    check(sql(db, "select count(*) from ad_Playcount where file_id=31") == "0", "nothing counted")
    s.close()
    stop_server(proc, watch, "qeb-ads serve (stalled reader)")


def main():
    work = tempfile.mkdtemp(prefix="qeb-ads-attack-")
    # qeb-ads reports its sanitizer findings (its leaks too) into the work folder.
    watch = sanitizer_watch.Watch(work).install()
    settings = os.path.join(work, "settings.ini")
    with open(settings, "w") as f:
        # No overall deadline for a report: a silent tracker would hold it
        # for as long as it likes.
        f.write("[paths]\nuser_folder = %s/user\n[keys]\ntag_J = %s\n[service]\nadtrack_host = %s\n"
                "[http]\ntotal_timeout = 0\n" % (work, KEY, TRACK_HOST))
    # Freed memory is given back at once, so /proc shows what is held.
    env = dict(os.environ, QEB_SETTINGS=settings,
               ASAN_OPTIONS=sanitizer_watch.add_options(os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"))

    proc = start_server(env)
    watch.ended("qeb-ads serve (first run)", sanitizer_watch.stop(proc, 60))
    db = os.path.join(work, "user", "QEB")
    segments = "with recursive s(n) as (select 0 union all select n + 1 from s where n < 79) " \
               "insert into file_content select 30, n, randomblob(65536), 65536 from s;"
    subprocess.run(["sqlite3", db, """
    insert into File_Info values (10,3,'d',3,65536,'gif','',4,0,1);
    insert into AdFile_Info values (10,0,4000000000,5,'*',0,1,65539,0,'','',0,0,5,'*',0,'*',6,0);
    insert into file_content values (10,0,x'414243',3);
    insert into File_Info values (11,3,'e',3,65536,'gif','',4,0,1);
    insert into AdFile_Info values (11,0,4000000000,5,'*',0,1,3,0,'','',0,0,5,'*',0,'*',6,0);
    insert into file_content values (11,0,x'444546',3);
    insert into File_Info values (30,3,'big',5242880,65536,'wmv','',4,0,1);
    insert into AdFile_Info values (30,0,4000000000,5,'*',0,1,3,0,'','',0,0,5,'*',0,'*',6,0);
    insert into File_Info values (31,3,'large',8388608,65536,'wmv','',4,0,1);
    insert into AdFile_Info values (31,0,4000000000,5,'*',0,1,3,0,'','',0,0,5,'*',0,'*',6,0);
    """ + segments + segments.replace("< 79", "< 127").replace("select 30,", "select 31,")], check=True)

    proc = start_server(env)
    if "cross" in PHASES:
        cross_site(work, db, env)
    if "slow" in PHASES:
        slow_clients(proc)
    if "bigid" in PHASES:
        big_id(db)
    if "hang" in PHASES:
        hanging_tracker(work, proc)
    watch.ended("qeb-ads serve", sanitizer_watch.stop(proc, 30))
    if "port" in PHASES:
        tracker_port(work, db, watch)
    if "stall" in PHASES:
        stalled_reader(work, db, watch)
    watch.judge(check)
    if failures:
        print("work folder kept: %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    print("FAILED: %d" % len(failures) if failures else "PASSED")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
