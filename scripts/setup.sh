#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian machine:
# the native toolchain and libraries, the mingw-w64 i686 cross compiler (and
# the x86_64 one, for the 64-bit sample program), Wine
# (with the i386 architecture), the cross builds of liblzma, pugixml and
# GoogleTest from Debian's own sources, the BLAKE3 sources, and Prometheus
# and Chromium for the tests of the server's HTTP address. Safe to run
# again: what is there is kept.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
mkdir -p "$deps"

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

native_pkgs=(build-essential cmake ninja-build pkg-config
  zlib1g-dev liblzma-dev libpugixml-dev libasio-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xz-utils gzip openssl socat netcat-openbsd dpkg-dev
  clang libclang-rt-dev
  rsync nginx-light curl haproxy tinyproxy
  prometheus chromium)
cross_pkgs=(g++-mingw-w64-i686 mingw-w64-i686-dev libz-mingw-w64-dev g++-mingw-w64-x86-64-posix)
wine_pkgs=(wine wine32:i386 wine64 xvfb xdotool imagemagick x11-utils osslsigncode)

missing=()
for p in "${native_pkgs[@]}" "${cross_pkgs[@]}" "${wine_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

need_src=0
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  need_src=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_src = 1 ]; then
  echo "setup: installing ${missing[*]:-source entries}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  if [ $need_src = 1 ]; then
    # Source entries for the same archive as the machine's binary entries.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        | as_root tee /etc/apt/sources.list.d/vexl-deb-src.sources >/dev/null
    elif [ -f /etc/apt/sources.list ]; then
      grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
        | as_root tee /etc/apt/sources.list.d/vexl-deb-src.list >/dev/null
    fi
  fi
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cross=i686-w64-mingw32
prefix="$deps/mingw32"
mkdir -p "$prefix" "$deps/src"

# Builds a Debian source package with the cross compiler once per version
# and recipe (a tag that changes whenever the build options change).
build_source() {
  local pkg=$1 recipe=$2; shift 2
  local ver stamp
  ver=$(apt-cache showsrc "$pkg" | awk '/^Version:/{print $2; exit}')
  stamp="$prefix/.built-$pkg-$ver$recipe"
  [ -f "$stamp" ] && return 0
  echo "setup: cross-building $pkg $ver"
  local work="$deps/src/$pkg"
  rm -rf "$work" && mkdir -p "$work"
  (cd "$work" && apt-get source -qq --download-only "$pkg=$ver" >/dev/null 2>&1 \
     && dpkg-source -x --no-check ./*.dsc src >/dev/null)
  cmake -S "$work/src" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$work/build" >/dev/null
  cmake --install "$work/build" >/dev/null
  rm -f "$prefix"/.built-"$pkg"-*
  touch "$stamp"
}

build_source xz-utils "" -DBUILD_TESTING=OFF -DCREATE_XZ_SYMLINKS=OFF -DCREATE_LZMA_SYMLINKS=OFF
# pugixml without its stream functions and XPath: its one code section would
# otherwise link the C++ streams and locales (about 800 KB) into Setup.exe.
build_source pugixml "-nostl" -DPUGIXML_BUILD_TESTS=OFF -DPUGIXML_NO_STL=ON -DPUGIXML_NO_XPATH=ON

# GoogleTest for the cross compiler, from the sources that libgtest-dev ships.
gtest_ver=$(dpkg-query -W -f='${Version}' googletest)
if [ ! -f "$prefix/.built-googletest-$gtest_ver" ]; then
  echo "setup: cross-building googletest $gtest_ver"
  rm -rf "$deps/src/googletest-build"
  cmake -S /usr/src/googletest -B "$deps/src/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON >/dev/null
  cmake --build "$deps/src/googletest-build" >/dev/null
  cmake --install "$deps/src/googletest-build" >/dev/null
  rm -f "$prefix"/.built-googletest-*
  touch "$prefix/.built-googletest-$gtest_ver"
fi

# Asio for the cross compiler: only its own headers, never all of /usr/include.
mkdir -p "$prefix/asio-include"
ln -sfn /usr/include/asio "$prefix/asio-include/asio"
ln -sfn /usr/include/asio.hpp "$prefix/asio-include/asio.hpp"

# BLAKE3, the whole payload's digest on the line, for both builds: its C
# sources as Debian ships them in librust-blake3-dev. The package is only
# downloaded and unpacked here, never installed.
b3_candidate() { apt-cache policy librust-blake3-dev 2>/dev/null | awk '/Candidate:/{print $2; exit}'; }
b3_ver=$(b3_candidate)
if [ -z "$b3_ver" ] || [ "$b3_ver" = "(none)" ]; then
  as_root apt-get update -qq
  b3_ver=$(b3_candidate)
fi
[ -n "$b3_ver" ] && [ "$b3_ver" != "(none)" ] || { echo "setup: apt knows no librust-blake3-dev"; exit 1; }
if [ ! -f "$deps/blake3/.version-$b3_ver" ]; then
  echo "setup: unpacking the BLAKE3 sources $b3_ver"
  rm -rf "$deps/src/blake3" "$deps/blake3"
  mkdir -p "$deps/src/blake3" "$deps/blake3"
  (cd "$deps/src/blake3" && apt-get download -qq "librust-blake3-dev=$b3_ver" >/dev/null 2>&1 \
     && dpkg-deb -x ./*.deb unpacked) || { echo "setup: cannot download librust-blake3-dev $b3_ver"; exit 1; }
  cp "$deps"/src/blake3/unpacked/usr/share/cargo/registry/blake3-*/c/blake3*.[ch] "$deps/blake3/"
  [ -f "$deps/blake3/blake3.h" ] || { echo "setup: librust-blake3-dev $b3_ver holds no C sources"; exit 1; }
  touch "$deps/blake3/.version-$b3_ver"
fi

echo "setup: done"
