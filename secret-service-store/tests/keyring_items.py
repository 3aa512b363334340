#!/usr/bin/python3
"""Another program of the user's on the keyring: reads, writes and locks items over D-Bus with
no libsecret, so the tests see what the store left in the service, as the service keeps it.

  keyring_items.py list ACCESS_GROUP [ACCOUNT]   one JSON line per item of the store's schema
                                                 and that group: path, label, attributes,
                                                 content type and secret (text)
  keyring_items.py plant ACCESS_GROUP ACCOUNT TEXT  an item with the store's attributes and TEXT
                                                 as its secret (replacing one that has them)
  keyring_items.py plant-second ACCESS_GROUP ACCOUNT TEXT  the same, beside one that has them
                                                 (as two writers at once might leave)
  keyring_items.py lock                          locks the default collection (needs no prompt)
  keyring_items.py stop-service                  ends the daemon serving the secrets and waits
                                                 until its name has left the bus
"""

import json
import os
import signal
import sys
import time

import dbus

SECRETS = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
SCHEMA = "com.norvolabs.norvo.PushDevice"
KEYCHAIN_SERVICE = "com.norvolabs.norvo.push"


def connect():
    bus = dbus.SessionBus()
    service = dbus.Interface(bus.get_object(SECRETS, SERVICE_PATH), "org.freedesktop.Secret.Service")
    # The plain algorithm: this is a test on a private bus, so the secrets travel in the clear.
    _, session = service.OpenSession("plain", dbus.String("", variant_level=1))
    return bus, service, session


def attributes(group, account=None):
    found = {"xdg:schema": SCHEMA, "service": KEYCHAIN_SERVICE, "access-group": group}
    if account is not None:
        found["account"] = account
    return found


def list_items(group, account=None):
    bus, service, session = connect()
    unlocked, locked = service.SearchItems(attributes(group, account))
    for path in sorted(unlocked):
        item = bus.get_object(SECRETS, path)
        properties = dbus.Interface(item, "org.freedesktop.DBus.Properties")
        secret = dbus.Interface(item, "org.freedesktop.Secret.Item").GetSecret(session)
        print(json.dumps({
            "path": str(path),
            "label": str(properties.Get("org.freedesktop.Secret.Item", "Label")),
            "attributes": {str(k): str(v) for k, v in
                           properties.Get("org.freedesktop.Secret.Item", "Attributes").items()},
            "contentType": str(secret[3]),
            "secret": bytes(secret[2]).decode("utf-8", "replace"),
        }, sort_keys=True))
    for path in sorted(locked):
        print(json.dumps({"path": str(path), "locked": True}))


def plant(group, account, text, replace=True):
    bus, service, session = connect()
    path = service.ReadAlias("default")
    collection = dbus.Interface(bus.get_object(SECRETS, path), "org.freedesktop.Secret.Collection")
    properties = {
        "org.freedesktop.Secret.Item.Label": dbus.String("planted by another program"),
        "org.freedesktop.Secret.Item.Attributes": dbus.Dictionary(attributes(group, account),
                                                                  signature="ss"),
    }
    secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(text.encode()),
                          "text/plain"), signature="oayays")
    item, prompt = collection.CreateItem(properties, secret, replace)
    if item == "/":
        sys.exit("keyring_items: the collection asked for a prompt")


def lock():
    bus, service, _ = connect()
    locked, prompt = service.Lock([service.ReadAlias("default")])
    if prompt != "/":
        sys.exit("keyring_items: locking asked for a prompt")


def stop_service():
    bus = dbus.SessionBus()
    daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                            "org.freedesktop.DBus")
    os.kill(int(daemon.GetConnectionUnixProcessID(SECRETS)), signal.SIGTERM)
    deadline = time.monotonic() + 30
    while daemon.NameHasOwner(SECRETS):
        if time.monotonic() > deadline:
            sys.exit("keyring_items: the daemon did not leave the bus")
        time.sleep(0.05)


def main(argv):
    if argv[:1] == ["list"] and len(argv) in (2, 3):
        list_items(*argv[1:])
    elif argv[:1] == ["plant"] and len(argv) == 4:
        plant(*argv[1:])
    elif argv[:1] == ["plant-second"] and len(argv) == 4:
        plant(*argv[1:], replace=False)
    elif argv == ["lock"]:
        lock()
    elif argv == ["stop-service"]:
        stop_service()
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
