#!/usr/bin/env python3
"""Opens bodies the library encrypted for a subscription, with Python's cryptography and the
steps of RFC 8291 and RFC 8188 written out here, nothing of the C++ code.

    web_push_independent.py SAMPLE_PROGRAM

SAMPLE_PROGRAM, given "encrypt" and a subscription's JSON, reads a payload on standard input
and writes the body in URL-safe base64. This script makes a device key pair and auth secret
of its own, has payloads of several lengths encrypted for them, and opens each body. The
opener is first shown right on the worked example of RFC 8291, appendix A.

Exit status: 0 all opened and equal, 1 some did not (each is listed), 77 the cryptography
module is missing (the check is skipped).
"""

import base64
import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys

try:
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives import serialization
except ImportError:
    print("skipped: Python's cryptography module is missing (Debian: python3-cryptography)",
          file=sys.stderr)
    sys.exit(77)


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def hmac_sha256(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def public_point(private_key):
    return private_key.public_key().public_bytes(serialization.Encoding.X962,
                                                 serialization.PublicFormat.UncompressedPoint)


def open_body(body, ua_private, auth):
    """RFC 8291 section 3.3 and 3.4, RFC 8188 section 2: one record, delimiter 2."""
    salt = body[:16]
    rs, = struct.unpack(">I", body[16:20])
    idlen = body[20]
    if idlen != 65:
        raise ValueError("key id is not a 65-byte point")
    as_public = body[21:21 + idlen]
    record = body[21 + idlen:]
    if len(record) > rs:
        raise ValueError("more than one record")
    ua_public = public_point(ua_private)
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), as_public)
    ecdh_secret = ua_private.exchange(ec.ECDH(), peer)
    # PRK_key = HMAC-SHA-256(auth_secret, ecdh_secret)
    prk_key = hmac_sha256(auth, ecdh_secret)
    # key_info = "WebPush: info" || 0x00 || ua_public || as_public
    key_info = b"WebPush: info\x00" + ua_public + as_public
    # IKM = HMAC-SHA-256(PRK_key, key_info || 0x01)
    ikm = hmac_sha256(prk_key, key_info + b"\x01")
    # PRK = HMAC-SHA-256(salt, IKM)
    prk = hmac_sha256(salt, ikm)
    cek = hmac_sha256(prk, b"Content-Encoding: aes128gcm\x00\x01")[:16]
    nonce = hmac_sha256(prk, b"Content-Encoding: nonce\x00\x01")[:12]
    padded = AESGCM(cek).decrypt(nonce, record, None)
    stripped = padded.rstrip(b"\x00")
    if not stripped.endswith(b"\x02"):
        raise ValueError("the only record is not marked last")
    return stripped[:-1], rs


def check_rfc_example():
    ua_private = ec.derive_private_key(
        int.from_bytes(b64url_decode("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94"), "big"),
        ec.SECP256R1())
    body = b64url_decode(
        "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYW"
        "AmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSx"
        "sj_Qulcy4a-fN")
    plaintext, _ = open_body(body, ua_private, b64url_decode("BTBZMqHH6r4Tts7J_aSIgg"))
    return plaintext == b"When I grow up, I want to be a watermelon"


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = sys.argv[1]
    failures = []
    if not check_rfc_example():
        failures.append("the opener here does not open the example of RFC 8291")

    ua_private = ec.generate_private_key(ec.SECP256R1())
    auth = os.urandom(16)
    subscription = json.dumps({"endpoint": "https://push.example.net/p/1",
                               "keys": {"p256dh": b64url(public_point(ua_private)),
                                        "auth": b64url(auth)}})
    payloads = [b"", b"x", '{"jam":"ünïcödé"}'.encode(), os.urandom(300), b"y" * 3993]
    bodies = set()
    for payload in payloads:
        run = subprocess.run([program, "encrypt", subscription], input=payload, capture_output=True,
                             check=False)
        if run.returncode != 0:
            failures.append(f"{len(payload)} bytes: not encrypted ({run.stderr.decode().strip()})")
            continue
        body = b64url_decode(run.stdout.decode().strip())
        bodies.add(body[:16])
        try:
            plaintext, rs = open_body(body, ua_private, auth)
        except Exception as error:  # any failure to open is the finding
            failures.append(f"{len(payload)} bytes: not opened ({type(error).__name__}: {error})")
            continue
        if plaintext != payload:
            failures.append(f"{len(payload)} bytes: opened to other bytes")
        if rs != 4096 or len(body) > 4096:
            failures.append(f"{len(payload)} bytes: record size {rs}, body {len(body)} bytes")
    if len(bodies) != len(payloads) - sum(1 for f in failures if "not encrypted" in f):
        failures.append("two bodies share a salt")

    refused = subprocess.run([program, "encrypt", subscription], input=b"z" * 3994, capture_output=True,
                             check=False)
    if refused.returncode != 1 or refused.stdout:
        failures.append("a payload of 3994 bytes was not refused")

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
