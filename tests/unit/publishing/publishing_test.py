#!/usr/bin/env python3
"""Publishing a release as a publisher would.

  readme    the shell blocks of the README's "Publishing a release", as written and in
            order, on a fresh copy of the tree (its tracked files in a new git work
            tree) with a throw-away password on standard input, up to the archive
            verified against the manifest's key. What the test adds, and why:
            - quillet-release is the build's (QUILLET_RELEASE_TOOL), not built again;
            - after `keygen` has made its pair where the README says, that pair is
              swapped for a fixed throw-away pair (password "pw"), and the release
              command gets `--binary` with a program built beforehand with the
              README's example values trusting that pair: the program compiled with
              a brand-new key would be a whole second build of it.
            Afterwards the work tree is clean: the key lives outside it and the
            outputs are ignored.
  refusals  scripts/package refuses a release before building anything (the build
            tools are stand-ins that record a call) for: --previous unreadable, a
            version not newer than --previous's, a wrong password, keys that do not
            belong together, no version, no deployment values (the values are shown);
            with all of them right, or --yes, it goes on to the build.
Each case prints its name; the last line counts them."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from cases import run_cases  # noqa: E402

ARGS = None
PASSWORD = "pw"  # of tests/fixtures/updater/minisign_cli_encrypted.key


def fresh_tree(tmp):
    """The tree's tracked files as they are now, in a new git work tree."""
    listed = subprocess.run(["git", "-C", ARGS.source, "ls-files", "-z"], capture_output=True, check=True).stdout
    tree = os.path.join(tmp, "quillet")
    for name in listed.decode().split("\0"):
        source = os.path.join(ARGS.source, name)
        if name and os.path.lexists(source) and not os.path.isdir(source):
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            shutil.copy2(source, os.path.join(tree, name), follow_symlinks=False)
    git = ["git", "-C", tree, "-c", "user.name=test", "-c", "user.email=test@example.com"]
    subprocess.run(git + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "fresh"], check=True)
    return tree


def publishing_blocks(readme):
    """The ```sh blocks of the section, in order."""
    section = re.search(r"^## Publishing a release\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
    assert section, "the README has a section 'Publishing a release'"
    return [textwrap.dedent(b) for b in re.findall(r"^[ \t]*```sh\n(.*?)^[ \t]*```", section.group(1), re.S | re.M)]


def environment(tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k not in ("DEBFULLNAME", "DEBEMAIL")}
    env.update({"HOME": home, "QUILLET_RELEASE_TOOL": ARGS.release})
    return env


def case_readme(tmp):
    tree = fresh_tree(tmp)
    env = environment(tmp)
    with open(os.path.join(tree, "README.md")) as f:
        blocks = publishing_blocks(f.read())
    last = next((i for i, b in enumerate(blocks) if "release-tool verify" in b), None)
    assert last is not None, "a README step verifies the archive: %r" % blocks
    keys = os.path.join(env["HOME"], ".config", "quillet-release")
    made_keys = packaged = False
    for number, block in enumerate(blocks[:last + 1], 1):
        script = block
        if "scripts/package" in block:
            assert made_keys, "the key pair is made before the first release"
            assert not block.rstrip().splitlines()[-1].lstrip().startswith("#"), "the release command ends the block"
            script = block.rstrip() + " --binary " + ARGS.program + "\n"
        result = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=tree, env=env, input=PASSWORD + "\n",
                                capture_output=True, text=True, timeout=240)
        assert result.returncode == 0, "README step %d failed (%d):\n%s\n%s%s" % (
            number, result.returncode, block, result.stdout, result.stderr)
        if "keygen" in block:
            secret = os.path.join(keys, "quillet-release.key")
            assert os.stat(secret).st_mode & 0o777 == 0o600, "the secret key is private"
            assert "encrypted secret key" in open(secret).read(), "and protected by the password"
            for suffix in ("key", "pub"):
                shutil.copy(os.path.join(ARGS.fixtures, "minisign_cli_encrypted." + suffix),
                            os.path.join(keys, "quillet-release." + suffix))
            made_keys = True
        packaged = packaged or "scripts/package" in block
    assert packaged, "a README step makes the release"

    dist = os.path.join(tree, "dist", "1.2.0")
    with open(os.path.join(dist, "updater", "latest.json")) as f:
        manifest = json.load(f)
    # The release is published under the key its own build looks for (linux-<arch>-folder
    # here), never under another platform's, so a macOS copy reading it is offered nothing.
    with open(ARGS.program + ".build-info.json") as f:
        platform = json.load(f)["platform"]
    assert re.fullmatch(r"linux-[a-z0-9_]+-folder", platform), platform
    assert list(manifest["platforms"]) == [platform], manifest
    entry = manifest["platforms"][platform]
    assert manifest["version"] == "1.2.0" and manifest["notes"] == "What changed", manifest
    assert entry["url"] == "https://app.example.com/updater/Quillet-1.2.0-linux.tar.gz", entry
    with open(os.path.join(dist, "Quillet", "quillet-bundle.json")) as f:
        assert json.load(f) == {"identifier": "com.example.app", "version": "1.2.0",
                                "executables": ["quillet", "quillet-app", "libquillet-updater.so"]}
    status = subprocess.run(["git", "-C", tree, "status", "--porcelain", "--ignored=no"], capture_output=True,
                            text=True, check=True).stdout
    assert status == "", "the work tree is clean after publishing:\n" + status
    keys_in_tree = [os.path.join(d, n) for d, _, files in os.walk(tree) for n in files
                    if n.endswith(".key") and "fixtures" not in d]
    assert not keys_in_tree, keys_in_tree


def stand_in_path(tmp):
    folder = os.path.join(tmp, "stand-ins")
    os.makedirs(folder)
    calls = os.path.join(tmp, "calls.log")
    for name in ("cmake", "ninja"):
        with open(os.path.join(folder, name), "w") as f:
            f.write('#!/bin/sh\necho "%s $*" >>"%s"\nexit 97\n' % (name, calls))
        os.chmod(os.path.join(folder, name), 0o755)
    return folder, calls


def case_refusals(tmp):
    tree = os.path.join(tmp, "tree")
    for part in ("scripts", "packaging", "cmake"):
        shutil.copytree(os.path.join(ARGS.source, part), os.path.join(tree, part))
    stand_ins, calls = stand_in_path(tmp)
    env = environment(tmp)
    env["PATH"] = stand_ins + ":" + env["PATH"]
    sec = os.path.join(ARGS.fixtures, "minisign_cli_encrypted.key")
    pub = os.path.join(ARGS.fixtures, "minisign_cli_encrypted.pub")
    published = os.path.join(tmp, "latest.json")
    with open(published, "w") as f:
        json.dump({"version": "1.2.0"}, f)
    values = ["--web-host", "app.example.com", "--identifier", "com.example.app"]
    keys = ["--public-key", pub, "--secret-key", sec]
    rows = [
        # (what, arguments, password, message, reaches the build)
        ("--previous unreadable", ["--version", "1.2.1", "--previous", os.path.join(tmp, "missing.json")] + values + keys,
         PASSWORD, "cannot read --previous", False),
        ("not newer", ["--version", "1.2.0", "--previous", published] + values + keys, PASSWORD,
         "is not newer than the published 1.2.0", False),
        ("wrong password", ["--version", "1.2.1"] + values + keys, "not it", "Wrong password for that key", False),
        ("keys of two pairs", ["--version", "1.2.1"] + values +
         ["--public-key", os.path.join(ARGS.fixtures, "dev_updater.pub"), "--secret-key", sec], PASSWORD,
         "does not belong to the public key", False),
        ("no version", values + keys, PASSWORD, "--version is required", False),
        ("no deployment values", ["--version", "1.2.1"] + keys, PASSWORD, "give --web-host and --identifier", False),
        ("all right", ["--version", "1.2.1", "--previous", published] + values + keys, PASSWORD, "", True),
        ("first release, values accepted", ["--version", "1.2.1", "--yes"] + keys, PASSWORD, "", True),
    ]
    problems = []
    for what, argv, password, message, builds in rows:
        if os.path.exists(calls):
            os.remove(calls)
        result = subprocess.run(["bash", os.path.join(tree, "scripts", "package")] + argv + ["--out", tmp + "/out"],
                                cwd=tmp, env=env, input=password + "\n", capture_output=True, text=True, timeout=120)
        called = open(calls).read() if os.path.exists(calls) else ""
        if builds:
            # The stand-in fails the build: what counts is that it was reached.
            if "cmake" not in called:
                problems.append("%s: did not reach the build:\n%s" % (what, result.stderr))
        else:
            if result.returncode == 0 or message not in result.stderr:
                problems.append("%s: expected a refusal with %r, got %d:\n%s" % (what, message, result.returncode,
                                                                                  result.stderr))
            if called:
                problems.append("%s: ran %s before refusing" % (what, called.strip()))
        if what == "no deployment values" and "web host:     app.quillet.io" not in result.stderr:
            problems.append("%s: the values it would use are shown:\n%s" % (what, result.stderr))
    assert not problems, "\n".join(problems)


CASES = [case_readme, case_refusals]


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--source", "--release", "--program", "--fixtures"):
        parser.add_argument(name, required=True)
    ARGS = parser.parse_args()
    run_cases(CASES, "quillet-publishing-test-")


if __name__ == "__main__":
    main()
