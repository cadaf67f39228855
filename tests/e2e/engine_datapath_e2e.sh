#!/usr/bin/env bash
# The engine's data path end to end, inside a network namespace of its own
# (it re-runs itself under `unshare -n`): the fake time server, broker and
# stream source, and one or two engine nodes (engine_node). Judged by
# engine_e2e_check.py against the source's log of every block it served.
#   1. one node fetches the stream: every block byte-identical to the
#      source's, the launch request raised, the held ASF packets decode;
#   2. the source takes one connection: a second node gets the stream
#      through the first;
#   3. a throttled source that leaves requests unanswered and refuses
#      some: requests expire, are asked again, the stream still completes.
# Usage: engine_datapath_e2e.sh <engine_node binary>
set -euo pipefail
node=$1
here=$(cd "$(dirname "$0")" && pwd)
fakes=$here/../fakes
if [ "${QEB_IN_NETNS:-}" != 1 ]; then
  exec env QEB_IN_NETNS=1 unshare -n "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

key=$(printf 'c%.0s' $(seq 64))
offset=987654321
# Time and NAT servers stay inside the namespace.
printf '[network]\ntime_servers = 127.0.0.1\nnat_servers = 127.0.0.1\n[keys]\ntag_C = %s\n' "$key" \
  > "$work/settings.ini"
export QEB_SETTINGS=$work/settings.ini
echo "{\"offset\": $offset, \"mode\": \"ok\"}" > "$work/time.json"
python3 "$fakes/time_server.py" --listen 127.0.0.1:3950 --control "$work/time.json" \
  --log "$work/time.log" --ready "$work/time.ready" &
pids+=($!)

wait_port() {
  for _ in $(seq 200); do
    if grep -q '^PORT ' "$1" 2>/dev/null; then awk '/^PORT /{print $2; exit}' "$1"; return; fi
    sleep 0.05
  done
  echo "no PORT line in $1" >&2
  exit 1
}

id=$("$node" --id-of qebp://x/1.1.0.1)
python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import asf_blocks' "$fakes"
asf=$work/stream.asf
python3 - "$fakes" "$asf" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import asf_blocks
asf_blocks.make_asf(sys.argv[2], 40)
PY

# run <name> <source knobs...>: a broker and a source for one scenario.
start_fakes() {
  local name=$1
  shift
  python3 "$fakes/broker_fake.py" --key "$key" --log "$work/$name.broker.log" --port 0 --swarm \
    > "$work/$name.broker.out" &
  pids+=($!)
  bport=$(wait_port "$work/$name.broker.out")
  python3 "$fakes/source_fake.py" --stream-id "$id" --log "$work/$name.source.log" --asf "$asf" \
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
unset 'pids[-1]'
stop_fakes
check "$work/first.out" "$work/two.source.log" 100 --launch --name first
check "$work/second.out" "$work/two.source.log" 100 --launch --name second --from-source-max 0
grep -q "PEERSLIST" "$work/two.source.log"

echo "== throttled source that leaves requests unanswered and refuses some"
start_fakes slow --throttle 90000 --stall rand:0.1:1 --unavailable mod:9:4:1
"$node" --url "$url" --seconds 35 > "$work/slow1.out" 2> "$work/slow1.err" &
slow1=$!
pids+=($slow1)
"$node" --url "$url" --seconds 35 > "$work/slow2.out" 2> "$work/slow2.err"
wait "$slow1"
unset 'pids[-1]'
stop_fakes
check "$work/slow1.out" "$work/slow.source.log" 100 --launch --stalled-done 0.8 --name slow1
check "$work/slow2.out" "$work/slow.source.log" 100 --launch --stalled-done 0.8 --name slow2
grep -q '"event": "stall"' "$work/slow.source.log"

for f in "$work"/*.err; do
  if grep -q "ERROR: AddressSanitizer\|runtime error" "$f"; then cat "$f"; exit 1; fi
done
echo "all ok"
