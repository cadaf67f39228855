#!/usr/bin/python3
"""Fake version-1 peer: the older, plain exchange between peers of a stream.

Messages are plain (no protection): 16-bit big-endian length, byte 2 the
protocol version 1, byte 3 the type, body from byte 4.

Two roles, usable together:

  source (--serve): listens on --port and serves a live ASF stream cut from
  an ffmpeg-made file, numbered from the synchronised clock exactly as the
  version-2 fake source does (window [t / bd, t / bd + W), first block of
  the window at start = the file's first packets; blocks are k whole data
  packets; the stream header is the Header Object + 50-byte Data Object
  head). It takes a 54-byte CONNECT, answers ACCEPT (20 bytes), then
  STREAM_HEADER on GET_STREAM_HEADER, BLOCK_INFO at once and every
  --map-interval ms, and serves GET_BLOCK_DATA with BLOCK_DATA_FIRST /
  BLOCK_DATA_NEXT pieces (first piece room - 13 payload bytes, later ones
  room - 12). A CONNECT for another stream id is answered with DENY
  0x12340001; beyond --max-conns with PEERSLIST; both close.

  requester (--fetch HOST:PORT): connects, sends CONNECT, waits for ACCEPT,
  sends GET_STREAM_HEADER, adopts the STREAM_HEADER (block duration, window
  size; its own window follows the synchronised clock), announces its own
  block map (BLOCK_INFO) at once and every --map-interval ms, and requests
  the blocks the other side's BLOCK_INFO shows and it lacks, oldest first,
  at most --outstanding at a time (a request not answered within
  --request-timeout ms is made again; a 0xFFFFFFFF answer is retried after
  the same delay). Every completed block is logged with its digest. It ends
  with exit status 0 once --blocks blocks are complete, 2 when --duration
  seconds pass first, 3 when the connection ends first. It answers the other
  side's requests from the blocks it holds.

Usage:
  v1_peer_fake.py --stream-id N --log FILE
                  [--serve [--asf FILE | --make-asf SECONDS] [--port 0]]
                  [--fetch HOST:PORT [--blocks 50] [--duration 60]]
                  [--host 127.0.0.1] [--peer-id HEX16] [--clock-offset MS]
                  [--block-ms 100] [--window 200] [--packets-per-block 1]
                  [--header-seq 1] [--stream-type 1] [--room 1440]
                  [--map-interval 250] [--max-conns N] [--outstanding 16]
                  [--request-timeout 3000] [--link-type 0]
                  [--unavailable RULE] [--stall RULE]      (as source_fake.py)

  With --serve the first stdout line is "PORT <n>".

Log (--log), JSON lines with "t" and "event":
  listen   port, peer_id, first_block, block_ms, window, block_size, header_sha256
  accept / connected   conn, from / to
  recv     conn, name, type, fields, problems      (block pieces not logged)
  send     conn, name, fields                      (pieces and maps not logged)
  block    conn, block, size, sha256, role ("served" or "fetched")
  notsent  conn, block, why          refused  conn, block  (0xFFFFFFFF answer)
  header   conn, stream_info, data_len, data_sha256   (requester)
  done     complete (count), status
  bad / close   conn, reason / by
"""

import argparse
import hashlib
import os
import selectors
import shutil
import signal
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import asf_blocks  # noqa: E402
import engine_wire as w  # noqa: E402
from source_fake import Rule  # noqa: E402

M32 = 0xFFFFFFFF
QUEUE_LIMIT = 100


class Conn:
    def __init__(self, sock, addr, index, outgoing):
        self.sock = sock
        self.addr = addr
        self.index = index
        self.outgoing = outgoing
        self.deframer = w.Deframer()
        self.out = bytearray()
        self.working = False
        self.closing = False
        self.peer = None
        self.queue = []
        self.last_map = 0.0
        self.peer_start = None        # the other side's window start and map
        self.peer_have = set()


class V1Peer:
    def __init__(self, args):
        self.args = args
        self.clock = w.SyncClock(args.clock_offset)
        self.log = w.JsonLog(args.log)
        self.peer_id = w.parse_hex(args.peer_id, 8, "--peer-id")
        self.sel = selectors.DefaultSelector()
        self.conns = {}
        self.count = 0
        self.bd = args.block_ms
        self.W = args.window
        self.info = None              # stream_info of the stream header (host values)
        self.header_data = None
        self.cutter = None            # set when serving a file
        self.store = {}               # fetched blocks: number -> payload
        self.requested = {}           # block -> monotonic time of the request (or refusal)
        self.done_count = 0
        self.rules = {k: Rule(getattr(args, k), 7 + i) for i, k in enumerate(("unavailable", "stall"))}
        self.port = 0
        self.total_up = 0
        if args.serve:
            path = args.asf
            made = None
            if not path:
                made = tempfile.mkdtemp(prefix="v1_peer_fake")
                path = os.path.join(made, "stream.asf")
                asf_blocks.make_asf(path, args.make_asf)
            asf = asf_blocks.AsfFile(path)
            if made:
                # Read whole; the fake usually ends by a signal.
                shutil.rmtree(made, ignore_errors=True)
            self.cutter = asf_blocks.BlockCutter(asf, args.packets_per_block, self.window_start())
            self.header_data = asf.header
            self.info = {"stream_type": args.stream_type,
                         "bit_rate": self.cutter.block_size * 1000 // self.bd,
                         "block_size": self.cutter.block_size, "block_ms": self.bd,
                         "seq": args.header_seq, "flags": 0, "window": self.W,
                         "ref_block": self.cutter.first}

    # ---- window
    def window_start(self):
        return (self.clock.now() // self.bd) & M32

    def in_window(self, block, start):
        return ((block - start) & M32) < self.W

    def has(self, block, start):
        if not self.in_window(block, start):
            return False
        return self.cutter is not None or block in self.store

    def payload(self, block):
        return self.cutter.payload(block) if self.cutter is not None else self.store[block]

    def me(self):
        ip = self.args.host
        return {"peer_id": self.peer_id, "ext_ip": ip, "ext_port": self.port, "int_ip": ip,
                "int_port": self.port, "link_type": self.args.link_type}

    # ---- sending
    def send(self, c, msg, log=True):
        if log:
            name, fields, _ = w.decode_v1(msg, self.W if self.info else None)
            self.log.write(event="send", conn=c.index, name=name, fields=fields)
        c.out += msg

    def send_map(self, c):
        if self.info is None:
            return
        start = self.window_start()
        self.send(c, w.v1_block_info(start, w.bitmap_encode(
            lambda i: self.has((start + i) & M32, start), self.W)), log=False)
        c.last_map = time.monotonic()

    def not_sent(self, c, block, why):
        self.send(c, w.v1_block_first(block, w.NOT_SENT, len(c.queue)), log=False)
        self.log.write(event="notsent", conn=c.index, block=block, why=why)

    # ---- receiving
    def on_message(self, c, msg):
        name, fields, problems = w.decode_v1(msg, self.W if self.info else None)
        t = msg[3]
        if t not in (w.V1_BLOCK_DATA_FIRST, w.V1_BLOCK_DATA_NEXT, w.V1_BLOCK_INFO) or problems:
            self.log.write(event="recv", conn=c.index, name=name, type=t, fields=fields, problems=problems)
        if msg[2] != 1:
            self.log.write(event="bad", conn=c.index, reason="version byte %d" % msg[2])
            return False
        if not c.working:
            return self.on_handshake(c, msg, t, fields)
        start = self.window_start()
        if t == w.V1_GET_STREAM_HEADER:
            if self.info is not None:
                self.send(c, w.v1_header_msg(w.V1_STREAM_HEADER, dict(self.info, ref_block=start),
                                             self.header_data))
        elif t == w.V1_STREAM_HEADER and self.info is None and len(msg) >= 28:
            self.adopt_header(c, fields, bytes(msg[28:]))
        elif t == w.V1_GET_PEERSLIST:
            self.send(c, w.v1_peerslist(self.args.stream_id, []))
        elif t == w.V1_GET_BLOCK_INFO:
            self.send_map(c)
        elif t == w.V1_GET_PEER_INFO:
            self.send(c, w.v1_peer_info(self.args.stream_id, False, len(self.conns), 0, 0,
                                        self.total_up, 0, 0, 0, 100 if self.cutter else
                                        min(100, len(self.store))))
        elif t == w.V1_BLOCK_INFO and self.info is not None and len(msg) >= 8:
            c.peer_start = fields["start"]
            c.peer_have = {(c.peer_start + i) & M32 for i in w.bitmap_decode(bytes(msg[8:]), self.W)}
        elif t == w.V1_GET_BLOCK_DATA and self.info is not None and len(msg) >= 12:
            self.on_request(c, msg, fields, start)
        elif t == w.V1_CANCEL_BLOCK_DATA and self.info is not None and len(msg) >= 8:
            gone = {(fields["start"] + i) & M32 for i in w.bitmap_decode(bytes(msg[8:]), self.W)}
            c.queue = [r for r in c.queue if r["block"] not in gone or r["sent"] > 0]
        elif t == w.V1_BLOCK_DATA_FIRST and len(msg) >= 13:
            self.on_first(c, msg, fields)
        elif t == w.V1_BLOCK_DATA_NEXT and len(msg) >= 12:
            self.on_next(c, msg, fields)
        return True

    def on_handshake(self, c, msg, t, fields):
        if not c.outgoing:
            if t != w.V1_CONNECT or len(msg) != 54:
                self.log.write(event="bad", conn=c.index, reason="first message is not a 54-byte CONNECT")
                return False
            c.peer = fields["peer"]
            if fields["stream_id"] != self.args.stream_id:
                self.send(c, w.v1_deny(w.DENY_OTHER_STREAM))
                c.closing = True
                return True
            working = sum(1 for o in self.conns.values() if o.working)
            if self.args.max_conns is not None and working >= self.args.max_conns:
                self.send(c, w.v1_peerslist(self.args.stream_id, []))
                c.closing = True
                return True
            c.working = True
            self.send(c, w.v1_accept(self.args.stream_id, self.peer_id))
            self.send_map(c)
            return True
        # outgoing: waiting for the answer to CONNECT
        if t == w.V1_ACCEPT:
            c.working = True
            self.send(c, w.v1_connect(w.V1_GET_STREAM_HEADER, self.args.stream_id, self.me()))
            return True
        if t == w.V1_BLOCK_INFO:
            return True
        self.log.write(event="bad", conn=c.index, reason="answer to CONNECT: %s" % w.V1_NAMES.get(t, t))
        return False

    def adopt_header(self, c, fields, data):
        si = fields["stream_info"]
        if not si or si["block_ms"] == 0 or si["window"] < 2:
            self.log.write(event="bad", conn=c.index, reason="unusable stream header %r" % si)
            return
        self.info = si
        self.header_data = data
        self.bd = si["block_ms"]
        self.W = si["window"]
        self.log.write(event="header", conn=c.index, stream_info=si, data_len=len(data),
                       data_sha256=hashlib.sha256(data).hexdigest())
        self.send_map(c)

    def on_request(self, c, msg, fields, start):
        req_start = fields["start"]
        for i in w.bitmap_decode(bytes(msg[12:]), self.W):
            b = (req_start + i) & M32
            if any(r["block"] == b for r in c.queue):
                continue
            if not self.has(b, start):
                self.not_sent(c, b, "missing")
            elif self.rules["stall"].hit(b):
                self.log.write(event="stall", conn=c.index, block=b)
            elif self.rules["unavailable"].hit(b):
                self.not_sent(c, b, "unavailable")
            elif len(c.queue) >= QUEUE_LIMIT:
                self.not_sent(c, b, "queue_full")
            else:
                c.queue.append({"block": b, "payload": self.payload(b), "sent": 0})

    def on_first(self, c, msg, fields):
        b, size = fields["block"], fields["size"]
        start = self.window_start()
        if size == w.NOT_SENT:
            self.log.write(event="refused", conn=c.index, block=b)
            self.requested[b] = time.monotonic()   # retried after the time-out
            return
        if self.info is None or not self.in_window(b, start) or b in self.store:
            return
        if size > self.info["block_size"] or len(msg) - 13 > size:
            self.log.write(event="bad_block", conn=c.index, block=b, size=size, piece=len(msg) - 13)
            return
        c.partial = getattr(c, "partial", {})
        c.partial[b] = [size, bytearray(msg[13:])]
        self.check_done(c, b)

    def on_next(self, c, msg, fields):
        b, off = fields["block"], fields["offset"]
        part = getattr(c, "partial", {}).get(b)
        if part is None:
            return
        size, buf = part
        piece = msg[12:]
        if off != len(buf) or off + len(piece) > size:
            self.log.write(event="bad_piece", conn=c.index, block=b, offset=off, have=len(buf), piece=len(piece))
            return
        buf += piece
        self.check_done(c, b)

    def check_done(self, c, b):
        size, buf = c.partial[b]
        if len(buf) < size:
            return
        del c.partial[b]
        self.store[b] = bytes(buf)
        self.requested.pop(b, None)
        self.done_count += 1
        self.log.write(event="block", conn=c.index, block=b, size=size,
                       sha256=hashlib.sha256(buf).hexdigest(), role="fetched")
        if self.args.fetch and self.done_count >= self.args.blocks:
            self.finish(0)

    def finish(self, status):
        self.log.write(event="done", complete=self.done_count, status=status)
        for c in list(self.conns.values()):
            try:
                c.sock.setblocking(True)
                c.sock.sendall(c.out)
            except OSError:
                pass
        sys.exit(status)

    # ---- pieces and requests
    def pump(self, c):
        while len(c.out) < 16384 and c.queue:
            r = c.queue[0]
            size = len(r["payload"])
            queued = len(c.queue) - 1
            room = self.args.room
            if r["sent"] == 0:
                if not self.in_window(r["block"], self.window_start()):
                    c.queue.pop(0)
                    self.not_sent(c, r["block"], "outside")
                    continue
                n = min(size, room - 13)
                msg = w.v1_block_first(r["block"], size, queued, r["payload"][:n])
            else:
                n = min(size - r["sent"], room - 12)
                msg = w.v1_block_next(r["block"], r["sent"], queued, r["payload"][r["sent"]:r["sent"] + n])
            r["sent"] += n
            self.send(c, msg, log=False)
            self.total_up += len(msg)
            if r["sent"] >= size:
                c.queue.pop(0)
                self.log.write(event="block", conn=c.index, block=r["block"], size=size,
                               sha256=hashlib.sha256(r["payload"]).hexdigest(), role="served")

    def request_more(self, c):
        if self.cutter is not None or self.info is None or c.peer_start is None:
            return
        now = time.monotonic()
        timeout = self.args.request_timeout / 1000.0
        start = self.window_start()
        for b in [b for b in self.requested if not self.in_window(b, start)]:
            del self.requested[b]
        live = sum(1 for t0 in self.requested.values() if now - t0 < timeout)
        want = []
        for i in range(self.W):
            if live + len(want) >= self.args.outstanding:
                break
            b = (start + i) & M32
            if b in self.store or b not in c.peer_have:
                continue
            t0 = self.requested.get(b)
            if t0 is not None and now - t0 < timeout:
                continue
            want.append(i)
        if not want:
            return
        for i in want:
            self.requested[(start + i) & M32] = now
        wanted = set(want)
        self.send(c, w.v1_get_block_data(start, start, w.bitmap_encode(lambda i: i in wanted, self.W)),
                  log=False)

    # ---- loop
    def close(self, c, by):
        try:
            self.sel.unregister(c.sock)
        except (KeyError, ValueError):
            pass
        c.sock.close()
        self.conns.pop(c.index, None)
        self.log.write(event="close", conn=c.index, by=by)
        if c.outgoing and self.args.fetch:
            self.finish(3)

    def add_conn(self, sock, addr, outgoing):
        sock.setblocking(False)
        c = Conn(sock, addr, self.count, outgoing)
        self.count += 1
        self.conns[c.index] = c
        self.sel.register(sock, selectors.EVENT_READ, c)
        return c

    def on_readable(self, c):
        try:
            data = c.sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.close(c, "peer")
            return
        c.deframer.feed(data)
        while c.index in self.conns:
            try:
                item = c.deframer.pop(None)
            except w.BadStream as e:
                self.log.write(event="bad", conn=c.index, reason=str(e))
                self.close(c, "fake")
                return
            if item is None:
                return
            if not self.on_message(c, item[0]):
                self.close(c, "fake")
                return

    def on_writable(self, c):
        if c.out:
            try:
                n = c.sock.send(c.out)
            except BlockingIOError:
                n = 0
            except OSError:
                self.close(c, "peer")
                return
            del c.out[:n]
        if not c.out and c.closing:
            self.close(c, "fake")

    def tick(self):
        now = time.monotonic()
        start = self.window_start()
        for b in [b for b in self.store if not self.in_window(b, start)]:
            del self.store[b]
        for c in list(self.conns.values()):
            if c.working and not c.closing:
                if now - c.last_map >= self.args.map_interval / 1000.0:
                    self.send_map(c)
                self.request_more(c)
                self.pump(c)
            self.sel.modify(c.sock, selectors.EVENT_READ |
                            (selectors.EVENT_WRITE if c.out or c.closing else 0), c)

    def run(self):
        lsock = None
        host = w.check_loopback(self.args.host)
        if self.args.serve:
            lsock = w.listen_tcp(host, self.args.port)
            lsock.setblocking(False)
            self.port = lsock.getsockname()[1]
            self.sel.register(lsock, selectors.EVENT_READ, None)
            self.log.write(event="listen", port=self.port, peer_id=self.peer_id.hex(),
                           first_block=self.cutter.first, block_ms=self.bd, window=self.W,
                           block_size=self.cutter.block_size,
                           header_sha256=hashlib.sha256(self.header_data).hexdigest())
            w.announce_port(lsock)
        deadline = time.monotonic() + self.args.duration
        if self.args.fetch:
            fhost, _, fport = self.args.fetch.rpartition(":")
            s = socket.create_connection((w.check_loopback(fhost), int(fport)), timeout=5)
            c = self.add_conn(s, s.getpeername(), True)
            self.log.write(event="connected", conn=c.index, to=self.args.fetch)
            self.send(c, w.v1_connect(w.V1_CONNECT, self.args.stream_id, self.me()))
        while True:
            for key, ev in self.sel.select(timeout=0.005):
                if key.data is None:
                    try:
                        sock, addr = lsock.accept()
                    except BlockingIOError:
                        continue
                    c = self.add_conn(sock, addr, False)
                    self.log.write(event="accept", conn=c.index, **{"from": "%s:%d" % addr})
                    continue
                c = key.data
                if c.index in self.conns and ev & selectors.EVENT_READ:
                    self.on_readable(c)
                if c.index in self.conns and ev & selectors.EVENT_WRITE:
                    self.on_writable(c)
            self.tick()
            if self.args.fetch and time.monotonic() > deadline:
                self.finish(2)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log", required=True)
    ap.add_argument("--stream-id", dest="stream_id", type=w.parse_int, required=True)
    ap.add_argument("--peer-id", dest="peer_id", default="5a5a010000000011")
    ap.add_argument("--serve", action="store_true")
    ap.add_argument("--asf")
    ap.add_argument("--make-asf", dest="make_asf", type=int, default=60)
    ap.add_argument("--fetch")
    ap.add_argument("--blocks", type=int, default=50)
    ap.add_argument("--duration", type=float, default=60)
    ap.add_argument("--clock-offset", dest="clock_offset", type=int, default=0)
    ap.add_argument("--block-ms", dest="block_ms", type=int, default=100)
    ap.add_argument("--window", type=int, default=200)
    ap.add_argument("--packets-per-block", dest="packets_per_block", type=int, default=1)
    ap.add_argument("--header-seq", dest="header_seq", type=int, default=1)
    ap.add_argument("--stream-type", dest="stream_type", type=w.parse_int, default=1)
    ap.add_argument("--room", type=int, default=1440)
    ap.add_argument("--map-interval", dest="map_interval", type=int, default=250)
    ap.add_argument("--max-conns", dest="max_conns", type=int, default=None)
    ap.add_argument("--outstanding", type=int, default=16)
    ap.add_argument("--request-timeout", dest="request_timeout", type=int, default=3000)
    ap.add_argument("--link-type", dest="link_type", type=w.parse_int, default=0)
    ap.add_argument("--unavailable")
    ap.add_argument("--stall")
    args = ap.parse_args()
    if not args.serve and not args.fetch:
        raise SystemExit("give --serve, --fetch or both")
    if args.room <= 512:
        raise SystemExit("--room must be above 512")
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    try:
        V1Peer(args).run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
