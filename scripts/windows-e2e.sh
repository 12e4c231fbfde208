#!/usr/bin/env bash
# The Windows worker end to end under Wine, against the fakes of the site, the hub, Ollama
# and ComfyUI that the Linux brisvane-sim runs on 127.0.0.1:
#
#   scripts/windows-e2e.sh LINUX_BRISVANE_SIM WINDOWS_BRISVANE_WORKER_EXE
#
# brisvane-worker.exe --headless starts on a fresh data folder (BRISVANE_WORKER_DIR, given
# to Wine as a Z: path), serves its window bridge, says it runs on "windows", is paired
# through the bridge, comes online at the hub, runs a text job on the Ollama fake and
# reports its answer, then stops cleanly on the window's Quit (a console's Ctrl+C does not
# reach a program of the window system). `--version` names the Windows build kind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sim=$(realpath "${1:?usage: windows-e2e.sh BRISVANE_SIM BRISVANE_WORKER_EXE}")
exe=$(realpath "${2:?usage: windows-e2e.sh BRISVANE_SIM BRISVANE_WORKER_EXE}")
log() { echo "windows-e2e: $*" >&2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brisvane-e2e-XXXXXX")
trap 'rm -rf "$work"' EXIT

version=$("$root/scripts/wine-run.sh" "$exe" --version | tr -d '\r')
log "$(echo "$version" | tr '\n' ' ')"
if ! grep -qx 'build windows-amd64\(-gui\)\?' <<<"$version"; then
  log "the program does not name a Windows build kind"
  exit 1
fi

# brisvane-sim starts the worker with a Unix data folder in its environment: the wrapper
# hands it to the Windows program as a Wine path. The folder name has no blank
# (BRISVANE_WINE_ENV is a list of words).
cat >"$work/worker" <<EOF
#!/bin/sh
dir=\$(printf 'Z:%s' "\$BRISVANE_WORKER_DIR" | tr / '\\\\')
BRISVANE_WINE_ENV="BRISVANE_WORKER_DIR=\$dir" exec "$root/scripts/wine-run.sh" "$exe" "\$@"
EOF
chmod +x "$work/worker"
mkdir "$work/data"

out=$work/sim.log
rc=0
timeout 600 "$sim" --worker "$work/worker" --dir "$work/data" --exit --quit >"$out" 2>&1 || rc=$?
cat "$out" >&2
fail() { log "$*"; exit 1; }
[ "$rc" -eq 0 ] || fail "brisvane-sim ended with $rc"
grep -q '^\[sim\] the worker runs on windows ' "$out" || fail "the worker's snapshot does not say windows"
grep -q '^\[sim\] partial: ' "$out" || fail "no streamed text came back"
grep -q '^\[sim\] done: .*"text":"[^"]' "$out" || fail "the text job did not end with its answer"
grep -q '^\[sim\] worker stopped$' "$out" || fail "the worker did not stop cleanly"
[ ! -e "$work/data/ui-url" ] || fail "the bridge's address file outlived the worker"
[ -f "$work/data/worker.json" ] && [ -f "$work/data/history.json" ] || fail "worker.json or history.json is missing"
grep -q '"token"' "$work/data/worker.json" || fail "the pairing token was not kept"
log "passed"
