#!/usr/bin/env python3
"""The Debian package that `scripts/package --deb` makes of the shipped program.

  layout    the files and where they go (program under /usr/lib/quillet/, the command
            /usr/bin/quillet, desktop entry, icons at the folder's sizes, metainfo,
            manual page, copyright, changelog), owned by root; the package marker
            instead of the bundle marker; version, architecture and library
            dependencies (from dpkg-shlibdeps) in its fields; the desktop entry
            validates and names the link handler
  lintian   no error and no warning
  version   a SemVer pre-release becomes a Debian version that sorts before the release
Each case prints its name; the last line counts them."""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from cases import run_cases  # noqa: E402

ARGS = None
MAINTAINER = "Quillet Publisher <publisher@example.com>"
PACKAGE = {}  # made once, shared by the cases


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=240, **kwargs)


def make_package(tmp):
    out = os.path.join(tmp, "out")
    result = run(["bash", os.path.join(ARGS.source, "scripts", "package"), "--binary", ARGS.launcher,
                  "--release-tool", ARGS.release, "--secret-key", ARGS.secret_key, "--deb", "--maintainer", MAINTAINER,
                  "--notes", "Packaged by the test.", "--out", out])
    assert result.returncode == 0, "scripts/package --deb failed:\n" + result.stdout + result.stderr
    debs = [name for name in os.listdir(out) if name.endswith(".deb")]
    assert len(debs) == 1, os.listdir(out)
    PACKAGE.update(deb=os.path.join(out, debs[0]), folder=os.path.join(out, "Quillet"), tmp=tmp)
    return PACKAGE


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def case_layout(tmp):
    package = make_package(tmp)
    deb = package["deb"]
    with open(ARGS.launcher + ".build-info.json") as f:
        info = json.load(f)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    assert os.path.basename(deb) == "quillet_%s_%s.deb" % (info["version"], arch), deb

    fields = dict(line.split(": ", 1) for line in run(["dpkg-deb", "-f", deb]).stdout.splitlines()
                  if ": " in line and not line.startswith(" "))
    assert (fields["Package"], fields["Version"], fields["Architecture"]) == ("quillet", info["version"], arch), fields
    assert fields["Maintainer"] == MAINTAINER, fields
    for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsodium23", "libcurl4"):
        assert library in fields["Depends"], "%s in Depends: %s" % (library, fields["Depends"])

    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    entries = {}
    for line in listing:
        parts = line.split()
        path = parts[5].lstrip(".")
        entries[path.rstrip("/") or "/"] = (parts[0], parts[1], " ".join(parts[5:]))
    identifier = info["identifier"]
    expected = ["/usr/lib/quillet/quillet", "/usr/lib/quillet/quillet-app", "/usr/lib/quillet/libquillet-updater.so",
                "/usr/lib/quillet/quillet-package.json",
                "/usr/bin/quillet", "/usr/share/applications/%s.desktop" % identifier,
                "/usr/share/metainfo/%s.metainfo.xml" % identifier, "/usr/share/man/man1/quillet.1.gz",
                "/usr/share/doc/quillet/copyright", "/usr/share/doc/quillet/changelog.gz"]
    folder_icons = sorted(os.listdir(os.path.join(package["folder"], "share", "icons", "hicolor")))
    assert folder_icons, "the folder ships icons"
    expected += ["/usr/share/icons/hicolor/%s/apps/%s.png" % (size, identifier) for size in folder_icons]
    missing = [path for path in expected if path not in entries]
    assert not missing, "missing from the package: %r" % missing
    assert entries["/usr/bin/quillet"][2].endswith("-> ../lib/quillet/quillet"), entries["/usr/bin/quillet"]
    assert not any(path.endswith("quillet-bundle.json") for path in entries), "no bundle marker: not self-updating"
    assert all(owner == "root/root" for _, owner, _ in entries.values()), "every file is root's"
    for exe in ("/usr/lib/quillet/quillet", "/usr/lib/quillet/quillet-app"):
        assert entries[exe][0] == "-rwxr-xr-x", entries[exe]
    # The update engine's module, opened from the program's folder, is a library (not executable).
    assert entries["/usr/lib/quillet/libquillet-updater.so"][0] == "-rw-r--r--", entries

    root = os.path.join(tmp, "root")
    assert run(["dpkg-deb", "-x", deb, root]).returncode == 0
    with open(os.path.join(root, "usr/lib/quillet/quillet-package.json")) as f:
        assert json.load(f) == {"identifier": identifier, "version": info["version"], "package": "quillet",
                                "manager": "dpkg"}
    desktop = os.path.join(root, "usr/share/applications/%s.desktop" % identifier)
    validated = run(["desktop-file-validate", desktop])
    assert validated.returncode == 0 and not validated.stdout.strip(), validated
    with open(desktop) as f:
        text = f.read()
    assert "\nExec=quillet %u\n" in text and "\nMimeType=x-scheme-handler/quillet;\n" in text, text
    assert "\nIcon=%s\n" % identifier in text, text
    for size in folder_icons:
        width, height = png_size(os.path.join(root, "usr/share/icons/hicolor/%s/apps/%s.png" % (size, identifier)))
        assert "%dx%d" % (width, height) == size, "%s holds a %dx%d icon" % (size, width, height)
    changelog = run(["sh", "-c", 'gzip -dc "$1"', "sh", os.path.join(root, "usr/share/doc/quillet/changelog.gz")])
    assert changelog.stdout.startswith("quillet (%s) unstable; urgency=medium" % info["version"]), changelog.stdout
    assert "Packaged by the test." in changelog.stdout and MAINTAINER in changelog.stdout, changelog.stdout


def case_lintian(tmp):
    deb = PACKAGE.get("deb") or make_package(tmp)["deb"]
    result = run(["lintian", "--tag-display-limit", "0", "--fail-on", "error,warning", deb])
    flagged = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
    assert result.returncode == 0 and not flagged, "lintian (%d):\n%s%s" % (result.returncode, result.stdout,
                                                                          result.stderr)


def case_prerelease_version(tmp):
    folder = PACKAGE.get("folder") or make_package(tmp)["folder"]
    copy = os.path.join(tmp, "Quillet")
    shutil.copytree(folder, copy, symlinks=True)
    # Only the version matters here: small executables keep the packaging quick.
    for exe in ("quillet", "quillet-app"):
        shutil.copy(shutil.which("true"), os.path.join(copy, exe))
    with open(os.path.join(copy, "quillet-bundle.json"), "w") as f:
        json.dump({"identifier": "io.quillet.app", "version": "1.2.0-rc.1+build-7"}, f)
    made = run(["bash", os.path.join(ARGS.source, "packaging", "linux", "make-deb"), "--folder", copy,
                "--out", os.path.join(tmp, "rc"), "--maintainer", MAINTAINER])
    assert made.returncode == 0, made.stderr
    version = run(["dpkg-deb", "-f", made.stdout.strip(), "Version"]).stdout.strip()
    assert version == "1.2.0~rc.1+build~7", version
    for lower, higher in (("1.2.0~rc.1+build~7", "1.2.0"), ("1.1.9", "1.2.0~rc.1+build~7")):
        assert run(["dpkg", "--compare-versions", lower, "lt", higher]).returncode == 0, (lower, higher)


CASES = [case_layout, case_lintian, case_prerelease_version]


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--source", "--launcher", "--release", "--secret-key"):
        parser.add_argument(name, required=True)
    ARGS = parser.parse_args()
    run_cases(CASES, "quillet-deb-test-", keep_until_end=True)


if __name__ == "__main__":
    main()
