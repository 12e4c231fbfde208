#!/usr/bin/env bash
# The release key that scripts/release.sh builds into the program: an Ed25519 key is
# accepted (its public half printed), every other kind of key refused before anything is
# built.
set -euo pipefail
cd "$(dirname "$0")/../.."
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT

# name | openssl genpkey arguments | accepted
cases=(
  "ed25519|-algorithm ed25519|yes"
  "ed448|-algorithm ed448|no"
  "p256|-algorithm EC -pkeyopt ec_paramgen_curve:P-256|no"
  "rsa|-algorithm RSA -pkeyopt rsa_keygen_bits:1024|no"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name args accepted <<<"$c"
  key=$keys/$name.pem
  # shellcheck disable=SC2086
  openssl genpkey $args -out "$key" 2>/dev/null
  rc=0
  out=$(scripts/release.sh --check-key "$key" 2>"$keys/err") || rc=$?
  if [ $accepted = yes ]; then
    want=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0)
    if [ $rc -ne 0 ] || [ "$out" != "$want" ]; then
      echo "release-key: $name refused or wrong public half ($rc): $out $(cat "$keys/err")" >&2
      failed=1
    fi
  elif [ $rc -ne 2 ] || ! grep -q "not an Ed25519 private key" "$keys/err"; then
    echo "release-key: $name accepted ($rc): $out" >&2
    failed=1
  fi
done
# Not a key at all, and the public half alone.
echo "not a key" >"$keys/text.pem"
openssl pkey -in "$keys/ed25519.pem" -pubout -out "$keys/public.pem"
for f in text public; do
  if scripts/release.sh --check-key "$keys/$f.pem" >/dev/null 2>&1; then
    echo "release-key: $f.pem accepted" >&2
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "release-key: Ed25519 only"
exit $failed
