#!/usr/bin/python3
"""A stand-in for the desktop portal's file chooser on the session bus.

Usage: fake_portal.py DIR

Owns org.freedesktop.portal.Desktop with org.freedesktop.portal.FileChooser (version 3). OpenFile and
SaveFile answer through the Response signal of their request object, as the real portal does:
- DIR/answer-<caller pid> (else DIR/answer) holds the absolute path to answer with; when it is missing,
  empty or "cancel", the person cancelled (response 1).
Every chooser call is appended to DIR/calls-<caller pid>.jsonl (method, parent_window, title and the
options) before it is answered, so test processes running side by side do not see each other's calls.
It also answers GLib's network questions (always connected).
"""
import json
import os
import sys
import urllib.parse

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from dbus_values import plain

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
CHOOSER = "org.freedesktop.portal.FileChooser"
REQUEST = "org.freedesktop.portal.Request"
NETWORK = "org.freedesktop.portal.NetworkMonitor"
PROPERTIES = "org.freedesktop.DBus.Properties"
VERSIONS = {CHOOSER: 3, NETWORK: 3}


class Portal(dbus.service.Object):
    def __init__(self, bus, folder):
        super().__init__(bus, PATH)
        self.bus = bus
        self.folder = folder
        self.serial = 0

    def caller_pid(self, sender):
        daemon = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        return int(daemon.GetConnectionUnixProcessID(sender, dbus_interface="org.freedesktop.DBus"))

    def answer(self, pid):
        for name in ("answer-%d" % pid, "answer"):
            try:
                with open(os.path.join(self.folder, name), encoding="utf-8") as f:
                    text = f.read().strip()
            except OSError:
                continue
            return None if text in ("", "cancel") else text
        return None

    def request(self, method, sender, parent_window, title, options):
        pid = self.caller_pid(sender)
        with open(os.path.join(self.folder, "calls-%d.jsonl" % pid), "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": method, "parent_window": str(parent_window), "title": str(title),
                                  "options": plain(options)}) + "\n")
        self.serial += 1
        token = str(options.get("handle_token", "fake%d" % self.serial))
        caller = sender[1:].replace(".", "_")
        handle = "/org/freedesktop/portal/desktop/request/%s/%s" % (caller, token)
        path = self.answer(pid)

        def respond():
            signal = dbus.lowlevel.SignalMessage(handle, REQUEST, "Response")
            # Sent to the caller alone, as the real portal does: GTK listens without a match rule.
            signal.set_destination(sender)
            if path is None:
                results = dbus.Dictionary({"uris": dbus.Array([], signature="s")}, signature="sv")
                signal.append(dbus.UInt32(1), results, signature="ua{sv}")
            else:
                uri = "file://" + urllib.parse.quote(path)
                results = dbus.Dictionary({"uris": dbus.Array([uri], signature="s")}, signature="sv")
                signal.append(dbus.UInt32(0), results, signature="ua{sv}")
            self.bus.send_message(signal)
            return False

        GLib.timeout_add(50, respond)
        return dbus.ObjectPath(handle)

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent_window, title, options, sender=None):
        return self.request("OpenFile", sender, parent_window, title, options)

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def SaveFile(self, parent_window, title, options, sender=None):
        return self.request("SaveFile", sender, parent_window, title, options)

    # GLib asks the portal about the network once portals are in use: always fully connected.
    @dbus.service.method(NETWORK, in_signature="", out_signature="b")
    def GetAvailable(self):
        return True

    @dbus.service.method(NETWORK, in_signature="", out_signature="b")
    def GetMetered(self):
        return False

    @dbus.service.method(NETWORK, in_signature="", out_signature="u")
    def GetConnectivity(self):
        return dbus.UInt32(4)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface in VERSIONS and name == "version":
            return dbus.UInt32(VERSIONS[interface])
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface in VERSIONS:
            return dbus.Dictionary({"version": dbus.UInt32(VERSIONS[interface])}, signature="sv")
        return dbus.Dictionary({}, signature="sv")


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, folder)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    loop.run()
    del name, portal


if __name__ == "__main__":
    main()
