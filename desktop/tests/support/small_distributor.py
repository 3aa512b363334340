"""A small push distributor for the connector's tests, from the published D-Bus interface:
org.unifiedpush.Distributor2 (a{sv} in and out) or the older Distributor1 (positional), at
/org/unifiedpush/Distributor under the bus name given.

It is driven through its standard input, one JSON command a line, and reports on its standard
output, one JSON event a line:
  in:  {"call": "message", "token": T, "body": BASE64, "id": ID}
       {"call": "endpoint", "token": T, "endpoint": URL}
       {"call": "unregistered", "token": T}
  out: {"event": "ready"}
       {"event": "register", "service": S, "token": T, "description": D, "version": N}
       {"event": "unregister", "token": T, "version": N}
       {"event": "answered", "call": C, "reply": {...}} or {"event": "failed", "call": C, "error": E}
Register answers at once; with --refuse REASON it refuses, otherwise it then hands the
connector an endpoint of its own: --endpoint-base followed by a number counting registrations.
Calls to the connector never wait: their answers are reported when they come.
"""

import argparse
import base64
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PATH = "/org/unifiedpush/Distributor"
CONNECTOR_PATH = "/org/unifiedpush/Connector"


def report(**event):
    print(json.dumps(event), flush=True)


class Distributor:
    def __init__(self, bus, options):
        self.bus = bus
        self.options = options
        self.services = {}  # token -> (service name, caller's unique name)
        self.last = None  # the last service registered: where a token it never gave goes
        self.count = 0

    def registered(self, service, token, sender, version):
        self.services[token] = (service, sender)
        self.last = service
        if self.options.refuse:
            return False
        self.count += 1
        endpoint = f"{self.options.endpoint_base}{self.count}"
        # After the answer has gone: the connector hears of its endpoint next.
        GLib.idle_add(lambda: self.call("endpoint", token, endpoint=endpoint) and False)
        return True

    def connector(self, token):
        # By the application's bus name, as the bus may have to start it for the call.
        service = self.services[token][0] if token in self.services else self.last
        return self.bus.get_object(service, CONNECTOR_PATH, introspect=False)

    def call(self, kind, token, endpoint=None, body=b"", message_id=""):
        version = self.options.version
        interface = f"org.unifiedpush.Connector{version}"
        target = dbus.Interface(self.connector(token), interface)

        def answered(*reply):
            report(event="answered", call=kind,
                   reply={str(k): str(v) for k, v in (reply[0].items() if reply else [])})

        def failed(error):
            report(event="failed", call=kind, error=error.get_dbus_name())

        handlers = dict(reply_handler=answered, error_handler=failed)
        if kind == "endpoint":
            args = ((dbus.Dictionary({"token": token, "endpoint": endpoint}, signature="sv"),)
                    if version == 2 else (token, endpoint))
            target.NewEndpoint(*args, **handlers)
        elif kind == "unregistered":
            args = ((dbus.Dictionary({"token": token}, signature="sv"),)
                    if version == 2 else (token,))
            target.Unregistered(*args, **handlers)
        else:
            payload = dbus.ByteArray(body)
            if version == 2:
                args = (dbus.Dictionary({"token": token, "message": payload, "id": message_id},
                                        signature="sv"),)
            else:
                args = (token, payload, message_id)
            target.Message(*args, **handlers)


class Version2(dbus.service.Object):
    def __init__(self, bus, distributor):
        super().__init__(bus, PATH)
        self.distributor = distributor

    @dbus.service.method("org.unifiedpush.Distributor2", in_signature="a{sv}",
                         out_signature="a{sv}", sender_keyword="sender")
    def Register(self, args, sender=None):
        service, token = str(args["service"]), str(args["token"])
        report(event="register", service=service, token=token,
               description=str(args.get("description", "")), version=2)
        if self.distributor.registered(service, token, sender, 2):
            return dbus.Dictionary({"success": "REGISTRATION_SUCCEEDED"}, signature="sv")
        return dbus.Dictionary({"success": "REGISTRATION_FAILED",
                                "reason": self.distributor.options.refuse}, signature="sv")

    @dbus.service.method("org.unifiedpush.Distributor2", in_signature="a{sv}", out_signature="")
    def Unregister(self, args):
        report(event="unregister", token=str(args["token"]), version=2)


class Version1(dbus.service.Object):
    def __init__(self, bus, distributor):
        super().__init__(bus, PATH)
        self.distributor = distributor

    @dbus.service.method("org.unifiedpush.Distributor1", in_signature="sss",
                         out_signature="ss", sender_keyword="sender")
    def Register(self, service, token, description, sender=None):
        report(event="register", service=str(service), token=str(token),
               description=str(description), version=1)
        if self.distributor.registered(str(service), str(token), sender, 1):
            return "NEW_ENDPOINT", ""
        return "REGISTRATION_FAILED", self.distributor.options.refuse

    @dbus.service.method("org.unifiedpush.Distributor1", in_signature="s", out_signature="")
    def Unregister(self, token):
        report(event="unregister", token=str(token), version=1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--version", type=int, choices=(1, 2), default=2)
    parser.add_argument("--refuse", default="")
    parser.add_argument("--endpoint-base", default="https://push.example.net/up/")
    # Registrations made before it started: TOKEN=SERVICE, so that it can call a connector
    # that is not running (and that the bus starts for the call).
    parser.add_argument("--known", action="append", default=[])
    options = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    distributor = Distributor(bus, options)
    for known in options.known:
        token, service = known.split("=", 1)
        distributor.services[token] = (service, None)
    exported = (Version2 if options.version == 2 else Version1)(bus, distributor)
    name = dbus.service.BusName(options.name, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        order = json.loads(line)
        distributor.call(order["call"], order["token"], endpoint=order.get("endpoint"),
                         body=base64.b64decode(order.get("body", "")),
                         message_id=order.get("id", ""))
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    report(event="ready")
    loop.run()
    del exported, name


if __name__ == "__main__":
    main()
