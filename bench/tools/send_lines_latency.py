#!/usr/bin/python3
"""How soon `norvo-push send --lines` answers a line when its input arrives one line at a time
(a server feeding it from a queue), beside the bare HTTP round trip to the same local push
service, measured in the same run.

    /usr/bin/python3 bench/tools/send_lines_latency.py build/release/bin/norvo-push [--count N]
"""

import argparse
import base64
import http.client
import http.server
import json
import os
import statistics
import subprocess
import tempfile
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec


class Created(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def subscription(port):
    point = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return {"endpoint": f"http://127.0.0.1:{port}/push/1",
            "keys": {"p256dh": b64(point), "auth": b64(os.urandom(16))}}


def summary(times):
    times = sorted(times)
    return (f"median {statistics.median(times):.2f} ms, "
            f"p99 {times[int(len(times) * 0.99) - 1]:.2f} ms, worst {times[-1]:.2f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("push")
    parser.add_argument("--count", type=int, default=200)
    args = parser.parse_args()
    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Created)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    port = service.server_port

    baseline = []
    connection = http.client.HTTPConnection("127.0.0.1", port)
    for _ in range(args.count):
        start = time.monotonic()
        connection.request("POST", "/push/1", body=os.urandom(600))
        connection.getresponse().read()
        baseline.append((time.monotonic() - start) * 1000)

    with tempfile.TemporaryDirectory() as folder:
        key = os.path.join(folder, "vapid.pem")
        subprocess.run([args.push, "vapid", "generate", "--key-file", key], check=True,
                       capture_output=True)
        sender = subprocess.Popen(
            [args.push, "send", "--lines", "--vapid-key-file", key, "--subject",
             "mailto:ops@example.com", "--allow-insecure-endpoint"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = json.dumps({"subscription": subscription(port), "payload": {"n": 1}}) + "\n"
        answered = []
        for _ in range(args.count):
            start = time.monotonic()
            sender.stdin.write(line)
            sender.stdin.flush()
            result = json.loads(sender.stdout.readline())
            answered.append((time.monotonic() - start) * 1000)
            assert result["result"] == "sent", result
        sender.stdin.close()
        sender.wait()

    print(f"{args.count} lines, one at a time")
    print(f"bare HTTP POST round trip:     {summary(baseline)}")
    print(f"send --lines, line to answer:  {summary(answered)}")
    print(f"ratio of medians: {statistics.median(answered) / statistics.median(baseline):.1f}")


if __name__ == "__main__":
    main()
