#!/usr/bin/python3
"""Fake ad tracking: records every GET and deciphers its play report.

Start:
    /usr/bin/python3 tracking_sink.py --key HEX64 --log FILE [--port 0] [--host 127.0.0.1] [--silent]

It binds HOST:PORT (a loopback address; port 0 = any free port), prints
"PORT <n>" (flushed) and runs until standard input reaches end of file or
SIGTERM.

Every GET is answered 200 "ok" and logged as one JSON line:
    {"path": "/track", "ad": "5", "m": "1", "content": "<hex>",
     "plain": "<deciphered text or null>", "kind": "play"|"progress"|null,
     "layout_ok": true|false, "problem": "<why not>"}

With --silent every GET is logged the same way but never answered: the
connection stays open until the sink ends (a tracker that hangs).

What a report must look like (the tracking side's view): "content" is the
lower-case hex of AES-256-CBC ciphertext (zero IV, PKCS#7 padding) under
the tracking key; the text is
    <rpt>/<MM-DD HH:MM> <offset>/<ad>/<affiliate>/0/0/<af>/<first field of rpt>
for a play report, and
    <rpt>/<MM-DD HH:MM> <offset>/<ad>/<affiliate>/1/<percent>/<af>/<first field>
for a progress report, where <offset> is "+" and a number of minutes, or a
negative number, and <ad> equals the query's "ad".
"""
import argparse
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

REPORT = re.compile(
    r"^(?P<rpt>.+)/(?P<date>\d\d-\d\d \d\d:\d\d) (?P<offset>\+\d+|-\d+)/(?P<ad>\d+)/(?P<aff>\d+)/"
    r"(?:(?P<play>0/0)|1/(?P<percent>\d+))/(?P<af>\d+)/(?P<first>[^/]+)$")


def decipher(key, hex_text):
    data = bytes.fromhex(hex_text)
    if not data or len(data) % 16:
        raise ValueError("ciphertext is not whole blocks")
    d = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).decryptor()
    padded = d.update(data) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    return (u.update(padded) + u.finalize()).decode("ascii")


def check(plain, ad):
    m = REPORT.match(plain)
    if not m:
        return None, "text does not have the report layout"
    rpt = m.group("rpt")
    fields = [f for f in rpt.split("/") if f]
    if not fields or fields[0] != m.group("first"):
        return None, "last field is not the header's first field"
    if m.group("ad") != ad:
        return None, "ad in the text differs from the query"
    return ("play" if m.group("play") else "progress"), ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--silent", action="store_true")
    args = ap.parse_args()
    if not args.host.startswith("127."):
        sys.exit("tracking_sink: --host must be a loopback address")
    key = bytes.fromhex(args.key)
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            parts = urlsplit(self.path)
            q = parse_qs(parts.query, keep_blank_values=True)
            entry = {"path": parts.path, "ad": q.get("ad", [""])[0], "m": q.get("m", [""])[0],
                     "content": q.get("content", [""])[0], "plain": None, "kind": None,
                     "layout_ok": False, "problem": ""}
            if entry["content"] != entry["content"].lower():
                entry["problem"] = "hex is not lower-case"
            else:
                try:
                    entry["plain"] = decipher(key, entry["content"])
                    kind, problem = check(entry["plain"], entry["ad"])
                    entry["kind"], entry["problem"] = kind, problem
                    entry["layout_ok"] = kind is not None and entry["m"] == "1"
                except Exception as e:  # noqa: BLE001 - a bad report is logged, not fatal
                    entry["problem"] = "cannot decipher: %s" % e
            with lock, open(args.log, "a") as f:
                f.write(json.dumps(entry) + "\n")
            if args.silent:
                threading.Event().wait()  # holds the connection, answers nothing
            body = b"ok"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    server.shutdown()


if __name__ == "__main__":
    main()
