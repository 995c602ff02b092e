#!/usr/bin/env bash
# Runs the window tests of Setup.exe: the reference server on loopback with a
# fresh served folder, then the driver under Wine in a virtual X display of
# its own, in a Wine prefix of its own.
#
#   run-window-tests.sh SERVER DRIVER.exe PREFIX [driver options]
set -euo pipefail
server=$1 driver=$2 prefix=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$server" ]; then
  echo "run-window-tests: the reference server $server is not built (build the linux preset first)" >&2
  exit 1
fi

root=$(mktemp -d)
log=$(mktemp)
cleanup() {
  [ -n "${spid:-}" ] && kill "$spid" 2>/dev/null && wait "$spid" 2>/dev/null
  rm -rf "$root" "$log"
}
trap cleanup EXIT

"$server" --root "$root" --listen 127.0.0.1:0 --anonymous >"$log" 2>&1 &
spid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$log")
  [ -n "$port" ] && break
  kill -0 "$spid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "run-window-tests: the server did not start:" >&2
  cat "$log" >&2
  exit 1
fi

export VEXL_SETUP_PORT=$port VEXL_SETUP_ROOT=$root
export WINEPREFIX=$prefix
. "$here/../../scripts/wine-env.sh"
# The Wine server starts inside the virtual display, so every window of the
# run lands there, and ends with it.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  wine_ready() { :; }
  mkdir -p "$(dirname "$WINEPREFIX")"
  [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
  status=0
  wine "$0" "$@" || status=$?
  wineserver -k >/dev/null 2>&1 || true
  exit $status' "$driver" "$@"
