"""The test distributor (support/test_distributor.py) as a process a test drives: started on a
private bus, its event lines gathered as they come, its commands written to its standard
input, and its push service posted to as an application server would.

Every wait is for an event, bounded only so that a broken program fails the test.
"""

import http.client
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse

import dbus

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support",
                       "test_distributor.py")
NAME = "org.unifiedpush.Distributor.test"
WAIT = 60.0  # seconds; only a broken program ever reaches it


class TestDistributor:
    """`interfaces`: "2", "1" or "both". `state`: a file that keeps its registrations, so that
    a distributor started again on the same `port` still knows its endpoints."""

    def __init__(self, address, interfaces="both", name=NAME, port=0, state=None, refuse=None,
                 endpoint_twice=False):
        self.address = address
        arguments = [PROGRAM, "--name", name, "--interfaces", interfaces, "--port", str(port)]
        if state:
            arguments += ["--state", state]
        if refuse:
            arguments += ["--refuse", refuse]
        if endpoint_twice:
            arguments.append("--endpoint-twice")
        self.arguments = arguments
        self.events = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(
            [sys.executable, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
        self.errors = []
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_errors, daemon=True)]
        for reader in self.readers:
            reader.start()
        ready = self.wait_for("ready")
        self.port = ready["port"]
        self.name = name

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.events.append(json.loads(line))
                self.changed.notify_all()
        with self.changed:
            self.events.append({"event": "exited"})
            self.changed.notify_all()

    def _read_errors(self):
        for line in self.process.stderr:
            self.errors.append(line.rstrip("\n"))

    def wait_for(self, event, count=1, **fields):
        """The `count`-th event of that kind whose fields have the given values."""
        def matching():
            return [e for e in self.events if e["event"] == event
                    and all(e.get(k) == v for k, v in fields.items())]
        deadline = time.monotonic() + WAIT
        with self.changed:
            while len(matching()) < count:
                if {"event": "exited"} in self.events and event != "exited":
                    raise AssertionError(f"the test distributor ended before '{event}':\n"
                                         + "\n".join(self.errors))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"gave up waiting for the distributor's '{event}'; "
                                         f"its events: {self.events}")
                self.changed.wait(left)
            return matching()[count - 1]

    def seen(self, event, **fields):
        with self.changed:
            return [e for e in self.events if e["event"] == event
                    and all(e.get(k) == v for k, v in fields.items())]

    def command(self, **order):
        self.process.stdin.write(json.dumps(order) + "\n")
        self.process.stdin.flush()

    def stop(self):
        """Ends the distributor as a session ending does: it leaves the bus."""
        if self.process.poll() is None:
            self.process.terminate()
        self._finish()

    def kill(self):
        """The distributor dies at once, as a crash does."""
        if self.process.poll() is None:
            self.process.kill()
        self._finish()

    def _finish(self):
        self.process.wait(timeout=WAIT)
        # Gone from the bus too, before another takes its name.
        watch = dbus.bus.BusConnection(self.address)
        try:
            deadline = time.monotonic() + WAIT
            while watch.name_has_owner(self.name):
                if time.monotonic() > deadline:
                    raise AssertionError("the distributor's name outlives it")
                time.sleep(0.02)
        finally:
            watch.close()
        for reader in self.readers:
            reader.join(timeout=WAIT)
        self.process.stdin.close()
        self.process.stdout.close()
        self.process.stderr.close()


def post(endpoint, body, headers=None):
    """POSTs `body` to a push endpoint as an application server does; the HTTP status."""
    url = urllib.parse.urlsplit(endpoint)
    connection = http.client.HTTPConnection(url.hostname, url.port, timeout=WAIT)
    try:
        connection.request("POST", url.path, body=body, headers={
            "Content-Encoding": "aes128gcm", "TTL": "60", **(headers or {})})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()
