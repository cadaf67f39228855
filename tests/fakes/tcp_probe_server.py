#!/usr/bin/python3
"""Fake TCP probe server (the NAT probe that time servers answer).

Request and answer are 24 bytes, multi-byte fields big-endian:

  offset size  request                      answer
  0      2     total length, 24             24
  2      8     two 4-character tags         copied from the request
  10     1     1                            copied
  11     1     0x47                         copied
  12     4     0                            requester's address as seen here
  16     2     0                            requester's port as seen here
  18     4     requester's internal address echoed
  22     2     requester's internal port    echoed

Usage:
  tcp_probe_server.py --address A --port P [--port P ...]
                      [--report-address A] [--short]

--report-address puts that address into bytes 12-15 instead of the real
one (as a server behind address translation would see it); --short sends
only the first 16 bytes with a length field of 16.
Prints "ready" once every port listens; runs until killed.
"""
import argparse
import selectors
import socket
import struct
import sys


def answer(request, peer, report, short):
    addr = socket.inet_aton(report if report else peer[0])
    body = bytearray(request[:24])
    body[0:2] = struct.pack(">H", 24)
    body[12:16] = addr
    body[16:18] = struct.pack(">H", peer[1])
    if short:
        return struct.pack(">H", 16) + bytes(body[2:16])
    return bytes(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--port", type=int, action="append", required=True)
    ap.add_argument("--report-address")
    ap.add_argument("--short", action="store_true")
    args = ap.parse_args()

    sel = selectors.DefaultSelector()
    for p in args.port:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((args.address, p))
        s.listen(16)
        sel.register(s, selectors.EVENT_READ, ("listen", None))
    print("ready", flush=True)

    buffers = {}
    while True:
        for key, _ in sel.select():
            kind, _unused = key.data
            sock = key.fileobj
            if kind == "listen":
                conn, peer = sock.accept()
                buffers[conn] = (bytearray(), peer)
                sel.register(conn, selectors.EVENT_READ, ("conn", None))
                continue
            data = sock.recv(4096)
            buf, peer = buffers[sock]
            if not data:
                sel.unregister(sock)
                del buffers[sock]
                sock.close()
                continue
            buf += data
            if len(buf) >= 24:
                sock.sendall(answer(bytes(buf), peer, args.report_address, args.short))
                del buf[:24]


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
