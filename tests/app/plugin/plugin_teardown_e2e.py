#!/usr/bin/env python3
"""The real plug-in going away while it plays, in qeb-host under ASan: the
page removes a playing element, goes on to another page while an element
plays, then the web process of a playing page is killed. Each time the
instance ends (the stream engine stops buffering and the single-player
guard is free again, so a new element plays), and the host, closed at the
end, exits cleanly with no leak or sanitizer report.

Same road as plugin_play_e2e (fake service, local swarm, one network and
IPC namespace).

usage: plugin_teardown_e2e.py BUILD_DIR"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import xsession  # noqa: E402

# Elements come and go at the same place; Width set to 640 reads back only
# in the play instance (a passive view ignores setters).
PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
<script>
function add() {
  const e = document.createElement('embed');
  e.type = 'application/x-qebplayer';
  e.style = 'position: absolute; left: 0; top: 0; width: 640px; height: 360px';
  document.body.appendChild(e);
  return e;
}
async function playIn(e, name) {
  await frames(5);
  e.Width = 640;
  const playing = e.Width;
  e.Play('qeb://7');
  report(name, playing);
}
window.addEventListener('load', async function () {
  await step('first');
  let e = add();
  await playIn(e, 'first');
  await step('remove');
  e.remove();
  await step('second');
  e = add();
  await playIn(e, 'second');
  await step('navigate');
  location.href = '/next.html';
});
</script>
"""

# The page the first one goes on to.
NEXT = PAGE.split("window.addEventListener('load'")[0] + """window.addEventListener('load', async function () {
  await step('third');
  await playIn(add(), 'third');
});
</script>
"""

STOPPED = "StopBuffering - Threads exited. Buffering stopped."


def test(build, display, work, check):
    server = xsession.PageServer({"/page.html": PAGE, "/next.html": NEXT})
    road = play_road.Road(build, work, display)
    try:
        road.start(server.url("/page.html"), lambda swarm: server.url("/page.html"))
        host = road.host
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]

        def pictures():
            return play_road.picture_in(display.screenshot(), wx, wy)

        def stops():
            return host.log().count(STOPPED)

        # Removal of a playing element.
        server.release("first")
        check(server.report("first", 90) == 640, "the first element is the play instance")
        check(bool(display.wait_for("pictures", pictures, timeout=120)), "the first element plays")
        def ends_then_plays(step, why, next_step, next_what):
            """Releases `step`, after which the playing instance must end
            (its stream stops); then the element of `next_step` plays."""
            before = stops()
            server.release(step)
            display.wait_for("the stream stopped: " + why, lambda: stops() > before, timeout=60)
            check(True, why + " stops its element's stream")
            server.release(next_step)
            check(server.report(next_step, 90) == 640, next_what + " is the play instance (guard released)")
            check(bool(display.wait_for("pictures: " + next_what, pictures, timeout=120)), next_what + " plays")
        ends_then_plays("remove", "removing the element", "second", "a new element in the same page")
        ends_then_plays("navigate", "leaving the page", "third", "the next page's element")

        # The web process dies while the third element plays.
        before = stops()
        webs = host.web_processes()
        check(len(webs) >= 1, "web process found")
        for pid in webs:
            os.kill(pid, 9)
        display.wait_for("the stream stopped after the web process died", lambda: stops() > before, timeout=60)
        check(True, "the web process's death stops the stream")
        check(host.proc.poll() is None, "the host outlives its web process")

        # Closing the window ends the host cleanly, nothing leaked.
        code = host.close_window(display)
        check(code == 0, "closing the window ends the host (rc %r)" % code)
        # A leak at its exit or another sanitizer report fails the run
        # (play_road.run reads them).
        check("CRITICAL" not in host.log(), "no toolkit assertion on the way out")
    finally:
        road.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-teardown-e2e-", test))
