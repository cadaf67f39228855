#!/usr/bin/python3
"""playport-feed against awkward inputs, inside a network namespace.

Usage: playport_feed_hostile.py PLAYPORT_FEED

- A header whose data packets are too small (1, 2 bytes): the feed refuses
  it and exits with status 1 (not by a signal).
- A packet whose send time lies far in the future: the packets after it are
  still served at live pace.
- A producer that writes faster than real time into standard input: the
  feed reads only a bounded distance ahead.

Written from the ASF layout alone; the inputs are made with ffmpeg.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import sanitizer_watch  # noqa: E402

FILE_PROPS = bytes.fromhex("a1dcab8c47a9cf118ee400c00c205365")

feed = sys.argv[1]
work = tempfile.mkdtemp(prefix="qeb-feed-hostile-")
# Every feed reports its sanitizer findings into the work folder.
watch = sanitizer_watch.Watch(work).install()
settings = os.path.join(work, "settings.ini")
with open(settings, "w") as f:
    f.write("[network]\ntime_servers = 127.0.0.1\n")
env = dict(os.environ, QEB_SETTINGS=settings)


def ffmpeg(args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + args, check=True)


def layout(data):
    """Header size, the offset of the File Properties Object, packet size."""
    header_size = struct.unpack_from("<Q", data, 16)[0]
    fp = data.index(FILE_PROPS)
    packet_size = struct.unpack_from("<I", data, fp + 92)[0]
    return header_size, fp, packet_size


def start_feed(stdin=None, path="-"):
    """The feed on `path`; its standard error in work/feedN.err (p.err)."""
    runs = start_feed.runs = getattr(start_feed, "runs", 0) + 1
    err = os.path.join(work, "feed%d.err" % runs)
    watch.log("playport-feed (run %d)" % runs, err)
    with open(err, "w") as f:
        p = subprocess.Popen([feed, "--no-peer-port", path], stdin=stdin, stdout=subprocess.PIPE,
                             stderr=f, env=watch.env(env))
    p.err, p.name = err, "playport-feed (run %d)" % runs
    return p


def read_port(p):
    line = p.stdout.readline().decode()
    assert line.startswith("PORT "), line
    return int(line.split()[1])


def capture(port, seconds):
    """Bytes a player receives in the given time."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    s.settimeout(0.2)
    got = bytearray()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        got += chunk
    s.close()
    return bytes(got)


failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


src = os.path.join(work, "src.asf")
ffmpeg(["-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine", "-t", "8",
        "-c:v", "wmv2", "-c:a", "wmav2", "-f", "asf", src])
data = open(src, "rb").read()
header_size, fp, packet_size = layout(data)
data_start = header_size + 50

# 1. Packet sizes too small for a data packet: refused, clean exit 1.
for size in (1, 2):
    bad = bytearray(data)
    struct.pack_into("<II", bad, fp + 92, size, size)
    path = os.path.join(work, "bad%d.asf" % size)
    open(path, "wb").write(bad)
    p = start_feed(path=path)
    try:
        p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
    check(p.returncode == 1, "packet size %d refused with status 1 (got %s)" % (size, p.returncode))
    with open(p.err, "rb") as f:
        check(b"does not parse" in f.read(), "packet size %d: the refusal is reported" % size)

# 2. A send time far in the future in packet 20: the packets after it still
# come at live pace.
far = bytearray(data)
packets = (len(data) - data_start) // packet_size
mark = 20
pos = data_start + mark * packet_size
# Send time: after the 0x82 0 0 error correction bytes, the two flag bytes
# and the fields they announce (this muxer writes padding only: 2 bytes).
flags = far[pos + 3]
sizes = (0, 1, 2, 4)
send_pos = pos + 5 + sizes[(flags >> 5) & 3] + sizes[(flags >> 1) & 3] + sizes[(flags >> 3) & 3]
struct.pack_into("<I", far, send_pos, 0x70000000)
path = os.path.join(work, "far.asf")
open(path, "wb").write(far)
p = start_feed(path=path)
port = read_port(p)
got = capture(port, 4.0)
watch.ended(p.name, sanitizer_watch.stop(p, 30))
sent_packets = max(0, len(got) - 19 - data_start) // packet_size
check(sent_packets > mark + 10,
      "far-future send time does not stall the feed (%d packets of %d served in 4 s)" % (sent_packets, packets))

# 3. Standard input written as fast as the pipe takes it: the feed keeps
# only a bounded read-ahead, the producer is held back.
big = os.path.join(work, "big.asf")
# Noise keeps the bitrate up: about 15 MB for 40 s.
ffmpeg(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25,noise=alls=40:allf=t", "-f", "lavfi", "-i", "sine",
        "-t", "40", "-c:v", "wmv2", "-b:v", "3M", "-c:a", "wmav2", "-f", "asf", big])
blob = open(big, "rb").read()
p = start_feed(stdin=subprocess.PIPE)
written = [0]


def produce():
    try:
        for i in range(0, len(blob), 65536):
            p.stdin.write(blob[i:i + 65536])
            p.stdin.flush()
            written[0] = i + 65536
    except (BrokenPipeError, ValueError):
        pass


t = threading.Thread(target=produce, daemon=True)
t.start()
read_port(p)
time.sleep(3)
taken = written[0]
watch.ended(p.name, sanitizer_watch.stop(p, 30))
limit = 4 * 2**20 + 3 * 2**20  # read-ahead, pipe and what 3 s of live pace take
check(len(blob) > 2 * limit, "the input is much larger than the bound (%d bytes)" % len(blob))
check(taken <= limit, "producer held back: %d of %d bytes taken in 3 s (limit %d)" % (taken, len(blob), limit))

watch.judge(check)
if failures:
    print("%d check(s) failed; work folder kept: %s" % (len(failures), work))
    sys.exit(1)
shutil.rmtree(work, ignore_errors=True)
print("all ok")
