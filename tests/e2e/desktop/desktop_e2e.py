#!/usr/bin/env python3
"""End-to-end checks of the built program on a private X desktop: the tray toggle and
its placement, home navigation after the page wandered off, close-to-hide, Quit, the
doubled margins at GDK_SCALE=2, and the unreachable page with its retry. One case per run (--case), each with its own
display, tray host and web host."""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, check, wait_for  # noqa: E402

SCREEN_WIDTH = 1440


def clamp(value, low, high):
    return max(low, min(high, value))


def start(args, name, scale=1, pages=None):
    desktop = Desktop(args, scale=scale, pages=pages, name=name).start()
    desktop.launch()
    return desktop


def ready(desktop):
    """Waits for the hidden window and the embedded tray icon; returns the window id."""
    window = wait_for(desktop.main_window, "the main window to exist")
    wait_for(desktop.tray_icon, "the tray icon to be embedded")
    check(not desktop.geometry(window)["mapped"], "the window must start hidden")
    return window


def shown(desktop, window):
    return wait_for(lambda: desktop.geometry(window) if desktop.geometry(window)["mapped"] else None,
                    "the window to be shown")


def hidden(desktop, window):
    wait_for(lambda: not desktop.geometry(window)["mapped"], "the window to be hidden")


def placed(desktop, window, x, y):
    """Waits until the window's corner is at (x, y); reports where it is otherwise."""
    try:
        return wait_for(lambda: (lambda g: g if (g["mapped"] and g["x"] == x and g["y"] == y) else None)(
            desktop.geometry(window)), "the window at (%d, %d)" % (x, y), timeout=15)
    except AssertionError:
        g = desktop.geometry(window)
        raise AssertionError("window expected at (%d, %d), found %r" % (x, y, g))


def under_tray_x(click_x, width, scale):
    margin = 6 * scale
    return max(margin, min(SCREEN_WIDTH - width - margin, click_x))


# ---- cases --------------------------------------------------------------------------

def case_tray_toggle(args):
    with start(args, "tray-toggle") as desktop:
        window = ready(desktop)
        click_x, _ = desktop.click_tray()
        g = shown(desktop, window)
        placed(desktop, window, under_tray_x(click_x, g["width"], 1), 28)
        time.sleep(1.5)  # let the page paint for the picture
        print("screenshot:", desktop.screenshot("shown"))
        desktop.click_tray()
        hidden(desktop, window)
        check(desktop.app.poll() is None, "the program must keep running")


def case_go_home(args):
    away = tempfile.mkdtemp(prefix="quillet-away-")
    home = tempfile.mkdtemp(prefix="quillet-home-")
    with open(os.path.join(away, "away.html"), "w") as f:
        f.write("<!doctype html><title>away</title><h1>Another host</h1>")
    try:
        desktop = Desktop(args, pages=home, name="go-home").start()
        with desktop:
            away_port, away_log = desktop.serve_plain(away)
            # The home page is one big link to a page on another host.
            with open(os.path.join(home, "index.html"), "w") as f:
                f.write("<!doctype html><title>home</title><style>a{position:fixed;inset:0;display:block;"
                        "background:#cde}</style><a href='http://localhost:%d/away.html'>away</a>" % away_port)
            desktop.launch()
            window = ready(desktop)
            wait_for(lambda: desktop.web_log.matching(r"^GET /app\?compact=1&t=\d+$"), "the first home navigation")
            desktop.click_tray()
            g = shown(desktop, window)
            time.sleep(1.0)  # the page must be painted and hit-testable before the click lands
            desktop.click_at(g["x"] + g["width"] // 2, g["y"] + g["height"] // 2)
            wait_for(lambda: away_log.matching(r"^GET /away.html"), "the page to wander to another host")
            # A click while the window shows another host sends it home, top right.
            desktop.click_tray()
            placed(desktop, window, SCREEN_WIDTH - g["width"] - 10, 30)
            wait_for(lambda: len(desktop.web_log.matching(r"^GET /app\?compact=1&t=\d+$")) >= 2,
                     "the second home navigation")
            print("screenshot:", desktop.screenshot("home-again"))
    finally:
        import shutil
        shutil.rmtree(away, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


def case_close_and_quit(args):
    with start(args, "close-quit") as desktop:
        window = ready(desktop)
        desktop.click_tray()
        shown(desktop, window)
        desktop.request_close(window)
        hidden(desktop, window)
        time.sleep(1.0)
        check(desktop.app.poll() is None, "a close request must only hide the window")
        check(desktop.main_window() == window, "the window must survive its close request")
        desktop.click_tray()
        shown(desktop, window)
        # Quit is the menu's last item: the right-button press opens the menu.
        desktop.click_tray(button=3)
        time.sleep(0.8)
        desktop.keys("Up", "Return")
        try:
            status = desktop.app.wait(timeout=30)
        except Exception:
            raise AssertionError("the program did not end after Quit")
        check(status == 0, "Quit must end the program with status 0, got %r" % status)


def case_scale_two(args):
    with start(args, "scale-2", scale=2) as desktop:
        window = ready(desktop)
        click_x, _ = desktop.click_tray()
        g = shown(desktop, window)
        check(g["width"] == 1400, "a 700-point window is 1400 pixels wide at scale 2, got %r" % g["width"])
        placed(desktop, window, under_tray_x(click_x, g["width"], 2), 56)
        # "Open Quillet", the menu's first item, places it top right with doubled margins.
        desktop.click_tray(button=3)
        time.sleep(0.8)
        desktop.keys("Down", "Return")
        placed(desktop, window, max(0, SCREEN_WIDTH - g["width"] - 20), 60)
        print("screenshot:", desktop.screenshot("top-right"))


UNREACHABLE_BACKGROUND = (0xe6, 0xeb, 0xf1)  # the program's own unreachable page
HOME_BACKGROUND = (0xcc, 0xdd, 0xee)  # this case's home page


def close_to(colour, expected):
    return all(abs(a - b) <= 3 for a, b in zip(colour, expected))


def choose_open(desktop):
    """"Open Quillet", the menu's first item: shows the window top right."""
    desktop.click_tray(button=3)
    time.sleep(0.8)
    desktop.keys("Down", "Return")


def case_unreachable(args):
    import shutil
    import socket
    home = tempfile.mkdtemp(prefix="quillet-home-")
    with open(os.path.join(home, "index.html"), "w") as f:
        f.write("<!doctype html><title>home</title><style>html,body{margin:0;height:100%%;background:#%02x%02x%02x}"
                "</style><script>addEventListener('load', () => fetch('/loaded'))</script>" % HOME_BACKGROUND)
    try:
        desktop = Desktop(args, pages=home, name="unreachable").start(web_host=False)
        with desktop:
            # A host that takes the connection and never answers: the trip home stalls.
            silent = socket.socket()
            silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)

            def bound():  # another run may still hold the fixed port for a moment
                try:
                    silent.bind(("127.0.0.1", 47831))
                    return True
                except OSError:
                    return False

            wait_for(bound, "the local web host's port to be free", timeout=60, interval=0.5)
            silent.listen(16)
            desktop.launch()
            window = ready(desktop)
            choose_open(desktop)
            g = shown(desktop, window)
            probe = (g["x"] + 12, g["y"] + 12)
            # Never blank, never the engine's error text: our page, within a few seconds.
            wait_for(lambda: close_to(desktop.pixel(*probe), UNREACHABLE_BACKGROUND),
                     "the unreachable page after a stalled trip", timeout=20)
            print("screenshot:", desktop.screenshot("stalled"))
            # The host goes away altogether: the retries are refused, the page stays ours.
            silent.close()
            time.sleep(3)
            check(close_to(desktop.pixel(*probe), UNREACHABLE_BACKGROUND),
                  "a refused retry must leave the unreachable page, found %r" % (desktop.pixel(*probe),))
            # The service comes up; a tray click tries at once and the real page loads.
            desktop.start_web_host()
            desktop.click_tray()
            wait_for(lambda: desktop.web_log.matching(r"^GET /loaded"), "the home page to load", timeout=30)
            check(len(desktop.web_log.matching(r"^GET /app\?compact=1&t=\d+$")) == 1,
                  "one trip home once the service is up: %r" % desktop.web_log.lines)
            if not desktop.geometry(window)["mapped"]:
                desktop.click_tray()
            g = shown(desktop, window)
            wait_for(lambda: close_to(desktop.pixel(g["x"] + 12, g["y"] + 12), HOME_BACKGROUND), "the home page shown",
                     timeout=15)
            print("screenshot:", desktop.screenshot("home"))
    finally:
        shutil.rmtree(home, ignore_errors=True)


CASES = {
    "tray_toggle": case_tray_toggle,
    "go_home": case_go_home,
    "close_and_quit": case_close_and_quit,
    "scale_two": case_scale_two,
    "unreachable": case_unreachable,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--binary", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--tls-dir", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    CASES[args.case](args)
    print("ok:", args.case)


if __name__ == "__main__":
    main()
