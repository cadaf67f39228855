#!/usr/bin/env bash
# Demo body: makes a short test channel (test pattern and tone, wmv2/wmav2
# ASF), serves it at live pace on a play port with playport-feed, plays it
# with qeb-play (sound to SDL's disk driver) and prints what it saw.
#   tools/qeb-play/demo.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
play="$build/tools/qeb-play/qeb-play"
feed="$build/bin/playport-feed"
for exe in "$play" "$feed"; do
  [ -x "$exe" ] || { echo "demo: $exe is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/qeb-demo.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "demo: making a 10 s test channel"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=44100 -t 10 \
  -c:v wmv2 -b:v 800k -c:a wmav2 -ac 2 -b:a 128k -f asf "$work/channel.asf"

echo "demo: serving it live on the play port with playport-feed"
"$feed" --no-peer-port "$work/channel.asf" >"$work/feed.out" 2>"$work/feed.err" &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n '1s/^PORT \([0-9]\+\)$/\1/p' "$work/feed.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "demo: playport-feed gave no port" >&2; cat "$work/feed.err" >&2; exit 1; }
url="http://127.0.0.1:$port/"

echo "demo: playing $url"
mkdir -p "$work/frames"
SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/sound.raw" \
  "$play" "$url" --frames 3 --out "$work/frames" --seconds 20 2>"$work/play.err" | tee "$work/play.out"

shown=$(sed -n 's/^FRAMES //p' "$work/play.out")
dropped=$(sed -n 's/^DROPPED //p' "$work/play.out")
first=$(sed -n 's/^FIRST_PICTURE_MS //p' "$work/play.out")
pictures=$(ls "$work/frames" | wc -l)
python3 - "$work/sound.raw" "$work/frames/frame-0001.ppm" <<'PY'
import array, math, os, sys
raw = open(sys.argv[1], "rb").read() if os.path.exists(sys.argv[1]) else b""
s = array.array("h", raw[: len(raw) // 2 * 2])
loud = [x for x in s if x]
rms = math.sqrt(sum(x * x for x in loud) / len(loud)) if loud else 0
print("demo: sound %d bytes written, %.1f s with sound, rms %.0f" % (len(raw), len(loud) / 2 / 44100, rms))
if os.path.exists(sys.argv[2]):
    magic, size, depth, pixels = open(sys.argv[2], "rb").read().split(b"\n", 3)
    w, h = (int(v) for v in size.split())
    print("demo: first picture %dx%d, top-left pixel RGB %s" % (w, h, tuple(pixels[:3])))
PY
echo "demo: $shown pictures shown, $pictures written as PPM"
echo "demo: ${dropped:-?} pictures dropped; first picture ${first:-?} ms after opening"
[ "${shown:-0}" -gt 0 ] || { echo "demo: no picture was shown" >&2; cat "$work/play.err" >&2; exit 1; }
