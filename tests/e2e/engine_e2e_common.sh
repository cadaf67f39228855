# Shared set-up of the engine's end-to-end scripts; sourced right after the
# script has read its arguments. Re-runs the calling script in a network
# namespace of its own, makes a work folder removed at exit, points the
# settings at servers inside the namespace and starts the fake time server.
# Gives: $here, $fakes, $work, $key, $offset, the pids array (processes
# killed at exit), wait_line, wait_port, make_asf, and the sanitizer watch
# on $work (tests/common/sanitizer_watch.sh: san_log, san_exit, san_check).
here=$(cd "$(dirname "$0")" && pwd)
fakes=$here/../fakes
if [ "${QEB_IN_NETNS:-}" != 1 ]; then
  exec env QEB_IN_NETNS=1 unshare -n "$0" "$@"
fi
ip link set lo up
. "$here/../common/sanitizer_watch.sh"
work=$(mktemp -d)
san_watch "$work"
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
/usr/bin/python3 "$fakes/time_server.py" --listen 127.0.0.1:3950 --control "$work/time.json" \
  --log "$work/time.log" --ready "$work/time.ready" &
pids+=($!)

# wait_line <file> <word>: the second field of the first line starting with <word>.
wait_line() {
  for _ in $(seq 600); do
    if grep -q "^$2 " "$1" 2>/dev/null; then awk -v w="$2" '$1 == w {print $2; exit}' "$1"; return; fi
    sleep 0.05
  done
  echo "no $2 line in $1" >&2
  exit 1
}
wait_port() { wait_line "$1" PORT; }

# make_asf <file> <seconds>: an ffmpeg-made test channel.
make_asf() {
  /usr/bin/python3 - "$fakes" "$1" "$2" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import asf_blocks
asf_blocks.make_asf(sys.argv[2], int(sys.argv[3]))
PY
}
