#!/usr/bin/python3
"""norvo-notify when the bus misbehaves: a bus that dies mid-work, malformed signals, a server
that bus activation must start again, staying for responses after the input ends, and
notifications closed once answered (fixture in host_fixture.py)."""

import json
import os
import re
import signal
import tempfile
import threading
import unittest

import dbus

from host_fixture import (BASIC, INLINE, SERVER_NAME, SERVER_PATH, WAIT, Host, HostTest,
                          MockServer, PrivateBus, wait_until)

SUMMARY = re.compile(r"input ended: (\d+) lines, (\d+) shown \(\d+ as they arrived\), "
                     r"(\d+) not shown")


def summary(host):
    """Lines, shown, not shown, as the host's last log line before it ends says."""
    match = SUMMARY.search(host.log_text())
    if match is None:
        raise AssertionError("no summary in the host's log:\n" + host.log_text())
    return tuple(int(group) for group in match.groups())


class BusLost(HostTest):
    def run_until_the_bus_dies(self, lines):
        """A host on a bus of its own, fed `lines` pushes through a pipe the test also holds,
        and the bus killed while it works. The exit status and how many line breaks the host
        took from the pipe."""
        folder = tempfile.mkdtemp(dir=self.folder)
        bus = PrivateBus(folder)
        server = MockServer(bus, BASIC)
        read_end, write_end = os.pipe()
        host = Host(bus, self.keychain, stdin=read_end)
        self.hosts.append(host)
        data = (json.dumps(self.seal()) + "\n").encode() * lines
        # The test keeps the read end: what the host never read is left in the pipe to count.
        sender = threading.Thread(target=lambda: (os.write(write_end, data), os.close(write_end)))
        sender.start()
        try:
            server.wait_for_notifications(5)
        finally:
            bus.kill()
        status = host.wait()
        server.stop()
        left = b""
        while chunk := os.read(read_end, 1 << 16):
            left += chunk
        sender.join(WAIT)
        os.close(read_end)
        return status, lines - left.count(b"\n")

    def test_every_line_read_is_shown_or_counted_when_the_bus_dies_mid_work(self):
        # It died by a signal in most runs, so more than one run.
        for run in range(5):
            with self.subTest(run=run):
                status, taken = self.run_until_the_bus_dies(150)
                host_log = self.hosts[-1].log_text()
                self.assertEqual(status, 4, host_log)
                lines, shown, not_shown = summary(self.hosts[-1])
                self.assertEqual(lines, taken, host_log)
                self.assertEqual(shown + not_shown, lines, host_log)
                self.assertEqual(host_log.count("not shown: busLost"), not_shown, host_log)
                self.assertIn("the connection to the session bus was lost", host_log)


class MalformedSignals(HostTest):
    def test_a_malformed_signal_is_ignored_and_the_host_goes_on(self):
        server = self.server(INLINE)
        host = self.host()
        payload = json.dumps(self.seal())
        pushes = 20
        host.send(payload)
        server.wait_for_notifications(1)
        shown_id = dbus.UInt32(1)
        cases = {
            "actionWithoutId": ("ActionInvoked", "s", ["norvo.archive"]),
            "actionWithNumberKey": ("ActionInvoked", "uu", [shown_id, dbus.UInt32(2)]),
            "replyWithoutText": ("NotificationReplied", "u", [shown_id]),
            "closedWithoutReason": ("NotificationClosed", "u", [shown_id]),
            "closedWithoutArguments": ("NotificationClosed", "", []),
        }
        for member, signature, args in cases.values():
            server.emit(member, signature, *args)
        host.send(*[payload] * (pushes - 1))
        server.wait_for_notifications(pushes)
        # The malformed close did not close it: the notification still answers.
        server.emit("ActionInvoked", "us", shown_id, "norvo.archive")
        self.assertEqual(host.answer()["actionRequest"]["action"], "norvo.archive")
        self.assertEqual(host.finish(), 0)
        log = host.log_text()
        self.assertEqual(log.count("signal ignored: malformedSignal"), len(cases), log)
        self.assertEqual(summary(host), (pushes, pushes, 0))


SERVER_SCRIPT = """#!/bin/sh
# Started by the bus: it says where it is in the environment it gives activated services.
DBUS_SESSION_BUS_ADDRESS="$DBUS_STARTER_ADDRESS" exec /usr/bin/python3 -m dbusmock \\
  --template notification_daemon -p '{{"capabilities": "{capabilities}"}}'
"""

SERVICE_FILE = """[D-BUS Service]
Name={name}
Exec={script}
"""


class Activation(HostTest):
    def activating_bus(self):
        """A bus of its own that starts the mock server when its name is asked for."""
        folder = tempfile.mkdtemp(dir=self.folder)
        services = os.path.join(folder, "services")
        os.mkdir(services)
        script = os.path.join(folder, "server.sh")
        with open(script, "w") as f:
            f.write(SERVER_SCRIPT.format(capabilities=BASIC))
        os.chmod(script, 0o755)
        with open(os.path.join(services, SERVER_NAME + ".service"), "w") as f:
            f.write(SERVICE_FILE.format(name=SERVER_NAME, script=script))
        bus = PrivateBus(folder, services=services)
        self.addCleanup(bus.close)
        return bus

    @staticmethod
    def pid(bus, name):
        return int(bus.connection.call_blocking(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", "s", (name,)))

    @staticmethod
    def mock(bus):
        # Only once it runs: asking the proxy anything would start it.
        return dbus.Interface(bus.connection.get_object(SERVER_NAME, SERVER_PATH),
                              "org.freedesktop.DBus.Mock")

    def test_a_server_started_by_the_bus_is_started_again_when_a_push_needs_it(self):
        bus = self.activating_bus()
        host = Host(bus, self.keychain)
        self.hosts.append(host)
        host.send(self.seal(title="first"))
        first = wait_until(bus.owner, "the bus to start the server")
        wait_until(lambda: len(self.mock(bus).GetMethodCalls("Notify")) == 1, "the first push")
        os.kill(self.pid(bus, first), signal.SIGKILL)
        wait_until(lambda: "notification server gone" in host.log_text(), "the host to notice")
        host.send(self.seal(title="after"))
        second = wait_until(bus.owner, "the bus to start the server again")
        self.assertNotEqual(second, first)
        [(_, args)] = wait_until(lambda: self.mock(bus).GetMethodCalls("Notify"),
                                 "the push on the new server")
        self.assertEqual(str(args[3]), "after")
        self.assertEqual(host.finish(), 0)
        self.assertEqual(summary(host), (2, 2, 0))
        os.kill(self.pid(bus, second), signal.SIGTERM)


class Stay(HostTest):
    def test_stay_serves_responses_after_the_input_ends_until_its_notifications_go(self):
        # How the shown notifications go: each closed by the server, or the server gone.
        cases = ["closed", "serverGone"]
        for case in cases:
            with self.subTest(case):
                server = self.server(BASIC)
                host = self.host(extra=["--stay"])
                payload = self.seal()
                host.send(payload, payload)
                server.wait_for_notifications(2)
                host.process.stdin.close()
                server.emit("ActionInvoked", "us", dbus.UInt32(1), "norvo.archive")
                self.assertEqual(host.answer()["actionRequest"]["action"], "norvo.archive")
                if case == "closed":
                    server.emit("NotificationClosed", "uu", dbus.UInt32(2), dbus.UInt32(2))
                else:
                    server.stop()
                    self.servers.remove(server)
                self.assertEqual(host.wait(), 0, host.log_text())
                self.assertEqual(summary(host), (2, 2, 0))
                if case == "closed":
                    server.stop()
                    self.servers.remove(server)
                wait_until(lambda: self.bus.owner() is None, "the server to leave")

    def test_stay_with_nothing_shown_ends_with_the_input(self):
        server = self.server(BASIC)
        host = self.host(extra=["--stay"])
        host.send("not json")
        self.assertEqual(host.finish(), 0)
        self.assertEqual(summary(host), (1, 0, 1))
        self.assertEqual(server.notifications(), [])


class ClosedOnceAnswered(HostTest):
    def test_an_answered_notification_is_closed_and_a_second_press_asks_nothing(self):
        # What the user did, and the signal that carries it.
        cases = {
            "action": ("ActionInvoked", "norvo.archive"),
            "reply": ("NotificationReplied", "On it"),
        }
        server = self.server(INLINE)
        host = self.host()
        payload = self.seal()
        host.send(*[payload] * (len(cases) + 1))
        server.wait_for_notifications(len(cases) + 1)
        for index, (name, (member, argument)) in enumerate(cases.items()):
            with self.subTest(name):
                notification_id = dbus.UInt32(index + 1)
                server.emit(member, "us", notification_id, argument)
                self.assertIn("actionRequest", host.answer())
                wait_until(lambda: [int(args[0]) for _, args in
                                    server.mock.GetMethodCalls("CloseNotification")]
                           == list(range(1, index + 2)), "the host to close it")
                server.emit(member, "us", notification_id, argument)
        # The host answers in order: the next line is the one for the notification left open.
        last = dbus.UInt32(len(cases) + 1)
        server.emit("ActionInvoked", "us", last, "default")
        self.assertIn("route", host.answer())
        self.assertEqual(host.finish(), 0)
        log = host.log_text()
        self.assertEqual(log.count("no answer: unknownNotification"), len(cases), log)
        self.assertIn(f"{len(cases) + 1} answers, {len(cases)} responses without one", log)


if __name__ == "__main__":
    unittest.main()
