#!/usr/bin/python3
"""Another local user's side of foreign_ipc_e2e.py, run as that user: makes
the helper's queue or single-run segment before the helper does.

Usage:
  other_user.py queue MODE [URL]      make the queue (octal MODE); with a URL,
                                      put a URL command into it
  other_user.py segment MODE [attach] make the segment, and stay attached
Prints "ready" once the object is made, then holds it until its input
closes."""
import ctypes
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from commander_kit import IPC_CREAT, IPC_EXCL, QUEUE_KEY, SHM_KEY, libc, record  # noqa: E402

kind, mode = sys.argv[1], int(sys.argv[2], 8)
if kind == "queue":
    qid = libc.msgget(QUEUE_KEY, IPC_CREAT | IPC_EXCL | mode)
    if qid < 0:
        sys.exit("msgget: %s" % os.strerror(ctypes.get_errno()))
    if len(sys.argv) > 3:
        data = record(1, sys.argv[3])
        buf = ctypes.create_string_buffer(data, len(data))
        if libc.msgsnd(qid, buf, 272, 0) != 0:
            sys.exit("msgsnd: %s" % os.strerror(ctypes.get_errno()))
else:
    sid = libc.shmget(SHM_KEY, 4, IPC_CREAT | IPC_EXCL | mode)
    if sid < 0:
        sys.exit("shmget: %s" % os.strerror(ctypes.get_errno()))
    if sys.argv[3:] == ["attach"] and libc.shmat(sid, None, 0) in (None, ctypes.c_void_p(-1).value):
        sys.exit("shmat: %s" % os.strerror(ctypes.get_errno()))
print("ready uid %d" % os.geteuid(), flush=True)
sys.stdin.read()
