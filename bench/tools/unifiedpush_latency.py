#!/usr/bin/python3
"""The desktop host's latency through the push distributor, beside the same pushes written to
its standard input, in one run of one host:

    unifiedpush_latency.py NORVO_NOTIFY NORVO_PUSH BUNDLE [--count 1000] [--json FILE]

On a private session bus: a notification server (a child of this script) that notes the
CLOCK_MONOTONIC second of each Notify call, the tests' push distributor with its push service
on 127.0.0.1 (it notes the second each POST comes in), and norvo-notify --unifiedpush. Each
push, one at a time, goes both ways in turn:
  - pushed: `norvo-push send` encrypts the sealed payload for the device's subscription and
    POSTs it; measured from the POST's arrival at the push service to the Notify call (one
    process per push: `send --lines` fed one line at a time answers too late to pace them);
  - standard input: the same sealed payload line written to the host; measured from the write
    to the Notify call.
The pushed figure is also split where the distributor's Message call goes out (its own note of
the time). Warm-up pushes are left out. Prints a Markdown table (median, 99th percentile,
worst) and, with --json, writes every figure.
"""

import argparse
import json
import math
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DISTRIBUTOR = os.path.join(HERE, "..", "..", "desktop", "tests", "support",
                           "test_distributor.py")
ORIGIN = "https://chat.example.com"
WARM_UP = 20
GIVE_UP = 30.0  # seconds for any one event; only a broken run reaches it


def serve_notifications():
    """The notification server: one line "<id> <monotonic seconds>" per Notify call."""
    import dbus
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    class Server(dbus.service.Object):
        count = 0

        @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i",
                             out_signature="u")
        def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
            at = time.monotonic()
            Server.count += 1
            sys.stdout.write(f"{Server.count} {at:.9f}\n")
            sys.stdout.flush()
            return dbus.UInt32(Server.count)

        @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
        def GetCapabilities(self):
            return ["actions", "body"]

        @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
        def GetServerInformation(self):
            return ("bench", "norvo", "1", "1.2")

        @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
        def CloseNotification(self, notification_id):
            pass

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Server(bus, "/org/freedesktop/Notifications")
    # Kept while the loop runs: the name goes with the object.
    owned = dbus.service.BusName("org.freedesktop.Notifications", bus)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    GLib.MainLoop().run()
    del owned


class Lines:
    """A child's output lines, read on a thread of their own."""

    def __init__(self, stream, what):
        self.what = what
        self.queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def next(self):
        try:
            line = self.queue.get(timeout=GIVE_UP)
        except queue.Empty:
            raise SystemExit(f"unifiedpush_latency: gave up waiting for {self.what}")
        if line is None:
            raise SystemExit(f"unifiedpush_latency: {self.what} ended")
        return line

    def next_json(self, key):
        while True:
            value = json.loads(self.next())
            if key in value or value.get("event") == key:
                return value


def figures(seconds):
    ordered = sorted(seconds)
    p99 = ordered[max(0, math.ceil(0.99 * len(ordered)) - 1)]
    return {"median": statistics.median(ordered), "p99": p99, "worst": ordered[-1]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("notify")
    parser.add_argument("push")
    parser.add_argument("bundle")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--json", help="write every figure (seconds) here")
    parser.add_argument("--serve-notifications", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.serve_notifications:
        serve_notifications()
        return

    # Stopped, it still ends what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    folder = tempfile.mkdtemp(prefix="norvo-unifiedpush-bench-")
    children = []
    try:
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, text=True)
        children.append(daemon)
        address = daemon.stdout.readline().strip()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address,
                   NORVO_KEYCHAIN=os.path.join(folder, "keychain.db"))

        def start(arguments, **kwargs):
            child = subprocess.Popen(arguments, env=env, text=True, **kwargs)
            children.append(child)
            return child

        def tool(*arguments, stdin=""):
            return subprocess.run([options.push, *arguments], input=stdin, env=env, text=True,
                                  capture_output=True, check=True).stdout

        server = start([sys.executable, os.path.abspath(__file__), "-", "-", "-",
                        "--serve-notifications"], stdout=subprocess.PIPE)
        notified = Lines(server.stdout, "the notification server")
        assert notified.next() == "ready"
        distributor = start([sys.executable, DISTRIBUTOR], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE)
        events = Lines(distributor.stdout, "the distributor")
        events.next_json("ready")

        key_file = os.path.join(folder, "device.key")
        tool("device", "add", "--origin", ORIGIN, "--key-id", "k1", "--id", "bench",
             "--generate", "--key-file", key_file)
        vapid_key = os.path.join(folder, "vapid.pem")
        tool("vapid", "generate", "--key-file", vapid_key)
        total = options.count + WARM_UP
        now = int(time.time())
        messages = "".join(json.dumps({
            "title": f"Dana in #launch ({i})", "body": "Ship it? The notes are signed off.",
            "origin": ORIGIN, "kind": "message", "conversation": f"c-{i % 50}", "at": now,
        }) + "\n" for i in range(total))
        payloads = tool("seal", "--lines", "--key-id", "k1", "--key-file", key_file,
                        stdin=messages).splitlines()

        host = start([options.notify, "--bundle", options.bundle, "--unifiedpush"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        answers = Lines(host.stdout, "norvo-notify")
        subscription = answers.next_json("pushSubscription")["pushSubscription"]["subscription"]
        subscription_file = os.path.join(folder, "subscription.json")
        with open(subscription_file, "w") as f:
            json.dump(subscription, f)

        shown = 0
        pushed, handed, hosted, written = [], [], [], []
        for i, payload in enumerate(payloads):
            # Written to standard input.
            start_at = time.monotonic()
            host.stdin.write(payload + "\n")
            host.stdin.flush()
            number, at = notified.next().split()
            shown += 1
            assert int(number) == shown
            if i >= WARM_UP:
                written.append(float(at) - start_at)
            # Pushed through the distributor.
            sent = subprocess.run(
                [options.push, "send", "--subscription", subscription_file, "--vapid-key-file",
                 vapid_key, "--subject", "mailto:bench@chat.example.com",
                 "--allow-insecure-endpoint"], input=payload, env=env, text=True,
                capture_output=True)
            outcome = json.loads(sent.stdout or "{}")
            if outcome.get("result") != "sent":
                raise SystemExit(f"unifiedpush_latency: push {i + 1} not sent: {outcome}")
            posted = events.next_json("posted")
            delivered = events.next_json("delivered")
            number, at = notified.next().split()
            shown += 1
            assert int(number) == shown
            if i >= WARM_UP:
                pushed.append(float(at) - posted["at"])
                handed.append(delivered["at"] - posted["at"])
                hosted.append(float(at) - delivered["at"])

        results = {"pushed": pushed, "handed": handed, "hosted": hosted, "written": written}
        if options.json:
            with open(options.json, "w") as f:
                json.dump(results, f)
        table = {name: figures(values) for name, values in results.items()}
        print(f"| {options.count} pushes, one at a time | Median | 99th percentile | Worst |")
        print("|---|---:|---:|---:|")
        labels = {"pushed": "Pushed: POST at the push service to the `Notify` call",
                  "handed": "of which the distributor: POST to its `Message` call made",
                  "hosted": "of which the bus and the host: `Message` call made to `Notify` call",
                  "written": "Standard input: payload line written to the `Notify` call"}
        for name in ("pushed", "handed", "hosted", "written"):
            f = table[name]
            print(f"| {labels[name]} | {f['median'] * 1e3:.2f} ms | {f['p99'] * 1e3:.2f} ms | "
                  f"{f['worst'] * 1e3:.2f} ms |")
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
            try:
                child.wait(timeout=GIVE_UP)
            except subprocess.TimeoutExpired:
                child.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
