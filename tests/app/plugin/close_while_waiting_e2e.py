#!/usr/bin/env python3
"""Closing the window while an account request waits on a service that
never answers: qeb-host with the real plug-in under ASan, the fake
service listing the user and subscription services twice (so a held
request would go on to the second entry after its time-out) and
[http] total_timeout 15 s, in the test's own namespaces.

Each case is a host run of its own, with its own fake, settings and user
folder:
- a SignIn held on the first entry, the window closed about 2 s after it;
- the same, the host sent SIGTERM instead (it ends as on a window close);
- signed in (a first sign-in answered), the Play of a subscription channel
  whose X_SSB_CHECK is held, the window closed while it waits;
- nothing running, the window closed.

The host must exit 0 (and without a sanitizer report) within seconds of
the close while a request is held (EXIT_WITHIN_S): a request still
running is broken off and goes to no further entry. The fake's log shows the held request arrived
before the close, so a case cannot pass without one.

usage: close_while_waiting_e2e.py BUILD_DIR"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import xsession  # noqa: E402
import swarm as sw  # noqa: E402
import plugin_e2e  # noqa: E402
import subscribe_e2e  # noqa: E402
import subscribe_wait_e2e  # noqa: E402
from subscribe_e2e import EMAIL, PASSWORD  # noqa: E402

# Each entry holds a request up to this long (a sign-in allows itself 10 s
# at most); with two entries a host that waits the request out lives on
# for tens of seconds after the close.
TOTAL_TIMEOUT_S = 15
# From the close (or SIGTERM) sent to the host's exit, leak check included:
# 1.3 to 4.6 s seen under ASan (its leak check alone takes about 2.5 s, more
# on a loaded machine), about 1 s without; a host that waits the request
# out lives 19 to 30 s after the close. The margin is for loaded machines.
EXIT_WITHIN_S = 10.0
# The close comes this long after the page's call.
CLOSE_AFTER_S = 2.0

SILENT = {"fault": "silent"}

# The page signs in at step "signin" and plays channel 7 at step "play";
# each case releases only the steps it needs.
PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
<embed id="e" type="application/x-qebplayer"
       style="position: absolute; left: 0; top: 0; width: 640px; height: 360px">
<script>
window.onPlayCallback = function (m, c) { report('callback', c); };
window.addEventListener('load', async function () {
  const e = document.getElementById('e');
  await step('signin');
  e.SignIn('%s', '%s');
  report('signed', 1);
  await step('play');
  e.Play('qeb://7');
  report('played', 1);
});
</script>
""" % (EMAIL, PASSWORD)


def scenario(http, https, users, transfer):
    """subscribe_wait_e2e's service (each account service listed twice, a
    subscription channel, the account) with the case's own sign-in and
    account answers."""
    s = subscribe_wait_e2e.scenario(http, https)
    s["users"] = dict(users, accounts=s["users"]["accounts"])
    s["transfer"] = dict({"X_GET_CC": {"CC_NUM": ""}}, **transfer)
    return s


def visible(display):
    r = display.run("xdotool", "search", "--onlyvisible", "--name", "^QEB Player$")
    return r.returncode == 0 and bool(r.stdout.split())


def close_timed(display, host, wait=60):
    """Closes the host's window as a user does (Alt+F4) and returns (exit
    status or None, seconds from the key press to the exit). A press the
    window manager lost (the window still shown 10 s on) is pressed again,
    and the time counts from the press that took. The status goes to the
    sanitizer watch with the host's stop."""
    sent = None
    for _ in range(2):
        try:
            display.run("xdotool", "search", "--name", "^QEB Player$", "windowactivate", "--sync")
        except subprocess.TimeoutExpired:
            pass
        sent = time.monotonic()
        display.run("xdotool", "key", "--clearmodifiers", "alt+F4")
        end = sent + 10
        while time.monotonic() < end and host.proc.poll() is None and visible(display):
            time.sleep(0.1)
        if host.proc.poll() is not None or not visible(display):
            break
        print("the window still shows 10 s after Alt+F4: pressed again", flush=True)
    try:
        rc = host.proc.wait(wait)
    except subprocess.TimeoutExpired:
        print("host still running %d s after its window was closed; its threads:" % wait, flush=True)
        host.print_stacks()
        return None, time.monotonic() - sent
    return rc, time.monotonic() - sent


def sigterm_timed(display, host):
    """SIGTERM to the host: (exit status, seconds from the signal to the
    exit). Host.stop sends it at once and kills only after 30 s."""
    sent = time.monotonic()
    rc = host.stop()
    return rc, time.monotonic() - sent


# --- the cases -------------------------------------------------------

def held_sign_in(ctx, check):
    """SignIn; the first user-service entry holds it."""
    ctx.server.release("signin")
    ctx.server.report("signed", 60)
    called = time.monotonic()
    ctx.wait_for("the held sign-in", lambda: ctx.held("users"), timeout=30)
    return called


def held_check(ctx, check):
    """Signed in by a first sign-in that is answered; then the Play of a
    subscription channel, whose X_SSB_CHECK the first entry holds."""
    ctx.server.release("signin")
    check(ctx.server.report("callback", 60) == "8", "the first sign-in is answered: the page hears code 8")
    posts = ctx.requests("users")
    check(len(posts) == 1 and posts[0].get("outcome") == "answered"
          and posts[0].get("answer", {}).get("label", "").startswith("users:success"),
          "one sign-in post, answered with success: %r" % [p.get("answer") for p in posts])
    ctx.server.release("play")
    ctx.server.report("played", 60)
    called = time.monotonic()
    ctx.wait_for("the held subscription check", lambda: ctx.held("transfer", "X_SSB_CHECK"), timeout=30)
    return called


def idle(ctx, check):
    return None


CLOSE, TERM = "window close", "SIGTERM"

# name, what the page does, the request held (route, root) or None, how the
# host is ended, the users and transfer sections of the scenario.
CASES = [
    ("sign-in held", held_sign_in, ("users", None), CLOSE, SILENT, {}),
    ("sign-in held, SIGTERM", held_sign_in, ("users", None), TERM, SILENT, {}),
    ("subscription check held", held_check, ("transfer", "X_SSB_CHECK"), CLOSE, {},
     {"X_SSB_CHECK": SILENT}),
    ("idle", idle, None, CLOSE, {}, {}),
]


class Case:
    """One host run: its page server, fake service, settings, user folder."""

    def __init__(self, display, work):
        self.display, self.work = display, work
        os.makedirs(os.path.join(work, "host"))
        self.server = xsession.PageServer({"/page.html": PAGE})
        self.fake = plugin_e2e.ServiceFake(work)
        self.host = None

    def start_host(self, build, swarm, users, transfer):
        self.fake.set_scenario(scenario(int(self.fake.ports["HTTP"]), int(self.fake.ports["HTTPS"]),
                                        users, transfer))
        settings = play_road.write_host_settings(
            self.work, swarm, self.server.url("/page.html"), self.fake.host_port(),
            "[tls]\nca_file = %s\n[http]\ntotal_timeout = %d\n" % (self.fake.ports["CERT"], TOTAL_TIMEOUT_S))
        # A user folder of the case's own: no account kept by an earlier case.
        play_road.edit_settings(settings, {"user_folder": os.path.join(self.work, "user")})
        self.host = xsession.Host(self.display, os.path.join(build, "src", "host", "qeb-host"),
                                  self.server.url("/page.html"), {},
                                  env={"SDL_AUDIODRIVER": "dummy", "QEB_SETTINGS": settings},
                                  workdir=os.path.join(self.work, "host"))

    def wait_for(self, what, fn, timeout):
        return self.display.wait_for(what, fn, timeout=timeout)

    def requests(self, route, root=None):
        return [r for r in subscribe_e2e.log_lines(self.fake) if r.get("route") == route
                and (root is None or r.get("request", {}).get("root") == root)]

    def held(self, route, root=None):
        """Requests of the route (and root) the fake has read and holds."""
        return [r for r in self.requests(route, root) if r.get("outcome") == "silent"] or None

    def close(self):
        if self.host:
            self.host.stop()
        self.fake.close()
        self.server.close()


def run_case(build, display, work, swarm, check, case):
    name, act, held, how, users, transfer = case
    print("--- %s" % name, flush=True)
    failed = len(check.failures)
    c = Case(display, work)
    try:
        c.start_host(build, swarm, users, transfer)
        c.wait_for("live list served", lambda: c.requests("dynamic") or None, timeout=90)
        display.wait_for("window", lambda: display.window("QEB Player"))
        called = act(c, check)
        if held:
            route, root = held
            what = root or "sign-in"
            check(len(c.held(route, root) or []) == 1,
                  "%s: the fake holds the %s request before the close" % (name, what))
            time.sleep(max(0.0, called + CLOSE_AFTER_S - time.monotonic()))
        rc, took = (close_timed if how == CLOSE else sigterm_timed)(display, c.host)
        print("%s: host ended %.2f s after the %s (status %r)" % (name, took, how, rc), flush=True)
        check(rc == 0, "%s: the %s ends the host with status 0 (%r)" % (name, how, rc))
        if held:
            check(rc is not None and took < EXIT_WITHIN_S, "%s: the host ends within %.0f s of the %s (%.1f s)"
                  % (name, EXIT_WITHIN_S, how, took))
            # A request that hung on would have gone on to the list's
            # second entry once the first timed out.
            time.sleep(1)
            check(len(c.requests(route, root)) == 1, "%s: the broken-off request went to no further entry (%d sent)"
                  % (name, len(c.requests(route, root))))
    except AssertionError as e:  # a report or wait that never came
        check(False, "%s: %s" % (name, e))
    finally:
        c.close()
        if c.host and len(check.failures) > failed:
            print(c.host.log()[-3000:], flush=True)


def test(build, display, work, check):
    os.makedirs(os.path.join(work, "swarm"))
    swarm = sw.Swarm(build, os.path.join(work, "swarm"))
    try:
        swarm.start_services()
        for i, case in enumerate(CASES):
            run_case(build, display, os.path.join(work, "case%d" % i), swarm, check, case)
    finally:
        swarm.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-close-waiting-e2e-", test))
