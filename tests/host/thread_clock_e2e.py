#!/usr/bin/env python3
"""xsession.ThreadClock, which the window tests use to leave out of a main
thread's standing still what a loaded machine imposes on it, against a
process whose main thread waits on the network, then on the display
server, then works: only the wait on the display server may be excused,
or a host that waits on the network on its window's thread would pass.

usage: thread_clock_e2e.py"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsession  # noqa: E402

# Reports, then waits 3 s on a UDP socket of its own (nothing is sent), then
# 4 s on a connection to the display server (which sends nothing unasked),
# then works 2 s.
WAITER = """
import select, socket, sys, time
x = socket.socket(socket.AF_UNIX)
x.connect(sys.argv[1])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("127.0.0.1", 0))
print("ready", flush=True)
for sock, seconds in ((u, 3), (x, 4)):
    p = select.poll()
    p.register(sock, select.POLLIN)
    p.poll(seconds * 1000)
    print("waited", time.monotonic(), flush=True)
end = time.monotonic() + 2
while time.monotonic() < end:
    pass
"""


def main():
    try:
        display = xsession.Display()
    except xsession.Skip as e:
        print("skip:", e)
        return 77
    check = xsession.Checks()
    try:
        socket_path = "/tmp/.X11-unix/X" + display.name[1:]
        proc = subprocess.Popen([sys.executable, "-c", WAITER, socket_path], stdout=subprocess.PIPE, text=True)
        check(proc.stdout.readline().strip() == "ready", "the waiting process is ready")
        clock = xsession.ThreadClock(proc.pid, display.xvfb.pid)
        t0 = time.monotonic()
        t1 = float(proc.stdout.readline().split()[1])
        t2 = float(proc.stdout.readline().split()[1])
        proc.wait(120)
        for note in sorted(clock.notes):
            print("note:", note)
        network = clock.excused(t0, t1)
        shown = clock.excused(t1, t2)
        print("excused: %.2f of %.2f s on the network, %.2f of %.2f s on the display server"
              % (network, t1 - t0, shown, t2 - t1), flush=True)
        # A sleeping thread waits for no CPU: nothing of a network wait
        # may go (a little for the moments around it).
        check(network < 0.5, "a wait on the network is the thread's own (%.2f s excused)" % network)
        # Samples a busy machine delays only make the count lower.
        check(shown >= 1.0, "a wait for the display server's reply is excused (%.2f s)" % shown)
    finally:
        display.close()
    xsession.session_bus.judge(check, display.bus_launches)
    return check.result()


if __name__ == "__main__":
    sys.exit(main())
