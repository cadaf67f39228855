#!/usr/bin/env python3
"""The subscription dialogs in qeb-host under Xvfb + openbox, against the
fake service (locator, a channel list whose only channel needs a
subscription, and the account server): the page's Play of that channel
opens the plan dialog, centred over the player view; Stop closes it. A
second Play goes the whole road by mouse and keyboard: sign in, a card
(typed through the card-number filter) registered, the order confirmed;
the fake's log holds the exact request texts, the subscribed list is asked
for again once the order is confirmed, and the channel plays (a local swarm
sends it). Signed in, Plays of the channel then ask whether the user holds
it: an answer naming no asset offers the plan; one naming an asset shows
the information view with the asset's start date instead.

Runs in its own network and IPC namespaces like the other plug-in tests.

usage: subscribe_e2e.py BUILD_DIR"""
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

W, H = 800, 560

PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
<embed id="e" type="application/x-qebplayer"
       style="position: absolute; left: 0; top: 0; width: %dpx; height: %dpx">
<script>
window.callbacks = [];
window.onPlayCallback = function (m, c) { callbacks.push(c); };
window.addEventListener('load', async function () {
  const e = document.getElementById('e');
  const url = decodeURIComponent(location.hash.slice(1));
  await step('play');
  e.Play(url);
  report('played', 1);
  await step('stop');
  e.Stop();
  await frames(5);
  report('stopped', callbacks.slice());
  await step('again');
  e.Play(url);
  report('again', 1);
  for (const name of ['held-none', 'held-nodate', 'held-date']) {
    await step(name);
    e.Stop();
    e.Play(url);
    report(name, 1);
  }
  await step('end');
  report('end', callbacks.slice());
});
</script>
""" % (W, H)

# The swarm's channel, id 1 (FCHID 1 << 12 | 0x101: stream 1.1.0.1), on the air, for
# subscribers only ("T": "S"): show status 2 for a user without a
# subscription.
CHANNEL = '{"CH": {"FCHID": 4353, "AF": 1, "N": "Premium", "NUM": 7, "D": "Films all day", "T": "S"}}'


def scenario(http, https, broker_port):
    return {
        "locator": {"locale": {"country": "DE"}, "services": [
            {"name": "Channel Service", "primary": [{"server": "127.0.0.1", "port": http,
                                                     "url": "a:/list/all;b:/list/live"}]},
            {"name": "User Service", "primary": [{"server": "127.0.0.1", "port": https, "url": "/users"}]},
            {"name": "Subscribe Service", "primary": [{"server": "127.0.0.1", "port": https,
                                                       "url": "/svc/ssb/TransferServlet"}]},
            {"name": "Stream Channel", "primary": [{"server": "127.0.0.9", "port": 81, "url": "/s/"}]}]},
        "static": {"answers": [{"list": {"type": "full", "version": "2010-01-01 00:00:00",
                                         "items": [json.loads(CHANNEL)]}}]},
        "dynamic": {"records": [[4353, 5, 1]]},
        # The peer-server list names the swarm's broker: the page plays the
        # channel by its number, so its play URL comes from this list.
        "peers": {"list": [{"ip": "127.0.0.1", "port": broker_port, "id": 1}]},
        "users": {"accounts": {EMAIL: {"password": PASSWORD, "USERID": "1AB", "ALIAS": "Al",
                                       "TOKEN": "tok", "PVR": "T", "U1": 3, "U2": 1, "T": "t"}}},
        "transfer": {
            # No card before the registration, one after it.
            "X_GET_CC": {"CC_NUM": "", "turns": [{}, {"CC_NUM": "************1111"}]},
            "X_SSB_FIND_PLAN": {"MODE": 1, "ASSETS": [
                {"id": "A1", "NAME": "Premium month", "DESC": "Premium films, one month",
                 "ITEMS": [{"ITEM_CODE": "CH", "ITEM_ID": "1", "NAME": "Premium"}],
                 "PLANS": [{"id": "P1", "NAME": "Monthly", "ST": "", "ET": "", "D": "1", "DU": 2,
                            "DP": "$9.99", "P": 1, "PD": "7", "PDU": 4, "PDP": "0", "AR": 1}]}]}},
    }


def log_lines(fake):
    try:
        with open(os.path.join(fake.dir, "log.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []


def dialog_box(shot, x0, y0):
    """(left, top, right, bottom) of the dialog over the black video box,
    found along the element's middle row and column; None when the middle
    is black (no dialog)."""
    black = lambda x, y: near(shot.pixel(x0 + x, y0 + y), (0, 0, 0), 10)
    cx, cy = W // 2, H // 2
    if black(cx, cy):
        return None
    left = next((x for x in range(cx, -1, -1) if black(x, cy)), -1) + 1
    right = next((x for x in range(cx, W) if black(x, cy)), W) - 1
    top = next((y for y in range(cy, -1, -1) if black(cx, y)), -1) + 1
    bottom = next((y for y in range(cy, H) if black(cx, y)), H) - 1
    return left, top, right, bottom


EMAIL, PASSWORD = "al@example.com", "secret1"
# Eight tabs and three blanks between the elements of an account request.
SEP = "\t" * 8 + "   "


def request_text(root, attrs, fields):
    parts = ["<%s %s>" % (root, attrs)] + ["<%s>%s</%s>" % (k, v, k) for k, v in fields] + ["</%s>" % root]
    return SEP.join(parts)


def entry_points(shot, x0, y0, box):
    """Centres of the white text fields inside a dialog, row by row, left
    to right."""
    left, top, right, bottom = box
    rows = []
    for y in range(top, bottom, 2):
        runs, start = [], None
        for x in range(left, right + 2):
            white = x <= right and near(shot.pixel(x0 + x, y0 + y), (255, 255, 255), 2)
            if white and start is None:
                start = x
            elif not white and start is not None:
                if x - start >= 30:
                    runs.append((start + x - 1) // 2)
                start = None
        rows.append((y, runs))
    bands, current = [], []
    for y, runs in rows:
        if runs:
            current.append((y, runs))
        elif current:
            bands.append(current)
            current = []
    if current:
        bands.append(current)
    points = []
    for band in bands:
        # A field is white all through; buttons have white rows only in
        # their shading.
        if len(band) < 8:
            continue
        y, runs = band[len(band) // 2]
        points += [(x, y) for x in runs]
    return points


def test(build, display, work, check):
    host_program = os.path.join(build, "src", "host", "qeb-host")
    server = xsession.PageServer({"/page.html": PAGE})
    os.makedirs(os.path.join(work, "swarm"))
    swarm = sw.Swarm(build, os.path.join(work, "swarm"))
    swarm.start_services()
    swarm.start_source(sw.make_asf(os.path.join(work, "channel.asf"), 60), 60)
    fake = plugin_e2e.ServiceFake(work)
    fake.set_scenario(scenario(int(fake.ports["HTTP"]), int(fake.ports["HTTPS"]), swarm.broker_port))
    os.makedirs(os.path.join(work, "host"))
    # The account server's certificate is the fake's own.
    settings_path = play_road.write_host_settings(work, swarm, server.url("/page.html"), fake.host_port(),
                                                  "[tls]\nca_file = %s\n" % fake.ports["CERT"])
    host = None
    try:
        host = xsession.Host(display, host_program, server.url("/page.html#qeb://7"), {},
                             env={"SDL_AUDIODRIVER": "dummy", "QEB_SETTINGS": settings_path},
                             workdir=os.path.join(work, "host"))
        # Play once the hub has the channel list (an unknown channel is
        # only remembered).
        display.wait_for("channel list served",
                         lambda: any(r.get("route") == "static" for r in log_lines(fake)) or None,
                         timeout=90)
        display.wait_for("live list served",
                         lambda: any(r.get("route") == "dynamic" for r in log_lines(fake)) or None,
                         timeout=90)
        server.release("play")
        server.report("played", 90)
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]
        box = display.wait_for("plan dialog", lambda: dialog_box(display.screenshot(), wx, wy), timeout=60)
        shot_path = os.path.join(work, "plan-dialog.png")
        display.run("import", "-display", display.name, "-window", "root", shot_path)
        print("screenshot:", shot_path)
        left, top, right, bottom = box
        # The origin is rounded down to whole pixels.
        check(abs((left + right) / 2 - W / 2) <= 1 and abs((top + bottom) / 2 - H / 2) <= 1,
              "the plan dialog is centred over the view: %r in %dx%d" % (box, W, H))
        check(right - left < W - 20 and bottom - top < H - 20, "the dialog is smaller than the view")
        roots = [r.get("request", {}).get("root", "") for r in log_lines(fake) if r.get("route") == "transfer"]
        check(any("X_SSB_FIND_PLAN" in k for k in roots), "the plan was asked for: %r" % roots)
        server.release("stop")
        callbacks = server.report("stopped", 60)
        check(bool(display.wait_for("dialog closed by Stop",
                                    lambda: dialog_box(display.screenshot(), wx, wy) is None or None)),
              "Stop closes the dialog")
        check(callbacks == [], "the page was not called back: %r" % callbacks)

        def click(x, y):
            display.run("xdotool", "mousemove", str(wx + x), str(wy + y), "click", "1")

        def type_into(point, text):
            click(*point)
            display.run("xdotool", "type", "--delay", "30", text)

        def dialog(what, fields, previous):
            """Waits for a dialog other than `previous` with this many text
            fields; returns its box and the fields' centres."""
            def found():
                shot = display.screenshot()
                box = dialog_box(shot, wx, wy)
                if box is None or box == previous:
                    return None
                points = entry_points(shot, wx, wy, box)
                return (box, points) if len(points) == fields else None
            box, points = display.wait_for(what, found, timeout=60)
            left, top, right, bottom = box
            check(abs((left + right) / 2 - W / 2) <= 1 and abs((top + bottom) / 2 - H / 2) <= 1,
                  "%s centred over the view: %r" % (what, box))
            path = os.path.join(work, what.replace(" ", "-") + ".png")
            display.run("import", "-display", display.name, "-window", "root", path)
            print("screenshot:", path)
            return box, points

        def primary(box):
            # The last button of the row at the dialog's foot.
            return box[2] - 45, box[3] - 31

        server.release("again")
        server.report("again", 60)
        plan, _ = dialog("plan dialog again", 0, None)
        # The sign button sits right above the button row, in the same
        # column: one button height and the spacing higher.
        x, y = primary(plan)
        click(x, y - 44)
        box, fields = dialog("sign-in dialog", 2, plan)
        type_into(fields[0], EMAIL)
        type_into(fields[1], PASSWORD)
        click(*primary(box))
        # No card yet: the card dialog.
        card, fields = dialog("card dialog", 9, box)
        # Rows: names; number; security code; address; city; state and
        # postal code; telephone.
        texts = ["Ann", "Lee", "41111111a11111111", "123", "1 Main St", "Bonn", "NRW", "53111", "5550100"]
        for point, text in zip(fields, texts):
            type_into(point, text)
        click(*primary(card))
        order, _ = dialog("order dialog", 0, card)
        click(*primary(order))
        display.wait_for("dialog closed by the order",
                         lambda: dialog_box(display.screenshot(), wx, wy) is None or None, timeout=60)
        check(True, "the order closes the dialog")
        display.wait_for("subscribed list asked for after the order", lambda: [
            r for r in log_lines(fake) if r.get("route") == "subscribed"
            and r["seq"] > max(q["seq"] for q in log_lines(fake)
                               if q.get("request", {}).get("root") == "X_SSB_SUBSCRIBE")] or None, timeout=60)
        check(True, "the subscribed list is asked for after the order")

        def picture():
            shot = display.screenshot()
            inside = [shot.pixel(wx + x, wy + y) for x in range(200, 600, 25) for y in range(100, 420, 25)]
            return sum(1 for p in inside if not near(p, (0, 0, 0), 30)) > len(inside) // 2 or None
        check(bool(display.wait_for("pictures after the order", picture, timeout=120)),
              "the channel plays once the order is confirmed")
        requests = {}
        for r in log_lines(fake):
            if r.get("route") == "transfer":
                requests.setdefault(r["request"]["root"], r)
        aff = requests["X_SSB_FIND_PLAN"]["request"].get("affid")
        year = time.gmtime().tm_year
        register = request_text("X_REGISTER_CC", 'event="registerCc" docver="1.0" affid="%s"' % aff, [
            ("USER_ID", "1AB"), ("FIRST_NAME", "Ann"), ("LAST_NAME", "Lee"), ("CARD_TYPE", "Visa"),
            ("CARD_NUM", "4111111111111111"), ("EXP_YYYY", str(year)), ("EXP_MM", "01"), ("CVV", "123"),
            ("ADDRESS", "1 Main St"), ("COUNTRY", "AD"), ("CITY", "Bonn"), ("STATE", "NRW"),
            ("ZIPCODE", "53111"), ("PHONE", "5550100")])
        reg = requests.get("X_REGISTER_CC", {})
        check(reg.get("request", {}).get("xml") == register and not reg.get("problems"),
              # Test card data, but printed no more than a real one would be.
              "the card request, the letter filtered out of the number (problems: %r)"
              % reg.get("problems"))
        subscribe = request_text("X_SSB_SUBSCRIBE", 'event="subscribe" docver="1.0" affid="%s"' % aff,
                                 [("USER_ID", "1AB"), ("ASSET_ID", "A1"), ("PLAN_ID", "P1")])
        sub = requests.get("X_SSB_SUBSCRIBE", {})
        check(sub.get("request", {}).get("xml") == subscribe and not sub.get("problems"),
              "the order request: %r" % sub.get("request", {}).get("xml"))
        signins = [r for r in log_lines(fake) if r.get("route") == "users"]
        check(len(signins) == 1 and signins[0]["answer"]["label"] == "users:success", "one sign-in, accepted")

        # Signed in, the channel played again: the check's answer decides.
        def set_check(section):
            sc = scenario(int(fake.ports["HTTP"]), int(fake.ports["HTTPS"]), swarm.broker_port)
            if section is not None:
                sc["transfer"]["X_SSB_CHECK"] = section
            fake.set_scenario(sc)

        def checks_made():
            return len([r for r in log_lines(fake) if r.get("request", {}).get("root") == "X_SSB_CHECK"])

        def held_dialog(step, section):
            set_check(section)
            before = checks_made()
            server.release(step)
            server.report(step, 60)
            display.wait_for("check asked (%s)" % step, lambda: checks_made() > before or None, timeout=60)
            box, _ = dialog("dialog after the check (%s)" % step, 0, None)
            return box

        def close_with_ok(box):
            click(*primary(box))
            display.wait_for("dialog closed", lambda: dialog_box(display.screenshot(), wx, wy) is None or None,
                             timeout=60)

        # "success" without USER_ASSET: no subscription, so the plan view.
        # (The plan view's height does not depend on who is signed in.)
        def is_plan(b):
            return abs((b[3] - b[1]) - (plan[3] - plan[1])) <= 4
        box = held_dialog("held-none", None)
        check(is_plan(box), "an answer naming no asset offers the plan: %r (the plan view %r)" % (box, plan))
        # An asset without a start date, then one with a long one: the
        # information view, whose text grows by the date.
        nodate = held_dialog("held-nodate", {"USER_ASSET": {"ASSET_ID": "A1", "PLAN_ID": "P1"}})
        check(not is_plan(nodate), "an answer naming an asset shows the information view, not the plan: %r" % (nodate,))
        close_with_ok(nodate)
        start = "2027-01-01 00:00:00 GMT, renewed every month"
        dated = held_dialog("held-date", {"USER_ASSET": {"ASSET_ID": "A1", "PLAN_ID": "P1", "PLAN_ST": start}})
        check(not is_plan(dated) and dated[3] - dated[1] > nodate[3] - nodate[1],
              "the information view holds the start date: %r taller than %r" % (dated, nodate))
        close_with_ok(dated)
        server.release("end")
        check(server.report("end", 60) == ["8"], "the page heard of the sign-in (code 8)")
    finally:
        if host:
            host.stop()
        fake.close()
        swarm.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-subscribe-e2e-", test))
