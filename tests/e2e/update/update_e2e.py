#!/usr/bin/env python3
"""The whole update loop with the built program, watched from outside. Version 1.0.0 of
the local build is packaged by scripts/package into a temporary folder and started
there under Xvfb with a tray host; 1.0.1, packaged and signed the same way, is served
with its manifest by the local HTTPS web host. The tray menu's "Check for Updates…"
calls the test page, which checks, downloads (with progress), installs and restarts
through the bridge and reports each step to the web host.

  --case update    the process now running is 1.0.1 from the same folder, with the
                   window where the user left it; the old process ended with status 0
  --case tampered  the archive on the server is altered: the page shows the signature
                   failure, 1.0.0 keeps running and stays installed"""

import argparse
import copy
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from harness import Desktop, check, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
IDENTIFIER = "io.quillet.local"
MOVED_TO = (300, 150)
RESIZED_TO = (640, 700)


def package(args, binary, out):
    result = subprocess.run(["bash", os.path.join(args.source, "scripts", "package"), "--binary", binary,
                             "--release-tool", args.release_tool, "--secret-key", args.secret_key,
                             "--notes", "Fixes for the update test.", "--out", out],
                            capture_output=True, text=True, timeout=120)
    check(result.returncode == 0, "scripts/package failed:\n" + result.stdout + result.stderr)
    return out


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def marker(bundle):
    with open(os.path.join(bundle, "quillet-bundle.json")) as f:
        return json.load(f)


def reports(desktop, event=None):
    """The page's reports, read from the web host's request log, oldest first."""
    found = []
    for line in desktop.web_log.matching(r"^GET /report\?"):
        fields = dict(urllib.parse.parse_qsl(line.split("?", 1)[1].split(" ")[0]))
        if event is None or fields.get("event") == event:
            found.append(fields)
    return found


def wait_report(desktop, event, after=0, timeout=60):
    def seen():
        # The event first: a failure the case expects may follow it within one poll.
        found = reports(desktop, event)
        if len(found) > after:
            return found[after]
        failed = reports(desktop, "failed")
        if event != "failed" and failed:
            raise AssertionError("the page reported a failure: %r" % failed[-1])
        return None
    try:
        return wait_for(seen, "the page to report '%s'" % event, timeout=timeout)
    except AssertionError:
        raise AssertionError("no '%s' report; the web host saw:\n%s" % (event, "\n".join(desktop.web_log.lines[-20:])))


def choose_check_for_updates(desktop):
    desktop.click_tray(button=3)
    time.sleep(0.8)
    desktop.keys("Down", "Down", "Down", "Return")  # open, reload, check for updates


def quit_from_menu(desktop):
    desktop.click_tray(button=3)
    time.sleep(0.8)
    desktop.keys("Up", "Return")  # Quit is the menu's last item


def ended(pid):
    """Gone, or a zombie: the restarted copy is not the test's child, and whoever
    adopted it may reap it late."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def pid_of(desktop, window):
    out = desktop.x("xdotool", "getwindowpid", window).strip()
    return int(out) if out.isdigit() else None


def end_strays(desktop):
    """Ends a restarted copy this test caused (not a child of the test): any process
    whose executable lies in the test's own temporary folder."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                exe = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            if exe.startswith(os.path.realpath(desktop.tmp) + os.sep):
                try:
                    os.kill(int(entry), 15)
                except OSError:
                    pass


def setup(args, desktop):
    """Installs 1.0.0 in <tmp>/apps/Quillet and publishes 1.0.1 on the web host's root."""
    work = os.path.join(desktop.tmp, "packages")
    old = package(args, args.old_binary, os.path.join(work, "1.0.0"))
    new = package(args, args.new_binary, os.path.join(work, "1.0.1"))
    bundle = os.path.join(desktop.tmp, "apps", "Quillet")
    shutil.copytree(os.path.join(old, "Quillet"), bundle, symlinks=True)
    site = os.path.join(desktop.tmp, "site")
    shutil.copytree(os.path.join(HERE, "page"), site)
    shutil.copytree(os.path.join(new, "updater"), os.path.join(site, "updater"))
    with open(os.path.join(site, "updater", "latest.json")) as f:
        manifest = json.load(f)
    check(manifest["version"] == "1.0.1", "the manifest names 1.0.1: %r" % manifest)
    # Published under the key this build looks for (linux-<arch>-folder), not macOS's.
    with open(args.new_binary + ".build-info.json") as f:
        key = json.load(f)["platform"]
    check(key.startswith("linux-") and key.endswith("-folder") and list(manifest["platforms"]) == [key],
          "the manifest's one entry is this build's platform %s: %r" % (key, manifest["platforms"]))
    args.platform = key
    # The programs as packaged (without debugging information), to compare the folder with.
    args.old_program = digest(os.path.join(old, "Quillet", "quillet"))
    args.new_program = digest(os.path.join(new, "Quillet", "quillet"))
    return bundle, site, manifest


def start_installed(args, desktop, bundle):
    run_args = copy.copy(args)
    run_args.binary = os.path.join(bundle, "quillet")
    desktop.args = run_args
    app = desktop.launch()
    window = wait_for(desktop.main_window, "the main window to exist")
    wait_for(desktop.tray_icon, "the tray icon to be embedded")
    loaded = wait_report(desktop, "loaded")
    check(loaded["version"] == "1.0.0", "the installed copy reports 1.0.0: %r" % loaded)
    return app, window


def case_update(args):
    with Desktop(args, name="update-loop") as desktop:
        try:
            update_loop(args, desktop)
        finally:
            end_strays(desktop)


def update_loop(args, desktop):
    bundle, site, manifest = setup(args, desktop)
    desktop.pages = site
    desktop.start()
    app, window = start_installed(args, desktop, bundle)
    old_pid = app.pid

    # The user shows the window, moves it and gives it a size of their own.
    desktop.click_tray()
    wait_for(lambda: desktop.geometry(window)["mapped"], "the window shown")
    desktop.x("xdotool", "windowsize", "--sync", window, str(RESIZED_TO[0]), str(RESIZED_TO[1]))
    desktop.x("xdotool", "windowmove", "--sync", window, str(MOVED_TO[0]), str(MOVED_TO[1]))
    wait_for(lambda: (lambda g: (g["x"], g["y"], g["width"], g["height"]) == MOVED_TO + RESIZED_TO)(
        desktop.geometry(window)), "the window moved to %r and sized %r" % (MOVED_TO, RESIZED_TO))

    choose_check_for_updates(desktop)
    # Where the window is as the program restarts: "Check for Updates…" brings it up at
    # the top right with the size the user gave it, and nothing moves it after that.
    # Read it as soon as it is there: the update may download, install and restart the
    # program within moments of the check.
    g = wait_for(lambda: (lambda g: g if g["mapped"] and (g["x"], g["y"]) != MOVED_TO else None)(
        desktop.geometry(window)), "the window brought up by the check")
    before = (g["x"], g["y"], g["width"], g["height"])
    check(before[2:] == RESIZED_TO, "the user's size kept: %r" % (before,))
    found = wait_report(desktop, "found")
    check((found["version"], found["current"]) == ("1.0.1", "1.0.0"), "check found 1.0.1: %r" % found)
    downloaded = wait_report(desktop, "downloaded")
    archive = os.path.join(site, "updater", os.path.basename(manifest["platforms"][args.platform]["url"]))
    size = os.path.getsize(archive)
    check(downloaded["started"] == "1" and downloaded["finished"] == "1", "one Started, one Finished: %r" % downloaded)
    check(int(downloaded["progress"]) >= 1 and downloaded["received"] == str(size) and downloaded["total"] == str(size),
          "progress adds up to the archive's %d bytes: %r" % (size, downloaded))
    wait_report(desktop, "installed")

    # The old process ends (status 0) and a new one takes its place.
    try:
        status = app.wait(timeout=60)
    except subprocess.TimeoutExpired:
        raise AssertionError("the old process did not end after the restart")
    check(status == 0, "the old process ends with status 0, got %r" % status)
    loaded = wait_report(desktop, "loaded", after=1, timeout=90)
    check(loaded["version"] == "1.0.1", "the restarted program reports 1.0.1: %r" % loaded)
    new_window = wait_for(desktop.main_window, "the new main window")
    new_pid = wait_for(lambda: pid_of(desktop, new_window), "the new window's process id")
    check(new_pid != old_pid, "a new process runs")
    exe = os.readlink("/proc/%d/exe" % new_pid)
    # The launcher replaced itself with the program beside it.
    check(exe == os.path.join(os.path.realpath(bundle), "quillet-app"), "it runs from the same folder: %s" % exe)
    check(marker(bundle) == {"identifier": IDENTIFIER, "version": "1.0.1", "executables": ["quillet", "quillet-app", "libquillet-updater.so"]},
          "the folder holds 1.0.1: %r" % marker(bundle))
    check(digest(os.path.join(bundle, "quillet")) == args.new_program, "the folder's program is 1.0.1")
    # The old process saved the window's place and size as it ended; the new one
    # starts hidden in the tray with them restored, as the page reads them through the
    # bridge (an unmapped window has no place on the X server to read).
    with open(os.path.join(desktop.env["XDG_CONFIG_HOME"], IDENTIFIER, ".window-state.json")) as f:
        saved = json.load(f)["main"]
    check((saved["x"], saved["y"], saved["width"], saved["height"]) == before,
          "the window state was saved at the restart: %r, window was at %r" % (saved, before))
    restored = (int(loaded["x"]), int(loaded["y"]), int(loaded["width"]), int(loaded["height"]))
    check(restored == before, "the new process restored it: %r" % (restored,))

    # The pointer still rests where the old icon was: move it off, so the new icon
    # sees it arrive (a press without an enter first is not a click to it).
    desktop.x("xdotool", "mousemove", "--sync", "700", "500")
    desktop.click_tray()
    shown = wait_for(lambda: (lambda g: g if g["mapped"] else None)(desktop.geometry(new_window)), "the window shown")
    check((shown["width"], shown["height"]) == before[2:], "the restored size on screen: %r" % shown)
    print("screenshot:", desktop.screenshot("after-update"))

    quit_from_menu(desktop)
    wait_for(lambda: ended(new_pid), "the updated program to quit", timeout=30)


def case_tampered(args):
    with Desktop(args, name="update-tampered") as desktop:
        bundle, site, manifest = setup(args, desktop)
        archive = os.path.join(site, "updater", os.path.basename(manifest["platforms"][args.platform]["url"]))
        with open(archive, "r+b") as f:  # one flipped bit in the middle of the archive
            f.seek(os.path.getsize(archive) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x01]))
        desktop.pages = site
        desktop.start()
        app, window = start_installed(args, desktop, bundle)
        desktop.click_tray()
        wait_for(lambda: desktop.geometry(window)["mapped"], "the window shown")

        choose_check_for_updates(desktop)
        wait_report(desktop, "found")
        failed = wait_report(desktop, "failed")
        check(failed["error"] == "The signature verification failed", "the page shows why: %r" % failed)
        check(not reports(desktop, "installed"), "nothing was installed")
        time.sleep(1)
        print("screenshot:", desktop.screenshot("tampered"))
        check(app.poll() is None, "1.0.0 keeps running")
        check(marker(bundle)["version"] == "1.0.0", "the folder still holds 1.0.0")
        check(digest(os.path.join(bundle, "quillet")) == args.old_program, "the folder's program is untouched")
        quit_from_menu(desktop)
        check(app.wait(timeout=30) == 0, "Quit ends 1.0.0 with status 0")


CASES = {"update": case_update, "tampered": case_tampered}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    for name in ("--old-binary", "--new-binary", "--release-tool", "--secret-key", "--source", "--devserver",
                 "--tls-dir", "--artifacts"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    args.binary = args.old_binary
    args.demo = None
    CASES[args.case](args)
    print("ok:", args.case)


if __name__ == "__main__":
    main()
