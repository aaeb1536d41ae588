#!/usr/bin/python3
"""A stand-in for the desktop's notification server on the session bus.

Usage: fake_notifications.py DIR

Owns org.freedesktop.Notifications. Every Notify call is appended to DIR/calls.jsonl as one JSON object
(pid of the caller, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout) before
it is answered. While the file DIR/refuse, or DIR/refuse-<pid> for one caller, exists, Notify fails with
an error instead (and is still recorded, with "refused": true). Test processes run side by side, so each
reads only its own calls and switches only its own refusal.
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from dbus_values import plain

BUS_NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Refused(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


class Server(dbus.service.Object):
    def __init__(self, bus, folder):
        super().__init__(bus, PATH)
        self.folder = folder
        self.next_id = 1

    def record(self, call):
        with open(os.path.join(self.folder, "calls.jsonl"), "a", encoding="utf-8") as log:
            log.write(json.dumps(call) + "\n")
            log.flush()
            os.fsync(log.fileno())

    def caller_pid(self, sender):
        try:
            return int(self.connection.call_blocking(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", "s", (sender,)))
        except dbus.DBusException:
            return -1

    @dbus.service.method(BUS_NAME, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout,
               sender=None):
        pid = self.caller_pid(sender)
        refuse = (os.path.exists(os.path.join(self.folder, "refuse"))
                  or os.path.exists(os.path.join(self.folder, "refuse-%d" % pid)))
        self.record({
            "pid": pid,
            "app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
            "summary": str(summary), "body": str(body), "actions": plain(actions), "hints": plain(hints),
            "expire_timeout": int(expire_timeout), "refused": refuse,
        })
        if refuse:
            raise Refused("notices are switched off")
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method(BUS_NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["fake-notifications", "wexo-tests", "1.0", "1.2"]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fake_notifications.py DIR")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, folder)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del server, name


if __name__ == "__main__":
    main()
