#!/usr/bin/env python3
"""End-to-end checks of the built program on a private X desktop: the tray toggle and
its placement, home navigation after the page wandered off, close-to-hide, Quit, the
doubled margins at GDK_SCALE=2, placement after hiding, dragging and minimising,
always-on-top stacking, the development build staying on its development server, the
unreachable page with its retry, a desktop without a tray host (also one whose host
comes late), the page's process killed once or again and again, the engine's network
process killed, the network coming back, and a start that leaves nothing on stderr.
One case per run (--case), each with its own display, tray host and web host; with
--wm openbox the desktop has a real window manager."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, Output, _port_busy, check, tray_manager_present, wait_for  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from processes import descendants  # noqa: E402

SCREEN_WIDTH = 1440
DEVELOPMENT_PORT = 3100
OPEN, RELOAD = 0, 1  # positions in the tray menu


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
    print("%.1f expecting the window at (%d, %d)" % (time.monotonic(), x, y), flush=True)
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
        # The side buttons (back, forward) and the middle button are not the left
        # button: they leave the window alone.
        for button in (8, 9, 2):
            desktop.click_tray(button=button)
        time.sleep(1.0)
        check(not desktop.geometry(window)["mapped"], "only the left button may toggle the window")
        click_x, _ = desktop.click_tray()
        g = shown(desktop, window)
        placed(desktop, window, under_tray_x(click_x, g["width"], 1), 28)
        time.sleep(1.5)  # let the page paint for the picture
        print("screenshot:", desktop.screenshot("shown"))
        desktop.click_tray()
        hidden(desktop, window)
        check(desktop.app.poll() is None, "the program must keep running")
        # Started, shown and hidden again: nothing from the toolkit on stderr.
        check_no_toolkit_warnings(desktop)


def check_no_toolkit_warnings(desktop):
    """GLib-style warnings and criticals ("Gdk-CRITICAL **: ...") of any domain."""
    noise = [line for line in desktop.app_output().splitlines()
             if re.search(r"-(CRITICAL|WARNING) \*\*|\*\* \(.*\): (CRITICAL|WARNING)", line)]
    check(not noise, "the toolkit complained on stderr:\n" + "\n".join(noise))


def case_go_home(args):
    away = tempfile.mkdtemp(prefix="quillet-away-")
    home = tempfile.mkdtemp(prefix="quillet-home-")
    with open(os.path.join(away, "away.html"), "w") as f:
        # The picture is asked for only once the page is parsed, so its request shows the
        # window has committed to the other host (the page's own request does not).
        f.write("<!doctype html><title>away</title><h1>Another host</h1><img src='here.png' alt=''>")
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
            wait_for(lambda: away_log.matching(r"^GET /here.png"), "the page to wander to another host")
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
        check(g["inner_width"] == 1400, "a 700-point window is 1400 pixels wide at scale 2, got %r" % g["inner_width"])
        placed(desktop, window, under_tray_x(click_x, g["width"], 2), 56)
        # "Open Quillet", the menu's first item, places it top right with doubled margins.
        desktop.click_tray(button=3)
        time.sleep(0.8)
        desktop.keys("Down", "Return")
        placed(desktop, window, max(0, SCREEN_WIDTH - g["width"] - 20), 60)
        print("screenshot:", desktop.screenshot("top-right"))


def case_placement_after_hide(args):
    """Every placement lands where it says, whatever the window did since: shown and
    hidden by other routes, dragged by the user, or never shown before (the frame of a
    window manager counts from the first placement on)."""
    with start(args, "placement") as desktop:
        window = ready(desktop)
        desktop.choose_from_menu(OPEN)
        g = shown(desktop, window)
        top_right = (SCREEN_WIDTH - g["width"] - 10, 30)
        placed(desktop, window, *top_right)
        desktop.click_tray()
        hidden(desktop, window)
        click_x, _ = desktop.click_tray()
        under_tray = (under_tray_x(click_x, g["width"], 1), 28)
        placed(desktop, window, *under_tray)

        # Shown by the menu, hidden by the tray, shown by the tray: under the icon again.
        desktop.choose_from_menu(OPEN)
        placed(desktop, window, *top_right)
        desktop.click_tray()
        hidden(desktop, window)
        desktop.click_tray()
        placed(desktop, window, *under_tray)

        # A position the user gave by dragging lasts only until the next placement,
        # by every route: the menu, the tray, Reload, shown or hidden.
        for route, expected, hide_first in ((OPEN, top_right, True), ("tray", under_tray, True),
                                            (RELOAD, top_right, True), (RELOAD, top_right, False)):
            desktop.drag_to(window, 100, 200)
            placed(desktop, window, 100, 200)
            if hide_first:
                desktop.click_tray()
                hidden(desktop, window)
            if route == "tray":
                desktop.click_tray()
            else:
                desktop.choose_from_menu(route)
            placed(desktop, window, *expected)


def case_minimised(args):
    """A minimised window is not on screen: the tray click brings it back, placed
    under the icon, instead of hiding it."""
    with start(args, "minimised") as desktop:
        window = ready(desktop)
        desktop.choose_from_menu(OPEN)
        g = shown(desktop, window)
        placed(desktop, window, SCREEN_WIDTH - g["width"] - 10, 30)
        desktop.minimise(window)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in desktop.net_wm_state(window), "the window to be minimised")
        hidden(desktop, window)
        click_x, _ = desktop.click_tray()
        placed(desktop, window, under_tray_x(click_x, g["width"], 1), 28)
        check("_NET_WM_STATE_HIDDEN" not in desktop.net_wm_state(window), "the window must not stay minimised")
        # On screen again, so the next click hides it.
        desktop.click_tray()
        hidden(desktop, window)


def case_always_on_top(args):
    """With always-on-top on, the window stays above another window that the user
    brings to the front, and follows to every workspace."""
    pages = tempfile.mkdtemp(prefix="quillet-on-top-")
    with open(os.path.join(pages, "index.html"), "w") as f:
        f.write("<!doctype html><title>on top</title><body style='background:#cde'>"
                "<script>window.__SHELL__.core.invoke('set_always_on_top', {on: true})"
                ".then(() => fetch('/set-on-top-answered'))</script>")
    try:
        with start(args, "on-top", pages=pages) as desktop:
            window = ready(desktop)
            wait_for(lambda: desktop.web_log.matching(r"^GET /set-on-top-answered"), "the page to set always-on-top")
            click_x, _ = desktop.click_tray()
            g = shown(desktop, window)
            placed(desktop, window, under_tray_x(click_x, g["width"], 1), 28)
            state = desktop.net_wm_state(window)
            check("_NET_WM_STATE_ABOVE" in state, "the window must float: " + state)
            # On every workspace: sticky, or on the "all desktops" desktop.
            desk = desktop.x("xprop", "-id", window, "_NET_WM_DESKTOP")
            check("_NET_WM_STATE_STICKY" in state or "4294967295" in desk,
                  "the window must be on every workspace: %s %s" % (state, desk))
            other = desktop.spawn(["xev", "-geometry", "600x400+%d+100" % (g["x"] + 50)])
            other_id = wait_for(lambda: desktop.x("xdotool", "search", "--pid", str(other.pid)).split() or
                                desktop.windows_named("Event Tester"), "the other window")[0]
            desktop.x("xdotool", "windowactivate", "--sync", other_id)
            wait_for(lambda: desktop.x("xdotool", "getactivewindow").strip() == other_id,
                     "the other window to come to the front")
            order = desktop.stacking()
            check(int(window) in order and int(other_id) in order, "both windows must be managed: %r" % order)
            check(order.index(int(window)) > order.index(int(other_id)),
                  "the always-on-top window must stay above the active one: %r" % order)
            print("screenshot:", desktop.screenshot("on-top"))
    finally:
        shutil.rmtree(pages, ignore_errors=True)


def case_development_frontend(args):
    """The development build loads the page from the development server, never from
    the service's host; its own commands work there and the tray counts it as home."""
    pages = tempfile.mkdtemp(prefix="quillet-dev-")
    with open(os.path.join(pages, "index.html"), "w") as f:
        # Micro mode is one of the program's own commands: it resizes and shows the window.
        f.write("<!doctype html><title>dev</title><body style='background:#dec'>"
                "<script>window.__SHELL__.core.invoke('set_micro_mode', {micro: true})"
                ".then(() => fetch('/micro-answered'), (e) => fetch('/micro-refused?' + encodeURIComponent(e)))"
                "</script>")
    try:
        with Desktop(args, name="dev-frontend").start() as desktop:
            wait_for(lambda: not _port_busy(DEVELOPMENT_PORT), "port %d to be free" % DEVELOPMENT_PORT, timeout=60)
            dev = desktop.spawn([args.devserver, "--root", pages, "--port", str(DEVELOPMENT_PORT)], capture=True)
            dev_log = Output(dev.stdout)
            wait_for(lambda: dev_log.matching("^listening"), "the development server to listen")
            desktop.launch(args.dev_binary)
            window = wait_for(desktop.main_window, "the main window to exist")
            wait_for(lambda: dev_log.matching(r"^GET /app\?compact=1&t=\d+$"), "the first home navigation")
            wait_for(lambda: dev_log.matching(r"^GET /micro-(answered|refused)"), "the page's command to be answered")
            check(dev_log.matching(r"^GET /micro-answered"), "the program's own command was refused: %r" %
                  dev_log.matching(r"^GET /micro-refused"))
            g = shown(desktop, window)
            check(g["inner_width"] == 360, "micro mode makes the window 360 wide, got %r" % g["inner_width"])
            placed(desktop, window, SCREEN_WIDTH - 360 - 10, 30)
            # Visible on the development server, which is home: the click hides it.
            desktop.click_tray()
            hidden(desktop, window)
            click_x, _ = desktop.click_tray()
            placed(desktop, window, under_tray_x(click_x, 360, 1), 28)
            time.sleep(0.5)
            check(len(dev_log.matching(r"^GET /app\?compact=1&t=")) == 1, "the page must not be sent home again")
            check(not desktop.web_log.matching(r"^GET "), "the service's host must not be asked for anything: %r" %
                  desktop.web_log.matching(r"^GET "))
    finally:
        shutil.rmtree(pages, ignore_errors=True)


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
            # The service comes up; a tray click tries at once and the real page loads
            # in the window, which stays shown to let the user see it arrive.
            desktop.start_web_host()
            desktop.click_tray()
            wait_for(lambda: desktop.web_log.matching(r"^GET /loaded"), "the home page to load", timeout=30)
            check(len(desktop.web_log.matching(r"^GET /app\?compact=1&t=\d+$")) == 1,
                  "one trip home once the service is up: %r" % desktop.web_log.lines)
            check(desktop.geometry(window)["mapped"], "the try must leave the window shown")
            g = shown(desktop, window)
            wait_for(lambda: close_to(desktop.pixel(g["x"] + 12, g["y"] + 12), HOME_BACKGROUND), "the home page shown",
                     timeout=15)
            print("screenshot:", desktop.screenshot("home"))
    finally:
        shutil.rmtree(home, ignore_errors=True)


NO_TRAY_NOTICE = "no system tray here"


def shown_top_right(desktop, window):
    g = shown(desktop, window)
    return placed(desktop, window, SCREEN_WIDTH - g["width"] - 10, 30)


def case_no_tray_host(args):
    """No tray host at all: a few seconds after the start the program says why on
    stderr and shows its window at the top right, once; a later launch (a deep link
    too) brings it back after it was closed."""
    with Desktop(args, name="no-tray").start(tray_host=False) as desktop:
        started = time.monotonic()
        desktop.launch()
        window = wait_for(desktop.main_window, "the main window to exist")
        shown_top_right(desktop, window)
        print("shown %.1f s after the start" % (time.monotonic() - started))
        notices = [line for line in desktop.app_output().splitlines() if NO_TRAY_NOTICE in line]
        check(len(notices) == 1, "one line on stderr says why: %r" % notices)
        desktop.request_close(window)
        hidden(desktop, window)
        time.sleep(2)
        check(not desktop.geometry(window)["mapped"], "the window is shown once, not again and again")
        later = subprocess.run([args.binary, "quillet://no-tray"], env=desktop.env, capture_output=True, timeout=60)
        check(later.returncode == 0, "the later launch hands over and ends with 0, got %r" % later.returncode)
        shown_top_right(desktop, window)
        check(desktop.app.poll() is None, "the program keeps running")


def case_late_tray_host(args):
    """The tray host starts ten seconds after the program: the window came up on its
    own in the meantime, then the icon docks and the tray works as usual."""
    with Desktop(args, name="late-tray").start(tray_host=False) as desktop:
        started = time.monotonic()
        desktop.launch()
        window = wait_for(desktop.main_window, "the main window to exist")
        shown_top_right(desktop, window)
        time.sleep(max(0.0, started + 10 - time.monotonic()))
        desktop.start_tray_host()
        wait_for(desktop.tray_icon, "the tray icon to be docked")
        desktop.click_tray()  # shown and at home: the click hides it
        hidden(desktop, window)
        click_x, _ = desktop.click_tray()
        g = shown(desktop, window)
        placed(desktop, window, under_tray_x(click_x, g["width"], 1), 28)
        notices = [line for line in desktop.app_output().splitlines() if NO_TRAY_NOTICE in line]
        check(len(notices) == 1, "one line on stderr says why: %r" % notices)


# ---- the page's web process dying ------------------------------------------------------

CRASH_HOME_BACKGROUND = (0xdd, 0xcc, 0xee)
HOME_REQUEST = r"^GET /app\?compact=1&t=\d+$"


def crash_home():
    """A home page that reports its load and then makes a page call, so each load shows
    up on the web host and proves that the bridge answers in the new page."""
    home = tempfile.mkdtemp(prefix="quillet-crash-")
    with open(os.path.join(home, "index.html"), "w") as f:
        f.write("<!doctype html><title>home</title><style>html,body{margin:0;height:100%%;background:#%02x%02x%02x}"
                "</style><script>addEventListener('load', () => { fetch('/loaded');"
                " window.__SHELL__.core.invoke('plugin:app|version').then((v) => fetch('/answered?' + v),"
                " (e) => fetch('/refused?' + encodeURIComponent(e))); })</script>" % CRASH_HOME_BACKGROUND)
    return home


def web_processes(root, name="WebKitWebProcess"):
    """The program's web-content processes, or others of the engine's by `name`
    (descendants of its process)."""
    return descendants(root, name)


def kill_web_process(desktop, spared=()):
    """SIGKILLs the program's web process (one that is not among `spared`, which are
    already dead or dying); returns its pid. Only a process that has shown its page may
    be killed: the engine ends the whole program when a sandboxed web process dies
    before it has told the program its process id."""
    pid = wait_for(lambda: next((p for p in web_processes(desktop.app.pid) if p not in spared), None),
                   "a web process of the program")
    os.kill(pid, signal.SIGKILL)
    print("%.1f killed web process %d" % (time.monotonic(), pid), flush=True)
    return pid


def page_loads(desktop):
    return len(desktop.web_log.matching(r"^GET /loaded$"))


def loaded_and_answered(desktop, loads):
    wait_for(lambda: page_loads(desktop) >= loads, "page load %d" % loads, timeout=30)
    wait_for(lambda: len(desktop.web_log.matching(r"^GET /(answered|refused)")) >= loads,
             "the page call of load %d" % loads, timeout=30)
    check(not desktop.web_log.matching(r"^GET /refused"), "a page call was refused: %r" %
          desktop.web_log.matching(r"^GET /refused"))


def went_home(desktop, trips, after):
    """The home page has been asked for `trips` times: one new trip after `after`."""
    check(len(desktop.web_log.matching(HOME_REQUEST)) == trips,
          "one new trip home after %s: %r" % (after, desktop.web_log.lines))


def case_web_process_killed(args):
    """The page's process is killed while the window is hidden and while it is shown:
    each time the home page is loaded once more and page calls work again."""
    home = crash_home()
    try:
        with start(args, "web-process-killed", pages=home) as desktop:
            window = ready(desktop)
            loaded_and_answered(desktop, 1)
            killed = [kill_web_process(desktop)]
            loaded_and_answered(desktop, 2)
            went_home(desktop, 2, "the hidden window's page died")
            desktop.click_tray()
            g = shown(desktop, window)
            killed.append(kill_web_process(desktop, killed))
            loaded_and_answered(desktop, 3)
            wait_for(lambda: close_to(desktop.pixel(g["x"] + 12, g["y"] + 12), CRASH_HOME_BACKGROUND),
                     "the page shown again", timeout=15)
            time.sleep(1.0)
            went_home(desktop, 3, "the shown window's page died")
            check(desktop.geometry(window)["mapped"], "the window stays shown")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def case_web_process_crash_loop(args):
    """Four quick deaths of the page's process: the program stops reloading and shows
    its own page, whose button tries again."""
    home = crash_home()
    try:
        with start(args, "crash-loop", pages=home) as desktop:
            window = ready(desktop)
            loaded_and_answered(desktop, 1)
            choose_open(desktop)
            g = shown(desktop, window)
            probe = (g["x"] + 12, g["y"] + 12)
            killed = []
            for deaths in (1, 2):  # reloaded after 1 s, then 2 s
                killed.append(kill_web_process(desktop, killed))
                loaded_and_answered(desktop, deaths + 1)
            trips = len(desktop.web_log.matching(HOME_REQUEST))
            killed.append(kill_web_process(desktop, killed))  # the third within a minute: our own page
            wait_for(lambda: close_to(desktop.pixel(*probe), UNREACHABLE_BACKGROUND), "the program's own page",
                     timeout=20)
            # The process showing our page dies too: the page comes back (after 4 s) in a
            # process of its own, and still nothing goes home by itself.
            killed.append(kill_web_process(desktop, killed))
            wait_for(lambda: next((p for p in web_processes(desktop.app.pid) if p not in killed), None),
                     "a process for the program's page again", timeout=20)
            wait_for(lambda: close_to(desktop.pixel(*probe), UNREACHABLE_BACKGROUND), "the program's page again",
                     timeout=20)
            check(len(desktop.web_log.matching(HOME_REQUEST)) == trips, "no more reloads once the program gave up: "
                  "%r" % desktop.web_log.lines)
            print("screenshot:", desktop.screenshot("crashed"))
            # The page's one button has the focus: Return presses it (again until the
            # page shown anew has its button).
            desktop.x("xdotool", "windowfocus", "--sync", window)

            def pressed():
                desktop.keys("Return")
                settle = time.monotonic() + 1.5
                while time.monotonic() < settle and len(desktop.web_log.matching(HOME_REQUEST)) == trips:
                    time.sleep(0.1)
                return len(desktop.web_log.matching(HOME_REQUEST)) > trips
            wait_for(pressed, "the retry button's trip home", timeout=20)
            loaded_and_answered(desktop, page_loads(desktop))
            wait_for(lambda: close_to(desktop.pixel(*probe), CRASH_HOME_BACKGROUND), "the page again", timeout=15)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def case_network_process_killed(args):
    """The engine's network process is killed while the window is shown: the page can
    reach nothing until it is loaded again, so the home page is loaded once more and
    page calls work in it."""
    home = crash_home()
    try:
        with start(args, "network-process-killed", pages=home) as desktop:
            window = ready(desktop)
            loaded_and_answered(desktop, 1)
            desktop.click_tray()
            shown(desktop, window)
            pid = wait_for(lambda: next(iter(web_processes(desktop.app.pid, "WebKitNetworkProcess")), None),
                           "the network process of the program")
            os.kill(pid, signal.SIGKILL)
            print("%.1f killed network process %d" % (time.monotonic(), pid), flush=True)
            loaded_and_answered(desktop, 2)
            time.sleep(1.0)
            went_home(desktop, 2, "the network process died")
            check(desktop.geometry(window)["mapped"], "the window stays shown")
    finally:
        shutil.rmtree(home, ignore_errors=True)


# ---- the network coming back ---------------------------------------------------------

def ip(*argv):
    import subprocess
    subprocess.run(["ip", *argv], check=True)


def case_network_back(args):
    """In a network namespace of its own, where this test owns the default route: while
    the service cannot be reached, the retries back off; once the service is up and the
    default route comes back, the program tries at once instead of waiting out its pause."""
    import socket
    import subprocess
    if os.environ.get("QUILLET_E2E_OWN_NETWORK") != "1":
        if os.geteuid() != 0 or subprocess.run(["unshare", "-n", "true"]).returncode != 0:
            print("skipped: needs a network namespace of its own (root)")
            sys.exit(77)
        os.environ["QUILLET_E2E_OWN_NETWORK"] = "1"
        sys.exit(subprocess.run(["unshare", "-n", sys.executable, *sys.argv]).returncode)
    ip("link", "set", "lo", "up")
    ip("link", "add", "quillet0", "type", "veth", "peer", "name", "quillet1")
    ip("addr", "add", "10.77.0.1/24", "dev", "quillet0")
    ip("link", "set", "quillet0", "up")
    ip("link", "set", "quillet1", "up")
    ip("route", "add", "default", "via", "10.77.0.2", "dev", "quillet0")
    home = crash_home()
    try:
        desktop = Desktop(args, pages=home, name="network-back").start(web_host=False)
        with desktop:
            # A host that takes each connection and drops it at once: every trip fails fast.
            refuser = socket.socket()
            refuser.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            refuser.bind(("127.0.0.1", 47831))
            refuser.listen(16)
            # Nothing else delays the start here: let the tray host take the tray first, or
            # the program would find none and show its window instead.
            wait_for(lambda: tray_manager_present(desktop.display), "the tray host to take the tray")
            desktop.launch()
            ready(desktop)
            # Trips at 0 s, 2 s and 6 s, the next 8 s later. The engine may open more than
            # one connection per trip, so a trip is a connection after a quiet second; the
            # one after the 4 s pause is the third.
            trips = []
            while len(trips) < 2 or trips[-1] - trips[-2] < 3:
                refuser.settimeout(30)
                connection, _ = refuser.accept()
                now = time.monotonic()
                if not trips or now - trips[-1] > 1:
                    trips.append(now)
                connection.close()
            ip("route", "del", "default")
            refuser.close()
            time.sleep(0.5)  # after the third trip has failed
            desktop.start_web_host()
            ip("route", "add", "default", "via", "10.77.0.2", "dev", "quillet0")
            back = time.monotonic()
            wait_for(lambda: desktop.web_log.matching(r"^GET /loaded$"), "the page once the network is back",
                     timeout=30)
            took = time.monotonic() - back
            print("pauses %s; loaded %.1f s after the network came back" %
                  (["%.1f" % (b - a) for a, b in zip(trips, trips[1:])], took))
            check(took < 5, "the program waited out its pause (%.1f s) instead of trying at once" % took)
            check(len(desktop.web_log.matching(HOME_REQUEST)) == 1, "one trip home: %r" % desktop.web_log.lines)
    finally:
        shutil.rmtree(home, ignore_errors=True)


CASES = {
    "tray_toggle": case_tray_toggle,
    "go_home": case_go_home,
    "close_and_quit": case_close_and_quit,
    "scale_two": case_scale_two,
    "placement_after_hide": case_placement_after_hide,
    "minimised": case_minimised,
    "always_on_top": case_always_on_top,
    "development_frontend": case_development_frontend,
    "unreachable": case_unreachable,
    "no_tray_host": case_no_tray_host,
    "late_tray_host": case_late_tray_host,
    "web_process_killed": case_web_process_killed,
    "web_process_crash_loop": case_web_process_crash_loop,
    "network_process_killed": case_network_process_killed,
    "network_back": case_network_back,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--binary", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--tls-dir", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--dev-binary", help="the development variant (front end on 127.0.0.1:%d)" % DEVELOPMENT_PORT)
    parser.add_argument("--wm", choices=["openbox"], help="run under this window manager")
    args = parser.parse_args()
    CASES[args.case](args)
    print("ok:", args.case)


if __name__ == "__main__":
    main()
