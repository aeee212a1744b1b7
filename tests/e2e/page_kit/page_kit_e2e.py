#!/usr/bin/env python3
"""The page kit's check page in the built program. A page project is made from nothing
with the packed package (npm install of the tarball, tsc --strict), served as the page
by the local web host; the page runs every call, reports each answer or refusal to the
web host, and the record must match the table the page also meets on the browser mock."""

import argparse
import json
import os
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from harness import Desktop, check, wait_for  # noqa: E402


def reports(desktop):
    out = []
    for line in desktop.web_log.matching(r"^GET /kit-report\?"):
        query = urllib.parse.parse_qs(line.split("?", 1)[1].split(" ")[0], keep_blank_values=True)
        out.append({key: values[0] for key, values in query.items()})
    return out


def main():
    parser = argparse.ArgumentParser()
    for option in ("--binary", "--devserver", "--tls-dir", "--tarball", "--node", "--source"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    args.demo = None
    project_tools = os.path.join(args.source, "tests", "unit", "page_api", "project")

    desktop = Desktop(args, name="page-kit")
    with desktop:
        site = os.path.join(desktop.tmp, "site")
        subprocess.run([args.node, os.path.join(project_tools, "make-project.mjs"), "--tarball", args.tarball,
                        "--tsc", os.path.join(args.source, "page-api", "node_modules", "typescript", "bin", "tsc"),
                        "--out", site], check=True)
        # An update endpoint that offers nothing newer: the check answers null, as on the mock.
        os.makedirs(os.path.join(site, "updater"))
        with open(os.path.join(site, "updater", "latest.json"), "w") as manifest:
            json.dump({"version": "0.0.1", "url": "https://127.0.0.1:47831/updater/none.tar.gz", "signature": "none"},
                      manifest)
        desktop.pages = site
        desktop.start()
        desktop.launch()

        wait_for(lambda: [r for r in reports(desktop) if "done" in r], "the page to report every call", 120)
        outcomes = [{"call": r["call"], "ok": r["ok"] == "1", "value": r["value"]}
                    for r in reports(desktop) if "n" in r]
        check(outcomes, "the page reported no call")
        record = os.path.join(desktop.tmp, "outcomes.json")
        with open(record, "w") as f:
            json.dump(outcomes, f)
        compared = subprocess.run([args.node, os.path.join(project_tools, "expected.mjs"), record],
                                  capture_output=True, text=True)
        print(compared.stdout, end="")
        check(compared.returncode == 0, "the program's answers differ from the table (above)")
        print("%d calls answered as on the browser mock" % len(outcomes))
        check(desktop.app.poll() is None, "the program ended while the page ran")


if __name__ == "__main__":
    main()
