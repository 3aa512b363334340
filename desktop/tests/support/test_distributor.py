#!/usr/bin/python3
"""A push distributor for the tests, written from the published D-Bus interface: it owns
org.unifiedpush.Distributor.<name> on the session bus (DBUS_SESSION_BUS_ADDRESS), serves
/org/unifiedpush/Distributor with Distributor2 (a{sv} arguments), Distributor1 (positional) or
both, and runs the push service its endpoints point to: HTTP on 127.0.0.1, where each POST to
an endpoint is handed to the connector registered for it, through the interface version the
connector registered with.

    test_distributor.py [--name NAME] [--interfaces 2|1|both] [--port PORT] [--state FILE]
                        [--refuse REASON] [--endpoint-twice]

The push service checks nothing about a body (size, encoding): the connector is what the
tests put under test, so whatever is posted reaches it as it came.

Standard output: one JSON object per line for each thing that happened, so that a test can
wait for it: ready, registered, refused, newEndpoint, unregistered, posted (with "at", the
CLOCK_MONOTONIC second the POST came in), delivered (with "at", the second the Message call
was made), deliveryFailed, unknownEndpoint.
Standard input (optional): one JSON command per line:
  {"do": "refuse", "reason": "VAPID_REQUIRED"}    refuse registrations from now on (null: stop)
  {"do": "newEndpoint", "token": T}                 give T a fresh endpoint and say so
  {"do": "unregister", "token": T}                  unregister T on the distributor's side
  {"do": "hold", "token": T}                        keep the next POST for T instead of handing
                                                    it on: the "held" event carries its body
  {"do": "message", "token": T, "service": S, "version": 2, "body": BASE64}
                                                    call S's Message as if a push came for T
--state keeps the registrations in a file, so that a distributor that is stopped and started
again (with the same --port) still knows its endpoints, as a real one does.
"""

import argparse
import base64
import http.server
import json
import os
import secrets
import signal
import sys
import threading
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PREFIX = "org.unifiedpush.Distributor."
DISTRIBUTOR_PATH = "/org/unifiedpush/Distributor"
CONNECTOR_PATH = "/org/unifiedpush/Connector"
DISTRIBUTOR = {2: "org.unifiedpush.Distributor2", 1: "org.unifiedpush.Distributor1"}
CONNECTOR = {2: "org.unifiedpush.Connector2", 1: "org.unifiedpush.Connector1"}
REASONS = ("INTERNAL_ERROR", "NETWORK", "ACTION_REQUIRED", "VAPID_REQUIRED", "UNAUTHORIZED")
MAX_TOKEN = 100  # bytes, as the interface allows

_output = threading.Lock()


def emit(event, **fields):
    with _output:
        sys.stdout.write(json.dumps({"event": event, **fields}) + "\n")
        sys.stdout.flush()


class Registrations:
    """token -> {service, version, endpoint id}; endpoint id -> token. Shared with the HTTP
    thread, hence the lock; kept in --state when given."""

    def __init__(self, state_file):
        self.lock = threading.Lock()
        self.state_file = state_file
        self.by_token = {}
        if state_file and os.path.exists(state_file):
            with open(state_file) as f:
                self.by_token = json.load(f)

    def _save(self):
        if self.state_file:
            with open(self.state_file + ".new", "w") as f:
                json.dump(self.by_token, f)
            os.replace(self.state_file + ".new", self.state_file)

    def register(self, token, service, version):
        """The registration's endpoint id; the same one when the token is known already."""
        with self.lock:
            known = self.by_token.get(token)
            endpoint = known["endpoint"] if known else secrets.token_urlsafe(20)
            self.by_token[token] = {"service": service, "version": version, "endpoint": endpoint}
            self._save()
            return endpoint

    def renew(self, token):
        with self.lock:
            if token not in self.by_token:
                return None
            self.by_token[token]["endpoint"] = secrets.token_urlsafe(20)
            self._save()
            return dict(self.by_token[token])

    def forget(self, token):
        with self.lock:
            known = self.by_token.pop(token, None)
            self._save()
            return known

    def get(self, token):
        with self.lock:
            known = self.by_token.get(token)
            return dict(known) if known else None

    def for_endpoint(self, endpoint):
        with self.lock:
            for token, known in self.by_token.items():
                if known["endpoint"] == endpoint:
                    return token, dict(known)
            return None, None


class Distributor:
    """What both interface versions share: registering, unregistering and calling connectors."""

    def __init__(self, bus, registrations, base_url, refuse, endpoint_twice):
        self.bus = bus
        self.registrations = registrations
        self.base_url = base_url
        self.refuse = refuse
        self.endpoint_twice = endpoint_twice
        self.holding = set()  # tokens whose next POST is kept; shared with the HTTP thread
        self.holding_lock = threading.Lock()

    def held(self, token):
        """Whether the POST for `token` that just came is to be kept rather than handed on."""
        with self.holding_lock:
            if token in self.holding:
                self.holding.discard(token)
                return True
            return False

    def endpoint_url(self, endpoint):
        return f"{self.base_url}/{endpoint}"

    def connector(self, service, version):
        # Calling a name that has no owner starts it when the bus can (activation).
        proxy = self.bus.get_object(service, CONNECTOR_PATH, introspect=False)
        return dbus.Interface(proxy, CONNECTOR[version])

    def call(self, service, version, member, *args):
        """Calls a connector's method without waiting for it: the distributor never does."""
        def failed(error):
            emit("deliveryFailed", member=member, service=service, error=error.get_dbus_name())
        method = getattr(self.connector(service, version), member)
        if version == 1:
            # Connector1's methods have no reply.
            method(*args, ignore_reply=True)
        else:
            method(*args, reply_handler=lambda *_: None, error_handler=failed)

    def register(self, version, service, token, description, vapid):
        """(succeeded, reason). NewEndpoint goes out after the reply, as the connector expects
        the answer to its call first."""
        if not service or not token or len(token.encode()) > MAX_TOKEN:
            emit("ignored", version=version, why="badRegister")
            return False, "INTERNAL_ERROR"
        if self.refuse:
            emit("refused", version=version, token=token, service=service, reason=self.refuse)
            return False, self.refuse
        endpoint = self.registrations.register(token, service, version)
        emit("registered", version=version, token=token, service=service,
             endpoint=self.endpoint_url(endpoint), description=description,
             vapid=vapid is not None)
        for _ in range(2 if self.endpoint_twice else 1):
            GLib.idle_add(self.new_endpoint, token)
        return True, ""

    def new_endpoint(self, token):
        known = self.registrations.get(token)
        if known:
            url = self.endpoint_url(known["endpoint"])
            if known["version"] == 2:
                self.call(known["service"], 2, "NewEndpoint",
                          dbus.Dictionary({"token": token, "endpoint": url}, signature="sv"))
            else:
                self.call(known["service"], 1, "NewEndpoint", token, url)
            emit("newEndpoint", token=token, endpoint=url)
        return False

    def unregister(self, token, by):
        known = self.registrations.forget(token)
        emit("unregistered", token=token, by=by, known=known is not None)
        if not known:
            return
        if known["version"] == 2:
            self.call(known["service"], 2, "Unregistered",
                      dbus.Dictionary({"token": token}, signature="sv"))
        else:
            # The older interface confirms a connector's own request with an empty token.
            self.call(known["service"], 1, "Unregistered", token if by == "distributor" else "")

    def message(self, token, service, version, body):
        at = time.monotonic()  # before the call: after it, this process may wait its turn
        if version == 2:
            # The raw body as bytes: an encrypted body is no text.
            self.call(service, 2, "Message", dbus.Dictionary(
                {"token": token, "message": dbus.ByteArray(body), "id": ""}, signature="sv"))
        else:
            self.call(service, 1, "Message", token, dbus.ByteArray(body), "")
        emit("delivered", token=token, bytes=len(body), version=version, at=at)
        return False


def text_of(args, key):
    value = args.get(key)
    return str(value) if isinstance(value, dbus.String) else None


class Distributor2(dbus.service.Object):
    @dbus.service.method("org.unifiedpush.Distributor2", in_signature="a{sv}",
                         out_signature="a{sv}")
    def Register(self, args):
        succeeded, reason = self.distributor.register(
            2, text_of(args, "service"), text_of(args, "token"), text_of(args, "description"),
            text_of(args, "vapid"))
        if succeeded:
            return dbus.Dictionary({"success": "REGISTRATION_SUCCEEDED"}, signature="sv")
        return dbus.Dictionary({"success": "REGISTRATION_FAILED", "reason": reason},
                               signature="sv")

    @dbus.service.method("org.unifiedpush.Distributor2", in_signature="a{sv}",
                         out_signature="a{sv}")
    def Unregister(self, args):
        token = text_of(args, "token")
        if token:
            GLib.idle_add(self.distributor.unregister, token, "connector")
        return dbus.Dictionary({}, signature="sv")


class Distributor1(dbus.service.Object):
    @dbus.service.method("org.unifiedpush.Distributor1", in_signature="sss", out_signature="ss")
    def Register(self, service, token, description):
        succeeded, reason = self.distributor.register(1, str(service), str(token),
                                                      str(description), None)
        return ("NEW_ENDPOINT", "") if succeeded else ("REGISTRATION_FAILED", reason)

    @dbus.service.method("org.unifiedpush.Distributor1", in_signature="s", out_signature="")
    def Unregister(self, token):
        if token:
            GLib.idle_add(self.distributor.unregister, str(token), "connector")


class Both(Distributor2, Distributor1):
    pass


SERVED = {"2": Distributor2, "1": Distributor1, "both": Both}


def push_service(distributor, port):
    """The push service on 127.0.0.1: POST /<endpoint id> hands the body to the connector."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # kept connections, as push senders use

        def do_POST(self):
            at = time.monotonic()
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            token, known = distributor.registrations.for_endpoint(self.path.lstrip("/"))
            if not known:
                emit("unknownEndpoint", bytes=len(body))
                self.answer(404)
                return
            emit("posted", token=token, bytes=len(body), at=at,
                 encoding=self.headers.get("Content-Encoding"))
            if distributor.held(token):
                emit("held", token=token, body=base64.b64encode(body).decode())
            else:
                GLib.idle_add(distributor.message, token, known["service"], known["version"], body)
            self.answer(201, {"Location": f"{distributor.base_url}/message/{secrets.token_hex(8)}"})

        def answer(self, status, headers=None):
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass  # every request is an event line already

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def command(distributor, line):
    try:
        order = json.loads(line)
        what = order["do"]
        if what == "refuse":
            distributor.refuse = order.get("reason")
            emit("refusing", reason=distributor.refuse)
        elif what == "newEndpoint":
            if distributor.registrations.renew(order["token"]):
                distributor.new_endpoint(order["token"])
        elif what == "unregister":
            distributor.unregister(order["token"], "distributor")
        elif what == "hold":
            with distributor.holding_lock:
                distributor.holding.add(order["token"])
            emit("holding", token=order["token"])
        elif what == "message":
            distributor.message(order["token"], order["service"], int(order["version"]),
                                base64.b64decode(order["body"]))
        else:
            emit("badCommand", what=what)
    except (ValueError, KeyError, TypeError) as error:
        emit("badCommand", error=type(error).__name__)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--name", default=PREFIX + "test",
                        help="the bus name, beginning with " + PREFIX)
    parser.add_argument("--interfaces", choices=SERVED, default="both")
    parser.add_argument("--port", type=int, default=0, help="the push service's (0: any free)")
    parser.add_argument("--state", help="a file that keeps the registrations across restarts")
    parser.add_argument("--refuse", choices=REASONS, help="refuse every registration so")
    parser.add_argument("--endpoint-twice", action="store_true",
                        help="call NewEndpoint twice for each registration")
    options = parser.parse_args()
    if not options.name.startswith(PREFIX):
        parser.error("--name must begin with " + PREFIX)

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    registrations = Registrations(options.state)
    distributor = Distributor(bus, registrations, None, options.refuse, options.endpoint_twice)
    server = push_service(distributor, options.port)
    port = server.server_address[1]
    distributor.base_url = f"http://127.0.0.1:{port}"

    served = SERVED[options.interfaces](bus, DISTRIBUTOR_PATH)
    served.distributor = distributor
    # The name last: a connector that sees it may call at once.
    name = dbus.service.BusName(options.name, bus, do_not_queue=True)

    loop = GLib.MainLoop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signum, loop.quit)

    def read_command(channel, condition):
        line = channel.readline()
        if not line:
            return False  # input ended: keep serving
        command(distributor, line)
        return True
    stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      read_command)

    emit("ready", name=options.name, port=port, interfaces=options.interfaces,
         pid=os.getpid())
    loop.run()
    server.shutdown()
    del name


if __name__ == "__main__":
    main()
