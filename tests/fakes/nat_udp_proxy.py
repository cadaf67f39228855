#!/usr/bin/python3
"""A small UDP address-translating proxy for the NAT-type probe tests.

It listens on --listen A for each --port P and forwards every datagram to
--server S on the same port, sending it from an address of its own
(--source). Answers go back to the client from the port they were sent
to. Two kinds of mapping:

  shared    one outward socket per client address and port, used for every
            destination: the server sees the same external port on all of
            its ports;
  perdest   one outward socket per client address and port and destination
            port: the server sees a different external port on each.

Usage:
  nat_udp_proxy.py --listen A --server S --source X --mode shared|perdest
                   --port P [--port P ...]
Prints "ready" once listening; runs until killed.
"""
import argparse
import selectors
import socket
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--mode", choices=["shared", "perdest"], required=True)
    ap.add_argument("--port", type=int, action="append", required=True)
    args = ap.parse_args()

    sel = selectors.DefaultSelector()
    inside = {}
    for p in args.port:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((args.listen, p))
        inside[p] = s
        sel.register(s, selectors.EVENT_READ, ("in", p))

    outward = {}  # mapping key -> socket
    owner = {}    # outward socket -> client address

    def outward_for(client, port):
        key = client if args.mode == "shared" else (client, port)
        s = outward.get(key)
        if s is None:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((args.source, 0))
            outward[key] = s
            owner[s] = client
            sel.register(s, selectors.EVENT_READ, ("out", None))
        return s

    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            kind, port = key.data
            sock = key.fileobj
            try:
                data, src = sock.recvfrom(65535)
            except OSError:
                continue
            if kind == "in":
                outward_for(src, port).sendto(data, (args.server, port))
            else:
                # src is (server, port): answer from the matching inside port.
                back = inside.get(src[1])
                if back is not None:
                    back.sendto(data, owner[sock])


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
