#!/usr/bin/python3
"""A scripted hostile peer for the attack suite (swarm_attack.py), written
from the version-2 message tables in tests/fakes/engine_wire.py. Every
attack speaks to one victim node over TCP from a loopback address of its
own (127.0.0.0/8 inside the suite's network namespace, never elsewhere).

Each attack is a function attack(ctx, seconds) that keeps going until the
time is up (the reliable-UDP ones send datagrams to the same port number
over UDP); `ctx` names the victim (host, port, peer id, stream id) and
what the attacks learned of its stream (window, block size, partners).
Pieces the attacker sends carry MARKER, so the suite can check that none of
its bytes reach the victim's play output.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
import engine_wire as w  # noqa: E402

MARKER = b"\xa7HOSTILE-PEER-\x5a\xc3"  # 16 bytes no stream carries


def marker_bytes(n):
    return (MARKER * (n // len(MARKER) + 1))[:n]


class Ctx:
    def __init__(self, host, port, node_id, stream_id, source_ip="127.0.0.66"):
        w.check_loopback(host)
        self.host, self.port = host, port
        self.node_key = w.comm_key(bytes.fromhex(node_id))
        self.stream_id = stream_id
        self.source_ip = source_ip
        self.start = None       # the victim's window start, from its map
        self.window = None
        self.block_size = None
        self.info = None        # the victim's stream description
        self.partners = []      # peer records from its PEERSLIST
        self.t_learn = None     # when `start` was the victim's window start


def me(peer_id, ip):
    return {"peer_id": peer_id, "ext_ip": ip, "ext_port": 4999, "int_ip": ip, "int_port": 4999,
            "link_type": w.LINK_V2 | w.LINK_FORM37}


class Conn:
    """One version-2 session to the victim from `ip` (a loopback address)."""

    def __init__(self, ctx, ip, peer_id=None, get_header=True, timeout=5):
        self.ctx = ctx
        self.peer_id = peer_id or os.urandom(8)
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.s.bind((ip, 0))
        self.s.settimeout(timeout)
        self.s.connect((ctx.host, ctx.port))
        self.my_key = w.comm_key(self.peer_id)
        self.d = w.Deframer()
        self.closed = False
        self.send(w.v2_connect(get_header, ctx.stream_id, me(self.peer_id, ip)))

    def send(self, msg, mode=w.MODE_WHOLE):
        if self.closed:
            return False
        wire, _ = w.protect(msg, mode, self.ctx.node_key, int(time.time() * 1000))
        try:
            self.s.sendall(wire)
            return True
        except OSError:
            self.closed = True
            return False

    def messages(self, seconds):
        """What the victim sent within `seconds`; sets `closed` when it closed."""
        out = []
        end = time.time() + seconds
        while time.time() < end and not self.closed:
            self.s.settimeout(max(0.01, end - time.time()))
            try:
                data = self.s.recv(262144)
            except socket.timeout:
                break
            except OSError:
                self.closed = True
                break
            if not data:
                self.closed = True
                break
            self.d.feed(data)
            while True:
                try:
                    m = self.d.pop(self.my_key)
                except w.BadStream:
                    self.closed = True
                    break
                if m is None:
                    break
                out.append(m[0])
        return out

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass
        self.closed = True


def learn(ctx, seconds=3.0):
    """Connects once, well-behaved, and learns the victim's window, block
    size, description and partners. True when all came."""
    c = Conn(ctx, ctx.source_ip)
    c.send(w.v2_request(w.GET_PEERSLIST))
    end = time.time() + seconds
    while time.time() < end and (ctx.start is None or ctx.info is None):
        for m in c.messages(0.3):
            if m[2] == w.BLOCK_INFO:
                ctx.start = w.u32(m, 8)
                ctx.t_learn = time.time()
            elif m[2] in (w.STREAM_HEADER, w.STREAM_HEADER_2):
                ctx.info = w.unpack_stream_info(m, 8, m[2] == w.STREAM_HEADER_2)
                ctx.block_size, ctx.window = ctx.info["block_size"], ctx.info["window"]
            elif m[2] == w.PEERSLIST:
                n = (len(m) - 8) // w.PEERADDR_SIZE
                ctx.partners = [w.unpack_peeraddr(m, 8 + w.PEERADDR_SIZE * i) for i in range(n)]
        if c.closed:
            break
    c.close()
    return ctx.start is not None and ctx.info is not None


def _now_start(ctx):
    """The victim's window start now, reckoned from the learnt one."""
    return ctx.start + int((time.time() - ctx.t_learn) * 1000) // ctx.info["block_ms"]


def _all_map(ctx):
    return b"\xff" * ((ctx.window + 7) // 8)


def _working(ctx, ip=None, peer_id=None):
    """A session that announced a full map (so the victim may ask it)."""
    c = Conn(ctx, ip or ctx.source_ip, peer_id)
    c.messages(0.2)
    c.send(w.v2_block_info(_now_start(ctx), _all_map(ctx)))
    return c


def _until(seconds):
    end = time.time() + seconds
    while time.time() < end:
        yield


# -- the attacks ---------------------------------------------------------

def tiny_headers(ctx, seconds):
    """Ten NEW_RESOURCE_HEADERs a second, number 0, window 2, 1 ms blocks
    (the stream ended on every node it reached)."""
    c = _working(ctx)
    for _ in _until(seconds):
        info = dict(ctx.info, seq=0, window=2, block_ms=1, ref_block=_now_start(ctx) + 1)
        c.send(w.v2_header_msg(w.NEW_RESOURCE_HEADER, info, b"\x30\x26\xb2\x75" * 8))
        c.messages(0.1)
    c.close()


def plausible_switch(ctx, seconds):
    """A well-formed next header from one peer, then its blocks: a single
    peer must not switch the stream."""
    c = _working(ctx)
    seq = (ctx.info["seq"] + 1) & 0xFF or 1
    for _ in _until(seconds):
        s = _now_start(ctx)
        info = dict(ctx.info, seq=seq, ref_block=s + 2)
        c.send(w.v2_header_msg(w.NEW_RESOURCE_HEADER_2, info, marker_bytes(64)))
        for b in range(s + 2, s + 10):
            c.send(w.v2_block_first_2(seq, 0, 0, 0, b, 64, 0, marker_bytes(64)), w.MODE_HEAD)
        c.messages(0.5)
    c.close()


def huge_blocks(ctx, seconds):
    """A header naming huge blocks, then first pieces announcing 32 MiB
    blocks for every slot (memory)."""
    c = _working(ctx)
    for _ in _until(seconds):
        s = _now_start(ctx)
        info = dict(ctx.info, seq=0, block_size=0x7FFFFFF0, ref_block=s + 1)
        c.send(w.v2_header_msg(w.NEW_RESOURCE_HEADER, info, b"x" * 32))
        for b in range(s, s + ctx.window):
            c.send(w.v2_block_first(b, 32 << 20, 0, marker_bytes(18)), w.MODE_HEAD)
        c.messages(0.2)
    c.close()


def poisoned_pieces(ctx, seconds):
    """Unasked pieces for every block of the window: empty blocks, first
    pieces of other sizes, continuations full of the marker."""
    c = _working(ctx)
    size = max(64, ctx.block_size)
    for _ in _until(seconds):
        s = _now_start(ctx)
        for b in range(s, s + ctx.window):
            c.send(w.v2_block_first(b, 0, 0), w.MODE_HEAD)
            c.send(w.v2_block_first(b, size // 2, 0, marker_bytes(32)), w.MODE_HEAD)
            for off in (0, 512, 1024):
                c.send(w.v2_block_next(b, off, 0, marker_bytes(256)), w.MODE_HEAD)
        c.messages(0.2)
    c.close()


def impostor(ctx, seconds):
    """CONNECTs carrying the ids of the victim's partners, from another
    address, over and over."""
    ids = [bytes.fromhex(p["peer_id"]) for p in ctx.partners] or [os.urandom(8)]
    for _ in _until(seconds):
        for pid in ids:
            c = Conn(ctx, ctx.source_ip, pid)
            c.messages(0.3)
            c.close()


def many_sessions(ctx, seconds):
    """Sixty sessions from one address, held open."""
    held = []
    for _ in range(60):
        try:
            held.append(Conn(ctx, ctx.source_ip, timeout=2))
        except OSError:
            break
    for _ in _until(seconds):
        for c in held:
            c.messages(0.01)
        time.sleep(0.2)
    for c in held:
        c.close()


def ask_everything(ctx, seconds):
    """Asks for every block of the window again and again (upload)."""
    c = _working(ctx)
    bits = _all_map(ctx)
    for _ in _until(seconds):
        s = _now_start(ctx)
        c.send(w.v2_get_block_data(s, s, bits))
        c.messages(0.05)
    c.close()


# -- reliable UDP (the same port number, UDP) ------------------------------

RUDP_CONNECT, RUDP_STUN_CONNECT = 2, 7


def rudp_connect_datagram(number, challenge):
    """One datagram with one CONNECT or STUN_CONNECT (44 bytes), from the
    reliable-UDP wire tables: header (peer id 0xFFFF while unknown, flags 0,
    one command, sent time, challenge), then the command."""
    d = bytearray(12 + 44)
    struct.pack_into(">HBBII", d, 0, 0xFFFF, 0, 1, int(time.time() * 1000) & 0xFFFFFFFF,
                     challenge & 0xFFFFFFFF)
    c = 12
    d[c], d[c + 1], d[c + 2] = number, 0xFF, 1        # number, channel 0xFF, ack asked
    struct.pack_into(">II", d, c + 4, 44, 1)           # length, reliable sequence 1
    struct.pack_into(">H", d, c + 12, 0)               # sender's slot
    d[c + 14], d[c + 15] = 0x14, 0x05                  # mtu 1300, little-endian
    struct.pack_into(">I", d, c + 20, 2)               # channel count
    struct.pack_into(">III", d, c + 32, 5000, 2, 2)    # throttle interval, acc., dec.
    return bytes(d)


def _udp_flood(ctx, seconds, number, addresses, per_second):
    socks = []
    for ip in addresses:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((ip, 0))
        u.setblocking(False)
        socks.append(u)
    challenge = int.from_bytes(os.urandom(4), "big")
    gap = 1.0 / per_second
    for _ in _until(seconds):
        for u in socks:
            challenge += 1
            try:
                u.sendto(rudp_connect_datagram(number, challenge), (ctx.host, ctx.port))
                while True:
                    u.recv(4096)  # VERIFYs: never answered
            except OSError:
                pass
        time.sleep(gap)
    for u in socks:
        u.close()


def silent_handshakes(ctx, seconds):
    """Ten reliable-UDP CONNECTs a second from one address, never answered."""
    _udp_flood(ctx, seconds, RUDP_CONNECT, ["127.0.0.67"], 10)


def connect_flood(ctx, seconds):
    """Reliable-UDP CONNECTs from 256 addresses, each ten a second."""
    _udp_flood(ctx, seconds, RUDP_CONNECT, ["127.0.1.%d" % i for i in range(256)], 10)


def stun_flood(ctx, seconds):
    """STUN_CONNECTs from 256 addresses, each ten a second."""
    _udp_flood(ctx, seconds, RUDP_STUN_CONNECT, ["127.0.2.%d" % i for i in range(256)], 10)


ATTACKS = [
    ("tiny headers", tiny_headers),
    ("a plausible switch from one peer", plausible_switch),
    ("huge blocks", huge_blocks),
    ("poisoned pieces", poisoned_pieces),
    ("partner impostor", impostor),
    ("sixty sessions from one address", many_sessions),
    ("asking for everything", ask_everything),
    ("silent reliable-UDP handshakes", silent_handshakes),
    ("reliable-UDP CONNECTs from 256 addresses", connect_flood),
    ("STUN announcements from 256 addresses", stun_flood),
]


def newcomer_accepted(ctx, ip="127.0.0.77"):
    """An honest newcomer from another address gets ACCEPT."""
    try:
        c = Conn(ctx, ip)
    except OSError:
        return False
    got = c.messages(3.0)
    c.close()
    return any(m[2] == w.ACCEPT for m in got)
