"""The session-bus setting of an X display that a test, a benchmark or the
demo starts.

With DISPLAY set and no session-bus address, libdbus and GLib "autolaunch"
a bus: the calling thread forks and the child runs dbus-launch. In the
sanitizer build a child forked while another thread holds an allocator lock
inherits that lock held and never reaches exec, and the thread that forked
it waits on its pipe for good (the player's demux thread, opening the sound
device, was one). So every such display names an address of its own that
fails at once: nothing forks for a bus, and nothing reaches the bus of the
desktop session of whoever runs the tests.

A dbus-launch of ours stands first on the display's PATH and only logs its
calls, so a test can tell that nothing asked for a bus to be launched
(`launches`)."""
import os

_LOG = "bus-launches.log"


def environment(env, folder):
    """A copy of `env` for the programs on a display whose own files live in
    `folder` (a folder of that display alone, made when missing)."""
    bin_dir = os.path.join(folder, "no-bus-bin")
    os.makedirs(bin_dir, exist_ok=True)
    fake = os.path.join(bin_dir, "dbus-launch")
    with open(fake, "w") as f:
        # Answers as a missing dbus-launch would: no address, a failure.
        f.write('#!/bin/sh\n'
                'echo "from $(cat /proc/$PPID/comm 2>/dev/null) ($PPID): $*" >> %s\n'
                'exit 1\n' % _quote(os.path.join(folder, _LOG)))
    os.chmod(fake, 0o755)
    env = dict(env)
    # Nothing listens there, and only this display's folder could hold it.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + _address_value(os.path.join(folder, "no-session-bus"))
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", os.defpath)
    return env


def launches(folder):
    """The logged calls of the display's dbus-launch, one line each."""
    try:
        with open(os.path.join(folder, _LOG)) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def judge(check, calls):
    """Hands the verdict on `calls` (from `launches`) to `check(cond, what)`."""
    return check(not calls, "nothing on the display asked for a session bus to be launched%s"
                 % ("; it did %d time(s): %s" % (len(calls), " | ".join(calls[:5])) if calls else ""))


def _address_value(text):
    """`text` escaped as a value in a D-Bus address."""
    return "".join(c if c.isascii() and (c.isalnum() or c in "-_/.*") else
                   "".join("%%%02x" % b for b in c.encode()) for c in text)


def _quote(path):
    return "'" + path.replace("'", "'\\''") + "'"
