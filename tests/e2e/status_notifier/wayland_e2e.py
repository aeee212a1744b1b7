#!/usr/bin/env python3
"""A Wayland session without X11 (Weston's headless compositor, no DISPLAY): the program
starts anyway, says once on stderr that window placement is unavailable, shows its tray
item through the StatusNotifier watcher (there is no XEmbed on Wayland), answers a
click on it and quits from its menu with status 0."""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sni_peers import ItemClient, TestWatcher, check, start_session_bus, wait_for  # noqa: E402
from harness import Desktop  # noqa: E402


class WaylandSession(Desktop):
    def start(self):
        self.env.pop("DISPLAY", None)
        self.bus_address = start_session_bus(self)
        self.spawn(["weston", "--backend=headless-backend.so", "--socket=quillet-wayland", "--idle-time=0"])
        socket = os.path.join(self.env["XDG_RUNTIME_DIR"], "quillet-wayland")
        wait_for(lambda: os.path.exists(socket), "the compositor's socket", timeout=30)
        self.env.update({"WAYLAND_DISPLAY": "quillet-wayland", "XDG_SESSION_TYPE": "wayland"})
        self.start_web_host()
        return self


def main():
    parser = argparse.ArgumentParser()
    for name in ("binary", "devserver", "tls-dir", "demo", "artifacts"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    with WaylandSession(args, name="wayland").start() as desktop:
        watcher = TestWatcher(desktop.bus_address)
        app = desktop.launch()
        service = wait_for(watcher.registered, "the item to register on the Wayland session", timeout=60)[0][1]
        client = ItemClient(desktop.bus_address, service)
        client.item("Activate", 700, 10)
        wait_for(lambda: desktop.web_log.matching(r"^GET /app\?compact=1&t=\d+$"), "the page to load")
        time.sleep(1.0)
        check(app.poll() is None, "the program must keep running on Wayland")
        client.menu_event(4)  # Quit
        status = app.wait(timeout=30)
        check(status == 0, "Quit must end with status 0, got %r" % status)
        lines = [line for line in desktop.app_output().splitlines() if "placement is unavailable" in line]
        check(len(lines) == 1, "one line on stderr about placement, got %r" % lines)
    print("ok: wayland")


if __name__ == "__main__":
    main()
