#!/usr/bin/env bash
# qeb-node against the fake broker, the fake time server and the NAT-assist
# fake, inside the network namespace CTest made for it (loopback only).
# Each case: the broker's answer to the login -> the exact lines qeb-node
# prints. Then checks what the broker logged of the node's login.
#   qeb_node_smoke.sh QEB_NODE NAT_ASSIST_SERVER
set -u
node=$1
nat=$2
fakes=$(cd "$(dirname "$0")/../../fakes" && pwd)
. "$(dirname "$0")/../../common/sanitizer_watch.sh"
work=$(mktemp -d)
san_watch "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true
key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
# Time servers on 127.0.0.2 (port 3950), NAT-assist on 127.0.0.1 (3951/3952).
cat > "$work/settings.ini" <<INI
[keys]
tag_C = $key
[network]
time_servers = 127.0.0.2
nat_servers = 127.0.0.1
[paths]
user_folder = $work/user
shared_folder = $work/shared
INI
echo '{"offset": 0, "mode": "ok"}' > "$work/time.json"
/usr/bin/python3 "$fakes/time_server.py" --listen 127.0.0.2:3950 --control "$work/time.json" \
  --log "$work/time.log" --ready "$work/time.ready" &
pids+=($!)
"$nat" 127.0.0.1 3951 3952 > "$work/nat.out" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/time.ready" ] && grep -q ready "$work/nat.out" && break
  sleep 0.1
done

# name | broker login answer | URL path | extra qeb-node arguments | expected status lines
cases=(
  "deny ends the run with the broker's code|deny:0x10109|/1.1.0.1|--extra 0a0B|STATUS CONNECTING 0;STATUS STOP 65801"
  "the broker tells the node to quit|quit|/1.1.0.1||STATUS CONNECTING 0;STATUS STOP -31"
  "a URL without stream ids ends at once|peers||--seconds 60|STATUS CONNECTING 0;STATUS STOP 0"
  "a non-numeric path runs no loop either|peers|/abc|--seconds 60|STATUS CONNECTING 0;STATUS STOP 0"
  "a held login runs until the time is up; the stop posts nothing|silence|/1.1.0.1|--seconds 3|STATUS CONNECTING 0"
)
i=0
for c in "${cases[@]}"; do
  IFS='|' read -r name answer path args expected <<<"$c"
  failed_before=$fail
  fail=0
  i=$((i + 1))
  log="$work/broker$i.log"
  /usr/bin/python3 "$fakes/broker_fake.py" --key "$key" --log "$log" --port 0 \
    --login "$answer" > "$work/broker$i.out" &
  bpid=$!
  pids+=($bpid)
  for _ in $(seq 100); do grep -q '^PORT' "$work/broker$i.out" 2>/dev/null && break; sleep 0.1; done
  port=$(awk '/^PORT/{print $2; exit}' "$work/broker$i.out")
  # shellcheck disable=SC2086
  QEB_SETTINGS="$work/settings.ini" timeout 120 "$node" "qebp://127.0.0.1:$port$path" \
    --peer-id 0a0b010405060708 $args > "$work/node$i.out" 2> "$work/node$i.err"
  rc=$?
  san_log "qeb-node ($name)" "$work/node$i.err"
  kill "$bpid" 2>/dev/null
  [ "$rc" -eq 0 ] || bad "$name: exit $rc"
  got=$(grep -v '^PEERPORT\|^PLAYPORT' "$work/node$i.out" | paste -sd';')
  [ "$got" = "$expected" ] || bad "$name: got '$got', expected '$expected'"
  head -2 "$work/node$i.out" | grep -q '^PEERPORT [1-9][0-9]*$' || bad "$name: no PEERPORT line first"
  sed -n 2p "$work/node$i.out" | grep -q '^PLAYPORT [1-9][0-9]*$' || bad "$name: no PLAYPORT line second"
  if [ $fail -ne 0 ]; then
    echo "--- $name: stdout"; cat "$work/node$i.out"
    echo "--- stderr"; grep -v 'Buffer is lower' "$work/node$i.err" | tail -30
  fi
  [ $failed_before -eq 0 ] || fail=1
done

# The first case's login as the broker saw it: our peer id, the front end's
# affiliate and client type, the extra bytes from --extra.
/usr/bin/python3 - "$work/broker1.log" <<'PY' || fail=1
import json, sys
logins = [json.loads(l) for l in open(sys.argv[1])]
logins = [e for e in logins if e.get("event") == "recv" and e.get("name") == "BD_START_STREAM"]
if not logins:
    sys.exit("FAIL: no login reached the broker")
f = logins[0]["fields"]
want = {"peer_id": "0a0b010405060708", "affiliate": 1200, "client_type": 210,
        "extra_len": 2, "proto_version": 50102}
for k, v in want.items():
    if f.get(k) != v:
        sys.exit("FAIL: login %s = %r, expected %r" % (k, f.get(k), v))
if not str(f.get("extra", "")).lower().startswith("0a0b"):
    sys.exit("FAIL: login extra %r" % f.get("extra"))
if logins[0]["problems"]:
    sys.exit("FAIL: login problems %r" % logins[0]["problems"])
PY

# A usage error is refused before anything starts.
"$node" >/dev/null 2>&1; [ $? -eq 2 ] || bad "no URL: exit status not 2"
"$node" qebp://127.0.0.1:1/1.1.0.1 --peer-id 12 >/dev/null 2>&1
[ $? -eq 2 ] || bad "short peer id: exit status not 2"

# Every qeb-node run above, leaks at its exit included.
san_check || fail=1

[ $fail -eq 0 ] && echo "qeb-node smoke: all cases passed"
exit $fail
