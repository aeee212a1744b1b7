#!/usr/bin/env python3
"""quillet-release against its peers: the minisign CLI in both directions (keys,
password-protected keys, both signature forms), and `quillet-update`, which must
accept a manifest the tool wrote from a local HTTPS server and verify its archive.
Each case prints its name; the last line counts them."""

import argparse
import base64
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from cases import run_cases  # noqa: E402

ARGS = None


def run(argv, stdin=None, cwd=None):
    return subprocess.run(argv, input=stdin, capture_output=True, text=True, cwd=cwd, timeout=300)


def ok(result, what):
    assert result.returncode == 0, "%s failed (%d):\n%s%s" % (what, result.returncode, result.stdout, result.stderr)
    return result


def refused(result, message, status=1):
    assert result.returncode == status, "expected status %d, got %d:\n%s%s" % (
        status, result.returncode, result.stdout, result.stderr)
    assert message in result.stderr, "expected %r in:\n%s" % (message, result.stderr)


def release(*argv, stdin=None, env=None, cwd=None):
    return subprocess.run([ARGS.release] + list(argv), input=stdin, capture_output=True, text=True, cwd=cwd,
                          env=env, timeout=300)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def keygen(tmp, name, password=None):
    pub, sec = os.path.join(tmp, name + ".pub"), os.path.join(tmp, name + ".key")
    if password is None:
        ok(release("keygen", "--public-key", pub, "--secret-key", sec, "--unencrypted"), "keygen")
    else:
        ok(release("keygen", "--public-key", pub, "--secret-key", sec, stdin=password + "\n"), "keygen")
    return pub, sec


def case_unencrypted_keys_work_both_ways(tmp):
    pub, sec = keygen(tmp, "plain")
    assert oct(os.stat(sec).st_mode & 0o777) == "0o600", "the secret key is private to its owner"
    data = write(os.path.join(tmp, "a.tar.gz"), os.urandom(70000))
    # minisign signs with our key; we verify its signature, and it verifies ours.
    ok(run(["minisign", "-S", "-s", sec, "-m", data, "-x", data + ".minisig"]), "minisign -S with our key")
    ok(release("verify", "--public-key", pub, "--signature", data + ".minisig", data), "verify minisign's signature")
    for legacy in (False, True):
        ok(release("sign", "--secret-key", sec, data, *(["--legacy"] if legacy else [])), "sign")
        sig = read(data + ".sig").decode()
        algorithm = base64.b64decode(sig.splitlines()[1])[:2]
        assert algorithm == (b"Ed" if legacy else b"ED"), sig
        out = ok(run(["minisign", "-V", "-p", pub, "-m", data, "-x", data + ".sig"]), "minisign -V")
        assert "Signature and comment signature verified" in out.stdout + out.stderr
        ok(release("verify", "--public-key", pub, data), "verify")


def case_password_protected_key_made_here_opens_in_minisign(tmp):
    pub, sec = keygen(tmp, "locked", password="s3cret pass")
    assert "encrypted secret key" in read(sec).decode()
    data = write(os.path.join(tmp, "b.tar.gz"), os.urandom(5000))
    ok(run(["minisign", "-S", "-s", sec, "-m", data, "-x", data + ".sig"], stdin="s3cret pass\n"),
       "minisign -S with our password-protected key")
    ok(release("verify", "--public-key", pub, data), "verify")


def case_password_protected_key_made_by_minisign_signs_here(tmp):
    sec = os.path.join(ARGS.fixtures, "minisign_cli_encrypted.key")
    pub = os.path.join(ARGS.fixtures, "minisign_cli_encrypted.pub")
    data = write(os.path.join(tmp, "c.tar.gz"), os.urandom(5000))
    refused(release("sign", "--secret-key", sec, data, stdin="not it\n"), "Wrong password for that key")
    assert not os.path.exists(data + ".sig"), "no signature after a wrong password"
    ok(release("sign", "--secret-key", sec, "--trusted-comment", "release 1.0.1", data, stdin="pw\n"), "sign")
    out = ok(run(["minisign", "-V", "-p", pub, "-m", data, "-x", data + ".sig"]), "minisign -V")
    assert "release 1.0.1" in out.stdout + out.stderr


def case_keygen_keeps_existing_files(tmp):
    pub, sec = keygen(tmp, "kept")
    before = (read(pub), read(sec))
    refused(release("keygen", "--public-key", pub, "--secret-key", os.path.join(tmp, "other.key"), "--unencrypted"),
            "exists; keeping it")
    assert (read(pub), read(sec)) == before and not os.path.exists(os.path.join(tmp, "other.key"))
    refused(release("keygen", "--public-key", pub, "--secret-key", sec, stdin="\n"), "exists; keeping it")
    ok(release("keygen", "--public-key", pub, "--secret-key", sec, "--unencrypted", "--force"), "keygen --force")
    assert read(pub) != before[0] and read(sec) != before[1]
    refused(release("keygen", "--public-key", os.path.join(tmp, "e.pub"), "--secret-key", os.path.join(tmp, "e.key"),
                    stdin="\n"), "an empty password")


def case_keygen_keeps_the_secret_key_out_of_work_trees(tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home)
    env.pop("XDG_CONFIG_HOME", None)
    # Without paths: the user's configuration folder, private to its owner.
    out = ok(release("keygen", "--unencrypted", env=env, cwd=tmp), "keygen with default paths").stdout
    folder = os.path.join(home, ".config", "quillet-release")
    for name in ("quillet-release.key", "quillet-release.pub"):
        assert os.path.join(folder, name) in out, out
    assert oct(os.stat(folder).st_mode & 0o777) == "0o700", "the key folder is private"
    assert oct(os.stat(os.path.join(folder, "quillet-release.key")).st_mode & 0o777) == "0o600"
    # Into a work tree (a plain one, and a linked one whose .git is a file): refused,
    # unless forced.
    for kind in ("plain", "linked"):
        tree = os.path.join(tmp, kind)
        os.makedirs(os.path.join(tree, "sub"))
        if kind == "plain":
            os.makedirs(os.path.join(tree, ".git"))
        else:
            write(os.path.join(tree, ".git"), b"gitdir: /elsewhere\n")
        sec = os.path.join(tree, "sub", "release.key")
        refused(release("keygen", "--public-key", os.path.join(tmp, kind + ".pub"), "--secret-key", sec,
                        "--unencrypted"), "inside the git work tree `%s`" % tree)
        assert not os.path.exists(sec) and not os.path.exists(os.path.join(tmp, kind + ".pub"))
    ok(release("keygen", "--public-key", os.path.join(tmp, "f.pub"), "--secret-key", sec, "--unencrypted", "--force"),
       "keygen --force inside a work tree")


def case_check_finds_what_would_refuse_a_release(tmp):
    sec = os.path.join(ARGS.fixtures, "minisign_cli_encrypted.key")
    pub = os.path.join(ARGS.fixtures, "minisign_cli_encrypted.pub")
    previous = write(os.path.join(tmp, "latest.json"), b'{"version": "1.2.0"}')
    out = ok(release("check", "--secret-key", sec, "--public-key", pub, "--version", "1.2.1", "--previous", previous,
                     stdin="pw\n"), "check").stdout
    assert "matches the public key" in out and "newer than the published one" in out, out
    # A wrong password and keys of two pairs: tests/unit/publishing, through scripts/package.
    refused(release("check", "--version", "1.2.0", "--previous", previous), "is not newer than the published 1.2.0")
    refused(release("check", "--version", "1.2", "--previous", previous), "is not a semantic version")
    refused(release("check", "--version", "1.2.1", "--previous", os.path.join(tmp, "missing.json")), "cannot read")
    refused(release("check", "--previous", previous), "--previous needs --version", status=2)


def case_verify_refuses_what_the_program_refuses(tmp):
    pub, sec = keygen(tmp, "v")
    other_pub, _ = keygen(tmp, "w")
    data = write(os.path.join(tmp, "d.tar.gz"), os.urandom(3000))
    ok(release("sign", "--secret-key", sec, data), "sign")
    tampered = write(os.path.join(tmp, "t.tar.gz"), read(data)[:-1] + bytes([read(data)[-1] ^ 1]))
    refused(release("verify", "--public-key", pub, "--signature", data + ".sig", tampered),
            "The signature verification failed")
    refused(release("verify", "--public-key", other_pub, data),
            "The signature was created with a different key than the one provided")
    pub_b64 = subprocess.run(["base64", "-w0", pub], capture_output=True, text=True).stdout
    ok(release("verify", "--pubkey", pub_b64, data), "verify with the key as compiled into the program")


def serve(root):
    server = subprocess.Popen([ARGS.devserver, "--root", root, "--port", "0",
                               "--cert", os.path.join(ARGS.tls_dir, "cert.pem"),
                               "--key", os.path.join(ARGS.tls_dir, "key.pem")],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline()
    match = re.search(r"https://127\.0\.0\.1:(\d+)/", line)
    assert match, "the web host did not start: %r" % line
    return server, int(match.group(1))


def default_platform():
    """The key quillet-release writes unless told: the one this build's program looks for."""
    match = re.search(r"KEY defaults to (\S+)", ok(release("--help"), "--help").stdout)
    assert match, "no default platform key in --help"
    return match.group(1)


def case_manifest_is_accepted_by_the_update_engine(tmp):
    pub, sec = keygen(tmp, "m")
    root = os.path.join(tmp, "site")
    os.makedirs(os.path.join(root, "updater"))
    archive = write(os.path.join(root, "updater", "Quillet-1.0.1.tar.gz"), os.urandom(40000))
    ok(release("sign", "--secret-key", sec, archive), "sign")
    manifest = os.path.join(root, "updater", "latest.json")

    server, port = serve(root)
    try:
        base = "https://127.0.0.1:%d/updater/" % port
        common = ["--output", manifest, "--public-key", pub, "--base-url", base, "--archive", archive]
        refused(release("manifest", "--version", "1.0", *common), "is not a semantic version")
        previous = write(os.path.join(tmp, "previous.json"), b'{"version": "v1.0.1", "platforms": {}}')
        refused(release("manifest", "--version", "1.0.1", "--previous", previous, *common), "is not newer")
        other_pub, _ = keygen(tmp, "n")
        refused(release("manifest", "--version", "1.0.1", "--output", manifest, "--public-key", other_pub,
                        "--base-url", base, "--archive", archive), "different key")
        assert not os.path.exists(manifest), "nothing written after a refusal"

        write(previous, b'{"version": "1.0.0"}')
        ok(release("manifest", "--version", "1.0.1", "--notes", "Fixes.", "--previous", previous, *common), "manifest")
        written = json.loads(read(manifest))
        assert list(written) == ["version", "notes", "pub_date", "platforms"], written
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", written["pub_date"]), written["pub_date"]
        entry = written["platforms"][default_platform()]
        assert entry["url"] == base + "Quillet-1.0.1.tar.gz", entry

        update = [ARGS.update, "--endpoint", base + "latest.json", "--current-version", "1.0.0",
                  "--pubkey-file", pub, "--ca-file", os.path.join(ARGS.tls_dir, "cert.pem"), "--quiet"]
        checked = json.loads(ok(run([update[0], "check"] + update[1:]), "quillet-update check").stdout)
        assert (checked["version"], checked["body"], checked["currentVersion"]) == ("1.0.1", "Fixes.", "1.0.0"), checked
        saved = os.path.join(tmp, "saved.tar.gz")
        ok(run([update[0], "download"] + update[1:] + ["--output", saved]), "quillet-update download")
        assert read(saved) == read(archive)
    finally:
        server.terminate()
        server.wait()


def case_one_manifest_serves_macos_and_linux(tmp):
    """Each platform is built on its own machine: the macOS one writes the manifest, the
    Linux one adds its entry; each copy then downloads its own archive."""
    pub, sec = keygen(tmp, "p")
    root = os.path.join(tmp, "site")
    os.makedirs(os.path.join(root, "updater"))
    archives = {}
    for name in ("macos", "linux", "linux-rebuilt"):
        archives[name] = write(os.path.join(root, "updater", "Quillet-1.0.1-%s.tar.gz" % name), os.urandom(30000))
        ok(release("sign", "--secret-key", sec, archives[name]), "sign")
    manifest = os.path.join(root, "updater", "latest.json")
    linux_key = default_platform()
    linux_os, linux_arch, linux_kind = linux_key.split("-")
    assert (linux_os, linux_kind) == ("linux", "folder"), "this Linux build publishes for Linux: " + linux_key

    server, port = serve(root)
    try:
        base = "https://127.0.0.1:%d/updater/" % port
        common = ["--output", manifest, "--public-key", pub, "--base-url", base]
        ok(release("manifest", "--version", "1.0.1", "--notes", "Both.", "--pub-date", "2024-05-01T10:00:00Z", *common,
                   "--archive", archives["macos"], "--platform", "darwin-aarch64-app"), "the macOS machine's manifest")
        refused(release("manifest", "--version", "1.0.2", "--merge", manifest, *common, "--archive", archives["linux"]),
                "is the manifest of 1.0.1, not of 1.0.2")
        ok(release("manifest", "--version", "1.0.1", "--merge", manifest, *common, "--archive", archives["linux"]),
           "the Linux machine adds its entry")
        written = json.loads(read(manifest))
        assert list(written["platforms"]) == ["darwin-aarch64-app", linux_key], written
        assert (written["notes"], written["pub_date"]) == ("Both.", "2024-05-01T10:00:00Z"), written
        # A rebuilt Linux archive replaces the Linux entry only.
        ok(release("manifest", "--version", "1.0.1", "--merge", manifest, *common, "--archive",
                   archives["linux-rebuilt"], "--platform", linux_key), "the Linux entry replaced")
        merged = json.loads(read(manifest))
        assert list(merged["platforms"]) == ["darwin-aarch64-app", linux_key], merged
        assert merged["platforms"]["darwin-aarch64-app"] == written["platforms"]["darwin-aarch64-app"], merged
        assert merged["platforms"][linux_key]["url"] == base + "Quillet-1.0.1-linux-rebuilt.tar.gz", merged

        update = ["--endpoint", base + "latest.json", "--current-version", "1.0.0", "--pubkey-file", pub,
                  "--ca-file", os.path.join(ARGS.tls_dir, "cert.pem"), "--quiet"]
        saved = os.path.join(tmp, "saved.tar.gz")
        for words, expected in ((["--os", "darwin", "--arch", "aarch64", "--bundle-kind", "app"], "macos"),
                                (["--os", "linux", "--arch", linux_arch, "--bundle-kind", "folder"], "linux-rebuilt"),
                                ([], "linux-rebuilt")):  # this build's own words
            ok(run([ARGS.update, "download"] + update + words + ["--output", saved]), "download %r" % words)
            assert read(saved) == read(archives[expected]), "%r got another platform's archive" % words
    finally:
        server.terminate()
        server.wait()


CASES = [
    case_unencrypted_keys_work_both_ways,
    case_password_protected_key_made_here_opens_in_minisign,
    case_password_protected_key_made_by_minisign_signs_here,
    case_keygen_keeps_existing_files,
    case_keygen_keeps_the_secret_key_out_of_work_trees,
    case_check_finds_what_would_refuse_a_release,
    case_verify_refuses_what_the_program_refuses,
    case_manifest_is_accepted_by_the_update_engine,
    case_one_manifest_serves_macos_and_linux,
]


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--release", "--update", "--devserver", "--tls-dir", "--fixtures"):
        parser.add_argument(name, required=True)
    ARGS = parser.parse_args()
    run_cases(CASES, "quillet-release-test-")


if __name__ == "__main__":
    main()
