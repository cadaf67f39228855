#!/usr/bin/env python3
"""The window never waits on the account services: qeb-host with the real
plug-in, the fake service's sign-in and subscription routes made to accept
a request and never answer it (held until the client gives up at
[http] total_timeout, a few seconds here), in its own namespaces. Each
service lists the fake twice, so a request whose server is held goes on
to the next one, as the fail-over walk does.

Each of these returns to the page at once (timed by the page) and its
outcome comes once the time-out has passed, while the host's main loop
keeps running (judged by the host's own tick log) and the control bar
keeps following the pointer:
- the page's SignIn: the first server holds it, the second signs the user
  in, and the page hears code 8;
- Play of a channel that needs a subscription, signed in: the check is
  held, then answered without an asset, so the plan view;
- the sign-in dialog's button: while it works the dialog's fields and
  buttons but Close are greyed and a second press sends nothing, then
  "Login Error" shows and the dialog is usable again;
- Play signed out: the plan request is held, then "Failed to get any plan!".

usage: subscribe_wait_e2e.py BUILD_DIR"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import xsession  # noqa: E402
from xsession import near  # noqa: E402
import swarm as sw  # noqa: E402
import plugin_e2e  # noqa: E402
import subscribe_e2e  # noqa: E402
from subscribe_e2e import W, H, EMAIL, PASSWORD, CHANNEL, dialog_box, entry_points  # noqa: E402

# Each held request fails after this many seconds (under the 10 s that the
# sign-in's request allows itself in any case); the faults it stands for stood
# the window still for 10 to 60 s.
TIMEOUT_S = 9
# The longest the main loop may stand still and the longest a call may take
# to return to the page: well under the time-out a fault would show, well
# over what a loaded machine shows (up to 4.3 s seen at a load of 35 on
# 8 cores; under a second on a quiet one).
LONGEST_GAP_S = 6.0
CALL_MS = 5000

SILENT = {"fault": "silent"}

PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
<embed id="e" type="application/x-qebplayer"
       style="position: absolute; left: 0; top: 0; width: %dpx; height: %dpx">
<script>
window.callbacks = [];
window.onPlayCallback = function (m, c) {
  callbacks.push(c);
  report('callback', c);
};
function timed(fn) {
  const t = performance.now();
  fn();
  return performance.now() - t;
}
window.addEventListener('load', async function () {
  const e = document.getElementById('e');
  await step('signin');
  report('signed', {signin: timed(function () { e.SignIn('%s', '%s'); })});
  await step('play');
  report('played', {play: timed(function () { e.Play('qeb://7'); })});
  await step('again');
  report('again', {stop: timed(function () { e.Stop(); }), play: timed(function () { e.Play('qeb://7'); })});
  await step('end');
  report('end', callbacks.slice());
});
</script>
""" % (W, H, EMAIL, PASSWORD)


def scenario(http, https):
    def twice(path):
        entry = {"server": "127.0.0.1", "port": https, "url": path}
        return {"primary": [entry], "secondary": [dict(entry)]}
    return {
        "locator": {"locale": {"country": "DE"}, "services": [
            {"name": "Channel Service", "primary": [{"server": "127.0.0.1", "port": http,
                                                     "url": "a:/list/all;b:/list/live"}]},
            dict(twice("/users"), name="User Service"),
            dict(twice("/svc/ssb/TransferServlet"), name="Subscribe Service")]},
        "static": {"answers": [{"list": {"type": "full", "version": "2010-01-01 00:00:00",
                                         "items": [json.loads(CHANNEL)]}}]},
        "dynamic": {"records": [[4353, 5, 1]]},
        # The page's SignIn: held, then answered by the second server. The
        # dialog's sign-in: held on the server that answered, then the list
        # ends (the built-in entry is nowhere).
        "users": {"accounts": {EMAIL: {"password": PASSWORD, "USERID": "1AB", "ALIAS": "Al",
                                       "TOKEN": "tok", "PVR": "T", "U1": 3, "U2": 1, "T": "t"}},
                  "turns": [SILENT, {}, SILENT]},
        "transfer": {
            "X_GET_CC": {"CC_NUM": ""},
            # Held, then answered without an asset: no subscription.
            "X_SSB_CHECK": {"turns": [SILENT, {}]},
            # Answered twice, then held.
            "X_SSB_FIND_PLAN": {"MODE": 1, "turns": [{}, {}, SILENT], "ASSETS": [
                {"id": "A1", "NAME": "Premium month", "DESC": "Premium films, one month",
                 "ITEMS": [{"ITEM_CODE": "CH", "ITEM_ID": "1", "NAME": "Premium"}],
                 "PLANS": [{"id": "P1", "NAME": "Monthly", "ST": "", "ET": "", "D": "1", "DU": 2,
                            "DP": "$9.99", "P": 1, "PD": "7", "PDU": 4, "PDP": "0", "AR": 1}]}]}},
    }


def test(build, display, work, check):
    host_program = os.path.join(build, "src", "host", "qeb-host")
    server = xsession.PageServer({"/page.html": PAGE})
    os.makedirs(os.path.join(work, "swarm"))
    swarm = sw.Swarm(build, os.path.join(work, "swarm"))
    swarm.start_services()
    fake = plugin_e2e.ServiceFake(work)
    fake.set_scenario(scenario(int(fake.ports["HTTP"]), int(fake.ports["HTTPS"])))
    os.makedirs(os.path.join(work, "host"))
    settings_path = play_road.write_host_settings(
        work, swarm, server.url("/page.html"), fake.host_port(),
        "[tls]\nca_file = %s\n[http]\ntotal_timeout = %d\n" % (fake.ports["CERT"], TIMEOUT_S))
    ticks = os.path.join(work, "ticks.log")
    loop = play_road.MainLoopWatch(ticks)
    host = None

    def log_lines():
        return subscribe_e2e.log_lines(fake)

    def requests(route, root=None):
        return [r for r in log_lines() if r.get("route") == route
                and (root is None or r.get("request", {}).get("root") == root)]

    try:
        host = xsession.Host(display, host_program, server.url("/page.html"), {},
                             env={"SDL_AUDIODRIVER": "dummy", "QEB_SETTINGS": settings_path,
                                  "QEB_HOST_TICK_LOG": ticks},
                             workdir=os.path.join(work, "host"))
        display.wait_for("live list served", lambda: requests("dynamic") or None, timeout=90)
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]
        begin = time.monotonic()

        def returned(report, what):
            print("%s: %r" % (what, report), flush=True)
            for name, ms in report.items():
                if name != "callbacks":
                    check(ms < CALL_MS, "%s: %s returned to the page in %.0f ms" % (what, name, ms))

        def click(x, y):
            display.run("xdotool", "mousemove", str(wx + x), str(wy + y), "click", "1")

        def bar_shown(shot):
            # The left end of the bar's row: black while hidden, the bar's
            # light background while shown.
            row = [shot.pixel(wx + x, wy + H - 15) for x in range(2, 60, 2)]
            light = sum(1 for p in row if min(p) > 150)
            dark = sum(1 for p in row if near(p, (0, 0, 0)))
            return "shown" if light > len(row) // 2 else "hidden" if dark == len(row) else None

        def bar_follows(what):
            """The control bar comes when the pointer enters the element and
            goes when it leaves, while a request is held."""
            display.run("xdotool", "mousemove", str(wx + 60), str(wy + 60))
            shown = display.wait_for("bar shown " + what, lambda: bar_shown(display.screenshot()) == "shown"
                                     or None, timeout=20)
            display.run("xdotool", "mousemove", str(wx + W + 100), str(wy + 100))
            hidden = display.wait_for("bar hidden " + what, lambda: bar_shown(display.screenshot()) == "hidden"
                                      or None, timeout=20)
            check(bool(shown and hidden), "the control bar follows the pointer " + what)

        def info_shown(since, working=None):
            """Waits for the information view (a dialog without text fields,
            other than the dialog `working` whose fields are greyed) and
            returns its box and the seconds since `since`."""
            def found():
                shot = display.screenshot()
                box = dialog_box(shot, wx, wy)
                return box if box and box != working and not entry_points(shot, wx, wy, box) else None
            box = display.wait_for("information view", found, timeout=TIMEOUT_S * 6)
            return box, time.monotonic() - since

        def dialog(what, fields):
            def found():
                shot = display.screenshot()
                box = dialog_box(shot, wx, wy)
                if box is None:
                    return None
                points = entry_points(shot, wx, wy, box)
                return (box, points) if len(points) == fields else None
            return display.wait_for(what, found, timeout=TIMEOUT_S * 6)

        def greyed(shot, box):
            # No white text field is left inside the dialog.
            return dialog_box(shot, wx, wy) == box and not entry_points(shot, wx, wy, box)

        def primary(box):
            return box[2] - 45, box[3] - 31

        def after(t, what):
            took = time.monotonic() - t
            print("%s after %.1f s" % (what, took), flush=True)
            check(took >= TIMEOUT_S - 1, "%s came once the held request timed out (%.1f s)" % (what, took))

        # 1. The page's SignIn: held on the first server, answered by the
        # second; code 8 then.
        t = time.monotonic()
        server.release("signin")
        returned(server.report("signed", 60), "SignIn")
        bar_follows("while the sign-in is held")
        check(server.report("callback", TIMEOUT_S * 6) == "8", "the page hears code 8")
        after(t, "code 8")
        posts = requests("users")
        answers = [p.get("answer", {}) for p in posts]
        check(len(posts) == 2 and answers[0].get("fault") == "silent" and "fault" not in answers[1]
              and answers[1].get("label", "").startswith("users:success"),
              "two sign-in posts, the first held, the second answered: %r" % answers)

        # 2. Play signed in: the check is held, then answered without an
        # asset: the plan view.
        t = time.monotonic()
        server.release("play")
        returned(server.report("played", 60), "Play of a subscription channel, signed in")
        bar_follows("while the subscription is checked")
        plan, _ = dialog("plan view", 0)
        after(t, "the plan view")
        check(len(requests("transfer", "X_SSB_CHECK")) == 2, "the check went to both servers")

        # 3. Signed out from the plan view (code 9, the plan view again),
        # then the sign-in dialog: held, then "Login Error".
        x, y = primary(plan)
        click(x, y - 44)  # its sign button: "Sign Out"
        check(server.report("callback", 60) == "9", "signing out from the plan view: code 9")
        display.wait_for("plan view signed out", lambda: len(requests("transfer", "X_SSB_FIND_PLAN")) >= 2
                         or None, timeout=60)
        plan, _ = dialog("plan view again", 0)
        x, y = primary(plan)
        click(x, y - 44)  # now "Sign In"
        box, fields = dialog("sign-in dialog", 2)
        for point, text in zip(fields, (EMAIL, PASSWORD)):
            click(*point)
            display.run("xdotool", "type", "--delay", "30", text)
        signins = len(requests("users"))
        t = time.monotonic()
        click(*primary(box))
        display.wait_for("the dialog's sign-in sent", lambda: len(requests("users")) > signins or None,
                         timeout=30)
        # It shows that it works: its fields and buttons but Close greyed.
        shot = display.screenshot()
        display.save(os.path.join(work, "sign-in-working.png"))
        check(greyed(shot, box), "the dialog's fields and buttons are greyed while the sign-in is held")
        # Pressed again while it works: nothing more is sent.
        click(*primary(box))
        click(*primary(box))
        error, _ = info_shown(t, working=box)
        after(t, "the login error")
        display.save(os.path.join(work, "login-error.png"))
        check(len(requests("users")) == signins + 1, "the working dialog's button sent nothing more: %d posts"
              % (len(requests("users")) - signins))
        click(*primary(error))  # OK: the sign-in dialog again, usable
        display.wait_for("the sign-in dialog usable again", lambda: len(entry_points(
            display.screenshot(), wx, wy, box)) == 2 or None, timeout=30)

        # 4. Play signed out: the plan request is held, then the failure.
        t = time.monotonic()
        server.release("again")
        returned(server.report("again", 60), "Stop, Play signed out")
        bar_follows("while the plan is asked for")
        box, _ = info_shown(t)
        after(t, "\"Failed to get any plan!\"")
        display.save(os.path.join(work, "no-plan.png"))
        check(len(requests("transfer", "X_SSB_FIND_PLAN")) == 3, "the plan was asked for again")
        end = time.monotonic()

        gap = loop.longest_gap(begin, end)
        print("longest main-loop gap: %.2f s over %.0f s" % (gap, end - begin), flush=True)
        check(gap < LONGEST_GAP_S, "the window's main loop never stood still %.1f s (longest %.2f s)"
              % (LONGEST_GAP_S, gap))
        server.release("end")
        check(server.report("end", 60) == ["8", "9"], "the page heard code 8, then code 9")
        code = host.close_window(display)
        check(code == 0, "closing the window ends the host (rc %r)" % code)
    finally:
        if host:
            host.stop()
        fake.close()
        swarm.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-subscribe-wait-e2e-", test))
