#!/usr/bin/env bash
# The plain (version 1) peer exchange end to end, inside a network namespace
# of its own (it re-runs itself under `unshare -n`): the fake time server and
# broker, the version-1 peer fake (v1_peer_fake.py) as source and as
# requester, the version-2 source fake, and engine nodes (engine_node).
# Judged by engine_e2e_check.py against the sources' logs of every block
# they served.
#   1. the broker hands out the version-1 fake as source (its link type
#      lacks the version-2 bit): the node fetches the stream from it, every
#      block byte-identical to the source's; a version-1 requester then
#      connects to the node and fetches the stream from it, again every
#      block and the header equal to the source's;
#   2. a mixed swarm: a version-2 source that takes one connection, two
#      nodes (the second gets the stream through the first over version 2)
#      and a version-1 requester that can reach only the second node; it
#      gets the source's blocks through the nodes.
# Usage: engine_v1_e2e.sh <engine_node binary>
set -euo pipefail
node=$1
. "$(dirname "$0")/engine_e2e_common.sh"
check() { /usr/bin/python3 "$here/engine_e2e_check.py" "$@"; }

id=$("$node" --id-of qebp://x/1.1.0.1)
asf=$work/stream.asf
make_asf "$asf" 40

# fetch <name> <node out>: a version-1 requester taking 250 blocks from the
# node once it has raised its launch request (more than its window holds,
# so it keeps following the node's maps as new blocks arrive).
fetch() {
  wait_line "$2" LAUNCH > /dev/null
  local port
  port=$(wait_line "$2" PORT)
  /usr/bin/python3 "$fakes/v1_peer_fake.py" --fetch "127.0.0.1:$port" --stream-id "$id" \
    --clock-offset "$offset" --peer-id 5a5a0100000000f1 --blocks 250 --duration 15 \
    --log "$work/$1.log" || echo "requester $1 ended with status $?"
}

echo "== a node fetches from a version-1 source and serves a version-1 requester"
/usr/bin/python3 "$fakes/v1_peer_fake.py" --serve --port 0 --stream-id "$id" --asf "$asf" \
  --clock-offset "$offset" --log "$work/v1src.log" > "$work/v1src.out" &
pids+=($!)
sport=$(wait_line "$work/v1src.out" PORT)
/usr/bin/python3 "$fakes/broker_fake.py" --key "$key" --log "$work/one.broker.log" --port 0 \
  --peer "5a5a010000000011@127.0.0.1:$sport/0x10" > "$work/one.broker.out" &
pids+=($!)
bport=$(wait_line "$work/one.broker.out" PORT)
"$node" --url "qebp://127.0.0.1:$bport/1.1.0.1" --seconds 20 > "$work/one.out" 2> "$work/one.err" &
one=$!
pids+=($one)
fetch req1 "$work/one.out"
wait "$one"
kill "${pids[@]:1}" 2>/dev/null || true
pids=("${pids[0]}")
check "$work/one.out" "$work/v1src.log" 100 --launch --name node
check "$work/req1.log" "$work/v1src.log" 250 --requester --name v1-requester
grep -q '"name": "GET_STREAM_HEADER"' "$work/v1src.log"
if grep -q '"event": "bad' "$work/v1src.log"; then grep '"event": "bad' "$work/v1src.log"; exit 1; fi

echo "== mixed swarm: version-2 source, two nodes, a version-1 requester behind them"
/usr/bin/python3 "$fakes/broker_fake.py" --key "$key" --log "$work/mix.broker.log" --port 0 --swarm \
  > "$work/mix.broker.out" &
pids+=($!)
bport=$(wait_line "$work/mix.broker.out" PORT)
/usr/bin/python3 "$fakes/source_fake.py" --stream-id "$id" --log "$work/mix.source.log" --asf "$asf" \
  --clock-offset "$offset" --broker "127.0.0.1:$bport" --broker-key "$key" --max-conns 1 \
  > "$work/mix.source.out" &
pids+=($!)
wait_line "$work/mix.source.out" PORT > /dev/null
url=qebp://127.0.0.1:$bport/1.1.0.1
"$node" --url "$url" --seconds 24 > "$work/first.out" 2> "$work/first.err" &
first=$!
pids+=($first)
sleep 4
"$node" --url "$url" --seconds 20 > "$work/second.out" 2> "$work/second.err" &
second=$!
pids+=($second)
fetch req2 "$work/second.out"
wait "$second"
wait "$first"
check "$work/first.out" "$work/mix.source.log" 100 --launch --name first
check "$work/second.out" "$work/mix.source.log" 100 --launch --name second --from-source-max 0
check "$work/req2.log" "$work/mix.source.log" 250 --requester --name v1-requester
grep -q "PEERSLIST" "$work/mix.source.log"

# Every node's sanitizer reports (leaks at its exit too).
for f in "$work"/*.err; do san_log "$(basename "$f" .err)" "$f"; done
san_check
echo "all ok"
