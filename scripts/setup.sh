#!/usr/bin/env bash
# Installs the Debian packages the worker needs. Run as root on Debian 12; safe to run again.
#
#   scripts/setup.sh                    # what builds and runs the worker (and brisvane-sim)
#   scripts/setup.sh --test             # also what the tests need (scripts/test.sh)
#   scripts/setup.sh --test --windows   # also the Windows tool chain (scripts/windows.sh)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
test_tools=false
windows=false
for arg in "$@"; do
  case $arg in
    --test) test_tools=true ;;
    --windows) windows=true ;;
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "setup: unknown option $arg (--test, --windows)" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E "$0" "$@"
fi
# The build and the program: compiler and build tools, the libraries it links, the desktop
# (GTK 3, WebKitGTK 4.1, Ayatana AppIndicator), the idle time's sources (logind through sd-bus,
# the X screensaver extension through XCB) and the page's fonts, compressed at build time.
packages=(
  build-essential g++ cmake ninja-build pkg-config git ccache
  libcurl4-openssl-dev libssl-dev openssl libboost-dev
  nlohmann-json3-dev libpng-dev libjpeg62-turbo-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libsystemd-dev libxcb-screensaver0-dev
  fonts-inter fonts-jetbrains-mono woff2
)
if $test_tools; then
  packages+=(
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    # The man page of the package check; the test tools are npm packages (Debian's nodejs
    # comes without npm, added below).
    help2man nodejs
    # systemd-analyze, which checks the user units (scripts/ci.d/units.sh).
    systemd
    # The fuzz targets (libFuzzer).
    clang-16 libclang-rt-16-dev
    # The benchmarks' peers.
    libtinygltf-dev libmeshoptimizer-dev
    # The page's browser tests and the desktop tests.
    chromium xvfb xauth x11-apps x11-utils
    # The idle time's tests: a bus for a fake logind, input on Xvfb through XTest.
    dbus-daemon libxcb-xtest0-dev
  )
fi
if $windows; then
  # The Windows build (scripts/windows.sh): the mingw-w64 cross compiler with posix threads,
  # Wine to run its tests, NSIS for the installer, and dpkg-dev for `apt-get source` (the
  # sysroot's libraries are cross-built from Debian's source packages; libsodium's needs
  # autotools).
  packages+=(
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 nsis dpkg-dev
    autoconf automake libtool
  )
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if $test_tools; then
  command -v npm >/dev/null || missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
