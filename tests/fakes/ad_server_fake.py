#!/usr/bin/python3
"""A scripted stand-in for the plug-in's local ad server, for the hub's
start-ad and in-stream ad requests.

Written from the ad server's request table and answer formats alone (the
query variables each path requires, the PRELOAD record and the event ASX
playlist), never from the hub's code.

    ad_server_fake.py [--host 127.0.0.1] [--port 0]

First line on standard output: "PORT <n>". Runs until standard input
reaches end of file, SIGTERM or SIGINT.

Like the real server, a request that lacks a required query variable (or
gives it empty) is closed without any reply; such requests are logged with
the outcome "refused" and the missing names as problems.

Scenario (POST /__fake/scenario, JSON; it also empties the log; every key
optional):

  {"getstartco": ANSWER, "event.asx": ANSWER, "main.asx": ANSWER}

ANSWER is one of
  {"preload": {"fid": 5, "dur": 30, "cmd": 2, "soclick": 1, "seq": 7,
               "omit": ["CMD"]}}      the PRELOAD record, elements left out by name
  {"asx": [ENTRY, ...]}               an event playlist; ENTRY as
      {"fid": 9, "seconds": 90, "cmd": 1, "href": "...", "omit": ["FID"]}
      ("duration": "01:00:00" gives the DURATION text as it is)
  {"body": "..."}                      any body
  {"fault": "close"}                   close without answering
  {"status": 404}                      with any of the above

Log: one JSON object per request: {"path", "query" (decoded, in order),
"raw_query", "outcome", "problems"}. GET /__fake/log returns it.
"""

import argparse
import json
import signal
import socket
import sys
import threading
import urllib.parse

# Required variables per path, in the order the server checks them.
REQUIRED = {
    "/getstartco": ["cid", "af", "at", "session", "dur"],
    "/startco": ["fid", "seq", "rpt", "loc", "affid", "af", "session"],
    "/main.asx": ["port", "key", "stream"],
    "/event.asx": ["dur", "cid", "rpt", "loc", "af", "at", "session"],
    "/co": ["fid", "seq", "rpt", "loc", "affid", "af"],
    "/smil": ["videosrc"],
    "/popad": [],
}

CRLF = "\r\n"


class State:
    def __init__(self, host, port):
        self.lock = threading.Lock()
        self.scenario = {}
        self.log = []
        self.host = host
        self.port = port


def preload_body(state, spec, query):
    omit = set(spec.get("omit", []))
    fid = spec.get("fid", 1)
    seq = spec.get("seq", 0)
    lines = ["<PRELOAD>"]
    if "FID" not in omit:
        lines.append('<FID VALUE="%d"/>' % fid)
    if "DUR" not in omit:
        lines.append("<DUR>%s</DUR>" % spec.get("dur", 30))
    if "CMD" not in omit:
        lines.append("<CMD>%d</CMD>" % spec.get("cmd", 0))
    if "SOCLICK" not in omit:
        lines.append("<SOCLICK>%d</SOCLICK>" % spec.get("soclick", 0))
    if "URL" not in omit:
        lines.append("<URL>http://%s:%d/startco?fid=%d&amp;seq=%d&amp;af=1&amp;session=%s</URL>"
                     % (state.host, state.port, fid, seq, xml_escape(query.get("session", ""))))
    lines.append("</PRELOAD>")
    return CRLF.join(lines)


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def asx_body(state, entries, query):
    lines = ['<ASX VERSION="3.0">']
    for e in entries:
        omit = set(e.get("omit", []))
        fid = e.get("fid", 1)
        lines.append('<ENTRY CLIENTSKIP="NO" SKIPIFREF="NO">')
        if "REF" not in omit:
            href = e.get("href")
            if href is None:
                href = ("http://%s:%d/startco?fid=%d&seq=%d&rpt=%s&loc=%s&af=2&session=%s"
                        % (state.host, state.port, fid, e.get("seq", 0), query.get("rpt", ""),
                           query.get("loc", ""), query.get("session", "")))
            lines.append('<REF HREF="%s"/>' % xml_escape(href))
        if "FID" not in omit:
            lines.append('<FID VALUE="%d"/>' % fid)
        if "DURATION" not in omit:
            text = e.get("duration")
            if text is None:
                s = e.get("seconds", 30)
                text = "00:%02d:%02d" % (s // 60, s % 60)
            lines.append('<DURATION VALUE="%s"/>' % text)
        if "CMD" not in omit:
            lines.append("<CMD>%d</CMD>" % e.get("cmd", 0))
        lines.append('<PARAM NAME="courl" VALUE="%s"/>' % xml_escape(e.get("courl", "")))
        lines.append("</ENTRY>")
    lines.append("</ASX>")
    return CRLF.join(lines)


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    first = lines[0].split(" ")
    if len(first) < 2:
        return None
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip() or 0)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return first[0], first[1], body[:length]


def send(conn, status, body, ctype):
    raw = body.encode("utf-8")
    head = ("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (status, "OK" if status == 200 else "Error", ctype, len(raw)))
    conn.sendall(head.encode("latin-1") + raw)


def serve(state, conn):
    try:
        req = read_request(conn)
        if req is None:
            return
        method, target, body = req
        path, _, raw_query = target.partition("?")
        if path.startswith("/__fake/"):
            control(state, conn, method, path, body)
            return
        pairs = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
        query = dict(pairs)
        entry = {"path": path, "query": pairs, "raw_query": raw_query, "problems": []}
        required = REQUIRED.get(path)
        if required is None:
            entry["problems"].append("unknown path")
        else:
            entry["problems"] += ["missing " + k for k in required if not query.get(k)]
        if entry["problems"]:
            entry["outcome"] = "refused"
            with state.lock:
                state.log.append(entry)
            return  # closed without a reply, as the server does
        with state.lock:
            answer = dict(state.scenario.get(path.lstrip("/"), {}))
        status = answer.get("status", 200)
        if answer.get("fault") == "close":
            entry["outcome"] = "closed"
        else:
            if "body" in answer:
                body = answer["body"]
            elif "asx" in answer:
                body = asx_body(state, answer["asx"], query)
            else:
                body = preload_body(state, answer.get("preload", {}), query)
            ctype = "video/x-ms-asf" if path == "/main.asx" else "text/html"
            entry["outcome"] = "answered"
        with state.lock:
            state.log.append(entry)
        if entry["outcome"] == "answered":
            send(conn, status, body, ctype)
    except OSError:
        pass
    finally:
        conn.close()


def control(state, conn, method, path, body):
    if path == "/__fake/log":
        with state.lock:
            text = "".join(json.dumps(e) + "\n" for e in state.log)
        send(conn, 200, text, "application/json")
    elif path == "/__fake/scenario" and method == "POST":
        scenario = json.loads(body.decode("utf-8") or "{}")
        with state.lock:
            state.scenario = scenario
            state.log = []
        send(conn, 200, "ok", "text/plain")
    else:
        send(conn, 404, "not found", "text/plain")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    if not args.host.startswith("127."):
        sys.exit("loopback addresses only")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(64)
    state = State(args.host, listener.getsockname()[1])

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    print("PORT %d" % state.port, flush=True)

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(state, conn), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
