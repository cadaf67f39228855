#!/usr/bin/python3
"""qeb-ads serve started while the sqlite3 program holds the write lock on
the store (BEGIN IMMEDIATE) longer than the store's busy time-out, so the
server comes up with its store closed; the lock goes 2 s after the server
listens. Then /co serves the ad's bytes and the play is counted. Run by CTest in a
network namespace of its own (the server takes the fixed port 8897).

    locked_store.py <path of qeb-ads>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common"))
import sanitizer_watch  # noqa: E402

QEB_ADS = sys.argv[1]
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def sql(db, text):
    return subprocess.run(["sqlite3", "-batch", "-cmd", ".timeout 10000", db, text], capture_output=True,
                          text=True, check=True).stdout.strip()


def curl(url):
    r = subprocess.run(["curl", "-s", "--max-time", "30", url], capture_output=True)
    return r.returncode, r.stdout


def main():
    work = tempfile.mkdtemp(prefix="qeb-ads-locked-")
    # qeb-ads reports its sanitizer findings into the work folder.
    watch = sanitizer_watch.Watch(work).install()
    settings = os.path.join(work, "settings.ini")
    with open(settings, "w") as f:
        f.write("[paths]\nuser_folder = %s/user\n" % work)
    env = dict(os.environ, QEB_SETTINGS=settings)

    # A first run creates the store; the ad goes in with sqlite3.
    first = subprocess.run([QEB_ADS, "serve", "--seconds", "0"], env=env, capture_output=True, text=True,
                           timeout=60)
    with open(os.path.join(work, "first.err"), "w") as f:
        f.write(first.stderr)
    watch.log("qeb-ads serve (first run)", os.path.join(work, "first.err"))
    watch.ended("qeb-ads serve (first run)", first.returncode)
    check(first.stdout.strip() == "ADSERVER 8897", "first run listens on 8897 (%r)" % first.stdout)
    db = os.path.join(work, "user", "QEB")
    sql(db, """
    insert into File_Info values (10,3,'d',3,65536,'gif','',4,0,1);
    insert into AdFile_Info values (10,0,4000000000,5,'*',0,1,4,0,'','',0,0,5,'*',0,'*',6,0);
    insert into file_content values (10,0,x'414243',3);
    insert into ad_Language values (10,'*');
    insert into ad_Group values (10,-1);
    insert into AdTemplate values (1,1,'t');
    """)

    holder = subprocess.Popen(["sqlite3", "-batch", db, "-cmd", "BEGIN IMMEDIATE;", "-cmd", ".print LOCKED"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    check(holder.stdout.readline().strip() == "LOCKED", "sqlite3 holds the write lock")
    probe = subprocess.run(["sqlite3", "-batch", db, "BEGIN IMMEDIATE;"], capture_output=True, text=True)
    check("locked" in probe.stderr, "nobody else may write (%r)" % probe.stderr.strip())

    err = os.path.join(work, "serve.err")
    watch.log("qeb-ads serve", err)
    with open(err, "w") as f:
        server = subprocess.Popen([QEB_ADS, "serve", "--seconds", "120"], env=env, stdout=subprocess.PIPE,
                                  stderr=f, text=True)

    started = time.monotonic()
    line = server.stdout.readline().strip()
    check(line == "ADSERVER 8897", "listens on 8897 (%r) after %.1f s" % (line, time.monotonic() - started))
    time.sleep(2)
    holder.stdin.close()  # sqlite3 ends and its transaction with it
    holder.wait()
    check(sql(db, "select count(*) from ad_Playcount;") == "0", "the lock is gone")

    rc, body = curl("http://127.0.0.1:8897/co?fid=10&seq=1&rpt=2/0000000000000000/0/7/50102/1&loc=127.0.0.1:1/t&affid=1&af=1")
    check(rc == 0 and body == b"ABC", "/co after the lock serves the ad (%d, %r)" % (rc, body))
    counted = ""
    for _ in range(100):
        counted = sql(db, "select count(*) from ad_Playcount where file_id = 10;")
        if counted == "1":
            break
        time.sleep(0.1)
    check(counted == "1", "the play is counted in the store (%s)" % counted)

    server.terminate()
    check(server.wait(timeout=60) == 0, "SIGTERM ends it with 0")
    watch.judge(check)
    if failures:
        print("work folder kept: %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    print("FAILED: %d" % len(failures) if failures else "PASSED", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
