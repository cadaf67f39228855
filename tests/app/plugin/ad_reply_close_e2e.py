#!/usr/bin/env python3
"""The hub's ad server stopped while a reply waits for room: qeb-host with
the real plug-in under ASan, its ad store holding a 5 MiB ad (rows put in
with the sqlite3 program), and a client in the test that asks the ad server
(127.0.0.1:8897, in the test's own namespaces) for that ad with a small
receive buffer and reads nothing, until the reply has filled all the
connection holds. Then the host is ended, once by closing its window and
once by SIGTERM, each in a host run of its own: it exits 0 with no
sanitizer report, and the client's connection ends.

usage: ad_reply_close_e2e.py BUILD_DIR"""
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import xsession  # noqa: E402
import swarm as sw  # noqa: E402
import plugin_e2e  # noqa: E402
from stalled_client import ask_and_read_nothing, connection_ends  # noqa: E402

PORT = 8897
AD_ID = 30
SEGMENTS = 80  # of 64 KiB: 5 MiB, far more than a connection holds
AD_SIZE = SEGMENTS * 65536
AD_PATH = "/co?fid=%d&seq=7&rpt=1/2&loc=127.0.0.1:1/t&affid=1&af=1" % AD_ID
# The host is ended this long after the request (the reply parked by then).
END_AFTER_S = 3.0

# An element, so the plug-in and its hub start; nothing is played.
PAGE = play_road.page_with_player("")


def big_ad_rows():
    """Store rows (SQL) of one 5 MiB ad without a template, in segments of
    random bytes."""
    rows = ["insert into File_Info values (%d,3,'big',%d,65536,'wmv','',4,0,1);" % (AD_ID, AD_SIZE),
            "insert into AdFile_Info values (%d,0,4000000000,30,'*',0,1,2,1,'','',0,0,0,'*',0,'*',6,0);" % AD_ID,
            "insert into ad_Language values (%d,'*');" % AD_ID,
            "insert into ad_Group values (%d,-1);" % AD_ID]
    rows += ["insert into file_content values (%d,%d,randomblob(65536),65536);" % (AD_ID, i)
             for i in range(SEGMENTS)]
    return "".join(rows)


def server_send_queue():
    """Bytes the ad server's side of its connections has queued and the
    client not yet taken (ss, in the test's namespace)."""
    out = subprocess.run(["ss", "-tnH", "state", "established", "( sport = :%d )" % PORT],
                         capture_output=True, text=True, timeout=30).stdout
    return sum(int(line.split()[1]) for line in out.splitlines() if len(line.split()) >= 4)


def listening():
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=2).close()
        return True
    except OSError:
        return None


def run_case(build, display, work, swarm, check, name, end_host):
    print("--- %s" % name, flush=True)
    failed = len(check.failures)
    os.makedirs(os.path.join(work, "host"))
    server = xsession.PageServer({"/page.html": PAGE})
    fake = plugin_e2e.ServiceFake(work)
    host = client = None
    try:
        settings = play_road.write_host_settings(work, swarm, server.url("/page.html"), fake.host_port())
        # A store of the case's own.
        play_road.edit_settings(settings, {"user_folder": os.path.join(work, "user")})
        play_road.make_ad_store(build, settings, big_ad_rows())
        host = xsession.Host(display, os.path.join(build, "src", "host", "qeb-host"), server.url("/page.html"),
                             {}, env={"SDL_AUDIODRIVER": "dummy", "QEB_SETTINGS": settings},
                             workdir=os.path.join(work, "host"))
        display.wait_for("channel list served", lambda: play_road.lists_served(fake) or None, timeout=90)
        display.wait_for("the ad server on %d" % PORT, listening, timeout=60)
        display.wait_for("window", lambda: display.window("QEB Player"))

        asked = time.monotonic()
        client = ask_and_read_nothing(PORT, AD_PATH)
        check(client is not None, "%s: the client holds a reply it does not read" % name)
        if client is None:
            return
        head = client.recv(1024, socket.MSG_PEEK)
        check(head.startswith(b"HTTP/1.1 200") and b"\r\nContent-Length: %d\r\n" % AD_SIZE in head,
              "%s: the reply is the 5 MiB ad (%r)" % (name, head[:160]))
        queued = server_send_queue()
        check(queued > 0, "%s: the ad server's side waits for room (%d bytes queued)" % (name, queued))
        time.sleep(max(0.0, asked + END_AFTER_S - time.monotonic()))
        rc = end_host(display, host)
        check(rc == 0, "%s: the host exits with status 0 (%r)" % (name, rc))
        check(connection_ends(client), "%s: the client's connection ends" % name)
    except AssertionError as e:  # a report or wait that never came
        check(False, "%s: %s" % (name, e))
    finally:
        if client is not None:
            client.close()
        if host:
            host.stop()
            if len(check.failures) > failed:
                print(host.log()[-3000:], flush=True)
        fake.close()
        server.close()


CASES = [
    ("window close", lambda display, host: host.close_window(display)),
    # The host ends on SIGTERM as on its window's close.
    ("SIGTERM", lambda display, host: host.stop()),
]


def test(build, display, work, check):
    os.makedirs(os.path.join(work, "swarm"))
    swarm = sw.Swarm(build, os.path.join(work, "swarm"))
    try:
        swarm.start_services()
        for i, (name, end_host) in enumerate(CASES):
            run_case(build, display, os.path.join(work, "case%d" % i), swarm, check, name, end_host)
    finally:
        swarm.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-ad-reply-close-e2e-", test))
