#!/usr/bin/python3
"""norvo-notify --unifiedpush, the whole road: `norvo-push seal | norvo-push send` posts to the
test distributor's push service on 127.0.0.1, the distributor hands the body to the host over
the bus, the host opens it and shows it through the mock notification server (fixtures in
host_fixture.py and distributor_fixture.py)."""

import base64
import json
import os
import signal
import subprocess
import tempfile
import unittest

import dbus

from distributor_fixture import TestDistributor, post
from host_fixture import BASIC, ORIGIN, PUSH, HostTest, PrivateBus, wait_until

BUILD_DIR = os.environ.get("NORVO_BUILD_DIR", "")
CMAKE = os.environ.get("NORVO_CMAKE", "cmake")
CONNECTOR = "com.norvolabs.norvo.Notify"
# A second device: what is sealed and encrypted for it is no message for the first.
OTHER_ORIGIN = "https://other.example.com"
# Which interface the connector registers through when the distributor serves the given ones.
VERSIONS = [("Distributor2", "2", 2), ("Distributor1", "1", 1), ("both", "both", 2)]


class UnifiedPushTest(HostTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tool(["device", "add", "--origin", OTHER_ORIGIN, "--key-id", "k2", "--id", "pc",
                  "--generate", "--key-file", os.path.join(cls.folder, "other.key")])
        cls.vapid_key = os.path.join(cls.folder, "vapid.pem")
        cls.tool(["vapid", "generate", "--key-file", cls.vapid_key])

    def setUp(self):
        super().setUp()
        self.distributors = []

    def tearDown(self):
        self.stop_all()

    def stop_all(self):
        """Everything a case started goes, the host first, so that none outlives its bus."""
        for host in self.hosts:
            if host.process.poll() is None:
                host.process.terminate()
            host.wait()
            for stream in (host.process.stdin, host.process.stdout, host.process.stderr):
                stream.close()
        self.hosts.clear()
        for distributor in self.distributors:
            distributor.stop()
        self.distributors.clear()
        super().tearDown()
        self.servers.clear()

    def distributor(self, **kwargs):
        distributor = TestDistributor(self.bus.address, **kwargs)
        self.distributors.append(distributor)
        return distributor

    def started(self, interfaces="both", **kwargs):
        """The notification server, the distributor and the host, once the host has written
        the subscription of each device: (server, distributor, host, subscriptions by origin)."""
        server = self.server(BASIC)
        distributor = self.distributor(interfaces=interfaces, **kwargs)
        host = self.host(extra=("--unifiedpush",))
        return server, distributor, host, self.subscriptions(host)

    def subscriptions(self, host, origins=(ORIGIN, OTHER_ORIGIN)):
        """The latest pushSubscription answer of each origin, read until every one has one."""
        found = {}
        while set(found) != set(origins):
            answer = host.answer()
            self.assertIn("pushSubscription", answer, answer)
            found[answer["pushSubscription"]["origin"]] = answer["pushSubscription"]
        return found

    def send(self, subscription, payload, expected="sent"):
        """`norvo-push send`, as the application server runs it."""
        with tempfile.NamedTemporaryFile("w", dir=self.folder, suffix=".json") as f:
            json.dump(subscription, f)
            f.flush()
            result = subprocess.run(
                [PUSH, "send", "--subscription", f.name, "--vapid-key-file", self.vapid_key,
                 "--subject", "mailto:ops@chat.example.com", "--allow-insecure-endpoint"],
                input=json.dumps(payload), capture_output=True, text=True)
        outcome = json.loads(result.stdout)
        self.assertEqual(outcome["result"], expected, result.stdout + result.stderr)
        return outcome

    @staticmethod
    def token_of(distributor, subscription):
        endpoint = subscription["subscription"]["endpoint"]
        return distributor.wait_for("registered", endpoint=endpoint)["token"]

    def assertLogged(self, host, case, count=1):
        wait_until(lambda: host.log_text().count(case) >= count, f"the log line '{case}'")


class WholeRoad(UnifiedPushTest):
    def test_a_push_sent_to_the_endpoint_is_shown_and_its_buttons_answer(self):
        for label, interfaces, version in VERSIONS:
            with self.subTest(label):
                server, distributor, host, subscriptions = self.started(interfaces)
                mine = subscriptions[ORIGIN]
                self.assertEqual(mine["deviceID"], "mac")
                self.assertEqual(set(mine["subscription"]["keys"]), {"p256dh", "auth"})
                # The answer and the tool give the application the same subscription.
                self.assertEqual(mine["subscription"], json.loads(self.tool(
                    ["device", "subscription", "--origin", ORIGIN])))
                registered = distributor.wait_for("registered",
                                                  endpoint=mine["subscription"]["endpoint"])
                self.assertEqual((registered["version"], registered["service"]),
                                 (version, CONNECTOR))
                self.assertLessEqual(len(registered["token"].encode()), 100)

                payload = self.seal()
                self.send(mine["subscription"], payload)
                [shown] = server.wait_for_notifications(1)
                self.assertEqual((shown["summary"], shown["body"]), ("Dana in #launch", "Ship it?"))
                self.assertEqual([key for key, _ in shown["actions"]],
                                 ["default", "norvo.reply", "norvo.archive",
                                  "norvo.assign-to-me"])
                # The mock numbers its notifications from 1.
                server.emit("ActionInvoked", "us", dbus.UInt32(1), "norvo.archive")
                self.assertEqual(host.answer(), {"actionRequest": self.tool_answer(
                    "action", payload, "--identifier", "norvo.archive")})
                self.assertIsNone(host.process.poll(), "the host serves on after a push")
                for secret in ("Dana", "Ship it", mine["subscription"]["keys"]["auth"]):
                    self.assertNotIn(secret, host.log_text())
                self.stop_all()

    def test_a_device_added_while_the_host_runs_is_registered(self):
        _, distributor, host, _ = self.started()
        late = "https://late.example.com"
        self.tool(["device", "add", "--origin", late, "--key-id", "k3", "--id", "late",
                   "--generate", "--key-file", os.path.join(self.folder, "late.key")])
        answer = self.subscriptions(host, origins=(late,))[late]
        self.assertEqual(answer["deviceID"], "late")
        token = self.token_of(distributor, answer)
        self.tool(["device", "remove", late])
        distributor.wait_for("unregistered", token=token, by="connector")


class BadInput(UnifiedPushTest):
    def test_what_does_not_open_is_dropped_with_its_cause_and_never_shown(self):
        server, distributor, host, subscriptions = self.started()
        mine = subscriptions[ORIGIN]
        token = self.token_of(distributor, mine)

        def tampered():
            distributor.command(do="hold", token=token)
            distributor.wait_for("holding", token=token)
            self.send(mine["subscription"], self.seal())
            body = bytearray(base64.b64decode(distributor.wait_for("held", token=token)["body"]))
            body[-1] ^= 0x01  # the last byte of the tag
            distributor.command(do="message", token=token, service=CONNECTOR, version=2,
                                body=base64.b64encode(body).decode())

        def for_another_registration():
            # The device's endpoint, the other device's keys.
            self.send({"endpoint": mine["subscription"]["endpoint"],
                       "keys": subscriptions[OTHER_ORIGIN]["subscription"]["keys"]},
                      self.seal())

        def too_long():
            self.assertEqual(post(mine["subscription"]["endpoint"], os.urandom(4097)), 201)

        def unknown_token():
            distributor.command(do="message", token="no-such-registration", service=CONNECTOR,
                                version=2, body=base64.b64encode(os.urandom(200)).decode())

        cases = [("tampered", tampered, "notDecrypted"),
                 ("forAnotherRegistration", for_another_registration, "notDecrypted"),
                 ("tooLong", too_long, "tooLong"),
                 ("unknownToken", unknown_token, "unknownToken")]
        for delivered, (name, deliver, cause) in enumerate(cases, start=1):
            with self.subTest(name):
                deliver()
                distributor.wait_for("delivered", count=delivered)
                self.assertLogged(host, cause, count=sum(c == cause for _, _, c in
                                                         cases[:delivered]))
        # A push that opens, after them all: it is the only one shown.
        self.send(mine["subscription"], self.seal(title="After the bad ones"))
        [shown] = server.wait_for_notifications(1)
        self.assertEqual(shown["summary"], "After the bad ones")
        self.assertEqual(len(server.notifications()), 1)
        self.assertIsNone(host.process.poll())

    def test_a_refused_registration_is_told_in_an_answer_and_the_log(self):
        cases = [("VAPID_REQUIRED", "2"), ("ACTION_REQUIRED", "1"), ("NETWORK", "both")]
        for reason, interfaces in cases:
            with self.subTest(reason):
                self.server(BASIC)
                self.distributor(interfaces=interfaces, refuse=reason)
                host = self.host(extra=("--unifiedpush",))
                failed = {}
                while len(failed) < 2:
                    answer = host.answer()["pushRegistrationFailed"]
                    failed[answer["origin"]] = answer
                self.assertEqual(failed[ORIGIN]["deviceID"], "mac")
                self.assertEqual({f["reason"] for f in failed.values()}, {reason})
                self.assertTrue(failed[ORIGIN]["words"])
                self.assertLogged(host, reason)
                self.assertIsNone(host.process.poll(), "a refusal does not end the host")
                self.stop_all()

    def test_a_distributor_that_vanishes_mid_run_is_followed_when_it_returns(self):
        state = os.path.join(self.folder, "distributor-state.json")
        self.addCleanup(lambda: os.path.exists(state) and os.remove(state))
        server, first, host, subscriptions = self.started(state=state)
        mine = subscriptions[ORIGIN]
        token = self.token_of(first, mine)
        self.send(mine["subscription"], self.seal(title="Before"))
        server.wait_for_notifications(1)

        first.kill()
        self.distributors.remove(first)
        # Nothing takes the push while the distributor is gone.
        self.send(mine["subscription"], self.seal(title="Lost"), expected="failed")
        self.assertIsNone(host.process.poll(), "the host outlives its distributor")

        back = self.distributor(state=state, port=first.port)
        # The host registers again by itself, with the same token and so the same endpoint.
        back.wait_for("registered", token=token, endpoint=mine["subscription"]["endpoint"])
        self.send(mine["subscription"], self.seal(title="After"))
        shown = server.wait_for_notifications(2)
        self.assertEqual([n["summary"] for n in shown], ["Before", "After"])

    def test_new_endpoints_replace_the_old_one(self):
        server, distributor, host, subscriptions = self.started(endpoint_twice=True)
        mine = subscriptions[ORIGIN]
        token = self.token_of(distributor, mine)
        distributor.wait_for("newEndpoint", count=2, token=token)
        self.send(mine["subscription"], self.seal(title="Twice told"))
        server.wait_for_notifications(1)

        # The distributor moves the registration: the host tells the application again.
        distributor.command(do="newEndpoint", token=token)
        moved = distributor.wait_for("newEndpoint", count=3, token=token)["endpoint"]
        answer = host.answer()
        while answer["pushSubscription"]["subscription"]["endpoint"] != moved:
            # A repeat of the first endpoint, from the second NewEndpoint, may come first.
            self.assertEqual(answer["pushSubscription"], mine)
            answer = host.answer()
        self.assertEqual(answer["pushSubscription"]["subscription"]["keys"],
                         mine["subscription"]["keys"])
        self.assertEqual(json.loads(self.tool(["device", "subscription", "--origin", ORIGIN])),
                         answer["pushSubscription"]["subscription"])
        self.assertEqual(post(mine["subscription"]["endpoint"], b"old"), 404)
        self.send(answer["pushSubscription"]["subscription"], self.seal(title="Moved"))
        shown = server.wait_for_notifications(2)
        self.assertEqual([n["summary"] for n in shown], ["Twice told", "Moved"])

    def test_an_unregistration_by_the_distributor_is_told(self):
        _, distributor, host, subscriptions = self.started()
        token = self.token_of(distributor, subscriptions[ORIGIN])
        distributor.command(do="unregister", token=token)
        self.assertEqual(host.answer(),
                         {"pushUnsubscribed": {"origin": ORIGIN, "deviceID": "mac"}})
        result = subprocess.run([PUSH, "--keychain", self.keychain, "device", "subscription",
                                 "--origin", ORIGIN], capture_output=True, text=True)
        self.assertEqual(result.returncode, 1, result.stdout)


@unittest.skipUnless(BUILD_DIR, "NORVO_BUILD_DIR names the build tree to install")
class Activation(UnifiedPushTest):
    """A push for a host that is not running: the bus starts the installed host through its
    service file, and the push is shown, not lost."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prefix = os.path.join(cls.folder, "prefix")
        result = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)
        cls.services = os.path.join(cls.prefix, "share", "dbus-1", "services")
        # A bus of its own that activates from the installed folder, and so whose started
        # programs find the test's keychain.
        cls.plain_bus = cls.bus
        cls.bus = PrivateBus(tempfile.mkdtemp(dir=cls.folder), services=cls.services,
                             env={"NORVO_KEYCHAIN": cls.keychain})

    @classmethod
    def tearDownClass(cls):
        cls.bus.close()
        cls.bus = cls.plain_bus
        super().tearDownClass()

    def test_a_push_for_a_host_that_is_not_running_starts_it_and_is_shown(self):
        server, distributor, host, subscriptions = self.started()
        mine = subscriptions[ORIGIN]
        host.process.send_signal(signal.SIGTERM)
        self.assertEqual(host.wait(), 0)
        wait_until(lambda: not self.bus.connection.name_has_owner(CONNECTOR),
                   "the host to leave the bus")

        self.send(mine["subscription"], self.seal(title="Woken up"))
        # Shown, or the bus could not start the host (the distributor's call failed).
        wait_until(lambda: server.notifications() or distributor.seen("deliveryFailed"),
                   "the push to be shown")
        self.assertEqual(distributor.seen("deliveryFailed"), [])
        daemon = dbus.Interface(self.bus.connection.get_object(
            "org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
        started = int(daemon.GetConnectionUnixProcessID(CONNECTOR))
        self.addCleanup(self.end_started_host, started)
        [shown] = server.wait_for_notifications(1)
        self.assertEqual(shown["summary"], "Woken up")

    def end_started_host(self, pid):
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not self.bus.connection.name_has_owner(CONNECTOR),
                   "the started host to leave the bus")


if __name__ == "__main__":
    unittest.main()
