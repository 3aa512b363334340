"""norvo-notify with its bundle set to keep device keys in the keyring (NorvoKeyStore
secret-service): a real GNOME Keyring daemon on the private bus (secret-service-store's
keyring_session.py) holds the key norvo-push --store secret-service saved; the host shows the
push opened and answers its tap with that key. A locked keyring, and a bus without the
service, are said once in the log in those words; a setting that names no store ends the host
before anything is read."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import dbus

from distributor_fixture import TestDistributor
from host_fixture import BASIC, BUNDLE, ORIGIN, PUSH, HostTest, PrivateBus, wait_until

KEYRING_TESTS = os.environ["NORVO_KEYRING_TESTS"]
sys.path.insert(0, KEYRING_TESTS)

from keyring_session import KEYRING_DAEMON, KeyringSession  # noqa: E402


def bundle_with_store(folder, store):
    """A copy of the extension bundle whose Info.plist names `store` under NorvoKeyStore."""
    bundle = os.path.join(folder, f"{store}.appex")
    shutil.copytree(BUNDLE, bundle, symlinks=True)
    plist = os.path.join(bundle, "Contents", "Info.plist")
    with open(plist) as f:
        text = f.read()
    start = text.index("<key>NorvoKeyStore</key>")
    end = text.index("</string>", start) + len("</string>")
    with open(plist, "w") as f:
        f.write(text[:start] + f"<key>NorvoKeyStore</key>\n\t<string>{store}</string>"
                + text[end:])
    return bundle


class KeyringBus(PrivateBus):
    """The keyring session's bus, where the mock notification server joins the keyring."""

    def __init__(self, session):
        self.session = session
        self.address = session.env["DBUS_SESSION_BUS_ADDRESS"]
        self.connection = dbus.bus.BusConnection(self.address)

    def close(self):
        self.connection.close()
        self.session.__exit__(None, None, None)


class KeyringHostTest(HostTest):
    """The device is in the keyring only: the keychain file the host is given never exists."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="norvo-desktop-keyring-")
        os.chmod(cls.folder, 0o700)
        cls.session = KeyringSession().__enter__()
        cls.bus = KeyringBus(cls.session)
        cls.keychain = os.path.join(cls.folder, "keychain.db")
        cls.key_file = os.path.join(cls.folder, "device.key")
        cls.tool(["device", "add", "--origin", ORIGIN, "--key-id", "k1", "--id", "mac",
                  "--generate", "--key-file", cls.key_file])
        cls.keyring_bundle = bundle_with_store(cls.folder, "secret-service")

    @classmethod
    def tool(cls, args, stdin=""):
        result = subprocess.run([PUSH, "--keychain", cls.keychain, "--store", "secret-service",
                                 *args], input=stdin, capture_output=True, text=True,
                                env=cls.session.env)
        if result.returncode != 0:
            raise AssertionError(f"norvo-push {args[0]} failed: {result.stderr}")
        return result.stdout


class KeyringOpensTest(KeyringHostTest):
    def test_a_push_for_a_key_in_the_keyring_is_shown_opened_and_its_tap_answered(self):
        server = self.server(BASIC)
        host = self.host(bundle=self.keyring_bundle)
        payload = self.seal()
        host.send(payload)
        shown = server.wait_for_notifications(1)[0]
        self.assertEqual((shown["summary"], shown["body"]), ("Dana in #launch", "Ship it?"))
        # The tap is answered by reopening the envelope with the key read from the keyring.
        server.emit("ActionInvoked", "us", dbus.UInt32(1), "default")
        self.assertEqual(host.answer(), {"route": {"origin": ORIGIN, "conversationID": "c-42"}})
        self.assertEqual(host.finish(), 0)
        self.assertFalse(os.path.exists(self.keychain))
        self.assertNotIn("keyring cannot be used", host.log_text())

    def test_the_bundle_set_to_the_keychain_finds_no_key_there(self):
        server = self.server(BASIC)
        host = self.host()  # the built bundle: NorvoKeyStore keychain
        host.send(self.seal())
        shown = server.wait_for_notifications(1)[0]
        self.assertEqual((shown["summary"], shown["body"]), ("Norvo", "New activity"))
        self.assertEqual(host.finish(), 0)


class KeyringThroughDistributorTest(KeyringHostTest):
    """With --unifiedpush, the devices registered are those of the chosen store."""

    def test_a_device_kept_in_the_keyring_is_registered_and_its_push_shown(self):
        server = self.server(BASIC)
        distributor = TestDistributor(self.bus.address)
        self.addCleanup(distributor.stop)
        host = self.host(bundle=self.keyring_bundle, extra=("--unifiedpush",))
        self.addCleanup(host.process.terminate)
        answer = host.answer()
        self.assertEqual(answer["pushSubscription"]["origin"], ORIGIN, answer)
        subscription = os.path.join(self.folder, "subscription.json")
        with open(subscription, "w") as f:
            json.dump(answer["pushSubscription"]["subscription"], f)
        vapid = os.path.join(self.folder, "vapid.pem")
        self.tool(["vapid", "generate", "--key-file", vapid])
        sent = self.tool(["send", "--subscription", subscription, "--vapid-key-file", vapid,
                          "--subject", "mailto:ops@chat.example.com",
                          "--allow-insecure-endpoint"], json.dumps(self.seal()))
        self.assertEqual(json.loads(sent)["result"], "sent", sent)
        shown = server.wait_for_notifications(1)[0]
        self.assertEqual((shown["summary"], shown["body"]), ("Dana in #launch", "Ship it?"))


class LockedKeyringTest(KeyringHostTest):
    """A keyring of its own: locked, it stays so (unlocking would prompt, and nothing may)."""

    def test_a_locked_keyring_is_said_once_and_pushes_stay_generic(self):
        subprocess.run([sys.executable, os.path.join(KEYRING_TESTS, "keyring_items.py"), "lock"],
                       env=self.session.env, check=True)
        server = self.server(BASIC)
        host = self.host(bundle=self.keyring_bundle)
        for _ in range(3):
            host.send(self.seal())
        shown = server.wait_for_notifications(3)
        self.assertEqual({(n["summary"], n["body"]) for n in shown}, {("Norvo", "New activity")})
        self.assertEqual(host.finish(), 0)
        said = [line for line in host.log if "the keyring is locked" in line]
        self.assertEqual(len(said), 1, host.log_text())
        self.assertIn("error: the keyring cannot be used: the keyring is locked; unlock it",
                      said[0])


class NoServiceTest(HostTest):
    """The plain private bus: nobody serves the Secret Service on it."""

    def test_no_service_on_the_bus_is_said_once_in_words(self):
        bundle = bundle_with_store(self.folder, "secret-service")
        server = self.server(BASIC)
        host = self.host(bundle=bundle)
        for _ in range(2):
            host.send(self.seal())
        server.wait_for_notifications(2)
        self.assertEqual(host.finish(), 0)
        said = [line for line in host.log if "no Secret Service on the session bus" in line]
        self.assertEqual(len(said), 1, host.log_text())

    def test_a_setting_that_names_no_store_ends_the_host_with_status_2(self):
        bundle = bundle_with_store(self.folder, "kwallet")
        host = self.host(bundle=bundle)
        self.assertEqual(host.finish(), 2)
        plist = os.path.join(bundle, "Contents", "Info.plist")
        self.assertEqual(host.log, [f'norvo-notify: NorvoKeyStore in {plist} is "kwallet", which '
                                    "names no key store (keychain or secret-service)"])


if __name__ == "__main__":
    if KEYRING_DAEMON is None:
        print("skipped: gnome-keyring-daemon is not installed (Debian: gnome-keyring)",
              file=sys.stderr)
        sys.exit(77)
    unittest.main()
