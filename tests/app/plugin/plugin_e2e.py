#!/usr/bin/env python3
"""libQEBPlugin.so in qeb-host under Xvfb + openbox: the script interface
as the page sees it, the single-player guard between two embeds and two
host processes, the passive notice (checked by pixel), full screen and
Esc, and the page's SignIn: a wrong password makes no callback, the right
one exactly one "onPlayCallback" with code 8 and a tag that openssl
deciphers under the key set as [keys] tag_N.

Runs in its own network and IPC namespaces (the stream bridge starts in
the play instance and must reach nothing beyond loopback; the guard's
shared memory is private to the run); a veth pair gives the peer id its
Ethernet-type interface.

usage: plugin_e2e.py QEB_HOST"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "host"))
import xsession  # noqa: E402
from xsession import near  # noqa: E402

BLACK = (0, 0, 0)
CYAN = (0, 255, 255)

PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
<embed id="e1" type="application/x-qebplayer" AffiliateID="77" ControlBar="hide"
       style="position: absolute; left: 0; top: 0; width: 640px; height: 360px">
<embed id="e2" type="application/x-qebplayer"
       style="position: absolute; left: 0; top: 400px; width: 640px; height: 200px">
<script>
const USER = 'viewer@example.com', PASSWORD = 'p&ss+w%rd <1>';
window.callbacks = [];
window.onPlayCallback = function (m, c) { callbacks.push([m, c]); };
function state(e) {
  return {play: typeof e.Play, stop: typeof e.Stop, lower: [typeof e.play, typeof e.mute, typeof e.Fullscreen],
          build: e.BuildVersion, mute: e.Mute, volume: e.Volume, width: e.Width, height: e.Height,
          dohide: e.Dohide, affiliate: e.AffiliateID, full: e.FullScreen, status: e.ShowStatus};
}
window.addEventListener('load', async function () {
  const e1 = document.getElementById('e1'), e2 = document.getElementById('e2');
  const r = {first: state(e1), passive: state(e2)};
  e1.BuildVersion = '9'; r.buildAfterWrite = e1.BuildVersion;
  e1.Width = 640; r.afterWidth = [e1.Width, e1.Height];
  e1.Volume = 50; r.v50 = [e1.Volume, e1.Mute];
  e1.Volume = 101; e1.Volume = -1; r.vBad = e1.Volume;
  e1.Mute = 3; r.muted = [e1.Mute, e1.Volume];
  e1.Mute = false; r.unmuteNo = e1.Volume;
  e1.AffiliateID = 70000; r.affiliate = e1.AffiliateID;
  e2.Width = 640; e2.Volume = 40; e2.AffiliateID = 5; r.passiveAfter = state(e2);
  e1.SignIn('someone@example.com', 'wrong');
  e1.SignIn(USER, PASSWORD + 'x');
  e1.Play('qeb://1');
  e1.Stop();
  await frames(5);
  r.callbacks = callbacks.length;
  e1.SignIn(USER, PASSWORD);
  // The callback comes asynchronously; wait for it, then a while longer
  // for a second one that must not come.
  for (let n = 0; !callbacks.length && n < 3000; ++n) await frames(1);
  await frames(30);
  r.signedIn = callbacks;
  report('state', r);
  await step('full');
  e1.FullScreen = 1;
  report('full', e1.FullScreen);
  await step('full-check');
  for (let n = 0; e1.FullScreen && n < 600; ++n) await frames(2);
  report('after-esc', e1.FullScreen);
  await step('later');
  report('later', [e1.Width = 500, e1.Width]);
});
</script>
"""

SECOND = xsession.PAGE_HELPERS + """
<embed id="e1" type="application/x-qebplayer" style="position: absolute; left: 0; top: 0; width: 320px; height: 200px">
<script>
window.addEventListener('load', function () {
  const e1 = document.getElementById('e1');
  e1.Width = 300;
  report(location.hash.slice(1) || 'second', [e1.Mute, e1.Width]);
});
</script>
"""


# The fake service's locator and channel list for the hub's start-up.
def scenario(port, channels, dynamic, peers="[]"):
    return """{"users": %s, "locator": {"locale": {"country": "DE"}, "services": [
      {"name": "Channel Service", "primary": [{"server": "127.0.0.1", "port": %d, "url": "a:/list/all;b:/list/live"}]},
      {"name": "Stream Channel", "primary": [{"server": "127.0.0.9", "port": 81, "url": "/s/"}]}]},
    "static": {"answers": [{"list": {"type": "full", "version": "2010-01-01 00:00:00", "items": [
      %s]}}]},
    "dynamic": {"records": %s}, "peers": {"list": %s}}""" % (json.dumps(USERS), port, channels, dynamic, peers)


# The sign-in server's one account (the page signs in with these).
ACCOUNT = {"name": "viewer@example.com", "password": "p&ss+w%rd <1>", "USERID": "7F3", "T": "tk&9"}
USERS = {"accounts": {ACCOUNT["name"]: {"password": ACCOUNT["password"], "USERID": ACCOUNT["USERID"],
                                         "ALIAS": "Viewer", "TOKEN": "tok", "T": ACCOUNT["T"]}}}
# The page tag's key (key 'N'), set apart from the built-in one so the tag
# is shown to follow the setting.
TAG_KEY = "00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f"


def decipher_tag(hex_text):
    """The callback's hex text deciphered by openssl (AES-256-CBC, zero IV)."""
    r = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", TAG_KEY, "-iv", "0" * 32],
                       input=bytes.fromhex(hex_text), capture_output=True)
    return r.stdout.decode("latin-1") if r.returncode == 0 else None


class ServiceFake:
    def __init__(self, work, channels='{"CH": {"FCHID": 73728, "AF": 1, "N": "One", "NUM": 1}}',
                 dynamic="[[73728, 5, 1]]", peers="[]"):
        os.makedirs(os.path.join(work, "fake"))
        self.dir = os.path.join(work, "fake")
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            f.write("{}")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "..", "..", "fakes", "service_fake.py"),
             "--scenario", path, "--log", os.path.join(self.dir, "log.jsonl"), "--host", "127.0.0.1",
             "--cert-dir", self.dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = {}
        while "CERT" not in self.ports:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the service fake did not start")
            key, _, value = line.strip().partition(" ")
            self.ports[key] = value
        self.set_scenario(scenario(int(self.ports["HTTP"]), channels, dynamic, peers))

    def set_scenario(self, body):
        """Replaces the fake's scenario: a dict, or its JSON text."""
        if not isinstance(body, str):
            body = json.dumps(body)
        urllib.request.urlopen(urllib.request.Request(
            "http://127.0.0.1:%s/__fake/scenario" % self.ports["CONTROL"], data=body.encode(),
            method="POST"), timeout=10).read()

    def host_port(self):
        return "127.0.0.1:%s" % self.ports["HTTP"]

    def https_port(self):
        return "127.0.0.1:%s" % self.ports["HTTPS"]

    def requests(self, route):
        with open(os.path.join(self.dir, "log.jsonl")) as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [e for e in entries if e.get("route") == route]

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def full_screen_and_back(display, server, check, left_step, left_key, while_full=None):
    """The page's step "full" sets FullScreen = 1 and reports it as "full";
    step left_step reports FullScreen as left_key. Checks that the
    full-screen window fills the 1280x1024 monitor, runs while_full() in
    full screen, then leaves it with Esc."""
    server.release("full")
    check(server.report("full") == 1, "FullScreen = 1 reads 1")

    def full_geometry():
        g = display.window("QEB Player full screen")
        return g if g and g[2:] == (1280, 1024) and g[:2] == (0, 0) else None
    check(bool(display.wait_for("full-screen window", full_geometry)), "full screen fills the monitor")
    if while_full:
        while_full()
    display.run("xdotool", "search", "--name", "QEB Player full screen", "windowactivate", "--sync")
    display.run("xdotool", "key", "Escape")
    server.release(left_step)
    check(server.report(left_key, 60) == 0, "Esc leaves full screen (FullScreen reads 0)")
    check("IsUnMapped" in display.run("xwininfo", "-name", "QEB Player full screen").stdout,
          "the full-screen window is gone from the screen")


def enter_namespace():
    """Runs this script again in network and IPC namespaces of its own, with
    the local swarm's host name and /etc/hosts (the engine in the page host
    learns its internal address from its host name); returns its exit
    status, or None inside."""
    if os.environ.get("QEB_PLUGIN_E2E_NS") == "1":
        return None
    sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "swarm"))
    import swarm  # noqa: E402
    env = dict(os.environ, QEB_PLUGIN_E2E_NS="1")
    cmd, hosts = swarm.namespace_command([sys.executable] + sys.argv, ["-i"])
    try:
        r = subprocess.run(cmd, env=env)
    finally:
        if os.path.exists(hosts):
            os.unlink(hosts)  # the namespace never started
    return r.returncode


def setup_links():
    """Loopback, and a veth pair: the peer id is made from an Ethernet
    hardware address, which the namespace otherwise lacks. Inside our own
    namespace this fails only when the kernel has no veth driver (or, in a
    user namespace, when the veth module is not loaded yet: only root may
    load it); that is a broken test machine, not a reason to skip."""
    cmds = [["ip", "link", "set", "lo", "up"],
            ["ip", "link", "add", "qebveth0", "type", "veth", "peer", "name", "qebveth1"],
            ["ip", "link", "set", "qebveth0", "up"], ["ip", "link", "set", "qebveth1", "up"]]
    for c in cmds:
        r = subprocess.run(c, capture_output=True, text=True)
        if r.returncode != 0:
            hint = (" (is the veth kernel module available? `modprobe veth` as root loads it)"
                    if "veth" in c else "")
            raise RuntimeError("cannot set up links: %s: %s%s"
                               % (" ".join(c), r.stderr.strip(), hint))


def main():
    rc = enter_namespace()
    if rc is not None:
        return rc
    host_program = sys.argv[1]
    try:
        setup_links()
        display = xsession.Display()
    except xsession.Skip as e:
        print("skip:", e)
        return 77
    work = tempfile.mkdtemp(prefix="qeb-plugin-e2e-")
    watch = xsession.sanitizer_watch.Watch(work).install()

    def sub(name):
        path = os.path.join(work, name)
        os.makedirs(path)
        return path
    pages = {"/page.html": PAGE, "/second.html": SECOND}
    server = xsession.PageServer(pages)
    fake = ServiceFake(work)
    nowhere = "127.0.0.1:1"
    settings = {
        "service": {"locator_host": fake.host_port(), "channel_host": nowhere, "user_host": fake.https_port(),
                    "subscribe_host": nowhere, "peer_host": nowhere, "time_host": nowhere,
                    "stun_host": nowhere, "upgrade_host": nowhere, "message_host": nowhere,
                    "pages_host": nowhere, "adtrack_host": "127.0.0.7", "stream_host": "127.0.0.8",
                    "guide_host": nowhere},
        "host": {"start_page": server.url("/page.html")},
        # No defcfg.xml: the locator is the fake's ([service] locator_host).
        "paths": {"resource_folder": sub("resources"), "shared_folder": os.path.join(work, "shared"),
                  "user_folder": os.path.join(work, "user")},
        # Nothing beyond loopback exists here; point the clients at nothing.
        "network": {"time_servers": "127.0.0.1", "nat_servers": "127.0.0.1"},
        "tls": {"ca_file": fake.ports["CERT"]},
        "keys": {"tag_N": TAG_KEY},
    }
    env = {"SDL_AUDIODRIVER": "dummy"}
    check = xsession.Checks()

    hosts = []
    try:
        first = xsession.Host(display, host_program, None, settings, env=env,
                              workdir=sub("h1"))
        hosts.append(first)
        r = server.report("state", 90)
        f, p = r["first"], r["passive"]
        check(f["play"] == "function" and f["stop"] == "function", "methods by their names")
        check(f["lower"] == ["undefined"] * 3, "wrong case gets nothing: %r" % f["lower"])
        check(f["build"] == "1.1.7.115" and p["build"] == "1.1.7.115", "BuildVersion in both views")
        check(r["buildAfterWrite"] == "1.1.7.115", "BuildVersion cannot be written")
        check((f["width"], f["height"]) == (0, 0), "Width/Height read 0 before they are set")
        check(r["afterWidth"] == [640, 360], "after Width = 640: %r" % r["afterWidth"])
        check(r["v50"] == [50, 0] and r["vBad"] == 50, "Volume 50; 101 and -1 ignored")
        check(r["muted"] == [1, 0] and r["unmuteNo"] == 0, "Mute = 3 mutes; Mute = false changes nothing")
        check(f["affiliate"] == 77, "AffiliateID from the attribute (any case)")
        check(r["affiliate"] == 70000 % 65536, "AffiliateID kept in 16 bits")
        check(f["dohide"] == 0 and f["full"] == 0 and f["status"] == 1, "Dohide 0, FullScreen 0, ShowStatus 1")
        check(p["mute"] == 1 and p["volume"] == 0, "passive view: Mute reads 1")
        pa = r["passiveAfter"]
        check((pa["width"], pa["volume"], pa["affiliate"]) == (0, 0, 0), "passive view ignores setters: %r" % pa)
        check(r["callbacks"] == 0, "a failed sign-in makes no callback")
        calls = r["signedIn"]
        check(len(calls) == 1 and calls[0][1] == "8", "the right password: exactly one callback, code 8: %r" % calls)
        if calls:
            tag = calls[0][0]
            check(re.fullmatch(r"(?:[0-9A-F]{32})+", tag) is not None, "the tag is upper-case hex of whole blocks")
            text = decipher_tag(tag) if re.fullmatch(r"[0-9A-Fa-f]*", tag) and len(tag) % 2 == 0 else None
            m = re.fullmatch(r"<([A-Z])><T>(.*)</T><U>(.*)</U></([A-Z])>", text or "", re.S)
            check(bool(m) and m.group(1) == m.group(4) and m.group(2) == ACCOUNT["T"] and
                  m.group(3) == ACCOUNT["USERID"], "the tag deciphers to <L><T>..</T><U>user id</U></L>: %r" % text)
        outcomes = [e.get("request", {}).get("password") for e in fake.requests("users")]
        check(outcomes[-2:] == [ACCOUNT["password"] + "x", ACCOUNT["password"]],
              "the sign-in server saw the wrong, then the right password (%d requests)" % len(outcomes))

        win = display.window("QEB Player")
        wx, wy = win[0], win[1]

        def notice_ok():
            shot = display.screenshot()
            corners = [shot.pixel(wx + x, wy + y) for x, y in ((2, 402), (637, 402), (2, 597), (637, 597))]
            row = [shot.pixel(wx + x, wy + y) for y in range(470, 530) for x in range(0, 640, 2)]
            cyan = sum(1 for px in row if px[2] > 150 and px[1] > 150 and px[0] < 100)
            return all(near(c, BLACK) for c in corners) and cyan > 20 and (corners, cyan)
        check(bool(display.wait_for("passive notice", notice_ok)), "passive view paints the black notice with cyan lines")
        shot = display.screenshot()
        check(near(shot.pixel(wx + 320, wy + 180), BLACK), "play instance: black video box when stopped")

        full_screen_and_back(display, server, check, "full-check", "after-esc")
        display.wait_for("video box back in the page", lambda: near(
            display.screenshot().pixel(wx + 320, wy + 180), BLACK))

        # A second host process: its view stays passive, and the first
        # keeps playing (its guard sees the other attach only briefly).
        second = xsession.Host(display, host_program, server.url("/second.html#second"), settings,
                               env=env, workdir=sub("h2"))
        hosts.append(second)
        check(server.report("second", 90) == [1, 0], "second process: passive")
        time.sleep(3)
        server.release("later")
        check(server.report("later") == [500, 500], "first process still plays after the second came")
        first.stop()
        hosts.remove(first)
        # Once the first process is gone a new page plays.
        third = xsession.Host(display, host_program, server.url("/second.html#third"), settings,
                              env=env, workdir=sub("h3"))
        hosts.append(third)
        got = server.report("third", 90)
        check(got[1] == 300, "after the player went away a new page plays: %r" % got)
        # Closing its window ends the play instance (stream bridge, hub)
        # and the host exits cleanly.
        second.stop()
        hosts.remove(second)
        rc = third.close_window(display)
        check(rc == 0, "closing the window ends the player and the host (rc %r)" % rc)
    finally:
        for h in hosts:
            h.stop()
        server.close()
        fake.close()
        display.close()
    xsession.session_bus.judge(check, display.bus_launches)
    # Leaks found at the hosts' exits and any other report of theirs.
    check(watch.judge(check), "no sanitizer report, every host ended cleanly")
    return xsession.finish(work, check)


if __name__ == "__main__":
    sys.exit(main())
