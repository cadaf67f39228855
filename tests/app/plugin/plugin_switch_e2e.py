#!/usr/bin/env python3
"""Play while a channel plays: the page plays channel A (the swarm's test
pattern), then channel B (one blue colour and a higher tone, a second
source on the same broker). B's pictures replace A's in the element, B's
sound comes out unmuted (SDL's disk audio driver: the written samples are
not silent), and A's run ended first: the broker saw the plug-in leave A's
stream before it joined B's, and the host's log shows A's engine stopped.

Same road as plugin_play_e2e (fake service, local swarm, own namespaces).

usage: plugin_switch_e2e.py BUILD_DIR"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
from xsession import near  # noqa: E402

STREAM_A = 4353                       # 1.1.0.1: channel 1, number 7
STREAM_B = (4 << 12) + (1 << 8) + 1  # 4.1.0.1: channel 4, number 10
BLUE = (0x20, 0x60, 0xE0)
CHANNELS = play_road.CHANNELS + ', {"CH": {"FCHID": %d, "AF": 1, "N": "Blue", "NUM": 10}}' % STREAM_B
DYNAMIC = "[[4353, 5, 1], [8193, 5, 1], [12289, 5, 1], [%d, 5, 1]]" % STREAM_B

PAGE = play_road.page_with_player("""
  await step('a');
  e.Play('qeb://7');
  report('a', 1);
  await step('b');
  e.Play('qeb://10');
  report('b', [e.Mute, e.Volume]);
""")

STOPPED = "StopBuffering - Threads exited. Buffering stopped."


def test(build, display, work, check):
    server = play_road.xsession.PageServer({"/page.html": PAGE})
    road = play_road.Road(build, work, display, channels=CHANNELS, dynamic=DYNAMIC)
    audio = os.path.join(work, "audio.raw")
    try:
        road.prepare(server.url("/page.html"))
        blue = play_road.make_colour_asf(os.path.join(work, "blue.asf"), 60, "0x2060e0", 880)
        play_road.start_extra_source(road, blue, 60, STREAM_B)
        host = road.start_host(server.url("/page.html"), env={"SDL_AUDIODRIVER": "disk",
                                                                "SDL_DISKAUDIOFILE": audio})
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]

        def pattern():
            return play_road.picture_in(display.screenshot(), wx, wy)

        def blue_picture():
            shot = display.screenshot()
            inside = [shot.pixel(wx + x, wy + y) for x in range(100, 540, 40) for y in range(20, 340, 40)]
            bars = [shot.pixel(wx + x, wy + 180) for x in (10, 70, 570, 630)]
            return (all(near(p, BLUE, 40) for p in inside) and all(near(b, (0, 0, 0)) for b in bars)) or None

        server.release("a")
        server.report("a", 60)
        check(bool(display.wait_for("channel A's pictures", pattern, timeout=180)), "channel A plays")
        check(not blue_picture(), "A's pictures are not B's")
        stops = host.log().count(STOPPED)
        server.release("b")
        mute, volume = server.report("b", 60)
        check(bool(display.wait_for("channel B's pictures", blue_picture, timeout=180)),
              "Play of B while A plays: B's pictures fill the element")
        display.save(os.path.join(work, "channel_b.png"))
        check(host.log().count(STOPPED) > stops, "A's engine stopped before B's pictures came")
        left = [e for e in play_road.broker_events(road, "unregister") if e.get("stream_id") == STREAM_A]
        joined = [e for e in play_road.broker_events(road, "register")
                  if e.get("stream_id") == STREAM_B and e.get("kind") == "node"]
        check(bool(left) and bool(joined) and left[0]["t"] <= joined[0]["t"],
              "the broker saw the plug-in leave A's stream before it joined B's (%d, %d)" % (len(left), len(joined)))

        # The sound of B: what the player writes from now on is not silence.
        check(not mute and volume > 0, "the page reads B unmuted (Mute %r, Volume %r)" % (mute, volume))
        size = os.path.getsize(audio)
        time.sleep(3)
        with open(audio, "rb") as f:
            f.seek(size)
            written = f.read()
        # Signed 16-bit samples, as the player asks for.
        samples = [int.from_bytes(written[i:i + 2], "little", signed=True) for i in range(0, len(written) - 1, 2)]
        loud = sum(1 for v in samples if abs(v) > 100)
        print("audio: %d samples written in 3 s after B's pictures, %d not silent" % (len(samples), loud), flush=True)
        check(len(samples) > 0 and loud > len(samples) // 4, "B's sound is not muted")
        check(bool(blue_picture()), "B's pictures go on")
    finally:
        road.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-switch-e2e-", test))
