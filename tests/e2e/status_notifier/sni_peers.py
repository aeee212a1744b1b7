"""Peers for the StatusNotifier tests: a private session bus (dbus-daemon), a test
watcher that also stands for a registered host, and a client for the item and its
D-Bus menu. Uses GIO through PyGObject (Debian's python3-gi)."""

import os
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from harness import check, start_session_bus, wait_for  # noqa: E402,F401

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def connect(address):
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


class TestWatcher:
    """org.kde.StatusNotifierWatcher with a host registered, on its own connection and
    thread. Records the items that register and the signals the items emit."""

    def __init__(self, address, host_registered=True):
        self.address = address
        self.host_registered = host_registered
        self.registrations = []  # (sender, service)
        self.signals = []  # (sender, member)
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        check(self._ready.wait(10), "the test watcher did not start")
        wait_for(lambda: self.owns_name, "the test watcher to own its name", timeout=10)

    def _run(self):
        self.context = GLib.MainContext()
        self.context.push_thread_default()
        self.loop = GLib.MainLoop(self.context)
        self.connection = connect(self.address)
        self.unique_name = self.connection.get_unique_name()
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.connection.register_object(WATCHER_PATH, node.interfaces[0], self._call, self._get, None)
        self.connection.signal_subscribe(None, ITEM_INTERFACE, None, "/StatusNotifierItem", None,
                                         Gio.DBusSignalFlags.NONE, self._item_signal)
        self.connection.signal_subscribe(None, MENU_INTERFACE, None, "/MenuBar", None, Gio.DBusSignalFlags.NONE,
                                         self._item_signal)
        self.owns_name = False
        self.connection.call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            GLib.Variant("(su)", (WATCHER, 4)), None, Gio.DBusCallFlags.NONE, -1, None, self._owned)
        self._ready.set()
        self.loop.run()
        self.connection.close_sync(None)
        self.context.pop_thread_default()

    def _owned(self, connection, result):
        reply = connection.call_finish(result)
        self.owns_name = reply.unpack()[0] == 1

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            with self._lock:
                self.registrations.append((sender, params.unpack()[0]))
            invocation.return_value(None)
        else:
            invocation.return_value(None)

    def _get(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            with self._lock:
                return GLib.Variant("as", [service for _, service in self.registrations])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.host_registered)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def _item_signal(self, connection, sender, path, interface, member, params):
        with self._lock:
            self.signals.append((sender, member))

    def signals_named(self, member):
        with self._lock:
            return [s for s in self.signals if s[1] == member]

    def registered(self):
        with self._lock:
            return list(self.registrations)

    def stop(self):
        """Ends this watcher as a panel that quits would: its connection closes."""
        self.loop.quit()
        self._thread.join(10)


class ItemClient:
    """Reads the item's properties and calls its methods and its menu's."""

    def __init__(self, address, service):
        self.connection = connect(address)
        self.service = service

    def call(self, path, interface, method, args, reply_type=None):
        return self.connection.call_sync(self.service, path, interface, method, args,
                                         GLib.VariantType(reply_type) if reply_type else None,
                                         Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def properties(self, path="/StatusNotifierItem", interface=ITEM_INTERFACE):
        return self.call(path, "org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", (interface,)))[0]

    def item(self, method, *args):
        return self.call("/StatusNotifierItem", ITEM_INTERFACE, method, GLib.Variant("(ii)", args))

    def layout(self):
        return self.call("/MenuBar", MENU_INTERFACE, "GetLayout", GLib.Variant("(iias)", (0, -1, [])))

    def menu_event(self, item_id, event="clicked"):
        return self.call("/MenuBar", MENU_INTERFACE, "Event",
                         GLib.Variant("(isvu)", (item_id, event, GLib.Variant("i", 0), 0)))


def argb_of_png(path):
    """The PNG's pixels as the IconPixmap carries them: ARGB32, network byte order."""
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    check(pixbuf.get_has_alpha() and pixbuf.get_n_channels() == 4, "expected an RGBA picture: " + path)
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    pixels = pixbuf.get_pixels()
    out = bytearray()
    for y in range(height):
        for x in range(width):
            r, g, b, a = pixels[y * stride + x * 4:y * stride + x * 4 + 4]
            out += bytes((a, r, g, b))
    return width, height, bytes(out)


def menu_labels(layout):
    """[(id, label)] of the root's children, in order."""
    _, (root_id, _, children) = layout
    return [(child[0], child[1].get("label")) for child in children]
