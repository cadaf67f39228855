#!/usr/bin/env python3
"""What a page does to a playing channel besides Play and Stop, judged by
the sound the player writes (SDL's disk audio driver), by pixels and by
what the page reads back: qeb-host with libQEBPlugin.so, the fake service
and a local swarm, as in plugin_play_e2e.

- Volume and Mute reach the sound: the test tone's level follows the
  volume (25 is half of the first 50, 100 twice), Mute silences it and
  reads back as Volume 0; 101 and -1 change nothing.
- Dohide = 1 takes the pictures off the element and silences the sound;
  Dohide = 0 brings both back, the sound at the slider's volume.
- The channel going off the air while it plays (the service's next
  dynamic list): the player stops, its pictures go.

usage: plugin_paths_e2e.py BUILD_DIR"""
import array
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import plugin_e2e  # noqa: E402
import xsession  # noqa: E402

PAGE = play_road.page_with_player("""
  function levels() { return [e.Volume, e.Mute ? 1 : 0]; }
  await step('play');
  e.Play('qeb://7');
  report('played', levels());
  await step('vol25');
  e.Volume = 25;
  report('vol25', levels());
  await step('mute');
  e.Mute = 1;
  report('mute', levels());
  await step('vol100');
  e.Volume = 100;
  report('vol100', levels());
  await step('bad');
  e.Volume = 101;
  e.Volume = -1;
  report('bad', levels());
  await step('hide');
  e.Dohide = 1;
  report('hide', levels());
  await step('unhide');
  e.Dohide = 0;
  report('unhide', levels());
""")

# The swarm's channel (FCHID 4353) with STATUS 0 in the dynamic list: not
# allowed to play here any more.
OFF_AIR_DYNAMIC = "[[4353, 5, 0], [8193, 5, 1], [12289, 5, 1]]"


def peak(path, seconds=0.3):
    """The largest sample (absolute, signed 16-bit) of the last `seconds`
    of sound written, or None before there is that much."""
    try:
        size = os.path.getsize(path)
    except OSError:
        return None
    # 44.1 kHz; mono or stereo, 16 bits: 0.3 s is at most this many bytes.
    want = int(44100 * 2 * 2 * seconds) & ~3
    if size < want:
        return None
    with open(path, "rb") as f:
        f.seek((size - want) & ~3)
        samples = array.array("h", f.read(want))
    return max(abs(s) for s in samples) if samples else None


def test(build, display, work, check):
    server = xsession.PageServer({"/page.html": PAGE})
    road = play_road.Road(build, work, display)
    sound = os.path.join(work, "sound.raw")
    try:
        road.prepare(server.url("/page.html"))
        road.start_host(server.url("/page.html"), env={"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": sound})
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]

        def picture():
            return play_road.picture_in(display.screenshot(), wx, wy)

        server.release("play")
        check(server.report("played", 60) == [50, 0], "the page reads Volume 50, Mute 0 at first")
        check(bool(display.wait_for("pictures in the element", picture, timeout=120)),
              "the channel's pictures show")
        full = display.wait_for("the test tone", lambda: (lambda p: p and p > 500 and p)(peak(sound)),
                                timeout=60)
        print("tone peak at volume 50: %d" % full, flush=True)

        def level(what, ratio, timeout=15):
            """Waits until the tone's peak is `ratio` of the first one
            (within 15 %, or silence for 0); returns whether it came."""
            def close():
                p = peak(sound)
                if p is None:
                    return None
                if ratio == 0:
                    return p <= 1 or None
                return abs(p - full * ratio) <= 0.15 * full * ratio or None
            try:
                return bool(display.wait_for(what, close, timeout=timeout))
            except AssertionError:
                print("%s: peak now %s (first %d)" % (what, peak(sound), full), flush=True)
                return False

        def quiet():
            """No more sound: the output closed (the file stops growing) or
            it plays silence."""
            def still():
                before = os.path.getsize(sound)
                time.sleep(0.5)
                return os.path.getsize(sound) == before or peak(sound) == 0 or None
            try:
                return bool(display.wait_for("no more sound", still, timeout=15))
            except AssertionError:
                return False

        steps = [("vol25", [25, 0], 0.5, "Volume 25 halves the sound"),
                 ("mute", [0, 1], 0, "Mute silences the sound and reads back as Volume 0"),
                 ("vol100", [100, 0], 2.0, "Volume 100 after Mute: the sound at twice the first level"),
                 ("bad", [100, 0], 2.0, "Volume 101 and -1 change nothing")]
        for name, reads, ratio, what in steps:
            server.release(name)
            got = server.report(name, 30)
            check(got == reads, "%s: the page reads %r (got %r)" % (what, reads, got))
            check(level(name, ratio), what)

        server.release("hide")
        server.report("hide", 30)
        check(level("hidden", 0), "Dohide = 1 silences the sound")
        try:
            gone = display.wait_for("no pictures in the element", lambda: not picture() or None, timeout=15)
        except AssertionError:
            gone = False
        check(bool(gone), "Dohide = 1 takes the pictures off the element")
        server.release("unhide")
        check(server.report("unhide", 30) == [100, 0], "Dohide = 0: the volume is still 100")
        check(bool(display.wait_for("pictures again", picture, timeout=30)), "Dohide = 0 shows the pictures again")
        check(level("unhidden", 2.0), "Dohide = 0 brings the sound back at the slider's volume")

        # The service takes the channel off the air; the next dynamic list
        # (every 60 s) tells the channel manager, whose change reaches the
        # view's re-check.
        closed = road.host.log().count("Player closed")
        body = plugin_e2e.scenario(int(road.fake.ports["HTTP"]), play_road.CHANNELS, OFF_AIR_DYNAMIC,
                                   '[{"ip": "127.0.0.1", "port": %d, "id": 1}]' % road.swarm.broker_port)
        road.fake.set_scenario(body)
        served = len(road.fake.requests("dynamic"))
        display.wait_for("the next dynamic list", lambda: len(road.fake.requests("dynamic")) > served or None,
                         timeout=90)
        check(bool(display.wait_for("the player closed", lambda: road.host.log().count("Player closed") > closed
                                    or None, timeout=30)),
              "off the air while playing: the player is closed")
        try:
            stopped = display.wait_for("no pictures", lambda: not picture() or None, timeout=15)
        except AssertionError:
            stopped = False
        check(bool(stopped), "off the air while playing: the pictures go")
        check(quiet(), "off the air while playing: the sound stops")
        answers = [json.dumps(e.get("answer", {})) for e in road.fake.requests("dynamic")[served:]]
        print("dynamic answers after the change: %s" % answers[:2], flush=True)
    finally:
        road.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-paths-e2e-", test))
