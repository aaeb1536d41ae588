#!/usr/bin/python3
"""A listener for the launcher badge signals on the session bus, as a dock or panel would be.

Usage: fake_launcher.py DIR

Records every com.canonical.Unity.LauncherEntry Update signal to DIR/signals.jsonl as one JSON object:
{"pid" of the sender, "path", "uri", "properties"}. Once it listens it owns io.wexo.test.LauncherListener,
so a start-up script can wait for that name.
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from dbus_values import plain

INTERFACE = "com.canonical.Unity.LauncherEntry"
READY_NAME = "io.wexo.test.LauncherListener"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fake_launcher.py DIR")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    pids = {}

    def sender_pid(sender):
        if sender not in pids:
            try:
                pids[sender] = int(daemon.GetConnectionUnixProcessID(sender,
                                                                      dbus_interface="org.freedesktop.DBus"))
            except dbus.DBusException as e:
                sys.stderr.write("pid of %r: %s\n" % (sender, e))
                return -1
        return pids[sender]

    def on_update(uri, properties, sender=None, path=None):
        with open(os.path.join(folder, "signals.jsonl"), "a", encoding="utf-8") as log:
            log.write(json.dumps({"pid": sender_pid(sender), "path": str(path), "uri": str(uri),
                                  "properties": plain(properties)}) + "\n")
            log.flush()

    bus.add_signal_receiver(on_update, signal_name="Update", dbus_interface=INTERFACE,
                            sender_keyword="sender", path_keyword="path")
    name = dbus.service.BusName(READY_NAME, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
