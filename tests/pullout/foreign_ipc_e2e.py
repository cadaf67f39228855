#!/usr/bin/python3
"""Another local user against PullOutApp: that user makes the helper's
command queue or its single-run segment before the helper starts, and the
helper must refuse to run on them, with a message that says why, instead of
taking that user's commands or being kept alive by that user. Objects of
the helper's own user, left from before, are still used.

Runs as the real root (the other user is a user id of its own, run with
setpriv) in a network and IPC namespace of its own, with its own Xvfb and
openbox; skipped when not root.

Usage: foreign_ipc_e2e.py PULLOUTAPP
"""
import ctypes
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from commander_kit import (IPC_CREAT, PAGES, QUEUE_KEY, SHM_KEY, Commander, check,  # noqa: E402
                           enter_namespaces, exit_status, failures, libc, read_log, requests,
                           wait_for)
import commander_kit as kit  # noqa: E402

APP = os.path.abspath(sys.argv[1])
HERE = os.path.dirname(os.path.abspath(__file__))
enter_namespaces(real_root=True)


def free_uid():
    for uid in range(47000, 60000):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    raise RuntimeError("no free user id")


OTHER_UID = free_uid()


def other_user(*args):
    """The other user's side, holding what it made until it is ended."""
    p = subprocess.Popen(["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID,
                          "--clear-groups", "/usr/bin/python3", OTHER] + list(args),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
    line = p.stdout.readline()
    if not line.startswith("ready"):
        raise RuntimeError("the other user's side did not start: %r" % line)
    return p


def hold_segment():
    """The commander attaches to the segment (making it, 0600, if missing)."""
    sid = libc.shmget(SHM_KEY, 4, IPC_CREAT | 0o600)
    addr = libc.shmat(sid, None, 0)
    if sid < 0 or addr in (None, ctypes.c_void_p(-1).value):
        raise RuntimeError("the commander could not hold the segment")
    return addr


work = tempfile.mkdtemp(prefix="pullout-foreign-")
# The other user runs a copy of its side: the checkout may lie where only
# its owner can read (Debian's /root is 0700).
other_dir = tempfile.mkdtemp(prefix="pullout-other-", dir="/tmp")
os.chmod(other_dir, 0o755)
for path in ("other_user.py", "commander_kit.py", "../common/sanitizer_watch.py",
             "../common/session_bus.py"):
    name = os.path.basename(path)
    shutil.copy(os.path.join(HERE, path), other_dir)
    os.chmod(os.path.join(other_dir, name), 0o644)
OTHER = os.path.join(other_dir, "other_user.py")
# Every PullOutApp reports its sanitizer findings into the work folder.
watch = kit.sanitizer_watch.Watch(work).install()
procs = []
SETTINGS = "[pullout]\nsignin_host = 127.0.0.1:1\n"
PAGES["/theirs.html"] = "<html><body onload=\"fetch('/ready-theirs')\">theirs</body></html>"
PAGES["/ours.html"] = "<html><body onload=\"fetch('/ready-ours')\">ours</body></html>"


def refused(tag, helper, what):
    """The helper ends at once, not with success, saying what it refused."""
    status = exit_status(helper, 20)
    err = read_log(work, tag + ".err")
    check(status not in (None, 0), "%s: the helper refuses to run (status %s)" % (what, status))
    check("refusing to run" in err and "another user" in err and "runtime error" not in err,
          "%s: it says why (%r)" % (what, err.strip()[-300:]))


def end_case(helper, other, addr):
    if helper.poll() is None:
        helper.kill()
        helper.wait()
    if other:
        other.stdin.close()
        other.wait()
    if addr:
        libc.shmdt(ctypes.c_void_p(addr))
    kit.remove_ipc_objects()


try:
    xenv = kit.start_display(work, procs)
    base = kit.serve_pages()
    print("the other user is uid %d" % OTHER_UID)

    # The other user makes the queue first, open to all, with a command
    # showing a page of theirs already in it.
    other = other_user("queue", "0666", base + "/theirs.html")
    addr = hold_segment()
    helper = kit.start_helper(APP, xenv, work, "queue", SETTINGS, procs)
    refused("queue", helper, "queue made by another user")
    # A helper that took the command may need a while to load the page.
    check(not wait_for(lambda: requests.count("/theirs.html"), 40 if helper.poll() is None else 1),
          "queue made by another user: their page never shown")
    end_case(helper, other, addr)

    # The other user makes the segment first, open to all, and stays
    # attached: the helper must not run on a segment that user can hold.
    other = other_user("segment", "0666", "attach")
    addr = hold_segment()
    helper = kit.start_helper(APP, xenv, work, "segment-open", SETTINGS, procs)
    time.sleep(3)
    libc.shmdt(ctypes.c_void_p(addr))  # the commander leaves
    refused("segment-open", helper, "segment made by another user and held")
    end_case(helper, other, None)

    # The other user makes the segment first, for themselves only.
    other = other_user("segment", "0600")
    addr = hold_segment()
    helper = kit.start_helper(APP, xenv, work, "segment-closed", SETTINGS, procs)
    refused("segment-closed", helper, "segment made by another user, mode 0600")
    end_case(helper, other, addr)

    # Objects of the helper's own user, left from an earlier run, are used.
    leftover = libc.msgget(QUEUE_KEY, IPC_CREAT | 0o600)
    check(leftover >= 0, "own queue left from before")
    addr = hold_segment()
    helper = kit.start_helper(APP, xenv, work, "own", SETTINGS, procs)
    cmd = Commander()
    cmd.send(1, base + "/ours.html")
    check(wait_for(lambda: requests.count("/ready-ours") == 1, 60),
          "own objects: a command is acted on")
    cmd.send(4)
    check(exit_status(helper) == 0, "own objects: close ends the helper with status 0")
    end_case(helper, None, addr)
    err = read_log(work, "own.err")
    check("runtime error" not in err and "refusing" not in err, "own objects: no complaint")
finally:
    if failures or sys.exc_info()[0]:
        kit.print_logs(work)
    kit.stop_all(procs)
    kit.session_bus.judge(check, kit.bus_launches(work))
    kit.remove_ipc_objects()
    watch.judge(check)
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(other_dir, ignore_errors=True)

kit.finish()
