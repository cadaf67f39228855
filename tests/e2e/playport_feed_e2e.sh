#!/usr/bin/env bash
# End to end on the play port, inside a network namespace of its own:
#   ffmpeg -re ... | playport-feed -   captured with curl and judged by
#   asf_capture_check.py; ffprobe and VLC read the port.
# Usage: playport_feed_e2e.sh <playport-feed binary>
set -euo pipefail
feed=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common/sanitizer_watch.sh"
work=$(mktemp -d)
chmod 755 "$work"
san_watch "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# The feed starts the time client; its servers stay on this computer.
printf '[network]\ntime_servers = 127.0.0.1\n' > "$work/settings.ini"
export QEB_SETTINGS=$work/settings.ini

wait_port() {  # file with the feed's output
  for _ in $(seq 100); do
    if grep -q '^PORT ' "$1" 2>/dev/null; then awk '/^PORT /{print $2; exit}' "$1"; return; fi
    sleep 0.05
  done
  echo "no PORT line" >&2; exit 1
}

for codecs in "wmv2 wmav2" "msmpeg4v3 wmav2"; do
  set -- $codecs
  echo "== live pipe, $1/$2"
  src=$work/src.asf
  # Same source twice: once to a file for the judge, once live through the pipe.
  ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 6 \
    -c:v "$1" -c:a "$2" -f asf "$src"
  # What went into the pipe is kept for the judge.
  # The subshell's status is the feed's own (it ends with its input).
  ( ffmpeg -v error -re -i "$src" -c copy -f asf pipe:1 | tee "$work/live.asf" |
      "$feed" --no-peer-port - > "$work/feed.out" 2> "$work/feed-$1.err"; exit "${PIPESTATUS[2]}" ) &
  pids+=($!)
  san_log "playport-feed (live $1)" "$work/feed-$1.err"
  port=$(wait_port "$work/feed.out")
  curl -s --max-time 30 "http://127.0.0.1:$port/" -o "$work/cap.asf" || true
  rc=0
  wait "${pids[-1]}" || rc=$?
  san_exit "playport-feed (live $1)" "$rc"
  /usr/bin/python3 "$here/asf_capture_check.py" "$work/live.asf" "$work/cap.asf" 50
done

echo "== ffprobe reads the port"
"$feed" --no-peer-port "$src" > "$work/feed2.out" 2> "$work/feed2.err" &
pids+=($!)
san_log "playport-feed (ffprobe)" "$work/feed2.err"
port=$(wait_port "$work/feed2.out")
probe=$(timeout 30 ffprobe -v error -show_entries stream=codec_name -read_intervals "%+2" \
  -show_entries packet=stream_index -of csv=p=0 "http://127.0.0.1:$port/")
echo "$probe" | grep -q msmpeg4v3
echo "$probe" | grep -q wmav2
packets=$(echo "$probe" | grep -cE '^[01]$' || true)
echo "ffprobe read $packets packets"
[ "$packets" -gt 10 ]
# SIGTERM ends the feed with status 0, after its leak check.
kill "${pids[-1]}" 2>/dev/null || true
rc=0
wait "${pids[-1]}" || rc=$?
san_exit "playport-feed (ffprobe)" "$rc"

echo "== VLC plays from the port"
"$feed" --no-peer-port "$src" > "$work/feed3.out" 2> "$work/feed3.err" &
pids+=($!)
san_log "playport-feed (VLC)" "$work/feed3.err"
port=$(wait_port "$work/feed3.out")
# VLC refuses to run as root: as root it runs as nobody.
vlc=(cvlc)
[ "$(id -u)" -eq 0 ] && vlc=(runuser -u nobody -- cvlc)
timeout 30 "${vlc[@]}" -I dummy --vout=dummy --aout=dummy --play-and-exit --run-time=3 \
  "http://127.0.0.1:$port/" vlc://quit -vv > "$work/vlc.log" 2>&1 || true
grep -q "codec (msmpeg4v3) started\|codec (msmpeg4) started\|codec (msmpeg4v3)" "$work/vlc.log" || grep -q "codec (.*) started" "$work/vlc.log"
grep -q "codec (wmav2) started" "$work/vlc.log"
grep -qi "buffering done" "$work/vlc.log"
echo "VLC decoded and played"
kill "${pids[-1]}" 2>/dev/null || true
rc=0
wait "${pids[-1]}" || rc=$?
san_exit "playport-feed (VLC)" "$rc"
san_check
echo "all ok"
