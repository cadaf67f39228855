#!/usr/bin/python3
"""Fake time server for the time-client tests.

Speaks the 36-byte TCP time exchange (all fields big-endian):

  offset size  request                          reply
  0      2     total length, 36                 (ignored by clients)
  2      8     two 4-character tags             (ignored by clients)
  10     1     1                                (ignored by clients)
  11     1     0x48                             must be 0x48
  12     8     T1, client tick time at send     T1 echoed
  20     8     0                                T2, server time in ms
  28     8     0                                T3, server time in ms

The server's time is its wall clock in ms plus a scripted offset: T2 is
taken when the request has arrived, T3 when the reply leaves.

Usage:
  time_server.py --listen HOST:PORT [--listen ...] --control FILE --log FILE --ready FILE

The control file is JSON, read again for every accepted connection, so a
test may change it at run time (write a new file and rename it over):

  {"offset": 987654321,   # ms added to the wall clock for T2 and T3
   "mode": "ok",          # ok | bad11 | short | long | split | silence | reset | close
   "delay_ms": 0,         # wait before answering
   "script": [ {...}, ... ]}  # per connection, by accept order since start;
                              # an entry overrides offset/mode/delay_ms

Modes: ok answers properly; bad11 puts 0x47 into byte 11; short sends 35
bytes; long sends 37; split sends 20 bytes, pauses 200 ms, sends the rest;
silence reads the request and never answers; reset aborts the connection
(RST) at once; close closes it without answering.

The log file gets one line per event:
  accept <index> <listen-host>:<listen-port> <mode>
  request <index> <hex of the 36 request bytes>
  badrequest <index> <hex>
The ready file gets "ready <port> <port> ..." once every listener is bound.
"""

import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

REQUEST_SIZE = 36


class Server:
    def __init__(self, control_path, log_path):
        self.control_path = control_path
        self.log_path = log_path
        self.lock = threading.Lock()
        self.count = 0

    def log(self, line):
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(line + "\n")

    def control(self):
        try:
            with open(self.control_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def settings_for(self, index):
        ctl = self.control()
        s = {"offset": ctl.get("offset", 0), "mode": ctl.get("mode", "ok"),
             "delay_ms": ctl.get("delay_ms", 0)}
        script = ctl.get("script") or []
        if index < len(script):
            s.update(script[index])
        return s

    def serve(self, listener):
        host, port = listener.getsockname()
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                index = self.count
                self.count += 1
            s = self.settings_for(index)
            self.log("accept %d %s:%d %s" % (index, host, port, s["mode"]))
            threading.Thread(target=self.handle, args=(conn, index, s), daemon=True).start()

    def handle(self, conn, index, s):
        mode = s["mode"]
        try:
            if mode == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                return
            if mode == "close":
                conn.close()
                return
            req = b""
            while len(req) < REQUEST_SIZE:
                chunk = conn.recv(REQUEST_SIZE - len(req))
                if not chunk:
                    break
                req += chunk
            length, = struct.unpack(">H", req[0:2]) if len(req) >= 2 else (0,)
            if len(req) != REQUEST_SIZE or length != REQUEST_SIZE or req[10] != 1 or req[11] != 0x48:
                self.log("badrequest %d %s" % (index, req.hex()))
                conn.close()
                return
            # T2 when the request arrived, T3 when the reply leaves.
            t2 = (int(time.time() * 1000) + int(s["offset"])) % (1 << 64)
            self.log("request %d %s" % (index, req.hex()))
            if mode == "silence":
                while conn.recv(256):
                    pass
                conn.close()
                return
            if s["delay_ms"]:
                time.sleep(s["delay_ms"] / 1000.0)
            t1 = req[12:20]
            t3 = (int(time.time() * 1000) + int(s["offset"])) % (1 << 64)
            reply = bytearray(struct.pack(">H4s4sBB", REQUEST_SIZE, b"TSRV", b"RPLY", 2, 0x48))
            reply += t1 + struct.pack(">QQ", t2, t3)
            if mode == "bad11":
                reply[11] = 0x47
            elif mode == "short":
                reply = reply[:35]
            elif mode == "long":
                reply += b"\0"
            if mode == "split":
                conn.sendall(reply[:20])
                time.sleep(0.2)
                conn.sendall(reply[20:])
            else:
                conn.sendall(reply)
            # Let the client close first, so it reads the reply before any FIN.
            conn.settimeout(10)
            try:
                while conn.recv(256):
                    pass
            except OSError:
                pass
            conn.close()
        except OSError:
            try:
                conn.close()
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", action="append", required=True)
    ap.add_argument("--control", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--ready", required=True)
    args = ap.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server = Server(args.control, args.log)
    ports = []
    listeners = []
    for item in args.listen:
        host, port = item.rsplit(":", 1)
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((host, int(port)))
        ls.listen(64)
        listeners.append(ls)
        ports.append(ls.getsockname()[1])
    # The serving threads (and the ones they start) keep SIGTERM blocked, so
    # it always reaches the main thread: one caught elsewhere would leave the
    # main thread asleep and the fake running on.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    for ls in listeners:
        threading.Thread(target=server.serve, args=(ls,), daemon=True).start()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    tmp = args.ready + ".tmp"
    with open(tmp, "w") as f:
        f.write("ready " + " ".join(str(p) for p in ports) + "\n")
    os.rename(tmp, args.ready)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
