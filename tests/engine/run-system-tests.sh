#!/usr/bin/env bash
# Runs the engine's system tests: under Wine, in a Wine prefix of their own
# whose server starts inside a virtual X display (the sample window program
# needs one). A freshly made prefix runs two service managers side by side
# until its server restarts, and each would know only the services created
# through it: the server is restarted once after the prefix is made.
#
#   run-system-tests.sh PREFIX PROGRAM.exe [options]
set -euo pipefail
prefix=$1 program=$2
shift 2
export WINEPREFIX=$prefix
. "$(cd "$(dirname "$0")" && pwd)/../../scripts/wine-env.sh"
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  mkdir -p "$(dirname "$WINEPREFIX")"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
  status=0
  wine "$0" "$@" || status=$?
  wineserver -k >/dev/null 2>&1 || true
  exit $status' "$program" "$@"
