#!/usr/bin/env bash
# The systemd user units in packaging/: each one (and an instance of the template) passes
# `systemd-analyze verify` in the user manager without a single complaint, waits for no
# target that only the system manager has, and keeps its sandboxing.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v systemd-analyze >/dev/null; then
  echo "units: systemd-analyze missing (scripts/setup.sh installs systemd)" >&2
  exit 1
fi
units=$(mktemp -d)
runtime=$(mktemp -d)
trap 'rm -rf "$units" "$runtime"' EXIT
chmod 700 "$runtime"
for template in packaging/*.service.in; do
  name=$(basename "$template" .in)
  # The program they start must exist for verify: any executable stands in for it.
  sed 's#@BRISVANE_INSTALLED_PROGRAM@#/bin/true#' "$template" >"$units/$name"
done
ln -s brisvane-worker@.service "$units/brisvane-worker@Brisvane-gpu1.service"

want=(NoNewPrivileges=yes LockPersonality=yes RestrictRealtime=yes RestrictSUIDSGID=yes
  SystemCallArchitectures=native "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK" UMask=0077)
failed=0
for u in "$units"/brisvane-worker.service "$units"/brisvane-worker@Brisvane-gpu1.service; do
  name=$(basename "$u")
  # Unknown keys and bad values are only warnings to verify: any output fails.
  out=$(cd "$units" && XDG_RUNTIME_DIR=$runtime systemd-analyze --user --man=no verify "./$name" 2>&1) || {
    echo "units: $name: verify failed: $out" >&2
    failed=1
  }
  if [ -n "$out" ]; then
    echo "units: $name: $out" >&2
    failed=1
  fi
  if grep -q 'network-online\.target' "$u"; then
    echo "units: $name waits for network-online.target, which the user manager does not have" >&2
    failed=1
  fi
  for w in "${want[@]}"; do
    grep -qxF "$w" "$u" || { echo "units: $name lacks $w" >&2; failed=1; }
  done
done
[ $failed -eq 0 ] && echo "units: verified"
exit $failed
