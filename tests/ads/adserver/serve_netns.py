#!/usr/bin/python3
"""qeb-ads serve in a network namespace of its own (started by CTest with
unshare -n): with 8897 and 8896 taken it listens on 8895, only on
127.0.0.1, and every answer URL names 8895; with all of 8888-8897 taken it
exits 1. The store is filled with the sqlite3 program, apart from our code.

    serve_netns.py <path of qeb-ads>
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common"))
import sanitizer_watch  # noqa: E402
import session_bus  # noqa: E402
from stalled_client import ask_and_read_nothing, connection_ends  # noqa: E402

QEB_ADS = sys.argv[1]
WEBVIEW = sys.argv[2] if len(sys.argv) > 2 else None
KEY = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def occupy(ports, host="127.0.0.1"):
    socks = []
    for p in ports:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, p))
        s.listen(1)
        socks.append(s)
    return socks


def start(env):
    runs = start.runs = getattr(start, "runs", 0) + 1
    err = os.path.join(os.path.dirname(env["QEB_SETTINGS"]), "serve%d.err" % runs)
    sanitizer_watch.current().log("qeb-ads serve (run %d)" % runs, err)
    with open(err, "w") as f:
        proc = subprocess.Popen([QEB_ADS, "serve", "--seconds", "120"], env=env, stdout=subprocess.PIPE,
                                stderr=f, text=True)
    line = proc.stdout.readline()
    return proc, line.strip()


def curl(url):
    r = subprocess.run(["curl", "-s", "--max-time", "30", url], capture_output=True)
    return r.returncode, r.stdout


def main():
    work = tempfile.mkdtemp(prefix="qeb-ads-serve-")
    # qeb-ads reports its sanitizer findings into the work folder.
    sanitizer_watch.Watch(work).install()
    settings = os.path.join(work, "settings.ini")
    with open(settings, "w") as f:
        f.write("[paths]\nuser_folder = %s/user\n[keys]\ntag_J = %s\n" % (work, KEY))
    env = dict(os.environ, QEB_SETTINGS=settings)

    # First run creates the store; then the fixture rows go in with sqlite3.
    proc, line = start(env)
    check(line == "ADSERVER 8897", "free ports: listens on 8897 (%r)" % line)
    proc.terminate()
    check(proc.wait(timeout=60) == 0, "SIGTERM ends it with 0")
    db = os.path.join(work, "user", "QEB")
    sql = """
    insert into File_Info values (10,3,'d',3,65536,'gif','',4,0,1);
    insert into AdFile_Info values (10,0,4000000000,5,'*',0,1,65539,0,'','',0,0,5,'*',0,'*',6,0);
    insert into file_content values (10,0,x'414243',3);
    insert into ad_Language values (10,'*');
    insert into ad_Group values (10,-1);
    insert into File_Info values (20,3,'t',3,65536,'wmv','',4,0,1);
    insert into AdFile_Info values (20,0,4000000000,5,'*',0,1,4,0,'','',0,7,5,'*',0,'*',6,0);
    insert into AdTemplate values (7,1,'@server@:@port@|@urlcodesmil@|@src@');
    insert into File_Info values (21,3,'p',3,65536,'wmv','',4,0,1);
    insert into AdFile_Info values (21,0,4000000000,5,'*',0,1,4,0,'','',0,8,5,'*',0,'*',6,0);
    insert into AdTemplate values (8,1,'<html><body><h1>Ad @fid@ from @server@:@port@</h1>'
      || '<script>document.body.appendChild(document.createTextNode("script ran for " + "@session@"))</script>'
      || '</body></html>');
    """
    subprocess.run(["sqlite3", db, sql], check=True)

    held = occupy([8897]) + occupy([8896], "0.0.0.0")
    proc, line = start(env)
    check(line == "ADSERVER 8895", "8897 and 8896 taken: listens on 8895 (%r)" % line)
    rc, body = curl("http://127.0.0.1:8895/getstartco?cid=1&af=0&at=0&session=P1&dur=5")
    check(rc == 0 and b"<URL>http://127.0.0.1:8895/startco?fid=10&amp;seq=0&amp;af=1&amp;session=P1</URL>" in body,
          "PRELOAD names 8895")
    rc, body = curl("http://127.0.0.1:8895/event.asx?dur=5&cid=1&rpt=1/2&loc=127.0.0.1:1/t&af=2&at=0&session=E")
    check(rc == 0 and b'<REF HREF="http://127.0.0.1:8895/startco?fid=10&amp;seq=1&amp;' in body,
          "event playlist names 8895")
    rc, body = curl("http://127.0.0.1:8895/startco?fid=20&seq=3&rpt=1/2&loc=127.0.0.1:1/t&affid=1&af=2&session=T")
    check(rc == 0 and body == b"127.0.0.1:8895|http://127.0.0.1:8895/smil?videosrc=|"
          b"http://127.0.0.1:8895/co?fid=20&seq=3&rpt=1/2&loc=127.0.0.1:1/t&affid=1&af=2",
          "template page names 8895 (%r)" % body[:120])
    rc, body = curl("http://127.0.0.1:8895/co?fid=10&seq=4&rpt=1/2&loc=127.0.0.1:1/t&affid=1&af=1")
    check(rc == 0 and body == b"ABC", "/co streams the stored bytes")
    if WEBVIEW:
        url = "http://127.0.0.1:8895/startco?fid=21&seq=5&rpt=1/2&loc=127.0.0.1:1/t&affid=1&af=2&session=W"
        # GTK and fontconfig keep caches for the process's life: not ours to check.
        # Its web caches and stores stay in the work folder (a page cached
        # by an earlier run must not answer for this one).
        wenv = dict(os.environ, ASAN_OPTIONS=sanitizer_watch.add_options(os.environ.get("ASAN_OPTIONS"),
                                                                          "detect_leaks=0"),
                    XDG_CACHE_HOME=os.path.join(work, "xdg-cache"), XDG_DATA_HOME=os.path.join(work, "xdg-data"),
                    XDG_CONFIG_HOME=os.path.join(work, "xdg-config"))
        # xvfb-run's display gets a session-bus setting of its own, as every
        # test display does.
        bus_folder = os.path.join(work, "display")
        wenv = session_bus.environment(wenv, bus_folder)
        r = subprocess.run(["xvfb-run", "-a", WEBVIEW, url], capture_output=True, text=True, timeout=120, env=wenv)
        session_bus.judge(check, session_bus.launches(bus_folder))
        check(r.returncode == 0 and "Ad 21 from 127.0.0.1:8895" in r.stdout and "script ran for @session@" in r.stdout,
              "template page shown by WebKitGTK (%r %r)" % (r.stdout[:200], r.stderr[-300:]))
    ss = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
    ours = [l.split()[3] for l in ss.splitlines() if l.split()[3].endswith(":8895")]
    check(ours == ["127.0.0.1:8895"], "ss shows 8895 on 127.0.0.1 only (%s)" % ours)
    proc.send_signal(2)
    check(proc.wait(timeout=60) == 0, "SIGINT ends it with 0")
    for s in held:
        s.close()

    # A 5 MiB ad asked for by clients that read nothing: stopped while
    # their replies wait for room, the server ends cleanly (it used to die
    # by SIGSEGV in its last pass over the parked replies).
    segments = ["insert into file_content values (30,%d,randomblob(65536),65536);" % i for i in range(80)]
    subprocess.run(["sqlite3", db, "insert into File_Info values (30,3,'big',%d,65536,'wmv','',4,0,1);"
                    "insert into AdFile_Info values (30,0,4000000000,5,'*',0,1,4,0,'','',0,0,5,'*',0,'*',6,0);"
                    % (80 * 65536) + "".join(segments)], check=True)
    for readers in (1, 3):
        proc, line = start(env)
        check(line == "ADSERVER 8897", "listens on 8897 again (%r)" % line)
        clients = [ask_and_read_nothing(8897, "/co?fid=30&seq=%d&rpt=1/2&loc=127.0.0.1:1/t&affid=1&af=1" % (40 + i))
                   for i in range(readers)]
        check(all(c is not None for c in clients), "%d client(s) hold a reply they do not read" % readers)
        time.sleep(1)  # the reply has begun and cannot go on
        proc.terminate()
        code = proc.wait(timeout=60)
        check(code == 0, "SIGTERM with %d reply(ies) waiting for room ends it with 0 (%r)" % (readers, code))
        for c in clients:
            if c is not None:
                check(connection_ends(c), "the client's connection ended")
                c.close()

    held = occupy(range(8888, 8898))
    proc, line = start(env)
    code = proc.wait(timeout=60)
    check(code == 1 and line == "", "all ten ports taken: exit 1, no ADSERVER line (%d %r)" % (code, line))
    for s in held:
        s.close()

    sanitizer_watch.current().judge(check)
    if failures:
        print("work folder kept: %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    print("FAILED: %d" % len(failures) if failures else "PASSED")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
