#!/usr/bin/python3
"""A scripted hostile peer for the end-to-end run: connects to a node over
TCP (loopback or inside the test's network namespace) once per case, does
the version-2 handshake, then sends one malformed or out-of-range message
and notes whether the node closed the connection. Exits 1 when a case
ends otherwise than the table says.

Usage: hostile_peer.py --port N --node-id HEX16 --stream-id N [--host 127.0.0.1]
"""
import argparse
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
import engine_wire as w  # noqa: E402

ME = {"peer_id": bytes.fromhex("6b6b6b6b00000001"), "ext_ip": "127.0.0.1", "ext_port": 4999,
      "int_ip": "127.0.0.1", "int_port": 4999, "link_type": w.LINK_V2 | w.LINK_FORM37}


def shorten(msg, n):
    """The message cut to n bytes, its length field saying so."""
    b = bytearray(msg[:n])
    struct.pack_into(">H", b, 0, n)
    return bytes(b)


class Conn:
    def __init__(self, host, port, node_key, stream_id):
        self.s = socket.create_connection((host, port), timeout=5)
        self.node_key = node_key
        self.my_key = w.comm_key(ME["peer_id"])
        self.d = w.Deframer()
        self.send(w.v2_connect(True, stream_id, ME))

    def send(self, msg, mode=w.MODE_WHOLE):
        wire, _ = w.protect(msg, mode, self.node_key, int(time.time() * 1000))
        self.s.sendall(wire)

    def messages(self, seconds):
        """Messages until `seconds` pass; None at the end when the node closed."""
        out = []
        end = time.time() + seconds
        while time.time() < end:
            self.s.settimeout(max(0.01, end - time.time()))
            try:
                data = self.s.recv(65536)
            except socket.timeout:
                break
            except ConnectionError:
                out.append(None)
                return out
            if not data:
                out.append(None)
                return out
            self.d.feed(data)
            while True:
                m = self.d.pop(self.my_key)
                if m is None:
                    break
                out.append(m[0])
        return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--node-id", required=True)
    ap.add_argument("--stream-id", type=w.parse_int, required=True)
    a = ap.parse_args()
    w.check_loopback(a.host)
    node_key = w.comm_key(bytes.fromhex(a.node_id))

    # Learn the node's window from a first, well-behaved connection.
    c = Conn(a.host, a.port, node_key, a.stream_id)
    got = c.messages(1.5)
    start = size = window = None
    for m in got:
        if m is not None and m[2] == w.BLOCK_INFO:
            start = w.u32(m, 8)
        if m is not None and m[2] in (w.STREAM_HEADER, w.STREAM_HEADER_2):
            si = w.unpack_stream_info(m, 8, m[2] == w.STREAM_HEADER_2)
            size, window = si["block_size"], si["window"]
    c.s.close()
    if start is None or size is None:
        sys.exit("the node sent no map or no header: %r" % [m and m[2] for m in got])
    mapbytes = (window + 7) // 8
    info = {"stream_type": 1, "bit_rate": 1000, "block_size": size, "block_ms": 100, "seq": 7,
            "window": window, "ref_block": start + 10 ** 6}
    bd0 = dict(info, block_ms=0, seq=8)
    w1 = dict(info, window=1, seq=9)
    far = start + 50
    cases = [
        ("new header, block duration 0", [w.v2_header_msg(w.NEW_RESOURCE_HEADER_2, bd0, b"x")], True),
        ("new header, window 1", [w.v2_header_msg(w.NEW_RESOURCE_HEADER, w1, b"x")], True),
        ("first piece, 16 bytes", [shorten(w.v2_block_first(far, 10, 0, b"0123456789"), 16)], True),
        ("long first piece, 24 bytes", [shorten(w.v2_block_first_2(1, 0, 0, 0, far, 10, 0, b"0123456789"), 24)], True),
        ("continuation, 15 bytes", [shorten(w.v2_block_next(far, 0, 0, b"abc"), 15)], True),
        ("resume request, 19 bytes", [shorten(w.v2_get_block_data_2(far, 0), 19)], True),
        ("header by number, 8 bytes", [shorten(w.v2_get_header_by_seq(1), 8)], True),
        ("peer info, 36 bytes", [shorten(w.v2_peer_info(1, 2, 3, 4, 5, 6, 7, 8), 36)], True),
        ("block map one byte short", [w.v2_block_info(start, bytes(mapbytes - 1))], True),
        ("request map one byte short", [w.v2_get_block_data(start, start, bytes(mapbytes - 1))], True),
        ("map of a window far away", [w.v2_block_info(start + 10 * window, bytes(mapbytes))], True),
        ("resume at an offset past any block", lambda st: [w.v2_block_info(st, bytes(mapbytes)),
                                                           w.v2_get_block_data_2(st + 20, 0xFFFFFF00)], True),
        ("resume outside the window", [w.v2_get_block_data_2(start + 10 * window, 5)], False),
        ("block larger than the largest", [w.v2_block_first(far, size + 1, 0, b"zz")], False),
        ("block of 2 GB announced", [w.v2_block_first(far, 0x7FFFFFFF, 0, b"zz")], False),
        ("first piece then another size", [w.v2_block_first(far + 1, 100, 0, b"a" * 40),
                                           w.v2_block_next(far + 1, 90, 0, b"b" * 20),
                                           w.v2_block_first(far + 1, 50, 0, b"c" * 10)], False),
        ("block outside the window", [w.v2_block_first(start + 10 * window, 10, 0, b"q" * 10)], False),
        ("request outside the window", [w.v2_block_info(start, bytes(mapbytes)),
                                        w.v2_get_block_data(start + 10 * window, start, b"\x01" + bytes(mapbytes - 1))], False),
        ("forty new headers", [w.v2_header_msg(w.NEW_RESOURCE_HEADER_2,
                                               dict(info, seq=20 + i, ref_block=start + 10 ** 6 + i), b"h" * 64)
                               for i in range(40)], False),
        ("cancel with a short map", [w.v2_cancel(start, bytes(mapbytes - 1))], True),
    ]
    failed = 0
    for name, msgs, close_expected in cases:
        c = Conn(a.host, a.port, node_key, a.stream_id)
        first = c.messages(0.3)
        if callable(msgs):
            # Built from the node's window as it stands now.
            now_start = [w.u32(m, 8) for m in first if m is not None and m[2] == w.BLOCK_INFO]
            if not now_start:
                sys.exit("no map from the node: %r" % [m and m[2] for m in first])
            msgs = msgs(now_start[-1])
        for m in msgs:
            c.send(m)
        got = c.messages(1.0)
        closed = bool(got) and got[-1] is None
        answers = [m[2] for m in got if m is not None]
        ok = closed == close_expected
        if name == "request outside the window":
            # The 17-byte "will not be sent" answer.
            ok = ok and any(m is not None and m[2] == w.BLOCK_DATA_FIRST and len(m) == 17
                            and w.u32(m, 12) == 0xFFFFFFFF for m in got)
        print("%-40s %s%s" % (name, "closed" if closed else "open", "" if ok else "   <-- WRONG"))
        if not ok:
            print("   answers: %r" % answers)
            failed += 1
        c.s.close()
    print("hostile cases failed: %d" % failed)
    sys.exit(1 if failed else 0)


main()
