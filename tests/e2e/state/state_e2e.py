#!/usr/bin/env python3
"""End-to-end checks of the window-state file and the single-instance hand-off with the
built program on a private X desktop: geometry saved at Quit and restored at the next
start; a second launch (also one without a display, and one with more arguments than
the running copy reads) that brings the running window up at the top right and ends
with status 0; termination signals that end the program like Quit; a state file that
links out of the program's folder (to /etc/passwd, as root) or has mode 000. One case
per run (--case)."""

import argparse
import ctypes
import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from harness import Desktop, check, wait_for  # noqa: E402

SCREEN_WIDTH = 1440
IDENTIFIER = "io.quillet.local"  # the local build's application identifier
SOCKET = "/tmp/" + IDENTIFIER.replace(".", "_").replace("-", "_") + "_si.sock"
MEMBERS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"]


def ready(desktop):
    window = wait_for(desktop.main_window, "the main window to exist")
    wait_for(desktop.tray_icon, "the tray icon to be embedded")
    return window


def placed(desktop, window, x, y):
    try:
        return wait_for(lambda: (lambda g: g if (g["mapped"] and g["x"] == x and g["y"] == y) else None)(
            desktop.geometry(window)), "the window at (%d, %d)" % (x, y), timeout=20)
    except AssertionError:
        raise AssertionError("window expected at (%d, %d), found %r" % (x, y, desktop.geometry(window)))


def quit_from_menu(desktop):
    desktop.click_tray(button=3)
    time.sleep(0.8)
    desktop.keys("Up", "Return")  # Quit is the menu's last item
    try:
        status = desktop.app.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise AssertionError("the program did not end after Quit")
    check(status == 0, "Quit must end the program with status 0, got %r" % status)


def state_file(desktop):
    return os.path.join(desktop.env["XDG_CONFIG_HOME"], IDENTIFIER, ".window-state.json")


def case_restart_geometry(args):
    with Desktop(args, name="state-restart").start() as desktop:
        desktop.launch()
        window = ready(desktop)
        click_x, _ = desktop.click_tray()
        g = wait_for(lambda: (lambda g: g if g["mapped"] else None)(desktop.geometry(window)), "the window shown")
        under_tray = (max(6, min(SCREEN_WIDTH - g["width"] - 6, click_x)), 28)
        placed(desktop, window, *under_tray)
        # "Open Quillet" puts it top right: a second placement.
        desktop.click_tray(button=3)
        time.sleep(0.8)
        desktop.keys("Down", "Return")
        top_right = (max(0, SCREEN_WIDTH - g["width"] - 10), 30)
        placed(desktop, window, *top_right)
        quit_from_menu(desktop)

        path = state_file(desktop)
        check(os.path.exists(path), "Quit must write " + path)
        with open(path, "rb") as f:
            first = f.read()
        check(not first.endswith(b"\n"), "the file ends without a newline")
        record = json.loads(first)["main"]
        check(list(record) == MEMBERS, "members in their fixed order: %r" % list(record))
        check((record["x"], record["y"]) == top_right, "last place saved: %r" % record)
        check((record["prev_x"], record["prev_y"]) == under_tray, "the place before it saved: %r" % record)
        check((record["width"], record["height"]) == (g["width"], g["height"]), "size saved: %r" % record)
        check(not os.path.exists(SOCKET), "Quit removes the single-instance socket")

        # The next start restores the same geometry, and quitting again keeps the file as it was.
        desktop.launch()
        window = ready(desktop)
        again = desktop.geometry(window)
        check((again["width"], again["height"]) == (g["width"], g["height"]), "size restored: %r" % again)
        quit_from_menu(desktop)
        with open(path, "rb") as f:
            check(f.read() == first, "an unchanged window writes the same file again")


def case_second_launch(args):
    with Desktop(args, name="state-second-launch").start() as desktop:
        first = desktop.launch()
        window = ready(desktop)
        check(not desktop.geometry(window)["mapped"], "the window starts hidden")
        wait_for(lambda: os.path.exists(SOCKET), "the single-instance socket")
        second = subprocess.run([args.binary, "quillet://second"], env=desktop.env, capture_output=True, timeout=60)
        check(second.returncode == 0, "a second launch ends with status 0, got %r" % second.returncode)
        g = wait_for(lambda: (lambda g: g if g["mapped"] else None)(desktop.geometry(window)), "the window shown")
        placed(desktop, window, max(0, SCREEN_WIDTH - g["width"] - 10), 30)
        print("screenshot:", desktop.screenshot("second-launch"))
        check(first.poll() is None, "the first copy keeps running")
        check(len(desktop.windows_named("Quillet")) <= 2, "no second window or tray icon")
        quit_from_menu(desktop)
        check(not os.path.exists(SOCKET), "Quit removes the single-instance socket")


def program_processes(args):
    """Process ids running the program binary (the launcher replaces itself with it)."""
    program = os.path.realpath(args.binary + "-app")
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath("/proc/%s/exe" % entry) == program:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def shown_top_right(desktop, window):
    g = wait_for(lambda: (lambda g: g if g["mapped"] else None)(desktop.geometry(window)), "the window shown")
    placed(desktop, window, max(0, SCREEN_WIDTH - g["width"] - 10), 30)


def case_later_copy_without_display(args):
    # A `quillet:` link opened from a terminal or a desktop service: no DISPLAY at all.
    with Desktop(args, name="state-no-display").start() as desktop:
        first = desktop.launch()
        window = ready(desktop)
        wait_for(lambda: os.path.exists(SOCKET), "the single-instance socket")
        env = {k: v for k, v in desktop.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
        later = subprocess.run([args.binary, "quillet://from-a-terminal"], env=env, capture_output=True, timeout=60)
        check(later.returncode == 0, "a later copy without a display hands over and ends with 0, got %r: %r"
              % (later.returncode, later.stderr[-300:]))
        shown_top_right(desktop, window)
        check(first.poll() is None, "the first copy keeps running")
        check(program_processes(args) == [first.pid], "one program process: %r" % program_processes(args))
        quit_from_menu(desktop)


def case_over_bound_arguments(args):
    # More argument bytes than the running copy reads (1 MiB): the later copy hands over
    # what fits, says so, and ends; it never runs as a second copy.
    with Desktop(args, name="state-over-bound").start() as desktop:
        first = desktop.launch()
        window = ready(desktop)
        wait_for(lambda: os.path.exists(SOCKET), "the single-instance socket")
        chunk = "x" * (100 * 1024)  # one argument may not exceed 128 KiB
        later = subprocess.run([args.binary, "quillet://first"] + [chunk] * 12, env=desktop.env,
                               capture_output=True, timeout=60)
        check(later.returncode == 0, "the later copy ends with 0 after handing over, got %r" % later.returncode)
        check(b"left out" in later.stderr, "it says that arguments were left out: %r" % later.stderr[-300:])
        shown_top_right(desktop, window)
        time.sleep(1)
        check(program_processes(args) == [first.pid], "no second copy: %r" % program_processes(args))
        check(len(desktop.windows_named("Quillet")) <= 2, "no second window or tray icon")
        quit_from_menu(desktop)


def case_termination_signals(args):
    # A logout or `kill` ends the program like Quit: status 0, the window's place saved,
    # the socket removed.
    for name in ("SIGTERM", "SIGINT", "SIGHUP"):
        with Desktop(args, name="state-" + name.lower()).start() as desktop:
            app = desktop.launch()
            window = ready(desktop)
            wait_for(lambda: os.path.exists(SOCKET), "the single-instance socket")
            desktop.click_tray(button=3)
            time.sleep(0.8)
            desktop.keys("Down", "Return")  # "Open Quillet": shown top right
            g = wait_for(lambda: (lambda g: g if g["mapped"] else None)(desktop.geometry(window)), "the window shown")
            top_right = (max(0, SCREEN_WIDTH - g["width"] - 10), 30)
            placed(desktop, window, *top_right)
            app.send_signal(getattr(signal, name))
            try:
                status = app.wait(timeout=30)
            except subprocess.TimeoutExpired:
                raise AssertionError(name + " did not end the program")
            check(status == 0, "%s ends the program with status 0, got %r" % (name, status))
            check(not os.path.exists(SOCKET), name + " removes the single-instance socket")
            path = state_file(desktop)
            check(os.path.exists(path), name + " writes " + path)
            with open(path) as f:
                record = json.load(f)["main"]
            check((record["x"], record["y"]) == top_right, "%s saved the last place: %r" % (name, record))
            print("ok:", name)


def private_system_folder(desktop):
    """As root: this process (and what it starts) gets a mount namespace of its own with
    a throwaway copy of /etc over /etc, so the program can be pointed at /etc/passwd
    while the machine's own file is out of its reach. Returns the file to aim at; a
    user's run aims at a file of its own outside the state folder instead."""
    if os.geteuid() != 0:
        path = os.path.join(desktop.tmp, "passwd")
        with open(path, "w") as f:
            f.write("someone:x:1000:1000::/home/someone:/bin/sh\n")
        return path
    CLONE_NEWNS = 0x00020000
    libc = ctypes.CDLL(None, use_errno=True)
    # Before any thread starts: a process with threads cannot take a namespace of its own.
    check(libc.unshare(CLONE_NEWNS) == 0, "unshare: %s" % os.strerror(ctypes.get_errno()))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    copy = tempfile.mkdtemp(prefix="quillet-etc-")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", copy], check=True)
    subprocess.run(["cp", "-a", "/etc/.", copy], check=True)
    subprocess.run(["mount", "--bind", copy, "/etc"], check=True)
    return "/etc/passwd"


def case_state_file_edges(args):
    # A state file that is a link out of the program's folder (here to /etc/passwd, as
    # root in a namespace of this test's own) is never written through; a state file
    # of mode 000 is rewritten with the owner's read and write bits.
    with Desktop(args, name="state-edges") as desktop:
        outside = private_system_folder(desktop)  # before start(): no threads yet
        with open(outside, "rb") as f:
            before = f.read()
        desktop.start()
        path = state_file(desktop)
        os.makedirs(os.path.dirname(path))
        os.symlink(outside, path)
        desktop.launch()
        ready(desktop)
        quit_from_menu(desktop)
        with open(outside, "rb") as f:
            check(f.read() == before, "the program wrote through the link to " + outside)
        check(os.path.islink(path) and os.readlink(path) == outside, "the link is left as it was")

        os.unlink(path)
        with open(path, "w") as f:
            json.dump({"main": dict(zip(MEMBERS, [700, 500, 0, 0, 0, 0, False, True, True, False]))}, f)
        os.chmod(path, 0)
        desktop.launch()
        ready(desktop)
        quit_from_menu(desktop)
        mode = stat.S_IMODE(os.stat(path).st_mode)
        check(mode & 0o600 == 0o600, "the owner can read and write the saved file again: %o" % mode)
        with open(path) as f:
            check(list(json.load(f)["main"]) == MEMBERS, "a complete record is saved")


CASES = {"restart_geometry": case_restart_geometry, "state_file_edges": case_state_file_edges, "second_launch": case_second_launch,
         "later_copy_without_display": case_later_copy_without_display,
         "over_bound_arguments": case_over_bound_arguments, "termination_signals": case_termination_signals}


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
