"""norvo-notify and its keychain: a response that finds the keychain busy waits for it instead
of being dropped, and a keychain that cannot be used (or is not there) is said once, in words,
by the host and by `norvo-push open --explain`."""

import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

import dbus

from host_fixture import INLINE, PUSH, HostTest, wait_until

# A writer of the keychain, stopped in the middle of its write: it holds the lock of the
# keychain's directory (private here, so that is its lock place) and SQLite's write lock.
HOLDER = """
import fcntl, os, sqlite3, sys, time
directory = os.open(os.path.dirname(sys.argv[1]), os.O_RDONLY)
fcntl.flock(directory, fcntl.LOCK_EX)
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
time.sleep(600)
"""


class KeychainHolder:
    def __init__(self, keychain):
        self.process = subprocess.Popen([sys.executable, "-c", HOLDER, keychain],
                                        stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "locked":
            raise AssertionError("the keychain holder did not take its locks")
        self.process.send_signal(signal.SIGSTOP)

    def end(self):
        if self.process.poll() is None:
            self.process.kill()  # its locks go with it
            self.process.wait()
        self.process.stdout.close()


class KeychainBusyTest(HostTest):
    def reply_while_held(self, host, server):
        """Shows a push, stops a writer holding the keychain, types a reply; returns once the
        host has acted on the reply (an event behind it has been handled)."""
        payload = self.seal()
        host.send(payload)
        server.wait_for_notifications(1)
        holder = KeychainHolder(self.keychain)
        self.addCleanup(holder.end)
        server.emit("NotificationReplied", "us", dbus.UInt32(1), "On it")
        # Reports are handled in order: once the host has logged this one, it has tried the reply.
        server.emit("ActionInvoked", "us", dbus.UInt32(999), "norvo.archive")
        wait_until(lambda: "unknownNotification" in host.log_text(), "the host to act on both")
        return payload, holder

    def test_a_reply_typed_while_a_stopped_writer_holds_the_keychain_is_answered_once_it_is_free(self):
        server = self.server(INLINE)
        host = self.host()
        payload, holder = self.reply_while_held(host, server)
        holder.end()
        self.assertEqual(host.answer(), {"actionRequest": self.tool_answer(
            "action", payload, "--identifier", "norvo.reply", "--words", "On it")})
        self.assertEqual(host.finish(), 0)
        log = host.log_text()
        self.assertNotIn("noActionRequest", log)
        self.assertNotIn("cannot be used", log)  # busy is not unusable
        self.assertNotIn("On it", log)

    def test_a_reply_still_waiting_for_the_keychain_when_the_input_ends_is_counted_as_busy(self):
        server = self.server(INLINE)
        host = self.host()
        self.reply_while_held(host, server)
        self.assertEqual(host.finish(), 0)
        log = host.log_text()
        self.assertIn("no answer: keychainBusy", log)
        self.assertNotIn("noActionRequest", log)
        self.assertIn("0 answers, 2 responses without one", log)


# Each way a keychain cannot be used or is not there: the reason in words, and the fix the
# host gives (it has no --keychain option to name another one).
UNUSABLE = [
    ("folder", "is not a regular file", "name another keychain with NORVO_KEYCHAIN=FILE"),
    ("readable_by_others", "may be read or written by group or others", "chmod 600"),
    ("missing", "does not exist", "check its name (NORVO_KEYCHAIN=FILE)"),
]


class KeychainUnusableTest(HostTest):
    def spoilt(self, name):
        path = os.path.join(self.folder, "spoilt-" + name + ".db")
        if name == "folder":
            os.mkdir(path)
            self.addCleanup(os.rmdir, path)
        elif name == "readable_by_others":
            shutil.copyfile(self.keychain, path)
            os.chmod(path, 0o644)
            self.addCleanup(os.remove, path)
        return path

    def test_the_host_says_once_in_words_why_no_key_can_be_read(self):
        for name, reason, fix in UNUSABLE:
            with self.subTest(keychain=name):
                keychain = self.spoilt(name)
                server = self.server(INLINE)
                host = self.host(env_extra={"NORVO_KEYCHAIN": keychain})
                for _ in range(3):
                    host.send(self.seal())
                server.wait_for_notifications(3)
                self.assertEqual(host.finish(), 0)
                said = [line for line in host.log if keychain in line]
                self.assertEqual(len(said), 1, host.log_text())
                self.assertIn(reason, said[0])
                self.assertIn(fix, said[0])
                server.stop()
                self.servers.remove(server)
                wait_until(lambda: self.bus.owner() is None, "the mock server to leave the bus")

    def test_open_explain_says_in_words_what_device_list_says(self):
        payload = self.seal()
        for name, reason, _ in UNUSABLE:
            with self.subTest(keychain=name):
                keychain = self.spoilt(name)
                opened = subprocess.run([PUSH, "--keychain", keychain, "open", "--explain"],
                                        input=json.dumps(payload), capture_output=True, text=True)
                self.assertEqual(opened.returncode, 1, opened.stderr)
                self.assertEqual(opened.stderr.count("\n"), 1, opened.stderr)
                self.assertIn(keychain, opened.stderr)
                self.assertIn(reason, opened.stderr)
                listed = subprocess.run([PUSH, "--keychain", keychain, "device", "list"],
                                        capture_output=True, text=True)
                if listed.returncode != 0:
                    # The same sentence: "the keychain FILE cannot be used: REASON; FIX".
                    sentence = listed.stderr[listed.stderr.index("the keychain"):].rstrip("\n")
                    self.assertIn(sentence, opened.stderr)


if __name__ == "__main__":
    unittest.main()
