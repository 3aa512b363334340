#!/usr/bin/env python3
"""norvo-push send --lines of many pushes to a push service on 127.0.0.1: pushes per second
and the tool's CPU time per push, to set beside web_push_bench's encryption alone.

    send_lines.py NORVO_PUSH [--count 10000] [--concurrency 32]

The push service here is one asyncio loop answering 201 on kept HTTP/1.1 connections; it runs
in this process, so the tool's CPU time is read from its own rusage (wait4), apart from it.
Needs Python's cryptography for the device key.
"""

import argparse
import asyncio
import base64
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


class Service:
    def __init__(self):
        self.count = 0
        self.ready = threading.Event()
        self.port = 0
        self.loop = None

    async def handle(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                await reader.readexactly(length)
                self.count += 1
                writer.write(b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")
        except (asyncio.IncompleteReadError, ConnectionResetError):
            writer.close()

    async def serve(self):
        server = await asyncio.start_server(self.handle, "127.0.0.1", 0, backlog=1024)
        self.port = server.sockets[0].getsockname()[1]
        self.ready.set()
        async with server:
            await server.serve_forever()

    def start(self):
        def run():
            self.loop = asyncio.new_event_loop()
            self.loop.run_until_complete(self.serve())
        threading.Thread(target=run, daemon=True).start()
        self.ready.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("norvo_push")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--concurrency", type=int, default=32)
    args = parser.parse_args()

    service = Service()
    service.start()
    with tempfile.TemporaryDirectory() as folder:
        key_file = os.path.join(folder, "vapid.pem")
        subprocess.run([args.norvo_push, "vapid", "generate", "--key-file", key_file],
                       check=True, capture_output=True)
        device = ec.generate_private_key(ec.SECP256R1())
        point = device.public_key().public_bytes(serialization.Encoding.X962,
                                                 serialization.PublicFormat.UncompressedPoint)
        # A payload of the size seal writes for a chat message.
        payload = {"jam": {"v": 1, "kid": "k1", "n": "AAECAwQFBgcICQoL",
                           "c": b64url(os.urandom(220))}, "aps": {"mutable-content": 1}}
        input_path = os.path.join(folder, "lines.jsonl")
        with open(input_path, "w", encoding="ascii") as lines:
            for i in range(args.count):
                subscription = {"endpoint": f"http://127.0.0.1:{service.port}/p/{i}",
                                "keys": {"p256dh": b64url(point), "auth": b64url(os.urandom(16))}}
                lines.write(json.dumps({"subscription": subscription, "payload": payload}) + "\n")
        output_path = os.path.join(folder, "out.jsonl")
        with open(input_path, "rb") as stdin, open(output_path, "wb") as stdout:
            started = time.monotonic()
            process = subprocess.Popen(
                [args.norvo_push, "send", "--lines", "--concurrency", str(args.concurrency),
                 "--vapid-key-file", key_file, "--subject", "mailto:bench@example.org",
                 "--allow-insecure-endpoint"], stdin=stdin, stdout=stdout)
            _, status, usage = os.wait4(process.pid, 0)
            elapsed = time.monotonic() - started
        with open(output_path, encoding="ascii") as out:
            results = [json.loads(line)["result"] for line in out]
    sent = results.count("sent")
    cpu = usage.ru_utime + usage.ru_stime
    print(f"pushes: {args.count}, sent: {sent}, received: {service.count}, "
          f"exit status: {os.waitstatus_to_exitcode(status)}")
    print(f"concurrency {args.concurrency}: {args.count / elapsed:.0f} pushes/s "
          f"({elapsed:.2f} s), tool CPU {cpu * 1e6 / args.count:.1f} us/push "
          f"(user {usage.ru_utime:.2f} s, system {usage.ru_stime:.2f} s), "
          f"peak RSS {usage.ru_maxrss / 1024:.1f} MiB")
    return 0 if sent == args.count else 1


if __name__ == "__main__":
    sys.exit(main())
