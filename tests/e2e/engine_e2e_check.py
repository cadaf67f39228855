#!/usr/bin/python3
"""Judges one engine node's run against the fake source's log.

Usage: engine_e2e_check.py NODE_OUT SOURCE_LOG MIN_BLOCKS [--launch] [--name NAME]
                           [--stalled-done FRACTION] [--from-source-max N]
                           [--requester]

Every block the node completed (BLOCK lines) must carry the payload digest
the source logged for that block number; the header must be the one the
source announced; at least MIN_BLOCKS blocks; with --launch the node must
have raised its launch request; with --stalled-done, at least that share of
the blocks whose request the source left unanswered (countdown expiry) or
answered "not available" must have been completed by the node all the same
(asked again, here or elsewhere); with --from-source-max, the source served at
most N blocks to connections other than its first (a node that can reach the
source only through another node). With --requester, NODE_OUT is instead the
log of v1_peer_fake.py in requester mode: its fetched blocks and header are
judged the same way, every message it received from the node must match the
message table, and it must have ended with status 0. Prints the figures as
one line.
"""
import json
import sys


def requester_lines(path):
    """The requester fake's log as the node's output lines."""
    lines = []
    with open(path) as f:
        for line in f:
            ev = json.loads(line)
            kind = ev.get("event")
            if ev.get("problems"):
                sys.exit("the requester saw a malformed message: %s" % line.strip())
            if kind == "block" and ev.get("role") == "fetched":
                lines.append("BLOCK %d %d %s" % (ev["block"], ev["size"], ev["sha256"]))
            elif kind == "header":
                lines.append("HEADER %d %s" % (ev["data_len"], ev["data_sha256"]))
            elif kind == "done":
                lines.append("END %d %d" % (ev["status"], ev["status"]))
            elif kind in ("bad", "bad_block", "bad_piece"):
                sys.exit("the requester rejected the node's bytes: %s" % line.strip())
    return lines


def main():
    node_out, source_log, min_blocks = sys.argv[1], sys.argv[2], int(sys.argv[3])
    want_launch = "--launch" in sys.argv
    name = sys.argv[sys.argv.index("--name") + 1] if "--name" in sys.argv else node_out
    served = {}
    header = None
    refused = set()
    conns = {}
    with open(source_log) as f:
        for line in f:
            ev = json.loads(line)
            if ev.get("event") == "block" and ev.get("role", "served") == "served":
                served.setdefault(ev["block"], set()).add(ev["sha256"])
                conns[ev["conn"]] = conns.get(ev["conn"], 0) + 1
            elif ev.get("event") in ("stall", "notsent") and ev.get("why", "unavailable") == "unavailable":
                refused.add(ev["block"])
            elif ev.get("event") == "listen":
                header = ev.get("header_sha256")
            if ev.get("problems"):
                sys.exit("source saw a malformed message: %s" % line.strip())
    blocks, launch, bad, end, stat = {}, None, [], None, None
    requester = "--requester" in sys.argv
    header_seen = False
    if requester:
        node_lines = requester_lines(node_out)
    else:
        with open(node_out) as f:
            node_lines = f.read().splitlines()
    for line in node_lines:
        p = line.split()
        if not p:
            continue
        if p[0] == "BLOCK":
            b, sha = int(p[1]), p[3]
            if b in blocks:
                bad.append("block %d completed twice" % b)
            blocks[b] = sha
            if b not in served:
                bad.append("block %d never served by the source" % b)
            elif sha not in served[b]:
                bad.append("block %d differs from the source's" % b)
        elif p[0] == "HEADER":
            header_seen = True
            if header is not None and p[2] != header:
                bad.append("header differs from the source's")
        elif p[0] == "LAUNCH" and launch is None:
            launch = int(p[1])
        elif p[0] == "END":
            end = (int(p[1]), int(p[2]))
        elif p[0] == "STAT":
            stat = p
    if bad:
        sys.exit("%s: %d faults, first: %s" % (name, len(bad), bad[0]))
    if len(blocks) < min_blocks:
        sys.exit("%s: only %d blocks (need %d)" % (name, len(blocks), min_blocks))
    if want_launch and launch is None:
        sys.exit("%s: no launch request" % name)
    if end is None:
        sys.exit("%s: the node did not end cleanly" % name)
    if requester and (end[0] != 0 or not header_seen):
        sys.exit("%s: the requester ended with status %d, header %s" %
                 (name, end[0], "taken" if header_seen else "missing"))
    extra = ""
    if "--stalled-done" in sys.argv:
        share = float(sys.argv[sys.argv.index("--stalled-done") + 1])
        last = max(blocks)
        # Blocks refused near the end may still be on their way; blocks
        # refused to another node before this one's first block were never
        # in this node's window.
        first = min(blocks)
        judged = [b for b in refused if first <= b < last - 30]
        done = sum(1 for b in judged if b in blocks)
        if not judged or done < share * len(judged):
            sys.exit("%s: %d of %d refused or unanswered blocks completed" % (name, done, len(judged)))
        extra += " refused=%d refused_completed=%d" % (len(judged), done)
    if "--from-source-max" in sys.argv:
        cap = int(sys.argv[sys.argv.index("--from-source-max") + 1])
        others = sum(n for c, n in conns.items() if c != min(conns))
        if others > cap:
            sys.exit("%s: the source served %d blocks to other connections" % (name, others))
        extra += " source_conns=%d" % len(conns)
    if requester:
        print("%s: blocks=%d (digests equal to the source's) header equal, status %d" %
              (name, len(blocks), end[0]) + extra)
        return
    print("%s: blocks=%d launch_ms=%s down_total=%s up_total=%s end=%s" %
          (name, len(blocks), launch, stat[4] if stat else "?", stat[5] if stat else "?", end) + extra)


main()
