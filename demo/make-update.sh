#!/usr/bin/env bash
# demo/make-update.sh LAUNCHER SITE
# Puts a signed newer version of the local build where the local web host serves its
# updates: SITE/updater/latest.json and the archive it names. LAUNCHER is that newer
# build's launcher (the build tree's demo-next/quillet-local, the local build one patch
# version up); the archive holds it and the program beside it as an updatable bundle
# (one top-level folder with the bundle marker), signed with the development key that
# the local build trusts. The version is the one the build reports
# (LAUNCHER.build-info.json).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
launcher=$1 site=$2
info="$launcher.build-info.json"
module="$(dirname "$launcher")/libquillet-updater.so"
[ -x "$launcher" ] && [ -x "$launcher-app" ] && [ -r "$info" ] && [ -f "$module" ] ||
  { echo "make-update: no built launcher, program, update module and build info at $launcher" >&2; exit 1; }
version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' "$info")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage/Quillet" "$site/updater"
# The launcher and the program it starts, under the local build's names: the launcher
# finds the program by its own name with "-app" appended. Beside them, the update
# engine's module, which the program opens from its own folder.
cp "$launcher" "$stage/Quillet/quillet-local"
cp "$launcher-app" "$stage/Quillet/quillet-local-app"
cp "$module" "$stage/Quillet/libquillet-updater.so"
strip --strip-debug "$stage/Quillet/quillet-local" "$stage/Quillet/quillet-local-app" \
  "$stage/Quillet/libquillet-updater.so" 2>/dev/null || true
# The marker names the executables: a later update without one of them is refused.
printf '{"identifier":"io.quillet.local","version":"%s","executables":["quillet-local","quillet-local-app","libquillet-updater.so"]}\n' \
  "$version" >"$stage/Quillet/quillet-bundle.json"
archive="$site/updater/Quillet-$version.tar.gz"
tar -C "$stage" -czf "$archive" Quillet
rm -f "$archive.minisig"
minisign -S -s "$here/tests/fixtures/updater/dev_updater.key" -m "$archive" -x "$archive.minisig" \
  -t "Quillet $version (demo)" >/dev/null </dev/null
signature=$(base64 -w0 "$archive.minisig")
cat >"$site/updater/latest.json" <<JSON
{
  "version": "$version",
  "notes": "A signed demo release served from this machine: the download shows its progress, then the install replaces the running bundle.",
  "pub_date": "$(date -u +%Y-%m-%dT%H:%M:%SZ)",
  "url": "https://127.0.0.1:47831/updater/Quillet-$version.tar.gz",
  "signature": "$signature"
}
JSON
echo "$version"
