#!/usr/bin/env python3
"""The page host under Xvfb + openbox with the test plug-in library:
script interface through the synchronous scheme, values both ways, the
overlay over the element (scroll, zoom) checked by pixel, instances ended
on removal, navigation, web-process death and window close, no plug-in
for other origins, and the host's main-loop tick log catching a plug-in
call that holds the main thread.

usage: host_e2e.py QEB_HOST TEST_PLUGIN"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsession  # noqa: E402
from xsession import near  # noqa: E402

RED = (255, 0, 0)
WHITE = (255, 255, 255)
TRICKY = "q\"uote'); window.hacked = 1; ('</script>\\n"

PAGE1 = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; height: 3000px; }</style>
<embed id="e" name="a" color="#ff0000" type="application/x-qebplayer"
       style="position: absolute; left: 100px; top: 150px; width: 200px; height: 100px">
<iframe src="OTHER/evil.html" style="position: absolute; left: 600px; top: 0; width: 50px; height: 50px; border: 0"></iframe>
<script>
window.calls = [];
window.cb = function () { calls.push(Array.from(arguments)); report('callback', calls); };
window.addEventListener('load', async function () {
  const e = document.getElementById('e');
  const r = {};
  r.methods = [typeof e.Fire, typeof e.Note, typeof e.fire, typeof e.note, typeof e.Play];
  r.props = ['Counter' in e, 'counter' in e, 'Text' in e];
  r.counter0 = e.Counter;
  e.Counter = 640; r.counter1 = e.Counter;
  e.Counter = true; r.counter2 = e.Counter;
  e.Counter = 'x'; r.counter3 = e.Counter;
  e.Text = TRICKY_VALUE; r.text = e.Text;
  e.Text = undefined; r.text2 = e.Text;
  e.Note(1); e.Note('a&b=c d', 2.5, false, null); e.Note(3);
  r.notes = e.Notes;
  r.attrs = e.Attrs;
  r.rect = e.Rect;
  e.Fire('cb', TRICKY_VALUE, 8);
  e.Fire('noSuchFunction', 1);
  r.calls_during = calls.length;
  report('api', r);
  await step('scroll');
  window.scrollTo(0, 100);
  await frames(3);
  report('scrolled', e.Rect);
  await step('zoom-report');
  while (e.Rect === '100,50,200,100') await frames(2);
  report('zoomed', e.Rect);
  await step('remove');
  e.remove();
  report('removed', window.hacked === undefined);
  await step('add');
  const b = document.createElement('embed');
  b.setAttribute('type', 'Application/X-QEBPlayer');
  b.setAttribute('name', 'b');
  document.body.appendChild(b);
  await frames(1);
  report('added', typeof b.Fire);
  await step('navigate');
  location.href = '/page2.html';
});
</script>
""".replace("TRICKY_VALUE", repr(TRICKY).replace("</", "<\\/"))

EVIL = xsession.PAGE_HELPERS + """
<script>
const x = new XMLHttpRequest();
let result = 'none';
try {
  x.open('GET', 'qebplugin://host/create?an=name&av=evil', false);
  x.send();
  result = 'status ' + x.status;
} catch (err) { result = 'refused'; }
fetch('/report/evil', {method: 'POST', body: JSON.stringify(result)});
</script>
"""

BLOCK_MS = 1500
BLOCK = xsession.PAGE_HELPERS + """
<embed id="k" name="k" color="#0000ff" type="application/x-qebplayer" width="100" height="100">
<script>
window.addEventListener('load', async function () {
  await step('block');
  const t = performance.now();
  document.getElementById('k').Block(%d);
  report('blocked', performance.now() - t);
});
</script>
""" % BLOCK_MS

PAGE2 = xsession.PAGE_HELPERS + """
<embed id="c" name="c" color="#00ff00" type="application/x-qebplayer" width="100" height="100">
<script>window.addEventListener('load', function () { report('page2', typeof document.getElementById('c').Fire); });</script>
"""


def log_lines(path):
    try:
        with open(path) as f:
            return f.read().split("\n")
    except FileNotFoundError:
        return []


def main():
    host_program, plugin = sys.argv[1], sys.argv[2]
    try:
        display = xsession.Display()
    except xsession.Skip as e:
        print("skip:", e)
        return 77
    work = tempfile.mkdtemp(prefix="qeb-host-e2e-")
    watch = xsession.sanitizer_watch.Watch(work).install()

    def sub(name):
        path = os.path.join(work, name)
        os.makedirs(path)
        return path
    plugin_log = os.path.join(work, "plugin.log")
    pages = {}
    server = xsession.PageServer(pages)
    other = server.url("", host="localhost")
    pages["/page1.html"] = PAGE1.replace("OTHER", other)
    pages["/evil.html"] = EVIL
    pages["/page2.html"] = PAGE2
    pages["/page3.html"] = PAGE2.replace("page2", "page3")
    pages["/block.html"] = BLOCK
    settings = {"host": {"start_page": server.url("/page1.html"), "plugin_library": plugin}}
    env = {"QEB_TEST_PLUGIN_LOG": plugin_log}
    check = xsession.Checks()

    try:
        host = xsession.Host(display, host_program, None, settings, env=env, workdir=sub("h1"))
        api = server.report("api", 60)
        check(api["methods"] == ["function", "function", "undefined", "undefined", "undefined"],
              "only the table's methods, case-sensitive: %r" % api["methods"])
        check(api["props"] == [True, False, True], "properties by exact name: %r" % api["props"])
        check((api["counter0"], api["counter1"], api["counter2"], api["counter3"]) == (0, 640, 1, -1),
              "number property round trip, boolean as 1, text as no number")
        check(api["text"] == "s" + TRICKY and api["text2"] == "u", "texts arrive byte for byte")
        check(api["notes"] == "n1|sa&b=c d|n2.5|n0|u|n3|", "calls in order with typed values: %r" % api["notes"])
        check(api["attrs"] == "id=e;name=a;color=#ff0000;type=application/x-qebplayer;style=position: absolute; left: 100px; top: 150px; width: 200px; height: 100px;",
              "attributes as written: %r" % api["attrs"])
        check(api["rect"] == "100,150,200,100", "rectangle at creation: %r" % api["rect"])
        check(api["calls_during"] == 0, "a page callback runs after the call returns")
        calls = server.report("callback")
        check(calls == [[TRICKY, 8]], "callback arguments as values: %r" % calls)
        check(server.report("evil") == "refused", "a frame of another origin cannot reach the scheme")

        win = display.window("QEB Player")
        check(win is not None, "host window found")
        wx, wy = win[0], win[1]

        def colour_at(x, y):
            return display.screenshot().pixel(wx + x, wy + y)

        # The overlay can be up before the page's first paint: wait for both.
        display.wait_for("red element on the painted page",
                         lambda: near(colour_at(200, 200), RED) and near(colour_at(99, 200), WHITE))
        shot = display.screenshot()
        inside = [shot.pixel(wx + x, wy + y) for x, y in ((100, 150), (299, 249), (200, 200))]
        outside = [shot.pixel(wx + x, wy + y) for x, y in ((99, 200), (300, 200), (200, 149), (200, 250))]
        check(all(near(p, RED) for p in inside), "overlay covers the element: %r" % inside)
        check(all(near(p, WHITE) for p in outside), "and nothing beyond it: %r" % outside)

        server.release("scroll")
        check(server.report("scrolled") == "100,50,200,100", "rectangle follows the scroll")
        display.wait_for("scrolled overlay",
                         lambda: near(colour_at(200, 50), RED) and near(colour_at(200, 149), RED)
                         and near(colour_at(200, 151), WHITE) and near(colour_at(200, 48), WHITE))

        display.run("xdotool", "search", "--name", "QEB Player", "windowactivate", "--sync")
        display.run("xdotool", "key", "--clearmodifiers", "ctrl+equal")
        server.release("zoom-report")
        zr = server.report("zoomed")
        x, y, w, h = (int(v) for v in zr.split(","))
        check((w, h) == (250, 125), "rectangle follows the zoom: %r" % zr)
        display.wait_for("zoomed overlay", lambda: near(colour_at(x + w - 2, y + h - 2), RED)
                         and near(colour_at(x + w + 2, y + h // 2), WHITE))

        server.release("remove")
        check(server.report("removed") is True, "the callback's text was never run as script")
        display.wait_for("destroy on removal", lambda: "destroy a" in log_lines(plugin_log))
        display.wait_for("overlay gone", lambda: near(colour_at(x + w // 2, y + h // 2), WHITE))

        server.release("add")
        check(server.report("added") == "function", "an element added later gets an instance")
        server.release("navigate")
        check(server.report("page2") == "function", "the next page gets its own instance")
        lines = log_lines(plugin_log)
        check("destroy b" in lines and lines.index("destroy b") < lines.index("create c"),
              "leaving the page ended its instance before the next page's")

        webs = host.web_processes()
        check(len(webs) >= 1, "web process found")
        for pid in webs:
            os.kill(pid, 9)
        display.wait_for("destroy on web-process death", lambda: "destroy c" in log_lines(plugin_log))
        rc = host.stop()
        check("create evil" not in log_lines(plugin_log), "no instance for the other origin's frame")

        # Closing the window ends every instance; the host exits cleanly.
        host = xsession.Host(display, host_program, server.url("/page3.html"), settings, env=env,
                             workdir=sub("h2"))
        check(server.report("page3") == "function", "page given on the command line")
        # The window manager's close (Alt+F4 in openbox) asks the window to
        # close, as a user's click on its close button does.
        rc = host.close_window(display, 30)
        host.stop()
        check(rc == 0, "host exits when its window closes (rc %r)" % rc)
        check(log_lines(plugin_log).count("destroy c") == 2, "closing the window ended the instance")

        # The tick log: a plug-in call holding the main thread for 1.5 s is
        # one gap of about that length; before and after, the loop ticks.
        ticks = os.path.join(work, "ticks.log")
        host = xsession.Host(display, host_program, server.url("/block.html"), settings,
                             env=dict(env, QEB_HOST_TICK_LOG=ticks),
                             workdir=sub("ticks"))
        loop = xsession.MainLoopWatch(ticks)
        check(loop.alive(), "the host writes its main loop's ticks")
        t0 = time.monotonic()
        server.release("block")
        blocked_ms = server.report("blocked")
        t1 = time.monotonic()
        longest = loop.longest_gap(t0, t1)
        print("call held the page %.0f ms; longest gap %.2f s; gaps %r" % (blocked_ms, longest, loop.gaps()),
              flush=True)
        check(BLOCK_MS / 1000.0 <= longest < BLOCK_MS / 1000.0 + 5,
              "the call that held the main thread %d ms shows as a gap of %.2f s" % (BLOCK_MS, longest))
        check(loop.alive(), "and the loop ticks again after it")
        host.stop()

        # A page of an origin that is not a service origin gets nothing.
        before = log_lines(plugin_log).count("create c")
        host = xsession.Host(display, host_program, server.url("/page2.html", host="localhost"),
                             settings, env=env, workdir=sub("h3"))
        check(server.report("page2") == "undefined", "other origin: no methods")
        host.stop()
        check(log_lines(plugin_log).count("create c") == before, "other origin: no instance")
    finally:
        server.close()
        display.close()
    xsession.session_bus.judge(check, display.bus_launches)
    # What the hosts' sanitizers found (leaks at their exits too), and
    # whether each ended cleanly.
    check(watch.judge(check), "no sanitizer report, every host ended cleanly")
    return xsession.finish(work, check)


if __name__ == "__main__":
    sys.exit(main())
