#!/usr/bin/python3
"""norvo-notify --unifiedpush: the connector on a private bus, with a small distributor of the
tests' own (support/small_distributor.py) speaking either version of the distributor's
interface, and a local HTTP sink that `norvo-push send` posts each push to."""

import base64
import http.server
import itertools
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import unittest

import dbus
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization

from host_fixture import (BASIC, BUNDLE, MEMORY_LIMIT, NOTIFY, ORIGIN, WAIT, HostTest,
                          MockServer, PrivateBus, wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))
DISTRIBUTOR = os.path.join(HERE, "support", "small_distributor.py")
DISTRIBUTOR_NAME = "org.unifiedpush.Distributor.small"
CONNECTOR_NAME = "com.norvolabs.norvo.Notify"
CONNECTOR_PATH = "/org/unifiedpush/Connector"
# Endpoints differ from distributor to distributor: the host tells only an endpoint that changed.
ENDPOINTS = itertools.count(1)


class PushSink:
    """127.0.0.1's push service for the tests: keeps each POST's body and answers 201."""

    def __init__(self):
        bodies = self.bodies = queue.Queue()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                bodies.put(self.rfile.read(int(self.headers["Content-Length"])))
                self.send_response(201)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_port}/up/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def body(self):
        return self.bodies.get(timeout=WAIT)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class SmallDistributor:
    def __init__(self, bus, name=DISTRIBUTOR_NAME, version=2, refuse="", endpoint_base=None,
                 known=()):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        args = [sys.executable, DISTRIBUTOR, "--name", name, "--version", str(version)]
        if refuse:
            args += ["--refuse", refuse]
        if endpoint_base:
            args += ["--endpoint-base", endpoint_base]
        for token in known:
            # One word: a token may begin with "-", which would read as an option of its own.
            args.append(f"--known={token}={CONNECTOR_NAME}")
        self.process = subprocess.Popen(args, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.expect("ready")

    def _read(self):
        for line in self.process.stdout:
            self.events.put(json.loads(line))

    def expect(self, kind):
        """The next event, which must be of this kind."""
        try:
            event = self.events.get(timeout=WAIT)
        except queue.Empty:
            raise AssertionError(f"the distributor saw no {kind}")
        if event["event"] != kind:
            raise AssertionError(f"expected {kind}, the distributor saw {event}")
        return event

    def expect_after_others(self, kind):
        """The next event of this kind, after any others."""
        while True:
            try:
                event = self.events.get(timeout=WAIT)
            except queue.Empty:
                raise AssertionError(f"the distributor saw no {kind}")
            if event["event"] == kind:
                return event

    def call(self, call, token, **fields):
        self.process.stdin.write(json.dumps({"call": call, "token": token, **fields}) + "\n")
        self.process.stdin.flush()

    def message(self, token, body, message_id="m-1"):
        self.call("message", token, body=base64.b64encode(body).decode(), id=message_id)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


class ConnectorTest(HostTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sink = PushSink()
        cls.vapid_key = os.path.join(cls.folder, "vapid.pem")
        cls.tool(["vapid", "generate", "--key-file", cls.vapid_key])

    @classmethod
    def tearDownClass(cls):
        cls.sink.close()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.distributors = []

    def tearDown(self):
        super().tearDown()
        for distributor in self.distributors:
            distributor.stop()
        # The next host takes the same names.
        for name in (CONNECTOR_NAME, DISTRIBUTOR_NAME):
            wait_until(lambda: not self.bus.connection.name_has_owner(name), name + " to be free")

    def distributor(self, **kwargs):
        kwargs.setdefault("endpoint_base", f"{self.sink.base}{next(ENDPOINTS)}-")
        distributor = SmallDistributor(self.bus, **kwargs)
        self.distributors.append(distributor)
        return distributor

    def connector_host(self, *extra, **kwargs):
        return self.host(extra=("--unifiedpush", *extra), **kwargs)

    def post(self, subscription, payload):
        """`norvo-push send` of `payload` to `subscription`; the body the push service got."""
        path = os.path.join(self.folder, "subscription.json")
        with open(path, "w") as f:
            json.dump(subscription, f)
        self.tool(["send", "--subscription", path, "--vapid-key-file", self.vapid_key,
                   "--subject", "mailto:tests@example.com", "--allow-insecure-endpoint"],
                  json.dumps(payload))
        return self.sink.body()

    def registered(self, distributor, host):
        """Waits for the host to register its device; its token and subscription line."""
        token = distributor.expect("register")["token"]
        line = host.answer()
        self.assertEqual(list(line), ["pushSubscription"], host.log_text())
        self.assertEqual(distributor.expect("answered")["call"], "endpoint")
        return token, line["pushSubscription"]

    def each(self, cases, check):
        """`check(case)` for each case, each with a fresh bus party (server, hosts, distributors)."""
        for case in cases:
            with self.subTest(case):
                try:
                    check(case)
                finally:
                    self.tearDown()
                    self.setUp()


class Registering(ConnectorTest):
    def test_each_version_registers_the_device_and_shows_what_is_posted_to_its_endpoint(self):
        def check(version):
            server = self.server(BASIC)
            distributor = self.distributor(version=version)
            host = self.connector_host()
            register = distributor.expect("register")
            self.assertEqual(register["version"], version)
            self.assertEqual(register["service"], CONNECTOR_NAME)
            self.assertLessEqual(len(register["token"].encode()), 100)
            answer = host.answer()["pushSubscription"]
            self.assertEqual(distributor.expect("answered")["call"], "endpoint")
            self.assertEqual(answer["origin"], ORIGIN)
            self.assertEqual(answer["deviceID"], "mac")
            subscription = answer["subscription"]
            self.assertTrue(subscription["endpoint"].startswith(self.sink.base))
            # What the application hands its server is what the tool prints any time.
            self.assertEqual(json.loads(self.tool(["device", "subscription", "--origin",
                                                   ORIGIN])), subscription)

            distributor.message(register["token"], self.post(subscription, self.seal()))
            reply = distributor.expect("answered")
            self.assertEqual(reply["call"], "message")
            if version == 2:
                self.assertEqual(reply["reply"], {"id": "m-1"})
            [shown] = server.wait_for_notifications(1)
            self.assertEqual(shown["summary"], "Dana in #launch")
            self.assertEqual(shown["body"], "Ship it?")
            log = host.log_text()
            self.assertNotIn("Ship it", log)
            self.assertNotIn(subscription["keys"]["auth"], log)

        self.each((2, 1), check)

    def test_a_pressed_button_on_a_distributed_push_still_prints_the_action_request(self):
        server = self.server(BASIC)
        distributor = self.distributor()
        host = self.connector_host()
        token, answer = self.registered(distributor, host)
        payload = self.seal()
        distributor.message(token, self.post(answer["subscription"], payload))
        server.wait_for_notifications(1)
        server.emit("ActionInvoked", "us", dbus.UInt32(1), "norvo.archive")
        self.assertEqual(host.answer(), {"actionRequest": self.tool_answer(
            "action", payload, "--identifier", "norvo.archive")})

    def test_a_refused_registration_is_told_in_words_in_the_log_and_an_answer_line(self):
        def check(reason):
            self.server(BASIC)
            distributor = self.distributor(refuse=reason)
            host = self.connector_host()
            distributor.expect("register")
            failed = host.answer()["pushRegistrationFailed"]
            self.assertEqual((failed["origin"], failed["deviceID"], failed["reason"]),
                             (ORIGIN, "mac", reason))
            self.assertTrue(failed["words"])
            wait_until(lambda: failed["words"] in host.log_text(), "the words in the log")

        self.each(("VAPID_REQUIRED", "ACTION_REQUIRED", "UNAUTHORIZED", "NETWORK",
                   "INTERNAL_ERROR"), check)


class Messages(ConnectorTest):
    def test_messages_that_do_not_open_are_dropped_with_their_cause_and_never_shown(self):
        server = self.server(BASIC)
        distributor = self.distributor()
        host = self.connector_host()
        token, answer = self.registered(distributor, host)
        subscription = answer["subscription"]
        good = self.post(subscription, self.seal())
        # A subscription of keys this device does not hold: its body opens for no one here.
        other_key = ec.generate_private_key(ec.SECP256R1())
        other = {"endpoint": subscription["endpoint"], "keys": {
            "p256dh": base64.urlsafe_b64encode(other_key.public_key().public_bytes(
                serialization.Encoding.X962,
                serialization.PublicFormat.UncompressedPoint)).decode().rstrip("="),
            "auth": base64.urlsafe_b64encode(os.urandom(16)).decode().rstrip("=")}}
        tampered = bytearray(good)
        tampered[-5] ^= 0x01
        cases = [
            ("tampered", token, bytes(tampered), "notDecrypted: authenticationFailure"),
            ("anotherRegistration", token, self.post(other, self.seal()),
             "notDecrypted: authenticationFailure"),
            ("truncated", token, good[:40], "notDecrypted: truncatedHeader"),
            ("over4096", token, os.urandom(4097), "tooLong"),
            ("unknownToken", "no-such-token", good, "unknownToken"),
        ]
        for name, given, body, reason in cases:
            with self.subTest(name):
                distributor.message(given, body)
                self.assertEqual(distributor.expect("answered")["call"], "message")
                wait_until(lambda: f"not shown: {reason}" in host.log_text(), reason)
        # Nobody but the distributor speaks for it, not even with the right token.
        stranger = dbus.Interface(self.bus.connection.get_object(CONNECTOR_NAME, CONNECTOR_PATH),
                                  "org.unifiedpush.Connector2")
        stranger.Message(dbus.Dictionary({"token": token, "message": dbus.ByteArray(good), "id": "x"},
                                         signature="sv"))
        wait_until(lambda: "not shown: notFromDistributor" in host.log_text(), "the stranger")
        # Then the good one: the only notification of them all.
        distributor.message(token, good)
        [shown] = server.wait_for_notifications(1)
        self.assertEqual(shown["summary"], "Dana in #launch")
        self.assertEqual(len(server.notifications()), 1)

    def test_new_endpoint_twice_tells_once_and_unregistered_tells_the_end(self):
        self.server(BASIC)
        distributor = self.distributor()
        host = self.connector_host()
        token, answer = self.registered(distributor, host)
        endpoint = answer["subscription"]["endpoint"]
        distributor.call("endpoint", token, endpoint=endpoint)
        distributor.expect("answered")
        wait_until(lambda: "endpoint unchanged" in host.log_text(), "the second endpoint")
        distributor.call("endpoint", token, endpoint=endpoint + "-moved")
        moved = host.answer()["pushSubscription"]
        self.assertEqual(moved["subscription"]["endpoint"], endpoint + "-moved")
        distributor.call("endpoint", token, endpoint="not an endpoint")
        wait_until(lambda: "new endpoint ignored: notAnEndpoint" in host.log_text(), "a bad one")
        distributor.call("unregistered", token)
        self.assertEqual(host.answer(), {"pushUnsubscribed": {"origin": ORIGIN,
                                                              "deviceID": "mac"}})


class Distributors(ConnectorTest):
    def test_a_distributor_that_comes_later_vanishes_and_comes_back_is_followed(self):
        self.server(BASIC)
        host = self.connector_host()
        failed = host.answer()["pushRegistrationFailed"]
        self.assertEqual(failed["reason"], "NO_DISTRIBUTOR")
        self.assertIn("no push distributor on the session bus", host.log_text())
        first = self.distributor()
        token, _ = self.registered(first, host)
        first.stop()
        wait_until(lambda: "push distributor gone" in host.log_text(), "the distributor to go")
        again = self.distributor()
        # The same registration, asked for anew: the same token, and the new endpoint told.
        self.assertEqual(self.registered(again, host)[0], token)
        self.assertIsNone(host.process.poll())

    def test_several_distributors_need_a_choice(self):
        self.server(BASIC)
        self.distributor()
        other = self.distributor(name=DISTRIBUTOR_NAME + "2")
        host = self.connector_host()
        self.assertEqual(host.answer()["pushRegistrationFailed"]["reason"],
                         "SEVERAL_DISTRIBUTORS")
        self.assertIn("several push distributors on the session bus", host.log_text())
        self.assertIn("--distributor", host.log_text())
        host.process.kill()
        host.wait()
        wait_until(lambda: not self.bus.connection.name_has_owner(CONNECTOR_NAME), "the name")
        chosen = self.connector_host("--distributor", DISTRIBUTOR_NAME + "2")
        self.registered(other, chosen)

    def test_a_device_added_or_removed_while_the_host_runs_is_registered_or_unregistered(self):
        self.server(BASIC)
        distributor = self.distributor()
        host = self.connector_host()
        self.registered(distributor, host)
        added = "https://added.example.com"
        key = os.path.join(self.folder, "added.key")
        self.tool(["device", "add", "--origin", added, "--key-id", "k2", "--id", "pc",
                   "--generate", "--key-file", key])
        try:
            token, answer = self.registered(distributor, host)
            self.assertEqual((answer["origin"], answer["deviceID"]), (added, "pc"))
        finally:
            self.tool(["device", "remove", added])
            os.remove(key)
        self.assertEqual(distributor.expect("unregister")["token"], token)
        self.assertEqual(host.answer(), {"pushUnsubscribed": {"origin": added, "deviceID": "pc"}})


class Running(ConnectorTest):
    def test_the_host_serves_after_its_input_ends_until_sigterm(self):
        server = self.server(BASIC)
        distributor = self.distributor()
        host = self.connector_host()
        token, answer = self.registered(distributor, host)
        host.process.stdin.close()
        wait_until(lambda: "input ended; receiving pushes" in host.log_text(), "the input's end")
        distributor.message(token, self.post(answer["subscription"], self.seal()))
        server.wait_for_notifications(1)
        host.process.send_signal(signal.SIGTERM)
        self.assertEqual(host.wait(), 0)
        self.assertIn("1 shown", host.log_text())

    def test_a_message_for_a_host_that_is_not_running_starts_it_through_the_service_file(self):
        server = self.server(BASIC)
        distributor = self.distributor()
        host = self.connector_host()
        token, answer = self.registered(distributor, host)
        body = self.post(answer["subscription"], self.seal())
        host.process.kill()
        host.wait()
        distributor.stop()
        server.stop()
        self.servers.remove(server)

        # A bus that starts the host as the installed service file says, Exec= with
        # --unifiedpush (the test's build and bundle added).
        folder = os.path.join(self.folder, "activation")
        services = os.path.join(folder, "services")
        os.makedirs(services)
        with open(os.path.join(services, CONNECTOR_NAME + ".service"), "w") as f:
            f.write(f"[D-BUS Service]\nName={CONNECTOR_NAME}\n"
                    f"Exec={NOTIFY} --unifiedpush --bundle {BUNDLE} "
                    f"--memory-limit {MEMORY_LIMIT}\n")
        os.environ["NORVO_KEYCHAIN"] = self.keychain  # the bus hands its own to what it starts
        bus = PrivateBus(folder, services=services)
        del os.environ["NORVO_KEYCHAIN"]
        self.addCleanup(bus.close)
        activated = MockServer(bus, BASIC)
        self.addCleanup(activated.stop)
        starter = SmallDistributor(bus, known=[token])
        self.addCleanup(starter.stop)
        starter.message(token, body)
        # The host, started for the call, registers anew as it starts; then the answer.
        self.assertEqual(starter.expect_after_others("answered")["call"], "message")
        [shown] = activated.wait_for_notifications(1)
        self.assertEqual(shown["summary"], "Dana in #launch")
        pid = bus.connection.call_blocking(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", "s", (CONNECTOR_NAME,))
        os.kill(int(pid), signal.SIGTERM)
        wait_until(lambda: not bus.connection.name_has_owner(CONNECTOR_NAME), "the host to end")

    def test_bad_connector_options_are_usage_errors(self):
        cases = {
            "distributorWithoutUnifiedpush": ["--distributor", DISTRIBUTOR_NAME],
            "notADistributorName": ["--unifiedpush", "--distributor", "org.example.Other"],
            "prefixOnly": ["--unifiedpush", "--distributor", "org.unifiedpush.Distributor."],
            "badConnectorName": ["--unifiedpush", "--connector-name", "no-dots"],
        }
        for name, args in cases.items():
            with self.subTest(name):
                host = self.host(extra=args)
                self.assertEqual(host.finish(), 2, host.log_text())


if __name__ == "__main__":
    unittest.main()
