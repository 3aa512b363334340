#!/usr/bin/python3
"""norvo-notify's extension child and its input: a child that is stopped or leaves processes
behind, payloads as deep and as long as the runtime takes, FIFO writers that come and go, and
the descriptors the host starts with (fixture in host_fixture.py)."""

import errno
import fcntl
import json
import os
import signal
import subprocess
import tempfile
import unittest

import dbus

from host_fixture import (BASIC, BUNDLE, FAULTY_BUNDLE, NOTIFY, WAIT, Host, HostTest, MockServer,
                          PrivateBus, wait_until)

MAX_LINE = 64 * 1024  # the runtime's longest payload line, its line break not counted
MAX_DEPTH = 2048  # how deep the runtime reads JSON


def clear_push(title, body="x", size=None, mutable=True):
    """A push in the clear, as one line; of exactly `size` bytes when given. Only a mutable one
    goes to the extension."""
    payload = {"aps": {"alert": {"title": title, "body": body}}}
    if mutable:
        payload["aps"]["mutable-content"] = 1
    if size is None:
        return json.dumps(payload)
    payload["pad"] = ""
    payload["pad"] = "x" * (size - len(json.dumps(payload)))
    line = json.dumps(payload)
    assert len(line) == size
    return line


def nested(payload, depth):
    """`payload` as a line that nests `depth` levels deep in all (the payload itself is the
    first), through an extra member of arrays."""
    inner = depth - 1
    return json.dumps(payload)[:-1] + ', "deep": ' + "[" * inner + "]" * inner + "}"


def process_state(pid):
    """The state letter of a process, or None when there is no such process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2]


def gone(pid):
    # A zombie runs nothing: its parent (maybe a pid 1 that does not reap) just has not waited.
    return process_state(pid) in (None, "Z")


def live_children(pid):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        state, parent = stat[stat.rindex(")") + 2:].split()[:2]
        if int(parent) == pid and state != "Z":
            children.append(int(entry))
    return children


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class FifoWriter:
    """One writer of a FIFO, opened once the host reads it."""

    def __init__(self, path):
        def opened():
            try:
                return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                if error.errno == errno.ENXIO:  # no reader yet
                    return None
                raise
        self.fd = wait_until(opened, "the host to open its FIFO")
        fcntl.fcntl(self.fd, fcntl.F_SETFL, fcntl.fcntl(self.fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)

    def write(self, text):
        data = text.encode()
        while data:
            data = data[os.write(self.fd, data):]

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Child(HostTest):
    def test_a_stopped_extension_costs_only_its_push_even_with_a_line_that_fills_its_pipe(self):
        server = self.server(BASIC)
        host = self.host(bundle=FAULTY_BUNDLE, extra=["--time-budget", "0.5"])
        host.send(clear_push("first"))
        server.wait_for_notifications(1)
        [child] = live_children(host.process.pid)
        os.kill(child, signal.SIGSTOP)
        self.addCleanup(kill_quietly, child)
        host.send(clear_push("Stopped", "as it arrived", size=MAX_LINE), clear_push("after"))
        shown = server.wait_for_notifications(3)
        self.assertEqual((shown[1]["summary"], shown[1]["body"]), ("Stopped", "as it arrived"))
        self.assertEqual((shown[2]["summary"], shown[2]["body"]), ("after", "served"))
        wait_until(lambda: gone(child), "the stopped child to be ended")
        self.assertEqual(host.finish(), 0)
        self.assertIn("extension gave no content: timedOut; shown as it arrived", host.log_text())
        self.assertIn("3 lines, 3 shown (1 as they arrived), 0 not shown", host.log_text())

    def test_what_the_extension_leaves_in_its_group_ends_with_it(self):
        server = self.server(BASIC)
        host = self.host(bundle=FAULTY_BUNDLE)
        pid_file = os.path.join(self.folder, "orphan.pid")
        payload = json.loads(clear_push("orphan"))
        host.send({**payload, "fault": "orphan", "pidFile": pid_file})
        server.wait_for_notifications(1)
        with open(pid_file) as f:
            orphan = int(f.read())
        self.addCleanup(kill_quietly, orphan)
        # The extension has exited; what it started still runs, until the host notices.
        wait_until(lambda: not live_children(host.process.pid), "the extension to exit")
        host.send(clear_push("next"))
        shown = server.wait_for_notifications(2)
        self.assertEqual((shown[1]["summary"], shown[1]["body"]), ("next", "served"))
        wait_until(lambda: gone(orphan), "the process left in the extension's group to end")
        self.assertEqual(host.finish(), 0)


class Payloads(HostTest):
    def test_payloads_nest_as_deep_as_the_extension_reads_them(self):
        # Depth counts the payload itself; the extension's answer nests one level deeper.
        cases = [("depth31", 31, True), ("depth32", 32, True), ("depth33", 33, True),
                 ("depthAtTheLimit", MAX_DEPTH, True), ("depthPastTheLimit", MAX_DEPTH + 1, False)]
        server = self.server(BASIC)
        host = self.host()
        count = 0
        for name, depth, readable in cases:
            with self.subTest(name):
                host.send(nested(self.seal(title=name), depth),
                          clear_push("after " + name, mutable=False))
                count += 2 if readable else 1
                shown = server.wait_for_notifications(count)
                if readable:
                    self.assertEqual((shown[-2]["summary"], shown[-2]["body"]), (name, "Ship it?"))
                self.assertEqual(shown[-1]["summary"], "after " + name)
        self.assertEqual(host.finish(), 0)
        log = host.log_text()
        # What the extension would refuse as not JSON is not handed to it.
        self.assertEqual(log.count("not shown: notAJsonObject"), 1)
        self.assertNotIn("extension gave no content", log)

    def test_every_line_past_the_longest_is_refused_whatever_the_reads(self):
        cases = [("atTheLimit", MAX_LINE, True), ("oneOver", MAX_LINE + 1, False),
                 ("100000", 100_000, False), ("131000", 131_000, False),
                 ("oneMegabyte", 1_000_000, False)]
        server = self.server(BASIC)
        host = self.host(bundle=FAULTY_BUNDLE)
        count = 0
        for name, size, handled in cases:
            with self.subTest(name):
                host.send(clear_push(name, size=size), clear_push("after " + name))
                count += 2 if handled else 1
                shown = server.wait_for_notifications(count)
                if handled:
                    self.assertEqual((shown[-2]["summary"], shown[-2]["body"]), (name, "served"))
                self.assertEqual((shown[-1]["summary"], shown[-1]["body"]),
                                 ("after " + name, "served"))
        self.assertEqual(host.finish(), 0)
        log = host.log_text()
        self.assertEqual(log.count("not shown: lineTooLong"), 4)
        self.assertNotIn("extension gave no content", log)
        self.assertIn("10 lines, 6 shown (0 as they arrived), 4 not shown", log)


class Input(HostTest):
    def fifo(self):
        path = os.path.join(tempfile.mkdtemp(dir=self.folder), "pushes")
        os.mkfifo(path)
        return path

    def test_answers_never_come_back_as_input_when_started_without_standard_output(self):
        fifo = self.fifo()
        server = self.server(BASIC)
        host = self.host(extra=["--input", fifo],
                         launcher=["/bin/sh", "-c", 'exec "$@" >&-', "sh"])
        with FifoWriter(fifo) as writer:
            writer.write(json.dumps(self.seal(title="first")) + "\n")
            server.wait_for_notifications(1)
            server.emit("ActionInvoked", "us", dbus.UInt32(1), "default")
            wait_until(lambda: "answer" in host.log_text(), "the host to answer")
            writer.write(json.dumps(self.seal(title="second")) + "\n")
            shown = server.wait_for_notifications(2)
        self.assertEqual([n["summary"] for n in shown], ["first", "second"])
        # The answer went to the standard output the host was given one of: nowhere.
        self.assertIn("answered", host.log_text())
        self.assertNotIn("no answer", host.log_text())

    def test_a_fifo_writer_that_leaves_mid_line_costs_only_its_line(self):
        # A bus of its own: losing it is how a host that reads a FIFO ends, with its summary.
        bus = PrivateBus(tempfile.mkdtemp(dir=self.folder))
        server = MockServer(bus, BASIC)
        fifo = self.fifo()
        host = Host(bus, self.keychain, extra=["--input", fifo])
        self.hosts.append(host)
        try:
            cut = json.dumps(self.seal(title="cut"))
            with FifoWriter(fifo) as writer:
                writer.write(cut[:len(cut) // 2])
            wait_until(lambda: "not shown: lineCutShort" in host.log_text(),
                       "the cut line to be counted")
            with FifoWriter(fifo) as writer:
                writer.write(json.dumps(self.seal(title="whole")) + "\n")
            [shown] = server.wait_for_notifications(1)
            self.assertEqual(shown["summary"], "whole")
            # And the next writer after that one.
            with FifoWriter(fifo) as writer:
                writer.write(json.dumps(self.seal(title="later")) + "\n")
            shown = server.wait_for_notifications(2)
            self.assertEqual(shown[1]["summary"], "later")
        finally:
            bus.close()
            server.stop()
        self.assertEqual(host.wait(), 4)
        self.assertIn("3 lines, 2 shown (0 as they arrived), 1 not shown", host.log_text())

    def test_an_input_that_cannot_be_read_is_a_usage_error_with_its_reason(self):
        folder = tempfile.mkdtemp(dir=self.folder)
        unreadable = os.path.join(folder, "unreadable")
        with open(unreadable, "w") as f:
            f.write(clear_push("never") + "\n")
        os.chmod(unreadable, 0)
        cases = [("folder", folder, "Is a directory"),
                 ("missing", os.path.join(folder, "missing"), "No such file or directory"),
                 ("unreadable", unreadable, "Permission denied")]
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        for name, path, reason in cases:
            with self.subTest(name):
                if name == "unreadable" and os.geteuid() == 0:
                    self.skipTest("root reads any file")
                result = subprocess.run([NOTIFY, "--bundle", BUNDLE, "--input", path], env=env,
                                        stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                        timeout=WAIT)
                self.assertEqual(result.returncode, 2)
                self.assertIn(f"cannot open the input {path}: {reason}", result.stderr)


if __name__ == "__main__":
    unittest.main()
