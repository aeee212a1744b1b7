#!/usr/bin/env python3
"""scripts/run's demo session outlives the update's restart. scripts/run serves the demo
offline with what is built and, with no display of its own, starts a virtual display and
a tray host and runs the local build from its bundle folder. The deep link
quillet://demo/update makes the page check, download and install the newer build that
scripts/run serves, and press "Restart now". The restarted copy must come up in the same
session (display, tray host, web host) and report the newer version; Ctrl-C then ends
scripts/run and everything it started, the restarted copy included."""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from harness import Output, check, wait_for  # noqa: E402

LOCAL_PORT = 47831


def copies(bundle_root):
    """Processes running a program from the demo's bundle folder."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                exe = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            if exe.startswith(bundle_root + os.sep):
                found.append(int(entry))
    return found


def page_reports(log_path, section):
    """The page's reports of one section, read from the web host's request log."""
    found = []
    try:
        with open(log_path, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return found
    for line in lines:
        if line.startswith("GET /selftest?"):
            fields = dict(urllib.parse.parse_qsl(line.split("?", 1)[1].split(" ")[0], keep_blank_values=True))
            if fields.get("section") == section:
                found.append(fields)
    return found


def port_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def line_value(output, pattern):
    for line in output.matching(pattern):
        return re.search(pattern, line).group(1)
    return None


def main():
    parser = argparse.ArgumentParser()
    for option in ("--source", "--build"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    tmp = tempfile.mkdtemp(prefix="quillet-run-e2e-")
    env = dict(os.environ)
    for var in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(var, None)
    runtime = os.path.join(tmp, "run")
    os.makedirs(runtime, mode=0o700)
    env.update({
        "HOME": tmp, "XDG_CONFIG_HOME": os.path.join(tmp, "config"), "XDG_DATA_HOME": os.path.join(tmp, "data"),
        "XDG_CACHE_HOME": os.path.join(tmp, "cache"), "XDG_RUNTIME_DIR": runtime,
        "QUILLET_BUILD_DIR": args.build, "QUILLET_RUN_PREBUILT": "1", "QUILLET_RUN_OFFLINE": "1",
    })
    bundle_root = os.path.realpath(os.path.join(args.build, "demo-bundle"))
    wait_for(lambda: port_free(LOCAL_PORT), "port %d to be free" % LOCAL_PORT, timeout=60)
    # Its own process group, so that Ctrl-C reaches the script and its jobs as a
    # terminal's would.
    run = subprocess.Popen(["bash", os.path.join(args.source, "scripts", "run"), "--stay"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    output = Output(run.stdout)
    try:
        def said(pattern, what, timeout=120):
            def seen():
                check(run.poll() is None, "scripts/run ended early:\n" + "\n".join(output.lines))
                return line_value(output, pattern)
            return wait_for(seen, what, timeout)

        web_log = said(r"^run: the local web host logs its requests to (.+)$", "the web host's log")
        served = said(r"^run: serving version (\S+ as the update of \S+)$", "the served update")
        new, old = served.split(" as the update of ")
        check(old != new, "a newer version is served: %s -> %s" % (old, new))
        display = said(r"^run: Quillet runs on display (:\d+)", "the session to be up")
        check(any(r["text"] == old for r in page_reports(web_log, "ready")), "the first copy reports %s" % old)
        x_env = dict(env, DISPLAY=display)

        launcher = os.path.join(bundle_root, "Quillet", "quillet-local")
        handed = subprocess.run([launcher, "quillet://demo/update"], env=x_env, timeout=30)
        check(handed.returncode == 0, "the deep link was handed over")

        def restarted():
            check(run.poll() is None, "scripts/run ended with the first copy:\n" + "\n".join(output.lines))
            failed = [r for r in page_reports(web_log, "updates") if r["state"] != "ok"]
            check(not failed, "the update failed: %r" % failed)
            return [r for r in page_reports(web_log, "ready") if r["text"] == new]
        wait_for(restarted, "the restarted copy to report %s" % new, timeout=120)

        # The restarted copy's tray icon sits in the same tray host on the same display.
        def tray_icon():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quillet$"], env=x_env,
                                   capture_output=True, text=True).stdout.split()
            for window in found:
                info = subprocess.run(["xwininfo", "-id", window], env=x_env, capture_output=True, text=True).stdout
                width = re.search(r"Width: (\d+)", info)
                if width and int(width.group(1)) < 100:
                    return window
            return None
        wait_for(tray_icon, "the restarted copy's tray icon")
        running = copies(bundle_root)
        check(len(running) == 1, "one copy runs after the restart: %r" % running)

        os.killpg(run.pid, signal.SIGINT)
        check(run.wait(timeout=30) == 130, "Ctrl-C ends scripts/run")
        wait_for(lambda: not copies(bundle_root), "the restarted copy to end with the session", timeout=15)
        wait_for(lambda: port_free(LOCAL_PORT), "the web host to end with the session", timeout=15)
        print("ok: %s restarted into %s in the same session" % (old, new))
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGTERM)
            try:
                run.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
        for pid in copies(bundle_root):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
