#!/usr/bin/python3
"""The product on one machine: the fake service (locator and a channel
list holding the test channel), a local swarm (time, NAT-assist and broker
fakes, the source playing a test channel) and qeb-host with the plug-in on
a small page that lists the channels and plays the first one. All of it in
a network namespace of its own.

With a display (and --window) the host's window opens there and the demo
runs until it is closed; otherwise it runs under Xvfb with openbox, saves
a screenshot of the playing page and prints its path. It prints the
seconds from the page's Play to the first picture drawn in the page
(screenshots taken every ~0.2 s) and, once the window is closed, the
pictures the player showed and dropped (late for their time).

Usage: page_demo.py BUILD_DIR [--window] [--seconds 20]
Exit 0 when the page showed pictures; 3 when the road cannot be set up on
this machine: no network namespace, no links in it, or no display server
(the caller may fall back to a smaller demo); 1 when it was set up and did
not play."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "host"))
sys.path.insert(0, os.path.join(TOP, "tests", "app", "plugin"))
import swarm as sw  # noqa: E402
import xsession  # noqa: E402
import plugin_e2e  # noqa: E402
import play_road  # noqa: E402

NO_ROAD = 3

PAGE = xsession.PAGE_HELPERS + """
<title>QEB Player demo</title>
<style>
body { margin: 0; font-family: sans-serif; background: #f4f4f4; }
#list { position: absolute; left: 680px; top: 20px; }
#list li { margin: 4px 0; }
</style>
<embed id="player" type="application/x-qebplayer"
       style="position: absolute; left: 20px; top: 20px; width: 640px; height: 360px">
<div id="list"><b>Channels</b><ul id="channels"></ul></div>
<script>
const channels = CHANNELS;
window.onPlayCallback = function (message, code) { console.log('callback', code); };
window.addEventListener('load', async function () {
  const player = document.getElementById('player');
  const ul = document.getElementById('channels');
  for (const c of channels) {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.textContent = c.name;
    b.onclick = function () { player.Play(c.play); };
    li.appendChild(b);
    ul.appendChild(li);
  }
  await step('play');
  player.Play(channels[0].play);
  report('played', channels[0].play);
});
</script>
"""


def say(text):
    print("demo: " + text, flush=True)


def enter_namespace():
    """Re-runs this script in network and IPC namespaces of its own: as root,
    or mapped to root in a user namespace. None inside them, otherwise the
    exit status of the run inside, or NO_ROAD when they cannot be made."""
    if os.environ.get("QEB_PAGE_DEMO_NS") == "1":
        return None
    unshare = ["unshare", "-n", "-i"] if os.geteuid() == 0 else ["unshare", "-r", "-n", "-i"]
    if subprocess.run(unshare + ["true"], capture_output=True).returncode != 0:
        say("cannot make a network namespace here (%s needs root or user namespaces)"
            % " ".join(unshare))
        return NO_ROAD
    env = dict(os.environ, QEB_PAGE_DEMO_NS="1")
    return subprocess.run(unshare + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                          env=env).returncode


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--window", action="store_true", help="open the window on $DISPLAY")
    ap.add_argument("--seconds", type=float, default=20, help="play this long without --window")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    host_bin = os.path.join(build, "src", "host", "qeb-host")
    if not os.path.exists(host_bin) or not os.path.exists(os.path.join(build, "src", "host", "libQEBPlugin.so")):
        say("qeb-host or libQEBPlugin.so is not built in %s" % build)
        return 1
    rc = enter_namespace()
    if rc is not None:
        return rc
    # What this machine must allow, before anything starts.
    try:
        plugin_e2e.setup_links()
    except xsession.Skip as e:
        say(str(e))
        return NO_ROAD
    if args.window and os.environ.get("DISPLAY"):
        # The user's display: the window opens there.
        display = xsession.Display.__new__(xsession.Display)
        display.env = dict(os.environ)
        display.name = os.environ["DISPLAY"]
        own_display = False
    else:
        try:
            display = xsession.Display()
        except (xsession.Skip, RuntimeError) as e:
            say("no display server here: %s" % e)
            return NO_ROAD
        own_display = True
    work = tempfile.mkdtemp(prefix="qeb-page-demo.")
    # Under a sanitizer build every program's findings go to the work folder.
    watch = sw.sanitizer_watch.Watch(work).install()
    os.makedirs(os.path.join(work, "swarm"))
    s = sw.Swarm(build, os.path.join(work, "swarm"), log=say)
    fake = host = server = None
    try:
        say("starting the time, NAT-assist, probe and broker fakes")
        s.start_services()
        say("making a 90 s test channel (test pattern and tone, wmv2/wmav2 ASF)")
        asf = sw.make_asf(os.path.join(work, "channel.asf"), 90)
        s.start_source(asf, 90)
        # The swarm's stream is channel 1 (FCHID 1 << 12 | 1) of the list.
        fake = plugin_e2e.ServiceFake(work, channels='{"CH": {"FCHID": 4097, "AF": 1, "N": "Test channel", "NUM": 7}}',
                                      dynamic="[[4097, 5, 1]]")
        channels = '[{"name": "Test channel", "play": "%s"}]' % s.url()
        server = xsession.PageServer({"/index.html": PAGE.replace("CHANNELS", channels)})
        os.makedirs(os.path.join(work, "host"))
        settings = play_road.write_host_settings(work, s, server.url("/index.html"), fake.host_port())
        say("starting qeb-host on %s" % server.url("/index.html"))
        host = xsession.Host(display, host_bin, None, {}, workdir=os.path.join(work, "host"),
                             env={"QEB_SETTINGS": settings,
                                  "SDL_AUDIODRIVER": os.environ.get("SDL_AUDIODRIVER", "dummy")})

        display.wait_for("the channel list", lambda: play_road.lists_served(fake) or None, timeout=90)
        time.sleep(1)
        server.release("play")
        server.report("played", 60)
        t_play = time.monotonic()
        say("the page called Play(%s)" % s.url())
        win = display.wait_for("the window", lambda: display.window("QEB Player"))

        def picture():
            shot = display.screenshot()
            pts = [shot.pixel(win[0] + x, win[1] + y) for x in range(120, 580, 40) for y in range(40, 380, 40)]
            return sum(1 for p in pts if max(p) > 40) > len(pts) // 2 or None
        try:
            display.wait_for("the first picture", picture, timeout=120)
            first = time.monotonic() - t_play
            say("Play -> first picture in the page: %.2f s" % first)
            print("PAGE_FIRST_PICTURE_S %.2f" % first, flush=True)
        except AssertionError:
            say("no picture within 120 s")
            return 1
        if own_display:
            time.sleep(args.seconds)
            shot = os.path.join(tempfile.gettempdir(), "qeb-page-demo-%d.png" % os.getpid())
            subprocess.run(["import", "-display", display.name, "-window", "root", shot], check=True)
            say("screenshot of the playing page: %s" % shot)
            # Closed as a user closes it, so the player reports its counts.
            host.close_window(display, 60)
        else:
            say("playing; close the window to end")
            host.proc.wait()
        counts = re.findall(r"pictures shown (\d+), dropped (\d+)", host.log())
        if counts:
            shown, dropped = (int(n) for n in counts[-1])
            say("%d pictures shown, %d dropped" % (shown, dropped))
            print("PAGE_PICTURES_SHOWN %d\nPAGE_PICTURES_DROPPED %d" % (shown, dropped), flush=True)
        return 0
    except AssertionError as e:
        say(str(e))
        return 1
    except (RuntimeError, xsession.Skip) as e:
        say(str(e))
        return 1
    finally:
        if host:
            host.stop()
        if fake:
            fake.close()
        s.close()
        if server:
            server.close()
        if own_display:
            display.close()
        SANITIZER_FAILURES.extend(watch.failures())
        shutil.rmtree(work, ignore_errors=True)


# What the sanitizers found in the demo's programs (and wrong exit statuses).
SANITIZER_FAILURES = []

if __name__ == "__main__":
    code = main()
    for failure in SANITIZER_FAILURES:
        say(failure)
    sys.exit(code or (1 if SANITIZER_FAILURES else 0))
