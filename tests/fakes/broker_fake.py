#!/usr/bin/python3
"""Fake broker for the streaming-engine tests.

Speaks the broker side of the version 2 conversation over TCP: every message
is protected in mode 1 (whole message enciphered, prefix 'C') with the
broker key (the 32-byte key of tag 'C'; tests give the fake the same value
they put into the node's settings as [keys] tag_C).

Usage:
  broker_fake.py --key HEX64 --log FILE [--host 127.0.0.1] [--port 0]
                 [--peers FILE.json] [--peer ID@IP:PORT[/LINK]] ...
                 [--login ACTIONS] [--getpeers ACTIONS] [--report ACTIONS]
                 [--quit ACTIONS] [--originator ACTIONS] [--other ACTIONS]
                 [--on-accept serve|close|silence]
                 [--swarm] [--swarm-addr seen|announced]
                 [--control FILE] [--front-port P]

  --port 0 picks a free port; the first stdout line is then "PORT <n>" (the
  line is printed for any port, once the socket listens).

  --front-port P (0 = a free port) opens a second TCP listener for the
  reliable-UDP front (rudp_front), printed as "FRONT <n>" after the PORT
  line. Each of its connections starts with the line "PEER <ip> <port>\n"
  (the node's address as the front sees it); then every frame (4-byte
  big-endian length, then the bytes) is one reliable-UDP packet, which must
  hold exactly one whole protected message, and every message the fake
  sends (and every raw:/plain: action) goes out as one frame. Everything
  else is the same as for a node on TCP: the conversation, the knobs, the
  connection index numbering, the log; "from" is the PEER address.

What the node sends and what the fake answers by default:
  BD_START_STREAM (42)   --login       peers
  BD_GET_PEERSLIST (3)   --getpeers    peers
  BD_PEER_INFO (34)      --report      accepted
  QUIT (6)               --quit        accepted
  BD_SET_ORIGINATOR (35) --originator  accepted   (a stream source logging in)
  anything else          --other       close

ACTIONS is a comma-separated list run in order after the request:
  peers             BD_PEERSLIST with the peer list (below)
  accepted          BD_ACCEPTED, 20 bytes
  accepted:V1:V2    BD_ACCEPTED, 28 bytes with two values (originator form)
  deny:CODE         BD_DENY with CODE (e.g. deny:0x10102, deny:0x10109)
  quit              QUIT with the node's stream id and peer id
  close             close the connection at once
  silence           answer nothing (the connection stays open)
  delay:MS          pause before the next action
  raw:HEX           send these message bytes (length field included) in mode 1
  plain:HEX         send these bytes unprotected, as they are
After the actions the fake goes on reading the same connection.

--on-accept: serve (default) reads requests; close closes each connection
as soon as it is accepted; silence accepts and never reads nor answers.

Peer list: the records of --peers (a JSON list) and --peer, each
  {"peer_id": "16 hex digits", "ext_ip": "127.0.0.1", "ext_port": 4000,
   "int_ip": "...", "int_port": ..., "link_type": 32832,
   "relay_ip": "...", "relay_port": 0, "stream_id": N (optional filter)}
then every source that logged in with BD_SET_ORIGINATOR for that stream id
(left out while the control file says "originators": false), then, with --swarm, every node that logged in with BD_START_STREAM for that
stream id, oldest first. A node's record is its peerAddr as announced, with
the external address replaced by the address the fake sees the connection
come from (--swarm-addr announced keeps the announced one). The requester
itself is never in its own list. A QUIT from a registered node removes it.

--control FILE: a JSON object read again at every accepted connection; its
keys override the options of the same name (login, getpeers, report, quit,
originator, other, on_accept, peers, swarm, and "originators"); "script": [ {...}, ... ] gives
overrides per connection in accept order (0 = first connection).

Log (--log), one JSON object per line, every line with "t" (wall ms) and
"event":
  listen   port, transport ("tcp", or "rudp" for the front's listener)
  accept   conn (index), from ("ip:port"), on_accept, transport ("tcp", or
           "rudp" for a node that came through the reliable-UDP front)
  recv     conn, name, type, mode, fields (every field of the message by
           its table name), problems (list of texts: wrong length, non-zero
           reserved bytes, wrong mode or version; empty when sound), hex
  send     conn, name, fields, hex (the message before protection)
  done     conn: all that one received request brings about has happened
           (its answers are sent, or the connection is closed); one for
           every recv, so a client can wait for the fake on a busy machine
  bad      conn, reason (bytes that a receiver would never deliver; over
           the front also a frame that is not exactly one message, a frame
           length of 0 or above 65535, a wrong PEER line)
  register / unregister   stream_id, peer (the peerAddr handed out)
  close    conn, by ("peer" or "broker")
"""

import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_wire as w  # noqa: E402

DEFAULTS = {
    "login": "peers", "getpeers": "peers", "report": "accepted", "quit": "accepted",
    "originator": "accepted", "other": "close", "on_accept": "serve",
}

REQUEST_KNOB = {
    w.BD_START_STREAM: "login", w.BD_GET_PEERSLIST: "getpeers", w.BD_PEER_INFO: "report",
    w.QUIT: "quit", w.BD_SET_ORIGINATOR: "originator",
}


def parse_actions(text):
    acts = []
    for item in [x.strip() for x in str(text).split(",") if x.strip()]:
        name, _, arg = item.partition(":")
        if name in ("peers", "accepted", "quit", "close", "silence"):
            if name == "accepted" and arg:
                v1, _, v2 = arg.partition(":")
                acts.append(("accepted", (w.parse_int(v1), w.parse_int(v2 or "0"))))
            else:
                acts.append((name, None))
        elif name == "deny":
            acts.append(("deny", w.parse_int(arg)))
        elif name == "delay":
            acts.append(("delay", int(arg)))
        elif name in ("raw", "plain"):
            acts.append((name, bytes.fromhex(arg)))
        else:
            raise ValueError("unknown action %r" % item)
    return acts


# A reliable-UDP packet carries at most one message of a 16-bit length.
MAX_FRAME = 65535
PEER_LINE_MAX = 64          # "PEER 255.255.255.255 65535\n" with room
PEER_LINE_TIMEOUT = 5.0     # seconds the front gets to send its PEER line


class TcpLink:
    """A node on a TCP connection: protected messages follow each other in
    the byte stream."""

    transport = "tcp"

    def __init__(self, conn):
        self.conn = conn
        self.deframer = w.Deframer()

    def next_message(self, key):
        """(message, mode); None at the end of the stream. Raises BadStream
        with the offending bytes' start."""
        while True:
            try:
                item = self.deframer.pop(key)
            except w.BadStream as e:
                raise w.BadStream((str(e), bytes(self.deframer.buf[:64]).hex()))
            if item is not None:
                return item
            data = self.conn.recv(65536)
            if not data:
                return None
            self.deframer.feed(data)

    def send_wire(self, wire):
        self.conn.sendall(wire)

    def drain(self):
        while self.conn.recv(65536):
            pass


class FrameLink:
    """A node behind the reliable-UDP front: every frame is one packet and
    must hold exactly one whole message."""

    transport = "rudp"

    def __init__(self, conn, rest=b""):
        self.conn = conn
        self.buf = bytearray(rest)

    def _read(self, n):
        """Exactly n more bytes at the front of the buffer, or None at the
        end of the stream."""
        while len(self.buf) < n:
            data = self.conn.recv(65536)
            if not data:
                return None
            self.buf += data
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def next_message(self, key):
        head = self._read(4)
        if head is None:
            return None
        length = struct.unpack(">I", head)[0]
        if length == 0 or length > MAX_FRAME:
            raise w.BadStream(("frame length %d" % length, head.hex()))
        frame = self._read(length)
        if frame is None:
            return None
        d = w.Deframer()
        d.feed(frame)
        try:
            item = d.pop(key)
        except w.BadStream as e:
            raise w.BadStream((str(e), frame[:64].hex()))
        if item is None:
            raise w.BadStream(("a %d-byte packet holding part of a message" % length,
                               frame[:64].hex()))
        if d.buf:
            raise w.BadStream(("a %d-byte packet with %d bytes after its message"
                               % (length, len(d.buf)), frame[:64].hex()))
        return item

    def send_wire(self, wire):
        if not wire:
            return  # as on TCP: nothing goes out
        if len(wire) > MAX_FRAME:
            raise ValueError("a %d-byte packet cannot go out" % len(wire))
        self.conn.sendall(struct.pack(">I", len(wire)) + wire)

    def drain(self):
        while self.conn.recv(65536):
            pass


def read_peer_line(conn):
    """(ip, port, rest) from the front's first line; raises ValueError."""
    conn.settimeout(PEER_LINE_TIMEOUT)
    buf = b""
    try:
        while b"\n" not in buf:
            if len(buf) > PEER_LINE_MAX:
                raise ValueError("no end of the PEER line in %d bytes" % len(buf))
            data = conn.recv(PEER_LINE_MAX)
            if not data:
                raise ValueError("closed before the PEER line")
            buf += data
    except socket.timeout:
        raise ValueError("no PEER line within %g s" % PEER_LINE_TIMEOUT)
    finally:
        conn.settimeout(None)
    line, _, rest = buf.partition(b"\n")
    parts = line.decode("ascii", "replace").split(" ")
    if len(parts) != 3 or parts[0] != "PEER":
        raise ValueError("bad PEER line %r" % line[:PEER_LINE_MAX])
    try:
        socket.inet_pton(socket.AF_INET, parts[1])
        port = int(parts[2], 10)
    except (OSError, ValueError):
        raise ValueError("bad PEER line %r" % line[:PEER_LINE_MAX])
    if not parts[2].isdigit() or not 0 <= port <= 65535:
        raise ValueError("bad PEER line %r" % line[:PEER_LINE_MAX])
    return parts[1], port, rest


def load_peers(path, specs):
    peers = []
    if path:
        with open(path) as f:
            peers.extend(json.load(f))
    for s in specs or []:
        peers.append(w.parse_peer_spec(s))
    return peers


class Broker:
    def __init__(self, args):
        self.args = args
        self.key = w.parse_hex(args.key, 32, "--key")
        self.log = w.JsonLog(args.log)
        self.clock = w.SyncClock(args.clock_offset)
        self.lock = threading.Lock()
        self.conn_count = 0
        self.originators = {}   # stream id -> list of (peer id hex, record dict)
        self.nodes = {}         # the same for nodes (swarm mode)
        self.base = dict(DEFAULTS)
        for k in DEFAULTS:
            v = getattr(args, k)
            if v is not None:
                self.base[k] = v
        self.base["peers"] = load_peers(args.peers, args.peer)
        self.base["swarm"] = args.swarm
        for k in REQUEST_KNOB.values():
            parse_actions(self.base[k])  # fail early on a typo

    def settings_for(self, index):
        s = dict(self.base)
        if self.args.control:
            try:
                with open(self.args.control) as f:
                    ctl = json.load(f)
            except (OSError, ValueError):
                ctl = {}
            script = ctl.pop("script", None) or []
            s.update(ctl)
            if index < len(script):
                s.update(script[index])
        return s

    # ---- registry
    def register(self, table, stream_id, record):
        with self.lock:
            lst = table.setdefault(stream_id, [])
            lst[:] = [(pid, r) for pid, r in lst if pid != record["peer_id"]]
            lst.append((record["peer_id"], record))
        self.log.write(event="register", stream_id=stream_id, peer=record,
                       kind="originator" if table is self.originators else "node")

    def unregister(self, stream_id, peer_id):
        with self.lock:
            for table in (self.nodes, self.originators):
                lst = table.get(stream_id, [])
                before = len(lst)
                lst[:] = [(pid, r) for pid, r in lst if pid != peer_id]
                if len(lst) != before:
                    self.log.write(event="unregister", stream_id=stream_id, peer_id=peer_id)

    def peer_list(self, settings, stream_id, requester):
        recs = []
        for p in settings.get("peers") or []:
            if isinstance(p, str):
                p = w.parse_peer_spec(p)
            if "stream_id" in p and p["stream_id"] != stream_id:
                continue
            recs.append(p)
        with self.lock:
            if settings.get("originators", True):
                recs += [r for _, r in self.originators.get(stream_id, [])]
            if settings.get("swarm"):
                recs += [r for _, r in self.nodes.get(stream_id, [])]
        return [w.pack_peeraddr(r) for r in recs if r.get("peer_id") != requester]

    # ---- connections
    def serve(self):
        host = w.check_loopback(self.args.host)
        lsock = w.listen_tcp(host, self.args.port)
        w.announce_port(lsock)
        self.log.write(event="listen", port=lsock.getsockname()[1], transport="tcp")
        if self.args.front_port is not None:
            # The front always runs on this machine, so its listener is on
            # loopback whatever --host says.
            fsock = w.listen_tcp("127.0.0.1", self.args.front_port)
            sys.stdout.write("FRONT %d\n" % fsock.getsockname()[1])
            sys.stdout.flush()
            self.log.write(event="listen", port=fsock.getsockname()[1], transport="rudp")
            self.spawn(self.accept_loop, fsock, True)
        self.accept_loop(lsock, False)

    @staticmethod
    def spawn(target, *args):
        # The other threads keep SIGTERM blocked, so it always reaches the
        # main thread (one caught elsewhere would not stop it).
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        threading.Thread(target=target, args=args, daemon=True).start()
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})

    def accept_loop(self, lsock, front):
        while True:
            conn, addr = lsock.accept()
            with self.lock:
                index = self.conn_count
                self.conn_count += 1
            self.spawn(self.run_front_conn if front else self.run_tcp_conn, conn, addr, index)

    def send(self, link, index, msg, mode=w.MODE_WHOLE):
        wire, stamped = w.protect(msg, mode, self.key, self.clock.now())
        name, fields, _ = w.decode_broker(stamped)
        self.log.write(event="send", conn=index, name=name, fields=fields, hex=msg.hex())
        link.send_wire(wire)

    def run_tcp_conn(self, conn, addr, index):
        self.run_conn(conn, TcpLink(conn), addr, index)

    def run_front_conn(self, conn, front_addr, index):
        try:
            ip, port, rest = read_peer_line(conn)
        except (OSError, ValueError) as e:
            self.log.write(event="accept", conn=index, **{"from": "%s:%d" % front_addr},
                           on_accept="serve", transport="rudp")
            self.log.write(event="bad", conn=index, reason=str(e))
            self.log.write(event="close", conn=index, by="broker")
            conn.close()
            return
        self.run_conn(conn, FrameLink(conn, rest), (ip, port), index)

    def run_conn(self, conn, link, addr, index):
        settings = self.settings_for(index)
        on_accept = settings.get("on_accept", "serve")
        self.log.write(event="accept", conn=index, **{"from": "%s:%d" % addr}, on_accept=on_accept,
                       transport=link.transport)
        try:
            if on_accept == "close":
                conn.close()
                self.log.write(event="close", conn=index, by="broker")
                return
            if on_accept == "silence":
                link.drain()
                conn.close()
                self.log.write(event="close", conn=index, by="peer")
                return
            self.read_loop(conn, link, addr, index, settings)
        except OSError as e:
            self.log.write(event="close", conn=index, by="peer", error=str(e))
        except ValueError as e:
            self.log.write(event="close", conn=index, by="broker", error=str(e))
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def read_loop(self, conn, link, addr, index, settings):
        while True:
            try:
                item = link.next_message(self.key)
            except w.BadStream as e:
                reason, start = e.args[0]
                self.log.write(event="bad", conn=index, reason=reason, hex=start)
                conn.close()
                self.log.write(event="close", conn=index, by="broker")
                return
            if item is None:
                self.log.write(event="close", conn=index, by="peer")
                return
            msg, mode = item
            name, fields, problems = w.decode_broker(msg)
            if mode != w.MODE_WHOLE:
                problems.append("protection mode %d, expected 1" % mode)
            self.log.write(event="recv", conn=index, name=name, type=msg[2], mode=mode,
                           fields=fields, problems=problems, hex=msg.hex())
            keep = False
            try:
                keep = self.answer(link, addr, index, settings, msg, fields)
            finally:
                if not keep:
                    conn.close()
                self.log.write(event="done", conn=index)
            if not keep:
                self.log.write(event="close", conn=index, by="broker")
                return

    def answer(self, link, addr, index, settings, msg, fields):
        t = msg[2]
        stream_id = fields.get("stream_id") or 0
        peer_id = fields.get("peer_id")
        if t == w.BD_SET_ORIGINATOR and len(msg) >= 48:
            self.register(self.originators, stream_id, self.record_of(msg, addr, settings))
        elif t == w.BD_START_STREAM and len(msg) >= 48 and settings.get("swarm"):
            self.register(self.nodes, stream_id, self.record_of(msg, addr, settings))
        elif t == w.QUIT and peer_id:
            self.unregister(stream_id, peer_id)
        knob = REQUEST_KNOB.get(t, "other")
        for act, arg in parse_actions(settings.get(knob, DEFAULTS[knob])):
            if act == "peers":
                self.send(link, index, w.bd_peerslist(stream_id, self.peer_list(settings, stream_id, peer_id)))
            elif act == "accepted":
                self.send(link, index, w.bd_accepted(stream_id, arg))
            elif act == "deny":
                self.send(link, index, w.bd_deny(stream_id, arg))
            elif act == "quit":
                self.send(link, index, w.bd_quit(stream_id, bytes.fromhex(peer_id or "00" * 8)))
            elif act == "close":
                return False
            elif act == "delay":
                time.sleep(arg / 1000.0)
            elif act == "raw":
                self.send(link, index, arg)
            elif act == "plain":
                self.log.write(event="send", conn=index, name="plain", hex=arg.hex())
                link.send_wire(arg)
        return True

    def record_of(self, msg, addr, settings):
        """The peerAddr that the fake hands out for a login."""
        rec = w.unpack_peeraddr(bytes(msg[12:20]) + bytes(msg[20:34]) + bytes(6))
        # The login carries 12 peer id, 20 external address, 24 announced port,
        # 26 internal address, 30 listening port, 32 link type: the same order
        # as a peerAddr from its byte 0, without the relay part.
        if (settings.get("swarm_addr") or self.args.swarm_addr) == "seen":
            rec["ext_ip"] = addr[0]
        return rec


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--key", required=True, help="broker key, 64 hex digits")
    ap.add_argument("--log", required=True)
    ap.add_argument("--peers", help="JSON file with a list of peer records")
    ap.add_argument("--peer", action="append", help="ID@IP:PORT[/LINK], repeatable")
    for k in ("login", "getpeers", "report", "quit", "originator", "other"):
        ap.add_argument("--" + k, default=None, help="actions (default %s)" % DEFAULTS[k])
    ap.add_argument("--on-accept", dest="on_accept", choices=("serve", "close", "silence"), default=None)
    ap.add_argument("--swarm", action="store_true")
    ap.add_argument("--swarm-addr", dest="swarm_addr", choices=("seen", "announced"), default="seen")
    ap.add_argument("--control")
    ap.add_argument("--front-port", dest="front_port", type=int, default=None,
                    help="listener for the reliable-UDP front (0 = a free port)")
    ap.add_argument("--clock-offset", dest="clock_offset", type=int, default=0,
                    help="ms added to the wall clock for the stamp in bytes 6-7")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    try:
        Broker(args).serve()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
