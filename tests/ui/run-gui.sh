#!/usr/bin/env bash
# Runs one Windows test program that creates windows: under Wine, in a Wine
# prefix of its own whose server starts inside a virtual X display, so the
# windows land there whatever other Wine programs run meanwhile.
#
#   run-gui.sh PREFIX PROGRAM.exe [options]
set -euo pipefail
prefix=$1 program=$2
shift 2
export WINEPREFIX=$prefix
. "$(cd "$(dirname "$0")" && pwd)/../../scripts/wine-env.sh"
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  mkdir -p "$(dirname "$WINEPREFIX")"
  [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
  status=0
  wine "$0" "$@" || status=$?
  wineserver -k >/dev/null 2>&1 || true
  exit $status' "$program" "$@"
