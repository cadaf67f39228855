"""The road a page takes to play a channel, shared by the window-driving
tests of the plug-in, the page demo and the page benchmark: the fake
service (locator and channel list), a local swarm (time, NAT-assist,
broker and source fakes) and qeb-host with its settings, all on loopback
in the test's own network and IPC namespaces.

Also the frame every such test runs in (`run`): the namespaces, a veth
pair for the peer id, Xvfb with openbox, a work folder and `Checks`."""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "host"))
sys.path.insert(0, os.path.join(TOP, "tools", "swarm"))
sys.path.insert(0, HERE)
import xsession  # noqa: E402
from xsession import near  # noqa: E402
import swarm as sw  # noqa: E402
import plugin_e2e  # noqa: E402

# The swarm's channel is id 1 with stream ids 1.1.0.1 (FCHID 1 << 12 |
# 1 << 8 | 1), allowed to play; channel 2 is off the air, channel 3 not
# viewable here.
CHANNELS = ('{"CH": {"FCHID": 4353, "AF": 1, "N": "Swarm", "NUM": 7}}, '
            '{"CH": {"FCHID": 8193, "AF": 1, "N": "Off", "NUM": 8, "OAP": 1}}, '
            '{"CH": {"FCHID": 12289, "AF": 1, "N": "Gone", "NUM": 9, "VP": 0}}')
DYNAMIC = "[[4353, 5, 1], [8193, 5, 1], [12289, 5, 1]]"

NOWHERE = "127.0.0.1:1"



def page_with_player(script):
    """A test page with one 640x360 player element at the top left, and
    `script` run when it has loaded (the element is `e` there)."""
    return xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
<embed id="e" type="application/x-qebplayer"
       style="position: absolute; left: 0; top: 0; width: 640px; height: 360px">
<script>
window.addEventListener('load', async function () {
  const e = document.getElementById('e');
""" + script + """});
</script>
"""


# At step "play" the page plays the URL its address carries after "#" and
# reports it as "played".
PLAY_HASH_PAGE = page_with_player("""
  const url = decodeURIComponent(location.hash.slice(1));
  await step('play');
  e.Play(url);
  report('played', url);
""")


Checks = xsession.Checks
# The host's own clock on its main loop (see xsession.MainLoopWatch).
MainLoopWatch = xsession.MainLoopWatch


def tick_log_env(road, env):
    """env for a host start with its main-loop tick log in a fresh file of
    the road's work folder; sets road.loop to the MainLoopWatch on it."""
    road.tick_logs = getattr(road, "tick_logs", 0) + 1  # one file per host start
    path = os.path.join(road.work, "ticks-%d.log" % road.tick_logs)
    road.loop = MainLoopWatch(path)
    return dict(env or {}, QEB_HOST_TICK_LOG=path)


def run(prefix, body):
    """Runs body(build, display, work, check) in the test's namespaces
    under its own X display; returns the test's exit code (77: cannot run
    here). An AssertionError from the body (a report or wait that never
    came) is one more failure."""
    rc = plugin_e2e.enter_namespace()
    if rc is not None:
        return rc
    build = sys.argv[1]
    try:
        plugin_e2e.setup_links()
        display = xsession.Display()
    except xsession.Skip as e:
        print("skip:", e)
        return 77
    work = tempfile.mkdtemp(prefix=prefix)
    check = Checks()
    # Every program of the road reports its sanitizer findings into the
    # work folder; the body has stopped them all when it returns.
    watch = xsession.sanitizer_watch.Watch(work).install()
    try:
        body(build, display, work, check)
    except AssertionError as e:
        check(False, str(e))
    finally:
        display.close()
        xsession.session_bus.judge(check, display.bus_launches)
        watch.judge(check)
    return xsession.finish(work, check)


def write_host_settings(work, swarm, start_page, locator, extra=""):
    """work/host.ini for qeb-host: the swarm's settings (folders, network,
    keys), resources in work/resources without defcfg.xml (so the locator
    is [service] locator_host), the start page, every other server of the
    service nowhere, then `extra` (more INI text). Returns its path."""
    service = {"locator_host": locator, "channel_host": NOWHERE, "user_host": NOWHERE,
               "subscribe_host": NOWHERE, "peer_host": NOWHERE, "time_host": NOWHERE,
               "stun_host": NOWHERE, "upgrade_host": NOWHERE, "message_host": NOWHERE,
               "pages_host": NOWHERE, "adtrack_host": "127.0.0.7", "stream_host": "127.0.0.8",
               "guide_host": NOWHERE}
    os.makedirs(os.path.join(work, "resources"), exist_ok=True)
    with open(swarm.settings) as f:
        ini = f.read().replace("[paths]\n", "[paths]\nresource_folder = %s/resources\n" % work)
    path = os.path.join(work, "host.ini")
    with open(path, "w") as f:
        f.write(ini)
        f.write("\n[host]\nstart_page = %s\n" % start_page)
        f.write("[service]\n" + "".join("%s = %s\n" % kv for kv in service.items()))
        f.write(extra)
    return path


def lists_served(fake):
    """How often the fake has served the full channel list."""
    try:
        with open(os.path.join(fake.dir, "log.jsonl")) as f:
            return f.read().count("/list/all")
    except OSError:
        return 0


class Road:
    """The fake service with the given channels, a local swarm whose
    source streams a test channel (or a given ASF file), and qeb-host."""

    def __init__(self, build, work, display, channels=CHANNELS, dynamic=DYNAMIC, log=None):
        self.build, self.work, self.display = build, work, display
        self.channels, self.dynamic = channels, dynamic
        os.makedirs(os.path.join(work, "swarm"))
        os.makedirs(os.path.join(work, "host"))
        self.swarm = sw.Swarm(build, os.path.join(work, "swarm"), **({"log": log} if log else {}))
        self.fake = None
        self.host = None
        self.loop = None  # MainLoopWatch of the last host started with tick_log
        self.settings = None
        self.asf = None

    def prepare(self, start_page, seconds=60, asf=None, extra=""):
        """Starts the swarm's services, its source and the fake service,
        and writes the host's settings. The source streams `asf`, or a test
        channel of `seconds` made here."""
        self.swarm.start_services()
        self.asf = asf or sw.make_asf(os.path.join(self.work, "channel.asf"), seconds)
        self.swarm.start_source(self.asf, seconds)
        # The service's peer-server list names the swarm's broker: the
        # prefix of the play URL of a channel chosen by number.
        self.fake = plugin_e2e.ServiceFake(
            self.work, channels=self.channels, dynamic=self.dynamic,
            peers='[{"ip": "127.0.0.1", "port": %d, "id": 1}]' % self.swarm.broker_port)
        self.settings = write_host_settings(self.work, self.swarm, start_page, self.fake.host_port(), extra)
        return self.settings

    def prepare_switching(self, start_page, second_asf, switch_at, seconds=120):
        """prepare, with a source that switches to `second_asf` (a new
        stream header, so the engine asks for the player again)
        `switch_at` seconds after it starts."""
        start_source = self.swarm.start_source
        self.swarm.start_source = lambda asf, secs: start_source(asf, secs, switch_asf=second_asf,
                                                                  switch_at=switch_at)
        try:
            return self.prepare(start_page, seconds)
        finally:
            self.swarm.start_source = start_source

    def start_host(self, url, env=None, workdir=None, tick_log=False):
        """qeb-host on url; returns once its hub has the channel list (a
        channel it does not know yet is remembered as chosen, not played).
        tick_log: the host writes its main loop's ticks, read by self.loop."""
        if tick_log:
            env = tick_log_env(self, env)
        served = lists_served(self.fake)
        host_env = {"SDL_AUDIODRIVER": "dummy", "QEB_SETTINGS": self.settings}
        host_env.update(env or {})
        self.host = xsession.Host(self.display, os.path.join(self.build, "src", "host", "qeb-host"), url, {},
                                  env=host_env, workdir=workdir or os.path.join(self.work, "host"))
        self.display.wait_for("channel list served", lambda: lists_served(self.fake) > served or None,
                              timeout=90)
        time.sleep(2)
        return self.host

    def start(self, start_page, url_of, env=None):
        """prepare, then qeb-host on url_of(swarm)."""
        self.prepare(start_page)
        return self.start_host(url_of(self.swarm), env)

    def close(self):
        if self.host:
            self.host.stop()
        if self.fake:
            self.fake.close()
        self.swarm.close()


def picture_in(shot, wx, wy):
    """The test pictures (320x240 testsrc, 4:3) letterboxed in a 640x360
    element at wx, wy: coloured from x 80 to 560, black bars beside."""
    inside = [shot.pixel(wx + x, wy + y) for x in range(100, 540, 20) for y in range(20, 340, 20)]
    bars = [shot.pixel(wx + x, wy + 180) for x in (10, 70)]
    coloured = sum(1 for p in inside if not near(p, (0, 0, 0), 30))
    return (coloured > len(inside) // 2 and all(near(b, (0, 0, 0)) for b in bars)) or None


def reference_points(asf, size=(480, 360), seconds=(0.0, 1.3, 2.7, 11.4, 23.5, 37.1), step=6, tol=6,
                     margin=3):
    """Points of the test channel's pictures to compare a screenshot with:
    ffmpeg's own decode of `asf` scaled to `size`, at several times, and of
    that only what stands still (the bars and the circle; the counter, one
    digit and later two, and the scrolling gradient move) and lies inside
    an area of one colour (so the two scalers' different edges, `margin`
    pixels wide, do not count).
    [(x, y, rgb)]."""
    frames = []
    for t in seconds:
        ppm = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-ss", str(t), "-i", asf,
                              "-frames:v", "1", "-vf", "scale=%d:%d" % size, "-f", "image2pipe",
                              "-vcodec", "ppm", "-"], capture_output=True, check=True, timeout=60).stdout
        frames.append(xsession.Picture(ppm))
    first = frames[0]
    points = []
    for y in range(margin, size[1] - margin, step):
        for x in range(margin, size[0] - margin, step):
            p = first.pixel(x, y)
            around = [(dx, dy) for dx in (-margin, 0, margin) for dy in (-margin, 0, margin)]
            if all(near(f.pixel(x, y), p, tol) for f in frames[1:]) and all(
                    near(first.pixel(x + dx, y + dy), p, tol) for dx, dy in around):
                points.append((x, y, p))
    return points


def matches_reference(shot, x0, y0, points, tol=24):
    """The share of reference points whose colour the screenshot shows at
    x0 + x, y0 + y (within tol on each channel)."""
    if not points:
        return 0.0
    return sum(1 for x, y, p in points if near(shot.pixel(x0 + x, y0 + y), p, tol)) / len(points)


def shown_like_ffmpeg(display, x0, y0, points, timeout=30):
    """The best share of reference points that screenshots of the next
    `timeout` seconds show at x0, y0 (up to the first at 0.99 or more)."""
    shares = []

    def good():
        shares.append(matches_reference(display.screenshot(), x0, y0, points))
        return shares[-1] >= 0.99 or None
    try:
        display.wait_for("pictures like ffmpeg's", good, timeout=timeout)
    except AssertionError as e:
        print(e)
    print("best share of %d reference points shown at %d,%d: %.3f" % (len(points), x0, y0, max(shares)),
          flush=True)
    return max(shares)


# The tracking location the host's settings name ([service] adtrack_host):
# the ad server reports plays to http://<it>/co/co.html, on port 80.
TRACK_HOST = "127.0.0.7"


def tracking_key_settings(key_hex):
    """Host settings (for Road.prepare's `extra`) that make the ad server
    encipher its reports with this tracking key."""
    return "[keys]\ntag_J = %s\n" % key_hex


def make_ad_store(build, settings_path, rows_sql):
    """The hub's ad store, made by our tool, with rows put in by the sqlite3
    program; returns the store's path."""
    import configparser
    ini = configparser.ConfigParser(strict=False, interpolation=None)
    ini.read(settings_path)
    env = dict(os.environ, QEB_SETTINGS=settings_path)
    subprocess.run([os.path.join(build, "tools", "qeb-ads", "qeb-ads"), "ads"], env=env, check=True,
                   capture_output=True, timeout=120)
    db = os.path.join(ini.get("paths", "user_folder"), "QEB")
    subprocess.run(["sqlite3", db, rows_sql], check=True)
    return db


def ad_rows(fid, seconds, usage, template_id, template_html, cpm=0, start_seconds=0):
    """Store rows (SQL) of one ad that may go out anywhere, in any language
    and group, until 2096: its 3-byte GIF file, its targeting (`usage` 1
    start ad, 2 in-stream; `start_seconds` the start-ad length) and its
    template."""
    return ("insert into File_Info values ({fid},3,'d',3,65536,'gif','',4,0,1);"
            "insert into AdFile_Info values ({fid},0,4000000000,{seconds},'*',0,1,{usage},1,'','',{cpm},"
            "{template_id},{start_seconds},'*',0,'*',6,0);"
            "insert into file_content values ({fid},0,x'474946',3);"
            "insert into ad_Language values ({fid},'*');"
            "insert into ad_Group values ({fid},-1);"
            "insert into AdTemplate values ({template_id},1,'{html}');").format(
                fid=fid, seconds=seconds, usage=usage, cpm=cpm, template_id=template_id,
                start_seconds=start_seconds, html=template_html.replace("'", "''"))


class AdRoad(Road):
    """The road with the hub's ad store holding `rows` and the fake
    tracking listening with a key of the run's own."""

    def __init__(self, build, work, display, channel):
        super().__init__(build, work, display, channels=channel, dynamic="[[4097, 5, 1]]")
        self.key = os.urandom(32).hex()
        self.sink = None
        self.db = None

    def start_ad_road(self, server, rows, seconds=60, asf=None, env=None):
        """Everything up to the page's Play of the swarm's stream; returns
        the window's top-left corner."""
        settings = self.prepare(server.url("/page.html"), seconds=seconds, asf=asf,
                                extra=tracking_key_settings(self.key))
        self.db = make_ad_store(self.build, settings, rows)
        self.sink = TrackingSink(self.work, self.key)
        self.start_host(server.url("/page.html#" + self.swarm.url()), env=env)
        server.release("play")
        if server.report("played", 90) != self.swarm.url():
            raise AssertionError("the page did not play the swarm's stream")
        win = self.display.wait_for("window", lambda: self.display.window("QEB Player"))
        return win[0], win[1]

    def close(self):
        if self.sink:
            self.sink.close()
        super().close()


def ad_plays(db, file_id):
    """The plays of an ad the store has counted."""
    out = subprocess.run(["sqlite3", db, "select count(*) from ad_Playcount where file_id = %d;" % file_id],
                         capture_output=True, text=True).stdout.strip()
    return int(out or 0)


def end_fake(proc):
    """Ends a fake that runs until its standard input closes."""
    if proc.stdin:
        proc.stdin.close()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class TrackingSink:
    """The fake ad tracking on the tracking location (TRACK_HOST, port 80,
    in the test's own network namespace): it deciphers every report with
    the tracking key and logs it."""

    def __init__(self, work, key_hex):
        self.log = os.path.join(work, "tracking.jsonl")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(TOP, "tests", "fakes", "tracking_sink.py"), "--key", key_hex,
             "--log", self.log, "--host", TRACK_HOST, "--port", "80"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if not (self.proc.stdout.readline() or "").startswith("PORT 80"):
            self.close()
            raise RuntimeError("the tracking sink did not start on %s:80" % TRACK_HOST)

    def reports(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def close(self):
        end_fake(self.proc)


def report_problem(entry, file_id, channel_id, af):
    """Why a logged report is not the play report of this ad on this
    channel (empty when it is): deciphered by the sink in the report
    layout, on the tracking path, for the ad, with the hub's report header
    (peer id zero, engine version 50102, application type 1) and the ad
    kind (1 start ad, 2 in-stream), for the plug-in's affiliate number 1200."""
    header = "2/0000000000000000/0/%d/50102/1" % channel_id
    if entry.get("path") != "/co/co.html":
        return "path %r" % entry.get("path")
    if not entry.get("layout_ok") or entry.get("kind") != "play":
        return "not a play report in the layout: %r" % entry.get("problem")
    want = re.compile(r"^%s/\d\d-\d\d \d\d:\d\d [+-]\d+/%d/1200/0/0/%d/2$" % (re.escape(header), file_id, af))
    if not want.match(entry.get("plain") or ""):
        return "text %r" % entry.get("plain")
    return ""


# --- a page that must never freeze, silent servers, direct play strings ---

def direct_play_string(qebp_url, key_hex=None):
    """The enciphered direct form "qeb://A<hex>" of a qebp:// URL (its
    host:port/ids under the program's built-in key, AES-256-CBC, zero IV):
    it plays at once, without the channel list."""
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    sys.path.insert(0, os.path.join(TOP, "tests", "fakes"))
    import service_fake
    key = bytes.fromhex(key_hex or service_fake.DEFAULT_KEY)
    padder = padding.PKCS7(128).padder()
    plain = padder.update(qebp_url[len("qebp://"):].encode()) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).encryptor()
    return "qeb://A" + (enc.update(plain) + enc.finalize()).hex().upper()


def edit_settings(path, values):
    """Replaces the value of each key of `values` wherever the settings
    file sets it."""
    with open(path) as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines):
        key = line.split("=", 1)[0].strip()
        if "=" in line and key in values:
            lines[i] = "%s = %s" % (key, values[key])
    with open(path, "w") as f:
        f.write("\n".join(lines))


def launch_host(road, url, env=None, tick_log=False):
    """qeb-host on url without waiting for the hub (for pages that make
    their element later). tick_log: as for Road.start_host."""
    if tick_log:
        env = tick_log_env(road, env)
    host_env = {"SDL_AUDIODRIVER": "dummy", "QEB_SETTINGS": road.settings}
    host_env.update(env or {})
    road.host = xsession.Host(road.display, os.path.join(road.build, "src", "host", "qeb-host"), url, {},
                              env=host_env, workdir=os.path.join(road.work, "host"))
    if tick_log:
        road.loop.follow(road.host.proc.pid, road.display)
    return road.host


class SilentServers:
    """tests/fakes/silent_server.py on the given TCP and UDP addresses
    ("host:port"): reads, never answers; `contacts` counts what came."""

    def __init__(self, work, tcp=(), udp=()):
        self.log = os.path.join(work, "silent.log")
        cmd = ["/usr/bin/python3", os.path.join(TOP, "tests", "fakes", "silent_server.py"), "--log", self.log]
        for a in tcp:
            cmd += ["--tcp", a]
        for a in udp:
            cmd += ["--udp", a]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if (self.proc.stdout.readline() or "").strip() != "ready":
            self.close()
            raise RuntimeError("the silent server did not start")

    def contacts(self, kind, address=None):
        """How many connections ("tcp") or datagrams ("udp") came, to one
        listening address ("host:port") or to any."""
        try:
            with open(self.log) as f:
                return sum(1 for line in f if line.startswith(kind + " ")
                           and (address is None or line.split()[1] == address))
        except OSError:
            return 0

    def close(self):
        end_fake(self.proc)


# A block the page recolours every 100 ms (17 greys, never the page's
# white): put TICKER_HTML into a page and run TICKER_SCRIPT there. While the
# host's main loop runs, the screen shows it change.
TICKER_HTML = ('<div id="ticker" style="position: absolute; left: 0; top: 380px; width: 80px; '
               'height: 40px; background: rgb(16,16,16)"></div>')
TICKER_SCRIPT = """
(function () {
  const t = document.getElementById('ticker');
  let k = 0;
  setInterval(function () {
    k = (k + 1) % 17;
    const g = 16 + 14 * k;
    t.style.background = 'rgb(' + g + ',' + g + ',' + g + ')';
  }, 100);
})();
"""
TICKER_AT = (40, 400)  # a point of the block, from the page's top left


def wait_for_ticker(display, title="QEB Player"):
    """The top left of the page's window once it shows the ticker block."""
    def shown():
        win = display.window(title)
        if not win:
            return None
        p = display.screenshot().pixel(win[0] + TICKER_AT[0], win[1] + TICKER_AT[1])
        return (win[0], win[1]) if p[0] == p[1] == p[2] and 16 <= p[0] <= 240 else None
    return display.wait_for("the page's ticker", shown, timeout=60)


class _XPixel:
    """One pixel of an X screen read through libX11 (XGetImage of 1x1), so
    sampling often does not load the X server as whole screenshots do."""

    def __init__(self, name):
        import ctypes

        class XImage(ctypes.Structure):
            _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                        ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                        ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]
        self.ctypes, self.XImage = ctypes, XImage
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x11.XOpenDisplay(name.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display %s" % name)
        self.root = self.x11.XDefaultRootWindow(self.dpy)

    def read(self, x, y):
        img = self.x11.XGetImage(self.dpy, self.root, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            return None
        try:
            if img.contents.bits_per_pixel != 32:
                return None
            b, g, r = img.contents.data[0], img.contents.data[1], img.contents.data[2]
            return (r, g, b)
        finally:
            self.x11.XFree(self.ctypes.cast(img.contents.data, self.ctypes.c_void_p))
            self.x11.XFree(self.ctypes.cast(img, self.ctypes.c_void_p))

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


class StillWatch:
    """Samples one pixel of the screen in the background, every 20 ms;
    `longest()` is the longest time one value stood still on screen."""

    def __init__(self, display, x, y):
        import threading
        self.display, self.x, self.y = display, x, y
        self.samples = []  # (monotonic seconds, rgb)
        self.failures = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        pixel = _XPixel(self.display.name)
        try:
            while not self._stop.wait(0.02):
                t = time.monotonic()
                p = pixel.read(self.x, self.y)
                if p is None:
                    self.failures += 1
                    continue
                self.samples.append((t, p))
        finally:
            pixel.close()

    def values(self):
        return len({p for _, p in self.samples})

    def stop(self):
        self._stop.set()
        self._thread.join(60)

    def longest(self, since=None):
        """(seconds, start) of the longest run of samples showing one value."""
        best, start, value = (0.0, None), None, None
        samples = [s for s in self.samples if since is None or s[0] >= since]
        for t, p in samples:
            if value is None or not near(p, value, 6):
                if start is not None:
                    best = max(best, (t - start, start))
                start, value = t, p
        if samples:
            best = max(best, (samples[-1][0] - start, start))
        return best


def start_extra_source(road, asf, seconds, stream_id, name="source2"):
    """A second source fake in the road's swarm, on the same broker, for
    the stream id `stream_id` (packed), streaming `asf` at its own rate.
    Returns its log's path."""
    sys.path.insert(0, os.path.join(TOP, "tests", "fakes"))
    import asf_blocks
    a = asf_blocks.AsfFile(asf)
    block_ms = max(1, int(round(seconds * 1000.0 / len(a.packets))))
    log = os.path.join(road.work, name + ".log")
    proc = road.swarm._spawn(name, [
        "/usr/bin/python3", os.path.join(TOP, "tests", "fakes", "source_fake.py"), "--stream-id", str(stream_id),
        "--log", log, "--asf", asf, "--port", "0", "--block-ms", str(block_ms),
        "--window", str(max(200, -(-20000 // block_ms))), "--packets-per-block", "1",
        "--broker", "127.0.0.1:%d" % road.swarm.broker_port, "--broker-key", sw.BROKER_KEY])
    if proc.wait_line(r"PORT (\d+)", 60) is None:
        raise RuntimeError("%s did not start" % name)
    return log


def make_colour_asf(path, seconds, colour, freq):
    """A test channel of one colour ("0x2060e0") and a sine tone of `freq`
    Hz, encoded like the swarm's test channel (wmv2/wmav2 ASF)."""
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", "color=c=%s:size=320x240:rate=25" % colour,
                    "-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=44100" % freq,
                    "-t", str(seconds), "-c:v", "wmv2", "-b:v", "300k", "-g", "25",
                    "-c:a", "wmav2", "-b:a", "64k", "-f", "asf", path], check=True, timeout=120)
    return path


def broker_events(road, event):
    """The swarm broker's log entries of one kind (register, unregister …)."""
    entries = []
    try:
        with open(os.path.join(road.swarm.work, "broker.log")) as f:
            for line in f:
                try:
                    e = json.loads(line)
                except ValueError:
                    continue
                if e.get("event") == event:
                    entries.append(e)
    except OSError:
        pass
    return entries
