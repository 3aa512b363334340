#!/usr/bin/python3
"""norvo-notify's command line and packaging: its options, the response commands it runs, and
an installed tree (fixture in host_fixture.py)."""

import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import dbus

from host_fixture import (BASIC, BUNDLE, NOTIFY, WAIT, Host, HostTest, MockServer, PrivateBus,
                          wait_until)

BUILD_DIR = os.environ.get("NORVO_BUILD_DIR", "")
CMAKE = os.environ.get("NORVO_CMAKE", "cmake")
VERSION = os.environ.get("NORVO_VERSION", "")


def run_notify(*args, env_extra=None, notify=NOTIFY):
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.update(env_extra or {})
    return subprocess.run([notify, *args], capture_output=True, text=True, env=env,
                          timeout=WAIT)


class Options(unittest.TestCase):
    def test_numbers_that_are_not_finite_are_usage_errors(self):
        cases = [(option, value)
                 for option in ["--time-budget", "--memory-limit", "--response-time-limit"]
                 for value in ["nan", "NaN", "inf", "-inf", "infinity"]]
        for option, value in cases:
            with self.subTest(option=option, value=value):
                result = run_notify("--bundle", BUNDLE, option, value)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(option, result.stderr)

    def test_conventions_of_the_command_line(self):
        # (name, arguments, exit status, text expected on standard output, on standard error)
        cases = [
            ("version", ["--version"], 0, f"norvo-notify {VERSION}\n", ""),
            ("help", ["--help"], 0, "--on-response", ""),
            ("misspelt", ["--on-responce", "cat"], 2, "",
             "unknown option --on-responce; did you mean --on-response?"),
            ("misspeltWithValue", ["--time-budgte=3"], 2, "",
             "unknown option --time-budgte; did you mean --time-budget?"),
            ("farFromAny", ["--frobnicate"], 2, "", "unknown option --frobnicate (see --help)"),
        ]
        for name, args, status, out, err in cases:
            with self.subTest(name):
                result = run_notify(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                if name == "version":
                    self.assertEqual(result.stdout, out)
                else:
                    self.assertIn(out, result.stdout)
                self.assertIn(err, result.stderr)

    def test_each_wrong_bundle_is_named_for_what_is_wrong(self):
        folder = tempfile.mkdtemp(prefix="norvo-bundle-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        a_file = os.path.join(folder, "file.appex")
        with open(a_file, "w") as f:
            f.write("not a bundle\n")
        empty = os.path.join(folder, "Empty.appex")
        os.mkdir(empty)
        no_key = os.path.join(folder, "NoKey.appex")
        os.makedirs(os.path.join(no_key, "Contents"))
        with open(os.path.join(no_key, "Contents", "Info.plist"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    "<key>CFBundleName</key><string>x</string></dict></plist>\n")
        cases = [
            ("missing", os.path.join(folder, "Missing.appex"), "no such folder"),
            ("aFile", a_file, "is not a folder"),
            ("noInfoPlist", empty, "has no Contents/Info.plist"),
            ("noExecutableKey", no_key, "names no CFBundleExecutable"),
        ]
        for name, bundle, message in cases:
            with self.subTest(name):
                result = run_notify("--bundle", bundle)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(bundle, result.stderr)
                self.assertIn(message, result.stderr)
                for other in [m for _, _, m in cases if m != message]:
                    self.assertNotIn(other, result.stderr)


class ResponseCommands(HostTest):
    def shown(self, server, host, count=1):
        """The ids of `count` notifications shown; an answered one is closed, so each tap
        of a burst needs one of its own."""
        host.send(*[self.seal()] * count)
        server.wait_for_notifications(count)
        return range(1, count + 1)  # the mock numbers its notifications from 1

    def tap(self, server, notification_ids):
        for notification_id in notification_ids:
            server.emit("ActionInvoked", "us", dbus.UInt32(notification_id), "norvo.archive")

    def test_a_command_that_never_ends_is_ended_at_its_time_limit(self):
        server = self.server(BASIC)
        pid_file = os.path.join(self.folder, "never.pid")
        # The command leaves a child of its own behind; its whole process group must go.
        host = self.host(extra=["--response-time-limit", "1", "--on-response",
                                f"cat > /dev/null; sleep 1000 & echo $! > '{pid_file}'; wait"])
        self.tap(server, self.shown(server, host))
        wait_until(lambda: os.path.exists(pid_file) and open(pid_file).read().endswith("\n"),
                   "the command to start")
        self.assertEqual(host.finish(), 0)  # within WAIT, although the command never ends
        log = host.log_text()
        self.assertIn("the response command ran past its time limit", log)
        self.assertIn("0 answers, 1 responses without one", log)
        with open(pid_file) as f:
            child = int(f.read())
        wait_until(lambda: not os.path.exists(f"/proc/{child}")
                   or open(f"/proc/{child}/stat").read().split(")")[1].split()[0] == "Z",
                   "the command's own child to be ended")

    def test_a_burst_of_taps_runs_at_most_the_bound_at_once_and_answers_each(self):
        server = self.server(BASIC)
        running = os.path.join(self.folder, "running")
        os.mkdir(running)
        seen = os.path.join(self.folder, "seen")
        answers = os.path.join(self.folder, "burst.jsonl")
        # Each run marks itself running while it works; what it sees counts only runs that
        # have not ended, so it is never more than how many run at once.
        command = (f"touch '{running}'/$$; ls '{running}' | wc -l >> '{seen}'; "
                   f"sleep 0.2; cat >> '{answers}'; rm '{running}'/$$")
        host = self.host(extra=["--response-concurrency", "3", "--on-response", command])
        taps = 30
        self.tap(server, self.shown(server, host, taps))
        wait_until(lambda: os.path.exists(answers)
                   and sum(1 for _ in open(answers)) == taps, "every answer")
        self.assertEqual(host.finish(), 0)
        with open(seen) as f:
            counts = [int(line) for line in f]
        self.assertEqual(len(counts), taps)
        self.assertLessEqual(max(counts), 3)
        with open(answers) as f:
            self.assertEqual(len([json.loads(line) for line in f]), taps)
        self.assertIn(f"{taps} answers, 0 responses without one", host.log_text())

    def test_a_failing_command_is_logged_with_its_status_and_gives_no_answer(self):
        cases = [("exitStatus", "cat > /dev/null; exit 3",
                  "no answer: commandFailed; the response command exited with status 3"),
                 ("signal", "cat > /dev/null; kill -KILL $$",
                  "no answer: commandFailed; the response command was ended by signal 9")]
        for name, command, message in cases:
            with self.subTest(name):
                server = self.server(BASIC)
                host = self.host(extra=["--on-response", command])
                self.tap(server, self.shown(server, host))
                wait_until(lambda: message in host.log_text(), "the failure in the log")
                self.assertEqual(host.finish(), 0)
                log = host.log_text()
                self.assertIn("0 answers, 1 responses without one", log)
                self.assertNotIn("\nanswered", "\n" + log)
                server.stop()
                self.servers.remove(server)
                wait_until(lambda: self.bus.owner() is None, "the mock server to leave")

    def test_answers_that_succeed_are_counted_once_they_have_run(self):
        server = self.server(BASIC)
        host = self.host(extra=["--on-response", "cat > /dev/null"])
        self.tap(server, self.shown(server, host, 2))
        self.assertEqual(host.finish(), 0)
        self.assertIn("2 answers, 0 responses without one", host.log_text())


@unittest.skipUnless(BUILD_DIR, "NORVO_BUILD_DIR names the build tree to install")
class Installed(unittest.TestCase):
    """The build tree installed into a prefix of a user's own, as `cmake --install` does."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="norvo-install-")
        cls.prefix = os.path.join(cls.folder, "prefix")
        result = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)
        cls.install_log = result.stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_every_file_goes_under_the_prefix(self):
        for line in self.install_log.splitlines():
            if line.startswith("-- Installing:") or line.startswith("-- Up-to-date:"):
                path = line.split(":", 1)[1].strip()
                self.assertTrue(path.startswith(self.prefix + "/"), line)
        for path in ["bin/norvo-notify", "share/systemd/user/norvo-notify.service",
                     "share/dbus-1/services/com.norvolabs.norvo.Notify.service",
                     "share/man/man1/norvo-notify.1",
                     "share/bash-completion/completions/norvo-notify"]:
            with self.subTest(path):
                self.assertTrue(os.path.exists(os.path.join(self.prefix, path)))

    def test_the_unit_starts_the_installed_host_and_keeps_answers_out_of_the_journal(self):
        with open(os.path.join(self.prefix, "share/systemd/user/norvo-notify.service")) as f:
            unit = f.read()
        lines = unit.splitlines()
        exec_start = [line for line in lines if line.startswith("ExecStart=")]
        self.assertEqual(len(exec_start), 1)
        self.assertTrue(exec_start[0].startswith(
            f"ExecStart={self.prefix}/bin/norvo-notify "), exec_start[0])
        self.assertIn("--on-response", exec_start[0])
        self.assertIn("StandardOutput=null", lines)
        verify = shutil.which("systemd-analyze")
        if verify:
            result = subprocess.run([verify, "verify", "--man=no", os.path.join(
                self.prefix, "share/systemd/user/norvo-notify.service")],
                capture_output=True, text=True)
            self.assertNotIn("norvo-notify.service:", result.stderr)

    def test_the_bus_starts_the_unit_that_runs_the_installed_host_as_the_connector(self):
        with open(os.path.join(self.prefix,
                               "share/dbus-1/services/com.norvolabs.norvo.Notify.service")) as f:
            service = f.read().splitlines()
        self.assertIn("[D-BUS Service]", service)
        self.assertIn("Name=com.norvolabs.norvo.Notify", service)
        self.assertIn(f"Exec={self.prefix}/bin/norvo-notify --unifiedpush", service)
        self.assertIn("SystemdService=norvo-notify.service", service)
        with open(os.path.join(self.prefix, "share/systemd/user/norvo-notify.service")) as f:
            [exec_start] = [line for line in f.read().splitlines()
                            if line.startswith("ExecStart=")]
        # The connector beside the FIFO: both inputs.
        self.assertIn(" --unifiedpush ", exec_start)
        self.assertIn("--input %t/norvo-notify.pushes", exec_start)

    def test_the_installed_host_finds_its_bundle_without_being_told(self):
        folder = tempfile.mkdtemp(prefix="norvo-installed-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        bus = PrivateBus(folder)
        self.addCleanup(bus.close)
        server = MockServer(bus, BASIC)
        self.addCleanup(server.stop)
        keychain = os.path.join(folder, "keychain.db")
        key_file = os.path.join(folder, "device.key")
        push = os.path.join(self.prefix, "bin", "norvo-push")

        def tool(args, stdin=""):
            return subprocess.run([push, "--keychain", keychain, *args], input=stdin,
                                  capture_output=True, text=True, check=True).stdout

        tool(["device", "add", "--origin", "https://chat.example.com", "--key-id", "k1",
              "--id", "mac", "--generate", "--key-file", key_file])
        payload = tool(["seal", "--key-id", "k1", "--key-file", key_file],
                       json.dumps({"title": "Installed", "body": "It opens",
                                   "origin": "https://chat.example.com", "kind": "message",
                                   "conversation": "c-1"}))
        host = subprocess.run(
            [os.path.join(self.prefix, "bin", "norvo-notify"), "--memory-limit",
             os.environ.get("NORVO_MEMORY_LIMIT_MIB", "24")],
            input=payload, capture_output=True, text=True, timeout=WAIT,
            env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address, NORVO_KEYCHAIN=keychain))
        self.assertEqual(host.returncode, 0, host.stderr)
        shown = server.wait_for_notifications(1)
        self.assertEqual((shown[0]["summary"], shown[0]["body"]), ("Installed", "It opens"))

    def test_the_completion_offers_the_options(self):
        script = (f"source '{self.prefix}/share/bash-completion/completions/norvo-notify'\n"
                  "COMP_WORDS=(norvo-notify --on) COMP_CWORD=1\n_norvo_notify\n"
                  'echo "${COMPREPLY[*]}"\n')
        result = subprocess.run(["bash", "-c", script], capture_output=True, text=True,
                                env=dict(os.environ, PATH=f"{self.prefix}/bin:"
                                         + os.environ["PATH"]))
        self.assertEqual(result.stdout, "--on-response\n", result.stderr)


if __name__ == "__main__":
    unittest.main()
