#!/usr/bin/env bash
# Installs every Debian package the worker's build and tests need.
# Run as root on Debian 12; safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E "$0" "$@"
fi
packages=(
  build-essential g++ cmake ninja-build pkg-config git ccache
  libcurl4-openssl-dev libssl-dev openssl libboost-dev
  nlohmann-json3-dev libpng-dev libjpeg62-turbo-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nodejs help2man
  # systemd-analyze, which checks the user units (scripts/ci.d/units.sh).
  systemd
  clang-16 libclang-rt-16-dev
  libtinygltf-dev libmeshoptimizer-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  fonts-inter fonts-jetbrains-mono woff2
  chromium xvfb xauth x11-apps x11-utils
  # The Windows build (scripts/windows.sh): the mingw-w64 cross compiler with posix threads,
  # Wine to run its tests, NSIS for the installer, and dpkg-dev for `apt-get source` (the
  # sysroot's libraries are cross-built from Debian's source packages; libsodium's needs
  # autotools).
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 nsis dpkg-dev
  autoconf automake libtool
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's nodejs comes without npm: the test tools are npm packages.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
