#!/usr/bin/python3
"""norvo-notify as a whole: showing, answers, hosting and the bus (fixture in host_fixture.py)."""

import json
import os
import subprocess
import tempfile
import unittest

import dbus

from host_fixture import (BASIC, BUNDLE, FAULTY_BUNDLE, INLINE, MARKUP, MEMORY_LIMIT, NOTIFY,
                          ORIGIN, SERVER_PATH, WAIT, Host, HostTest, MockServer, PrivateBus,
                          wait_until)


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
            for position, (key, _) in enumerate(actions):
                if position > 0:
                    # An answered notification is closed: each press on one of its own.
                    notification_id = self.shown_with_id(server, host, payload, index)
                    index += 1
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
        # Answered, it is closed: the tap goes to the same push shown again.
        notification_id = self.shown_with_id(server, host, payload, 1)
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
