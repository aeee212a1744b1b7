#!/usr/bin/env python3
"""The Debian package of the local build, installed and removed for real.

scripts/package --deb packages this build's quillet-local; apt-get installs it. Then:
the command is on the PATH and answers --version; the desktop entry validates, names
the quillet: link handler and the system's MIME cache knows it; the program starts
from the PATH under Xvfb with a tray host and shows its window on a tray click; a
second `quillet-local quillet://…` hands the link to the running page and ends with
status 0; "Check for Updates…" still finds the newer version the web host offers, and
the install is refused with the package manager's sentence. apt-get purge then leaves
nothing of the package on disk.

Only as root (it installs into the system); otherwise it exits 77, which CTest counts
as skipped."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from harness import Desktop, check, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "quillet-local"
IDENTIFIER = "io.quillet.local"
SKIP = 77
# What an installed copy answers when asked to install an update. The updater's text
# for a copy without a bundle marker is still the generic "…update it the way it was
# installed"; this step expects the package manager's own sentence, which the updater
# gives once it reads the package marker (quillet-package.json) that make-deb writes.
PACKAGE_MANAGER_REFUSAL = "installed by the system's package manager; update it there"
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=120"]


def run(argv, **kwargs):
    kwargs.setdefault("timeout", 240)
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def apt(*argv):
    result = run(APT + list(argv), env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    check(result.returncode == 0, "apt-get %s failed:\n%s%s" % (" ".join(argv), result.stdout, result.stderr))


def installed():
    status = run(["dpkg-query", "-W", "-f", "${db:Status-Status}", PACKAGE]).stdout
    return status not in ("", "not-installed")


def build_package(args, out):
    result = run(["bash", os.path.join(args.source, "scripts", "package"), "--variant", "local", "--binary",
                  args.binary, "--release-tool", args.release_tool, "--secret-key", args.secret_key, "--deb",
                  "--maintainer", "Quillet tests <tests@example.com>", "--out", out])
    check(result.returncode == 0, "scripts/package --deb failed:\n" + result.stdout + result.stderr)
    debs = [name for name in os.listdir(out) if name.endswith(".deb")]
    check(len(debs) == 1 and debs[0].startswith(PACKAGE + "_"), "one package: %r" % debs)
    return debs[0]


def offer_newer_version(args, out, site, version):
    """The web host offers the next patch version. Its archive is this build's folder
    (signed with the key the build trusts): a packaged copy refuses the install before
    it unpacks anything, so what the archive holds does not matter here."""
    shutil.copytree(os.path.join(HERE, "page"), site)
    shutil.copytree(os.path.join(out, "updater"), os.path.join(site, "updater"))
    major, minor, patch = version.split("-")[0].split("+")[0].split(".")
    newer = "%s.%s.%d" % (major, minor, int(patch) + 1)
    archive = [n for n in os.listdir(os.path.join(site, "updater")) if n.endswith(".tar.gz")][0]
    result = run([args.release_tool, "manifest", "--version", newer, "--output",
                  os.path.join(site, "updater", "latest.json"), "--base-url", "https://127.0.0.1:47831/updater/",
                  "--archive", os.path.join(site, "updater", archive)])
    check(result.returncode == 0, "manifest: " + result.stderr)
    return newer


def reports(desktop, event):
    found = []
    for line in desktop.web_log.matching(r"^GET /report\?"):
        fields = dict(urllib.parse.parse_qsl(line.split("?", 1)[1].split(" ")[0]))
        if fields.get("event") == event:
            found.append(fields)
    return found


def wait_report(desktop, event, timeout=60):
    try:
        return wait_for(lambda: (reports(desktop, event) or [None])[-1], "the page to report '%s'" % event,
                        timeout=timeout)
    except AssertionError:
        raise AssertionError("no '%s' report; the web host saw:\n%s" % (event, "\n".join(desktop.web_log.lines[-20:])))


def mime_cache_names_us():
    cache = "/usr/share/applications/mimeinfo.cache"
    if not os.path.exists(cache):
        return False
    with open(cache) as f:
        return any(line.startswith("x-scheme-handler/quillet=") and IDENTIFIER + ".desktop" in line for line in f)


def check_installed(version):
    command = shutil.which(PACKAGE)
    check(command == "/usr/bin/" + PACKAGE, "%s on the PATH: %r" % (PACKAGE, command))
    answered = run([PACKAGE, "--version"], env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
    check(answered.returncode == 0 and answered.stdout == "Quillet %s (%s)\n" % (version, IDENTIFIER),
          "--version: %r" % (answered,))
    entry = "/usr/share/applications/%s.desktop" % IDENTIFIER
    validated = run(["desktop-file-validate", entry])
    check(validated.returncode == 0 and not validated.stdout.strip(), "the desktop entry validates: %r" % (validated,))
    with open(entry) as f:
        text = f.read()
    check("\nMimeType=x-scheme-handler/quillet;\n" in text and "\nExec=%s %%u\n" % PACKAGE in text, text)
    if shutil.which("update-desktop-database"):
        check(mime_cache_names_us(), "the system's MIME cache names us for quillet: links")


def run_installed(args, site, version, newer):
    with Desktop(args, name="deb") as desktop:
        desktop.pages = site
        desktop.start()
        app = desktop.launch(PACKAGE)  # found on the PATH
        window = wait_for(desktop.main_window, "the main window to exist")
        wait_for(desktop.tray_icon, "the tray icon to be embedded")
        loaded = wait_report(desktop, "loaded")
        check(loaded["version"] == version, "the installed copy reports %s: %r" % (version, loaded))
        exe = os.readlink("/proc/%d/exe" % app.pid)
        check(exe == "/usr/lib/%s/quillet-app" % PACKAGE, "it runs the packaged program: %s" % exe)

        desktop.click_tray()
        wait_for(lambda: desktop.geometry(window)["mapped"], "the window shown on a tray click")

        link = "quillet://open/e2e?from=second-start"
        second = run([PACKAGE, link], env=desktop.env, timeout=30)
        check(second.returncode == 0, "the second start hands over and ends with 0: %r" % (second,))
        handed = wait_report(desktop, "link")
        check(handed["urls"] == link, "the page got the link: %r" % handed)
        check(app.poll() is None, "the first copy keeps running")

        desktop.choose_from_menu(2)  # Check for Updates…
        found = wait_report(desktop, "found")
        check((found["version"], found["current"]) == (newer, version), "the check still finds %s: %r" % (newer, found))
        failed = wait_report(desktop, "failed")
        print("screenshot:", desktop.screenshot("update-refused"))
        check(not reports(desktop, "installed"), "nothing was installed")
        check(PACKAGE_MANAGER_REFUSAL in failed["error"],
              "the page shows the package manager's sentence, got %r" % failed["error"])

        desktop.choose_from_menu(3)  # Quit
        check(app.wait(timeout=30) == 0, "Quit ends the program with status 0")


def check_purged(files):
    check(not installed(), "%s is purged" % PACKAGE)
    left = []
    for path in files:
        if not os.path.lexists(path):
            continue
        if os.path.isdir(path) and not os.path.islink(path):
            # A folder other packages share stays; one that only we used must go.
            owned = run(["dpkg-query", "-S", path]).returncode == 0
            if not owned and not os.listdir(path):
                left.append(path + "/")
            elif not owned:
                left.append(path + "/ (with %s)" % os.listdir(path)[:3])
        else:
            left.append(path)
    for folder in ("/usr/lib/" + PACKAGE, "/usr/share/doc/" + PACKAGE):
        if os.path.lexists(folder):
            left.append(folder)
    left += ["/var/lib/dpkg/info/" + n for n in os.listdir("/var/lib/dpkg/info") if n.startswith(PACKAGE + ".")]
    check(not left, "left on disk after purge: %r" % left)
    check(not mime_cache_names_us(), "the MIME cache no longer names us")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--source", "--binary", "--release-tool", "--secret-key", "--devserver", "--tls-dir", "--artifacts"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    args.wm = None
    args.demo = None
    if os.geteuid() != 0:
        print("skipped: installing a package needs root (CI runs this as root)")
        sys.exit(SKIP)
    for tool in ("apt-get", "dpkg-deb", "dpkg-shlibdeps", "desktop-file-validate"):
        if not shutil.which(tool):
            print("skipped: %s is missing (scripts/deps installs it)" % tool)
            sys.exit(SKIP)
    with open(args.binary + ".build-info.json") as f:
        version = json.load(f)["version"]

    tmp = tempfile.mkdtemp(prefix="quillet-deb-e2e-")
    try:
        out = os.path.join(tmp, "out")
        deb = build_package(args, out)
        newer = offer_newer_version(args, out, os.path.join(tmp, "site"), version)
        if installed():  # left by an interrupted run
            apt("purge", PACKAGE)
        started = time.monotonic()
        apt("install", "--no-install-recommends", os.path.join(out, deb))
        try:
            listed = run(["dpkg-query", "-L", PACKAGE]).stdout.splitlines()
            files = [os.path.normpath(line) for line in listed if line.startswith("/") and os.path.normpath(line) != "/"]
            check_installed(version)
            run_installed(args, os.path.join(tmp, "site"), version, newer)
        finally:
            apt("purge", PACKAGE)
        check_purged(files)
        print("installed, ran and purged in %.1f s" % (time.monotonic() - started))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok: deb")


if __name__ == "__main__":
    main()
