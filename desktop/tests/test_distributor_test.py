#!/usr/bin/python3
"""The test distributor by itself (support/test_distributor.py), against a connector of a few
lines written here from the same published interface: known good before the host's connector
is put to it."""

import queue
import shutil
import tempfile
import threading
import unittest

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from distributor_fixture import TestDistributor, post
from host_fixture import WAIT, PrivateBus

SERVICE = "org.example.TinyConnector"
CONNECTOR_PATH = "/org/unifiedpush/Connector"
DISTRIBUTOR_PATH = "/org/unifiedpush/Distributor"


class Connector2(dbus.service.Object):
    @dbus.service.method("org.unifiedpush.Connector2", in_signature="a{sv}",
                         out_signature="a{sv}", byte_arrays=True)
    def Message(self, args):
        self.calls.put(("Message", 2, str(args["token"]), bytes(args["message"])))
        return dbus.Dictionary({}, signature="sv")

    @dbus.service.method("org.unifiedpush.Connector2", in_signature="a{sv}",
                         out_signature="a{sv}")
    def NewEndpoint(self, args):
        self.calls.put(("NewEndpoint", 2, str(args["token"]), str(args["endpoint"])))
        return dbus.Dictionary({}, signature="sv")

    @dbus.service.method("org.unifiedpush.Connector2", in_signature="a{sv}",
                         out_signature="a{sv}")
    def Unregistered(self, args):
        self.calls.put(("Unregistered", 2, str(args["token"])))
        return dbus.Dictionary({}, signature="sv")


class Connector1(dbus.service.Object):
    @dbus.service.method("org.unifiedpush.Connector1", in_signature="says",
                         out_signature="", byte_arrays=True)
    def Message(self, token, message, message_id):
        self.calls.put(("Message", 1, str(token), bytes(message)))

    @dbus.service.method("org.unifiedpush.Connector1", in_signature="ss", out_signature="")
    def NewEndpoint(self, token, endpoint):
        self.calls.put(("NewEndpoint", 1, str(token), str(endpoint)))

    @dbus.service.method("org.unifiedpush.Connector1", in_signature="s", out_signature="")
    def Unregistered(self, token):
        self.calls.put(("Unregistered", 1, str(token)))


class BothConnectors(Connector2, Connector1):
    pass


class TinyConnector:
    """Owns SERVICE on its own connection, served by a GLib loop on a thread of its own; each
    call it gets lands in `calls`."""

    def __init__(self, address):
        dbus.mainloop.glib.threads_init()
        # dbus-python's GLib integration serves on the default context: no other part of the
        # tests runs it.
        self.loop = GLib.MainLoop()
        self.ready = threading.Event()
        self.calls = queue.Queue()
        self.address = address
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait(WAIT)

    def _run(self):
        self.connection = dbus.bus.BusConnection(
            self.address, mainloop=dbus.mainloop.glib.DBusGMainLoop())
        self.served = BothConnectors(self.connection, CONNECTOR_PATH)
        self.served.calls = self.calls
        self.name = dbus.service.BusName(SERVICE, self.connection)
        self.ready.set()
        self.loop.run()

    def next_call(self):
        try:
            return self.calls.get(timeout=WAIT)
        except queue.Empty:
            raise AssertionError("the connector got no call")

    def close(self):
        self.loop.quit()
        self.thread.join(WAIT)
        self.connection.close()


VERSIONS = {"Distributor2": 2, "Distributor1": 1}


class DistributorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="norvo-distributor-")
        cls.bus = PrivateBus(cls.folder)
        cls.connector = TinyConnector(cls.bus.address)

    @classmethod
    def tearDownClass(cls):
        cls.connector.close()
        cls.bus.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.distributors = []

    def tearDown(self):
        for distributor in self.distributors:
            distributor.stop()
        self.assertTrue(self.connector.calls.empty(), "a call no test waited for")

    def distributor(self, **kwargs):
        distributor = TestDistributor(self.bus.address, **kwargs)
        self.distributors.append(distributor)
        return distributor

    def interface(self, version, name="org.unifiedpush.Distributor.test"):
        return dbus.Interface(self.bus.connection.get_object(name, DISTRIBUTOR_PATH),
                              f"org.unifiedpush.Distributor{version}")

    def register(self, version, token, **kwargs):
        if version == 2:
            return self.interface(2, **kwargs).Register(dbus.Dictionary(
                {"service": SERVICE, "token": token, "description": "tests"}, signature="sv"))
        return self.interface(1, **kwargs).Register(SERVICE, token, "tests")

    def test_the_whole_road_through_each_version(self):
        for label, version in VERSIONS.items():
            with self.subTest(label):
                self.distributor(interfaces=str(version))
                token = f"token-{version}"
                answer = self.register(version, token)
                self.assertEqual(
                    answer, {"success": "REGISTRATION_SUCCEEDED"} if version == 2
                    else ("NEW_ENDPOINT", ""))
                call, got_version, got_token, endpoint = self.connector.next_call()
                self.assertEqual((call, got_version, got_token), ("NewEndpoint", version, token))
                self.assertTrue(endpoint.startswith("http://127.0.0.1:"))
                # Any bytes, as posted: an encrypted body is no text.
                body = bytes(range(256)) * 3
                self.assertEqual(post(endpoint, body), 201)
                self.assertEqual(self.connector.next_call(), ("Message", version, token, body))
                if version == 2:
                    self.interface(2).Unregister(dbus.Dictionary({"token": token},
                                                                 signature="sv"))
                else:
                    self.interface(1).Unregister(token)
                # The older interface confirms its connector's own request with no token.
                self.assertEqual(self.connector.next_call(),
                                 ("Unregistered", version, token if version == 2 else ""))
                self.assertEqual(post(endpoint, body), 404)
                self.distributors.pop().stop()

    def test_only_the_chosen_interfaces_are_served(self):
        cases = {"2": [2], "1": [1], "both": [2, 1]}
        for interfaces, served in cases.items():
            with self.subTest(interfaces):
                self.distributor(interfaces=interfaces)
                for version in (2, 1):
                    token = f"served-{interfaces}-{version}"
                    if version in served:
                        self.register(version, token)
                        self.assertEqual(self.connector.next_call()[:3],
                                         ("NewEndpoint", version, token))
                    else:
                        with self.assertRaises(dbus.DBusException) as raised:
                            self.register(version, token)
                        self.assertEqual(raised.exception.get_dbus_name(),
                                         "org.freedesktop.DBus.Error.UnknownMethod")
                self.distributors.pop().stop()

    def test_a_refusing_distributor_says_why_and_gives_no_endpoint(self):
        distributor = self.distributor(refuse="VAPID_REQUIRED")
        self.assertEqual(self.register(2, "refused"),
                         {"success": "REGISTRATION_FAILED", "reason": "VAPID_REQUIRED"})
        self.assertEqual(self.register(1, "refused"), ("REGISTRATION_FAILED", "VAPID_REQUIRED"))
        distributor.command(do="refuse", reason=None)
        distributor.wait_for("refusing", reason=None)
        self.register(2, "accepted")
        # The first call the connector gets is the endpoint of the accepted registration.
        self.assertEqual(self.connector.next_call()[:3], ("NewEndpoint", 2, "accepted"))

    def test_new_endpoint_twice(self):
        self.distributor(endpoint_twice=True)
        self.register(2, "twice")
        first = self.connector.next_call()
        self.assertEqual(first[:3], ("NewEndpoint", 2, "twice"))
        self.assertEqual(self.connector.next_call(), first)

    def test_commands_act_as_the_distributor_would_on_its_own(self):
        distributor = self.distributor()
        self.register(2, "renewed")
        old = self.connector.next_call()[3]
        distributor.command(do="newEndpoint", token="renewed")
        call, _, _, new = self.connector.next_call()
        self.assertEqual(call, "NewEndpoint")
        self.assertNotEqual(new, old)
        self.assertEqual(post(old, b"x"), 404)
        distributor.command(do="message", token="not known", service=SERVICE, version=1,
                            body="AAEC")
        self.assertEqual(self.connector.next_call(), ("Message", 1, "not known", b"\0\1\2"))
        distributor.command(do="hold", token="renewed")
        distributor.wait_for("holding", token="renewed")
        self.assertEqual(post(new, b"kept back"), 201)
        self.assertEqual(distributor.wait_for("held", token="renewed")["body"], "a2VwdCBiYWNr")
        distributor.command(do="unregister", token="renewed")
        self.assertEqual(self.connector.next_call(), ("Unregistered", 2, "renewed"))
        self.assertEqual(post(new, b"x"), 404)

    def test_a_restarted_distributor_keeps_its_endpoints(self):
        state = f"{self.folder}/state.json"
        first = self.distributor(state=state)
        self.register(2, "kept")
        endpoint = self.connector.next_call()[3]
        first.kill()
        self.distributors.remove(first)
        with self.assertRaises(OSError):
            post(endpoint, b"lost")
        self.distributor(state=state, port=first.port)
        self.assertEqual(post(endpoint, b"kept"), 201)
        self.assertEqual(self.connector.next_call(), ("Message", 2, "kept", b"kept"))
        self.register(2, "kept")
        self.assertEqual(self.connector.next_call(), ("NewEndpoint", 2, "kept", endpoint))


if __name__ == "__main__":
    unittest.main()
