#!/usr/bin/env python3
"""Start-up of Quillet's local variant against a bare GTK 3 + WebKitGTK 4.1 program.

Both start cold (a fresh process and a fresh, empty HOME each time) on one private
Xvfb display and one private session bus (as a login session has), with the same
web-process sandbox setting, against the same local HTTPS page. A start counts as
loaded when the page's onload request reaches the server.
The two programs take turns (pairs, alternating which goes first) so that the load of
a shared machine falls on both alike.

Per start: exec -> loaded; PSS of the whole process tree (program, web and network
processes, sandbox helpers) once loaded and settled; the main process's peak RSS;
how many times the page itself was requested; and whether it loaded within 30 s.

  startup_bench.py --quillet BIN --bare BIN --devserver BIN --tls-dir DIR --page DIR
                   [--pairs N] [--record FILE]     run N pairs (default 9), print the summary
                   [--only quillet|bare]           N starts of one program (never-loaded count)
                   [--no-session-bus]              no bus: each start autolaunches one
  startup_bench.py --report FILE...                summarise recorded starts
"""

import argparse
import json
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from processes import descendants  # noqa: E402

PORT = 47831
PAGE_PATH = "/app?compact=1"
LOADED_WITHIN = float(os.environ.get("STARTUP_BENCH_WITHIN", "30"))
SETTLE = 1.0  # after loading, before memory is read


# ---- processes ----------------------------------------------------------------------

def process_tree(root):
    return [root] + descendants(root)


def kb_field(path, name):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def end_tree(child, tree):
    for pid in [child.pid] + tree:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    child.wait()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(os.path.exists("/proc/%d" % pid) for pid in tree):
        time.sleep(0.05)


class Server:
    """The local HTTPS host; every request line is kept with the time it arrived."""

    def __init__(self, args):
        wait_port_free()
        self.process = subprocess.Popen(
            [args.devserver, "--root", args.page, "--port", str(PORT), "--cert", os.path.join(args.tls_dir, "cert.pem"),
             "--key", os.path.join(args.tls_dir, "key.pem")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        threading.Thread(target=self._read, daemon=True).start()
        if not self.wait_for(0, "listening", time.monotonic() + 30):
            self.process.kill()
            sys.exit("the local web host did not start")

    def _read(self):
        for raw in iter(self.process.stdout.readline, b""):
            with self.arrived:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").strip()))
                self.arrived.notify_all()

    def mark(self):
        with self.lock:
            return len(self.lines)

    def wait_for(self, since, prefix, deadline):
        with self.arrived:
            while True:
                for at, line in self.lines[since:]:
                    if line.startswith(prefix):
                        return at
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.arrived.wait(left)

    def count(self, since, prefix):
        with self.lock:
            return sum(1 for _, line in self.lines[since:] if line.startswith(prefix))

    def close(self):
        self.process.terminate()
        self.process.wait()


def wait_port_free():
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with socket.socket() as s:
            s.settimeout(0.2)
            if s.connect_ex(("127.0.0.1", PORT)) != 0:
                return
        time.sleep(0.2)
    sys.exit("port %d stays busy: another web host runs there" % PORT)


def start_display():
    read_end, write_end = os.pipe()
    # -noreset: no server reset between two starts (a start would be refused during one).
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1440x900x24", "-nolisten", "tcp",
                             "-noreset"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    if select.select([read_end], [], [], 30)[0]:
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.strip():
        sys.exit("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


def start_session_bus(env):
    """A private session bus for the run, as a login session has one; None if it did not start."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = b""
    if select.select([bus.stdout], [], [], 10)[0]:
        address = bus.stdout.readline().strip()
    if not address:
        bus.kill()
        bus.wait()
        return None
    env["DBUS_SESSION_BUS_ADDRESS"] = address.decode()
    return bus


def base_env(display, runtime):
    env = dict(os.environ)
    # Never the caller's own session bus: the run gets a private one (or, with
    # --no-session-bus, none, and each start autolaunches one on the display).
    for var in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"):
        env.pop(var, None)
    # One runtime directory for the whole run, as a login session has.
    env.update({"DISPLAY": display, "NO_AT_BRIDGE": "1", "GDK_SCALE": "1", "XDG_RUNTIME_DIR": runtime})
    # Both programs keep the sandbox unless this machine cannot make its namespaces.
    if subprocess.run(["bwrap", "--ro-bind", "/", "/", "--unshare-all", "--die-with-parent", "true"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        env["QUILLET_TEST_DISABLE_WEB_SANDBOX"] = "1"
    return env


def one_start(kind, argv, env, server, logs=None):
    home = tempfile.mkdtemp(prefix="quillet-bench-")
    env = dict(env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"))
    since = server.mark()
    started = time.monotonic()
    output = open(os.path.join(logs, "%s-%d.log" % (kind, since)), "wb") if logs else subprocess.DEVNULL
    child = subprocess.Popen(argv, env=env, stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
    if logs:
        output.close()
    loaded_at = server.wait_for(since, "GET /loaded", started + LOADED_WITHIN)
    record = {"kind": kind, "loaded_ms": None, "pss_kb": None, "peak_rss_kb": None}
    if loaded_at is not None:
        record["loaded_ms"] = (loaded_at - started) * 1000.0
        time.sleep(SETTLE)
        tree = process_tree(child.pid)
        pss = [kb_field("/proc/%d/smaps_rollup" % pid, "Pss") for pid in tree]
        record["pss_kb"] = sum(p for p in pss if p)
        record["peak_rss_kb"] = kb_field("/proc/%d/status" % child.pid, "VmHWM")
    else:
        tree = process_tree(child.pid)
    record["page_requests"] = server.count(since, "GET " + PAGE_PATH)
    end_tree(child, tree)
    shutil.rmtree(home, ignore_errors=True)
    return record


# ---- report -------------------------------------------------------------------------

def summarise(records):
    # Times and sizes come from the interleaved pairs only; every start counts for
    # whether it loaded at all.
    paired = [r for r in records if not r.get("solo")]
    quillet = [r for r in paired if r["kind"] == "quillet"]
    bare = [r for r in paired if r["kind"] == "bare"]
    pairs = {}
    for r in paired:
        pairs.setdefault((r.get("run", ""), r["pair"]), {})[r["kind"]] = r
    lines = [
        "Start-up: Quillet (quillet-local) against a bare GTK 3 + WebKitGTK 4.1 program, same page, same sandbox.",
        "Absolute times and sizes on a shared machine are noise; the ratios (Quillet / bare, same run) are the figure.",
        "",
        "%-34s %16s %16s %8s %15s" % ("what (median, min-max)", "Quillet", "bare", "ratio", "pair ratios"),
    ]

    def row(title, key, scale, unit):
        q = [r[key] for r in quillet if r[key] is not None]
        b = [r[key] for r in bare if r[key] is not None]
        if not q or not b:
            lines.append("%-34s %16s" % (title, "no data"))
            return
        per_pair = [p["quillet"][key] / p["bare"][key] for p in pairs.values()
                    if "quillet" in p and "bare" in p and p["quillet"][key] and p["bare"][key]]
        spread = "%.2f-%.2f" % (min(per_pair), max(per_pair)) if per_pair else "-"

        def fmt(values):
            return "%.1f %s" % (statistics.median(values) / scale, unit)

        lines.append("%-34s %16s %16s %8.2f %15s" % (title, fmt(q), fmt(b), statistics.median(q) / statistics.median(b),
                                                      spread))
        lines.append("%-34s %16s %16s" % ("", "(%.1f-%.1f)" % (min(q) / scale, max(q) / scale),
                                          "(%.1f-%.1f)" % (min(b) / scale, max(b) / scale)))

    row("exec -> page loaded", "loaded_ms", 1.0, "ms")
    row("PSS of the process tree", "pss_kb", 1024.0, "MB")
    row("main process peak RSS", "peak_rss_kb", 1024.0, "MB")
    all_q = [r for r in records if r["kind"] == "quillet"]
    all_b = [r for r in records if r["kind"] == "bare"]
    never_q = sum(1 for r in all_q if r["loaded_ms"] is None)
    never_b = sum(1 for r in all_b if r["loaded_ms"] is None)
    lines.append("%-34s %16s %16s" % ("never loaded within %d s" % LOADED_WITHIN, "%d of %d" % (never_q, len(all_q)),
                                      "%d of %d" % (never_b, len(all_b))))
    if all_q:
        lines.append("%-34s %16s %16s" % ("page requests per start (max)", max(r["page_requests"] for r in all_q),
                                          max(r["page_requests"] for r in all_b) if all_b else "-"))
    lines.append("%-34s %16d %16d" % ("starts (paired)", len(quillet), len(bare)))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quillet")
    parser.add_argument("--bare")
    parser.add_argument("--devserver")
    parser.add_argument("--tls-dir")
    parser.add_argument("--page")
    parser.add_argument("--pairs", type=int, default=9)
    parser.add_argument("--record", help="append every start to this file (JSON lines)")
    parser.add_argument("--report", nargs="+", help="summarise recorded starts instead of running")
    parser.add_argument("--logs", help="keep each start's output in this directory")
    parser.add_argument("--no-session-bus", action="store_true",
                        help="give the programs no session bus (each start then autolaunches one on the display)")
    parser.add_argument("--only", choices=["quillet", "bare"],
                        help="start only this program, --pairs times (counts towards never-loaded only)")
    args = parser.parse_args()

    if args.report:
        records = []
        for path in args.report:
            with open(path) as f:
                records.extend(json.loads(line) for line in f if line.strip())
        print(summarise(records))
        return

    for name in ("quillet", "bare", "devserver", "tls_dir", "page"):
        if not getattr(args, name):
            parser.error("--%s is required" % name.replace("_", "-"))
    url = "https://127.0.0.1:%d%s&t=0" % (PORT, PAGE_PATH)
    argv = {
        "quillet": [args.quillet],
        "bare": [args.bare, url, "--trust", os.path.join(args.tls_dir, "cert.pem"), "127.0.0.1"],
    }
    server = Server(args)
    try:
        xvfb, display = start_display()
    except BaseException:
        server.close()
        raise
    runtime = tempfile.mkdtemp(prefix="quillet-bench-run-")
    env = base_env(display, runtime)
    bus = None
    run_id = "%d-%d" % (os.getpid(), int(time.time()))
    records = []
    try:
        if not args.no_session_bus:
            bus = start_session_bus(env)
            if bus is None:
                sys.exit("the private session bus did not start (is dbus-daemon installed?)")
        for pair in range(args.pairs):
            order = ["quillet", "bare"] if pair % 2 == 0 else ["bare", "quillet"]
            for kind in [args.only] if args.only else order:
                record = one_start(kind, argv[kind], env, server, args.logs)
                record.update({"run": run_id, "pair": pair, "solo": bool(args.only)})
                records.append(record)
                if args.record:
                    with open(args.record, "a") as f:
                        f.write(json.dumps(record) + "\n")
                loaded = "%.0f ms" % record["loaded_ms"] if record["loaded_ms"] is not None else "NEVER LOADED"
                print("pair %2d %-7s %s" % (pair, kind, loaded), file=sys.stderr, flush=True)
                if record["loaded_ms"] is None:
                    print("  web host saw: %r" % [line for _, line in server.lines[-8:]], file=sys.stderr)
    finally:
        server.close()
        if bus is not None:
            bus.terminate()
            bus.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(runtime, ignore_errors=True)
    print(summarise(records))


if __name__ == "__main__":
    main()
