#!/usr/bin/env python3
"""The baseline of the batch-sealing run: what a straightforward Python sender does with the
same format, in one process. One message JSON per input line, one payload per output line,
each with a fresh 96-bit nonce, "at" stamped when absent.

    seal_lines.py KEY_ID KEY_FILE < messages.jsonl > payloads.jsonl
"""

import base64
import json
import os
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main():
    key_id = sys.argv[1]
    with open(sys.argv[2], "rb") as key_file:
        aead = AESGCM(base64.b64decode(key_file.read().strip(), validate=True))
    aad = key_id.encode("utf-8")
    out = sys.stdout
    for line in sys.stdin:
        try:
            message = json.loads(line)
        except ValueError as error:
            out.write(json.dumps({"error": f"not JSON ({error})"}) + "\n")
            continue
        if "at" not in message:
            message["at"] = int(time.time())
        plaintext = json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        nonce = os.urandom(12)
        sealed = aead.encrypt(nonce, plaintext, aad)
        payload = {
            "aps": {"alert": {"title": "Norvo", "body": "New activity"}, "mutable-content": 1},
            "jam": {"v": 1, "k": key_id, "n": base64.b64encode(nonce).decode("ascii"),
                    "c": base64.b64encode(sealed).decode("ascii")},
        }
        out.write(json.dumps(payload, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
