#!/usr/bin/env python3
"""The program with a real StatusNotifier host: Xfce's panel (its status tray owns
org.kde.StatusNotifierWatcher) on Xvfb and a private session bus. The item shows up in
the watcher, a click on its icon in the panel shows the window under it, and the
panel's menu for the item carries the program's menu (first item opens the window at
the top right, the last one quits with status 0)."""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sni_peers import WATCHER, WATCHER_PATH, GdkPixbuf, GLib, Gio, check, connect, start_session_bus, wait_for  # noqa: E402
from harness import Desktop  # noqa: E402

SCREEN_WIDTH = 1440
PANEL_HEIGHT = 40  # the default top panel is shorter; the icon is searched above this line


class XfceDesktop(Desktop):
    def start(self):
        self._start_display()
        self.bus_address = start_session_bus(self)
        self.panel = self.spawn(["xfce4-panel", "--disable-wm-check"])
        self.start_web_host()
        return self


def watcher_property(bus, name):
    try:
        reply = bus.call_sync(WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", (WATCHER, name)), None, Gio.DBusCallFlags.NONE, 2000, None)
        return reply.unpack()[0]
    except GLib.Error:
        return None


def screenshot_pixels(desktop, label):
    path = desktop.screenshot(label)
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    return pixbuf, pixbuf.get_pixels()


def bluish_in_panel(pixbuf, pixels):
    """The icon's blue square: pixels of the top panel that are strongly blue."""
    stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    found = set()
    for y in range(PANEL_HEIGHT):
        for x in range(200, pixbuf.get_width()):
            i = y * stride + x * channels
            r, b = pixels[i], pixels[i + 2]
            if b > 170 and r < 140 and b - r > 80:
                found.add((x, y))
    return found


def main():
    parser = argparse.ArgumentParser()
    for name in ("binary", "devserver", "tls-dir", "demo", "artifacts"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    with XfceDesktop(args, name="xfce-panel").start() as desktop:
        run(desktop)
    print("ok: xfce_panel")


def run(desktop):
    bus = connect(desktop.bus_address)
    wait_for(lambda: watcher_property(bus, "IsStatusNotifierHostRegistered"),
             "the panel's status tray to own the watcher with a host registered", timeout=60)
    time.sleep(1.0)  # let the panel finish drawing
    before_pixbuf, before = screenshot_pixels(desktop, "before")
    baseline = bluish_in_panel(before_pixbuf, before)

    # Line-buffered: the menu calls must show up as they happen.
    monitor = subprocess.Popen(["stdbuf", "-oL", "dbus-monitor", "--address", desktop.bus_address,
                                "type='method_call',interface='com.canonical.dbusmenu'"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    desktop.children.append(monitor)
    from harness import Output
    menu_calls = Output(monitor.stdout)

    app = desktop.launch()
    items = wait_for(lambda: [i for i in (watcher_property(bus, "RegisteredStatusNotifierItems") or [])
                              if "StatusNotifierItem-%d-" % app.pid in i],
                     "the item in the watcher's RegisteredStatusNotifierItems", timeout=60)
    print("registered:", items)
    window = wait_for(desktop.main_window, "the main window to exist")

    def icon_pixels():
        pixbuf, pixels = screenshot_pixels(desktop, "panel")
        fresh = bluish_in_panel(pixbuf, pixels) - baseline
        return fresh if len(fresh) > 30 else None

    fresh = wait_for(icon_pixels, "the item's icon in the panel", timeout=30, interval=0.5)
    xs = sorted(x for x, _ in fresh)
    ys = sorted(y for _, y in fresh)
    click_x, click_y = xs[len(xs) // 2], ys[len(ys) // 2]
    print("icon at x %d..%d, y %d..%d; clicking (%d, %d)" % (xs[0], xs[-1], ys[0], ys[-1], click_x, click_y))

    # A left click shows the window under the icon.
    desktop.click_at(click_x, click_y)
    g = wait_for(lambda: (lambda g: g if g["mapped"] else None)(desktop.geometry(window)), "the window to be shown")
    expected_x = max(6, min(SCREEN_WIDTH - g["width"] - 6, click_x))
    wait_for(lambda: (lambda g: g["x"] == expected_x and g["y"] == 28)(desktop.geometry(window)),
             "the window under the icon at (%d, 28), found %r" % (expected_x, desktop.geometry(window)))
    time.sleep(1.0)
    print("screenshot:", desktop.screenshot("shown"))
    desktop.click_at(click_x, click_y)
    wait_for(lambda: not desktop.geometry(window)["mapped"], "a second click to hide the window")

    # The panel's menu for the item: built from the item's D-Bus menu.
    desktop.x("xdotool", "click", "3")  # the pointer is still on the icon
    wait_for(lambda: menu_calls.matching(r"member=(GetLayout|AboutToShow)"), "the panel to read the item's menu")
    time.sleep(1.0)
    print("screenshot:", desktop.screenshot("menu"))
    desktop.keys("Down", "Return")  # the first item: Open Quillet
    wait_for(lambda: (lambda g: g["mapped"] and g["x"] == SCREEN_WIDTH - g["width"] - 10 and g["y"] == 30)(
        desktop.geometry(window)), "Open Quillet to show the window at the top right")

    desktop.x("xdotool", "click", "3")  # the pointer is still on the icon
    time.sleep(1.0)
    desktop.keys("Up", "Return")  # the last item: Quit
    try:
        status = app.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise AssertionError("the program did not end after Quit")
    check(status == 0, "Quit must end with status 0, got %r" % status)
    check(re.search("GetLayout", "\n".join(menu_calls.lines)), "the panel must have read the menu's layout")


if __name__ == "__main__":
    main()
