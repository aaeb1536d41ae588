#!/usr/bin/python3
"""A stand-in for the desktop's file previewer and file manager on the session bus.

Usage: fake_previewer.py DIR

Owns org.gnome.NautilusPreviewer (ShowFile(s uri, i window, b close_if_shown), Close()) and
org.freedesktop.FileManager1 (ShowItems, ShowFolders, ShowItemProperties (as uris, s startup_id)). Every call
is appended to DIR/calls-<caller pid>.jsonl as {"service", "method", "args", "answered"} before it is
answered, so test processes running side by side each read their own. Each service can be switched off for
one caller: while DIR/off-<service>-<pid> exists (service "previewer" or "file-manager"), its calls fail
with org.freedesktop.DBus.Error.ServiceUnknown as if nobody owned the name; while DIR/slow-<service>-<pid>
exists, they are answered only after 10 seconds. Nothing is ever shown or opened.
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from dbus_values import plain

PREVIEWER = "org.gnome.NautilusPreviewer"
PREVIEWER_PATH = "/org/gnome/NautilusPreviewer"
FILE_MANAGER = "org.freedesktop.FileManager1"
FILE_MANAGER_PATH = "/org/freedesktop/FileManager1"
SLOW_SECONDS = 10


class Absent(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.ServiceUnknown"


class Recorder:
    def __init__(self, bus, folder):
        self.bus = bus
        self.folder = folder

    def caller_pid(self, sender):
        try:
            daemon = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
            return int(daemon.GetConnectionUnixProcessID(sender, dbus_interface="org.freedesktop.DBus"))
        except dbus.DBusException:
            return -1

    def switched(self, kind, service, pid):
        return os.path.exists(os.path.join(self.folder, "%s-%s-%d" % (kind, service, pid)))

    def call(self, service, method, args, sender, reply, error):
        """Records one call, then answers it now, later, or with ServiceUnknown."""
        pid = self.caller_pid(sender)
        off = self.switched("off", service, pid)
        slow = self.switched("slow", service, pid)
        with open(os.path.join(self.folder, "calls-%d.jsonl" % pid), "a", encoding="utf-8") as log:
            log.write(json.dumps({"service": service, "method": method, "args": [plain(a) for a in args],
                                  "answered": not off and not slow}) + "\n")
        if off:
            error(Absent("The name %s was not provided by any .service files" % service))
        elif slow:
            GLib.timeout_add_seconds(SLOW_SECONDS, lambda: reply() and False)
        else:
            reply()


class Previewer(dbus.service.Object):
    def __init__(self, bus, recorder):
        super().__init__(bus, PREVIEWER_PATH)
        self.recorder = recorder

    @dbus.service.method(PREVIEWER, in_signature="sib", out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def ShowFile(self, uri, window, close_if_shown, sender=None, reply=None, error=None):
        self.recorder.call("previewer", "ShowFile", [uri, window, close_if_shown], sender, reply, error)

    @dbus.service.method(PREVIEWER, in_signature="", out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def Close(self, sender=None, reply=None, error=None):
        self.recorder.call("previewer", "Close", [], sender, reply, error)


class FileManager(dbus.service.Object):
    def __init__(self, bus, recorder):
        super().__init__(bus, FILE_MANAGER_PATH)
        self.recorder = recorder

    def show(self, method, uris, startup_id, sender, reply, error):
        self.recorder.call("file-manager", method, [uris, startup_id], sender, reply, error)

    @dbus.service.method(FILE_MANAGER, in_signature="ass", out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def ShowItems(self, uris, startup_id, sender=None, reply=None, error=None):
        self.show("ShowItems", uris, startup_id, sender, reply, error)

    @dbus.service.method(FILE_MANAGER, in_signature="ass", out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def ShowFolders(self, uris, startup_id, sender=None, reply=None, error=None):
        self.show("ShowFolders", uris, startup_id, sender, reply, error)

    @dbus.service.method(FILE_MANAGER, in_signature="ass", out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def ShowItemProperties(self, uris, startup_id, sender=None, reply=None, error=None):
        self.show("ShowItemProperties", uris, startup_id, sender, reply, error)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fake_previewer.py DIR")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    recorder = Recorder(bus, folder)
    objects = [Previewer(bus, recorder), FileManager(bus, recorder)]
    names = [dbus.service.BusName(PREVIEWER, bus, do_not_queue=True),
             dbus.service.BusName(FILE_MANAGER, bus, do_not_queue=True)]
    GLib.MainLoop().run()
    del objects, names


if __name__ == "__main__":
    main()
