#!/usr/bin/python3
"""Fake stream source (a stream originator) speaking peer protocol version 2.

Serves a live ASF stream cut from an ffmpeg-made file: the stream header is
the file's Header Object plus the 50-byte Data Object head, every block is k
whole data packets. Blocks are numbered from the synchronised clock (wall
clock + --clock-offset, the offset the fake time server serves): at time t
the source holds the window [t / bd, t / bd + W) (block numbers are 32-bit).
The first block of the window when the fake starts gets the file's first
packets; the file repeats when the stream outlives it.

Usage:
  source_fake.py --stream-id N --log FILE (--asf FILE | --make-asf SECONDS)
                 [--host 127.0.0.1] [--port 0] [--peer-id HEX16]
                 [--clock-offset MS] [--block-ms 100] [--window 200]
                 [--packets-per-block 1] [--header-seq 1] [--stream-type 1]
                 [--room 1440] [--map-interval 250] [--zero-map]
                 [--throttle BYTES_PER_S] [--max-conns N]
                 [--unavailable RULE] [--stall RULE] [--cut RULE]
                 [--switch-asf FILE --switch-at-sec S]
                 [--broker HOST:PORT --broker-key HEX64 [--announce-ip IP]]
                 [--link-type 0x8040] [--client-type 1] [--log-window]

  --port 0 picks a free port; the first stdout line is "PORT <n>".

Conversation (each message protected in mode 1 with the connector's key, its
peer id written four times; received messages are checked with the own key,
--peer-id written four times):
  CONNECT / CONNECT_GET_HEADER for another stream id -> DENY 0x12340001, close
  more than --max-conns working connections         -> PEERSLIST, close
  otherwise ACCEPT (version byte 3), the stream header for
  CONNECT_GET_HEADER (STREAM_HEADER_2 when the connector's link type has
  0x40, else STREAM_HEADER), then BLOCK_INFO at once and every
  --map-interval ms (a full map of the window; --zero-map sends zeros).
  GET_STREAM_HEADER, GET_PEERSLIST, GET_BLOCK_INFO, GET_PEER_INFO and
  GET_HEADER_BY_SEQ are answered; GET_BLOCK_DATA queues blocks (at most 100),
  GET_BLOCK_DATA_2 resumes a block from an offset, CANCEL_BLOCK_DATA drops
  queued blocks. A block outside the window, or refused by a knob, or beyond
  the queue, is answered with a 17-byte BLOCK_DATA_FIRST of size 0xFFFFFFFF.
  Blocks go out in pieces sized by --room (first piece room - 26 payload
  bytes in BLOCK_DATA_FIRST_2, or room - 18 in BLOCK_DATA_FIRST, later
  pieces room - 17 in BLOCK_DATA_NEXT), protected in mode 2.

Knobs (RULE: "all", "mod:N:R[:T]" = blocks with b mod N == R, or
"rand:P[:T]" = each block with probability P; T = only the first T requests
of each such block are affected, default every request):
  --throttle      upload cap over all connections, bytes per second
  --max-conns     connection cap
  --unavailable   answer 0xFFFFFFFF for such blocks
  --stall         never answer requests for such blocks
  --cut           send only the first piece of such blocks
  --switch-asf/--switch-at-sec: after S seconds a new stream header (next
                  sequence number, reference block = the first block not yet
                  in the window) is announced with NEW_RESOURCE_HEADER_2 (or
                  NEW_RESOURCE_HEADER without link bit 0x40); blocks from the
                  reference block on come from the second file.

--broker: log in once at start with BD_SET_ORIGINATOR (mode 1, --broker-key),
so that the broker fake hands this source out.

Log (--log), JSON lines with "t" and "event":
  listen    port, peer_id, first_block, block_ms, window, block_size
  accept    conn, from
  recv      conn, name, type, mode, fields, problems (texts; empty = sound)
  send      conn, name, fields         (every message but block pieces)
  block     conn, block, size, seq, sha256 (of the payload), form (21/37),
            resumed_from (offset when resumed by GET_BLOCK_DATA_2)
  notsent   conn, block, why (outside | unavailable | queue_full | discard)
  stall / cut / cancel   conn, block
  switch    seq, ref_block, header_sha256
  window_block  block, size, seq, sha256     (with --log-window)
  bad       conn, reason           close   conn, by
  broker    answer fields of the broker login
"""

import argparse
import hashlib
import os
import random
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

QUEUE_LIMIT = 100
M32 = 0xFFFFFFFF


class Rule:
    def __init__(self, text, seed):
        self.kind = None
        self.times = None
        self.counts = {}
        self.rng = random.Random(seed)
        self.rand_choice = {}
        if not text:
            return
        parts = text.split(":")
        self.kind = parts[0]
        if self.kind == "all":
            rest = parts[1:]
        elif self.kind == "mod":
            self.n, self.r = int(parts[1]), int(parts[2])
            rest = parts[3:]
        elif self.kind == "rand":
            self.p = float(parts[1])
            rest = parts[2:]
        else:
            raise SystemExit("unknown rule %r" % text)
        if rest:
            self.times = int(rest[0])

    def hit(self, block):
        if self.kind is None:
            return False
        if self.kind == "mod":
            match = block % self.n == self.r
        elif self.kind == "rand":
            if block not in self.rand_choice:
                self.rand_choice[block] = self.rng.random() < self.p
            match = self.rand_choice[block]
        else:
            match = True
        if not match:
            return False
        c = self.counts.get(block, 0)
        self.counts[block] = c + 1
        return self.times is None or c < self.times


class Header:
    def __init__(self, asf, seq, first_block, args):
        self.asf = asf
        self.seq = seq
        self.cutter = asf_blocks.BlockCutter(asf, args.packets_per_block, first_block)
        self.ref_block = first_block & M32
        self.info = {
            "stream_type": args.stream_type,
            "bit_rate": self.cutter.block_size * 1000 // args.block_ms,
            "block_size": self.cutter.block_size, "block_ms": args.block_ms,
            "seq": seq, "flags": 0, "window": args.window, "ref_block": self.ref_block,
        }


class Conn:
    def __init__(self, sock, addr, index):
        self.sock = sock
        self.addr = addr
        self.index = index
        self.deframer = w.Deframer()
        self.out = bytearray()
        self.working = False
        self.closing = False
        self.send_key = None
        self.peer = None          # peerAddr dict of the connector
        self.form37 = False
        self.queue = []           # records: dict(block, payload, seq, sent, resumed)
        self.last_map = 0
        self.sent_bytes = 0


class Source:
    def __init__(self, args):
        self.args = args
        self.clock = w.SyncClock(args.clock_offset)
        self.log = w.JsonLog(args.log)
        self.peer_id = w.parse_hex(args.peer_id, 8, "--peer-id")
        self.own_key = w.comm_key(self.peer_id)
        self.bd = args.block_ms
        self.W = args.window
        self.map_bytes = (self.W + 7) // 8
        asf_path = args.asf
        made = None
        if not asf_path:
            made = tempfile.mkdtemp(prefix="source_fake")
            asf_path = os.path.join(made, "stream.asf")
            asf_blocks.make_asf(asf_path, args.make_asf)
        first = self.window_start()
        self.headers = [Header(asf_blocks.AsfFile(asf_path), args.header_seq, first, args)]
        if made:
            # Read whole: the file made here is not needed any more (the
            # fake usually ends by a signal, with no chance to clean up).
            shutil.rmtree(made, ignore_errors=True)
        self.switch_at = None
        if args.switch_asf:
            self.switch_asf = asf_blocks.AsfFile(args.switch_asf)
            self.switch_at = time.monotonic() + args.switch_at_sec
        self.rules = {k: Rule(getattr(args, k), args.seed + i)
                      for i, k in enumerate(("unavailable", "stall", "cut"))}
        self.conns = {}
        self.count = 0
        self.sel = selectors.DefaultSelector()
        self.tokens = 0.0
        self.token_time = time.monotonic()
        self.total_up = 0
        self.logged_window_end = None

    # ---- clock and window
    def window_start(self):
        return (self.clock.now() // self.bd) & M32

    def in_window(self, block, start):
        return ((block - start) & M32) < self.W

    def header_for(self, block):
        """The newest header whose reference block is not after `block`."""
        h = self.headers[0]
        for cand in self.headers[1:]:
            if ((block - cand.ref_block) & M32) < 0x80000000:
                h = cand
        return h

    def header_by_seq(self, seq):
        for h in self.headers:
            if h.seq == seq:
                return h
        return None

    # ---- sending
    def send(self, c, msg, mode=w.MODE_WHOLE, log=True):
        wire, stamped = w.protect(msg, mode, c.send_key, self.clock.now())
        if log:
            name, fields, _ = w.decode_v2(stamped, self.W)
            self.log.write(event="send", conn=c.index, name=name, fields=fields)
        c.out += wire

    def send_header(self, c, start):
        h = self.header_for(start)
        info = dict(h.info, ref_block=start)     # reference block = current window start
        mtype = w.STREAM_HEADER_2 if c.form37 else w.STREAM_HEADER
        self.send(c, w.v2_header_msg(mtype, info, h.asf.header))
        # a header switch already announced but not yet reached
        for nh in self.headers:
            if nh is not h and self.in_window(nh.ref_block, start) and nh.ref_block != start:
                self.send_new_header(c, nh)

    def send_new_header(self, c, h):
        mtype = w.NEW_RESOURCE_HEADER_2 if c.form37 else w.NEW_RESOURCE_HEADER
        self.send(c, w.v2_header_msg(mtype, h.info, h.asf.header))

    def send_block_info(self, c, start):
        if self.args.zero_map:
            bits = bytes(self.map_bytes)
        else:
            bits = w.bitmap_encode(lambda i: True, self.W)
        self.send(c, w.v2_block_info(start, bits), log=False)
        c.last_map = time.monotonic()

    def send_not_sent(self, c, block, why):
        self.send(c, w.v2_block_first(block, w.NOT_SENT, len(c.queue)), w.MODE_HEAD, log=False)
        self.log.write(event="notsent", conn=c.index, block=block, why=why)

    def peers_for(self, c):
        recs = []
        for o in self.conns.values():
            if o is c or not o.working or not o.peer:
                continue
            p = dict(o.peer)
            p["ext_ip"] = o.addr[0]               # the address this source sees
            if p["ext_ip"] == "0.0.0.0" or (p["link_type"] & w.LINK_CLASS_MASK) == 0x4000:
                continue
            recs.append(w.pack_peeraddr(p))
        return recs

    # ---- receiving
    def on_message(self, c, msg, mode):
        name, fields, problems = w.decode_v2(msg, self.W)
        t = msg[2]
        piece = t in (w.BLOCK_DATA_FIRST, w.BLOCK_DATA_FIRST_2, w.BLOCK_DATA_NEXT)
        if mode != (w.MODE_HEAD if piece else w.MODE_WHOLE):
            problems.append("protection mode %d" % mode)
        self.log.write(event="recv", conn=c.index, name=name, type=t, mode=mode,
                       fields=fields, problems=problems)
        start = self.window_start()
        if not c.working:
            return self.on_connect(c, msg, t, fields, start)
        if t == w.GET_STREAM_HEADER:
            self.send_header(c, start)
        elif t == w.GET_PEERSLIST:
            self.send(c, w.v2_peerslist(self.peers_for(c)))
        elif t == w.GET_BLOCK_INFO:
            self.send_block_info(c, start)
        elif t == w.GET_PEER_INFO:
            rate = int(self.args.throttle or 0)
            self.send(c, w.v2_peer_info(len(self.conns), rate, 0, self.total_up, 0, rate, 0, 100))
        elif t == w.GET_HEADER_BY_SEQ and len(msg) >= 9:
            h = self.header_by_seq(msg[8])
            if h:
                self.send(c, w.v2_header_msg(w.PUT_HEADER_BY_SEQ, h.info, h.asf.header))
        elif t == w.GET_BLOCK_DATA:
            self.on_request(c, msg, start)
        elif t == w.GET_BLOCK_DATA_2 and len(msg) >= 20:
            self.on_resume(c, fields["block"], fields["offset"], start)
        elif t == w.CANCEL_BLOCK_DATA and len(msg) >= 12:
            gone = {(fields["start"] + i) & M32 for i in w.bitmap_decode(bytes(msg[12:]), self.W)}
            for r in [r for r in c.queue if r["block"] in gone]:
                c.queue.remove(r)
                self.log.write(event="cancel", conn=c.index, block=r["block"])
        return True

    def on_connect(self, c, msg, t, fields, start):
        if t not in (w.CONNECT, w.CONNECT_GET_HEADER) or len(msg) < 44:
            self.log.write(event="bad", conn=c.index, reason="first message is not a 44-byte connect")
            return False
        c.peer = dict(fields["peer"], relay_ip="0.0.0.0", relay_port=0)
        c.send_key = w.comm_key(bytes(msg[12:20]))
        c.form37 = bool(c.peer["link_type"] & w.LINK_FORM37)
        if fields["stream_id"] != self.args.stream_id:
            self.send(c, w.v2_deny(w.DENY_OTHER_STREAM))
            c.closing = True
            return True
        working = sum(1 for o in self.conns.values() if o.working)
        if self.args.max_conns is not None and working >= self.args.max_conns:
            self.send(c, w.v2_peerslist(self.peers_for(c)))
            c.closing = True
            return True
        c.working = True
        self.send(c, w.v2_accept(self.args.accept_version, self.args.client_type))
        if t == w.CONNECT_GET_HEADER:
            self.send_header(c, start)
        self.send_block_info(c, start)
        return True

    def on_request(self, c, msg, start):
        if len(msg) < 16:
            return
        req_start = w.u32(msg, 8)
        their_start = w.u32(msg, 12)
        # drop queued blocks the requester's window has passed
        for r in [r for r in c.queue if r["sent"] == 0 and
                  ((r["block"] - their_start) & M32) >= 0x80000000]:
            c.queue.remove(r)
            self.send_not_sent(c, r["block"], "discard")
        for i in w.bitmap_decode(bytes(msg[16:]), self.W):
            b = (req_start + i) & M32
            if any(r["block"] == b for r in c.queue):
                continue
            if not self.in_window(b, start):
                self.send_not_sent(c, b, "outside")
            elif self.rules["stall"].hit(b):
                self.log.write(event="stall", conn=c.index, block=b)
            elif self.rules["unavailable"].hit(b):
                self.send_not_sent(c, b, "unavailable")
            elif len(c.queue) >= QUEUE_LIMIT:
                self.send_not_sent(c, b, "queue_full")
            else:
                self.queue_block(c, b, 0)

    def on_resume(self, c, block, offset, start):
        if not self.in_window(block, start):
            self.log.write(event="resume_ignored", conn=c.index, block=block, why="outside")
            return
        h = self.header_for(block)
        if offset >= h.cutter.block_size:
            self.log.write(event="resume_ignored", conn=c.index, block=block, why="offset %d" % offset)
            return
        c.queue = [r for r in c.queue if r["block"] != block or r["sent"] > 0]
        if len(c.queue) >= QUEUE_LIMIT:
            self.send_not_sent(c, block, "queue_full")
            return
        self.queue_block(c, block, offset)

    def queue_block(self, c, b, offset):
        h = self.header_for(b)
        payload = h.cutter.payload(b)
        c.queue.append({"block": b, "payload": payload, "seq": h.seq, "sent": offset,
                        "resumed": offset if offset else None, "cut": self.rules["cut"].hit(b)})

    # ---- pieces
    def next_piece(self, c):
        """Build the next piece of the first queued block; None when none."""
        while c.queue:
            r = c.queue[0]
            if r["sent"] == 0 and not r["resumed"] and not self.in_window(r["block"], self.window_start()):
                c.queue.pop(0)
                self.send_not_sent(c, r["block"], "outside")
                continue
            room = self.args.room
            size = len(r["payload"])
            queued = len(c.queue) - 1
            if r["sent"] == 0 and not r["resumed"]:
                if c.form37:
                    n = min(size, room - 26)
                    msg = w.v2_block_first_2(r["seq"], 0, 0, 0, r["block"], size, queued, r["payload"][:n])
                else:
                    n = min(size, room - 18)
                    msg = w.v2_block_first(r["block"], size, queued, r["payload"][:n])
            else:
                n = min(size - r["sent"], room - 17)
                msg = w.v2_block_next(r["block"], r["sent"], queued, r["payload"][r["sent"]:r["sent"] + n])
            r["sent"] += n
            done = r["sent"] >= size
            if r["cut"] and not done:
                self.log.write(event="cut", conn=c.index, block=r["block"], sent=r["sent"])
                c.queue.pop(0)
            elif done:
                c.queue.pop(0)
                self.log.write(event="block", conn=c.index, block=r["block"], size=size, seq=r["seq"],
                               sha256=hashlib.sha256(r["payload"]).hexdigest(),
                               form=37 if c.form37 else 21, resumed_from=r["resumed"])
            return msg
        return None

    def pump(self, c):
        while len(c.out) < 16384 and c.queue:
            if self.args.throttle:
                if self.tokens < self.args.room:
                    return
            msg = self.next_piece(c)
            if msg is None:
                return
            self.send(c, msg, w.MODE_HEAD, log=False)
            self.tokens -= len(msg) + 1
            self.total_up += len(msg) + 1

    # ---- loop
    def close(self, c, by):
        try:
            self.sel.unregister(c.sock)
        except (KeyError, ValueError):
            pass
        c.sock.close()
        self.conns.pop(c.index, None)
        self.log.write(event="close", conn=c.index, by=by)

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
                item = c.deframer.pop(self.own_key)
            except w.BadStream as e:
                self.log.write(event="bad", conn=c.index, reason=str(e))
                self.close(c, "source")
                return
            if item is None:
                return
            if not self.on_message(c, *item):
                self.close(c, "source")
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
            self.close(c, "source")

    def tick(self):
        now = time.monotonic()
        if self.args.throttle:
            self.tokens = min(self.tokens + (now - self.token_time) * self.args.throttle,
                              max(self.args.throttle * 0.1, 2 * self.args.room))
        self.token_time = now
        start = self.window_start()
        if self.switch_at is not None and now >= self.switch_at:
            self.switch_at = None
            seq = self.headers[-1].seq % 255 + 1
            h = Header(self.switch_asf, seq, (start + self.W) & M32, self.args)
            self.headers.append(h)
            self.log.write(event="switch", seq=seq, ref_block=h.ref_block,
                           header_sha256=hashlib.sha256(h.asf.header).hexdigest())
            for c in self.conns.values():
                if c.working:
                    self.send_new_header(c, h)
        if self.args.log_window:
            end = (start + self.W) & M32
            b = self.logged_window_end if self.logged_window_end is not None else start
            while b != end:
                h = self.header_for(b)
                p = h.cutter.payload(b)
                self.log.write(event="window_block", block=b, size=len(p), seq=h.seq,
                               sha256=hashlib.sha256(p).hexdigest())
                b = (b + 1) & M32
            self.logged_window_end = end
        for c in list(self.conns.values()):
            if c.working and not c.closing and now - c.last_map >= self.args.map_interval / 1000.0:
                self.send_block_info(c, start)
            if c.working and not c.closing:
                self.pump(c)
            events = selectors.EVENT_READ | (selectors.EVENT_WRITE if c.out or c.closing else 0)
            self.sel.modify(c.sock, events, c)

    def login_broker(self, port):
        host, _, bport = self.args.broker.rpartition(":")
        key = w.parse_hex(self.args.broker_key, 32, "--broker-key")
        ip = self.args.announce_ip or self.args.host
        me = {"peer_id": self.peer_id, "ext_ip": ip, "ext_port": port, "int_ip": ip,
              "int_port": port, "link_type": self.args.link_type, "client_type": self.args.client_type}
        info = dict(self.headers[0].info, ref_block=self.window_start())
        msg = w.bd_set_originator(self.args.stream_id, me, info)
        s = socket.create_connection((w.check_loopback(host), int(bport)), timeout=5)
        try:
            s.sendall(w.protect(msg, w.MODE_WHOLE, key, self.clock.now())[0])
            d = w.Deframer()
            while True:
                item = d.pop(key)
                if item:
                    name, fields, problems = w.decode_broker(item[0])
                    self.log.write(event="broker", name=name, fields=fields, problems=problems)
                    break
                data = s.recv(65536)
                if not data:
                    self.log.write(event="broker", name="closed")
                    break
                d.feed(data)
        finally:
            s.close()

    def run(self):
        host = w.check_loopback(self.args.host)
        lsock = w.listen_tcp(host, self.args.port)
        lsock.setblocking(False)
        port = lsock.getsockname()[1]
        h = self.headers[0]
        self.log.write(event="listen", port=port, peer_id=self.peer_id.hex(), first_block=h.ref_block,
                       block_ms=self.bd, window=self.W, block_size=h.cutter.block_size,
                       header_sha256=hashlib.sha256(h.asf.header).hexdigest())
        if self.args.broker:
            self.login_broker(port)
        w.announce_port(lsock)
        self.sel.register(lsock, selectors.EVENT_READ, None)
        while True:
            for key, ev in self.sel.select(timeout=0.005):
                if key.data is None:
                    try:
                        sock, addr = lsock.accept()
                    except BlockingIOError:
                        continue
                    sock.setblocking(False)
                    c = Conn(sock, addr, self.count)
                    self.count += 1
                    self.conns[c.index] = c
                    self.sel.register(sock, selectors.EVENT_READ, c)
                    self.log.write(event="accept", conn=c.index, **{"from": "%s:%d" % addr})
                    continue
                c = key.data
                if c.index not in self.conns:
                    continue
                if ev & selectors.EVENT_READ:
                    self.on_readable(c)
                if c.index in self.conns and ev & selectors.EVENT_WRITE:
                    self.on_writable(c)
            self.tick()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log", required=True)
    ap.add_argument("--stream-id", dest="stream_id", type=w.parse_int, required=True)
    ap.add_argument("--peer-id", dest="peer_id", default="5a5a810000000001")
    ap.add_argument("--asf")
    ap.add_argument("--make-asf", dest="make_asf", type=int, default=60,
                    help="seconds of ASF to make with ffmpeg when --asf is not given")
    ap.add_argument("--clock-offset", dest="clock_offset", type=int, default=0)
    ap.add_argument("--block-ms", dest="block_ms", type=int, default=100)
    ap.add_argument("--window", type=int, default=200)
    ap.add_argument("--packets-per-block", dest="packets_per_block", type=int, default=1)
    ap.add_argument("--header-seq", dest="header_seq", type=int, default=1)
    ap.add_argument("--stream-type", dest="stream_type", type=w.parse_int, default=1)
    ap.add_argument("--room", type=int, default=1440)
    ap.add_argument("--map-interval", dest="map_interval", type=int, default=250)
    ap.add_argument("--zero-map", dest="zero_map", action="store_true")
    ap.add_argument("--throttle", type=int, default=0)
    ap.add_argument("--max-conns", dest="max_conns", type=int, default=None)
    ap.add_argument("--unavailable")
    ap.add_argument("--stall")
    ap.add_argument("--cut")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--switch-asf", dest="switch_asf")
    ap.add_argument("--switch-at-sec", dest="switch_at_sec", type=float, default=10.0)
    ap.add_argument("--broker")
    ap.add_argument("--broker-key", dest="broker_key")
    ap.add_argument("--announce-ip", dest="announce_ip")
    ap.add_argument("--link-type", dest="link_type", type=w.parse_int, default=w.LINK_V2 | w.LINK_FORM37)
    ap.add_argument("--client-type", dest="client_type", type=w.parse_int, default=1)
    ap.add_argument("--accept-version", dest="accept_version", type=w.parse_int, default=w.SPEER_VERSION)
    ap.add_argument("--log-window", dest="log_window", action="store_true")
    args = ap.parse_args()
    if args.room < 517:
        raise SystemExit("--room below 517 leaves no room for a piece")
    if args.window < 1 or args.window > 0xFFFF or args.block_ms < 1:
        raise SystemExit("--window must be 1..65535 and --block-ms at least 1")
    if args.broker and not args.broker_key:
        raise SystemExit("--broker needs --broker-key")
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    try:
        Source(args).run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
