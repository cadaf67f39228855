#!/usr/bin/env bash
# The play port served to our own player at live pace, inside a network
# namespace of its own: playport-feed serves a test channel, qeb-play plays
# it as the front end does (paced by the refresh timer, sound to SDL's disk
# driver). Fails when more than a few pictures are dropped, when the player
# ever holds a picture far longer than one interval (the first one used to
# stand still for seconds), or when too few pictures are shown.
# Usage: playport_player_paced.sh <playport-feed> <qeb-play> [RUNS]
set -euo pipefail
feed=$1
play=$2
runs=${3:-2}
. "$(dirname "$0")/../common/sanitizer_watch.sh"
work=$(mktemp -d)
san_watch "$work"
feed_pid=
cleanup() {
  if [ -n "$feed_pid" ]; then kill "$feed_pid" 2>/dev/null || true; wait "$feed_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
printf '[network]\ntime_servers = 127.0.0.1\n' > "$work/settings.ini"
export QEB_SETTINGS=$work/settings.ini

max_dropped=10      # of about 200 pictures
max_hold_ms=1000    # the player asks for at most 199 ms between pictures; the fault held the first for seconds
min_shown=150       # 8 s at 25 pictures a second, less what starts late

ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=44100 -t 8 \
  -c:v wmv2 -b:v 800k -c:a wmav2 -ac 2 -b:a 128k -f asf "$work/channel.asf"

status=0
for run in $(seq "$runs"); do
  "$feed" --no-peer-port "$work/channel.asf" > "$work/feed.out" 2> "$work/feed.err" &
  feed_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n '1s/^PORT \([0-9]\+\)$/\1/p' "$work/feed.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "no PORT line" >&2; cat "$work/feed.err" >&2; exit 1; }
  play_rc=0
  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/sound.raw" \
    "$play" "http://127.0.0.1:$port/" --seconds 12 > "$work/play.out" 2> "$work/play$run.err" || play_rc=$?
  san_log "qeb-play (run $run)" "$work/play$run.err"
  san_exit "qeb-play (run $run)" "$play_rc"
  # playport-feed ends on SIGTERM with status 0 (its leak check runs).
  kill "$feed_pid" 2>/dev/null || true
  feed_rc=0
  wait "$feed_pid" 2>/dev/null || feed_rc=$?
  feed_pid=
  mv "$work/feed.err" "$work/feed$run.err"
  san_log "playport-feed (run $run)" "$work/feed$run.err"
  san_exit "playport-feed (run $run)" "$feed_rc"
  shown=$(sed -n 's/^FRAMES //p' "$work/play.out")
  dropped=$(sed -n 's/^DROPPED //p' "$work/play.out")
  hold=$(sed -n 's/^MAX_DELAY_MS //p' "$work/play.out")
  first=$(sed -n 's/^FIRST_PICTURE_MS //p' "$work/play.out")
  echo "run $run: shown ${shown:-?} dropped ${dropped:-?} longest hold ${hold:-?} ms first picture ${first:-?} ms"
  if [ -z "$shown" ] || [ "$shown" -lt "$min_shown" ]; then echo "FAIL: too few pictures shown"; status=1; fi
  if [ -z "$dropped" ] || [ "$dropped" -gt "$max_dropped" ]; then echo "FAIL: more than $max_dropped dropped"; status=1; fi
  if [ -z "$hold" ] || [ "$hold" -gt "$max_hold_ms" ]; then echo "FAIL: a picture was held $hold ms"; status=1; fi
  if [ -z "$first" ] || [ "$first" -lt 0 ]; then echo "FAIL: no picture"; status=1; fi
done
san_check || status=1
exit $status
