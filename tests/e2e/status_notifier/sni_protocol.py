#!/usr/bin/env python3
"""The program's StatusNotifierItem against a test watcher and host on a private
session bus (the built program on Xvfb): registration, every property, the icon bytes
against the PNG, the title and image commands with their signals, Activate placing the
window as a click on the status icon would, the D-Bus menu and each of its actions,
and registration when a watcher appears after start and again when it restarts."""

import argparse
import json
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sni_peers import (GdkPixbuf, GLib, ItemClient, TestWatcher, argb_of_png, check,  # noqa: E402
                       menu_labels, start_session_bus, wait_for)
from harness import Desktop  # noqa: E402

SCREEN_WIDTH = 1440
MENU = [(1, "Open Quillet"), (2, "\u21bb Reload"), (3, "Check for Updates\u2026"), (4, "Quit")]

# The page runs the commands the test writes into step.json, one by one, and reports
# each as done by requesting /ack/<n>; its update hook requests /hook.
PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>sni</title></head><body>
<script>
window.__quilletCheckUpdates = () => fetch('/hook/' + Date.now());
let done = 0;
setInterval(async () => {
  try {
    const step = await (await fetch('/step.json?' + Date.now(), {cache: 'no-store'})).json();
    if (step.n <= done) return;
    done = step.n;
    await window.__SHELL__.core.invoke(step.cmd, step.args);
    fetch('/ack/' + step.n);
  } catch (e) {}
}, 150);
</script></body></html>"""


class Session(Desktop):
    """Xvfb, a private session bus and the web host; no XEmbed tray."""

    def start(self):
        self._start_display()
        self.bus_address = start_session_bus(self)
        self.start_web_host()
        return self


def run_step(desktop, root, n, cmd, args):
    with open(os.path.join(root, "step.tmp"), "w") as f:
        json.dump({"n": n, "cmd": cmd, "args": args}, f)
    os.replace(os.path.join(root, "step.tmp"), os.path.join(root, "step.json"))
    wait_for(lambda: desktop.web_log.matching(r"^GET /ack/%d$" % n), "the page to run %s" % cmd)


def window_at(desktop, window, x, y):
    def there():
        g = desktop.geometry(window)
        return g if g["mapped"] and g["x"] == x and g["y"] == y else None
    try:
        return wait_for(there, "the window at (%d, %d)" % (x, y), timeout=15)
    except AssertionError:
        raise AssertionError("window expected at (%d, %d), found %r" % (x, y, desktop.geometry(window)))


def hidden(desktop, window):
    wait_for(lambda: not desktop.geometry(window)["mapped"], "the window to be hidden")


def pixmaps(client):
    return client.properties()["IconPixmap"]


def main():
    parser = argparse.ArgumentParser()
    for name in ("binary", "devserver", "tls-dir", "demo", "artifacts", "tray-png"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="quillet-sni-")
    try:
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write(PAGE)
        with open(os.path.join(root, "step.json"), "w") as f:
            json.dump({"n": 0}, f)
        with Session(args, pages=root, name="sni-protocol").start() as desktop:
            check_item(desktop, root, args)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok: sni_protocol")


def check_item(desktop, root, args):
    # Started before any watcher: the program is on the status icon, and registers its
    # item once a watcher with a host appears.
    app = desktop.launch()
    wait_for(desktop.main_window, "the main window to exist")
    watcher = TestWatcher(desktop.bus_address)

    # ---- registration -------------------------------------------------------------
    registered = wait_for(watcher.registered, "the item to register with the watcher")
    sender, service = registered[0]
    check(re.fullmatch(r"org\.kde\.StatusNotifierItem-%d-\d+" % app.pid, service),
          "item name must be org.kde.StatusNotifierItem-<pid>-<n>, got " + service)
    client = ItemClient(desktop.bus_address, service)
    owner = client.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "GetNameOwner", GLib.Variant("(s)", (service,)), None, 0, 5000, None).unpack()[0]
    check(owner == sender, "the registered name must belong to the registering connection")

    # ---- properties and the icon bytes ----------------------------------------------
    props = client.properties()
    expected = {"Category": "ApplicationStatus", "Title": "Quillet", "Status": "Active", "ItemIsMenu": False,
                "Menu": "/MenuBar", "IconName": ""}
    for key, value in expected.items():
        check(props.get(key) == value, "%s must be %r, got %r" % (key, value, props.get(key)))
    check(props.get("Id"), "Id must name the program")
    check(props["ToolTip"][2] == "Quillet" and props["ToolTip"][3] == "",
          "ToolTip must carry the tooltip text, got %r" % (props["ToolTip"],))
    width, height, argb = argb_of_png(args.tray_png)
    check(len(props["IconPixmap"]) == 1, "one picture at the image's own size")
    pw, ph, data = props["IconPixmap"][0]
    check((pw, ph) == (width, height), "IconPixmap size %dx%d, the image is %dx%d" % (pw, ph, width, height))
    check(bytes(data) == argb, "IconPixmap must be the image's RGBA as ARGB32 in network byte order")

    # ---- the D-Bus menu -------------------------------------------------------------
    menu_props = client.properties("/MenuBar", "com.canonical.dbusmenu")
    check(menu_props.get("Version") == 3, "dbusmenu version 3, got %r" % menu_props.get("Version"))
    check(menu_labels(client.layout()) == MENU, "menu layout %r" % (menu_labels(client.layout()),))
    check(client.call("/MenuBar", "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (0,))) == (False,),
          "AboutToShow answers no update needed")
    groups = client.call("/MenuBar", "com.canonical.dbusmenu", "GetGroupProperties",
                         GLib.Variant("(aias)", ([1, 4], ["label", "enabled"])))[0]
    check(groups == [(1, {"label": "Open Quillet", "enabled": True}), (4, {"label": "Quit", "enabled": True})],
          "group properties %r" % (groups,))

    # ---- Activate places the window as a click on the status icon does -----------------
    window = wait_for(desktop.main_window, "the main window to exist")
    check(not desktop.geometry(window)["mapped"], "the window must start hidden")
    width = desktop.geometry(window)["width"]
    cases = [((700, 12), (700, 28)),  # under the click
             ((1300, 5), (SCREEN_WIDTH - width - 6, 28)),  # kept 6 points inside the right edge
             ((3, 2), (6, 28)),  # and the left edge
             ((0, 0), (SCREEN_WIDTH - width - 10, 30))]  # no position from the host: top right
    for (x, y), (wx, wy) in cases:
        client.item("Activate", x, y)
        window_at(desktop, window, wx, wy)
        client.item("Activate", x, y)  # the second click hides it again
        hidden(desktop, window)
    client.item("SecondaryActivate", 700, 12)
    time.sleep(0.5)
    check(not desktop.geometry(window)["mapped"], "a middle click must not show the window")
    # A host that asks the item for its menu: the item pops it up where the host says.
    # The pop-up takes a moment to map and grab the keyboard on a loaded machine: keys
    # sent before that go nowhere, so ask again until the choice lands.
    for attempt in range(4):
        client.item("ContextMenu", 700, 12)
        time.sleep(0.8 * (attempt + 1))
        desktop.keys("Down", "Return")  # the first item: Open Quillet
        try:
            wait_for(lambda: desktop.geometry(window)["mapped"], "the menu's choice", timeout=3)
            break
        except AssertionError:
            desktop.keys("Escape")
    window_at(desktop, window, SCREEN_WIDTH - width - 10, 30)
    client.item("Activate", 700, 12)
    hidden(desktop, window)

    # ---- title and image from the page ------------------------------------------------
    run_step(desktop, root, 1, "set_tray_title", {"title": "42"})
    for signal in ("NewTitle", "NewIcon", "NewToolTip"):
        wait_for(lambda: watcher.signals_named(signal), signal + " after set_tray_title")
    props = client.properties()
    check(props["Title"] == "42", "Title after set_tray_title, got %r" % props["Title"])
    check(props["ToolTip"][3] == "42", "the tooltip must carry the title, got %r" % (props["ToolTip"],))
    titled = props["IconPixmap"]
    check(titled and all(w == h for w, h, _ in titled), "a titled picture is square, got %r" %
          ([(w, h) for w, h, _ in titled],))
    check(all(bytes(d) != argb for _, _, d in titled), "the title must be drawn into the picture")

    # ---- the watcher restarts: the item registers again, keeping title and image -------
    watcher.stop()
    watcher = TestWatcher(desktop.bus_address)
    again = wait_for(watcher.registered, "the item to register with the restarted watcher", timeout=20)
    client = ItemClient(desktop.bus_address, again[0][1])
    props = client.properties()
    check(props["Title"] == "42", "the title must survive the restart, got %r" % props["Title"])
    check(props["IconPixmap"] == titled, "the picture must survive the restart")
    print("re-registered as", again[0][1])

    # A new image: own size again, and the title is removed.
    small = os.path.join(root, "small.png")
    pixbuf = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, True, 8, 16, 12)
    pixbuf.fill(0x3366CC80)
    pixbuf.savev(small, "png", [], [])
    with open(small, "rb") as f:
        png = list(f.read())
    before = len(watcher.signals_named("NewIcon"))
    run_step(desktop, root, 2, "set_tray_image", {"bytes": png})
    wait_for(lambda: len(watcher.signals_named("NewIcon")) > before, "NewIcon after set_tray_image")
    props = client.properties()
    sw, sh, sargb = argb_of_png(small)
    check([(w, h, bytes(d)) for w, h, d in props["IconPixmap"]] == [(sw, sh, sargb)],
          "the new image at its own size, as ARGB32")
    check(props["Title"] == "Quillet", "set_tray_image removes the title, got %r" % props["Title"])

    # ---- menu actions -------------------------------------------------------------------
    client.menu_event(1)  # open: top right
    window_at(desktop, window, SCREEN_WIDTH - width - 10, 30)
    homes = len(desktop.web_log.matching(r"^GET /app\?compact=1&t=\d+$"))
    client.menu_event(2)  # reload: home again
    wait_for(lambda: len(desktop.web_log.matching(r"^GET /app\?compact=1&t=\d+$")) > homes, "reload to go home")
    # Check for updates: the page's hook runs. The reloaded page defines the hook only
    # once it runs, which a loaded machine may not have reached yet: ask again until it has.
    def hook_ran():
        if desktop.web_log.matching(r"^GET /hook/\d+$"):
            return True
        client.menu_event(3)
        time.sleep(1)
        return bool(desktop.web_log.matching(r"^GET /hook/\d+$"))
    wait_for(hook_ran, "the update hook to run")
    print("screenshot:", desktop.screenshot("menu"))
    client.menu_event(4)  # quit
    try:
        status = app.wait(timeout=30)
    except Exception:
        raise AssertionError("the program did not end after Quit")
    check(status == 0, "Quit must end with status 0, got %r" % status)
    watcher.stop()


if __name__ == "__main__":
    main()
