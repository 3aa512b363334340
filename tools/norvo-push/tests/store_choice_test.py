#!/usr/bin/python3
"""norvo-push --store secret-service and device migrate against a real GNOME Keyring daemon on
a private session bus (secret-service-store/tests/keyring_session.py), and the extension bundle
set to the keyring opening what the tool saved there.

    store_choice_test.py NORVO_PUSH APPEX_DIR KEYRING_TESTS_DIR

Migration is stopped for real: SIGKILL at a different point of each run, after which every
device must still be in one store or both, unchanged, and a run to the end must finish the move.

Exit status: 0 all passed, 1 a test failed, 77 gnome-keyring-daemon is missing (skipped).
"""

import base64
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

NORVO_PUSH = sys.argv[1] if len(sys.argv) > 3 else ""
APPEX = sys.argv[2] if len(sys.argv) > 3 else ""
KEYRING_TESTS = sys.argv[3] if len(sys.argv) > 3 else ""
sys.path.insert(0, KEYRING_TESTS)

from keyring_session import KEYRING_DAEMON, KeyringSession  # noqa: E402

KEYRING = ["--store", "secret-service"]
WAIT = 60.0  # seconds; only a broken tool ever reaches it


def device_of(line):
    return json.loads(line)


class Tool:
    """norvo-push on a keychain file of its own and on the session's keyring."""

    def __init__(self, folder, env):
        self.folder = folder
        self.keychain = os.path.join(folder, "keychain.db")
        self.env = env

    def command(self, args):
        return [NORVO_PUSH, "--keychain", self.keychain, *args]

    def run(self, args, stdin=""):
        return subprocess.run(self.command(args), input=stdin, capture_output=True, text=True,
                              env=self.env, timeout=WAIT)

    def ok(self, args, stdin=""):
        result = self.run(args, stdin)
        if result.returncode != 0:
            raise AssertionError(f"norvo-push {' '.join(args)}: {result.returncode}: "
                                 f"{result.stderr}")
        return result.stdout

    def key_file(self, name, byte):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(base64.b64encode(bytes([byte]) * 32).decode() + "\n")
        os.chmod(path, stat.S_IRUSR | stat.S_IWUSR)
        return path

    def add(self, store, origin, key_id, key_file, device_id):
        return self.ok([*store, "device", "add", "--origin", origin, "--key-id", key_id,
                        "--key-file", key_file, "--id", device_id])

    def devices(self, store):
        """Every device of the store, keys included, by origin."""
        return {d["origin"]: d for d in json.loads(self.ok([*store, "device", "list",
                                                             "--show-key"]))}

    def seal(self, key_id, key_file, title="Dana in #launch"):
        message = {"title": title, "body": "Ship it?", "origin": "https://chat.example.com",
                   "at": int(time.time()), "kind": "message", "conversation": "c-42"}
        return self.ok(["seal", "--key-id", key_id, "--key-file", key_file],
                       json.dumps(message)).strip()


class KeyringTest(unittest.TestCase):
    """One keyring for the class; each test works in an access group of its own."""

    @classmethod
    def setUpClass(cls):
        cls.session = KeyringSession().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.session.__exit__(None, None, None)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="norvo-store-")
        os.chmod(self.folder, 0o700)
        self.tool = Tool(self.folder, self.session.env)
        self.group = ["--access-group", self.id().rsplit(".", 1)[-1]]
        self.key = self.tool.key_file("k1.key", 0x11)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def keyring(self):
        return [*KEYRING, *self.group]

    def keychain(self):
        return [*self.group]


class DeviceCommandsTest(KeyringTest):
    def test_add_list_show_and_remove_work_on_the_keyring_alone(self):
        added = device_of(self.tool.add(self.keyring(), "https://a.example.com", "k1", self.key,
                                        "mac-a"))
        self.assertEqual(added, {"id": "mac-a", "keyID": "k1", "origin": "https://a.example.com",
                                 "token": ""})
        self.tool.add(self.keyring(), "https://b.example.com", "k2", self.key, "mac-b")

        listed = json.loads(self.tool.ok([*self.keyring(), "device", "list"]))
        self.assertEqual([d["origin"] for d in listed],
                         ["https://a.example.com", "https://b.example.com"])
        self.assertNotIn('"key"', self.tool.ok([*self.keyring(), "device", "list"]))
        k2 = json.loads(self.tool.ok([*self.keyring(), "device", "list", "--key-id", "k2"]))
        self.assertEqual([d["id"] for d in k2], ["mac-b"])
        # Any spelling of the server finds it, as in the keychain file.
        shown = device_of(self.tool.ok([*self.keyring(), "device", "show",
                                        "https://B.example.com:443"]))
        self.assertEqual(shown["id"], "mac-b")
        # Nothing went to the keychain file.
        self.assertFalse(os.path.exists(self.tool.keychain))

        self.tool.ok([*self.keyring(), "device", "remove", "https://a.example.com"])
        self.assertEqual(list(self.tool.devices(self.keyring())), ["https://b.example.com"])
        gone = self.tool.run([*self.keyring(), "device", "show", "https://a.example.com"])
        self.assertEqual(gone.returncode, 1)

    def test_open_finds_the_key_in_the_keyring_only_when_told_to_look_there(self):
        self.tool.add(self.keyring(), "https://chat.example.com", "k1", self.key, "mac")
        payload = self.tool.seal("k1", self.key)
        opened = json.loads(self.tool.ok([*self.keyring(), "open"], payload))
        self.assertEqual(opened["content"]["title"], "Dana in #launch")
        in_file = self.tool.run([*self.keychain(), "open"], payload)
        self.assertEqual(in_file.returncode, 1)
        self.assertEqual(json.loads(in_file.stdout)["error"], "noKey")


class MigrateTest(KeyringTest):
    ORIGINS = [f"https://s{i:02d}.example.com" for i in range(5)]

    def add_each(self, store):
        for i, origin in enumerate(self.ORIGINS):
            self.tool.add(store, origin, f"k{i % 2}", self.key, f"mac-{i}")
        return self.tool.devices(store)

    def test_moves_every_device_there_and_back_unchanged(self):
        before = self.add_each(self.keychain())

        moved = self.tool.ok([*self.group, "device", "migrate", "--to", "secret-service"])
        self.assertEqual(moved.splitlines()[:-1],
                         [f"moved {o} (id mac-{i}, key k{i % 2})"
                          for i, o in enumerate(self.ORIGINS)])
        self.assertEqual(moved.splitlines()[-1],
                         f"5 devices moved from the keychain {self.tool.keychain} to the keyring")
        self.assertEqual(self.tool.devices(self.keyring()), before)
        self.assertEqual(self.tool.devices(self.keychain()), {})

        back = self.tool.ok([*self.group, "device", "migrate", "--to", "keychain"])
        self.assertTrue(back.endswith("5 devices moved from the keyring to the keychain "
                                      f"{self.tool.keychain}\n"), back)
        self.assertEqual(self.tool.devices(self.keychain()), before)
        self.assertEqual(self.tool.devices(self.keyring()), {})

        nothing = self.tool.ok([*self.group, "device", "migrate", "--to", "keychain"])
        self.assertEqual(nothing, "no device to move: the keyring holds none\n")

    def test_a_different_device_already_there_is_left_in_both_stores(self):
        other = self.tool.key_file("other.key", 0x22)
        self.tool.add(self.keychain(), "https://a.example.com", "k1", self.key, "mac-old")
        self.tool.add(self.keychain(), "https://b.example.com", "k1", self.key, "mac-b")
        self.tool.add(self.keyring(), "https://a.example.com", "k9", other, "mac-new")

        result = self.tool.run([*self.group, "device", "migrate", "--to", "secret-service"])
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("left https://a.example.com: the keyring already holds another device "
                      "for it (id mac-new)", result.stdout)
        self.assertIn("moved https://b.example.com", result.stdout)
        self.assertIn("1 device left in the keychain", result.stderr)
        self.assertEqual(self.tool.devices(self.keychain())["https://a.example.com"]["id"],
                         "mac-old")
        self.assertEqual(self.tool.devices(self.keyring())["https://a.example.com"]["id"],
                         "mac-new")

    def test_a_kill_at_any_point_loses_no_device_and_a_run_again_finishes(self):
        origins = [f"https://k{i:02d}.example.com" for i in range(12)]
        for i, origin in enumerate(origins):
            self.tool.add(self.keychain(), origin, "k1", self.key, f"mac-{i}")
        every = self.tool.devices(self.keychain())
        rng = random.Random(int(os.environ.get("NORVO_TEST_SEED", "24")))
        killed_midway = 0
        caught_in_both = 0
        for round_ in range(8):
            to = "secret-service" if round_ % 2 == 0 else "keychain"
            source = self.keychain() if to == "secret-service" else self.keyring()
            if not self.tool.devices(source):
                continue
            # Killed once it has said it moved a random number of devices, and then a random
            # moment later: somewhere in the copy, the read back or the removal of the next.
            wait_for = rng.randrange(len(every))
            process = subprocess.Popen(
                self.tool.command([*self.group, "device", "migrate", "--to", to]),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.session.env, text=True)
            for _ in range(wait_for):
                if not process.stdout.readline().startswith("moved "):
                    break
            time.sleep(rng.uniform(0, 0.02))
            process.send_signal(signal.SIGKILL)
            process.wait()
            process.stdout.close()
            process.stderr.close()
            if process.returncode == -signal.SIGKILL:
                killed_midway += 1

            in_file = self.tool.devices(self.keychain())
            in_keyring = self.tool.devices(self.keyring())
            for origin, device in every.items():
                kept = [d for d in (in_file.get(origin), in_keyring.get(origin)) if d]
                self.assertTrue(kept, f"{origin} lost in round {round_}")
                for copy in kept:
                    self.assertEqual(copy, device, f"{origin} changed in round {round_}")
            self.assertLessEqual(set(in_file) | set(in_keyring), set(every))
            caught_in_both += len(set(in_file) & set(in_keyring))

        # A run to the end finishes whatever the last kill left, in either direction.
        for to, target, source in (("secret-service", self.keyring(), self.keychain()),
                                   ("keychain", self.keychain(), self.keyring())):
            self.tool.ok([*self.group, "device", "migrate", "--to", to])
            self.assertEqual(self.tool.devices(target), every)
            self.assertEqual(self.tool.devices(source), {})
        print(f"\n  {killed_midway} of 8 runs killed before they ended; {caught_in_both} "
              "devices found in both stores after a kill", file=sys.stderr)


class LockedKeyringTest(KeyringTest):
    """A keyring of its own: locking it is for good (unlocking would prompt)."""

    def test_a_locked_keyring_is_an_error_in_words_and_nothing_prompts(self):
        self.tool.add(self.keyring(), "https://a.example.com", "k1", self.key, "mac-a")
        self.tool.add(self.keychain(), "https://b.example.com", "k1", self.key, "mac-b")
        subprocess.run([sys.executable, os.path.join(KEYRING_TESTS, "keyring_items.py"), "lock"],
                       env=self.session.env, check=True, timeout=WAIT)

        listed = self.tool.run([*self.keyring(), "device", "list"])
        self.assertEqual(listed.returncode, 3)
        self.assertEqual(listed.stderr,
                         "norvo-push: cannot list the devices: the keyring cannot be used: the "
                         "keyring is locked; run again with --unlock to be asked for its "
                         "password\n")
        # Nothing leaves the keychain file for a keyring that cannot take it.
        moved = self.tool.run([*self.group, "device", "migrate", "--to", "secret-service"])
        self.assertEqual(moved.returncode, 3)
        self.assertIn("the keyring is locked", moved.stderr)
        self.assertEqual(list(self.tool.devices(self.keychain())), ["https://b.example.com"])


class NoServiceTest(unittest.TestCase):
    def test_a_bus_without_the_service_is_said_in_words(self):
        with KeyringSession(keyring=False) as session, tempfile.TemporaryDirectory() as folder:
            tool = Tool(folder, session.env)
            result = tool.run([*KEYRING, "device", "list"])
            self.assertEqual(result.returncode, 3)
            self.assertIn("no Secret Service on the session bus; start the desktop's keyring, "
                          "or use --store keychain", result.stderr)


class ExtensionTest(KeyringTest):
    """The built bundle, copied with its Info.plist set to the keyring."""

    def bundle(self, store):
        bundle = os.path.join(self.folder, "NorvoMacNotificationService.appex")
        shutil.copytree(APPEX, bundle, symlinks=True)
        plist = os.path.join(bundle, "Contents", "Info.plist")
        with open(plist) as f:
            text = f.read()
        start = text.index("<key>NorvoKeyStore</key>")
        end = text.index("</string>", start) + len("</string>")
        text = text[:start] + f"<key>NorvoKeyStore</key>\n\t<string>{store}</string>" + text[end:]
        # The tool's access group: the one this test saves its devices in.
        start = text.index("<key>NorvoKeychainAccessGroup</key>")
        end = text.index("</string>", start) + len("</string>")
        text = (text[:start] + "<key>NorvoKeychainAccessGroup</key>\n\t<string>"
                + self.group[1] + "</string>" + text[end:])
        with open(plist, "w") as f:
            f.write(text)
        return os.path.join(bundle, "Contents", "MacOS", "NorvoMacNotificationService")

    def deliver(self, executable, payload):
        env = dict(self.session.env, NORVO_KEYCHAIN=self.tool.keychain)
        result = subprocess.run([executable], input=payload + "\n", capture_output=True,
                                text=True, env=env, timeout=WAIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout), result.stderr

    def test_the_extension_set_to_the_keyring_opens_with_the_key_kept_there(self):
        self.tool.add(self.keyring(), "https://chat.example.com", "k1", self.key, "mac")
        payload = self.tool.seal("k1", self.key)

        shown, log = self.deliver(self.bundle("secret-service"), payload)
        self.assertEqual((shown["title"], shown["body"]), ("Dana in #launch", "Ship it?"))
        self.assertIn("(push) default: opened", log)

    def test_the_extension_set_to_the_keychain_does_not_look_in_the_keyring(self):
        self.tool.add(self.keyring(), "https://chat.example.com", "k1", self.key, "mac")
        shown, log = self.deliver(self.bundle("keychain"), self.tool.seal("k1", self.key))
        self.assertEqual((shown["title"], shown["body"]), ("Norvo", "New activity"))
        self.assertIn("left generic: noKey", log)


if __name__ == "__main__":
    if KEYRING_DAEMON is None:
        print("skipped: gnome-keyring-daemon is not installed (Debian: gnome-keyring)",
              file=sys.stderr)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]])
