#!/usr/bin/env python3
"""The sign-in dialog's forgotten-password button in qeb-host under Xvfb +
openbox, with the settings' default user host ([service] user_host not
set): the page plays a channel for subscribers, the plan dialog's sign
button opens the sign-in dialog, and its "Forgot password?" button closes
the dialog and opens the user service's page in the desktop's browser. The
desktop's browser here is a fake registered for http links (a desktop
entry named in mimeapps.list) that logs the address it was given.

Runs in its own network and IPC namespaces like the other plug-in tests.

usage: forgot_password_e2e.py BUILD_DIR"""
import os
import re
import stat
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import xsession  # noqa: E402
import swarm as sw  # noqa: E402
import plugin_e2e  # noqa: E402
import subscribe_e2e as sub  # noqa: E402

PAGE = xsession.PAGE_HELPERS + """
<style>body { margin: 0; background: #fff; }</style>
<embed id="e" type="application/x-qebplayer"
       style="position: absolute; left: 0; top: 0; width: %dpx; height: %dpx">
<script>
window.addEventListener('load', async function () {
  const e = document.getElementById('e');
  await step('play');
  e.Play('qeb://7');
  report('played', 1);
});
</script>
""" % (sub.W, sub.H)

# The built-in user host (docs/ARCHITECTURE.md, [service] user_host).
PAGE_URL = "http://users.ostrilon.net/accounts/viewRemindPasswd.do"


def fake_browser(work):
    """XDG folders in which a fake browser is the default for http links;
    returns (environment, log path)."""
    data, config = os.path.join(work, "xdg-data"), os.path.join(work, "xdg-config")
    apps = os.path.join(data, "applications")
    os.makedirs(apps)
    os.makedirs(config)
    log = os.path.join(work, "browser.log")
    program = os.path.join(work, "fake-browser")
    with open(program, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> '%s'\n" % log)
    os.chmod(program, stat.S_IRWXU)
    with open(os.path.join(apps, "qeb-fake-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake browser\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % program)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=qeb-fake-browser.desktop\n"
                "x-scheme-handler/https=qeb-fake-browser.desktop\n")
    return {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config}, log


def browsed(log):
    try:
        with open(log) as f:
            return [line.strip() for line in f if line.strip()]
    except OSError:
        return []


def test(build, display, work, check):
    host_program = os.path.join(build, "src", "host", "qeb-host")
    server = xsession.PageServer({"/page.html": PAGE})
    os.makedirs(os.path.join(work, "swarm"))
    swarm = sw.Swarm(build, os.path.join(work, "swarm"))
    swarm.start_services()
    fake = plugin_e2e.ServiceFake(work)
    fake.set_scenario(sub.scenario(int(fake.ports["HTTP"]), int(fake.ports["HTTPS"]), swarm.broker_port))
    os.makedirs(os.path.join(work, "host"))
    settings_path = play_road.write_host_settings(work, swarm, server.url("/page.html"), fake.host_port(),
                                                  "[tls]\nca_file = %s\naccount_host_suffixes =\n"
                                                  % fake.ports["CERT"])
    # The user host as shipped: no setting. (Any account host is let
    # through above: the fake's locator names loopback ones, outside the
    # default user host's domain.)
    with open(settings_path) as f:
        text = f.read()
    with open(settings_path, "w") as f:
        f.write(re.sub(r"(?m)^user_host = .*\n", "", text))
    env, log = fake_browser(work)
    env.update({"SDL_AUDIODRIVER": "dummy", "QEB_SETTINGS": settings_path})
    host = None
    try:
        host = xsession.Host(display, host_program, server.url("/page.html"), {}, env=env,
                             workdir=os.path.join(work, "host"))
        display.wait_for("live list served",
                         lambda: any(r.get("route") == "dynamic" for r in sub.log_lines(fake)) or None,
                         timeout=90)
        server.release("play")
        server.report("played", 90)
        win = display.wait_for("window", lambda: display.window("QEB Player"))
        wx, wy = win[0], win[1]

        def click(x, y):
            display.run("xdotool", "mousemove", str(wx + x), str(wy + y), "click", "1")

        plan = display.wait_for("plan dialog", lambda: sub.dialog_box(display.screenshot(), wx, wy), timeout=60)
        # The sign button, right above the last button of the foot row.
        click(plan[2] - 45, plan[3] - 31 - 44)

        def sign_in_dialog():
            shot = display.screenshot()
            box = sub.dialog_box(shot, wx, wy)
            if box is None or box == plan:
                return None
            fields = sub.entry_points(shot, wx, wy, box)
            return (box, fields) if len(fields) == 2 else None
        box, fields = display.wait_for("sign-in dialog", sign_in_dialog, timeout=60)
        display.save(os.path.join(work, "sign-in-dialog.png"))
        # From the password field, the next in the focus chain is the first
        # button of the foot row: "Forgot password?".
        click(*fields[1])
        display.run("xdotool", "key", "Tab")
        display.run("xdotool", "key", "space")
        check(bool(display.wait_for("the dialog closed",
                                    lambda: sub.dialog_box(display.screenshot(), wx, wy) is None or None,
                                    timeout=30)), "\"Forgot password?\" closes the sign-in dialog")
        got = display.wait_for("the browser opened", lambda: browsed(log), timeout=30)
        check(got == [PAGE_URL], "the desktop's browser opens the user service's page: %r" % got)
    finally:
        if host:
            host.stop()
        fake.close()
        swarm.close()
        server.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-forgot-e2e-", test))
