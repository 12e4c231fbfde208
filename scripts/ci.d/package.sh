#!/usr/bin/env bash
# The Debian package: builds it, checks its file list and its user services, installs it,
# and runs the installed program the way its service does, driven from the terminal.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/package.sh >/dev/null
deb=$(ls build-pkg/brisvane-worker_*.deb)
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
want=$(printf '%s\n' ./usr/bin/brisvane-worker ./usr/lib/systemd/user/brisvane-worker.service \
  ./usr/lib/systemd/user/brisvane-worker@.service ./usr/share/applications/brisvane-worker.desktop \
  ./usr/share/man/man1/brisvane-worker.1.gz)
for f in $want; do
  grep -qxF "$f" <<<"$files" || { echo "package: $f missing from $deb" >&2; echo "$files" >&2; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libcurl || { echo "package: dependencies not computed" >&2; exit 1; }

dpkg -i "$deb" >/dev/null
trap 'dpkg -r brisvane-worker >/dev/null 2>&1 || true' EXIT
if command -v systemd-analyze >/dev/null; then
  units=$(mktemp -d)
  cp /usr/lib/systemd/user/brisvane-worker.service /usr/lib/systemd/user/brisvane-worker@.service "$units"/
  ln -s brisvane-worker@.service "$units/brisvane-worker@Brisvane-gpu1.service"
  for u in "$units"/*.service; do systemd-analyze verify "$u"; done
fi
command -v desktop-file-validate >/dev/null && desktop-file-validate /usr/share/applications/brisvane-worker.desktop

# As the service runs it: --headless on its data folder; then the terminal commands.
data=$(mktemp -d)
export BRISVANE_WORKER_DIR=$data
/usr/bin/brisvane-worker --version
/usr/bin/brisvane-worker --headless 2>"$data/log" &
pid=$!
for _ in $(seq 100); do [ -f "$data/ui-url" ] && break; sleep 0.1; done
/usr/bin/brisvane-worker status
/usr/bin/brisvane-worker pause | grep -q .
/usr/bin/brisvane-worker status --json | grep -q '"paused":true'
/usr/bin/brisvane-worker resume >/dev/null
/usr/bin/brisvane-worker status --json | grep -q '"paused":false'
kill -HUP "$pid"
wait "$pid"
[ ! -e "$data/ui-url" ] || { echo "package: ui-url left behind" >&2; exit 1; }
echo "package: $(basename "$deb") ok"
