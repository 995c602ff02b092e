#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the native and the
# Windows preset, runs the native tests, then the Windows tests under Wine,
# then every fuzz target over its kept corpus once, then the native tree
# built with clang, AddressSanitizer and UndefinedBehaviorSanitizer (preset
# linux-asan) runs the whole native suite again.
# A second run reuses what the first installed and built.
set -uo pipefail

[ $# = 0 ] || { echo "usage: scripts/test.sh"; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh || { echo "test: setup failed"; exit 1; }

status=0
run() { echo "+ $*"; "$@"; }

echo "== native build"
run cmake --preset linux >/dev/null && run cmake --build --preset linux || exit 1
echo "== native tests"
run ctest --preset linux --output-on-failure || status=1

echo "== Windows build (mingw-w64 i686)"
run cmake --preset windows >/dev/null && run cmake --build --preset windows || exit 1
echo "== Windows tests under Wine"
. scripts/wine-env.sh
wine_ready
run ctest --preset windows --output-on-failure || status=1
wineserver -k >/dev/null 2>&1 || true

echo "== fuzz targets over their kept corpus"
run bash scripts/fuzz.sh 0 || status=1

echo "== native build with AddressSanitizer and UndefinedBehaviorSanitizer"
run cmake --preset linux-asan >/dev/null && run cmake --build --preset linux-asan || exit 1
echo "== native tests under the sanitizers"
run ctest --preset linux-asan --output-on-failure || status=1

if [ $status = 0 ]; then echo "test: all tests passed"; else echo "test: FAILED"; fi
exit $status
