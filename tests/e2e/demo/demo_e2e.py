#!/usr/bin/env python3
"""The demo page in the built program, run from an updatable bundle folder with a signed
newer version on the local web host. A later copy hands over the deep link
quillet://demo/selftest; the page then goes through every section as a person would and
reports each outcome as a request to the web host, which this test reads."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from harness import Desktop, check, wait_for  # noqa: E402

def reports(desktop):
    out = []
    for line in desktop.web_log.matching(r"^GET /selftest\?"):
        query = urllib.parse.parse_qs(line.split("?", 1)[1].split(" ")[0], keep_blank_values=True)
        out.append({key: values[0] for key, values in query.items()})
    return out


def painted(desktop):
    """A screenshot once the page's text is on screen (an unpainted window is one flat
    colour), else None."""
    path = desktop.screenshot("page")
    g = desktop.geometry(desktop.main_window())
    crop = "%dx%d+%d+%d" % (g["width"], g["height"], g["x"], g["y"])
    colours = desktop.x("convert", path, "-crop", crop, "-format", "%k", "info:").strip()
    return path if colours.isdigit() and int(colours) > 16 else None


def main():
    parser = argparse.ArgumentParser()
    for option in ("--binary", "--next-binary", "--devserver", "--tls-dir", "--demo", "--build", "--source",
                   "--artifacts"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    desktop = Desktop(args, name="demo")
    with desktop:
        # The page and a signed newer version, served by the local web host.
        site = os.path.join(desktop.tmp, "site")
        shutil.copytree(args.demo, site)
        next_version = subprocess.run(["bash", os.path.join(args.source, "demo", "make-update.sh"), args.next_binary,
                                       site], check=True, capture_output=True, text=True).stdout.strip()
        # The program runs from an updatable bundle folder, as a packaged copy would.
        bundle = os.path.join(desktop.tmp, "apps", "Quillet")
        os.makedirs(bundle)
        binary = os.path.join(bundle, "quillet-local")
        shutil.copy2(args.binary, binary)
        shutil.copy2(args.binary + "-app", binary + "-app")  # the program the launcher starts
        # The update engine's module, which the program opens from its own folder.
        shutil.copy2(os.path.join(os.path.dirname(args.binary), "libquillet-updater.so"), bundle)
        with open(os.path.join(bundle, "quillet-bundle.json"), "w") as marker:
            json.dump({"identifier": "io.quillet.local", "version": "0.0.1"}, marker)
        args.binary = binary
        desktop.pages = site
        desktop.start()
        desktop.launch()

        wait_for(lambda: [r for r in reports(desktop) if r.get("section") == "ready"], "the demo page to be ready", 60)
        later = desktop.spawn([binary, "quillet://demo/selftest"])
        check(later.wait(timeout=30) == 0, "the later copy must hand over and end with status 0")
        wait_for(lambda: [r for r in reports(desktop) if r.get("section") == "done"], "the self-test to finish", 120)

        results = [r for r in reports(desktop) if r["section"] not in ("ready", "done")]
        for r in results:
            print("%-14s %-5s %s" % (r["section"], r["state"], r["text"]))

        def outcome(section, text_part):
            found = [r for r in results if r["section"] == section and text_part in r["text"]]
            check(found, "no %s result containing %r" % (section, text_part))
            return found[-1]["state"]

        # (section, part of the text shown, expected state); "expected" is what a call is
        # there to show that is not a success (a refusal, a service this machine lacks).
        expected = [
            ("app", "set_tray_title: done", "ok"),
            ("app", "set_tray_image sun: done", "ok"),
            ("app", "set_tray_image (not a PNG): done; the icon stays as it was", "expected"),
            ("events", "20 events received in order", "ok"),
            ("events", "refused, as it should be: invalid args `event` for command `emit`: Event name must include "
             "only alphanumeric characters", "expected"),
            ("autostart", "enable", "ok"),
            ("links", "refused, as it should be: Not allowed to open url file:///etc/hostname", "expected"),
            ("state", " at ", "ok"),
            ("state", "refused, as it should be: Command plugin:window-state|filename not allowed by ACL", "expected"),
            ("updates", "version %s is available" % next_version, "ok"),
            ("updates", "installed %s; restart to run it" % next_version, "ok"),
        ]
        for section, text_part, state in expected:
            check(outcome(section, text_part) == state, "%s %r should be %s" % (section, text_part, state))
        # Sent only where a notification server can show it; this desktop may have none.
        if any(r["section"] == "notifications" and "asked the system to show it" in r["text"] for r in results):
            check(outcome("notifications", "asked the system to show it") == "ok", "a sent notification is ok")
        else:
            check(outcome("notifications", "not sent, permission is denied: no notification server is running")
                  == "expected", "without a notification server nothing is claimed as sent")

        # The install replaced the bundle folder with the served version's tree.
        with open(os.path.join(bundle, "quillet-bundle.json")) as marker:
            check(json.load(marker)["version"] == next_version, "the bundle was not replaced")
        # Its own entry, not the name every build of Quillet once shared.
        autostart = os.path.join(desktop.env["XDG_CONFIG_HOME"], "autostart")
        check(os.listdir(autostart) == ["io.quillet.local.desktop"], "launch at login wrote %r" % os.listdir(autostart))

        # The hand-off showed the window at the top right: a picture of the page after the run.
        wait_for(lambda: desktop.geometry(desktop.main_window())["mapped"], "the window to be shown")
        print("screenshot:", wait_for(lambda: painted(desktop), "the shown page to be painted", 20))


if __name__ == "__main__":
    main()
