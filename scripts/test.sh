#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the native and the
# Windows preset, runs the native tests, then the Windows tests under Wine.
# A second run reuses what the first installed and built.
set -uo pipefail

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

if [ $status = 0 ]; then echo "test: all native and Windows tests passed"; else echo "test: FAILED"; fi
exit $status
