#!/usr/bin/python3
"""ASF file cut into live blocks, for the fake stream sources.

An ASF file made by ffmpeg is a Header Object, a Data Object (50-byte head,
then data packets of one fixed size) and perhaps index objects. A live
stream's header is the Header Object followed by the 50-byte Data Object
head; its blocks are whole data packets.

Block numbering: block b of a header whose first block is f holds k packets
starting with packet ((b - f) mod 2^32) * k, taken modulo the packet count,
so the file repeats when the stream outlives it.

  make_asf(path, seconds)  runs ffmpeg (testsrc + sine, wmv2 + wmav2)
"""

import hashlib
import struct
import subprocess

HEADER_GUID = bytes.fromhex("3026b2758e66cf11a6d900aa0062ce6c")
DATA_GUID = bytes.fromhex("3626b2758e66cf11a6d900aa0062ce6c")
FILE_PROPS_GUID = bytes.fromhex("a1dcab8c47a9cf118ee400c00c205365")
DATA_HEAD = 50


class AsfError(Exception):
    pass


class AsfFile:
    def __init__(self, path):
        with open(path, "rb") as f:
            raw = f.read()
        if len(raw) < 30 or raw[:16] != HEADER_GUID:
            raise AsfError("%s: no ASF Header Object" % path)
        hsize = struct.unpack_from("<Q", raw, 16)[0]
        if hsize + DATA_HEAD > len(raw) or raw[hsize:hsize + 16] != DATA_GUID:
            raise AsfError("%s: no Data Object after the header" % path)
        fp = raw.find(FILE_PROPS_GUID, 30, hsize)
        if fp < 0 or fp + 104 > hsize:
            raise AsfError("%s: no File Properties Object" % path)
        # File Properties Object: 92 minimum data packet size, 96 maximum
        self.packet_size = struct.unpack_from("<I", raw, fp + 92)[0]
        if self.packet_size == 0 or self.packet_size != struct.unpack_from("<I", raw, fp + 96)[0]:
            raise AsfError("%s: packets are not of one fixed size" % path)
        dsize = struct.unpack_from("<Q", raw, hsize + 16)[0]
        count = struct.unpack_from("<Q", raw, hsize + 40)[0]
        start = hsize + DATA_HEAD
        end = min(len(raw), hsize + dsize) if dsize >= DATA_HEAD else len(raw)
        avail = (end - start) // self.packet_size
        if count == 0 or count > avail:
            count = avail
        if count == 0:
            raise AsfError("%s: no data packets" % path)
        self.header = raw[:start]          # Header Object + Data Object head
        self.packets = [raw[start + i * self.packet_size:start + (i + 1) * self.packet_size]
                        for i in range(count)]


class BlockCutter:
    """Blocks of one stream header: k packets each, from first block f on."""

    def __init__(self, asf, packets_per_block, first_block):
        self.asf = asf
        self.k = packets_per_block
        self.first = first_block & 0xFFFFFFFF
        self.block_size = self.k * asf.packet_size

    def payload(self, block):
        n = len(self.asf.packets)
        start = ((block - self.first) & 0xFFFFFFFF) * self.k
        return b"".join(self.asf.packets[(start + i) % n] for i in range(self.k))


def digest(data):
    return hashlib.sha256(data).hexdigest()


def make_asf(path, seconds=60, size="320x240", rate=25, vbitrate="300k", abitrate="64k",
             gop=25, freq=440):
    """Write an ASF test file with ffmpeg (video testsrc in wmv2, audio sine
    in wmav2); raises CalledProcessError when ffmpeg fails."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
           "-f", "lavfi", "-i", "testsrc=size=%s:rate=%d" % (size, rate),
           "-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=44100" % freq,
           "-t", str(seconds), "-c:v", "wmv2", "-b:v", vbitrate, "-g", str(gop),
           "-c:a", "wmav2", "-b:a", abitrate, "-f", "asf", path]
    subprocess.run(cmd, check=True)
    return path
