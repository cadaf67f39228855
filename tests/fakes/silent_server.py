#!/usr/bin/python3
"""A server that listens and never answers: on each given TCP address it
accepts connections and reads whatever comes, on each UDP address it reads
datagrams; nothing is ever sent back. It stands for a network that drops a
service's answers (NAT-assist servers behind a firewall that drops UDP, a
service endpoint that accepts and hangs).

    silent_server.py --tcp HOST:PORT ... --udp HOST:PORT ... [--log FILE]

Prints "ready" once every socket is bound, then appends one line per TCP
connection or UDP datagram to the log ("tcp HOST:PORT" / "udp HOST:PORT").
Runs until standard input reaches end of file, or until it is ended when
standard input cannot be waited on (a file such as /dev/null)."""
import argparse
import selectors
import socket
import sys


def address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tcp", action="append", default=[])
    ap.add_argument("--udp", action="append", default=[])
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
            elif kind == "conn":
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    held.remove(key.fileobj)
            else:
                key.fileobj.recvfrom(65536)
                if log:
                    log.write("udp %s\n" % text)


if __name__ == "__main__":
    sys.exit(main())
