"""Sanitizer reports and exit statuses of the programs a test starts.

The programs under test are built with AddressSanitizer and
UndefinedBehaviorSanitizer. A report does not always end the program that
makes it (LeakSanitizer speaks at exit, after the test has seen what it
wanted), and a test that only looks at a child's output would pass it
unseen. So a test installs a Watch on its work folder before it starts
anything:

  - AddressSanitizer and LeakSanitizer write their reports into a folder of
    the watch (ASAN_OPTIONS log_path, set in this process's environment, so
    every program started later writes there, grandchildren too, whatever
    becomes of their standard error);
  - UndefinedBehaviorSanitizer ignores log_path when it runs beside
    AddressSanitizer and always writes to standard error: the stderr file
    of each child is handed to the watch (`log`) and read for reports too;
  - each child's exit status is handed to the watch (`ended`) with the
    statuses that are fine for it.

`failures()` then gives one text per report (with the report) and per
wrong exit status; the test fails on each."""
import glob
import os
import re
import signal
import subprocess

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# Leaks that system libraries keep until the end of the process (see the
# file); leaks in our own code still show.
SUPPRESSIONS = os.path.join(TOP, "tests", "host", "lsan.supp")

# A line that starts a report, in any sanitizer's words.
REPORT = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)"
                    r"|WARNING: (AddressSanitizer|LeakSanitizer)"
                    r"|: runtime error: "
                    r"|SUMMARY: UndefinedBehaviorSanitizer")

_current = None


def current():
    """The watch installed in this process (None when there is none)."""
    return _current


def add_options(value, extra):
    """A sanitizer options string ("a=1:b=2") with the options of `extra`
    added after it (a later option wins)."""
    return ":".join(p for p in (value or "", extra) if p)


def signal_name(rc):
    try:
        return "signal %s" % signal.Signals(-rc).name
    except ValueError:
        return "signal %d" % -rc


def describe(rc):
    return signal_name(rc) if rc is not None and rc < 0 else "status %r" % rc


def report_in(text, limit=120):
    """The first sanitizer report in a program's output, from the line
    before its first line (the "=====" rule) on, up to `limit` lines; ""
    when there is none."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if REPORT.search(line):
            start = i - 1 if i and lines[i - 1].startswith("====") else i
            return "\n".join(lines[start:start + limit])
    return ""


class Watch:
    def __init__(self, folder):
        self.dir = os.path.join(folder, "sanitizer")
        os.makedirs(self.dir, exist_ok=True)
        self.logs = []      # (name, path of a file with the program's standard error)
        self.problems = []  # wrong exit statuses, in words

    def options(self, env):
        """The sanitizer variables of `env` with the watch's report folder
        (a dict of the changed variables only)."""
        return {
            "ASAN_OPTIONS": add_options(env.get("ASAN_OPTIONS"), "log_path=" + os.path.join(self.dir, "asan")),
            "LSAN_OPTIONS": env.get("LSAN_OPTIONS") or "suppressions=" + SUPPRESSIONS,
            "UBSAN_OPTIONS": env.get("UBSAN_OPTIONS") or "print_stacktrace=1:halt_on_error=1",
        }

    def env(self, base=None, **more):
        """A copy of `base` (this process's environment) for a child, with
        the watch's options and `more` variables; ASAN_OPTIONS in `more`
        are added to the watch's, not put in their place."""
        env = dict(os.environ if base is None else base)
        asan = more.pop("ASAN_OPTIONS", "")
        env.update(more)
        env.update(self.options(env))
        env["ASAN_OPTIONS"] = add_options(env["ASAN_OPTIONS"], asan)
        return env

    def install(self):
        """Every program this process starts from now on reports into the
        watch's folder; returns the watch."""
        global _current
        os.environ.update(self.options(os.environ))
        _current = self
        return self

    def log(self, name, path):
        """The file `path` holds the standard error of the program `name`."""
        self.logs.append((name, path))

    def ended(self, name, rc, ok=(0,)):
        """The program `name` ended with exit status `rc` (negative: the
        signal that ended it); a status outside `ok` is a failure."""
        if rc not in ok:
            self.problems.append("%s ended with %s (expected %s)" % (
                name, describe(rc), " or ".join(describe(s) for s in ok)))

    def reports(self):
        """[(where, report text)] of every report found so far."""
        found = []
        for path in sorted(glob.glob(os.path.join(self.dir, "asan.*"))):
            # LeakSanitizer also writes its table of suppressed leaks here.
            with open(path, errors="replace") as f:
                text = report_in(f.read(), limit=400)
            if text:
                found.append(("report file %s" % path, text))
        for name, path in self.logs:
            try:
                with open(path, errors="replace") as f:
                    text = report_in(f.read())
            except OSError:
                continue
            if text:
                found.append(("standard error of %s (%s)" % (name, path), text))
        return found

    def failures(self):
        """One text per sanitizer report and per wrong exit status."""
        out = ["sanitizer report in %s:\n%s" % r for r in self.reports()]
        return out + list(self.problems)

    def judge(self, check):
        """Hands every failure to `check(False, text)`; True when there was none."""
        failures = self.failures()
        for f in failures:
            check(False, f)
        return not failures


def stop(proc, grace=30, on_hang=None):
    """Ends a child as a user would (SIGTERM, so that it exits normally and
    its leak check runs) and returns its exit status; SIGKILL only when it
    has not ended after `grace` seconds (its status then says so), after
    calling `on_hang` (to show where it hangs) when given."""
    if proc.poll() is None:
        try:
            proc.send_signal(signal.SIGTERM)
        except OSError:
            pass
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            if on_hang:
                on_hang()
            proc.kill()
            proc.wait()
    return proc.returncode
