#!/usr/bin/env bash
# Builds a release of the worker, signs it with the release key and prints its manifest entry.
#
#   scripts/release.sh --version 0.18.0 [--site URL] [--build DIR] [--desktop] KEYFILE
#   scripts/release.sh --check-key KEYFILE
#
# KEYFILE is the Ed25519 private key in PEM ("openssl genpkey -algorithm ed25519"); a key of
# any other kind is refused. The build trusts that key's public half (BRISVANE_RELEASE_KEY),
# so its own later updates must be signed with the same key. The signed file is left in
# DIR/release/ under its published name; the entry (one build kind, as it goes under "files"
# in versions.json) is printed on the standard output, everything else on the standard error.
# --check-key only checks the key and prints its public half (standard base64).
set -euo pipefail
cd "$(dirname "$0")/.."

version="" site="https://brisvane.com" build="build-release" desktop=OFF key="" check_only=no
while [ $# -gt 0 ]; do
  case $1 in
    --version) version=$2; shift 2 ;;
    --site) site=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --desktop) desktop=ON; shift ;;
    --check-key) check_only=yes; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "release: unknown option $1" >&2; exit 2 ;;
    *) key=$1; shift ;;
  esac
done
if [ -z "$key" ] || { [ -z "$version" ] && [ $check_only = no ]; }; then
  echo "usage: scripts/release.sh --version VERSION [--site URL] [--build DIR] [--desktop] KEYFILE" >&2
  echo "       scripts/release.sh --check-key KEYFILE" >&2
  exit 2
fi
if [ "$version" = dev ]; then
  echo "release: \"dev\" is not a release version" >&2
  exit 2
fi
if [ ! -r "$key" ]; then
  echo "release: cannot read the key file $key" >&2
  exit 2
fi
site=${site%/}

# The public half. An Ed25519 public key in DER is its SubjectPublicKeyInfo prefix (the
# algorithm 1.3.101.112 and a 32-byte bit string) followed by the 32 bytes of the key; any
# other key (Ed448, P-256, RSA...) would leave the build trusting 32 bytes of something else.
ed25519_prefix=302a300506032b6570032100
der=$(openssl pkey -in "$key" -pubout -outform DER 2>/dev/null | od -An -v -tx1 | tr -d ' \n' || true)
if [ "${#der}" -ne 88 ] || [ "${der:0:24}" != "$ed25519_prefix" ]; then
  echo "release: $key is not an Ed25519 private key" >&2
  exit 2
fi
public=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0)
if [ $check_only = yes ]; then
  echo "$public"
  exit 0
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
{
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
    -DBRISVANE_VERSION="$version" -DBRISVANE_SITE_URL="$site" -DBRISVANE_RELEASE_KEY="$public" \
    -DBRISVANE_DESKTOP="$desktop" -DBRISVANE_SELF_UPDATE=ON -DBRISVANE_TESTS=OFF -DBRISVANE_BENCH=OFF
  cmake --build "$build" --target brisvane-worker
} >&2

kind=$(sed -n 's/.*kBuildKind = "\(.*\)";/\1/p' "$build/generated/support/build_info.cpp")
if [ -z "$kind" ]; then
  echo "release: no build kind in $build/generated/support/build_info.cpp" >&2
  exit 1
fi
name="brisvane-worker-$version-$kind"
mkdir -p "$build/release"
out="$build/release/$name"
cp "$build/brisvane-worker" "$out"
strip "$out"
sha=$(sha256sum "$out" | cut -d' ' -f1)
size=$(stat -c %s "$out")

# The signed message: brisvane-release|version|kind|file name|lower-case hex SHA-256.
msg=$(mktemp)
trap 'rm -f "$msg"' EXIT
printf 'brisvane-release|%s|%s|%s|%s' "$version" "$kind" "$name" "$sha" >"$msg"
sig=$(openssl pkeyutl -sign -inkey "$key" -rawin -in "$msg" | base64 -w0)

echo "release: $out ($size bytes) for $kind" >&2
printf '{"%s": {"name": "%s", "url": "%s/telechargements/%s", "sha256": "%s", "size": %s, "sig": "%s"}}\n' \
  "$kind" "$name" "$site" "$name" "$sha" "$size" "$sig"
