#!/usr/bin/env python3
"""Whatever the order of sign-ins, sign-outs and their answers, one user:
qeb-host with the real plug-in, the fake service whose sign-in answers
slowly, and a local swarm's broker, in the test's own namespaces.

The page's SignIn runs on the request worker from a copy of the account
taken when it was called, so its outcome comes back to an account that may
have changed since. A table of orders, each ending in a known state:
  1. signed out, the right password, then a wrong one before the first
     answer came: signed in;
  2. signed in, a wrong password on its way while the plan view's
     "Sign Out" is pressed (that sign-out happens at once): signed out;
  3. signed out, a wrong password, then the right one: signed in;
  4. signed in, another user signs in (no sign-out between): signed in
     as that user.
After each row the three places that name the user must agree with it:
  - the account: a Play of the subscription channel asks whether the user
    holds it (X_SSB_CHECK with the user's id) when signed in, and only
    for the plan when signed out;
  - the stream's user id: a Play of the swarm's free channel logs in to
    the broker with BD_START_STREAM carrying it (zero signed out);
  - the channel manager's logon status: the plan view shows the alias and
    "Sign Out" when on, the sign-in hint and "Sign In" when off; judged
    against the plan views taken in known states of the same run (signed
    out, signed in as each user; drawn alike each time). A view with
    "Sign Out" and no alias matches none. The status's user id shows only
    in the channel manager's requests for the subscribed list: in row 4
    the first one after the sign-in must name the new user.

usage: signin_order_e2e.py BUILD_DIR"""
import json
import os
import sys
import types
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import xsession  # noqa: E402
import swarm as sw  # noqa: E402
import plugin_e2e  # noqa: E402
import subscribe_e2e  # noqa: E402
from subscribe_e2e import W, H, EMAIL, PASSWORD, dialog_box  # noqa: E402

WRONG = PASSWORD + "x"
USER_ID_TEXT = "1AB"
# Shown by the plan view signed in; long, so a view without it stands out.
ALIAS = "Al Viewer"
# A second account, to sign in over the first. Its alias is of another
# length, so the plan view tells the two users apart.
EMAIL_B, PASSWORD_B, USER_ID_B = "bea@example.com", "secret2", "2CD"
ALIAS_B = "Bea Other Viewer"

# What names the user in each known state: the user ids of the
# subscription channel's checks, and BD_START_STREAM's user id (8 bytes,
# network order, as the broker logs it; zero signed out).
STATES = {
    "out": {"checks": [], "stream": "0" * 16},
    "in": {"checks": [USER_ID_TEXT], "stream": "%016x" % int(USER_ID_TEXT, 16)},
    "in as B": {"checks": [USER_ID_B], "stream": "%016x" % int(USER_ID_B, 16)},
}

# Channel 7 needs a subscription; channel 8 is the swarm's stream, free.
SUB_CHANNEL = {"CH": {"FCHID": 8193, "AF": 1, "N": "Premium", "NUM": 7, "D": "Films all day", "T": "S"}}
SUB_ITEM_ID = str(8193 >> 12)
FREE_CHANNEL = {"CH": {"FCHID": sw.STREAM_ID, "AF": 1, "N": "Swarm", "NUM": 8}}

# How long the sign-in server takes to answer: long enough that the page's
# next call comes before the answer. Row 2 leaves it longer, as the test
# presses a button of the window in that time (the order is checked too).
SLOW_MS = 2500
SLOWER_MS = 6000

# A screen pixel differs when a colour channel is this far off.
PIXEL_TOL = 40
# The plan views of one state differ in at most this many pixels (they are
# drawn alike: 0 seen); the two known states differ in size, and so does a
# view that lacks only the alias.
SAME_MAX = 10

# The orders: the state each starts from, the page's SignIn passwords in
# one go (for the first account unless "email" names another), the sign-in
# answers they get in that order, whether the plan view's sign button is
# pressed while the last one is on its way, the state and page callbacks
# each must end with, and where given the user id the channel manager's
# next subscribed-list request must carry.
ROWS = [
    {"name": "right, then wrong before the answer", "start": "out", "delay": SLOW_MS,
     "passwords": [PASSWORD, WRONG], "answers": ["success", "failure"], "sign_out": False,
     "end": "in", "callbacks": ["8"]},
    {"name": "plan view's sign-out while a wrong sign-in is on its way", "start": "in",
     "delay": SLOWER_MS, "passwords": [WRONG], "answers": ["failure"], "sign_out": True,
     "end": "out", "callbacks": ["9"]},
    {"name": "wrong, then right", "start": "out", "delay": SLOW_MS,
     "passwords": [WRONG, PASSWORD], "answers": ["failure", "success"], "sign_out": False,
     "end": "in", "callbacks": ["8"]},
    # The logon status changes only on a sign-out: a new user's sign-in
    # over the first must still move its id to the new user.
    {"name": "another user over the signed-in one", "start": "in", "delay": SLOW_MS,
     "email": EMAIL_B, "passwords": [PASSWORD_B], "answers": ["success"], "sign_out": False,
     "end": "in as B", "callbacks": ["8"], "logon_id": USER_ID_B},
]

# The page runs the test's commands: a list of calls on the element made in
# one go, fetched from /cmd/<n> once step c<n> is released.
PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
<embed id="e" type="application/x-qebplayer"
       style="position: absolute; left: 0; top: 0; width: %dpx; height: %dpx">
<script>
window.onPlayCallback = function (m, c) { report('callback', String(c)); };
window.addEventListener('load', async function () {
  const e = document.getElementById('e');
  for (let n = 0; ; ++n) {
    let r;
    do {
      await step('c' + n);
      r = await fetch('/cmd/' + n, {cache: 'no-store'});
    } while (!r.ok);
    const out = [];
    for (const call of JSON.parse(await r.text())) {
      if (call[0] === 'SignIn') out.push(e.SignIn(call[1], call[2]));
      else if (call[0] === 'SignOut') out.push(e.SignOut());
      else if (call[0] === 'SetTVGuideUrl') out.push(e.SetTVGuideUrl(call[1]));
      else if (call[0] === 'Play') out.push(e.Play(call[1]));
      else if (call[0] === 'Stop') out.push(e.Stop());
    }
    report('done' + n, out);
  }
});
</script>
""" % (W, H)


class PageCalls:
    """page(*calls): the calls (lists of a method's name and arguments) made
    on the element of PAGE in one go, as its next command step; returns what
    they returned."""

    def __init__(self, server):
        self.server, self.n = server, 0

    def __call__(self, *calls):
        n = self.n
        self.n += 1
        self.server.pages["/cmd/%d" % n] = json.dumps(calls)
        self.server.release("c%d" % n)
        return self.server.report("done%d" % n, 60)


def fake_requests(fake, route=None, root=None):
    """The fake's logged requests of a route (and XML root)."""
    return [r for r in subscribe_e2e.log_lines(fake) if (route is None or r.get("route") == route)
            and (root is None or r.get("request", {}).get("root") == root)]


def fake_last_seq(fake):
    """The sequence number of the fake's last logged request (0: none)."""
    return max([r["seq"] for r in subscribe_e2e.log_lines(fake) if "seq" in r], default=0)


def scenario(http, https, broker_port, delay_ms):
    return {
        "locator": {"locale": {"country": "DE"}, "services": [
            {"name": "Channel Service", "primary": [{"server": "127.0.0.1", "port": http,
                                                     "url": "a:/list/all;b:/list/live"}]},
            {"name": "User Service", "primary": [{"server": "127.0.0.1", "port": https, "url": "/users"}]},
            {"name": "Subscribe Service", "primary": [{"server": "127.0.0.1", "port": https,
                                                       "url": "/svc/ssb/TransferServlet"}]},
            {"name": "Stream Channel", "primary": [{"server": "127.0.0.9", "port": 81, "url": "/s/"}]}]},
        "static": {"answers": [{"list": {"type": "full", "version": "2010-01-01 00:00:00",
                                         "items": [SUB_CHANNEL, FREE_CHANNEL]}}]},
        "dynamic": {"records": [[8193, 5, 1], [sw.STREAM_ID, 5, 1]]},
        # Channels chosen by number get their play URL from this list.
        "peers": {"list": [{"ip": "127.0.0.1", "port": broker_port, "id": 1}]},
        "users": {"accounts": {EMAIL: {"password": PASSWORD, "USERID": USER_ID_TEXT, "ALIAS": ALIAS,
                                       "TOKEN": "tok", "PVR": "T", "U1": 3, "U2": 1, "T": "t"},
                               EMAIL_B: {"password": PASSWORD_B, "USERID": USER_ID_B, "ALIAS": ALIAS_B,
                                         "TOKEN": "tok2", "PVR": "T", "U1": 3, "U2": 1, "T": "t"}},
                  "delay_ms": delay_ms},
        "transfer": {
            "X_GET_CC": {"CC_NUM": ""},
            # The check names no asset: the plan view follows.
            "X_SSB_FIND_PLAN": {"MODE": 1, "ASSETS": [
                {"id": "A1", "NAME": "Premium month", "DESC": "Premium films, one month",
                 "ITEMS": [{"ITEM_CODE": "CH", "ITEM_ID": SUB_ITEM_ID, "NAME": "Premium"}],
                 "PLANS": [{"id": "P1", "NAME": "Monthly", "ST": "", "ET": "", "D": "1", "DU": 2,
                            "DP": "$9.99", "P": 1, "PD": "7", "PDU": 4, "PDP": "0", "AR": 1}]}]}},
    }


def test(build, display, work, check):
    host_program = os.path.join(build, "src", "host", "qeb-host")
    server = xsession.PageServer({"/page.html": PAGE})
    os.makedirs(os.path.join(work, "swarm"))
    swarm = sw.Swarm(build, os.path.join(work, "swarm"))
    swarm.start_services()
    road = types.SimpleNamespace(swarm=swarm)  # what broker_events reads
    fake = plugin_e2e.ServiceFake(work)
    ports = (int(fake.ports["HTTP"]), int(fake.ports["HTTPS"]), swarm.broker_port)
    fake.set_scenario(scenario(*ports, SLOW_MS))
    os.makedirs(os.path.join(work, "host"))
    settings_path = play_road.write_host_settings(work, swarm, server.url("/page.html"), fake.host_port(),
                                                  "[tls]\nca_file = %s\n" % fake.ports["CERT"])
    host = None
    page = PageCalls(server)
    seen = []  # the page's callbacks of the current row

    def log_lines():
        return subscribe_e2e.log_lines(fake)

    def requests(route=None, root=None):
        return fake_requests(fake, route, root)

    def last_seq():
        return fake_last_seq(fake)

    def arrived(route):
        """Requests of the route that came, answered or not (the log has a
        delayed one only once it is answered)."""
        url = "http://127.0.0.1:%s/__fake/counters" % fake.ports["CONTROL"]
        with urllib.request.urlopen(url, timeout=10) as r:
            return json.loads(r.read().decode()).get("by_route", {}).get(route, 0)


    def callback(code):
        """Waits for the page's callback `code`; every callback that came
        on the way is kept in `seen`."""
        while True:
            seen.append(server.report("callback", 60))
            if seen[-1] == code:
                return

    def callbacks_left():
        while True:
            try:
                seen.append(server.report("callback", 0.5))
            except AssertionError:
                return

    try:
        host = xsession.Host(display, host_program, server.url("/page.html"), {},
                             env={"SDL_AUDIODRIVER": "dummy", "QEB_SETTINGS": settings_path},
                             workdir=os.path.join(work, "host"))
        display.wait_for("channel list served", lambda: requests("static") or None, timeout=90)
        display.wait_for("live list served", lambda: requests("dynamic") or None, timeout=90)
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]

        def pointer_away():
            # Off the element: no control bar, no button lit under it.
            display.run("xdotool", "mousemove", str(wx + W + 100), str(wy + 100))

        def view_of(shot):
            box = dialog_box(shot, wx, wy)
            if box is None:
                return None
            left, top, right, bottom = box
            rows = []
            for y in range(wy + top, wy + bottom + 1):
                start = (y * shot.width + wx + left) * 3
                rows.append(shot.data[start:start + (right - left + 1) * 3])
            return box, b"".join(rows)

        def steady_view(what):
            """The dialog once two screenshots in a row show it alike."""
            last = [None]

            def steady():
                view = view_of(display.screenshot())
                same = view is not None and view == last[0]
                last[0] = view
                return view if same else None
            return display.wait_for(what, steady, timeout=60)

        def differing(a, b):
            """Pixels in which two views differ; None when their boxes do."""
            if a[0] != b[0]:
                return None
            pa, pb = a[1], b[1]
            return sum(1 for i in range(0, len(pa), 3)
                       if max(abs(pa[i] - pb[i]), abs(pa[i + 1] - pb[i + 1]), abs(pa[i + 2] - pb[i + 2]))
                       > PIXEL_TOL)

        def closed():
            page(["Stop"])
            display.wait_for("no dialog", lambda: dialog_box(display.screenshot(), wx, wy) is None or None,
                             timeout=60)

        def plan_view_of_play(what):
            """Play of the subscription channel up to its plan view: the
            checks it sent (with the user ids they named) and the view."""
            checks = len(requests("transfer", "X_SSB_CHECK"))
            plans = len(requests("transfer", "X_SSB_FIND_PLAN"))
            page(["Play", "qeb://7"])
            display.wait_for("plan asked for (%s)" % what,
                             lambda: len(requests("transfer", "X_SSB_FIND_PLAN")) > plans or None, timeout=60)
            view = steady_view("plan view (%s)" % what)
            sent = [r["request"].get("fields", {}).get("USER_ID")
                    for r in requests("transfer", "X_SSB_CHECK")[checks:]]
            return sent, view

        def stream_user(what):
            """Play of the free channel: the user id of the engine's login
            to the swarm's broker."""
            def logins():
                return [e for e in play_road.broker_events(road, "recv")
                        if e.get("name") == "BD_START_STREAM"
                        and e.get("fields", {}).get("stream_id") == sw.STREAM_ID]
            before = len(logins())
            page(["Play", "qeb://8"])
            new = display.wait_for("BD_START_STREAM (%s)" % what, lambda: logins()[before:] or None, timeout=60)
            return new[0]["fields"].get("user_id")

        refs = {}

        def looks(view, state):
            """Whether a view is the plan view of `state` and of no other
            known state; prints how far it is from each."""
            far = {s: differing(view, refs[s]) for s in refs}
            print("plan view %r: %s" % (view[0], ", ".join(
                "sized unlike the signed-%s one" % s if d is None else "%d pixels from the signed-%s one" % (d, s)
                for s, d in far.items())), flush=True)

            def alike(d):
                return d is not None and d <= SAME_MAX
            return alike(far[state]) and not any(alike(d) for s, d in far.items() if s != state)

        def tell_apart(a, b):
            apart = differing(refs[a], refs[b])
            check(apart is None or apart > 10 * SAME_MAX, "the plan views signed %s and signed %s tell apart (%s)"
                  % (a, b, "sized apart" if apart is None else "%d pixels differ" % apart))

        # The known states: signed out before any sign-in, then signed in
        # by one sign-in with nothing else on its way.
        pointer_away()
        sent, refs["out"] = plan_view_of_play("signed out, first")
        display.save(os.path.join(work, "plan-signed-out.png"))
        check(sent == [], "signed out, Play of the subscription channel asks only for the plan: checks %r" % sent)
        closed()
        page(["SignIn", EMAIL, PASSWORD])
        callback("8")
        sent, refs["in"] = plan_view_of_play("signed in, first")
        display.save(os.path.join(work, "plan-signed-in.png"))
        check(sent == STATES["in"]["checks"], "signed in, Play of the subscription channel checks the user: %r"
              % sent)
        tell_apart("in", "out")
        closed()
        check(stream_user("signed in, first") == STATES["in"]["stream"], "signed in, the stream names the user")
        closed()
        # The second user, signed in from signed out.
        page(["SignOut"], ["SignIn", EMAIL_B, PASSWORD_B])
        callback("8")
        sent, refs["in as B"] = plan_view_of_play("signed in as B, first")
        display.save(os.path.join(work, "plan-signed-in-as-b.png"))
        check(sent == STATES["in as B"]["checks"],
              "signed in as B, Play of the subscription channel checks B: %r" % sent)
        tell_apart("in as B", "out")
        tell_apart("in as B", "in")
        closed()
        seen.clear()

        for i, row in enumerate(ROWS, 1):
            name = "row %d (%s)" % (i, row["name"])
            print("--- " + name, flush=True)
            fake.set_scenario(scenario(*ports, SLOW_MS))
            # Reset to the row's start; the page's SignOut comes after any
            # sign-in still on its way, as does the plan view that shows it.
            closed()
            if row["start"] == "in":
                page(["SignOut"], ["SignIn", EMAIL, PASSWORD])
                callback("8")
                if "logon_id" in row:
                    # Soon after a sign-in the channel manager asks for the
                    # subscribed list as that user: wait for it, so that a
                    # request naming the first user after the row's sign-in
                    # can only come from a logon status left unchanged.
                    since = requests("users")[-1]["seq"]
                    display.wait_for("%s: a subscribed-list request as the first user" % name, lambda: [
                        r for r in requests("subscribed")
                        if r["seq"] > since and r["request"].get("userid") == USER_ID_TEXT] or None, timeout=90)
            else:
                page(["SignOut"])
                sent, view = plan_view_of_play(name + " start")
                check(sent == [] and looks(view, "out"), "%s starts signed out (checks %r)" % (name, sent))
                closed()
            seen.clear()
            fake.set_scenario(scenario(*ports, row["delay"]))
            email = row.get("email", EMAIL)
            signins = len(requests("users"))
            if row["sign_out"]:
                pointer_away()
                sent, plan = plan_view_of_play(name + " signed in")
                check(sent == STATES["in"]["checks"] and looks(plan, "in"),
                      "%s: the plan view signed in, to sign out from (checks %r)" % (name, sent))
            came = arrived("users")
            page(*[["SignIn", email, p] for p in row["passwords"]])
            if row["sign_out"]:
                display.wait_for("the sign-in on its way", lambda: arrived("users") > came or None, timeout=60)
                x, y = plan[0][2] - 45, plan[0][3] - 31 - 44  # the sign button, above the foot row
                display.run("xdotool", "mousemove", str(wx + x), str(wy + y), "click", "1")
                callback("9")
                check(len(requests("users")) == signins,
                      "%s: the sign-out came while the sign-in was on its way (not answered yet)" % name)
                pointer_away()
            if "success" in row["answers"]:
                callback("8")
            # The page hears of a sign-in after the channel manager has: a
            # request logged from here on was made as the sign-in left it
            # (unless made just before and still on its way).
            heard = last_seq()
            display.wait_for("%s: every sign-in answered" % name,
                             lambda: len(requests("users")) >= signins + len(row["answers"]) or None, timeout=90)
            posts = requests("users")[signins:]
            got = [(p.get("request", {}).get("username"), p.get("request", {}).get("password"),
                    p.get("answer", {}).get("label", "")) for p in posts]
            check([(u, p) for u, p, _ in got] == [(email, p) for p in row["passwords"]]
                  and all(label == "users:" + a for (_, _, label), a in zip(got, row["answers"])),
                  "%s: the sign-ins went out in the page's order and got %s" % (name, row["answers"]))
            if row["sign_out"]:
                # The plan view of the sign-out: asked for after the
                # sign-in's answer, as the page's calls are in turn.
                display.wait_for("%s: the plan view after the sign-out" % name, lambda: [
                    r for r in requests("transfer", "X_SSB_FIND_PLAN") if r["seq"] > posts[-1]["seq"]] or None,
                    timeout=60)
                view = steady_view(name + " after the sign-out")
                check(looks(view, "out"), "%s: the plan view after the sign-out shows the user signed out" % name)

            # The three agree with the row's end.
            end = row["end"]
            closed()
            sent, view = plan_view_of_play(name + " end")
            display.save(os.path.join(work, "row-%d-plan.png" % i))
            check(sent == STATES[end]["checks"],
                  "%s: the account is signed %s: Play of the subscription channel sent checks %r" % (name, end, sent))
            check(looks(view, end), "%s: the logon status is signed %s (plan view)" % (name, end))
            closed()
            user = stream_user(name + " end")
            check(user == STATES[end]["stream"], "%s: the stream's user id is signed %s: %s" % (name, end, user))
            closed()
            if "logon_id" in row:
                # The channel manager asks for the subscribed list once a
                # cycle (60 s here), and sooner after its logon status
                # changed, with the status's user id.
                asked = display.wait_for("%s: a subscribed-list request after the sign-in" % name, lambda: [
                    r for r in requests("subscribed") if r["seq"] > heard] or None, timeout=90)
                ids = [r["request"].get("userid") for r in asked]
                check(ids[0] == row["logon_id"], "%s: the channel manager's logon status names %s: its subscribed-"
                      "list requests since asked for %r" % (name, row["logon_id"], ids))
            callbacks_left()
            check(seen == row["callbacks"], "%s: the page heard %r (%r)" % (name, row["callbacks"], seen))

        code = host.close_window(display)
        check(code == 0, "closing the window ends the host (rc %r)" % code)
    finally:
        if host:
            host.stop()
        fake.close()
        swarm.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-signin-order-e2e-", test))
