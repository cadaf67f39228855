#!/usr/bin/env python3
"""Closing the window while a name lookup gets no answer: qeb-host with the
real plug-in under ASan, in the test's own namespaces, where /etc/resolv.conf
(a private bind mount) names only a loopback name server of the test's own
that reads every query and answers none (tests/fakes/silent_server.py
--dns). The C library keeps its defaults (5 s, 2 tries: 10 s per name), as
a user's machine whose name server has gone away.

Each case is a host run of its own, with its own fake service, name server,
settings and user folder:
- the locator's answer names the account servers ("User Service" and
  "Subscribe Service", a primary and a secondary each) by host names no one
  knows: the start-up looks them up one after another; the window is closed
  once the name server has read the first query;
- the same, the host sent SIGTERM instead;
- only the user service's primary unknown: after the start-up has waited
  out its lookup, the account requests' worker takes the servers and looks
  the name up again; the window is closed once that second lookup's first
  query has come;
- the host runs under a host name missing from /etc/hosts: the stream
  core's lookup of its own name (its internal address) goes to the name
  server; the window is closed once the query has come;
- every name in the hosts file (the account servers' and the channel
  list's): nothing reaches the name server, the window is closed once the
  channel list is served.

The host must exit 0 (and without a sanitizer report) within seconds of the
close (EXIT_WITHIN_S), and before the lookup running at the close would
have given up (LOOKUP_S after its first query): a lookup still running when
the window goes must not hold the exit. A host still running GENEROUS_S
after the close has its threads' stacks printed.

usage: close_lookup_e2e.py BUILD_DIR"""
import os
import shlex
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import play_road  # noqa: E402  (puts the tests' helpers on the path)
import xsession  # noqa: E402
import swarm as sw  # noqa: E402
import plugin_e2e  # noqa: E402
import close_while_waiting_e2e as cww  # noqa: E402
from close_while_waiting_e2e import close_timed, sigterm_timed, CLOSE, TERM  # noqa: E402

# The exit, leak check included, takes the same few seconds as a close
# while an account request waits (see close_while_waiting_e2e); a host that
# waits out the lookups lives 10 s more for each name still to go.
EXIT_WITHIN_S = cww.EXIT_WITHIN_S
# The C library's wait for one name (2 tries of 5 s). A host that waits out
# the lookup running at the close ends this long after the lookup's first
# query at the earliest. With the close a fraction of a second after that
# query, such a host ends about EXIT_WITHIN_S after the close (10.4 to
# 10.5 s seen for its own name), too near to tell by that alone.
LOOKUP_S = 10.0
# How long a close waits for the exit before the host's threads are shown;
# SIGTERM waits as long (Host.stop) before it kills. Four names waited out
# take about 40 s.
GENEROUS_S = 30
# After the stacks, how much longer a closed host is given to end on its
# own, to tell how long it lived.
LINGER_S = 30

NAME_SERVER = "127.0.0.53"
# The account servers by names the test's /etc/hosts lists (all the fake,
# 127.0.0.1) and by names it does not, which only the silent name server is
# asked for; the channel list's server by a listed name in every case.
KNOWN = ["users.qeb-test", "users2.qeb-test", "subscribe.qeb-test", "subscribe2.qeb-test"]
UNKNOWN = ["users.nowhere.qeb-test", "users2.nowhere.qeb-test", "subscribe.nowhere.qeb-test",
           "subscribe2.nowhere.qeb-test"]
CHANNEL_SERVER = "fake.qeb-test"
LISTED = KNOWN + [CHANNEL_SERVER]
# A host name of the host's own that the hosts file lacks (the namespace's
# own, swarm.HOST_NAME, is listed).
LONE_HOST_NAME = "qeb-lone"

PAGE = play_road.page_with_player("  report('made', 1);\n")


def scenario(http, https, account_servers):
    """The locator's answer: the account services' primary and secondary on
    `account_servers` (four host texts), the channel list on CHANNEL_SERVER,
    and one channel."""
    users, users2, subscribe, subscribe2 = account_servers

    def entry(server, port, url):
        return [{"server": server, "port": port, "url": url}]
    return {
        "locator": {"locale": {"country": "DE"}, "services": [
            {"name": "User Service", "primary": entry(users, https, "/users"),
             "secondary": entry(users2, https, "/users")},
            {"name": "Subscribe Service", "primary": entry(subscribe, https, "/svc/ssb/TransferServlet"),
             "secondary": entry(subscribe2, https, "/svc/ssb/TransferServlet")},
            {"name": "Channel Service", "primary": entry(CHANNEL_SERVER, http, "a:/list/all;b:/list/live")},
            {"name": "Stream Channel", "primary": entry("127.0.0.9", 81, "/s/")}]},
        "static": {"answers": [{"list": {"type": "full", "version": "2010-01-01 00:00:00", "items": [
            {"CH": {"FCHID": 73728, "AF": 1, "N": "One", "NUM": 1}}]}}]},
        "dynamic": {"records": [[73728, 5, 1]]},
    }


def private_name_files(work):
    """Binds the test's own /etc/resolv.conf (only the silent name server,
    no options: the C library's own time-out and tries) over the machine's,
    in the test's own mount namespace; a resolv.conf that is a link (to a
    resolver's stub file) is bound where it points, which the namespace
    keeps private all the same. Adds LISTED to /etc/hosts, which is already
    this run's own (a file bound by the namespace's start, its name gone)."""
    path = os.path.join(work, "resolv.conf")
    with open(path, "w") as f:
        f.write("nameserver %s\n" % NAME_SERVER)
    os.chmod(path, 0o644)
    real = os.path.realpath("/etc/resolv.conf")
    if not os.path.isfile(real):
        raise RuntimeError("/etc/resolv.conf leads to %s, which is no file to bind over" % real)
    subprocess.run(["mount", "--bind", path, real], check=True)
    with open("/etc/hosts", "r+") as f:
        if f.read() != sw.hosts_text():
            raise RuntimeError("/etc/hosts is not the one the namespace was given")
        f.write("".join("127.0.0.1\t%s\n" % n for n in LISTED))


class NameServer:
    """tests/fakes/silent_server.py as the name server on NAME_SERVER:53;
    `queries()` lists the queries it read, in order: (name, when, on the
    clock of time.monotonic())."""

    def __init__(self, work):
        self.log = os.path.join(work, "dns.log")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(play_road.TOP, "tests", "fakes", "silent_server.py"),
             "--dns", "%s:53" % NAME_SERVER, "--log", self.log],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if (self.proc.stdout.readline() or "").strip() != "ready":
            self.close()
            raise RuntimeError("the name server did not start")

    def queries(self):
        try:
            with open(self.log) as f:
                lines = [line.split() for line in f if line.endswith("\n")]
        except OSError:
            return []
        return [(w[1], float(w[3])) for w in lines if len(w) == 4 and w[0] == "dns"]

    def names(self):
        return [n for n, _ in self.queries()]

    def close(self):
        play_road.end_fake(self.proc)


def host_program(build, work, host_name):
    """qeb-host, or a script that runs it under `host_name` in a host-name
    namespace of its own (the process id stays the host's, so its stop, exit
    status and stacks are its own)."""
    program = os.path.join(build, "src", "host", "qeb-host")
    if host_name is None:
        return program
    path = os.path.join(work, "qeb-host-as-%s" % host_name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec %s \"$@\"\n" % shlex.join(sw.with_host_name(host_name, [program])))
    os.chmod(path, 0o755)
    return path


class Case:
    """One host run: its page server, fake service, name server, settings,
    user folder."""

    def __init__(self, display, work):
        self.display, self.work = display, work
        os.makedirs(os.path.join(work, "host"))
        self.server = xsession.PageServer({"/page.html": PAGE})
        self.fake = plugin_e2e.ServiceFake(work)
        self.names = NameServer(work)
        self.host = None

    def start_host(self, build, swarm, account_servers, host_name):
        self.fake.set_scenario(scenario(int(self.fake.ports["HTTP"]), int(self.fake.ports["HTTPS"]),
                                        account_servers))
        settings = play_road.write_host_settings(self.work, swarm, self.server.url("/page.html"),
                                                 self.fake.host_port())
        play_road.edit_settings(settings, {"user_folder": os.path.join(self.work, "user")})
        self.host = xsession.Host(self.display, host_program(build, self.work, host_name),
                               self.server.url("/page.html"), {},
                               env={"SDL_AUDIODRIVER": "dummy", "QEB_SETTINGS": settings},
                               workdir=os.path.join(self.work, "host"))

    def close(self):
        if self.host:
            self.host.stop()
        self.names.close()
        self.fake.close()
        self.server.close()


def end_timed(display, host, how):
    """Ends the host by `how`: (exit status or None, seconds from the close
    or signal to the exit, or to the last look when it had not ended).
    A closed host still running GENEROUS_S on has its stacks printed
    (close_timed) and is then given LINGER_S more to end on its own; a
    signalled one is killed then (Host.stop)."""
    if how == TERM:
        return sigterm_timed(display, host)
    rc, took = close_timed(display, host, wait=GENEROUS_S)
    if rc is None:
        sent = time.monotonic() - took
        try:
            rc = host.proc.wait(LINGER_S)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - sent
    return rc, took


# name, how the host is ended, the account servers' host texts, the host's
# own host name (None: the namespace's, which the hosts file lists), and
# what the close waits for: (names, n), the n-th query for any of the names,
# the first of the lookup the close comes in (each lookup asks twice, so
# query 3 begins a name's second lookup); None: the channel list served,
# with no query at all.
CASES = [
    ("account servers looked up", CLOSE, UNKNOWN, None, (UNKNOWN, 1)),
    ("account servers looked up, SIGTERM", TERM, UNKNOWN, None, (UNKNOWN, 1)),
    ("user server looked up again for the account requests", CLOSE, UNKNOWN[:1] + KNOWN[1:], None,
     (UNKNOWN[:1], 3)),
    ("own host name looked up", CLOSE, KNOWN, LONE_HOST_NAME, ([LONE_HOST_NAME], 1)),
    ("every name in the hosts file", CLOSE, KNOWN, None, None),
]


def run_case(build, display, work, swarm, check, case):
    name, how, account_servers, host_name, awaited = case
    print("--- %s" % name, flush=True)
    failed = len(check.failures)
    c = Case(display, work)
    try:
        c.start_host(build, swarm, account_servers, host_name)
        display.wait_for("window", lambda: display.window("QEB Player"), timeout=60)
        c.server.report("made", 60)
        made = time.monotonic()
        if awaited:
            names, nth = awaited

            def asked():
                q = [(n, t) for n, t in c.names.queries() if n in names]
                return q if len(q) >= nth else None
            # The lookup the close comes in: its name and first query's time.
            running, began = display.wait_for("query %d for %s" % (nth, " or ".join(names)), asked,
                                              timeout=90)[nth - 1]
            print("%s: the name server read query %d for %s (%+.1f s from the page's report of its element)"
                  % (name, nth, running, began - made), flush=True)
        else:
            display.wait_for("channel list served", lambda: play_road.lists_served(c.fake) or None, timeout=60)
        before = c.names.queries()
        if awaited:
            check(sum(1 for n, _ in before if n in names) >= nth,
                  "%s: the name server read query %d for %s before the %s" % (name, nth, running, how))
        else:
            check(not before, "%s: the name server read no query before the %s (%r)" % (name, how, before))
        rc, took = end_timed(display, c.host, how)
        ended = time.monotonic()
        print("%s: host ended %.2f s after the %s (status %r)" % (name, took, how, rc)
              if rc is not None else "%s: host still running %.0f s after the %s" % (name, took, how),
              flush=True)
        print("%s: queries read: %r" % (name, c.names.names()), flush=True)
        check(rc == 0, "%s: the %s ends the host with status 0 (%r)" % (name, how, rc))
        check(rc is not None and took < EXIT_WITHIN_S, "%s: the host ends within %.0f s of the %s (%.1f s)"
              % (name, EXIT_WITHIN_S, how, took))
        if awaited:
            check(rc is not None and ended - began < LOOKUP_S,
                  "%s: the host ends before the lookup of %s gives up (%.1f s after its first query; "
                  "the C library gives up after %.0f s)" % (name, running, ended - began, LOOKUP_S))
    except Exception as e:  # a wait that never came, or a broken step: the next case runs all the same
        if not isinstance(e, AssertionError):
            traceback.print_exc()
        check(False, "%s: %s" % (name, e))
    finally:
        c.close()
        if c.host and len(check.failures) > failed:
            print(c.host.log()[-3000:], flush=True)


def test(build, display, work, check):
    private_name_files(work)
    os.makedirs(os.path.join(work, "swarm"))
    swarm = sw.Swarm(build, os.path.join(work, "swarm"))
    try:
        swarm.start_services()
        for i, case in enumerate(CASES):
            run_case(build, display, os.path.join(work, "case%d" % i), swarm, check, case)
    finally:
        swarm.close()


if __name__ == "__main__":
    sys.exit(play_road.run("qeb-close-lookup-e2e-", test))
