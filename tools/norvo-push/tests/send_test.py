#!/usr/bin/env python3
"""norvo-push vapid and send against a push service on 127.0.0.1, written here with Python's
standard library: it records every request and answers by the path it was sent to. What it
received is opened by the library's receiving side (norvo-web-push-sample open), and the
Authorization tokens are checked with Python's cryptography.

    send_test.py NORVO_PUSH SAMPLE_PROGRAM

Exit status: 0 all passed, 1 a test failed, 77 the cryptography module is missing (skipped).
"""

import base64
import http.server
import json
import os
import socketserver
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
except ImportError:
    print("skipped: Python's cryptography module is missing (Debian: python3-cryptography)",
          file=sys.stderr)
    sys.exit(77)

NORVO_PUSH = ""
SAMPLE = ""


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class PushService(http.server.ThreadingHTTPServer):
    """Answers by the first part of the path; records (path, headers, body, client port)."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.lock = threading.Lock()
        self.requests = []
        self.hits = {}
        self.release = threading.Event()  # ends stalled answers

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def recorded(self, prefix=""):
        with self.lock:
            return [r for r in self.requests if r["path"].startswith(prefix)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # connections are kept

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        service = self.server
        with service.lock:
            service.requests.append({"path": self.path, "headers": dict(self.headers.items()),
                                     "body": body, "port": self.client_address[1]})
            hits = service.hits[self.path] = service.hits.get(self.path, 0) + 1
        kind = self.path.strip("/").split("/")[0]
        headers = {}
        if kind == "created":
            status = 201
        elif kind in ("notfound", "gone", "toolarge", "error", "forbidden"):
            status = {"notfound": 404, "gone": 410, "toolarge": 413, "error": 500,
                      "forbidden": 403}[kind]
        elif kind == "ratelimited-once":
            status, headers = (429, {"Retry-After": "1"}) if hits == 1 else (201, {})
        elif kind == "ratelimited":
            status, headers = 429, {"Retry-After": "3600"}
        elif kind == "redirect":
            status, headers = 307, {"Location": "/created/redirected"}
        elif kind == "stall":
            service.release.wait(30)
            return
        else:
            status = 400
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Device:
    """A device's keys, made here: the subscription it hands out, and opening what it got."""

    def __init__(self, endpoint):
        self.private = ec.generate_private_key(ec.SECP256R1())
        self.auth = os.urandom(16)
        point = self.private.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        self.subscription = {"endpoint": endpoint,
                             "keys": {"p256dh": b64url(point), "auth": b64url(self.auth)}}

    def open(self, body):
        scalar = self.private.private_numbers().private_value.to_bytes(32, "big")
        run = subprocess.run([SAMPLE, "open", b64url(scalar), b64url(self.auth)], input=body,
                             capture_output=True, check=False)
        if run.returncode != 0:
            raise AssertionError(f"not opened: {run.stderr.decode().strip()}")
        return run.stdout


def check_token(authorization, public_key):
    """Splits "vapid t=..., k=...", verifies the ES256 signature with k, returns the claims."""
    assert authorization.startswith("vapid t="), authorization
    token, key = authorization[len("vapid t="):].split(", k=")
    assert key == public_key
    head, claims, signature = token.split(".")
    raw = b64url_decode(signature)
    verifier = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b64url_decode(key))
    verifier.verify(encode_dss_signature(int.from_bytes(raw[:32], "big"),
                                         int.from_bytes(raw[32:], "big")),
                    f"{head}.{claims}".encode(), ec.ECDSA(hashes.SHA256()))
    assert json.loads(b64url_decode(head)) == {"typ": "JWT", "alg": "ES256"}
    return json.loads(b64url_decode(claims))


class SendTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.service = PushService()
        self.thread = threading.Thread(target=self.service.serve_forever, daemon=True)
        self.thread.start()
        self.key_file = self.path("vapid.pem")
        generated = self.tool("vapid", "generate", "--key-file", self.key_file)
        self.assertEqual(generated.returncode, 0, generated.stderr)
        self.public_key = generated.stdout.decode().strip()

    def tearDown(self):
        self.service.release.set()
        self.service.shutdown()
        self.service.server_close()
        self.folder.cleanup()

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def tool(self, *args, input=b""):
        return subprocess.run([NORVO_PUSH, *args], input=input, capture_output=True,
                              check=False, timeout=120)

    def subscription_file(self, subscription, name="device.json"):
        path = self.path(name)
        with open(path, "w", encoding="utf-8") as file:
            json.dump(subscription, file)
        return path

    def send(self, subscription, payload=b'{"jam":"sealed"}\n', *extra, insecure=True):
        args = ["send", "--subscription", self.subscription_file(subscription),
                "--vapid-key-file", self.key_file, "--subject", "mailto:ops@example.org", *extra]
        if insecure:
            args.append("--allow-insecure-endpoint")
        return self.tool(*args, input=payload)

    def result_line(self, run):
        lines = run.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1, run.stdout)
        return json.loads(lines[0])

    # ---- vapid ----

    def test_generate_writes_a_private_key_and_show_prints_its_public_key(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.key_file).st_mode), 0o600)
        with open(self.key_file, "rb") as file:
            pem = file.read()
        key = serialization.load_pem_private_key(pem, password=None)
        point = key.public_key().public_bytes(serialization.Encoding.X962,
                                              serialization.PublicFormat.UncompressedPoint)
        self.assertEqual(self.public_key, b64url(point))
        shown = self.tool("vapid", "show", "--key-file", self.key_file)
        self.assertEqual((shown.returncode, shown.stdout.decode().strip()), (0, self.public_key))
        again = self.tool("vapid", "generate", "--key-file", self.key_file)
        self.assertEqual(again.returncode, 2)
        with open(self.key_file, "rb") as file:
            self.assertEqual(file.read(), pem)

    def test_show_refuses_what_is_no_private_key_file(self):
        absent = self.tool("vapid", "show", "--key-file", self.path("absent.pem"))
        self.assertEqual(absent.returncode, 2)
        open_to_others = self.path("open.pem")
        with open(self.key_file, "rb") as source, open(open_to_others, "wb") as target:
            target.write(source.read())
        os.chmod(open_to_others, 0o644)
        self.assertEqual(self.tool("vapid", "show", "--key-file", open_to_others).returncode, 2)

    # ---- one push ----

    def test_sent_body_opens_on_the_device_with_the_delivery_headers(self):
        device = Device(self.service.origin + "/created/d1")
        payload = b'{"jam":"sealed","v":1}'
        run = self.send(device.subscription, payload + b"\n", "--ttl", "60", "--urgency",
                        "high", "--topic", "room-7")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.result_line(run),
                         {"result": "sent", "status": 201, "detail": "accepted"})
        [request] = self.service.recorded("/created/")
        headers = {k.lower(): v for k, v in request["headers"].items()}
        self.assertEqual(headers["content-encoding"], "aes128gcm")
        self.assertEqual(headers["ttl"], "60")
        self.assertEqual(headers["urgency"], "high")
        self.assertEqual(headers["topic"], "room-7")
        claims = check_token(headers["authorization"], self.public_key)
        self.assertEqual(claims["aud"], self.service.origin)
        self.assertEqual(claims["sub"], "mailto:ops@example.org")
        self.assertGreater(claims["exp"], time.time() + 3600)
        self.assertLessEqual(claims["exp"], time.time() + 24 * 3600)
        self.assertEqual(device.open(request["body"]), payload)

    def test_ttl_is_sent_when_not_given(self):
        device = Device(self.service.origin + "/created/d2")
        self.assertEqual(self.send(device.subscription).returncode, 0)
        [request] = self.service.recorded("/created/")
        headers = {k.lower(): v for k, v in request["headers"].items()}
        self.assertIn("ttl", headers)
        self.assertNotIn("urgency", headers)

    def test_each_answer_of_the_push_service_has_its_result(self):
        cases = [
            ("NotFound", "/notfound/x", [], "gone", 404),
            ("Gone", "/gone/x", [], "gone", 410),
            ("TooLarge", "/toolarge/x", [], "tooLarge", 413),
            ("RateLimited", "/ratelimited/x", [], "rateLimited", 429),
            ("ServerError", "/error/x", [], "failed", 500),
            ("Forbidden", "/forbidden/x", [], "refused", 403),
            ("Redirect", "/redirect/x", [], "refused", 307),
            ("Stalled", "/stall/x", ["--timeout", "1"], "failed", None),
        ]
        for name, path, extra, result, status in cases:
            with self.subTest(name):
                device = Device(self.service.origin + path)
                run = self.send(device.subscription, b'{"jam":1}\n', *extra)
                self.assertEqual(run.returncode, 1, run.stderr)
                line = self.result_line(run)
                self.assertEqual((line["result"], line["status"]), (result, status), line)
                # One request, never retried and never redirected.
                self.assertEqual(len(self.service.recorded(path)), 1)
        self.assertEqual(self.service.recorded("/created/redirected"), [])
        self.assertEqual(self.result_line(self.send(Device(self.service.origin + "/stall/y")
                                                    .subscription, b"{}\n", "--timeout",
                                                    "1"))["detail"], "timeout")

    def test_refused_before_any_request(self):
        port = self.service.server_address[1]
        device = Device(self.service.origin + "/created/r")
        off_curve = json.loads(json.dumps(device.subscription))
        point = bytearray(b64url_decode(off_curve["keys"]["p256dh"]))
        point[-1] ^= 1
        off_curve["keys"]["p256dh"] = b64url(bytes(point))
        short_auth = json.loads(json.dumps(device.subscription))
        short_auth["keys"]["auth"] = b64url(os.urandom(15))
        cases = [
            ("HttpEndpoint", device.subscription, b"{}\n", False, "refused", "insecureEndpoint"),
            ("LoopbackHttps", dict(device.subscription, endpoint=f"https://127.0.0.1:{port}/c"),
             b"{}\n", False, "refused", "privateAddress"),
            ("LocalhostHttps", dict(device.subscription, endpoint=f"https://localhost:{port}/c"),
             b"{}\n", False, "refused", "privateAddress"),
            ("PointOffTheCurve", off_curve, b"{}\n", True, "refused", "p256dhNotOnCurve"),
            ("ShortAuth", short_auth, b"{}\n", True, "refused", "authNotSixteenBytes"),
            ("Payload3994Bytes", device.subscription, b"x" * 3994 + b"\n", True, "tooLarge",
             "payloadTooLarge"),
        ]
        for name, subscription, payload, insecure, result, detail in cases:
            with self.subTest(name):
                run = self.send(subscription, payload, insecure=insecure)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(self.result_line(run),
                                 {"result": result, "status": None, "detail": detail})
        self.assertEqual(self.service.recorded(), [])
        largest = self.send(device.subscription, b"x" * 3993 + b"\n")
        self.assertEqual(largest.returncode, 0, largest.stdout)
        self.assertEqual(device.open(self.service.recorded()[0]["body"]), b"x" * 3993)

    def test_usage_errors(self):
        device = Device(self.service.origin + "/created/u")
        subscription = self.subscription_file(device.subscription)
        base = ["send", "--vapid-key-file", self.key_file, "--subject", "mailto:a@example.org"]
        cases = [
            ("UnreadableKeyFile", ["send", "--subscription", subscription, "--vapid-key-file",
                                   self.path("absent.pem"), "--subject", "mailto:a@example.org"]),
            ("KeyFileNotAKey", ["send", "--subscription", subscription, "--vapid-key-file",
                                subscription, "--subject", "mailto:a@example.org"]),
            ("SubjectNotContact", ["send", "--subscription", subscription, "--vapid-key-file",
                                   self.key_file, "--subject", "ops@example.org"]),
            ("NoSubscription", base),
            ("UnreadableSubscription", base + ["--subscription", self.path("absent.json")]),
            ("LinesWithSubscription", base + ["--lines", "--subscription", subscription]),
            ("UnknownUrgency", base + ["--subscription", subscription, "--urgency", "asap"]),
            ("BadTopic", base + ["--subscription", subscription, "--topic", "a b"]),
            ("NegativeTtl", base + ["--subscription", subscription, "--ttl", "-1"]),
        ]
        os.chmod(subscription, 0o600)
        for name, args in cases:
            with self.subTest(name):
                run = self.tool(*args, "--allow-insecure-endpoint", input=b"{}\n")
                self.assertEqual(run.returncode, 2, (run.stdout, run.stderr))
                self.assertEqual(run.stdout, b"")
        self.assertEqual(self.service.recorded(), [])

    def test_seal_and_send_compose_with_a_pipe(self):
        key_file = self.path("k1.key")
        with open(key_file, "w", encoding="ascii") as file:
            file.write(base64.b64encode(os.urandom(32)).decode() + "\n")
        os.chmod(key_file, 0o600)
        device = Device(self.service.origin + "/created/piped")
        seal = subprocess.Popen([NORVO_PUSH, "seal", "--key-id", "k1", "--key-file", key_file],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        send = subprocess.Popen([NORVO_PUSH, "send", "--subscription",
                                 self.subscription_file(device.subscription), "--vapid-key-file",
                                 self.key_file, "--subject", "https://example.org/contact",
                                 "--allow-insecure-endpoint"], stdin=seal.stdout,
                                stdout=subprocess.PIPE)
        seal.stdout.close()
        message = {"title": "Hi", "body": "There", "origin": "https://chat.example.com",
                   "at": int(time.time())}
        seal.stdin.write(json.dumps(message).encode())
        seal.stdin.close()
        out, _ = send.communicate(timeout=60)
        self.assertEqual((seal.wait(), send.returncode), (0, 0))
        self.assertEqual(json.loads(out)["result"], "sent")
        payload = json.loads(device.open(self.service.recorded()[0]["body"]))
        self.assertIn("jam", payload)

    # ---- one push per line ----

    def test_lines_answer_in_order_with_retries_and_kept_connections(self):
        devices = [Device(self.service.origin + f"/created/{i}") for i in range(40)]
        lines = [json.dumps({"subscription": d.subscription, "payload": {"jam": i}})
                 for i, d in enumerate(devices)]
        gone = Device(self.service.origin + "/gone/g")
        once = Device(self.service.origin + "/ratelimited-once/o")
        always = Device(self.service.origin + "/ratelimited/a")
        failing = Device(self.service.origin + "/error/e")
        bad = dict(gone.subscription, keys={"p256dh": "AAAA", "auth": gone.subscription["keys"]
                                            ["auth"]})
        extra = [
            (json.dumps({"subscription": gone.subscription, "payload": {"jam": "g"}}),
             "gone", 410),
            ("not json", "refused", None),
            (json.dumps({"subscription": bad, "payload": {"jam": "b"}}), "refused", None),
            (json.dumps({"subscription": once.subscription, "payload": {"jam": "o"}}),
             "sent", 201),
            (json.dumps({"subscription": always.subscription, "payload": {"jam": "a"}}),
             "rateLimited", 429),
            (json.dumps({"subscription": failing.subscription, "payload": {"jam": "e"}}),
             "failed", 500),
        ]
        all_lines = lines[:20] + [text for text, _, _ in extra] + lines[20:]
        run = self.tool("send", "--lines", "--concurrency", "4", "--max-retry-wait", "0.2",
                        "--vapid-key-file", self.key_file, "--subject", "mailto:ops@example.org",
                        "--allow-insecure-endpoint",
                        input=("\n".join(all_lines) + "\n").encode())
        self.assertEqual(run.returncode, 1, run.stderr)
        answers = [json.loads(line) for line in run.stdout.decode().splitlines()]
        self.assertEqual([a["line"] for a in answers], list(range(1, len(all_lines) + 1)))
        for index, (_, result, status) in enumerate(extra):
            answer = answers[20 + index]
            self.assertEqual((answer["result"], answer["status"]), (result, status), answer)
        for answer in answers[:20] + answers[26:]:
            self.assertEqual(answer["result"], "sent", answer)
        # Retried while the push service asked, a bounded number of times.
        self.assertEqual(len(self.service.recorded("/ratelimited-once/")), 2)
        self.assertEqual(len(self.service.recorded("/ratelimited/")), 4)
        self.assertEqual(len(self.service.recorded("/error/")), 4)
        # Every body opens on its own device.
        for i, device in enumerate(devices):
            [request] = [r for r in self.service.recorded() if r["path"] == f"/created/{i}"]
            self.assertEqual(json.loads(device.open(request["body"])), {"jam": i})
        # Kept connections: far fewer than one per request.
        ports = {r["port"] for r in self.service.recorded("/created/")}
        self.assertLessEqual(len(ports), 8)

    def test_lines_all_sent_exits_zero_and_answers_before_input_ends(self):
        device = Device(self.service.origin + "/created/live")
        line = json.dumps({"subscription": device.subscription, "payload": {"jam": 1}})
        process = subprocess.Popen([NORVO_PUSH, "send", "--lines", "--vapid-key-file",
                                    self.key_file, "--subject", "mailto:ops@example.org",
                                    "--allow-insecure-endpoint"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
        for number in (1, 2):
            process.stdin.write((line + "\n").encode())
            process.stdin.flush()
            answer = json.loads(process.stdout.readline())  # input still open
            self.assertEqual((answer["line"], answer["result"]), (number, "sent"))
        process.stdin.close()
        self.assertEqual(process.stdout.read(), b"")
        process.stdout.close()
        self.assertEqual(process.wait(timeout=60), 0)


def main():
    global NORVO_PUSH, SAMPLE
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    NORVO_PUSH, SAMPLE = sys.argv[1], sys.argv[2]
    program = unittest.main(argv=[sys.argv[0], *sys.argv[3:]], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
