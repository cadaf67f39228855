#!/usr/bin/python3
"""Adds a command-media stream with in-band commands to an ASF file.

Written from the ASF object layout (header object, stream properties,
data object with fixed-size packets), independently of the player:

  asf_add_commands.py IN.asf OUT.asf [--skip-packets N] [TIME_MS=TEXT ...]

Each command is one payload on the new stream at TIME_MS (after the
preroll): the UTF-16LE texts "QEBAD" and TEXT, each ending in a NUL unit.
A TEXT of the form "@HEX" is sent as those raw bytes instead.  The payload
goes into a packet of its own, placed among the existing packets by send
time. Objects after the data object (indexes) are dropped. --skip-packets
drops the first N data packets (a stream joined in the middle).
"""
import struct
import sys
import uuid


def guid(text):
    return uuid.UUID(text).bytes_le


HEADER = guid("75B22630-668E-11CF-A6D9-00AA0062CE6C")
FILE_PROPERTIES = guid("8CABDCA1-A947-11CF-8EE4-00C00C205365")
STREAM_PROPERTIES = guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365")
DATA = guid("75B22636-668E-11CF-A6D9-00AA0062CE6C")
COMMAND_MEDIA = guid("59DACFC0-59E6-11D0-A3AC-00A0C90348F6")
NO_ERROR_CORRECTION = guid("20FB5700-5B55-11CF-A8FD-00805F5C442B")

FIELD = {0: 0, 1: 1, 2: 2, 3: 4}


def fail(msg):
    sys.exit("asf_add_commands: " + msg)


def parse_objects(buf, off, end):
    objs = []
    while off + 24 <= end:
        size = struct.unpack_from("<Q", buf, off + 16)[0]
        if size < 24 or off + size > end:
            fail("bad object size at %d" % off)
        objs.append((bytes(buf[off:off + 16]), off, size))
        off += size
    return objs


def packet_send_time(pkt):
    pos = 0
    if pkt[0] & 0x80:
        pos = 1 + (pkt[0] & 0x0F)
    flags = pkt[pos]
    pos += 2  # length type flags, property flags
    pos += FIELD[(flags >> 5) & 3] + FIELD[(flags >> 1) & 3] + FIELD[(flags >> 3) & 3]
    return struct.unpack_from("<I", pkt, pos)[0]


def command_payload(text):
    if text.startswith("@"):
        return bytes.fromhex(text[1:])
    return ("QEBAD\0" + text + "\0").encode("utf-16-le")


def make_packet(size, stream, obj_number, send_ms, pres_ms, payload):
    head = bytes([0x82, 0, 0, 0x10, 0x5D])
    body = bytes([0x80 | stream, obj_number & 0xFF]) + struct.pack("<I", 0)
    body += bytes([8]) + struct.pack("<II", len(payload), pres_ms) + payload
    used = len(head) + 2 + 4 + 2 + len(body)
    if used > size:
        fail("command of %d bytes does not fit a packet" % len(payload))
    padding = size - used
    pkt = head + struct.pack("<HIH", padding, send_ms, 0) + body + bytes(padding)
    assert len(pkt) == size
    return pkt


def main(argv):
    if len(argv) < 3:
        fail("usage: IN OUT TIME_MS=TEXT ...")
    src = bytearray(open(argv[1], "rb").read())
    commands = []
    skip = 0
    args = argv[3:]
    if len(args) >= 2 and args[0] == "--skip-packets":
        skip = int(args[1])
        args = args[2:]
    for arg in args:
        t, _, text = arg.partition("=")
        commands.append((int(t), text))
    commands.sort(key=lambda c: c[0])

    if src[:16] != HEADER:
        fail("not an ASF file")
    header_size, header_count = struct.unpack_from("<QI", src, 16)
    children = parse_objects(src, 30, header_size)
    fprops = [o for o in children if o[0] == FILE_PROPERTIES]
    streams = [o for o in children if o[0] == STREAM_PROPERTIES]
    if not fprops or not streams:
        fail("header lacks file or stream properties")
    fp_off = fprops[0][1]
    preroll = struct.unpack_from("<Q", src, fp_off + 80)[0]
    min_size, max_size = struct.unpack_from("<II", src, fp_off + 92)
    if min_size != max_size or min_size < 64:
        fail("packets are not of fixed size")
    packet_size = min_size
    used = {struct.unpack_from("<H", src, off + 72)[0] & 0x7F for _, off, _ in streams}
    stream = max(used) + 1

    sp = STREAM_PROPERTIES + struct.pack("<Q", 78) + COMMAND_MEDIA + NO_ERROR_CORRECTION
    sp += struct.pack("<QIIHI", 0, 0, 0, stream, 0)
    last_sp_end = streams[-1][1] + streams[-1][2]

    data_off = header_size
    if src[data_off:data_off + 16] != DATA:
        fail("no data object after the header")
    data_size, = struct.unpack_from("<Q", src, data_off + 16)
    first = data_off + 50
    end = min(data_off + data_size, len(src))
    packets = [bytes(src[p:p + packet_size]) for p in range(first, end - packet_size + 1, packet_size)]
    packets = packets[skip:]

    out_packets = []
    pending = list(commands)
    number = 0
    for pkt in packets:
        st = packet_send_time(pkt)
        while pending and pending[0][0] < st:
            t, text = pending.pop(0)
            out_packets.append(make_packet(packet_size, stream, number, t, t + preroll,
                                           command_payload(text)))
            number += 1
        out_packets.append(pkt)
    for t, text in pending:
        out_packets.append(make_packet(packet_size, stream, number, t, t + preroll,
                                       command_payload(text)))
        number += 1

    header = bytearray(src[30:last_sp_end]) + sp + src[last_sp_end:header_size]
    new_header_size = 30 + len(header)
    data = bytearray(src[data_off:data_off + 50])
    struct.pack_into("<Q", data, 16, 50 + packet_size * len(out_packets))
    struct.pack_into("<Q", data, 40, len(out_packets))
    body = b"".join(out_packets)
    total = new_header_size + len(data) + len(body)
    # File properties now sit at the same place (they come before the streams).
    rel = fp_off - 30
    struct.pack_into("<Q", header, rel + 40, total)
    struct.pack_into("<Q", header, rel + 56, len(out_packets))
    out = HEADER + struct.pack("<QIBB", new_header_size, header_count + 1, 1, 2)
    with open(argv[2], "wb") as f:
        f.write(out + header + data + body)


if __name__ == "__main__":
    main(sys.argv)
