#!/usr/bin/env python3
"""The command lines a user or a publisher meets first.

  help      every tool and script answers --help (and -h) with its usage, exit 0,
            and does nothing else: no command of the build, package or desktop tools
            is run (they are stand-ins on the PATH that record a call), no file
            appears or changes in the tree, the home folder or the working folder.
            A script or tool added later without a row here fails the test.
  version   the launcher and quillet-release answer --version without a display; the
            launcher's version is the build's
  desktop   register-desktop-entry adds the menu entry, icons and link handler for a
            folder, and --remove takes all of them away again, leaving other
            handlers alone
Each case prints its name; the last line counts them."""

import argparse
import json
import os
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from cases import run_cases  # noqa: E402

ARGS = None

# Commands that a script doing real work would reach for. Each is replaced by a
# stand-in that records its call and fails.
STAND_INS = ["cmake", "ctest", "ninja", "make", "cc", "c++", "gcc", "g++", "clang", "clang++", "apt-get", "apt",
             "dpkg", "dpkg-deb", "dpkg-shlibdeps", "sudo", "npm", "node", "Xvfb", "trayer", "xdotool", "curl", "git",
             "minisign", "strip", "tar", "xdg-mime", "update-desktop-database", "bwrap", "openbox"]


def sandbox(tmp):
    """A copy of the scripts in a throwaway tree, a home, a working folder and the
    stand-ins first on the PATH."""
    tree = os.path.join(tmp, "tree")
    for part in ("scripts", "packaging", "cmake", "demo"):
        shutil.copytree(os.path.join(ARGS.source, part), os.path.join(tree, part), symlinks=True,
                        ignore=shutil.ignore_patterns("node_modules"))
    stand_ins = os.path.join(tmp, "stand-ins")
    os.makedirs(stand_ins)
    calls = os.path.join(tmp, "calls.log")
    for name in STAND_INS:
        path = os.path.join(stand_ins, name)
        with open(path, "w") as f:
            f.write('#!/bin/sh\necho "%s $*" >>"%s"\nexit 97\n' % (name, calls))
        os.chmod(path, 0o755)
    home, cwd = os.path.join(tmp, "home"), os.path.join(tmp, "cwd")
    os.makedirs(home)
    os.makedirs(cwd)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_DATA_HOME": os.path.join(home, ".local", "share"), "PATH": stand_ins + ":" + env["PATH"]})
    env.pop("QUILLET_RELEASE_TOOL", None)
    return tree, cwd, env, calls


def snapshot(*roots):
    seen = {}
    for root in roots:
        for folder, dirs, files in os.walk(root):
            for name in dirs + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                seen[path] = (stat.S_IFMT(st.st_mode), st.st_size, st.st_mtime_ns)
    return seen


def help_rows(tree):
    """(label, argv) for every tool and script, each asked for its usage."""
    rows = [
        ("quillet (launcher)", [ARGS.launcher]),
        ("quillet-release", [ARGS.release]),
        ("quillet-update", [ARGS.update]),
        ("quillet-devserver", [ARGS.devserver]),
        ("url-conformance", [ARGS.url_conformance]),
    ]
    covered_tools = {"quillet-release", "quillet-update", "devserver", "url-conformance"}
    tools = {name for name in os.listdir(os.path.join(ARGS.source, "tools"))
             if os.path.isfile(os.path.join(ARGS.source, "tools", name, "CMakeLists.txt"))}
    assert tools <= covered_tools, "tools without a --help row here: %s" % sorted(tools - covered_tools)
    for folder in ("scripts", os.path.join("packaging", "linux")):
        for name in sorted(os.listdir(os.path.join(tree, folder))):
            path = os.path.join(tree, folder, name)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                rows.append((os.path.join(folder, name), [path]))
    return rows


def case_help(tmp):
    tree, cwd, env, calls = sandbox(tmp)
    rows = help_rows(tree)
    assert len(rows) >= 14, "the scripts were found: %r" % [label for label, _ in rows]
    problems = []
    for label, argv in rows:
        for flag in ("--help", "-h"):
            before = snapshot(tree, env["HOME"], cwd)
            try:
                result = subprocess.run(argv + [flag], cwd=cwd, env=env, capture_output=True, text=True, timeout=20,
                                        stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                problems.append("%s %s: still running after 20 s" % (label, flag))
                continue
            called = open(calls).read() if os.path.exists(calls) else ""
            if os.path.exists(calls):
                os.remove(calls)
            changed = sorted(set(snapshot(tree, env["HOME"], cwd).items()) ^ set(before.items()))
            name = os.path.basename(argv[0])
            if result.returncode != 0:
                problems.append("%s %s: exit %d\n%s" % (label, flag, result.returncode, result.stderr))
            elif "usage" not in result.stdout.lower() and name not in result.stdout:
                problems.append("%s %s: no usage on stdout: %r" % (label, flag, result.stdout[:200]))
            if result.stderr:
                problems.append("%s %s: wrote to stderr: %r" % (label, flag, result.stderr[:300]))
            if called:
                problems.append("%s %s: ran %s" % (label, flag, called.strip()))
            if changed:
                problems.append("%s %s: changed files: %s" % (label, flag, [path for path, _ in changed][:5]))
    assert not problems, "\n".join(problems)


def case_version(tmp):
    _, cwd, env, _ = sandbox(tmp)
    with open(ARGS.launcher + ".build-info.json") as f:
        info = json.load(f)
    result = subprocess.run([ARGS.launcher, "--version"], cwd=cwd, env=env, capture_output=True, text=True, timeout=20)
    assert result.returncode == 0, result
    assert result.stdout == "Quillet %s (%s)\n" % (info["version"], info["identifier"]), result.stdout
    # An option among links is still the launcher's own, never handed over.
    both = subprocess.run([ARGS.launcher, "quillet://open", "--version"], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=20)
    assert (both.returncode, both.stdout) == (0, result.stdout), both
    tool = subprocess.run([ARGS.release, "--version"], capture_output=True, text=True, timeout=20)
    assert tool.returncode == 0 and tool.stdout.startswith("quillet-release "), tool


def case_desktop(tmp):
    if not shutil.which("xdg-mime"):
        print("     (xdg-mime missing: checks the entry only)")
    folder = os.path.join(tmp, "apps", "Quillet")
    identifier = "io.quillet.test"
    os.makedirs(os.path.join(folder, "share", "applications"))
    shutil.copy(os.path.join(ARGS.source, "packaging", "linux", "register-desktop-entry"), folder)
    with open(os.path.join(folder, "quillet-bundle.json"), "w") as f:
        json.dump({"identifier": identifier, "version": "1.0.0"}, f)
    shutil.copy(os.path.join(ARGS.source, "packaging", "linux", "quillet.desktop"),
                os.path.join(folder, "share", "applications", identifier + ".desktop"))
    for size in ("32x32", "128x128", "256x256"):
        icons = os.path.join(folder, "share", "icons", "hicolor", size, "apps")
        os.makedirs(icons)
        open(os.path.join(icons, identifier + ".png"), "wb").close()
    home = os.path.join(tmp, "home")
    config, data = os.path.join(home, ".config"), os.path.join(home, ".local", "share")
    os.makedirs(config)
    mimeapps = os.path.join(config, "mimeapps.list")
    with open(mimeapps, "w") as f:  # the user's own choices, which must survive
        f.write("[Default Applications]\ntext/html=browser.desktop\n\n"
                "[Added Associations]\nx-scheme-handler/quillet=other.desktop;\n")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=config, XDG_DATA_HOME=data)
    for var in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP"):
        env.pop(var, None)

    def run(*argv):
        result = subprocess.run(["sh", os.path.join(folder, "register-desktop-entry")] + list(argv), env=env,
                                capture_output=True, text=True, timeout=30)
        assert result.returncode == 0, result
        return result

    run()
    entry = os.path.join(data, "applications", identifier + ".desktop")
    with open(entry) as f:
        text = f.read()
    assert 'Exec="%s" %%u' % os.path.join(folder, "quillet") in text, text
    assert "MimeType=x-scheme-handler/quillet;" in text, text
    if shutil.which("xdg-mime"):
        with open(mimeapps) as f:
            assert "x-scheme-handler/quillet=%s.desktop" % identifier in f.read()
    run("--remove")
    assert not os.path.exists(entry), "the entry is gone"
    left = [os.path.join(d, n) for d, _, files in os.walk(data) for n in files if identifier in n]
    assert not left, "icons left behind: %r" % left
    with open(mimeapps) as f:
        after = f.read()
    assert identifier not in after, "the link handler is gone:\n" + after
    assert "text/html=browser.desktop" in after and "x-scheme-handler/quillet=other.desktop;" in after, after


CASES = [case_help, case_version, case_desktop]


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--source", "--launcher", "--release", "--update", "--devserver", "--url-conformance"):
        parser.add_argument(name, required=True)
    ARGS = parser.parse_args()
    run_cases(CASES, "quillet-cli-test-")


if __name__ == "__main__":
    main()
