#!/usr/bin/python3
"""A private session bus with a real GNOME Keyring daemon on it, for tests of the keyring store.

Everything the daemon and the bus could write goes into one temporary folder: HOME and the XDG
folders point there before the bus starts, and the bus activates nothing (no service folder),
so no daemon of the user's is ever reached or started. The login collection is created and
unlocked from a password given on the daemon's standard input.

As a program:  keyring_session.py [--no-keyring] -- COMMAND [ARG...]
runs COMMAND in that environment (DBUS_SESSION_BUS_ADDRESS and the folders set) and exits with
its status; 77 (skipped) when gnome-keyring-daemon is not installed. --no-keyring: the bus
alone, nobody serving org.freedesktop.secrets on it.
As a module:   with KeyringSession() as session: ... session.env ...
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import dbus

SECRETS = "org.freedesktop.secrets"
SKIPPED = 77
DBUS_DAEMON = shutil.which("dbus-daemon") or "/usr/bin/dbus-daemon"
KEYRING_DAEMON = shutil.which("gnome-keyring-daemon")
PASSWORD = b"norvo-test-login-password"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={runtime}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def wait_until(condition, what, seconds=30.0):
    """Polls `condition` until it answers something true; fails naming `what` after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        answer = condition()
        if answer:
            return answer
        if time.monotonic() > deadline:
            raise RuntimeError(f"keyring_session: gave up waiting for {what}")
        time.sleep(0.05)


class KeyringSession:
    """The folders, the bus and (unless `keyring` is false) the unlocked keyring daemon."""

    def __init__(self, keyring=True):
        self.keyring = keyring
        self.folder = None
        self.bus = None
        self.daemon = None
        self.env = None

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="norvo-keyring-")
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL",
                            "DBUS_SESSION_BUS_ADDRESS")}
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"),
                          ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                          ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(self.folder, sub)
            os.mkdir(path, 0o700)
            env[name] = path
        try:
            config = os.path.join(self.folder, "bus.conf")
            with open(config, "w") as f:
                f.write(BUS_CONFIG.format(runtime=env["XDG_RUNTIME_DIR"]))
            # The folders are in the bus's environment too, before it starts.
            self.bus = subprocess.Popen(
                [DBUS_DAEMON, "--config-file=" + config, "--nofork", "--print-address"],
                env=env, stdout=subprocess.PIPE, text=True)
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
            self.env = env
            if self.keyring:
                self._start_keyring()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start_keyring(self):
        # --foreground: the daemon stays our child, to be ended with the session; --unlock
        # reads the login password from standard input until it is closed.
        self.daemon = subprocess.Popen(
            [KEYRING_DAEMON, "--foreground", "--unlock", "--components=secrets"],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.daemon.stdin.write(PASSWORD)
        self.daemon.stdin.close()
        connection = dbus.bus.BusConnection(self.env["DBUS_SESSION_BUS_ADDRESS"])
        try:
            def default_collection():
                if self.daemon.poll() is not None:
                    raise RuntimeError("keyring_session: gnome-keyring-daemon exited")
                if not connection.name_has_owner(SECRETS):
                    return None
                service = dbus.Interface(connection.get_object(SECRETS, "/org/freedesktop/secrets"),
                                         "org.freedesktop.Secret.Service")
                path = service.ReadAlias("default")
                return None if path == "/" else path
            wait_until(default_collection, "the keyring's unlocked default collection")
        finally:
            connection.close()

    def __exit__(self, *exc):
        for process in (self.daemon, self.bus):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self.bus is not None:
            self.bus.stdout.close()
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
        return False


def main(argv):
    keyring = True
    if argv and argv[0] == "--no-keyring":
        keyring = False
        argv = argv[1:]
    if argv and argv[0] == "--":
        argv = argv[1:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    if keyring and KEYRING_DAEMON is None:
        print("keyring_session: skipped: gnome-keyring-daemon is not installed "
              "(Debian: gnome-keyring; scripts/install-deps.sh brings it)")
        return SKIPPED
    with KeyringSession(keyring=keyring) as session:
        return subprocess.run(argv, env=session.env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
