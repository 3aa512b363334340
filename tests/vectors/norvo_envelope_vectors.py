#!/usr/bin/env python3
"""Checks norvo_envelope_test.json outside the C++ library, with Python's cryptography and json.

    norvo_envelope_vectors.py --check norvo_envelope_test.json

Three checks, each written from the format's rules and nothing of the C++ code:

1. Every vector is opened by the reference opener below (envelope under "jam", candidates
   under the key identifier in the listed order, AES-256-GCM with the key identifier's UTF-8
   bytes as additional data and the 16-byte tag at the end of "c", the message JSON, the
   freshness test, the canonical origin) and must give the vector's result, error and message.
2. Every valid vector is sealed again here: the message is written as compact JSON (keys
   "title", "body", "conversation", "kind", "origin", "at" in that order, absent ones left out,
   UTF-8 unescaped), sealed under the key of the device that opens it with the nonce of its
   tcId, and the payload built around it must equal the vector's payload.
3. One vector per open error is built here from its derivation alone (below, `RECIPES`), and
   must equal the vector in the file: its devices and its payload.

Derivation of the fixed inputs: key n is the 32 bytes 32n, 32n+1, ..., 32n+31 (key 3 is cut
to its first 16 bytes: a 128-bit key); the nonce of vector t is the bytes 0, 1, ..., 7
followed by t as a 32-bit big-endian number; messages are sent at 1700000000.

Exit status: 0 all agree, 1 some disagree (each is listed), 77 the cryptography module is
missing (the check is skipped).
"""

import base64
import binascii
import json
import re
import sys
import urllib.parse

try:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    print("skipped: Python's cryptography module is missing (Debian: python3-cryptography)",
          file=sys.stderr)
    sys.exit(77)

TAG_LENGTH = 16
STALE_AFTER = 604800.0
SENT_AT = 1700000000
ORIGIN = "https://chat.example.com"
NEUTRAL_APS = {"alert": {"title": "Norvo", "body": "New activity"}, "mutable-content": 1}


def key(n, length=32):
    return bytes((32 * n + i) % 256 for i in range(length))


def nonce_for(tc_id):
    return bytes(range(8)) + tc_id.to_bytes(4, "big")


def b64(data):
    return base64.b64encode(data).decode("ascii")


# ---- Reading ----

def strict_b64decode(text):
    """Standard alphabet, padded, nothing skipped, unused bits zero: one text per byte string."""
    if not isinstance(text, str):
        return None
    try:
        data = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    return data if b64(data) == text else None


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def parse_envelope(payload):
    jam = payload.get("jam") if isinstance(payload, dict) else None
    if not isinstance(jam, dict):
        return None
    version, key_id = jam.get("v"), jam.get("k")
    if not is_int(version) or not isinstance(key_id, str) or key_id == "":
        return None
    nonce, sealed = strict_b64decode(jam.get("n")), strict_b64decode(jam.get("c"))
    if nonce is None or sealed is None:
        return None
    return {"version": version, "keyID": key_id, "nonce": nonce, "ciphertext": sealed}


def read_message(plaintext):
    try:
        value = json.loads(plaintext.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(value, dict):
        return None
    message = {}
    for name in ("title", "body"):
        if not isinstance(value.get(name), str):
            return None
        message[name] = value[name]
    for name in ("conversation", "kind"):
        if value.get(name) is not None:
            if not isinstance(value[name], str):
                return None
            message[name] = value[name]
    if not isinstance(value.get("origin"), str):
        return None
    message["origin"] = value["origin"]
    if value.get("at") is not None:
        if not is_int(value["at"]) or not -2**63 <= value["at"] < 2**63:
            return None
        message["at"] = value["at"]
    return message


URI_START = re.compile(r"^([A-Za-z][A-Za-z0-9+.\-]*):(//([^/?#]*))?")


def canonical_origin(origin):
    """scheme://host:port, lower-cased, the port explicit; None when not a server address."""
    if any(ord(c) > 126 or ord(c) <= 32 for c in origin):
        return None  # not a URI reference: raw non-ASCII, spaces and controls
    match = URI_START.match(origin)
    if not match or match.group(2) is None:
        return None
    scheme, authority = match.group(1).lower(), match.group(3)
    host_port = authority.rpartition("@")[2]
    port_text = None
    if host_port.startswith("["):
        end = host_port.find("]")
        if end < 0:
            return None
        host, rest = host_port[:end + 1], host_port[end + 1:]
        if rest:
            if not rest.startswith(":"):
                return None
            port_text = rest[1:]
    elif ":" in host_port:
        host, _, port_text = host_port.rpartition(":")
    else:
        host = host_port
    try:
        host = urllib.parse.unquote_to_bytes(host).decode("utf-8").lower()
    except UnicodeDecodeError:
        return None
    if host == "":
        return None
    if port_text is not None:
        if not re.fullmatch(r"[0-9]{1,5}", port_text) or int(port_text) > 65535:
            return None
        port = int(port_text)
    else:
        port = {"https": 443, "http": 80}.get(scheme, -1)
    return f"{scheme}://{host}:{port}"


def same_origin(a, b):
    first, second = canonical_origin(a), canonical_origin(b)
    return first is not None and second is not None and first == second


# ---- Opening ----

def open_with(envelope, key_bytes, now):
    if envelope["version"] != 1:
        return None, "unsupportedVersion"
    sealed = envelope["ciphertext"]
    if len(sealed) < TAG_LENGTH:
        return None, "malformed"
    if len(key_bytes) != 32:
        return None, "malformed"
    try:
        plaintext = AESGCM(key_bytes).decrypt(envelope["nonce"], sealed,
                                              envelope["keyID"].encode("utf-8"))
    except (InvalidTag, ValueError):
        return None, "authenticationFailed"
    message = read_message(plaintext)
    if message is None:
        return None, "malformed"
    if "at" in message and now - float(message["at"]) > STALE_AFTER:
        return None, "stale"
    return message, None


def open_payload(payload, devices, now):
    """(message, error, device that opened it)."""
    envelope = parse_envelope(payload)
    if envelope is None:
        return None, "notSealed", None
    candidates = [d for d in devices if d["keyID"] == envelope["keyID"]]
    if not candidates:
        return None, "noKey", None
    error = None
    for device in candidates:
        message, error = open_with(envelope, base64.b64decode(device["key"]), now)
        if message is None:
            continue
        if same_origin(message["origin"], device["origin"]):
            return message, None, device
        error = "originMismatch"
    return None, error, None


# ---- Sealing ----

def message_json(message):
    ordered = {name: message[name] for name in
               ("title", "body", "conversation", "kind", "origin", "at") if name in message}
    return json.dumps(ordered, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def payload_around(version, key_id, nonce, sealed):
    return {"aps": NEUTRAL_APS, "jam": {"v": version, "k": key_id, "n": b64(nonce), "c": b64(sealed)}}


def seal(plaintext, key_bytes, key_id, nonce):
    return AESGCM(key_bytes).encrypt(nonce, plaintext, key_id.encode("utf-8"))


def device(device_id, key_number, origin=ORIGIN, key_id="k1"):
    return {"id": device_id, "keyID": key_id, "key": b64(key(key_number)), "origin": origin,
            "token": f"token-{key_number}"}


SAMPLE = {"title": "Dana in #launch", "body": "Ship it?", "conversation": "c-42",
          "kind": "message", "origin": ORIGIN, "at": SENT_AT}


def sealed_sample(tc_id, key_number=0, key_id="k1", message=SAMPLE):
    nonce = nonce_for(tc_id)
    return nonce, seal(message_json(message), key(key_number), key_id, nonce)


def recipe_no_jam(tc_id):
    return [device("mac-a", 0)], {"aps": NEUTRAL_APS}


def recipe_no_device(tc_id):
    nonce, sealed = sealed_sample(tc_id)
    return [], payload_around(1, "k1", nonce, sealed)


def recipe_version_zero(tc_id):
    nonce, sealed = sealed_sample(tc_id)
    return [device("mac-a", 0)], payload_around(0, "k1", nonce, sealed)


def recipe_short_ciphertext(tc_id):
    nonce, sealed = sealed_sample(tc_id)
    return [device("mac-a", 0)], payload_around(1, "k1", b"", sealed[:15])


def recipe_other_key(tc_id):
    nonce, sealed = sealed_sample(tc_id, key_number=1)
    return [device("mac-a", 0)], payload_around(1, "k1", nonce, sealed)


def recipe_key_id_changed(tc_id):
    nonce, sealed = sealed_sample(tc_id)
    return [device("mac-a", 0, key_id="k2")], payload_around(1, "k2", nonce, sealed)


def recipe_no_origin(tc_id):
    nonce = nonce_for(tc_id)
    plaintext = b'{"title":"Dana","body":"Ship it?","at":1700000000}'
    return [device("mac-a", 0)], payload_around(1, "k1", nonce, seal(plaintext, key(0), "k1", nonce))


def recipe_other_origin(tc_id):
    nonce, sealed = sealed_sample(tc_id, message=dict(SAMPLE, origin="https://other.example.com"))
    return [device("mac-a", 0)], payload_around(1, "k1", nonce, sealed)


def recipe_stale(tc_id):
    nonce, sealed = sealed_sample(tc_id)
    return [device("mac-a", 0)], payload_around(1, "k1", nonce, sealed)


# comment -> (error, now, builder): at least one vector per open error, built from scratch.
RECIPES = {
    "no jam": ("notSealed", SENT_AT + 60, recipe_no_jam),
    "no device holds the key identifier": ("noKey", SENT_AT + 60, recipe_no_device),
    "version 0": ("unsupportedVersion", SENT_AT + 60, recipe_version_zero),
    "15-byte ciphertext, before the nonce": ("malformed", SENT_AT + 60, recipe_short_ciphertext),
    "plaintext without origin": ("malformed", SENT_AT + 60, recipe_no_origin),
    "sealed under another key": ("authenticationFailed", SENT_AT + 60, recipe_other_key),
    "k changed after sealing: the key identifier is authenticated":
        ("authenticationFailed", SENT_AT + 60, recipe_key_id_changed),
    "the message names another origin": ("originMismatch", SENT_AT + 60, recipe_other_origin),
    "one second past seven days is stale": ("stale", SENT_AT + 604801, recipe_stale),
}


def check(path):
    with open(path, "rb") as file:
        suite = json.loads(file.read().decode("utf-8"))
    problems = []
    tests = [t for group in suite["testGroups"] for t in group["tests"]]
    if suite["numberOfTests"] != len(tests):
        problems.append(f"numberOfTests is {suite['numberOfTests']}, the file holds {len(tests)}")
    resealed, built = 0, set()
    for test in tests:
        where = f"tcId {test['tcId']} ({test['comment']})"
        message, error, opener = open_payload(test["payload"], test["devices"], test["now"])
        expected_error = None if test["result"] == "valid" else test["error"]
        if error != expected_error or message != test["message"]:
            problems.append(f"{where}: opened here to error {error}, message {message}; "
                            f"the file says error {expected_error}, message {test['message']}")
            continue
        if test["result"] == "valid":
            nonce = nonce_for(test["tcId"])
            key_id = test["payload"]["jam"]["k"]
            sealed = seal(message_json(test["message"]), base64.b64decode(opener["key"]),
                          key_id, nonce)
            if payload_around(1, key_id, nonce, sealed) != test["payload"]:
                problems.append(f"{where}: sealed here to another payload than the file's")
            resealed += 1
        if test["comment"] in RECIPES:
            recipe_error, now, build = RECIPES[test["comment"]]
            devices, payload = build(test["tcId"])
            if (recipe_error, now, devices, payload) != (test["error"], test["now"],
                                                         test["devices"], test["payload"]):
                problems.append(f"{where}: built here from its derivation, it differs from the file")
            built.add(recipe_error)
    missing = sorted(set(e for e, _, _ in RECIPES.values()) - built)
    if missing:
        problems.append(f"no vector in the file for the recipes of: {', '.join(missing)}")
    for problem in problems:
        print(problem)
    print(f"{len(tests)} vectors opened, {resealed} valid ones sealed again, "
          f"{len(RECIPES)} built from their derivation: "
          f"{'all agree' if not problems else f'{len(problems)} disagreements'}")
    return 0 if not problems else 1


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "--check":
        print(__doc__.strip(), file=sys.stderr)
        return 2
    return check(sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
