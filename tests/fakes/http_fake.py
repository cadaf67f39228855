#!/usr/bin/python3
"""Scripted HTTP/HTTPS server for tests.

Start:
    /usr/bin/python3 http_fake.py [--config FILE] [--log FILE] [--tls]
                                  [--cert-dir DIR] [--host 127.0.0.1] [--port 0]

It binds HOST:PORT (default 127.0.0.1, port 0 = any free port) and prints,
each on its own line and flushed, before it accepts anything:
    CERT <path of the PEM certificate>      (only with --tls)
    PORT <n>
It runs until standard input reaches end of file (the test closed its pipe
or died), or until SIGTERM/SIGINT. Only Debian's Python 3 modules are used;
with --tls a self-signed certificate for "localhost" and 127.0.0.1 is made
with the `openssl` command into --cert-dir (a temporary folder by default).

Config (JSON object, all keys optional):
    {
      "routes": [ROUTE, ...],        matched in order, first match answers
      "default": ANSWER,             for requests no route matches
                                     (default: 404 with body "not found")
      "accept_fault": "close" | "silent"
                                     per connection, before reading anything:
                                     close at once, or accept and never read
                                     nor answer
    }
ROUTE is an ANSWER plus:
      "path":   "/x"        exact match of the path without the query
      "prefix": "/x"        or a prefix match (one of path/prefix; neither
                            matches every path)
      "method": "POST"      optional; any method when absent
      "no_continue": true   ignore "Expect: 100-continue" (the client has
                            to send the body after its own time-out)
      "answers": [ANSWER, ...]
                            optional: answered in turn, one per request, the
                            last one repeats (e.g. fail once, then succeed)
ANSWER (JSON object):
      "status": 200                 status code (reason text is generic)
      "headers": {"K": "v"}         extra answer headers
      "body": "text"                body as text (sent as UTF-8), or
      "body_hex": "00ff"            body as hex, or
      "body_file": "/path"          body read from a file, or
      "body_size": 1048576          a body of this many bytes (digits
                                    "0123456789" repeated): oversized answers
      "gzip": true                  gzip the body, add Content-Encoding: gzip
      "ranges": true                honour "Range: bytes=A-B" / "bytes=A-" with
                                    206 and Content-Range (416 when the range
                                    starts past the end)
      "chunked": true               send with Transfer-Encoding: chunked
      "no_length": true             no Content-Length; the body ends at close
      "delay_ms": 0                 wait before answering
      "fault": "close"              read the request, close without answering
             | "silent"             read the request, never answer (the
                                    connection stays open until the client
                                    closes it or the fake stops)
             | "dribble"            answer slowly: "dribble_bytes" (1) every
                                    "dribble_ms" (100) milliseconds
             | "truncate"           announce the full length, send half, close
Every answer carries "Connection: close"; one request per connection.

Request log (--log FILE): one JSON object per line, appended and flushed
when a request has been handled (answered, or the connection ended):
    {"seq": 1, "method": "POST", "path": "/a?b=1", "version": "HTTP/1.1",
     "headers": [["Host", "127.0.0.1:1234"], ...],   (order and case kept)
     "body_hex": "...",            the raw request body (chunked bodies
                                   are decoded)
     "arrival": 123.456,           time.monotonic() when the request line
                                   arrived (CLOCK_MONOTONIC seconds, the
                                   same clock as C++ std::chrono::steady_clock)
     "answer_start": 123.7,       when the fake began to send the answer
                                   (null when it sent none)
     "finish": 123.789,            when the answer was fully sent or the
                                   connection ended
     "outcome": "answered" | "closed" | "silent" | "client-gone" | "error",
     "tls": false}
Connections refused before a request (accept_fault, a TLS handshake the
client aborted) are logged with "method": "" and "outcome" naming why
("accept-close", "accept-silent", "tls-handshake-failed").

Control (not logged): "GET /__fake/log" answers the log as JSON lines;
"POST /__fake/config" with a JSON config body replaces the config.
"""

import argparse
import atexit
import gzip
import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

REASONS = {200: "OK", 204: "No Content", 206: "Partial Content", 301: "Moved Permanently",
           302: "Found", 304: "Not Modified", 400: "Bad Request", 403: "Forbidden", 416: "Range Not Satisfiable",
           404: "Not Found", 500: "Internal Server Error", 503: "Service Unavailable"}


class Fake:
    def __init__(self, config, log_path, tls_context):
        self.lock = threading.Lock()
        self.config = config
        self.log_path = log_path
        self.log_lines = []
        self.seq = 0
        self.counters = {}
        self.tls = tls_context
        self.stopping = threading.Event()

    # ---------------------------------------------------------------- log
    def log(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            line = json.dumps(entry)
            self.log_lines.append(line)
            if self.log_path:
                with open(self.log_path, "a") as f:
                    f.write(line + "\n")
                    f.flush()

    # ------------------------------------------------------------- routes
    def pick(self, method, path):
        bare = path.split("?", 1)[0]
        with self.lock:
            routes = self.config.get("routes", [])
            for i, r in enumerate(routes):
                if "method" in r and r["method"].upper() != method.upper():
                    continue
                if "path" in r and r["path"] != bare:
                    continue
                if "prefix" in r and not bare.startswith(r["prefix"]):
                    continue
                answers = r.get("answers")
                if answers:
                    n = self.counters.get(i, 0)
                    self.counters[i] = n + 1
                    return answers[min(n, len(answers) - 1)]
                return r
            return self.config.get("default", {"status": 404, "body": "not found"})

    def pick_route_quietly(self, method, path):
        """The route a request will use, without advancing its answers."""
        bare = path.split("?", 1)[0]
        with self.lock:
            for r in self.config.get("routes", []):
                if "method" in r and r["method"].upper() != method.upper():
                    continue
                if "path" in r and r["path"] != bare:
                    continue
                if "prefix" in r and not bare.startswith(r["prefix"]):
                    continue
                return r
        return {}

    # --------------------------------------------------------- connection
    def serve(self, conn):
        entry = {"method": "", "path": "", "version": "", "headers": [], "body_hex": "",
                 "arrival": None, "answer_start": None, "finish": None, "outcome": "error", "tls": self.tls is not None}
        try:
            fault = self.config.get("accept_fault")
            if fault == "close":
                entry["arrival"] = time.monotonic()
                entry["outcome"] = "accept-close"
                return
            if fault == "silent":
                entry["arrival"] = time.monotonic()
                entry["outcome"] = "accept-silent"
                self.wait_for_close(conn)
                return
            if self.tls is not None:
                try:
                    conn = self.tls.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    entry["arrival"] = time.monotonic()
                    entry["outcome"] = "tls-handshake-failed"
                    return
            reader = Reader(conn)
            line = reader.line()
            if line is None:
                entry["outcome"] = "client-gone"
                return
            entry["arrival"] = time.monotonic()
            parts = line.decode("latin-1").split()
            if len(parts) != 3:
                entry["outcome"] = "error"
                return
            entry["method"], entry["path"], entry["version"] = parts
            headers = []
            while True:
                h = reader.line()
                if h is None:
                    entry["outcome"] = "client-gone"
                    return
                if h == b"":
                    break
                k, _, v = h.decode("latin-1").partition(":")
                headers.append([k.strip(), v.strip()])
            entry["headers"] = headers
            hmap = {k.lower(): v for k, v in headers}
            route = self.pick_route_quietly(entry["method"], entry["path"])
            if hmap.get("expect", "").lower() == "100-continue" and not route.get("no_continue"):
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = b""
            if hmap.get("transfer-encoding", "").lower() == "chunked":
                while True:
                    size_line = reader.line()
                    if size_line is None:
                        break
                    size = int(size_line.split(b";")[0] or b"0", 16)
                    if size == 0:
                        while reader.line() not in (None, b""):
                            pass
                        break
                    body += reader.exact(size) or b""
                    reader.line()
            elif "content-length" in hmap:
                body = reader.exact(int(hmap["content-length"])) or b""
            entry["body_hex"] = body.hex()

            if entry["path"].startswith("/__fake/"):
                entry = None  # control requests are not logged
                self.control(conn, parts[0], parts[1], body)
                return
            answer = self.pick(entry["method"], entry["path"])
            entry["outcome"] = self.answer(conn, answer, entry)
        except (OSError, ValueError) as e:
            if entry is not None:
                entry["outcome"] = "error"
                entry["error"] = str(e)
        finally:
            if entry is not None:
                entry["finish"] = time.monotonic()
                self.log(entry)
            try:
                conn.close()
            except OSError:
                pass

    def wait_for_close(self, conn):
        conn.setblocking(False)
        while not self.stopping.is_set():
            r, _, _ = select.select([conn], [], [], 0.05)
            if r:
                try:
                    if not conn.recv(65536):
                        return
                except (BlockingIOError, ssl.SSLWantReadError):
                    continue
                except OSError:
                    return

    def answer(self, conn, a, entry):
        if a.get("delay_ms"):
            if self.stopping.wait(a["delay_ms"] / 1000.0):
                return "error"
        fault = a.get("fault")
        if fault == "close":
            return "closed"
        if fault == "silent":
            self.wait_for_close(conn)
            return "silent"
        status = int(a.get("status", 200))
        range_header = None
        if a.get("ranges"):
            for k, v in entry.get("headers", []):
                if k.lower() == "range":
                    range_header = v.strip()
        if "body_hex" in a:
            body = bytes.fromhex(a["body_hex"])
        elif "body_file" in a:
            with open(a["body_file"], "rb") as f:
                body = f.read()
        elif "body_size" in a:
            n = int(a["body_size"])
            body = (b"0123456789" * (n // 10 + 1))[:n]
        else:
            body = a.get("body", "").encode("utf-8")
        extra = dict(a.get("headers", {}))
        if range_header is not None and range_header.startswith("bytes="):
            first, _, last = range_header[6:].partition("-")
            total = len(body)
            start = int(first)
            end = min(int(last), total - 1) if last else total - 1
            if start >= total or end < start:
                status, body = 416, b""
                extra["Content-Range"] = "bytes */%d" % total
            else:
                status, body = 206, body[start:end + 1]
                extra["Content-Range"] = "bytes %d-%d/%d" % (start, end, total)
        head = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
        if a.get("gzip"):
            body = gzip.compress(body)
            head.append("Content-Encoding: gzip")
        chunked = bool(a.get("chunked"))
        if chunked:
            head.append("Transfer-Encoding: chunked")
        elif not a.get("no_length"):
            head.append("Content-Length: %d" % len(body))
        head.append("Connection: close")
        for k, v in extra.items():
            head.append("%s: %s" % (k, v))
        data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
        if chunked:
            step = 1000
            for i in range(0, len(body), step):
                piece = body[i:i + step]
                data += b"%x\r\n" % len(piece) + piece + b"\r\n"
            data += b"0\r\n\r\n"
        else:
            data += body
        entry["answer_start"] = time.monotonic()
        if fault == "truncate":
            conn.sendall(data[:len(data) - max(1, len(body) // 2)])
            return "closed"
        if fault == "dribble":
            step = int(a.get("dribble_bytes", 1))
            pause = int(a.get("dribble_ms", 100)) / 1000.0
            for i in range(0, len(data), step):
                conn.sendall(data[i:i + step])
                if self.stopping.wait(pause):
                    return "error"
            return "answered"
        conn.sendall(data)
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        return "answered"

    def control(self, conn, method, path, body):
        if path == "/__fake/log":
            with self.lock:
                out = ("\n".join(self.log_lines) + ("\n" if self.log_lines else "")).encode()
            status = 200
        elif path == "/__fake/config" and method == "POST":
            with self.lock:
                self.config = json.loads(body.decode("utf-8"))
                self.counters = {}
            out, status = b"ok\n", 200
        else:
            out, status = b"unknown control path\n", 404
        conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                     % (status, len(out)) + out)


class Reader:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b""

    def fill(self):
        data = self.conn.recv(65536)
        if not data:
            return False
        self.buf += data
        return True

    def line(self):
        while b"\r\n" not in self.buf:
            if len(self.buf) > 65536 or not self.fill():
                return None
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def exact(self, n):
        while len(self.buf) < n:
            if not self.fill():
                return None
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def make_certificate(folder):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--config")
    ap.add_argument("--log")
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--cert-dir")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()

    config = {}
    if args.config:
        with open(args.config) as f:
            config = json.load(f)

    context = None
    if args.tls:
        folder = args.cert_dir
        if not folder:
            # Its own folder goes when the fake ends (its input closed).
            folder = tempfile.mkdtemp(prefix="http_fake_")
            atexit.register(shutil.rmtree, folder, True)
        cert, key = make_certificate(folder)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
        print("CERT " + cert, flush=True)

    fake = Fake(config, args.log, context)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, args.port))
    srv.listen(64)
    print("PORT %d" % srv.getsockname()[1], flush=True)

    def stop(*_):
        fake.stopping.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            pass
        fake.stopping.set()

    threading.Thread(target=watch_stdin, daemon=True).start()

    srv.settimeout(0.05)
    while not fake.stopping.is_set():
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        conn.settimeout(None)
        threading.Thread(target=fake.serve, args=(conn,), daemon=True).start()
    srv.close()


if __name__ == "__main__":
    main()
