#!/usr/bin/python3
"""Wire helpers shared by the engine fakes (broker, source, version-1 peer).

What lives here:
  - the check value (CRC-16/X-25) and AES-256-CBC with a zero IV;
  - the peer-socket framing: 16-bit big-endian length first, optional
    protection (prefix 'C' = whole message enciphered, 'D' = first 16 bytes
    enciphered), with the check value in bytes 4-5 (low byte first) and the
    low 16 bits of the synchronised clock in bytes 6-7;
  - peerAddr records, message builders and field decoders for the broker
    messages and both peer protocols;
  - a JSON-lines log and the synchronised clock (wall clock + offset).

Every builder writes its message field by field at the offsets of the
message tables; the comment on each line names the field.
"""

import json
import os
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SPEER_VERSION = 50102          # protocol version carried in connect/login messages
DENY_OTHER_STREAM = 0x12340001  # peer DENY code for a connect to another stream

# Link type bits (16-bit).
LINK_V2 = 0x8000        # speaks version 2 with protected messages
LINK_FORM37 = 0x0040    # takes STREAM_HEADER_2 / BLOCK_DATA_FIRST_2
LINK_CLASS_MASK = 0x7000

# Protection modes.
MODE_PLAIN, MODE_WHOLE, MODE_HEAD = 0, 1, 2


# ---------------------------------------------------------------- primitives

def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
        table.append(c)
    return table


_CRC_TABLE = _crc_table()


def crc16_x25(data):
    """CRC-16/X-25: reflected 0x1021, init 0xFFFF, result inverted."""
    crc = 0xFFFF
    for b in data:
        crc = (crc >> 8) ^ _CRC_TABLE[(crc ^ b) & 0xFF]
    return crc ^ 0xFFFF


def aes_encrypt(key, data):
    """AES-256-CBC, zero IV, no padding (data is a multiple of 16)."""
    enc = Cipher(algorithms.AES(bytes(key)), modes.CBC(bytes(16))).encryptor()
    return enc.update(bytes(data)) + enc.finalize()


def aes_decrypt(key, data):
    dec = Cipher(algorithms.AES(bytes(key)), modes.CBC(bytes(16))).decryptor()
    return dec.update(bytes(data)) + dec.finalize()


def round16(n):
    return (n + 15) // 16 * 16


def comm_key(peer_id):
    """A node's communication key: its 8-byte peer id written four times."""
    assert len(peer_id) == 8
    return bytes(peer_id) * 4


def parse_hex(text, size, what):
    t = text.strip().lower()
    if t.startswith("0x"):
        t = t[2:]
    try:
        b = bytes.fromhex(t)
    except ValueError:
        raise SystemExit("%s: not hexadecimal: %r" % (what, text))
    if len(b) != size:
        raise SystemExit("%s: need %d bytes (%d hex digits), got %d" % (what, size, 2 * size, len(b)))
    return b


def parse_int(text):
    return int(str(text), 0)


# ---------------------------------------------------------------- protection

def protect(message, mode, key, clock_ms):
    """The bytes that go on the wire for `message` in protection mode `mode`.

    Modes 1 and 2 stamp bytes 4-7 of the message (check value, clock) the way
    the sender does; the stamped copy is returned as the second value.
    """
    msg = bytearray(message)
    if mode == MODE_PLAIN:
        return bytes(msg), bytes(msg)
    if mode not in (MODE_WHOLE, MODE_HEAD):
        raise ValueError("protection mode %r" % mode)
    if mode == MODE_HEAD and len(msg) < 16:
        raise ValueError("mode 2 needs at least 16 bytes")
    if len(msg) < 8:
        raise ValueError("a protected message needs at least 8 bytes")
    struct.pack_into(">H", msg, 6, clock_ms & 0xFFFF)   # 6-7 clock, low 16 bits
    msg[4] = msg[5] = 0                                 # 4-5 zero while summing
    crc = crc16_x25(msg if mode == MODE_WHOLE else msg[:16])
    msg[4] = crc & 0xFF                                 # 4 check value, low byte
    msg[5] = crc >> 8                                   # 5 check value, high byte
    if mode == MODE_WHOLE:
        padded = bytes(msg) + bytes(round16(len(msg)) - len(msg))
        return b"C" + aes_encrypt(key, padded), bytes(msg)
    return b"D" + aes_encrypt(key, msg[:16]) + bytes(msg[16:]), bytes(msg)


class BadStream(Exception):
    """Bytes that can never form a deliverable message."""


class Deframer:
    """Splits received bytes into messages, unprotecting them.

    pop() returns (message, mode) with the length field still big-endian,
    None while no whole message is there, and raises BadStream for input
    that a receiver would never deliver (wrong check value, version byte
    of a protected message below 2, impossible length).
    """

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data

    def pop(self, key):
        buf = self.buf
        if len(buf) < 1:
            return None
        first = buf[0]
        if first not in (0x43, 0x44):  # 'C', 'D'
            if len(buf) < 2:
                return None
            length = struct.unpack_from(">H", buf, 0)[0]
            if length < 4:
                raise BadStream("plain length %d" % length)
            if len(buf) < length:
                return None
            msg = bytes(buf[:length])
            del buf[:length]
            return msg, MODE_PLAIN
        if key is None:
            raise BadStream("protected message but no key")
        if len(buf) <= 16:
            return None
        head = aes_decrypt(key, buf[1:17])
        length = struct.unpack_from(">H", head, 0)[0]
        if length < 8 or (first == 0x44 and length < 16):
            raise BadStream("protected length %d (prefix %c)" % (length, first))
        if first == 0x43:
            need = round16(length) + 1
            if len(buf) < need:
                return None
            clear = bytearray(aes_decrypt(key, buf[1:need])[:length])
            summed = clear
        else:
            need = length + 1
            if len(buf) < need:
                return None
            clear = bytearray(head) + buf[17:need]
            summed = clear[:16]
        want = clear[4] | clear[5] << 8
        saved = bytes(clear[4:6])
        clear[4] = clear[5] = 0
        got = crc16_x25(summed if first == 0x43 else clear[:16])
        if got != want:
            raise BadStream("check value %04x, computed %04x (prefix %c, length %d)"
                            % (want, got, first, length))
        clear[4:6] = saved
        if clear[3] <= 1:
            raise BadStream("protected message with version byte %d" % clear[3])
        del buf[:need]
        return bytes(clear), (MODE_WHOLE if first == 0x43 else MODE_HEAD)


# ---------------------------------------------------------------- addresses

def ip_to_int(text):
    return struct.unpack(">I", socket.inet_aton(text))[0]


def int_to_ip(value):
    return socket.inet_ntoa(struct.pack(">I", value & 0xFFFFFFFF))


PEERADDR_SIZE = 28


def pack_peeraddr(p):
    """peerAddr (28 bytes, network order) from a dict:
    peer_id (hex or bytes), ext_ip, ext_port, int_ip, int_port, link_type,
    relay_ip, relay_port."""
    b = bytearray(PEERADDR_SIZE)
    pid = p.get("peer_id", bytes(8))
    if isinstance(pid, str):
        pid = parse_hex(pid, 8, "peer_id")
    b[0:8] = pid                                                        # 0 peer id
    struct.pack_into(">I", b, 8, ip_to_int(p.get("ext_ip", "0.0.0.0")))  # 8 external address
    struct.pack_into(">H", b, 12, p.get("ext_port", 0))                 # 12 external port
    struct.pack_into(">I", b, 14, ip_to_int(p.get("int_ip", p.get("ext_ip", "0.0.0.0"))))  # 14 internal address
    struct.pack_into(">H", b, 18, p.get("int_port", p.get("ext_port", 0)))  # 18 internal port
    struct.pack_into(">H", b, 20, p.get("link_type", LINK_V2 | LINK_FORM37))  # 20 link type
    struct.pack_into(">I", b, 22, ip_to_int(p.get("relay_ip", "0.0.0.0")))  # 22 relay address
    struct.pack_into(">H", b, 26, p.get("relay_port", 0))               # 26 relay port
    return bytes(b)


def unpack_peeraddr(b, off=0):
    return {
        "peer_id": b[off:off + 8].hex(),
        "ext_ip": int_to_ip(struct.unpack_from(">I", b, off + 8)[0]),
        "ext_port": struct.unpack_from(">H", b, off + 12)[0],
        "int_ip": int_to_ip(struct.unpack_from(">I", b, off + 14)[0]),
        "int_port": struct.unpack_from(">H", b, off + 18)[0],
        "link_type": struct.unpack_from(">H", b, off + 20)[0],
        "relay_ip": int_to_ip(struct.unpack_from(">I", b, off + 22)[0]),
        "relay_port": struct.unpack_from(">H", b, off + 26)[0],
    }


def parse_peer_spec(text):
    """PEERID_HEX@IP:PORT[/LINKTYPE] (external and internal address alike)."""
    pid, _, rest = text.partition("@")
    addr, _, link = rest.partition("/")
    ip, _, port = addr.rpartition(":")
    p = {"peer_id": parse_hex(pid, 8, "peer id").hex(), "ext_ip": ip, "ext_port": int(port),
         "int_ip": ip, "int_port": int(port)}
    if link:
        p["link_type"] = parse_int(link)
    return p


# ---------------------------------------------------------------- message helpers

def v2_header(length, mtype, version=2):
    """Version 2 header: 0-1 length, 2 type, 3 version, 4-7 zero."""
    b = bytearray(length)
    struct.pack_into(">H", b, 0, length)   # 0 total length
    b[2] = mtype                           # 2 message type
    b[3] = version                         # 3 protocol version (2, or 3 in connect/accept)
    return b                               # 4-7 stay 0


def v1_header(length, mtype):
    """Version 1 header: 0-1 length, 2 version (1), 3 type; body from 4."""
    b = bytearray(length)
    struct.pack_into(">H", b, 0, length)   # 0 total length
    b[2] = 1                               # 2 protocol version 1
    b[3] = mtype                           # 3 message type
    return b


def msg_type(msg, mode):
    """Type byte: byte 2 in version 2 (protected), byte 3 in version 1 (plain)."""
    return msg[2] if mode != MODE_PLAIN else msg[3]


def u8(b, o):
    return b[o] if o < len(b) else None


def u16(b, o):
    return struct.unpack_from(">H", b, o)[0] if o + 2 <= len(b) else None


def u32(b, o):
    return struct.unpack_from(">I", b, o)[0] if o + 4 <= len(b) else None


def hexs(b, o, n):
    return bytes(b[o:o + n]).hex() if o + n <= len(b) else None


def bitmap_encode(present, n):
    """Block map: bit i (byte i/8, mask 1 << (i%8)) set when present(i)."""
    out = bytearray((n + 7) // 8)
    for i in range(n):
        if present(i):
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def bitmap_decode(bits, n):
    """Indexes of set bits among the first n; bytes beyond the data count 0."""
    res = []
    for i in range(n):
        byte = i // 8
        if byte < len(bits) and bits[byte] & (1 << (i % 8)):
            res.append(i)
    return res


# ---------------------------------------------------------------- stream_info

STREAM_INFO_SIZE = 24
STREAM_INFO_2_SIZE = 32


def pack_stream_info(si, two):
    """stream_info (24 bytes) or stream_info_2 (32 bytes), network order."""
    b = bytearray(STREAM_INFO_2_SIZE if two else STREAM_INFO_SIZE)
    struct.pack_into(">I", b, 0, si["stream_type"])      # 0 stream type
    struct.pack_into(">I", b, 4, si["bit_rate"])         # 4 bit rate, bytes per second
    struct.pack_into(">I", b, 8, si["block_size"])       # 8 block size (largest block)
    struct.pack_into(">I", b, 12, si["block_ms"])        # 12 block duration in ms
    b[16] = si["seq"] & 0xFF                             # 16 header sequence number
    b[17] = si.get("flags", 0) & 0xFF                    # 17 header flags
    struct.pack_into(">H", b, 18, si["window"])          # 18 window size in blocks
    struct.pack_into(">I", b, 20, si["ref_block"] & 0xFFFFFFFF)  # 20 reference block
    if two:
        struct.pack_into(">I", b, 24, si.get("extra1", 0))  # 24 first extra value
        struct.pack_into(">I", b, 28, si.get("extra2", 0))  # 28 second extra value
    return bytes(b)


def unpack_stream_info(b, off, two):
    if off + (32 if two else 24) > len(b):
        return None
    d = {
        "stream_type": u32(b, off), "bit_rate": u32(b, off + 4), "block_size": u32(b, off + 8),
        "block_ms": u32(b, off + 12), "seq": b[off + 16], "flags": b[off + 17],
        "window": u16(b, off + 18), "ref_block": u32(b, off + 20),
    }
    if two:
        d["extra1"] = u32(b, off + 24)
        d["extra2"] = u32(b, off + 28)
    return d


# ---------------------------------------------------------------- logging, clock

class JsonLog:
    """One JSON object per line, flushed at once; thread-safe."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.f = open(path, "a", buffering=1) if path else None

    def write(self, **rec):
        rec.setdefault("t", int(time.time() * 1000))
        line = json.dumps(rec, sort_keys=True)
        with self.lock:
            if self.f:
                self.f.write(line + "\n")
                self.f.flush()


class SyncClock:
    """The swarm's synchronised clock: wall clock in ms plus a fixed offset
    (the offset that the fake time server is told to serve)."""

    def __init__(self, offset_ms=0):
        self.offset = offset_ms

    def now(self):
        return int(time.time() * 1000) + self.offset


def announce_port(sock):
    """Print 'PORT <n>' as the first stdout line."""
    sys.stdout.write("PORT %d\n" % sock.getsockname()[1])
    sys.stdout.flush()


def check_loopback(host):
    """Refuse to listen on or connect to anything but loopback, unless the
    caller says it runs inside a network namespace of its own
    (QEB_FAKES_NETNS=1)."""
    try:
        addr = socket.gethostbyname(host)
    except OSError:
        raise SystemExit("cannot resolve %r" % host)
    if not addr.startswith("127.") and not env_allows_any_host():
        raise SystemExit("%s is not a loopback address; the fakes stay on 127.0.0.0/8" % host)
    return addr


def listen_tcp(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(64)
    return s


def env_allows_any_host():
    return os.environ.get("QEB_FAKES_NETNS") == "1"


# ---------------------------------------------------------------- broker messages

BD_GET_PEERSLIST = 3
BD_PEERSLIST = 4
QUIT = 6
BD_ACCEPTED = 7
BD_DENY = 8
BD_PEER_INFO = 34
BD_SET_ORIGINATOR = 35
BD_START_STREAM = 42

BROKER_NAMES = {
    BD_GET_PEERSLIST: "BD_GET_PEERSLIST", BD_PEERSLIST: "BD_PEERSLIST", QUIT: "QUIT",
    BD_ACCEPTED: "BD_ACCEPTED", BD_DENY: "BD_DENY", BD_PEER_INFO: "BD_PEER_INFO",
    BD_SET_ORIGINATOR: "BD_SET_ORIGINATOR", BD_START_STREAM: "BD_START_STREAM",
}

MAX_MESSAGE = 65535


def bd_get_peerslist(stream_id, peer_id):
    """BD_GET_PEERSLIST (3), 20 bytes."""
    b = v2_header(20, BD_GET_PEERSLIST)
    struct.pack_into(">I", b, 8, stream_id)   # 8 stream id
    b[12:20] = peer_id                        # 12 own peer id
    return bytes(b)


def bd_quit(stream_id, peer_id):
    """QUIT (6), 20 bytes (both directions)."""
    b = v2_header(20, QUIT)
    struct.pack_into(">I", b, 8, stream_id)   # 8 stream id
    b[12:20] = peer_id                        # 12 peer id
    return bytes(b)


def bd_peerslist(stream_id, records):
    """BD_PEERSLIST (4): 20 + 28 n; records from byte 20. Bytes 8-11 carry
    the stream id, 12-19 are zero (a node reads only the records)."""
    n = min(len(records), (MAX_MESSAGE - 20) // PEERADDR_SIZE)
    b = v2_header(20 + PEERADDR_SIZE * n, BD_PEERSLIST)
    struct.pack_into(">I", b, 8, stream_id)   # 8 stream id
    for i in range(n):                        # 20 + 28 i: peerAddr i
        b[20 + PEERADDR_SIZE * i:20 + PEERADDR_SIZE * (i + 1)] = records[i]
    return bytes(b)


def bd_accepted(stream_id, values=None):
    """BD_ACCEPTED (7): 20 bytes, or 28 with an originator's two values."""
    b = v2_header(20 if values is None else 28, BD_ACCEPTED)
    struct.pack_into(">I", b, 8, stream_id)   # 8 stream id
    if values is not None:
        struct.pack_into(">I", b, 20, values[0] & 0xFFFFFFFF)  # 20 first value
        struct.pack_into(">I", b, 24, values[1] & 0xFFFFFFFF)  # 24 second value
    return bytes(b)


def bd_deny(stream_id, code):
    """BD_DENY (8), 24 bytes: deny code at 20."""
    b = v2_header(24, BD_DENY)
    struct.pack_into(">I", b, 8, stream_id)           # 8 stream id
    struct.pack_into(">I", b, 20, code & 0xFFFFFFFF)  # 20 deny code
    return bytes(b)


def _login_common(b, stream_id, me):
    """Offsets 8-47 shared by BD_START_STREAM and BD_SET_ORIGINATOR."""
    struct.pack_into(">I", b, 8, stream_id)                          # 8 stream id
    b[12:20] = me["peer_id"]                                         # 12 own peer id
    struct.pack_into(">I", b, 20, ip_to_int(me["ext_ip"]))           # 20 external address
    struct.pack_into(">H", b, 24, me["ext_port"])                    # 24 announced port
    struct.pack_into(">I", b, 26, ip_to_int(me["int_ip"]))           # 26 internal address
    struct.pack_into(">H", b, 30, me["int_port"])                    # 30 listening port
    struct.pack_into(">H", b, 32, me["link_type"] & 0xFFFF)          # 32 link type
    # 34-43 zero
    struct.pack_into(">H", b, 44, SPEER_VERSION)                     # 44 protocol version
    struct.pack_into(">H", b, 46, me.get("client_type", 0))          # 46 client type


def bd_start_stream(stream_id, me, user_id=bytes(8), affiliate=0, extra=bytes(8)):
    """BD_START_STREAM (42), 61 + n bytes."""
    n = len(extra)
    b = v2_header(61 + n, BD_START_STREAM)
    _login_common(b, stream_id, me)
    b[48:56] = user_id                                # 48 user id (network order)
    struct.pack_into(">I", b, 56, affiliate)          # 56 affiliate number
    b[60] = n                                         # 60 n
    b[61:61 + n] = extra                              # 61 login extra bytes
    return bytes(b)


def bd_set_originator(stream_id, me, stream_info, affiliate=0):
    """BD_SET_ORIGINATOR (35), 88 bytes."""
    b = v2_header(88, BD_SET_ORIGINATOR)
    _login_common(b, stream_id, me)
    b[48:72] = pack_stream_info(stream_info, False)   # 48 stream_info
    struct.pack_into(">I", b, 72, affiliate)          # 72 affiliate number
    return bytes(b)                                   # 76-87 zero


def _zero_problem(msg, start, end, problems):
    if any(msg[start:min(end, len(msg))]):
        problems.append("bytes %d-%d not zero: %s" % (start, end - 1, bytes(msg[start:end]).hex()))


def _length_problem(msg, want, problems, at_least=False):
    field = u16(msg, 0)
    if field != len(msg):
        problems.append("length field %s, message %d bytes" % (field, len(msg)))
    if (len(msg) < want) if at_least else (len(msg) != want):
        problems.append("length %d, expected %s%d" % (len(msg), "at least " if at_least else "", want))


def decode_common(msg):
    # 4-5 carry the check value (low byte first), 6-7 the sender's clock
    return {"length": u16(msg, 0), "type": msg[2], "version": msg[3],
            "check": msg[4] | msg[5] << 8 if len(msg) >= 6 else None, "stamp": u16(msg, 6)}


def decode_broker(msg):
    """Fields of a message sent to or by a broker, and the problems found
    against the tables (wrong lengths, non-zero reserved bytes)."""
    f = decode_common(msg)
    problems = []
    t = msg[2]
    name = BROKER_NAMES.get(t, "type_%d" % t)
    if msg[3] != 2:
        problems.append("version byte %d, expected 2" % msg[3])
    if t in (BD_GET_PEERSLIST, QUIT):
        _length_problem(msg, 20, problems)
        f.update(stream_id=u32(msg, 8), peer_id=hexs(msg, 12, 8))
    elif t in (BD_START_STREAM, BD_SET_ORIGINATOR):
        f.update(stream_id=u32(msg, 8), peer_id=hexs(msg, 12, 8),
                 ext_ip=int_to_ip(u32(msg, 20) or 0) if len(msg) >= 24 else None,
                 ann_port=u16(msg, 24),
                 int_ip=int_to_ip(u32(msg, 26) or 0) if len(msg) >= 30 else None,
                 listen_port=u16(msg, 30), link_type=u16(msg, 32),
                 proto_version=u16(msg, 44), client_type=u16(msg, 46))
        _zero_problem(msg, 34, 44, problems)
        if f["proto_version"] is not None and f["proto_version"] != SPEER_VERSION:
            problems.append("protocol version %s, expected %d" % (f["proto_version"], SPEER_VERSION))
        if t == BD_START_STREAM:
            n = u8(msg, 60)
            f.update(user_id=hexs(msg, 48, 8), affiliate=u32(msg, 56), extra_len=n,
                     extra=bytes(msg[61:]).hex())
            _length_problem(msg, 61 + (n or 0), problems)
        else:
            f.update(stream_info=unpack_stream_info(msg, 48, False), affiliate=u32(msg, 72))
            _length_problem(msg, 88, problems)
            _zero_problem(msg, 76, 88, problems)
    elif t == BD_PEER_INFO:
        _length_problem(msg, 52, problems)
        f.update(stream_id=u32(msg, 8), peer_id=hexs(msg, 12, 8), connections=u16(msg, 20),
                 upload_rate=u32(msg, 24), download_rate=u32(msg, 28),
                 total_up_64k=u32(msg, 32), total_down_64k=u32(msg, 36),
                 max_upload_rate=u32(msg, 40), max_download_rate=u32(msg, 44),
                 health=u8(msg, 48))
        _zero_problem(msg, 22, 24, problems)
        _zero_problem(msg, 49, 52, problems)
        if f["health"] is not None and f["health"] > 100:
            problems.append("health %d above 100" % f["health"])
    elif t == BD_PEERSLIST:
        _length_problem(msg, 20, problems, at_least=True)
        n = max(0, (len(msg) - 20) // PEERADDR_SIZE)
        f.update(stream_id=u32(msg, 8), peers=[unpack_peeraddr(msg, 20 + PEERADDR_SIZE * i) for i in range(n)])
        if (len(msg) - 20) % PEERADDR_SIZE:
            problems.append("records part not a multiple of 28")
    elif t == BD_ACCEPTED:
        _length_problem(msg, 20, problems, at_least=True)
        f.update(stream_id=u32(msg, 8), value1=u32(msg, 20), value2=u32(msg, 24))
    elif t == BD_DENY:
        _length_problem(msg, 24, problems, at_least=True)
        f.update(stream_id=u32(msg, 8), code=u32(msg, 20))
    else:
        problems.append("not a broker message type")
    return name, f, problems


# ---------------------------------------------------------------- version 2 peer messages

CONNECT = 9
CONNECT_GET_HEADER = 10
GET_STREAM_HEADER = 11
STREAM_HEADER = 12
DENY = 13
ACCEPT = 14
GET_PEERSLIST = 15
PEERSLIST = 16
GET_BLOCK_INFO = 17
BLOCK_INFO = 18
GET_PEER_INFO = 19
PEER_INFO = 20
BLOCK_DATA_FIRST = 21
GET_BLOCK_DATA = 22
BLOCK_DATA_NEXT = 23
NEW_RESOURCE_HEADER = 24
NEW_RESOURCE_HEADER_2 = 25
PUT_PEER_MASTER = 27
CANCEL_BLOCK_DATA = 32
BLOCK_DATA_FIRST_2 = 37
GET_HEADER_BY_SEQ = 38
PUT_HEADER_BY_SEQ = 39
STREAM_HEADER_2 = 40
GET_BLOCK_DATA_2 = 41

V2_NAMES = {
    CONNECT: "CONNECT", CONNECT_GET_HEADER: "CONNECT_GET_HEADER", GET_STREAM_HEADER: "GET_STREAM_HEADER",
    STREAM_HEADER: "STREAM_HEADER", DENY: "DENY", ACCEPT: "ACCEPT", GET_PEERSLIST: "GET_PEERSLIST",
    PEERSLIST: "PEERSLIST", GET_BLOCK_INFO: "GET_BLOCK_INFO", BLOCK_INFO: "BLOCK_INFO",
    GET_PEER_INFO: "GET_PEER_INFO", PEER_INFO: "PEER_INFO", BLOCK_DATA_FIRST: "BLOCK_DATA_FIRST",
    GET_BLOCK_DATA: "GET_BLOCK_DATA", BLOCK_DATA_NEXT: "BLOCK_DATA_NEXT",
    NEW_RESOURCE_HEADER: "NEW_RESOURCE_HEADER", NEW_RESOURCE_HEADER_2: "NEW_RESOURCE_HEADER_2",
    PUT_PEER_MASTER: "PUT_PEER_MASTER", CANCEL_BLOCK_DATA: "CANCEL_BLOCK_DATA",
    BLOCK_DATA_FIRST_2: "BLOCK_DATA_FIRST_2", GET_HEADER_BY_SEQ: "GET_HEADER_BY_SEQ",
    PUT_HEADER_BY_SEQ: "PUT_HEADER_BY_SEQ", STREAM_HEADER_2: "STREAM_HEADER_2",
    GET_BLOCK_DATA_2: "GET_BLOCK_DATA_2",
}

NOT_SENT = 0xFFFFFFFF   # block size: the block will not be sent


def v2_connect(get_header, stream_id, me):
    """CONNECT (9) / CONNECT_GET_HEADER (10), 44 bytes, version byte 3."""
    b = v2_header(44, CONNECT_GET_HEADER if get_header else CONNECT, 3)
    struct.pack_into(">I", b, 8, stream_id)                    # 8 stream id
    b[12:20] = me["peer_id"]                                   # 12 sender's peer id
    struct.pack_into(">I", b, 20, ip_to_int(me["ext_ip"]))     # 20 external address
    struct.pack_into(">H", b, 24, me["ext_port"])              # 24 announced port
    struct.pack_into(">I", b, 26, ip_to_int(me["int_ip"]))     # 26 internal address
    struct.pack_into(">H", b, 30, me["int_port"])              # 30 listening port
    struct.pack_into(">H", b, 32, me["link_type"] & 0xFFFF)    # 32 link type
    # 34-39 zero
    struct.pack_into(">H", b, 40, SPEER_VERSION)               # 40 protocol version
    struct.pack_into(">H", b, 42, me.get("client_type", 0))    # 42 client type
    return bytes(b)


def v2_accept(proto_version, client_type):
    """ACCEPT (14), 12 bytes, version byte 3."""
    b = v2_header(12, ACCEPT, 3)
    struct.pack_into(">H", b, 8, proto_version)    # 8 protocol version
    struct.pack_into(">H", b, 10, client_type)     # 10 client type
    return bytes(b)


def v2_deny(code):
    """DENY (13), 12 bytes."""
    b = v2_header(12, DENY)
    struct.pack_into(">I", b, 8, code)             # 8 deny code
    return bytes(b)


def v2_request(mtype):
    """GET_STREAM_HEADER, GET_PEERSLIST, GET_BLOCK_INFO, GET_PEER_INFO: 8 bytes."""
    return bytes(v2_header(8, mtype))


def v2_get_header_by_seq(seq):
    """GET_HEADER_BY_SEQ (38), 10 bytes."""
    b = v2_header(10, GET_HEADER_BY_SEQ)
    b[8] = seq                                     # 8 header sequence number
    return bytes(b)                                # 9 zero


def v2_header_msg(mtype, stream_info, data):
    """STREAM_HEADER (12) / NEW_RESOURCE_HEADER (24): stream_info at 8-31,
    data from 32; STREAM_HEADER_2 (40) / NEW_RESOURCE_HEADER_2 (25) /
    PUT_HEADER_BY_SEQ (39): stream_info_2 at 8-39, data from 40."""
    two = mtype in (STREAM_HEADER_2, NEW_RESOURCE_HEADER_2, PUT_HEADER_BY_SEQ)
    head = 40 if two else 32
    b = v2_header(head + len(data), mtype)
    b[8:head] = pack_stream_info(stream_info, two)  # 8 stream_info(_2)
    b[head:] = data                                 # 32 / 40 header data
    return bytes(b)


def v2_peerslist(records):
    """PEERSLIST (16): records from 8."""
    b = v2_header(8 + PEERADDR_SIZE * len(records), PEERSLIST)
    for i, r in enumerate(records):                 # 8 + 28 i: peerAddr i
        b[8 + PEERADDR_SIZE * i:8 + PEERADDR_SIZE * (i + 1)] = r
    return bytes(b)


def v2_block_info(start, bits):
    """BLOCK_INFO (18): 8 window start block, 12 block map."""
    b = v2_header(12 + len(bits), BLOCK_INFO)
    struct.pack_into(">I", b, 8, start & 0xFFFFFFFF)   # 8 window start block
    b[12:] = bits                                      # 12 block map
    return bytes(b)


def v2_peer_info(conns, up, down, total_up, total_down, max_up, max_down, health):
    """PEER_INFO (20), 37 bytes."""
    b = v2_header(37, PEER_INFO)
    struct.pack_into(">H", b, 8, conns)                          # 8 number of connections
    struct.pack_into(">I", b, 12, up)                            # 12 upload rate
    struct.pack_into(">I", b, 16, down)                          # 16 download rate
    struct.pack_into(">I", b, 20, (total_up >> 16) & 0xFFFFFFFF)    # 20 total uploaded / 65536
    struct.pack_into(">I", b, 24, (total_down >> 16) & 0xFFFFFFFF)  # 24 total downloaded / 65536
    struct.pack_into(">I", b, 28, max_up)                        # 28 highest upload rate
    struct.pack_into(">I", b, 32, max_down)                      # 32 highest download rate
    b[36] = health                                               # 36 health
    return bytes(b)


def v2_get_block_data(start, window_start, bits):
    """GET_BLOCK_DATA (22): 8 request start, 12 requester's window start, 16 map."""
    b = v2_header(16 + len(bits), GET_BLOCK_DATA)
    struct.pack_into(">I", b, 8, start & 0xFFFFFFFF)          # 8 request start block
    struct.pack_into(">I", b, 12, window_start & 0xFFFFFFFF)  # 12 requester's window start
    b[16:] = bits                                             # 16 request map
    return bytes(b)


def v2_get_block_data_2(block, offset):
    """GET_BLOCK_DATA_2 (41), 20 bytes."""
    b = v2_header(20, GET_BLOCK_DATA_2)
    struct.pack_into(">I", b, 8, block & 0xFFFFFFFF)   # 8 block number
    struct.pack_into(">I", b, 16, offset)              # 16 offset already received
    return bytes(b)                                    # 12-15 zero


def v2_block_first(block, size, queued, payload=b""):
    """BLOCK_DATA_FIRST (21): 17-byte header, then the piece."""
    b = v2_header(17 + len(payload), BLOCK_DATA_FIRST)
    struct.pack_into(">I", b, 8, block & 0xFFFFFFFF)   # 8 block number
    struct.pack_into(">I", b, 12, size & 0xFFFFFFFF)   # 12 block size
    b[16] = queued & 0xFF                              # 16 queued blocks
    b[17:] = payload                                   # 17 payload
    return bytes(b)


def v2_block_first_2(seq, flag, v16, v32, block, size, queued, payload=b""):
    """BLOCK_DATA_FIRST_2 (37): 25-byte header, then the piece."""
    b = v2_header(25 + len(payload), BLOCK_DATA_FIRST_2)
    b[8] = seq                                         # 8 header sequence number
    b[9] = flag                                        # 9 flag byte
    struct.pack_into(">H", b, 10, v16)                 # 10 16-bit value
    struct.pack_into(">I", b, 12, v32)                 # 12 32-bit value
    struct.pack_into(">I", b, 16, block & 0xFFFFFFFF)  # 16 block number
    struct.pack_into(">I", b, 20, size & 0xFFFFFFFF)   # 20 block size
    b[24] = queued & 0xFF                              # 24 queued blocks
    b[25:] = payload                                   # 25 payload
    return bytes(b)


def v2_block_next(block, offset, queued, payload):
    """BLOCK_DATA_NEXT (23): 16-byte header, then the piece."""
    b = v2_header(16 + len(payload), BLOCK_DATA_NEXT)
    struct.pack_into(">I", b, 8, block & 0xFFFFFFFF)   # 8 block number
    b[12:15] = struct.pack(">I", offset)[1:]           # 12 payload offset, 24 bits
    b[15] = queued & 0xFF                              # 15 queued blocks
    b[16:] = payload                                   # 16 payload
    return bytes(b)


def v2_cancel(start, bits):
    """CANCEL_BLOCK_DATA (32): 8 start block, 12 map."""
    b = v2_header(12 + len(bits), CANCEL_BLOCK_DATA)
    struct.pack_into(">I", b, 8, start & 0xFFFFFFFF)
    b[12:] = bits
    return bytes(b)


def decode_v2(msg, window=None):
    """Fields of a version 2 peer message and the problems found against the
    tables. `window` (W) lets map lengths be checked. Payloads and header
    data are summarised (length and digest), not dumped."""
    import hashlib
    f = decode_common(msg)
    problems = []
    t = msg[2]
    name = V2_NAMES.get(t, "type_%d" % t)
    mapb = (window + 7) // 8 if window else None

    def need(n, exact=True):
        _length_problem(msg, n, problems, at_least=not exact)

    want_version = 3 if t in (CONNECT, CONNECT_GET_HEADER, ACCEPT) else 2
    if msg[3] != want_version and not (t == ACCEPT and msg[3] == 2):
        problems.append("version byte %d, expected %d" % (msg[3], want_version))
    if t in (CONNECT, CONNECT_GET_HEADER):
        need(44)
        f.update(stream_id=u32(msg, 8), peer=unpack_peeraddr(bytes(msg[12:40]) + bytes(28))
                 if len(msg) >= 40 else None,
                 proto_version=u16(msg, 40), client_type=u16(msg, 42))
        if f["peer"]:
            f["peer"].pop("relay_ip")
            f["peer"].pop("relay_port")
        _zero_problem(msg, 34, 40, problems)
    elif t == ACCEPT:
        need(12)
        f.update(proto_version=u16(msg, 8), client_type=u16(msg, 10))
    elif t == DENY:
        need(12)
        f.update(code=u32(msg, 8))
    elif t in (GET_STREAM_HEADER, GET_PEERSLIST, GET_BLOCK_INFO, GET_PEER_INFO):
        need(8)
    elif t == GET_HEADER_BY_SEQ:
        need(10)
        f.update(seq=u8(msg, 8))
        _zero_problem(msg, 9, 10, problems)
    elif t in (STREAM_HEADER, NEW_RESOURCE_HEADER, STREAM_HEADER_2, NEW_RESOURCE_HEADER_2, PUT_HEADER_BY_SEQ):
        two = t in (STREAM_HEADER_2, NEW_RESOURCE_HEADER_2, PUT_HEADER_BY_SEQ)
        head = 40 if two else 32
        need(head, exact=False)
        data = bytes(msg[head:])
        f.update(stream_info=unpack_stream_info(msg, 8, two), data_len=len(data),
                 data_sha256=hashlib.sha256(data).hexdigest())
    elif t == PEERSLIST:
        need(8, exact=False)
        n = max(0, (len(msg) - 8) // PEERADDR_SIZE)
        f.update(peers=[unpack_peeraddr(msg, 8 + PEERADDR_SIZE * i) for i in range(n)])
        if (len(msg) - 8) % PEERADDR_SIZE:
            problems.append("records part not a multiple of 28")
    elif t == BLOCK_INFO:
        f.update(start=u32(msg, 8))
        bits = bytes(msg[12:])
        if mapb is not None:
            need(12 + mapb)
            f["present"] = len(bitmap_decode(bits, window))
    elif t == PEER_INFO:
        need(37)
        f.update(connections=u16(msg, 8), upload_rate=u32(msg, 12), download_rate=u32(msg, 16),
                 total_up_64k=u32(msg, 20), total_down_64k=u32(msg, 24),
                 max_upload_rate=u32(msg, 28), max_download_rate=u32(msg, 32), health=u8(msg, 36))
        _zero_problem(msg, 10, 12, problems)
    elif t == GET_BLOCK_DATA:
        f.update(start=u32(msg, 8), window_start=u32(msg, 12))
        if mapb is not None:
            need(16 + mapb)
            f["requested"] = bitmap_decode(bytes(msg[16:]), window)
    elif t == GET_BLOCK_DATA_2:
        need(20)
        f.update(block=u32(msg, 8), offset=u32(msg, 16))
        _zero_problem(msg, 12, 16, problems)
    elif t == CANCEL_BLOCK_DATA:
        f.update(start=u32(msg, 8))
        if mapb is not None:
            need(12 + mapb)
            f["cancelled"] = bitmap_decode(bytes(msg[12:]), window)
    elif t == PUT_PEER_MASTER:
        need(12)
        f.update(value=u32(msg, 8))
    elif t == BLOCK_DATA_FIRST:
        need(17, exact=False)
        f.update(block=u32(msg, 8), size=u32(msg, 12), queued=u8(msg, 16), piece=max(0, len(msg) - 17))
    elif t == BLOCK_DATA_FIRST_2:
        need(25, exact=False)
        f.update(seq=u8(msg, 8), flag=u8(msg, 9), v16=u16(msg, 10), v32=u32(msg, 12),
                 block=u32(msg, 16), size=u32(msg, 20), queued=u8(msg, 24), piece=max(0, len(msg) - 25))
    elif t == BLOCK_DATA_NEXT:
        need(16, exact=False)
        f.update(block=u32(msg, 8),
                 offset=int.from_bytes(msg[12:15], "big") if len(msg) >= 15 else None,
                 queued=u8(msg, 15), piece=max(0, len(msg) - 16))
    else:
        problems.append("unknown version 2 type")
    return name, f, problems


# ---------------------------------------------------------------- version 1 peer messages

V1_ACCEPT = 1
V1_DENY = 2
V1_CONNECT = 5
V1_GET_PEERSLIST = 21
V1_PEERSLIST = 22
V1_GET_STREAM_HEADER = 28
V1_STREAM_HEADER = 29
V1_GET_BLOCK_INFO = 40
V1_BLOCK_INFO = 41
V1_GET_PEER_INFO = 42
V1_PEER_INFO = 43
V1_NEW_RESOURCE_HEADER = 45
V1_GET_BLOCK_DATA = 60
V1_BLOCK_DATA_FIRST = 61
V1_BLOCK_DATA_NEXT = 62
V1_CANCEL_BLOCK_DATA = 92

V1_NAMES = {
    V1_ACCEPT: "ACCEPT", V1_DENY: "DENY", V1_CONNECT: "CONNECT", V1_GET_PEERSLIST: "GET_PEERSLIST",
    V1_PEERSLIST: "PEERSLIST", V1_GET_STREAM_HEADER: "GET_STREAM_HEADER",
    V1_STREAM_HEADER: "STREAM_HEADER", V1_GET_BLOCK_INFO: "GET_BLOCK_INFO",
    V1_BLOCK_INFO: "BLOCK_INFO", V1_GET_PEER_INFO: "GET_PEER_INFO", V1_PEER_INFO: "PEER_INFO",
    V1_NEW_RESOURCE_HEADER: "NEW_RESOURCE_HEADER", V1_GET_BLOCK_DATA: "GET_BLOCK_DATA",
    V1_BLOCK_DATA_FIRST: "BLOCK_DATA_FIRST", V1_BLOCK_DATA_NEXT: "BLOCK_DATA_NEXT",
    V1_CANCEL_BLOCK_DATA: "CANCEL_BLOCK_DATA",
}

V1_CONNECT_TEXT = b"qeb-fake-v1-peer"   # any fixed 16-byte ASCII text
assert len(V1_CONNECT_TEXT) == 16


def v1_connect(mtype, stream_id, me):
    """CONNECT (5) / GET_STREAM_HEADER (28), 54 bytes."""
    b = v1_header(54, mtype)
    struct.pack_into(">I", b, 4, stream_id)                   # 4 stream id
    b[8:16] = me["peer_id"]                                   # 8 peer id
    struct.pack_into(">I", b, 16, ip_to_int(me["ext_ip"]))    # 16 external address
    struct.pack_into(">H", b, 20, me["ext_port"])             # 20 announced port
    struct.pack_into(">I", b, 22, ip_to_int(me["int_ip"]))    # 22 internal address
    struct.pack_into(">H", b, 26, me["int_port"])             # 26 listening port
    struct.pack_into(">H", b, 28, me["link_type"] & 0xFFFF)   # 28 link type
    # 30-35 zero (no relay)
    struct.pack_into(">H", b, 36, SPEER_VERSION)              # 36 protocol version
    b[38:54] = V1_CONNECT_TEXT                                # 38 fixed text
    return bytes(b)


def v1_accept(stream_id, peer_id):
    """ACCEPT (1), 20 bytes."""
    b = v1_header(20, V1_ACCEPT)
    struct.pack_into(">H", b, 4, SPEER_VERSION)   # 4 SPEER_VERSION
    struct.pack_into(">H", b, 6, 9)               # 6 the value 9
    struct.pack_into(">I", b, 8, stream_id)       # 8 stream id
    b[12:20] = peer_id                            # 12 acceptor's peer id
    return bytes(b)


def v1_deny(code):
    """DENY (2), 12 bytes."""
    b = v1_header(12, V1_DENY)
    struct.pack_into(">I", b, 4, code & 0xFFFFFFFF)   # 4 deny code
    return bytes(b)                                   # 8-11 zero


def v1_get_peerslist(stream_id):
    """GET_PEERSLIST (21), 10 bytes."""
    b = v1_header(10, V1_GET_PEERSLIST)
    struct.pack_into(">I", b, 4, stream_id)       # 4 stream id
    struct.pack_into(">H", b, 8, SPEER_VERSION)   # 8 protocol version
    return bytes(b)


def v1_peerslist(stream_id, records):
    """PEERSLIST (22): 4 stream id, 8-13 zero, records from 14."""
    b = v1_header(14 + PEERADDR_SIZE * len(records), V1_PEERSLIST)
    struct.pack_into(">I", b, 4, stream_id)       # 4 stream id
    for i, r in enumerate(records):               # 14 + 28 i: peerAddr i
        b[14 + PEERADDR_SIZE * i:14 + PEERADDR_SIZE * (i + 1)] = r
    return bytes(b)


def v1_header_msg(mtype, stream_info, data):
    """STREAM_HEADER (29) / NEW_RESOURCE_HEADER (45): 4-27 stream_info, data from 28."""
    b = v1_header(28 + len(data), mtype)
    b[4:28] = pack_stream_info(stream_info, False)   # 4 stream_info
    b[28:] = data                                    # 28 header data
    return bytes(b)


def v1_request(mtype):
    """GET_BLOCK_INFO (40), GET_PEER_INFO (42): header only."""
    return bytes(v1_header(4, mtype))


def v1_block_info(start, bits):
    """BLOCK_INFO (41): 4 window start, map from 8."""
    b = v1_header(8 + len(bits), V1_BLOCK_INFO)
    struct.pack_into(">I", b, 4, start & 0xFFFFFFFF)   # 4 window start block
    b[8:] = bits                                       # 8 block map
    return bytes(b)


def v1_peer_info(stream_id, port_differs, conns, up, down, total_up, total_down, max_up, max_down, health):
    """PEER_INFO (43), 44 bytes."""
    b = v1_header(44, V1_PEER_INFO)
    struct.pack_into(">I", b, 4, stream_id)                                   # 4 stream id
    struct.pack_into(">H", b, 8, SPEER_VERSION)                               # 8 global protocol version
    struct.pack_into(">H", b, 10, SPEER_VERSION | (0x8000 if port_differs else 0))  # 10 SPEER_VERSION
    struct.pack_into(">H", b, 12, conns)                                      # 12 number of connections
    struct.pack_into(">I", b, 16, up)                                         # 16 upload rate
    struct.pack_into(">I", b, 20, down)                                       # 20 download rate
    struct.pack_into(">I", b, 24, (total_up >> 16) & 0xFFFFFFFF)              # 24 total uploaded / 65536
    struct.pack_into(">I", b, 28, (total_down >> 16) & 0xFFFFFFFF)            # 28 total downloaded / 65536
    struct.pack_into(">I", b, 32, max_up)                                     # 32 highest upload rate
    struct.pack_into(">I", b, 36, max_down)                                   # 36 highest download rate
    struct.pack_into(">I", b, 40, health)                                     # 40 health
    return bytes(b)


def v1_get_block_data(start, window_start, bits):
    """GET_BLOCK_DATA (60): 4 request start, 8 requester's window start, map from 12."""
    b = v1_header(12 + len(bits), V1_GET_BLOCK_DATA)
    struct.pack_into(">I", b, 4, start & 0xFFFFFFFF)          # 4 request start block
    struct.pack_into(">I", b, 8, window_start & 0xFFFFFFFF)   # 8 requester's window start
    b[12:] = bits                                             # 12 request map
    return bytes(b)


def v1_block_first(block, size, queued, payload=b""):
    """BLOCK_DATA_FIRST (61): 13-byte header, then the piece."""
    b = v1_header(13 + len(payload), V1_BLOCK_DATA_FIRST)
    struct.pack_into(">I", b, 4, block & 0xFFFFFFFF)   # 4 block number
    struct.pack_into(">I", b, 8, size & 0xFFFFFFFF)    # 8 block size
    b[12] = queued & 0xFF                              # 12 queued blocks
    b[13:] = payload                                   # 13 payload
    return bytes(b)


def v1_block_next(block, offset, queued, payload):
    """BLOCK_DATA_NEXT (62): 12-byte header, then the piece."""
    b = v1_header(12 + len(payload), V1_BLOCK_DATA_NEXT)
    struct.pack_into(">I", b, 4, block & 0xFFFFFFFF)   # 4 block number
    b[8:11] = struct.pack(">I", offset)[1:]            # 8 payload offset, 24 bits
    b[11] = queued & 0xFF                              # 11 queued blocks
    b[12:] = payload                                   # 12 payload
    return bytes(b)


def v1_cancel(start, bits):
    """CANCEL_BLOCK_DATA (92): 4 start block, map from 8."""
    b = v1_header(8 + len(bits), V1_CANCEL_BLOCK_DATA)
    struct.pack_into(">I", b, 4, start & 0xFFFFFFFF)
    b[8:] = bits
    return bytes(b)


def decode_v1(msg, window=None):
    """Fields of a version 1 message and the problems found against the table."""
    import hashlib
    f = {"length": u16(msg, 0), "version": msg[2], "type": msg[3]}
    problems = []
    t = msg[3]
    name = V1_NAMES.get(t, "type_%d" % t)
    mapb = (window + 7) // 8 if window else None

    def need(n, exact=True):
        _length_problem(msg, n, problems, at_least=not exact)

    if msg[2] != 1:
        problems.append("version byte %d, expected 1" % msg[2])
    if 0x4300 <= len(msg) <= 0x44FF:
        problems.append("plain length %d reads as a protection prefix" % len(msg))
    if t in (V1_CONNECT, V1_GET_STREAM_HEADER):
        need(54)
        f.update(stream_id=u32(msg, 4),
                 peer=unpack_peeraddr(msg, 8) if len(msg) >= 36 else None,
                 proto_version=u16(msg, 36), text=bytes(msg[38:54]).decode("latin-1"))
        _zero_problem(msg, 30, 36, problems)
    elif t == V1_ACCEPT:
        need(20)
        f.update(speer_version=u16(msg, 4), value=u16(msg, 6), stream_id=u32(msg, 8),
                 peer_id=hexs(msg, 12, 8))
    elif t == V1_DENY:
        need(12)
        f.update(code=u32(msg, 4))
    elif t == V1_GET_PEERSLIST:
        need(10)
        f.update(stream_id=u32(msg, 4), proto_version=u16(msg, 8))
    elif t == V1_PEERSLIST:
        need(14, exact=False)
        n = max(0, (len(msg) - 14) // PEERADDR_SIZE)
        f.update(stream_id=u32(msg, 4), peers=[unpack_peeraddr(msg, 14 + PEERADDR_SIZE * i) for i in range(n)])
        _zero_problem(msg, 8, 14, problems)
        if len(msg) >= 14 and (len(msg) - 14) % PEERADDR_SIZE:
            problems.append("records part not a multiple of 28")
    elif t in (V1_STREAM_HEADER, V1_NEW_RESOURCE_HEADER):
        need(28, exact=False)
        data = bytes(msg[28:])
        f.update(stream_info=unpack_stream_info(msg, 4, False), data_len=len(data),
                 data_sha256=hashlib.sha256(data).hexdigest())
    elif t in (V1_GET_BLOCK_INFO, V1_GET_PEER_INFO):
        need(4)
    elif t == V1_BLOCK_INFO:
        f.update(start=u32(msg, 4))
        if mapb is not None:
            need(8 + mapb)
            f["present"] = len(bitmap_decode(bytes(msg[8:]), window))
    elif t == V1_PEER_INFO:
        need(44)
        f.update(stream_id=u32(msg, 4), proto_version=u16(msg, 8), speer_version=u16(msg, 10),
                 connections=u16(msg, 12), upload_rate=u32(msg, 16), download_rate=u32(msg, 20),
                 total_up_64k=u32(msg, 24), total_down_64k=u32(msg, 28),
                 max_upload_rate=u32(msg, 32), max_download_rate=u32(msg, 36), health=u32(msg, 40))
        _zero_problem(msg, 14, 16, problems)
    elif t == V1_GET_BLOCK_DATA:
        f.update(start=u32(msg, 4), window_start=u32(msg, 8))
        if mapb is not None:
            need(12 + mapb)
            f["requested"] = bitmap_decode(bytes(msg[12:]), window)
    elif t == V1_BLOCK_DATA_FIRST:
        need(13, exact=False)
        f.update(block=u32(msg, 4), size=u32(msg, 8), queued=u8(msg, 12), piece=max(0, len(msg) - 13))
    elif t == V1_BLOCK_DATA_NEXT:
        need(12, exact=False)
        f.update(block=u32(msg, 4), offset=int.from_bytes(msg[8:11], "big") if len(msg) >= 11 else None,
                 queued=u8(msg, 11), piece=max(0, len(msg) - 12))
    elif t == V1_CANCEL_BLOCK_DATA:
        f.update(start=u32(msg, 4))
        if mapb is not None:
            need(8 + mapb)
            f["cancelled"] = bitmap_decode(bytes(msg[8:]), window)
    else:
        problems.append("unknown version 1 type")
    return name, f, problems
