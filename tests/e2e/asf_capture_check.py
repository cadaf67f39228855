#!/usr/bin/python3
"""Checks what a player received from the play port against the ASF source.

Usage: asf_capture_check.py SOURCE CAPTURE [MIN_PACKETS]

Written from the ASF layout alone: the capture must hold the source's header
and Data Object head unchanged except the preroll (capped at 1000 ms), then
whole source packets, consecutive, from one that starts a key frame, equal to
the source except that the send time and the payloads' presentation times
are made relative to the send time of that first packet (the first send time
is 0).
"""
import struct
import sys

FILE_PROPS = bytes.fromhex("a1dcab8c47a9cf118ee400c00c205365")
HEADER = bytes.fromhex("3026b2758e66cf11a6d900aa0062ce6c")
SIZES = (0, 1, 2, 4)


def field(b, pos, size):
    if size == 0:
        return 0, pos
    fmt = {1: "<B", 2: "<H", 4: "<I"}[size]
    return struct.unpack_from(fmt, b, pos)[0], pos + size


def packet_times(p):
    """Positions of the 32-bit times in a packet: the send time, then each
    payload's presentation time; and whether a key frame starts in it."""
    if not p[0] & 0x80:
        raise ValueError("no error correction data")
    pos = 1 + (p[0] & 0x0F)
    ltf, pf = p[pos], p[pos + 1]
    pos += 2
    multiple = ltf & 1
    seq, pad, plen = SIZES[(ltf >> 1) & 3], SIZES[(ltf >> 3) & 3], SIZES[(ltf >> 5) & 3]
    rep_s, off_s, obj_s = SIZES[pf & 3], SIZES[(pf >> 2) & 3], SIZES[(pf >> 4) & 3]
    packet_len, pos = field(p, pos, plen)
    _, pos = field(p, pos, seq)
    padding, pos = field(p, pos, pad)
    send_pos = pos
    pos += 6
    count, len_s = 1, 0
    if multiple:
        count, len_s = p[pos] & 0x3F, SIZES[p[pos] >> 6]
        pos += 1
    end = packet_len or len(p)
    times, key = [], False
    for _ in range(count):
        stream = p[pos]
        pos += 1
        _, pos = field(p, pos, obj_s)
        off_pos = pos
        offset, pos = field(p, pos, off_s)
        rep, pos = field(p, pos, rep_s)
        if rep == 1 and off_s == 4:
            times.append(off_pos)
        elif rep >= 8:
            times.append(pos + 4)
        pos += rep
        if multiple:
            length, pos = field(p, pos, len_s)
        else:
            length = end - padding - pos
        if stream & 0x80 and offset == 0 and rep != 1:
            key = True
        pos += length
        if pos > end:
            raise ValueError("payload beyond the packet")
    return send_pos, times, key


def u32(b, pos):
    return struct.unpack_from("<I", b, pos)[0]


def main():
    src = open(sys.argv[1], "rb").read()
    cap = open(sys.argv[2], "rb").read()
    min_packets = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    assert src[:16] == HEADER, "source is not ASF"
    hsize = struct.unpack_from("<Q", src, 16)[0]
    fp = src.find(FILE_PROPS)
    psize = u32(src, fp + 92)
    head = hsize + 50
    assert len(cap) >= head, "capture shorter than the header"
    preroll = struct.unpack_from("<Q", src, fp + 80)[0]
    want = src[:fp + 80] + struct.pack("<Q", min(preroll, 1000)) + src[fp + 88:head]
    assert cap[:head] == want, "header differs beyond the preroll"
    body = cap[head:]
    assert len(body) % psize == 0, "capture is not whole packets (%d)" % len(body)
    got = [body[i:i + psize] for i in range(0, len(body), psize)]
    assert len(got) >= min_packets, "only %d packets" % len(got)
    packets = [src[head + i * psize:head + (i + 1) * psize]
               for i in range((len(src) - head) // psize)]

    def blank(p):
        send_pos, times, _ = packet_times(p)
        b = bytearray(p)
        for t in [send_pos] + times:
            b[t:t + 4] = b"\0\0\0\0"
        return bytes(b)

    first = blank(got[0])
    starts = [i for i, p in enumerate(packets) if blank(p) == first]
    assert starts, "first packet is not a source packet"
    j = starts[0]
    send_pos, _, key = packet_times(packets[j])
    assert key, "first packet does not start a key frame"
    base = u32(packets[j], send_pos)
    assert u32(got[0], send_pos) == 0, "first send time is not 0"
    for k, g in enumerate(got):
        s = packets[j + k]
        assert blank(g) == blank(s), "packet %d differs beyond its times" % k
        send_pos, times, _ = packet_times(s)
        for t in [send_pos] + times:
            assert u32(g, t) == (u32(s, t) - base) & 0xFFFFFFFF, "packet %d time at %d" % (k, t)
    print("ok: header %d bytes, %d packets from source packet %d, preroll %d -> %d"
          % (head, len(got), j, preroll, min(preroll, 1000)))


if __name__ == "__main__":
    main()
