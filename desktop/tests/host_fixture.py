"""The fixture for norvo-notify as a whole: a private dbus-daemon, python3-dbusmock's
notification server (which records every call and emits the server's signals on request),
real sealed pushes made with norvo-push, the real extension bundle and a faulty one.

Nothing here waits for a fixed time: every wait is for an event (a recorded call, a line, an
exit), bounded only so that a broken host fails the test instead of hanging it. Where a test
needs to know that a response gave no line, it sends a response that does give one after it:
the host answers in order, so the next line must be that one.
"""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import dbus
import dbus.lowlevel

NOTIFY = os.environ["NORVO_NOTIFY"]
PUSH = os.environ["NORVO_PUSH"]
BUNDLE = os.environ["NORVO_BUNDLE"]
FAULTY_BUNDLE = os.environ["NORVO_FAULTY_BUNDLE"]
MEMORY_LIMIT = os.environ.get("NORVO_MEMORY_LIMIT_MIB", "24")
DBUS_DAEMON = os.environ.get("NORVO_DBUS_DAEMON", "dbus-daemon")

ORIGIN = "https://chat.example.com"
SERVER_NAME = "org.freedesktop.Notifications"
SERVER_PATH = "/org/freedesktop/Notifications"
WAIT = float(os.environ.get("NORVO_TEST_WAIT", "60"))  # seconds; only a host that is broken ever reaches it

# A bus of our own: no service activation, so no real notification server can be started.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>{services}
</busconfig>
"""

BASIC = "body actions"
MARKUP = "body body-markup actions"
INLINE = "body actions inline-reply"


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.02)
    raise AssertionError("gave up waiting for " + what)


class PrivateBus:
    """A dbus-daemon of our own; `services`, a folder of .service files, turns on activation,
    and what it starts gets `env` added to this process's environment."""

    def __init__(self, folder, services=None, env=None):
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(
                dir=folder, services=f"\n  <servicedir>{services}</servicedir>" if services else ""))
        self.process = subprocess.Popen(
            [DBUS_DAEMON, "--config-file=" + config, "--nofork", "--print-address"],
            stdout=subprocess.PIPE, text=True, env={**os.environ, **(env or {})})
        self.address = self.process.stdout.readline().strip()
        self.connection = dbus.bus.BusConnection(self.address)

    def owner(self):
        try:
            return self.connection.get_name_owner(SERVER_NAME)
        except dbus.DBusException:
            return None

    def close(self):
        self.connection.close()
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()

    def kill(self):
        """The bus dies at once, as a crashed daemon does."""
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.connection.close()


class MockServer:
    """python3-dbusmock's notification daemon with the given capabilities."""

    def __init__(self, bus, capabilities):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.process = subprocess.Popen(
            [sys.executable, "-m", "dbusmock", "--template", "notification_daemon",
             "-p", json.dumps({"capabilities": capabilities})],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.unique_name = wait_until(bus.owner, "the mock notification server")
        self.mock = dbus.Interface(bus.connection.get_object(SERVER_NAME, SERVER_PATH),
                                   "org.freedesktop.DBus.Mock")

    def notifications(self):
        """Each Notify call as a dict, in order."""
        calls = self.mock.GetMethodCalls("Notify")
        result = []
        for _, args in calls:
            actions = [str(a) for a in args[5]]
            result.append({
                "app": str(args[0]), "summary": str(args[3]), "body": str(args[4]),
                "actions": list(zip(actions[0::2], actions[1::2])),
                "hints": {str(k): (str(v) if isinstance(v, dbus.String) else int(v))
                          for k, v in args[6].items()},
            })
        return result

    def wait_for_notifications(self, count):
        return wait_until(lambda: (lambda n: n if len(n) >= count else None)(self.notifications()),
                          f"{count} notifications")

    def emit(self, member, signature, *args):
        self.mock.EmitSignal("org.freedesktop.Notifications", member, signature, list(args))

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Host:
    def __init__(self, bus, keychain, bundle=BUNDLE, extra=(), env_extra=None, launcher=(),
                 stdin=subprocess.PIPE):
        """`launcher`: a command that runs the host given as its arguments (e.g. a shell that
        closes a descriptor first). `stdin`: what the host reads; by default a pipe `send`
        writes to."""
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address, NORVO_KEYCHAIN=keychain)
        env.update(env_extra or {})
        self.process = subprocess.Popen(
            [*launcher, NOTIFY, "--bundle", bundle, "--memory-limit", MEMORY_LIMIT, *extra],
            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, text=True)
        self.lines = queue.Queue()
        self.log = []
        self.readers = [
            threading.Thread(target=self._read, args=(self.process.stdout, self.lines.put),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.process.stderr, self.log.append),
                             daemon=True)]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _read(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))

    def send(self, *payloads):
        for payload in payloads:
            self.process.stdin.write(payload if isinstance(payload, str) else json.dumps(payload))
            self.process.stdin.write("\n")
        self.process.stdin.flush()

    def answer(self):
        try:
            return json.loads(self.lines.get(timeout=WAIT))
        except queue.Empty:
            raise AssertionError("no answer from the host; its log:\n" + "\n".join(self.log))

    def finish(self):
        self.process.stdin.close()
        return self.wait()

    def wait(self):
        status = self.process.wait(timeout=WAIT)
        for reader in self.readers:
            reader.join(timeout=WAIT)
        return status

    def log_text(self):
        return "\n".join(self.log)


class HostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="norvo-desktop-")
        os.chmod(cls.folder, 0o700)
        cls.bus = PrivateBus(cls.folder)
        cls.keychain = os.path.join(cls.folder, "keychain.db")
        cls.key_file = os.path.join(cls.folder, "device.key")
        cls.tool(["device", "add", "--origin", ORIGIN, "--key-id", "k1", "--id", "mac",
                  "--generate", "--key-file", cls.key_file])
        # A key no device holds: what it seals is a forgery to this machine.
        cls.forged_key = os.path.join(cls.folder, "forged.key")
        with open(cls.forged_key, "w") as f:
            f.write("QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=\n")
        os.chmod(cls.forged_key, 0o600)

    @classmethod
    def tearDownClass(cls):
        cls.bus.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def tool(cls, args, stdin=""):
        result = subprocess.run([PUSH, "--keychain", cls.keychain, *args], input=stdin,
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError(f"norvo-push {args[0]} failed: {result.stderr}")
        return result.stdout

    def setUp(self):
        self.servers = []
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            if host.process.poll() is None:
                host.process.kill()
                host.process.wait()
        for server in self.servers:
            server.stop()
        wait_until(lambda: self.bus.owner() is None, "the mock server to leave the bus")

    def server(self, capabilities):
        server = MockServer(self.bus, capabilities)
        self.servers.append(server)
        return server

    def host(self, **kwargs):
        host = Host(self.bus, self.keychain, **kwargs)
        self.hosts.append(host)
        return host

    def seal(self, title="Dana in #launch", body="Ship it?", kind="message",
             conversation="c-42", age=0, key_file=None, decoy=None):
        message = {"title": title, "body": body, "origin": ORIGIN,
                   "at": int(time.time()) - age}
        if kind is not None:
            message["kind"] = kind
        if conversation is not None:
            message["conversation"] = conversation
        payload = json.loads(self.tool(["seal", "--key-id", "k1", "--key-file",
                                        key_file or self.key_file], json.dumps(message)))
        payload.update(decoy or {})
        return payload

    def tool_answer(self, command, payload, *args):
        return json.loads(self.tool([command, *args], json.dumps(payload)))
