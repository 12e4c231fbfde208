#!/usr/bin/env bash
# Cross-builds the Windows build's libraries into a cached sysroot and prints its path.
#
#   scripts/windows-sysroot.sh            # prints e.g. ~/.cache/brisvane/win-sysroot/3f2a…
#
# zlib, libpng, libjpeg-turbo and libsodium come from Debian 12's source packages, each at
# the newest version of bookworm (security updates included) that the mirror can give,
# fetched with `apt-get source` through a private source list and private apt state under
# the cache: nothing of the system's apt configuration is read for sources or written.
# GoogleTest is built from the sources Debian's googletest package installs; nlohmann-json
# (headers only) is copied from nlohmann-json3-dev; Boost's headers (Asio and Beast, used
# headers only) are linked from libboost-dev's /usr/include/boost, so that the cross build's
# include path reaches them without the rest of /usr/include. Everything is static.
#
# The sysroot's name is a hash of those versions, the compiler's version, the toolchain file
# and this script's commands, so a second run on one machine finds it and does nothing. BRISVANE_CACHE (default
# ~/.cache/brisvane) moves the cache; BRISVANE_DEBIAN_MIRROR the archive (default
# http://deb.debian.org). Needs scripts/setup.sh's packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${BRISVANE_CACHE:-$HOME/.cache/brisvane}
mirror=${BRISVANE_DEBIAN_MIRROR:-http://deb.debian.org}
triple=x86_64-w64-mingw32
jobs=${BRISVANE_JOBS:-2}
log() { echo "windows-sysroot: $*" >&2; }

for tool in $triple-gcc-posix $triple-g++-posix dpkg-source cmake ninja make; do
  command -v "$tool" >/dev/null || { log "$tool is missing; run scripts/setup.sh"; exit 1; }
done
[ -f /usr/src/googletest/CMakeLists.txt ] || { log "/usr/src/googletest is missing (googletest)"; exit 1; }
[ -d /usr/include/nlohmann ] || { log "/usr/include/nlohmann is missing (nlohmann-json3-dev)"; exit 1; }
[ -f /usr/include/boost/beast.hpp ] || { log "/usr/include/boost is missing (libboost-dev)"; exit 1; }

# Private apt: its own source list, lists and caches under the cache folder. The lists are
# refreshed once a day; a machine without the network keeps using the ones it has.
apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/parts.d" "$apt_dir/prefs.d"
cat >"$apt_dir/sources.list.new" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror/debian-security bookworm-security main
LIST
if cmp -s "$apt_dir/sources.list.new" "$apt_dir/sources.list"; then
  rm "$apt_dir/sources.list.new"
else
  mv "$apt_dir/sources.list.new" "$apt_dir/sources.list"
  rm -f "$apt_dir/updated"
fi
apt_opts=(
  -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts="$apt_dir/parts.d"
  -o Dir::Etc::PreferencesParts="$apt_dir/prefs.d" -o Dir::Etc::Preferences="$apt_dir/preferences"
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
  -o Dir::Cache::Archives="$apt_dir/archives" -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache=""
  -o APT::Sandbox::User=root -o Debug::NoLocking=true
)
if [ -z "$(find "$apt_dir/updated" -mmin -1440 2>/dev/null)" ]; then
  if apt-get "${apt_opts[@]}" -qq update; then
    touch "$apt_dir/updated"
  elif [ ! -f "$apt_dir/updated" ]; then
    log "apt-get update failed and no source lists are cached"
    exit 1
  else
    log "apt-get update failed: using the cached source lists"
  fi
fi

# The source packages are kept in the cache: for each, the newest version in the lists that
# is in the cache or can be downloaded (a mirror may lack the security archive's files).
src_cache=$cache/win-src
mkdir -p "$src_cache"
fetch_source() {  # <source package> -> prints "package version" (the version without epoch)
  local ver
  while read -r ver; do
    [ -n "$ver" ] || continue
    if [ -f "$src_cache/$1_${ver#*:}.dsc" ] ||
       (cd "$src_cache" && apt-get "${apt_opts[@]}" -qq source --download-only --only-source "$1=$ver" >/dev/null 2>&1); then
      echo "$1 ${ver#*:}"
      return 0
    fi
    log "$1 $ver could not be downloaded; trying an older version"
  done < <(apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -r -V)
  return 1
}
sources=()
for src in zlib libpng1.6 libjpeg-turbo libsodium; do
  s=$(fetch_source "$src") || { log "no version of the source package $src could be fetched"; exit 1; }
  sources+=("$s")
done
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
boost_version=$(dpkg-query -W -f='${Version}' "$(dpkg-query -S /usr/include/boost/version.hpp | cut -d: -f1)")
compiler=$($triple-g++-posix --version | head -n1)
key=$( { printf '%s\n' "${sources[@]}" "googletest $gtest_version" "nlohmann-json $json_version" "boost $boost_version" "$compiler";
         grep -hv '^[[:space:]]*#' "$0" "$root/cmake/mingw-w64.cmake"; } | sha256sum | cut -c1-16)
sysroot=$cache/win-sysroot/$key
mkdir -p "$cache/win-sysroot"
exec 9>"$cache/win-sysroot.lock"
flock 9  # one build at a time; a second run waits and then finds the sysroot
if [ -f "$sysroot/.complete" ]; then
  echo "$sysroot"
  exit 0
fi
log "building $sysroot (${sources[*]}, googletest $gtest_version)"

tmp=$cache/win-build/$key
rm -rf "$cache/win-build" "$cache"/win-sysroot/*.partial
mkdir -p "$tmp/src" "$sysroot.partial"
prefix=$sysroot.partial
for s in "${sources[@]}"; do
  set -- $s
  dpkg-source --no-check -x "$src_cache/$1_$2.dsc" "$tmp/src/$1-$2" >/dev/null
done
srcdir() { find "$tmp/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1; }

cmake_cross() {  # <source> <build> <cmake args...>
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DBRISVANE_WIN_SYSROOT="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$build.log" 2>&1 ||
    { tail -n 40 "$build.log" >&2; return 1; }
  cmake --build "$build" -j"$jobs" >>"$build.log" 2>&1 && cmake --install "$build" >>"$build.log" 2>&1 ||
    { tail -n 40 "$build.log" >&2; return 1; }
}

log "zlib"
z=$(srcdir zlib)
(
  cd "$z"
  CHOST=$triple CC=$triple-gcc-posix AR=$triple-gcc-ar-posix RANLIB=$triple-gcc-ranlib-posix CFLAGS=-O2 \
    ./configure --static --prefix="$prefix" >"$tmp/zlib.log" 2>&1 &&
    make -j"$jobs" libz.a >>"$tmp/zlib.log" 2>&1 && make install >>"$tmp/zlib.log" 2>&1
) || { tail -n 40 "$tmp/zlib.log" >&2; exit 1; }

log "libpng"
cmake_cross "$(srcdir libpng1.6)" "$tmp/libpng" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON

log "libjpeg-turbo"
# Without nasm the SIMD code is left out: the same results, somewhat slower.
cmake_cross "$(srcdir libjpeg-turbo)" "$tmp/libjpeg" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF

log "libsodium"
(
  sodium=$(srcdir libsodium)
  # Debian's source package has no generated configure script.
  [ -x "$sodium/configure" ] || (cd "$sodium" && autoreconf -fi) >"$tmp/libsodium.log" 2>&1
  mkdir -p "$tmp/libsodium" && cd "$tmp/libsodium"
  "$sodium/configure" --host=$triple --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking CC=$triple-gcc-posix AR=$triple-gcc-ar-posix RANLIB=$triple-gcc-ranlib-posix \
    >>"$tmp/libsodium.log" 2>&1 &&
    make -j"$jobs" >>"$tmp/libsodium.log" 2>&1 && make install >>"$tmp/libsodium.log" 2>&1
) || { tail -n 40 "$tmp/libsodium.log" >&2; exit 1; }

log "googletest"
cmake_cross /usr/src/googletest "$tmp/googletest" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON

log "nlohmann-json"
mkdir -p "$prefix/include" "$prefix/share/cmake"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

log "boost (headers)"
ln -s /usr/include/boost "$prefix/include/boost"

printf '%s\n' "${sources[@]}" "googletest $gtest_version" "nlohmann-json $json_version" "boost $boost_version" "$compiler" \
  >"$prefix/VERSIONS"
touch "$prefix/.complete"
mv "$prefix" "$sysroot"
rm -rf "$tmp"
log "done"
echo "$sysroot"
