#!/usr/bin/env python3
"""A change of user leaves nothing of the first user's subscriptions:
qeb-host with the real plug-in, the fake service with two accounts and a
local swarm's broker, in the test's own namespaces.

Account A holds the swarm's channel, a subscription channel, with a
channel password; account B holds nothing (its subscribed list is
"success" without a channel). A Play of the channel under A logs in to
the broker with A's password as the login's extra bytes; under B it must
go the subscription road: a check whether B holds it (X_SSB_CHECK naming
B), then the plan view.

Each row starts signed out, signs A in, waits for A's subscribed list and
proves it applied (a Play streams with A's password), then moves to B by
one road:
  1. the page's SignIn of B over A, then a Play at once;
  2. the same, the Play after the next cycle's subscribed-list request
     (B's) has been answered;
  3. the TV guide's hand-over (SetTVGuideUrl) naming B over A, then a Play;
  4. the page's SignOut, then B's SignIn, then a Play (the road that
     clears A's subscriptions by the sign-out).
After the change: no stream starts for the channel (none with A's
password), the Play checks B's account, and the channel manager asks for
B's subscribed list at once and never for A's again.

A last row signs in a third account, C, over A, and the service answers
it "success" with an empty USERID: no sign-in at all. A stays whole: no
callback 8, and a Play streams as A with A's password (never A's password
under another user id).

usage: user_change_e2e.py BUILD_DIR"""
import os
import subprocess
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import xsession  # noqa: E402
import swarm as sw  # noqa: E402
import plugin_e2e  # noqa: E402
import signin_order_e2e  # noqa: E402
from subscribe_e2e import W, EMAIL, PASSWORD, dialog_box  # noqa: E402
from signin_order_e2e import USER_ID_TEXT as USER_ID_A, EMAIL_B, PASSWORD_B, USER_ID_B, ALIAS_B  # noqa: E402

# The swarm's stream, offered to subscribers only; the page plays it by
# its number.
CHANNEL = {"CH": {"FCHID": sw.STREAM_ID, "AF": 1, "N": "Premium", "NUM": 7, "D": "Films all day", "T": "S"}}
PLAY = "qeb://7"
# The engine reads a channel's password as the hex digits of its login's
# extra bytes: "pwA" written so, as the broker logs those bytes.
PW_A = b"pwA".hex().upper()

# The third account: the service answers its sign-in "success" with an
# empty USERID, which names nobody.
EMAIL_C, PASSWORD_C = "cy@example.com", "secret3"

# The guide's key (key 'K'), a new one each run: the hand-over is read with
# the key the settings give, not the built-in one.
GUIDE_KEY = os.urandom(32).hex()

# Asked for once a cycle (60 s) and, once the user changed, at once: a
# request later than this after the change only came with the cycle.
SOON_S = 10
CYCLE_S = 60
# How long to wait for a subscribed-list request after a change: past the
# next cycle.
LIST_WAIT_S = CYCLE_S + 20

# The roads from A to B: whether A signs out first, how B comes ("signin":
# the page's SignIn; "guide": the guide's hand-over; "no_id": C's SignIn,
# which names nobody, so A stays), and whether the Play waits for a
# subscribed-list request after the change.
ROWS = [
    {"name": "B signs in over A, Play at once", "sign_out_first": False, "by": "signin", "play_after_list": False},
    {"name": "B signs in over A, Play after a subscribed-list period", "sign_out_first": False, "by": "signin",
     "play_after_list": True},
    {"name": "the guide hands over to B while A is signed in", "sign_out_first": False, "by": "guide",
     "play_after_list": False},
    {"name": "A signs out, then B signs in", "sign_out_first": True, "by": "signin", "play_after_list": False},
    {"name": "C's sign-in is answered without a user id while A is signed in", "sign_out_first": False,
     "by": "no_id", "play_after_list": False},
]

# The page runs the test's commands (SignIn, SignOut, SetTVGuideUrl, Play,
# Stop) as signin_order_e2e's does.
PAGE = signin_order_e2e.PAGE


def scenario(http, https, broker_port):
    """signin_order_e2e's service (both accounts, the account server) with
    the swarm's channel as the one subscription channel, held by A."""
    sc = signin_order_e2e.scenario(http, https, broker_port, 0)
    sc["static"] = {"answers": [{"list": {"type": "full", "version": "2010-01-01 00:00:00", "items": [CHANNEL]}}]}
    sc["dynamic"] = {"records": [[sw.STREAM_ID, 5, 1]]}
    sc["subscribed"] = {"by_user": {USER_ID_A: [[sw.STREAM_ID, PW_A]], USER_ID_B: []}, "channels": []}
    sc["users"]["accounts"][EMAIL_C] = {"password": PASSWORD_C, "USERID": "", "ALIAS": "Cy", "TOKEN": "tok3",
                                        "PVR": "T", "U1": 3, "U2": 1, "T": "t3"}
    sc["transfer"]["X_SSB_FIND_PLAN"]["ASSETS"][0]["ITEMS"][0]["ITEM_ID"] = str(sw.STREAM_ID >> 12)
    return sc


def guide_hand_over(xml):
    """The guide's hand-over text: upper-case hex of the XML enciphered by
    openssl under GUIDE_KEY (AES-256-CBC, zero IV)."""
    r = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", GUIDE_KEY, "-iv", "0" * 32],
                       input=xml.encode(), capture_output=True, check=True, timeout=30)
    return r.stdout.hex().upper()


def test(build, display, work, check):
    host_program = os.path.join(build, "src", "host", "qeb-host")
    server = xsession.PageServer({"/page.html": PAGE})
    os.makedirs(os.path.join(work, "swarm"))
    swarm = sw.Swarm(build, os.path.join(work, "swarm"))
    swarm.start_services()
    road = types.SimpleNamespace(swarm=swarm)  # what broker_events reads
    fake = plugin_e2e.ServiceFake(work)
    fake.set_scenario(scenario(int(fake.ports["HTTP"]), int(fake.ports["HTTPS"]), swarm.broker_port))
    os.makedirs(os.path.join(work, "host"))
    settings_path = play_road.write_host_settings(
        work, swarm, server.url("/page.html"), fake.host_port(),
        "[tls]\nca_file = %s\n[keys]\ntag_K = %s\n" % (fake.ports["CERT"], GUIDE_KEY))
    host = None
    page = signin_order_e2e.PageCalls(server)

    def requests(route=None, root=None):
        return signin_order_e2e.fake_requests(fake, route, root)

    def last_seq():
        return signin_order_e2e.fake_last_seq(fake)

    def list_requests(since):
        return [r for r in requests("subscribed") if r["seq"] > since]

    def logins():
        """The engine's logins to the broker for the channel: (user id,
        extra bytes), both hex as the broker logs them."""
        return [(e["fields"].get("user_id"), e["fields"].get("extra"))
                for e in play_road.broker_events(road, "recv")
                if e.get("name") == "BD_START_STREAM" and e.get("fields", {}).get("stream_id") == sw.STREAM_ID]

    def callbacks_left():
        """Drops the page's callbacks that came so far."""
        while True:
            try:
                server.report("callback", 0.2)
            except AssertionError:
                return

    def callback(code):
        """Waits for the page's callback `code`."""
        while server.report("callback", 60) != code:
            pass

    def within(what, found, timeout):
        """found() once true within timeout, else None (told, not raised)."""
        try:
            return display.wait_for(what, found, timeout=timeout)
        except AssertionError as e:
            print(e, flush=True)
            return None

    def closed():
        page(["Stop"])
        display.wait_for("no dialog", lambda: dialog_box(display.screenshot(), wx, wy) is None or None, timeout=60)

    def play(what):
        """A Play of the channel up to where it led: a login to the broker,
        or the plan asked for after any check. The new logins, the user ids
        of the checks sent and whether the plan was asked for."""
        before = (len(logins()), len(requests("transfer", "X_SSB_CHECK")),
                  len(requests("transfer", "X_SSB_FIND_PLAN")))
        page(["Play", PLAY])
        within("%s: a stream or the plan" % what, lambda: len(logins()) > before[0]
               or len(requests("transfer", "X_SSB_FIND_PLAN")) > before[2] or None, timeout=60)
        # One road excludes the other; a short look for anything late.
        time.sleep(1)
        out = types.SimpleNamespace(
            logins=logins()[before[0]:],
            checks=[r["request"].get("fields", {}).get("USER_ID")
                    for r in requests("transfer", "X_SSB_CHECK")[before[1]:]],
            plan=len(requests("transfer", "X_SSB_FIND_PLAN")) > before[2])
        print("%s: logins (user id, extra) %r, checks %r, plan %s" % (what, out.logins, out.checks, out.plan),
              flush=True)
        closed()
        return out

    def signed_out(what, tries=10):
        """Signs out; true once a Play asks only for the plan (no check, no
        stream), within `tries` Plays a second apart. A sign-out ends the
        user's subscriptions at once: a row's own sign-out allows one Play;
        a row's start allows more, after a row that failed."""
        page(["SignOut"])
        for _ in range(tries):
            out = play(what)
            if not out.logins and not out.checks and out.plan:
                return True
            time.sleep(1)
        return False

    def sign_in(email, password):
        """The page's SignIn up to its callback; the sign-in's entry."""
        callbacks_left()
        users = len(requests("users"))
        page(["SignIn", email, password])
        callback("8")
        return display.wait_for("the sign-in's answer", lambda: requests("users")[users:] or None, timeout=30)[0]

    def stays_a(name, change_seq):
        """After a sign-in that names nobody: A is still signed in
        everywhere. A Play streams as A with A's password; no stream pairs
        A's password with another user id; the lists name A only."""
        out = play(name + ", after the change")
        id_a = "%016x" % int(USER_ID_A, 16)
        check(bool(out.logins) and all(user == id_a and extra == PW_A.lower() for user, extra in out.logins),
              "%s: the Play streams as A with A's password (logins %r)" % (name, out.logins))
        check(not any(extra == PW_A.lower() and user != id_a for user, extra in logins()),
              "%s: no stream start pairs A's password with another user id (logins %r)" % (name, logins()))
        check(not out.checks and not out.plan,
              "%s: no subscription check and no plan (checks %r, plan %s)" % (name, out.checks, out.plan))
        lists = [r["request"].get("userid") for r in list_requests(change_seq)]
        check(all(u == USER_ID_A for u in lists),
              "%s: the subscribed-list requests since the change name A only: %r" % (name, lists))

    def run_row(name, row):
        check(signed_out(name + ", start"), "%s: starts signed out (a Play asks only for the plan)" % name)
        # A, with its subscribed list applied.
        since = sign_in(EMAIL, PASSWORD)["seq"]
        asked = within("%s: A's subscribed list" % name, lambda: [
            r for r in list_requests(since) if r["request"].get("userid") == USER_ID_A] or None, timeout=LIST_WAIT_S)
        time.sleep(1)  # applied just after its answer
        base = play(name + ", as A")
        if not check(bool(asked) and bool(base.logins) and all(extra == PW_A.lower() for _, extra in base.logins),
                     "%s: A's subscribed list asked for (%s) and as A the channel streams with A's password "
                     "(logins %r)" % (name, "yes" if asked else "no", base.logins)):
            return

        # The change to B.
        if row["sign_out_first"]:
            check(signed_out(name + ", A signed out", tries=1),
                  "%s: A signed out (a Play at once asks only for the plan)" % name)
        callbacks_left()
        users = len(requests("users"))
        change_seq, change_mono = last_seq(), time.monotonic()
        if row["by"] == "no_id":
            page(["SignIn", EMAIL_C, PASSWORD_C])
            answer = display.wait_for("C's sign-in answered", lambda: requests("users")[users:] or None,
                                      timeout=30)[0]
            print("%s: C's sign-in answer: %s" % (name, answer.get("answer_xml")), flush=True)
            try:
                code = server.report("callback", 5)
            except AssertionError:
                code = None
            check(code is None, "%s: no page callback after a sign-in without a user id (got %r)" % (name, code))
            stays_a(name, answer["seq"])
            return
        if row["by"] == "guide":
            # B's user id in decimal, alias and name.
            page(["SetTVGuideUrl", guide_hand_over("<R><L>1</L><F>%d</F><N>%s</N><U3>%s</U3></R>"
                                                   % (int(USER_ID_B, 16), ALIAS_B, EMAIL_B))])
        else:
            page(["SignIn", EMAIL_B, PASSWORD_B])
            callback("8")
            # From the sign-in's answer on (a list request of A's cycle may
            # be on its way while the sign-in is).
            answer = display.wait_for("B's sign-in answered", lambda: requests("users")[users:] or None,
                                      timeout=30)[0]
            change_seq, change_mono = answer["seq"], answer["mono"]
        if row["play_after_list"]:
            # B's list is asked for at once; the Play waits for the next
            # cycle's request and its answer (without entries: refused).
            within("%s: the next cycle's subscribed-list request" % name, lambda: [
                r for r in list_requests(change_seq) if r["mono"] - change_mono > SOON_S] or None,
                timeout=LIST_WAIT_S)
            time.sleep(1)
        out = play(name + ", after the change")
        within("%s: a subscribed-list request after the change" % name, lambda: list_requests(change_seq) or None,
               timeout=max(1, change_mono + LIST_WAIT_S - time.monotonic()))
        lists = [(r["request"].get("userid"), round(r["mono"] - change_mono, 1)) for r in list_requests(change_seq)]
        print("%s: subscribed-list requests since the change (user id, seconds after): %r" % (name, lists),
              flush=True)

        # The change itself took: the Play acts for B, by the user id of
        # its stream or of its check.
        check(any(user == "%016x" % int(USER_ID_B, 16) for user, _ in out.logins) or USER_ID_B in out.checks,
              "%s: the Play after the change acts for B (logins %r, checks %r)" % (name, out.logins, out.checks))
        check(not any(extra == PW_A.lower() for _, extra in out.logins),
              "%s: no stream carries A's password (logins %r)" % (name, out.logins))
        check(not out.logins, "%s: no stream starts for the subscription channel under B (logins %r)"
              % (name, out.logins))
        check(out.checks == [USER_ID_B] and out.plan,
              "%s: the Play asks whether B holds the channel and offers the plan (checks %r, plan %s)"
              % (name, out.checks, out.plan))
        check(bool(lists) and all(u == USER_ID_B for u, _ in lists),
              "%s: the subscribed-list requests since the change name B only: %r" % (name, lists))
        check(bool(lists) and lists[0][1] <= SOON_S,
              "%s: B's subscribed list is asked for within %d s of the change: %r" % (name, SOON_S, lists[:1]))

    try:
        host = xsession.Host(display, host_program, server.url("/page.html"), {},
                             env={"SDL_AUDIODRIVER": "dummy", "QEB_SETTINGS": settings_path},
                             workdir=os.path.join(work, "host"))
        display.wait_for("channel list served", lambda: requests("static") or None, timeout=90)
        display.wait_for("live list served", lambda: requests("dynamic") or None, timeout=90)
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]
        # Off the element: no control bar over the dialogs.
        display.run("xdotool", "mousemove", str(wx + W + 100), str(wy + 100))

        for i, row in enumerate(ROWS, 1):
            name = "row %d (%s)" % (i, row["name"])
            print("--- " + name, flush=True)
            started = time.monotonic()
            failures = len(check.failures)
            try:
                run_row(name, row)
            except AssertionError as e:
                # A wait that never ended: the next row starts over from a
                # sign-out.
                check(False, "%s: %s" % (name, e))
                try:
                    closed()
                except AssertionError as e2:
                    print("%s: after the row: %s" % (name, e2), flush=True)
            print("--- %s: %s in %.0f s" % (name, "failed" if len(check.failures) > failures else "passed",
                                          time.monotonic() - started), flush=True)

        code = host.close_window(display)
        check(code == 0, "closing the window ends the host (rc %r)" % code)
    finally:
        if host:
            host.stop()
        fake.close()
        swarm.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-user-change-e2e-", test))
