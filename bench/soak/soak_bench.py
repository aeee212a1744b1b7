#!/usr/bin/env python3
"""Soak: drives the built program (quillet-local on its own Xvfb, with the local web
host) through a fixed amount of work and reports how the main process and the web
process grow: resident memory, open descriptors and threads, before and after, per
1,000 operations.

The page (bench/soak/page) does the work itself, round by round, as plan files ask:
mixed bridge calls (the program's commands, built-in families, resources, an unknown
command), events delivered to its own listener, tray image and menu changes, window
show/hide cycles through the program's commands, and page reloads (each load leaves a
listener and a menu resource behind, as a real page that is reloaded does). A warm-up
round of the same work comes first, and the figures are taken after it: the program's
memory settles only after a full round (allocator arenas, the engine's and the
toolkit's caches), and from then on stays flat.

  soak_bench.py --quillet BIN --devserver BIN --tls-dir DIR --page DIR --harness DIR
                [--scale F] [--rounds N]
"""

import argparse
import os
import shutil
import struct
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from processes import descendants  # noqa: E402

WORK = {"calls": 100000, "events": 1000, "tray": 50, "showHide": 200, "reloads": 200}


def png(width, height, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\0" + bytes(rgba) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def sample(pid):
    """RSS in kB, open descriptors, threads of one process."""
    rss = threads = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return {"rss": rss, "fds": len(os.listdir("/proc/%d/fd" % pid)), "threads": threads}


def snapshot(app_pid):
    out = {"main": (app_pid, sample(app_pid))}
    for name, label in (("WebKitWebProcess", "web"), ("WebKitNetworkProcess", "network")):
        pids = descendants(app_pid, name)
        if pids:
            out[label] = (pids[0], sample(pids[0]))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quillet", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--tls-dir", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--harness", required=True, help="tests/e2e/desktop (the desktop harness)")
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every amount of work")
    parser.add_argument("--rounds", type=int, default=1, help="measured rounds after the warm-up")
    args = parser.parse_args()
    sys.path.insert(0, args.harness)
    from harness import Desktop, wait_for  # noqa: E402

    work = {k: max(1, int(v * args.scale)) for k, v in WORK.items()}
    ops_per_round = sum(work.values()) + 1  # a round ends with one reload more than planned

    root = tempfile.mkdtemp(prefix="quillet-soak-")
    shutil.copy(os.path.join(args.page, "index.html"), root)
    with open(os.path.join(root, "icon-a.png"), "wb") as f:
        f.write(png(22, 22, (200, 40, 40, 255)))
    with open(os.path.join(root, "icon-b.png"), "wb") as f:
        f.write(png(22, 22, (40, 40, 200, 255)))

    desktop_args = argparse.Namespace(binary=args.quillet, devserver=args.devserver, tls_dir=args.tls_dir,
                                      demo=root, wm=None, artifacts=root)
    desktop = Desktop(desktop_args, pages=root, name="soak").start()
    try:
        desktop.launch()

        def run_round(number, plan):
            import json
            mark = time.monotonic()
            with open(os.path.join(root, "plan-%d.json" % number), "w") as f:
                json.dump(plan, f)
            done = "^GET /soak/round/%d/reloads-done" % number

            def finished():
                errors = desktop.web_log.matching("^GET /soak/error")
                if errors:
                    raise SystemExit("the soak page failed: %s" % errors[0])
                if desktop.app.poll() is not None:
                    raise SystemExit("the program ended: %s" % desktop.app_output()[-2000:])
                return desktop.web_log.matching(done)

            wait_for(finished, "round %d" % number, timeout=3600, interval=0.5)
            phases = [line.split("/")[-1] for line in desktop.web_log.matching("^GET /soak/round/%d/" % number)]
            print("round %d: %.0f s (%s)" % (number, time.monotonic() - mark, ", ".join(phases)), flush=True)
            time.sleep(3)  # let the last reload settle and the engine collect

        run_round(0, work)
        before = snapshot(desktop.app.pid)
        samples = [before]
        for number in range(1, args.rounds + 1):
            run_round(number, work)
            samples.append(snapshot(desktop.app.pid))
            print("after round %d: %s" % (number, "; ".join(
                "%s RSS %d kB, %d fds, %d threads" % (label, s["rss"], s["fds"], s["threads"])
                for label, (_, s) in samples[-1].items())), flush=True)
        after = samples[-1]
        ops = ops_per_round * args.rounds
        print()
        print("work per round: %s (%d operations); %d measured round(s) after a warm-up round" %
              (", ".join("%s %d" % kv for kv in work.items()), ops_per_round, args.rounds))
        print("%-8s %-8s %12s %12s %14s" % ("process", "measure", "before", "after", "per 1,000 ops"))
        for label in ("main", "web", "network"):
            if label not in before or label not in after:
                print("%-8s (not found)" % label)
                continue
            pid_before, b = before[label]
            pid_after, a = after[label]
            note = "" if pid_before == pid_after else "  (process replaced: %d -> %d)" % (pid_before, pid_after)
            for key, unit in (("rss", "kB"), ("fds", ""), ("threads", "")):
                growth = (a[key] - b[key]) * 1000.0 / ops
                print("%-8s %-8s %12s %12s %14s%s" % (label, key + (" " + unit if unit else ""), b[key], a[key],
                                                      "%+.2f" % growth, note))
        rss_growth = (after["main"][1]["rss"] - before["main"][1]["rss"]) * 10000.0 / ops / 1024
        print()
        print("main process: RSS %+.3f MB per 10,000 operations (target <= 1 MB); descriptors %+d; threads %+d" %
              (rss_growth, after["main"][1]["fds"] - before["main"][1]["fds"],
               after["main"][1]["threads"] - before["main"][1]["threads"]))
    finally:
        desktop.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
