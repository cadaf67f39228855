#!/usr/bin/python3
"""A server that listens and never answers: on each given TCP address it
accepts connections and reads whatever comes, on each UDP address it reads
datagrams; nothing is ever sent back. It stands for a network that drops a
service's answers (NAT-assist servers behind a firewall that drops UDP, a
service endpoint that accepts and hangs). On each --dns address it is a name
server that reads queries over UDP and TCP (the same port) and answers none,
as one behind a firewall that drops the answers.

    silent_server.py --tcp HOST:PORT ... --udp HOST:PORT ... --dns HOST:PORT ...
                     [--log FILE]

Prints "ready" once every socket is bound, then appends one line per TCP
connection or UDP datagram to the log ("tcp HOST:PORT" / "udp HOST:PORT"),
and one per name query ("dns NAME TYPE AT": the question's name as sent, its
type (A, AAAA or the number), and when it came in seconds of CLOCK_MONOTONIC,
the clock of time.monotonic() in any process here; NAME and TYPE are "?" for
a message that holds no question).
Runs until standard input reaches end of file, or until it is ended when
standard input cannot be waited on (a file such as /dev/null)."""
import argparse
import selectors
import socket
import sys
import time


def address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


QTYPES = {1: "A", 28: "AAAA"}


def question(message):
    """(name, type) of a DNS message's first question; None when it has
    none or it does not parse. A query's name is never compressed."""
    if len(message) < 12 or int.from_bytes(message[4:6], "big") < 1:
        return None
    labels, i = [], 12
    while i < len(message):
        n = message[i]
        if n == 0:
            if i + 3 > len(message):
                return None
            qtype = int.from_bytes(message[i + 1:i + 3], "big")
            return ".".join(labels) or ".", QTYPES.get(qtype, str(qtype))
        if n > 63 or i + 1 + n > len(message):
            return None
        labels.append(message[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    return None


def dns_line(message):
    name, qtype = question(message) or ("?", "?")
    return "dns %s %s %.3f\n" % (name, qtype, time.monotonic())


def read_or_close(sel, conn, held):
    """What came on a held connection; at its end (or an error) it is
    closed and dropped, and the result is empty."""
    try:
        data = conn.recv(65536)
    except OSError:
        data = b""
    if not data:
        sel.unregister(conn)
        conn.close()
        held.remove(conn)
    return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tcp", action="append", default=[])
    ap.add_argument("--udp", action="append", default=[])
    ap.add_argument("--dns", action="append", default=[])
    ap.add_argument("--log")
    args = ap.parse_args()
    log = open(args.log, "a", buffering=1) if args.log else None
    sel = selectors.DefaultSelector()
    for text in args.tcp:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(address(text))
        s.listen(64)
        sel.register(s, selectors.EVENT_READ, ("listen", text))
    for text in args.udp:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(address(text))
        sel.register(s, selectors.EVENT_READ, ("udp", text))
    for text in args.dns:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(address(text))
        sel.register(u, selectors.EVENT_READ, ("dns-udp", text))
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        t.bind(address(text))
        t.listen(64)
        sel.register(t, selectors.EVENT_READ, ("dns-listen", text))
    # Bytes read so far on each name-server connection (over TCP each
    # message comes after its length in two bytes).
    pending = {}
    try:
        sel.register(sys.stdin, selectors.EVENT_READ, ("stdin", None))
    except PermissionError:
        pass
    print("ready", flush=True)
    held = []
    while True:
        for key, _ in sel.select():
            kind, text = key.data
            if kind == "stdin":
                if not sys.stdin.readline():
                    return 0
            elif kind == "listen":
                conn, _ = key.fileobj.accept()
                held.append(conn)
                sel.register(conn, selectors.EVENT_READ, ("conn", text))
                if log:
                    log.write("tcp %s\n" % text)
            elif kind == "dns-listen":
                conn, _ = key.fileobj.accept()
                held.append(conn)
                pending[conn] = b""
                sel.register(conn, selectors.EVENT_READ, ("dns-conn", text))
            elif kind == "dns-udp":
                data, _ = key.fileobj.recvfrom(65536)
                if log:
                    log.write(dns_line(data))
            elif kind == "dns-conn":
                data = read_or_close(sel, key.fileobj, held)
                if not data:
                    del pending[key.fileobj]
                    continue
                buf = pending[key.fileobj] + data
                while len(buf) >= 2 and len(buf) >= 2 + int.from_bytes(buf[:2], "big"):
                    n = int.from_bytes(buf[:2], "big")
                    if log:
                        log.write(dns_line(buf[2:2 + n]))
                    buf = buf[2 + n:]
                pending[key.fileobj] = buf
            elif kind == "conn":
                read_or_close(sel, key.fileobj, held)
            else:
                key.fileobj.recvfrom(65536)
                if log:
                    log.write("udp %s\n" % text)


if __name__ == "__main__":
    sys.exit(main())
