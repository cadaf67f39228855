#!/usr/bin/python3
"""Self-check of the engine fakes: the framing against published check
values and `openssl enc`, hand-written golden messages, every broker knob
driven by a scripted client, the version-2 source and the version-1 peer
driven by scripted requesters, and the version-1 requester against the
version-1 source; the broker behind its reliable-UDP front (rudp_front,
driven by rudp_line_client) and the front against a scripted backend.
Everything stays on 127.0.0.1.
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import asf_blocks  # noqa: E402
import engine_wire as w  # noqa: E402

KEY = bytes(range(0x40, 0x60))
TMP = None
ASF = None
ASF2 = None


def setUpModule():
    global TMP, ASF, ASF2
    TMP = tempfile.mkdtemp(prefix="engine_fakes_selftest")
    ASF = asf_blocks.make_asf(os.path.join(TMP, "a.asf"), 12)
    ASF2 = asf_blocks.make_asf(os.path.join(TMP, "b.asf"), 6, size="160x120", freq=880)


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


class Fake:
    """A fake started as a child process; stopped by its own pid."""

    def __init__(self, script, *args):
        self.log = os.path.join(TMP, "%s.%d.log" % (script, time.monotonic_ns()))
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, script), "--log", self.log]
                                     + [str(a) for a in args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise AssertionError("%s did not start: %r %s" % (script, line, self.proc.stderr.read()))
        self.port = int(line.split()[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def events(self, kind=None):
        out = []
        with open(self.log) as f:
            for line in f:
                j = json.loads(line)
                if kind is None or j["event"] == kind:
                    out.append(j)
        return out

    def wait_events(self, kind, timeout=10):
        """The fake's events of one kind, once there is at least one: the
        fake logs after it has read, which may come after the client's
        check on a busy machine."""
        end = time.monotonic() + timeout
        while True:
            out = self.events(kind)
            if out or time.monotonic() > end:
                return out
            time.sleep(0.02)


class Client:
    """A scripted peer or node on one TCP connection."""

    def __init__(self, port, send_key, recv_key):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.send_key, self.recv_key = send_key, recv_key
        self.d = w.Deframer()

    def send(self, msg, mode=w.MODE_WHOLE):
        self.s.sendall(w.protect(msg, mode, self.send_key, 0)[0])

    def recv(self, timeout=5.0):
        """(message, mode); None on end of stream or time-out."""
        end = time.monotonic() + timeout
        while True:
            item = self.d.pop(self.recv_key)
            if item:
                return item
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.s.settimeout(left)
            try:
                data = self.s.recv(65536)
            except socket.timeout:
                return None
            if not data:
                return None
            self.d.feed(data)

    def closed(self, timeout=2.0):
        """True when the other side closes without sending anything more."""
        self.s.settimeout(timeout)
        try:
            return self.s.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.s.close()


# ------------------------------------------------------------------ framing

class FramingTest(unittest.TestCase):
    def test_crc_check_value(self):
        self.assertEqual(w.crc16_x25(b"123456789"), 0x906E)

    def test_cipher_agrees_with_openssl(self):
        data = bytes(range(48))
        inp = os.path.join(TMP, "plain")
        with open(inp, "wb") as f:
            f.write(data)
        out = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-nopad", "-K", KEY.hex(), "-iv", "0" * 32,
                              "-in", inp], check=True, capture_output=True).stdout
        self.assertEqual(w.aes_encrypt(KEY, data), out)

    def test_protected_sizes_and_delivery(self):
        cases = [  # (mode, length, wire length)
            (1, 20, 33), (1, 8, 17), (1, 16, 17), (1, 17, 33), (2, 300, 301), (2, 16, 17), (0, 54, 54),
        ]
        for mode, length, wire_len in cases:
            with self.subTest(mode=mode, length=length):
                msg = bytearray(w.v2_header(length, 21))
                for i in range(8, length):
                    msg[i] = i & 0xFF
                wire, stamped = w.protect(bytes(msg), mode, KEY, 0x1234ABCD)
                self.assertEqual(len(wire), wire_len)
                if mode == 2:
                    self.assertEqual(wire[17:], stamped[16:])
                if mode:
                    self.assertEqual(stamped[6:8], b"\xab\xcd")
                d = w.Deframer()
                for i in range(len(wire) - 1):     # one byte at a time
                    d.feed(wire[i:i + 1])
                    self.assertIsNone(d.pop(KEY))
                d.feed(wire[-1:])
                self.assertEqual(d.pop(KEY), (stamped, mode))
                self.assertEqual(d.buf, bytearray())

    def test_undeliverable_input(self):
        good, _ = w.protect(bytes(w.v2_header(20, 3)), 1, KEY, 5)
        flipped = bytearray(good)
        flipped[5] ^= 1
        v1_protected, _ = w.protect(bytes(w.v2_header(20, 3, version=1)), 1, KEY, 5)
        other_key, _ = w.protect(bytes(w.v2_header(20, 3)), 1, bytes(32), 5)
        for name, data in [("changed byte", flipped), ("version byte 1", v1_protected),
                           ("other key", other_key), ("plain length 3", b"\x00\x03\x01\x05")]:
            with self.subTest(name):
                d = w.Deframer()
                d.feed(bytes(data))
                try:
                    got = d.pop(KEY)
                except w.BadStream:
                    got = None
                self.assertIsNone(got)   # never delivered

    def test_two_plain_messages_in_one_read(self):
        d = w.Deframer()
        d.feed(w.v1_request(40) + w.v1_request(42))
        self.assertEqual(d.pop(None)[0][3], 40)
        self.assertEqual(d.pop(None)[0][3], 42)
        self.assertIsNone(d.pop(None))


# ------------------------------------------------------------------ golden messages

ME = {"peer_id": bytes.fromhex("0a0b010c0d0e0f10"), "ext_ip": "1.2.3.4", "ext_port": 0x1F90,
      "int_ip": "192.168.0.7", "int_port": 0x1F91, "link_type": 0x8041, "client_type": 210}


class GoldenTest(unittest.TestCase):
    """Messages written out by hand from the tables, byte by byte."""

    def test_login_default_extra(self):
        want = bytes.fromhex(
            "0045" "2a" "02" "00000000"          # length 69, type 42, version 2, 4-7
            "00000063"                           # 8 stream id 99
            "0a0b010c0d0e0f10"                   # 12 peer id
            "01020304" "1f90"                    # 20 external address, 24 announced port
            "c0a80007" "1f91"                    # 26 internal address, 30 listening port
            "8041"                               # 32 link type
            "00000000000000000000"               # 34-43 zero
            "c3b6" "00d2"                        # 44 protocol version 50102, 46 client type 210
            "1122334455667788"                   # 48 user id
            "000004b0"                           # 56 affiliate 1200
            "08" "0000000000000000")             # 60 n = 8, 61 extra
        got = w.bd_start_stream(99, ME, bytes.fromhex("1122334455667788"), 1200)
        self.assertEqual(got.hex(), want.hex())

    def test_login_ten_extra_bytes(self):
        extra = bytes.fromhex("00112233445566778899")
        got = w.bd_start_stream(99, ME, bytes(8), 0, extra)
        self.assertEqual(len(got), 71)
        self.assertEqual(got[:2], b"\x00\x47")
        self.assertEqual(got[60], 10)
        self.assertEqual(got[61:], extra)

    def test_broker_short_messages(self):
        self.assertEqual(w.bd_get_peerslist(0x01020304, ME["peer_id"]).hex(),
                         "0014030200000000010203040a0b010c0d0e0f10")
        self.assertEqual(w.bd_quit(0x01020304, ME["peer_id"]).hex(),
                         "0014060200000000010203040a0b010c0d0e0f10")
        self.assertEqual(w.bd_deny(5, 0x10102).hex(), "0018080200000000" "00000005" "0000000000000000" "00010102")

    def test_peer_info_report_decoded(self):
        report = bytes.fromhex(
            "0034" "22" "02" "00000000"          # length 52, type 34, version 2
            "00000063" "0a0b010c0d0e0f10"        # 8 stream id, 12 peer id
            "0003" "0000"                        # 20 connections, 22 zero
            "00000100" "00000200"                # 24 upload rate, 28 download rate
            "00000003" "00000004"                # 32 total up / 65536, 36 total down / 65536
            "00000500" "00000600"                # 40 highest upload, 44 highest download
            "32" "00" "0000")                    # 48 health 50, 49-51 zero
        name, f, problems = w.decode_broker(report)
        self.assertEqual((name, problems), ("BD_PEER_INFO", []))
        self.assertEqual((f["connections"], f["upload_rate"], f["download_rate"], f["total_up_64k"],
                          f["total_down_64k"], f["max_upload_rate"], f["max_download_rate"], f["health"]),
                         (3, 0x100, 0x200, 3, 4, 0x500, 0x600, 50))
        for off, value in [(49, 1), (22, 1), (48, 101)]:
            bad = bytearray(report)
            bad[off] = value
            self.assertNotEqual(w.decode_broker(bytes(bad))[2], [], off)

    def test_v2_connect_and_pieces(self):
        c = w.v2_connect(True, 7, ME)
        self.assertEqual(c.hex(), "002c0a0300000000" "00000007" "0a0b010c0d0e0f10" "01020304" "1f90"
                         "c0a80007" "1f91" "8041" "000000000000" "c3b6" "00d2")
        self.assertEqual(w.v2_accept(50102, 1).hex(), "000c0e0300000000c3b60001")
        self.assertEqual(w.v2_block_first(0x11223344, w.NOT_SENT, 0x105).hex(),
                         "0011150200000000" "11223344" "ffffffff" "05")
        self.assertEqual(w.v2_block_next(9, 0x012345, 2, b"\xaa").hex(),
                         "0011170200000000" "00000009" "012345" "02" "aa")
        self.assertEqual(w.v2_block_first_2(3, 0, 0, 0, 9, 1000, 1, b"").hex(),
                         "0019250200000000" "03" "00" "0000" "00000000" "00000009" "000003e8" "01")

    def test_v1_connect_and_accept(self):
        c = w.v1_connect(5, 7, ME)
        self.assertEqual(c[:38].hex(), "00360105" "00000007" "0a0b010c0d0e0f10" "01020304" "1f90"
                         "c0a80007" "1f91" "8041" "000000000000" "c3b6")
        self.assertEqual(len(c), 54)
        self.assertEqual(w.v1_accept(7, ME["peer_id"]).hex(),
                         "00140101" "c3b6" "0009" "00000007" "0a0b010c0d0e0f10")
        self.assertEqual(w.v1_block_first(4, 0, 300).hex(), "000d013d" "00000004" "00000000" "2c")

    def test_bitmap(self):
        bits = w.bitmap_encode(lambda i: i in (0, 8, 9), 10)
        self.assertEqual(bits, b"\x01\x03")
        self.assertEqual(w.bitmap_decode(bits, 10), [0, 8, 9])
        self.assertEqual(w.bitmap_decode(b"\xff", 10), list(range(8)))   # missing bytes count 0


# ------------------------------------------------------------------ broker

NODE_A = dict(ME, peer_id=bytes.fromhex("00000000000000aa"), ext_ip="10.1.1.1", ext_port=4001,
              int_ip="192.168.1.1", int_port=4001)
NODE_B = dict(ME, peer_id=bytes.fromhex("00000000000000bb"), ext_ip="10.1.1.2", ext_port=4002,
              int_ip="192.168.1.2", int_port=4002)


class BrokerTest(unittest.TestCase):
    def start(self, *args):
        f = Fake("broker_fake.py", "--key", KEY.hex(), *args)
        self.addCleanup(f.stop)
        return f

    def client(self, f):
        c = Client(f.port, KEY, KEY)
        self.addCleanup(c.close)
        return c

    def answer(self, c):
        item = c.recv(3)
        if item is None:
            return None
        self.assertEqual(item[1], w.MODE_WHOLE)
        name, fields, problems = w.decode_broker(item[0])
        self.assertEqual(problems, [])
        return name, fields

    def test_knobs(self):
        login = w.bd_start_stream(5, NODE_A)
        report = bytes(w.v2_header(52, w.BD_PEER_INFO))
        cases = [  # (options, request, expected answers, then closed?)
            ([], login, [("BD_PEERSLIST", 1)], False),
            ([], w.bd_get_peerslist(5, NODE_A["peer_id"]), [("BD_PEERSLIST", 1)], False),
            ([], report, [("BD_ACCEPTED", None)], False),
            ([], w.bd_quit(5, NODE_A["peer_id"]), [("BD_ACCEPTED", None)], False),
            (["--login", "deny:0x10102"], login, [("BD_DENY", 0x10102)], False),
            (["--login", "deny:0x10102,delay:100,deny:0x55"], login, [("BD_DENY", 0x10102), ("BD_DENY", 0x55)], False),
            (["--report", "deny:0x10109"], report, [("BD_DENY", 0x10109)], False),
            (["--login", "quit"], login, [("QUIT", None)], False),
            (["--login", "accepted:7:8"], login, [("BD_ACCEPTED", (7, 8))], False),
            (["--login", "peers,close"], login, [("BD_PEERSLIST", 1)], True),
            (["--login", "close"], login, [], True),
            (["--login", "silence"], login, [], False),
            (["--login", "raw:0014040200000000000000050000000000000000"], login, [("BD_PEERSLIST", 0)], False),
        ]
        for opts, request, answers, closed in cases:
            with self.subTest(opts=opts, request=request[2]):
                f = self.start("--peer", "0102030405060708@127.0.0.1:4000", *opts)
                c = self.client(f)
                c.send(request)
                for name, value in answers:
                    got = self.answer(c)
                    self.assertIsNotNone(got)
                    self.assertEqual(got[0], name)
                    if name == "BD_PEERSLIST":
                        self.assertEqual(len(got[1]["peers"]), value)
                    elif name == "BD_DENY":
                        self.assertEqual(got[1]["code"], value)
                    elif name == "BD_ACCEPTED" and value:
                        self.assertEqual((got[1]["value1"], got[1]["value2"]), value)
                    elif name == "QUIT":
                        self.assertEqual(got[1]["peer_id"], NODE_A["peer_id"].hex()
                                         if request[2] == w.BD_START_STREAM else None)
                recv = f.wait_events("recv")
                self.assertTrue(recv, "the fake logged no request")
                self.assertEqual(recv[0]["type"], request[2])
                if closed:
                    # The fake logs its close once it has closed; only then
                    # is the end of the connection due, however slow the
                    # machine.
                    self.assertEqual([e["by"] for e in f.wait_events("close")], ["broker"])
                    self.assertTrue(c.closed())
                else:
                    self.assertFalse(c.closed(0.3))

    def test_on_accept_close_and_silence(self):
        f = self.start("--on-accept", "close")
        self.assertTrue(self.client(f).closed())
        f = self.start("--on-accept", "silence")
        c = self.client(f)
        c.send(w.bd_start_stream(5, NODE_A))
        self.assertIsNone(c.recv(0.5))
        self.assertEqual(f.events("recv"), [])

    def test_log_reports_problems(self):
        f = self.start()
        c = self.client(f)
        bad = bytearray(w.bd_start_stream(5, NODE_A))
        bad[40] = 1                               # reserved 34-43
        c.send(bytes(bad))
        self.assertIsNotNone(self.answer(c))
        c.send(w.bd_get_peerslist(5, NODE_A["peer_id"]), w.MODE_HEAD)   # wrong mode
        self.assertIsNotNone(self.answer(c))
        recv = f.events("recv")
        self.assertEqual(recv[0]["name"], "BD_START_STREAM")
        self.assertEqual(recv[0]["fields"]["ext_ip"], "10.1.1.1")
        self.assertTrue(any("34-43" in p for p in recv[0]["problems"]))
        self.assertTrue(any("mode 2" in p for p in recv[1]["problems"]))

    def test_swarm(self):
        f = self.start("--swarm")
        a = self.client(f)
        a.send(w.bd_start_stream(5, NODE_A))
        self.assertEqual(self.answer(a)[1]["peers"], [])
        b = self.client(f)
        b.send(w.bd_start_stream(5, NODE_B))
        peers = self.answer(b)[1]["peers"]
        self.assertEqual([p["peer_id"] for p in peers], ["00000000000000aa"])
        self.assertEqual((peers[0]["ext_ip"], peers[0]["ext_port"], peers[0]["int_ip"]),
                         ("127.0.0.1", 4001, "192.168.1.1"))
        other = self.client(f)
        other.send(w.bd_start_stream(6, NODE_B))      # another stream sees neither
        self.assertEqual(self.answer(other)[1]["peers"], [])
        a.send(w.bd_get_peerslist(5, NODE_A["peer_id"]))
        self.assertEqual([p["peer_id"] for p in self.answer(a)[1]["peers"]], ["00000000000000bb"])
        a.send(w.bd_quit(5, NODE_A["peer_id"]))
        self.answer(a)
        b.send(w.bd_get_peerslist(5, NODE_B["peer_id"]))
        self.assertEqual(self.answer(b)[1]["peers"], [])

    def test_without_swarm_only_originators_are_handed_out(self):
        f = self.start()
        src = self.client(f)
        info = {"stream_type": 1, "bit_rate": 1, "block_size": 1, "block_ms": 100, "seq": 1,
                "window": 200, "ref_block": 1}
        src.send(w.bd_set_originator(5, NODE_A, info))
        self.assertEqual(self.answer(src)[0], "BD_ACCEPTED")
        b = self.client(f)
        b.send(w.bd_start_stream(5, NODE_B))
        self.assertEqual([p["peer_id"] for p in self.answer(b)[1]["peers"]], ["00000000000000aa"])
        c = self.client(f)
        c.send(w.bd_start_stream(5, dict(NODE_B, peer_id=bytes(8))))
        self.assertEqual(len(self.answer(c)[1]["peers"]), 1)   # node B was not registered

    def test_control_file_script(self):
        ctl = os.path.join(TMP, "broker_control.json")
        with open(ctl, "w") as f:
            json.dump({"script": [{"login": "deny:0x77"}, {"login": "accepted"}]}, f)
        f = self.start("--control", ctl)
        for want in ("BD_DENY", "BD_ACCEPTED", "BD_PEERSLIST"):
            c = self.client(f)
            c.send(w.bd_start_stream(5, NODE_A))
            self.assertEqual(self.answer(c)[0], want)
            c.close()


# ------------------------------------------------------------------ broker over reliable UDP

FRONT_BIN = os.environ.get("QEB_RUDP_FRONT")
LINE_CLIENT_BIN = os.environ.get("QEB_RUDP_LINE_CLIENT")
NEED_RUDP = unittest.skipUnless(FRONT_BIN and LINE_CLIENT_BIN,
                                "QEB_RUDP_FRONT / QEB_RUDP_LINE_CLIENT not set (run through ctest)")


class Child:
    """A program of ours started for one test, stdout read line by line by
    a thread; stopped by its own pid."""

    def __init__(self, cmd):
        import queue
        import threading
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()

        def read():
            for line in self.proc.stdout:
                self.lines.put(line.rstrip("\n"))
            self.lines.put(None)
        threading.Thread(target=read, daemon=True).start()

    def line(self, timeout=10.0):
        import queue
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def write(self, text):
        self.proc.stdin.write(text)
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass


class RudpNode:
    """A node on one reliable-UDP connection (rudp_line_client): every
    packet it sends or receives is one protected message."""

    def __init__(self, test, port):
        self.c = Child([LINE_CLIENT_BIN, "127.0.0.1", str(port)])
        test.addCleanup(self.c.stop)
        first = self.c.line()
        test.assertIsNotNone(first)
        test.assertTrue(first.startswith("CONNECTED "), first)
        self.port = int(first.split()[1])

    def send_packet(self, data):
        self.c.write(data.hex() + "\n")

    def send(self, msg, key=KEY):
        self.send_packet(w.protect(msg, w.MODE_WHOLE, key, 0)[0])

    def packet(self, timeout=5.0):
        """The next packet's bytes; "CLOSED" when the other side ended the
        connection; None on time-out."""
        line = self.c.line(timeout)
        if line is None or line == "CLOSED":
            return line
        assert line.startswith("RECV "), line
        return bytes.fromhex(line[5:])

    def message(self, timeout=5.0):
        """(message, mode) of the next packet, which must be exactly one
        whole message; None or "CLOSED" as packet()."""
        p = self.packet(timeout)
        if not isinstance(p, bytes):
            return p
        d = w.Deframer()
        d.feed(p)
        item = d.pop(KEY)
        assert item is not None and not d.buf, "packet %s is not one message" % p.hex()
        return item


@NEED_RUDP
class BrokerFrontTest(unittest.TestCase):
    """The broker fake behind the reliable-UDP front, as the local swarm
    runs it: the front on the UDP port of the broker's TCP port number."""

    def start(self, *args):
        f = Fake("broker_fake.py", "--key", KEY.hex(), "--front-port", "0", *args)
        self.addCleanup(f.stop)
        line = f.proc.stdout.readline()
        self.assertTrue(line.startswith("FRONT "), line)
        f.front_port = int(line.split()[1])
        front = Child([FRONT_BIN, "127.0.0.1", str(f.port), str(f.front_port)])
        self.addCleanup(front.stop)
        self.assertEqual(front.line(), "ready")
        return f

    def test_login_over_reliable_udp(self):
        f = self.start("--swarm")
        a = RudpNode(self, f.port)
        a.send(w.bd_start_stream(5, NODE_A))
        msg, mode = a.message()
        self.assertEqual(mode, w.MODE_WHOLE)
        name, fields, problems = w.decode_broker(msg)
        self.assertEqual((name, fields["peers"], problems), ("BD_PEERSLIST", [], []))
        # A node on TCP sees node A under the address the front reported.
        b = Client(f.port, KEY, KEY)
        self.addCleanup(b.close)
        b.send(w.bd_start_stream(5, NODE_B))
        name, fields, _ = w.decode_broker(b.recv(3)[0])
        self.assertEqual([(p["peer_id"], p["ext_ip"], p["ext_port"]) for p in fields["peers"]],
                         [("00000000000000aa", "127.0.0.1", 4001)])
        a.send(w.bd_get_peerslist(5, NODE_A["peer_id"]))
        name, fields, _ = w.decode_broker(a.message()[0])
        self.assertEqual([p["peer_id"] for p in fields["peers"]], ["00000000000000bb"])
        acc = f.events("accept")
        self.assertEqual([(e["conn"], e["transport"], e["from"]) for e in acc[:2]],
                         [(0, "rudp", "127.0.0.1:%d" % a.port), (1, "tcp", acc[1]["from"])])
        recv = f.events("recv")
        self.assertEqual([(e["conn"], e["name"], e["problems"]) for e in recv],
                         [(0, "BD_START_STREAM", []), (1, "BD_START_STREAM", []),
                          (0, "BD_GET_PEERSLIST", [])])

    def test_every_answer_is_one_packet(self):
        plain = "000c0f0200000000aabbccdd"
        f = self.start("--login", "deny:0x10102,raw:0014040200000000000000050000000000000000,"
                       "plain:%s,quit" % plain)
        a = RudpNode(self, f.port)
        a.send(w.bd_start_stream(5, NODE_A))
        self.assertEqual(w.decode_broker(a.message()[0])[1]["code"], 0x10102)
        self.assertEqual(w.decode_broker(a.message()[0])[0], "BD_PEERSLIST")
        self.assertEqual(a.packet().hex(), plain)
        self.assertEqual(w.decode_broker(a.message()[0])[0], "QUIT")
        self.assertIsNone(a.packet(0.3))           # the connection stays

    def test_broker_close_reaches_the_node_after_its_answer(self):
        f = self.start("--login", "peers,close")
        a = RudpNode(self, f.port)
        a.send(w.bd_start_stream(5, NODE_A))
        self.assertEqual(w.decode_broker(a.message()[0])[0], "BD_PEERSLIST")
        self.assertEqual(a.packet(), "CLOSED")
        self.assertEqual(f.events("close")[-1]["by"], "broker")

    def test_node_leaving_closes_the_broker_side(self):
        f = self.start()
        a = RudpNode(self, f.port)
        a.send(w.bd_start_stream(5, NODE_A))
        self.assertIsNotNone(a.message())
        a.c.write("\n")                              # the node closes
        end = time.monotonic() + 10
        while not f.events("close") and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual([e["by"] for e in f.events("close")], ["peer"])

    def test_packet_that_is_not_one_message_closes(self):
        login = w.bd_start_stream(5, NODE_A)
        whole = w.protect(login, w.MODE_WHOLE, KEY, 0)[0]
        bad_check = bytearray(w.protect(login, w.MODE_WHOLE, KEY, 0)[0])
        bad_check[20] ^= 1
        cases = [  # (what, packet, words of the logged reason)
            ("two messages", whole + whole, "after its message"),
            ("half a message", whole[:40], "part of a message"),
            ("a byte too many", whole + b"\x00", "after its message"),
            ("wrong check value", bytes(bad_check), "check value"),
            ("other key", w.protect(login, w.MODE_WHOLE, bytes(32), 0)[0], ""),
        ]
        for what, packet, reason in cases:
            with self.subTest(what=what):
                f = self.start()
                a = RudpNode(self, f.port)
                a.send_packet(packet)
                self.assertEqual(a.packet(), "CLOSED")
                bad = f.events("bad")
                self.assertEqual(len(bad), 1)
                self.assertIn(reason, bad[0]["reason"])
                self.assertEqual(f.events("recv"), [])


@NEED_RUDP
class BrokerFrameListenerTest(unittest.TestCase):
    """The broker fake's front listener driven directly with frames."""

    def test_bad_frames_and_peer_lines_close(self):
        whole = w.protect(w.bd_start_stream(5, NODE_A), w.MODE_WHOLE, KEY, 0)[0]
        frame = lambda b: struct.pack(">I", len(b)) + b  # noqa: E731
        peer = b"PEER 127.0.0.9 4321\n"
        cases = [  # (what, bytes sent, answered before the close?, words of the reason)
            ("sound frame", peer + frame(whole), True, None),
            ("line and frame in pieces", peer[:7], False, None),
            ("frame length 0", peer + struct.pack(">I", 0), False, "frame length 0"),
            ("frame length 65536", peer + struct.pack(">I", 65536), False, "frame length 65536"),
            ("no PEER word", b"PEAR 127.0.0.9 4321\n" + frame(whole), False, "PEER line"),
            ("bad address", b"PEER 127.0.0 4321\n" + frame(whole), False, "PEER line"),
            ("port out of range", b"PEER 127.0.0.9 65536\n" + frame(whole), False, "PEER line"),
            ("line too long", b"PEER " + b"1" * 100, False, "no end of the PEER line"),
        ]
        for what, data, answered, reason in cases:
            with self.subTest(what=what):
                f = Fake("broker_fake.py", "--key", KEY.hex(), "--front-port", "0", "--swarm")
                self.addCleanup(f.stop)
                fport = int(f.proc.stdout.readline().split()[1])
                s = socket.create_connection(("127.0.0.1", fport), timeout=5)
                self.addCleanup(s.close)
                s.sendall(data)
                if what == "line and frame in pieces":
                    time.sleep(0.1)
                    s.sendall(peer[7:] + frame(whole)[:5])
                    time.sleep(0.1)
                    s.sendall(frame(whole)[5:])
                    answered = True
                if answered:
                    head = b""
                    while len(head) < 4:
                        head += s.recv(4 - len(head))
                    n = struct.unpack(">I", head)[0]
                    body = b""
                    while len(body) < n:
                        body += s.recv(n - len(body))
                    d = w.Deframer()
                    d.feed(body)
                    msg, _ = d.pop(KEY)
                    self.assertEqual((w.decode_broker(msg)[0], d.buf), ("BD_PEERSLIST", bytearray()))
                    acc = f.events("accept")[0]
                    self.assertEqual((acc["from"], acc["transport"]), ("127.0.0.9:4321", "rudp"))
                    self.assertEqual(f.events("register")[0]["peer"]["ext_ip"], "127.0.0.9")
                    self.assertEqual(f.events("bad"), [])
                else:
                    try:
                        closed = s.recv(1) == b""
                    except ConnectionResetError:     # closed with our bytes unread
                        closed = True
                    self.assertTrue(closed)
                    bad = f.events("bad")
                    self.assertEqual(len(bad), 1)
                    self.assertIn(reason, bad[0]["reason"])
                    # The fake logs the close just after closing.
                    end = time.monotonic() + 10
                    while not f.events("close") and time.monotonic() < end:
                        time.sleep(0.02)
                    self.assertEqual(f.events("close")[-1]["by"], "broker")


@NEED_RUDP
class FrontTest(unittest.TestCase):
    """rudp_front against a scripted TCP backend."""

    def setUp(self):
        self.backend = socket.socket()
        self.backend.bind(("127.0.0.1", 0))
        self.backend.listen(4)
        self.backend.settimeout(10)
        self.addCleanup(self.backend.close)
        self.port = self.backend.getsockname()[1]
        front = Child([FRONT_BIN, "127.0.0.1", str(self.port), str(self.port)])
        self.addCleanup(front.stop)
        self.assertEqual(front.line(), "ready")

    def connect(self):
        """The node (rudp_line_client) and the backend's side of its relay."""
        node = RudpNode(self, self.port)
        conn, _ = self.backend.accept()
        self.addCleanup(conn.close)
        conn.settimeout(10)
        line = b""
        while not line.endswith(b"\n"):
            line += conn.recv(1)
        self.assertEqual(line.decode(), "PEER 127.0.0.1 %d\n" % node.port)
        return node, conn

    @staticmethod
    def read_frame(conn):
        def exactly(n):
            got = b""
            while len(got) < n:
                more = conn.recv(n - len(got))
                if not more:
                    return None
                got += more
            return got
        head = exactly(4)
        return None if head is None else exactly(struct.unpack(">I", head)[0])

    def test_relays_packets_and_frames_one_to_one(self):
        node, conn = self.connect()
        sizes = [1, 20, 1400, 5000, 65535]      # 1400 and up travel in fragments
        for n in sizes:
            node.send_packet(bytes([n & 0xFF]) * n)
        for n in sizes:
            self.assertEqual(self.read_frame(conn), bytes([n & 0xFF]) * n)
        # Frames written in one go, and a frame split over writes.
        conn.sendall(b"".join(struct.pack(">I", n) + bytes([n & 0xFF]) * n for n in sizes))
        big = struct.pack(">I", 3000) + b"x" * 3000
        conn.sendall(big[:3])
        time.sleep(0.1)
        conn.sendall(big[3:1000])
        time.sleep(0.1)
        conn.sendall(big[1000:])
        for n in sizes:
            self.assertEqual(node.packet(), bytes([n & 0xFF]) * n)
        self.assertEqual(node.packet(), b"x" * 3000)

    def test_backend_close_after_frames_reaches_the_node_in_order(self):
        node, conn = self.connect()
        conn.sendall(b"".join(struct.pack(">I", 2000) + bytes([i]) * 2000 for i in range(10)))
        conn.close()
        for i in range(10):
            self.assertEqual(node.packet(), bytes([i]) * 2000)
        self.assertEqual(node.packet(), "CLOSED")

    def test_bad_frame_from_the_backend_closes_the_node(self):
        for what, data in [("length 65536", struct.pack(">I", 65536) + b"\0" * 16),
                           ("length 0", struct.pack(">I", 0))]:
            with self.subTest(what=what):
                node, conn = self.connect()
                conn.sendall(data)
                self.assertEqual(node.packet(), "CLOSED")
                self.assertEqual(conn.recv(1), b"")

    def test_node_leaving_closes_the_backend_after_its_packets(self):
        node, conn = self.connect()
        node.send_packet(b"last words")
        node.c.write("\n")
        self.assertEqual(self.read_frame(conn), b"last words")
        self.assertEqual(conn.recv(1), b"")

    def test_refuses_other_addresses(self):
        for args in (["10.0.0.1", "4000", "4000"], ["127.0.0.1", "4000", "0"],
                     ["127.0.0.1", "x", "4000"], ["127.0.0.1", "4000"]):
            with self.subTest(args=args):
                r = subprocess.run([FRONT_BIN] + args, capture_output=True, timeout=10)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")


# ------------------------------------------------------------------ version 2 source

SRC_ID = bytes.fromhex("5a5a810000000001")


class V2Requester:
    """Just enough of a version 2 node to fetch blocks from the source fake."""

    def __init__(self, test, port, link_type=0x8040, stream_id=7, peer_id=bytes.fromhex("00000000000000cc")):
        self.me = dict(ME, peer_id=peer_id, link_type=link_type)
        self.c = Client(port, w.comm_key(SRC_ID), w.comm_key(peer_id))
        test.addCleanup(self.c.close)
        self.c.send(w.v2_connect(True, stream_id, self.me))
        self.info = None
        self.start = None
        self.blocks = {}
        self.partial = {}
        self.seen = []
        self.refused = []

    def step(self, timeout=5):
        item = self.c.recv(timeout)
        if item is None:
            return None
        msg, mode = item
        name, f, problems = w.decode_v2(msg, self.info["window"] if self.info else None)
        assert problems == [], (name, problems)
        piece = name in ("BLOCK_DATA_FIRST", "BLOCK_DATA_FIRST_2", "BLOCK_DATA_NEXT")
        assert mode == (w.MODE_HEAD if piece else w.MODE_WHOLE), (name, mode)
        self.seen.append((name, f, len(msg)))
        if name in ("STREAM_HEADER", "STREAM_HEADER_2") and self.info is None:
            self.info = f["stream_info"]
        elif name == "BLOCK_INFO" and self.start is None:
            self.start = f["start"]
        elif name in ("BLOCK_DATA_FIRST", "BLOCK_DATA_FIRST_2"):
            head = 17 if name == "BLOCK_DATA_FIRST" else 25
            if f["size"] == w.NOT_SENT:
                self.refused.append(f["block"])
            else:
                self.partial[f["block"]] = (f["size"], bytearray(msg[head:]))
        elif name == "BLOCK_DATA_NEXT":
            size, buf = self.partial.setdefault(f["block"], (None, bytearray()))
            assert f["offset"] == len(buf) or size is None, (f, len(buf))
            if size is None:
                buf[:] = bytes(f["offset"])   # resumed: earlier bytes come from elsewhere
            buf += msg[16:]
        for b, (size, buf) in list(self.partial.items()):
            if size is not None and len(buf) == size:
                self.blocks[b] = bytes(buf)
                del self.partial[b]
        return name, f

    def until(self, cond, timeout=10):
        end = time.monotonic() + timeout
        while not cond():
            if time.monotonic() > end or self.step(end - time.monotonic()) is None:
                return False
        return True

    def request(self, offsets, start=None):
        W = self.info["window"]
        s = self.start if start is None else start
        self.c.send(w.v2_get_block_data(s, self.start, w.bitmap_encode(lambda i: i in offsets, W)))


class SourceTest(unittest.TestCase):
    def start(self, *args):
        f = Fake("source_fake.py", "--stream-id", 7, "--asf", ASF, "--peer-id", SRC_ID.hex(), *args)
        self.addCleanup(f.stop)
        return f

    def test_fetch_both_forms(self):
        f = self.start()
        asf = asf_blocks.AsfFile(ASF)
        for link, header, first, head_room in [(0x8040, "STREAM_HEADER_2", "BLOCK_DATA_FIRST_2", 26),
                                               (0x8000, "STREAM_HEADER", "BLOCK_DATA_FIRST", 18)]:
            with self.subTest(link=hex(link)):
                r = V2Requester(self, f.port, link)
                self.assertTrue(r.until(lambda: r.start is not None))
                names = [n for n, _, _ in r.seen]
                self.assertEqual(names[:2], ["ACCEPT", header])
                self.assertEqual(r.info["block_size"], asf.packet_size)
                self.assertEqual(r.info["ref_block"], r.start)
                # Mid-window: on a loaded machine the source's window may have
                # moved on (one block each block time) since the header came.
                r.request([100, 101, 105])
                self.assertTrue(r.until(lambda: len(r.blocks) == 3))
                firsts = [(f_, n) for name, f_, n in r.seen if name == first]
                self.assertEqual(firsts[0][1], 1440 - 1)   # with its prefix byte: exactly the room
                self.assertEqual(firsts[0][0]["piece"], 1440 - head_room)
                nexts = [f_["piece"] for name, f_, _ in r.seen if name == "BLOCK_DATA_NEXT"]
                self.assertTrue(all(p <= 1440 - 17 for p in nexts))
                with open(f.log) as lf:
                    cutter = asf_blocks.BlockCutter(asf, 1, json.loads(lf.readline())["first_block"])
                served = {e["block"]: e["sha256"] for e in f.events("block")}
                for b, data in r.blocks.items():
                    self.assertEqual(data, cutter.payload(b))
                    self.assertEqual(served[b], asf_blocks.digest(data))

    def test_refusals(self):
        f = self.start("--max-conns", 1, "--unavailable", "mod:2:0:1")
        r = V2Requester(self, f.port)
        self.assertTrue(r.until(lambda: r.start is not None))
        W = r.info["window"]
        # Mid-window (it moves on while we ask).
        even = 100 if r.start % 2 == 0 else 101
        r.request([even, even + 1])           # the even block is refused once
        self.assertTrue(r.until(lambda: len(r.blocks) == 1 and len(r.refused) == 1))
        self.assertEqual(r.refused[0] % 2, 0)
        r.request([even])                     # the second request is served
        self.assertTrue(r.until(lambda: len(r.blocks) == 2))
        # Far outside the window: the block just past it when the header came
        # is inside it once the window has moved one block.
        r.request([0], start=r.start + 50 * W)
        self.assertTrue(r.until(lambda: len(r.refused) == 2))
        self.assertEqual(r.refused[1], r.start + 50 * W)
        # a second connection is over the cap: PEERSLIST naming the first, then closed
        full = V2Requester(self, f.port, peer_id=bytes.fromhex("00000000000000dd"))
        self.assertEqual(full.step()[0], "PEERSLIST")
        self.assertEqual([p["peer_id"] for p in full.seen[0][1]["peers"]], ["00000000000000cc"])
        self.assertIsNone(full.step(2))
        other = V2Requester(self, f.port, stream_id=8, peer_id=bytes.fromhex("00000000000000ee"))
        name, fields = other.step()
        self.assertEqual((name, fields["code"]), ("DENY", w.DENY_OTHER_STREAM))

    def test_cut_and_resume(self):
        f = self.start("--cut", "all:1", "--room", 600)
        r = V2Requester(self, f.port)
        self.assertTrue(r.until(lambda: r.start is not None))
        r.request([100])
        b = r.start + 100
        self.assertTrue(r.until(lambda: b in r.partial))
        time.sleep(0.3)
        got = len(r.partial[b][1])
        self.assertEqual(got, 600 - 26)
        r.c.send(w.v2_get_block_data_2(b, got))
        self.assertTrue(r.until(lambda: b in r.blocks))
        self.assertEqual(asf_blocks.digest(r.blocks[b]), f.events("block")[0]["sha256"])
        self.assertEqual(f.events("block")[0]["resumed_from"], got)

    def test_switch(self):
        f = self.start("--switch-asf", ASF2, "--switch-at-sec", 1)
        r = V2Requester(self, f.port)
        self.assertTrue(r.until(lambda: any(n == "NEW_RESOURCE_HEADER_2" for n, _, _ in r.seen), 5))
        new = [x for n, x, _ in r.seen if n == "NEW_RESOURCE_HEADER_2"][0]
        self.assertEqual(new["stream_info"]["seq"], 2)
        self.assertGreater(new["stream_info"]["ref_block"], r.info["ref_block"])
        self.assertEqual(new["data_sha256"], asf_blocks.digest(asf_blocks.AsfFile(ASF2).header))
        r.c.send(w.v2_get_header_by_seq(2))
        self.assertTrue(r.until(lambda: any(n == "PUT_HEADER_BY_SEQ" for n, _, _ in r.seen)))


# ------------------------------------------------------------------ version 1

class V1Test(unittest.TestCase):
    def test_requester_fetches_from_source(self):
        src = Fake("v1_peer_fake.py", "--serve", "--stream-id", 9, "--asf", ASF)
        self.addCleanup(src.stop)
        log = os.path.join(TMP, "v1_requester.log")
        proc = subprocess.run([sys.executable, os.path.join(HERE, "v1_peer_fake.py"), "--fetch",
                               "127.0.0.1:%d" % src.port, "--stream-id", "9", "--log", log,
                               "--blocks", "60", "--duration", "30", "--peer-id", "0102030405060708"],
                              timeout=60)
        self.assertEqual(proc.returncode, 0)
        fetched = {}
        with open(log) as f:
            for line in f:
                j = json.loads(line)
                if j["event"] == "block":
                    fetched[j["block"]] = j["sha256"]
                if j["event"] == "recv":
                    self.assertEqual(j["problems"], [], j)
        served = {e["block"]: e["sha256"] for e in src.events("block")}
        self.assertEqual(len(fetched), 60)
        for b, h in fetched.items():
            self.assertEqual(served[b], h)
        self.assertEqual([e["problems"] for e in src.events("recv") if e["problems"]], [])

    def test_source_refusals(self):
        src = Fake("v1_peer_fake.py", "--serve", "--stream-id", 9, "--asf", ASF, "--max-conns", 1)
        self.addCleanup(src.stop)
        me = dict(ME, link_type=0)
        first = Client(src.port, None, None)
        self.addCleanup(first.close)
        first.s.sendall(w.v1_connect(5, 9, me))
        msg, mode = first.recv()
        self.assertEqual((mode, msg[3], len(msg)), (0, w.V1_ACCEPT, 20))
        first.s.sendall(w.v1_connect(28, 9, me))
        seen = set()
        while w.V1_STREAM_HEADER not in seen:
            msg, _ = first.recv()
            seen.add(msg[3])
            if msg[3] == w.V1_STREAM_HEADER:
                name, f, problems = w.decode_v1(msg)
                self.assertEqual(problems, [])
                self.assertEqual(f["data_sha256"], asf_blocks.digest(asf_blocks.AsfFile(ASF).header))
                start = f["stream_info"]["ref_block"]
                W = f["stream_info"]["window"]
        # A block far past the source's window (the window moves one block
        # every block time, so one just past it may be in it by the time
        # the request is read).
        first.s.sendall(w.v1_get_block_data(start + 50 * W, start, w.bitmap_encode(lambda i: i == 0, W)))
        while True:
            msg, _ = first.recv()
            if msg[3] == w.V1_BLOCK_DATA_FIRST:
                break
        self.assertEqual((len(msg), w.u32(msg, 8)), (13, w.NOT_SENT))
        for stream_id, answer in [(9, w.V1_PEERSLIST), (10, w.V1_DENY)]:
            c = Client(src.port, None, None)
            self.addCleanup(c.close)
            c.s.sendall(w.v1_connect(5, stream_id, dict(me, peer_id=bytes(8))))
            msg, _ = c.recv()
            self.assertEqual(msg[3], answer)
            self.assertTrue(c.closed())


if __name__ == "__main__":
    unittest.main(verbosity=2)
