#!/usr/bin/env bash
# The engine's data path end to end, inside a network namespace of its own
# (it re-runs itself under `unshare -n`): the fake time server, broker and
# stream source, and one or two engine nodes (engine_node). Judged by
# engine_e2e_check.py against the source's log of every block it served.
#   1. one node fetches the stream: every block byte-identical to the
#      source's, the launch request raised, the held ASF packets decode;
#   2. the source takes one connection: a second node gets the stream
#      through the first;
#   3. a scripted hostile peer while the node streams;
#   4. a throttled source that leaves requests unanswered and refuses
#      some: requests expire, are asked again, the stream still completes;
#   5. a new stream header: the node switches to it and asks for the
#      player again, and the blocks after the switch are the new file's.
# Usage: engine_datapath_e2e.sh <engine_node binary>
set -euo pipefail
node=$1
. "$(dirname "$0")/engine_e2e_common.sh"

id=$("$node" --id-of qebp://x/1.1.0.1)
asf=$work/stream.asf
make_asf "$asf" 40

# run <name> <source knobs...>: a broker and a source for one scenario.
start_fakes() {
  local name=$1
  shift
  /usr/bin/python3 "$fakes/broker_fake.py" --key "$key" --log "$work/$name.broker.log" --port 0 --swarm \
    > "$work/$name.broker.out" &
  pids+=($!)
  bport=$(wait_port "$work/$name.broker.out")
  /usr/bin/python3 "$fakes/source_fake.py" --stream-id "$id" --log "$work/$name.source.log" --asf "$asf" \
    --clock-offset "$offset" --broker "127.0.0.1:$bport" --broker-key "$key" "$@" \
    > "$work/$name.source.out" &
  pids+=($!)
  wait_port "$work/$name.source.out" > /dev/null
  url=qebp://127.0.0.1:$bport/1.1.0.1
}
stop_fakes() {
  kill "${pids[-1]}" "${pids[-2]}" 2>/dev/null || true
  pids=("${pids[@]:0:${#pids[@]}-2}")
}
drop_last() { pids=("${pids[@]:0:${#pids[@]}-1}"); }
check() { /usr/bin/python3 "$here/engine_e2e_check.py" "$@"; }

echo "== one node from the source"
start_fakes one
"$node" --url "$url" --seconds 20 --asf "$work/one.asf" > "$work/one.out" 2> "$work/one.err"
stop_fakes
check "$work/one.out" "$work/one.source.log" 100 --launch --name node
ffmpeg -v error -i "$work/one.asf" -f null - 2> "$work/ffmpeg.err" || { cat "$work/ffmpeg.err"; exit 1; }
frames=$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames \
  -of csv=p=0 "$work/one.asf")
echo "ffmpeg decoded $frames video frames of the held blocks"
[ "$frames" -gt 100 ]

echo "== a second node through the first (the source takes one connection)"
start_fakes two --max-conns 1
"$node" --url "$url" --seconds 24 > "$work/first.out" 2> "$work/first.err" &
first=$!
pids+=($first)
sleep 4
"$node" --url "$url" --seconds 18 --asf "$work/second.asf" > "$work/second.out" 2> "$work/second.err"
wait "$first"
drop_last
stop_fakes
check "$work/first.out" "$work/two.source.log" 100 --launch --name first
check "$work/second.out" "$work/two.source.log" 100 --launch --name second --from-source-max 0
grep -q "PEERSLIST" "$work/two.source.log"

echo "== a hostile peer while the node streams from the source"
start_fakes hostile
"$node" --url "$url" --seconds 30 > "$work/target.out" 2> "$work/target.err" &
target=$!
pids+=($target)
tport=$(wait_port "$work/target.out")
for _ in $(seq 100); do grep -q '^HEADER ' "$work/target.out" && break; sleep 0.1; done
tid=$(awk '/^PEERID /{print $2; exit}' "$work/target.out")
/usr/bin/python3 "$here/hostile_peer.py" --port "$tport" --node-id "$tid" --stream-id "$id"
before=$(grep -c '^BLOCK ' "$work/target.out")
wait "$target"
drop_last
stop_fakes
after=$(grep -c '^BLOCK ' "$work/target.out")
echo "blocks completed before the hostile cases ended: $before, at the end: $after"
[ "$after" -ge $((before + 50)) ]
check "$work/target.out" "$work/hostile.source.log" 100 --launch --name target

echo "== throttled source that leaves requests unanswered and refuses some"
start_fakes slow --throttle 90000 --stall rand:0.1:1 --unavailable mod:9:4:1
"$node" --url "$url" --seconds 35 > "$work/slow1.out" 2> "$work/slow1.err" &
slow1=$!
pids+=($slow1)
"$node" --url "$url" --seconds 35 > "$work/slow2.out" 2> "$work/slow2.err"
wait "$slow1"
drop_last
stop_fakes
check "$work/slow1.out" "$work/slow.source.log" 100 --launch --stalled-done 0.8 --name slow1
check "$work/slow2.out" "$work/slow.source.log" 100 --launch --stalled-done 0.8 --name slow2
grep -q '"event": "stall"' "$work/slow.source.log"

echo "== a new stream header mid-stream"
/usr/bin/python3 - "$fakes" "$work/switch.asf" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import asf_blocks
asf_blocks.make_asf(sys.argv[2], 30, size="160x120", freq=880)
PY
start_fakes switch --switch-asf "$work/switch.asf" --switch-at-sec 3
"$node" --url "$url" --seconds 40 > "$work/switch.out" 2> "$work/switch.err"
stop_fakes
check "$work/switch.out" "$work/switch.source.log" 100 --launch --name switch
grep -q '^RELAUNCH ' "$work/switch.out"
grep -q "new resource force restart" "$work/switch.err"
ref=$(/usr/bin/python3 -c 'import json,sys
for l in open(sys.argv[1]):
    e = json.loads(l)
    if e.get("event") == "switch": print(e["ref_block"]); break' "$work/switch.source.log")
after=$(awk -v r="$ref" '$1 == "BLOCK" && $2 >= r' "$work/switch.out" | wc -l)
echo "switched at block $ref; blocks of the new header completed: $after"
[ "$after" -ge 20 ]

# Every node's sanitizer reports (leaks at its exit too).
for f in "$work"/*.err; do san_log "$(basename "$f" .err)" "$f"; done
san_check
echo "all ok"
