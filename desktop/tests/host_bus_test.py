#!/usr/bin/python3
"""norvo-notify as a whole: a private dbus-daemon, python3-dbusmock's notification server
(which records every call and emits the server's signals on request), real sealed pushes
made with norvo-push, the real extension bundle and a faulty one.

Nothing here waits for a fixed time: every wait is for an event (a recorded call, a line, an
exit), bounded only so that a broken host fails the test instead of hanging it. Where a test
needs to know that a response gave no line, it sends a response that does give one after it:
the host answers in order, so the next line must be that one.
"""

import json
import os
import queue
import shutil
import signal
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
WAIT = 60.0  # seconds; only a host that is broken ever reaches it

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
  </policy>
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
    def __init__(self, folder):
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(dir=folder))
        self.process = subprocess.Popen(
            [DBUS_DAEMON, "--config-file=" + config, "--nofork", "--print-address"],
            stdout=subprocess.PIPE, text=True)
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
    def __init__(self, bus, keychain, bundle=BUNDLE, extra=(), env_extra=None):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address, NORVO_KEYCHAIN=keychain)
        env.update(env_extra or {})
        self.process = subprocess.Popen(
            [NOTIFY, "--bundle", bundle, "--memory-limit", MEMORY_LIMIT, *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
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


class Showing(HostTest):
    def test_opened_push_shows_sealed_text_and_category_actions(self):
        server = self.server(BASIC)
        host = self.host()
        host.send(self.seal())
        [shown] = server.wait_for_notifications(1)
        self.assertEqual(shown["app"], "Norvo")
        self.assertEqual(shown["summary"], "Dana in #launch")
        self.assertEqual(shown["body"], "Ship it?")
        self.assertEqual(shown["actions"], [("default", "Open"), ("norvo.reply", "Reply"),
                                            ("norvo.archive", "Archive"),
                                            ("norvo.assign-to-me", "Assign to Me")])
        self.assertEqual(shown["hints"]["urgency"], 1)
        self.assertEqual(shown["hints"]["category"], "im.received")
        self.assertEqual(shown["hints"]["desktop-entry"], "norvo")
        self.assertNotIn("sound-name", shown["hints"])
        self.assertEqual(host.finish(), 0)
        # The log names cases only: never the message's text.
        self.assertNotIn("Dana", host.log_text())
        self.assertNotIn("Ship it", host.log_text())

    def test_category_actions_follow_the_sealed_kind(self):
        server = self.server(BASIC)
        host = self.host()
        host.send(self.seal(kind="assigned"), self.seal(kind="comment"),
                  self.seal(kind="no such kind"))
        shown = server.wait_for_notifications(3)
        self.assertEqual([a for a, _ in shown[0]["actions"]],
                         ["default", "norvo.reply", "norvo.archive"])
        self.assertEqual([a for a, _ in shown[1]["actions"]],
                         ["default", "norvo.note", "norvo.archive", "norvo.assign-to-me"])
        self.assertEqual(shown[2]["actions"], [])

    def test_pushes_that_do_not_open_show_the_placeholder_without_buttons(self):
        server = self.server(BASIC)
        host = self.host()
        cases = {
            "stale": self.seal(age=8 * 86400),
            "forged": self.seal(key_file=self.forged_key),
            "unsealed": {"aps": {"alert": {"title": "Clear", "body": "text"},
                                 "mutable-content": 1, "category": "norvo.message"}},
        }
        host.send(*cases.values())
        shown = server.wait_for_notifications(len(cases))
        for name, notification in zip(cases, shown):
            with self.subTest(name):
                self.assertEqual((notification["summary"], notification["body"]),
                                 ("Norvo", "New activity"))
                self.assertEqual(notification["actions"], [])

    def test_markup_is_escaped_only_where_the_server_renders_it(self):
        body = 'Tom & <a href="https://evil.example">Jerry</a>'
        cases = [(MARKUP, 'Tom &amp; &lt;a href="https://evil.example"&gt;Jerry&lt;/a&gt;'),
                 (BASIC, body)]
        for capabilities, expected in cases:
            with self.subTest(capabilities):
                server = self.server(capabilities)
                host = self.host()
                host.send(self.seal(title="<b>title</b>", body=body))
                [shown] = server.wait_for_notifications(1)
                self.assertEqual(shown["body"], expected)
                self.assertEqual(shown["summary"], "<b>title</b>")  # plain text everywhere
                self.assertEqual(host.finish(), 0)
                server.stop()
                self.servers.remove(server)
                wait_until(lambda: self.bus.owner() is None, "the server to leave")

    def test_no_buttons_without_the_actions_capability(self):
        server = self.server("body")
        host = self.host()
        host.send(self.seal())
        [shown] = server.wait_for_notifications(1)
        self.assertEqual(shown["summary"], "Dana in #launch")
        self.assertEqual(shown["actions"], [])

    def test_every_line_is_shown_or_counted(self):
        server = self.server(BASIC)
        host = self.host()
        host.send("not json", "[1, 2]", self.seal())
        [shown] = server.wait_for_notifications(1)
        self.assertEqual(shown["summary"], "Dana in #launch")
        self.assertEqual(host.finish(), 0)
        self.assertEqual(host.log_text().count("not shown: notAJsonObject"), 2)
        self.assertIn("3 lines, 1 shown (0 as they arrived), 2 not shown", host.log_text())


class Answers(HostTest):
    def shown_with_id(self, server, host, payload, index):
        host.send(payload)
        server.wait_for_notifications(index + 1)
        # The mock numbers its notifications from 1 in call order.
        return index + 1

    def test_each_action_of_each_category_gives_the_library_request(self):
        server = self.server(BASIC)
        host = self.host()
        index = 0
        for kind in ["message", "assigned", "comment"]:
            payload = self.seal(kind=kind)
            notification_id = self.shown_with_id(server, host, payload, index)
            actions = server.notifications()[index]["actions"]
            index += 1
            for key, _ in actions:
                with self.subTest(kind=kind, action=key):
                    server.emit("ActionInvoked", "us", dbus.UInt32(notification_id), key)
                    answer = host.answer()
                    if key in ("default", "norvo.reply", "norvo.note"):
                        # A tap, or words this server cannot take: the conversation opens.
                        self.assertEqual(answer, {"route": self.tool_answer("route", payload)})
                    else:
                        self.assertEqual(answer, {"actionRequest": self.tool_answer(
                            "action", payload, "--identifier", key)})
        self.assertEqual(host.finish(), 0)

    def test_the_request_names_the_sealed_conversation_not_the_clear_one(self):
        server = self.server(BASIC)
        host = self.host()
        decoy = {"conversation": "c-evil", "origin": "https://evil.example",
                 "aps": {"alert": {"title": "Evil", "body": "c-evil"}, "mutable-content": 1,
                         "category": "norvo.message"}}
        payload = self.seal(decoy=decoy)
        notification_id = self.shown_with_id(server, host, payload, 0)
        server.emit("ActionInvoked", "us", dbus.UInt32(notification_id), "norvo.archive")
        self.assertEqual(host.answer(), {"actionRequest": {
            "action": "norvo.archive", "origin": ORIGIN, "conversationID": "c-42",
            "words": None}})
        server.emit("ActionInvoked", "us", dbus.UInt32(notification_id), "default")
        self.assertEqual(host.answer(), {"route": {"origin": ORIGIN, "conversationID": "c-42"}})

    def test_inline_reply_sends_the_trimmed_words(self):
        server = self.server(INLINE)
        host = self.host()
        payload = self.seal()
        notification_id = self.shown_with_id(server, host, payload, 0)
        shown = server.notifications()[0]
        self.assertIn(("inline-reply", "Reply"), shown["actions"])
        self.assertNotIn("norvo.reply", [key for key, _ in shown["actions"]])
        self.assertEqual(shown["hints"]["x-kde-reply-placeholder-text"], "Reply")
        server.emit("NotificationReplied", "us", dbus.UInt32(notification_id), "  On it \n")
        self.assertEqual(host.answer(), {"actionRequest": self.tool_answer(
            "action", payload, "--identifier", "norvo.reply", "--words", "On it")})
        self.assertEqual(host.finish(), 0)
        self.assertNotIn("On it", host.log_text())

    def test_responses_without_a_request_write_nothing_and_are_logged(self):
        server = self.server(INLINE)
        host = self.host()
        fresh = self.shown_with_id(server, host, self.seal(), 0)
        closed = self.shown_with_id(server, host, self.seal(), 1)
        server.emit("NotificationClosed", "uu", dbus.UInt32(closed), dbus.UInt32(2))
        cases = [
            ("ActionInvoked", "us", fresh, "norvo.note"),        # not offered on a message
            ("ActionInvoked", "us", fresh, "norvo.reply"),       # offered as the reply field
            ("NotificationReplied", "us", fresh, "   \n"),        # no words
            ("ActionInvoked", "us", closed, "norvo.archive"),    # closed: forgotten
            ("ActionInvoked", "us", 999, "norvo.archive"),       # never shown by us
        ]
        for member, signature, notification_id, argument in cases:
            server.emit(member, signature, dbus.UInt32(notification_id), argument)
        # The host answers in order: the first line is the one after all of them.
        server.emit("ActionInvoked", "us", dbus.UInt32(fresh), "norvo.archive")
        self.assertEqual(host.answer()["actionRequest"]["action"], "norvo.archive")
        self.assertEqual(host.finish(), 0)
        log = host.log_text()
        self.assertEqual(log.count("no answer: unknownAction"), 2)
        self.assertEqual(log.count("no answer: noActionRequest"), 1)
        self.assertEqual(log.count("no answer: unknownNotification"), 2)
        self.assertIn("1 answers, 5 responses without one", log)

    def test_signals_from_anyone_but_the_server_are_ignored(self):
        server = self.server(BASIC)
        host = self.host()
        notification_id = self.shown_with_id(server, host, self.seal(), 0)
        impostor = dbus.bus.BusConnection(self.bus.address)
        message = dbus.lowlevel.SignalMessage(SERVER_PATH, "org.freedesktop.Notifications",
                                              "ActionInvoked")
        message.append(dbus.UInt32(notification_id), "norvo.archive", signature="us")
        impostor.send_message(message)
        impostor.flush()
        server.emit("ActionInvoked", "us", dbus.UInt32(notification_id), "default")
        self.assertIn("route", host.answer())
        impostor.close()

    def test_on_response_runs_the_command_with_the_answer_on_its_input(self):
        server = self.server(BASIC)
        answers = os.path.join(self.folder, "answers.jsonl")
        host = self.host(extra=["--on-response", f"cat >> '{answers}'"])
        payload = self.seal()
        notification_id = self.shown_with_id(server, host, payload, 0)
        server.emit("ActionInvoked", "us", dbus.UInt32(notification_id), "norvo.archive")
        wait_until(lambda: os.path.exists(answers) and open(answers).read().endswith("\n"),
                   "the command's output")
        self.assertEqual(host.finish(), 0)
        with open(answers) as f:
            self.assertEqual([json.loads(line) for line in f],
                             [{"actionRequest": self.tool_answer(
                                 "action", payload, "--identifier", "norvo.archive")}])
        self.assertTrue(host.lines.empty())


class Hosting(HostTest):
    def test_a_failing_extension_costs_only_its_push(self):
        clear = {"title": "Clear title", "body": "Clear body"}
        faults = [("crash", {}), ("hang", {}),
                  ("grow", {"growMiB": 2 * int(MEMORY_LIMIT)})]
        server = self.server(BASIC)
        host = self.host(bundle=FAULTY_BUNDLE, extra=["--time-budget", "0.5"])
        for index, (fault, extra) in enumerate(faults):
            with self.subTest(fault):
                payload = {"aps": {"alert": clear, "mutable-content": 1}, "fault": fault, **extra}
                host.send(payload, {"aps": {"alert": {"title": "next", "body": "x"},
                                            "mutable-content": 1}})
                shown = server.wait_for_notifications(2 * index + 2)
                self.assertEqual((shown[2 * index]["summary"], shown[2 * index]["body"]),
                                 ("Clear title", "Clear body"))
                self.assertEqual((shown[2 * index + 1]["summary"], shown[2 * index + 1]["body"]),
                                 ("next", "served"))
        self.assertEqual(host.finish(), 0)
        log = host.log_text()
        for reason in ["exited", "timedOut", "overMemoryLimit"]:
            self.assertIn(f"extension gave no content: {reason}; shown as it arrived", log)
        self.assertIn("6 lines, 6 shown (3 as they arrived), 0 not shown", log)


class Bus(HostTest):
    def test_no_server_is_a_clear_error(self):
        host = self.host()
        self.assertEqual(host.wait(), 3)
        self.assertIn("no notification server", host.log_text())

    def test_no_session_bus_is_a_clear_error(self):
        env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        result = subprocess.run([NOTIFY, "--bundle", BUNDLE], env=env, input="",
                                capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 3)
        self.assertIn("DBUS_SESSION_BUS_ADDRESS", result.stderr)

    def test_losing_the_session_bus_ends_the_host_with_its_status(self):
        folder = tempfile.mkdtemp(dir=self.folder)
        bus = PrivateBus(folder)
        server = MockServer(bus, BASIC)
        host = Host(bus, self.keychain)
        self.hosts.append(host)
        try:
            host.send(self.seal())
            server.wait_for_notifications(1)
        finally:
            bus.close()
            server.stop()
        self.assertEqual(host.wait(), 4)
        self.assertIn("the connection to the session bus was lost", host.log_text())

    def test_a_server_that_comes_back_gets_the_pushes_sent_meanwhile(self):
        first = self.server(BASIC)
        host = self.host()
        host.send(self.seal(title="before"))
        first.wait_for_notifications(1)
        first.stop()
        self.servers.remove(first)
        wait_until(lambda: self.bus.owner() is None, "the server to leave")
        host.send(self.seal(title="while away 1"), self.seal(title="while away 2"))
        wait_until(lambda: "no notification server; pushes wait" in host.log_text(),
                   "the host to notice")
        second = self.server(BASIC)
        shown = second.wait_for_notifications(2)
        self.assertEqual([n["summary"] for n in shown], ["while away 1", "while away 2"])
        # Ids of the first server mean nothing now; the new one's work.
        second.emit("ActionInvoked", "us", dbus.UInt32(1), "default")
        self.assertIn("route", host.answer())
        self.assertEqual(host.finish(), 0)
        self.assertIn("3 lines, 3 shown", host.log_text())


if __name__ == "__main__":
    unittest.main()
