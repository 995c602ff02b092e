#!/usr/bin/env bash
# Runs the window tests of Setup.exe: the reference server on loopback with a
# fresh served folder (twice: once open to anonymous logins, once with an
# accounts file that admits only the installer's own user), then the driver
# under Wine in a virtual X display of its own, in a Wine prefix of its own.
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
work=$(mktemp -d)
cleanup() {
  for pid in ${spid:-} ${lpid:-}; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$root" "$work"
}
trap cleanup EXIT

# Starts a server on a free port: start_server LOG ARGS...; sets started_pid
# and started_port, or fails the run.
start_server() {
  local log=$1
  shift
  "$server" --root "$root" --listen 127.0.0.1:0 "$@" >"$log" 2>&1 &
  started_pid=$!
  started_port=
  for _ in $(seq 1 100); do
    started_port=$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$log")
    [ -n "$started_port" ] && return 0
    kill -0 "$started_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run-window-tests: the server did not start:" >&2
  cat "$log" >&2
  exit 1
}

start_server "$work/open.log" --anonymous
spid=$started_pid
export VEXL_SETUP_PORT=$started_port VEXL_SETUP_ROOT=$root

# The installer's own login: user "<INSTALL>" with an empty password, the
# only account of the second server (no anonymous logins there).
if ! "$server" passwd --accounts "$work/accounts" --no-password '<INSTALL>' ANONYMOUS >"$work/passwd.log" 2>&1; then
  echo "run-window-tests: cannot make the installer's account:" >&2
  cat "$work/passwd.log" >&2
  exit 1
fi
start_server "$work/login.log" --accounts "$work/accounts"
lpid=$started_pid
export VEXL_SETUP_LOGIN_PORT=$started_port
export WINEPREFIX=$prefix
. "$here/../../scripts/wine-env.sh"
# The Wine server starts inside the virtual display, so every window of the
# run lands there, and ends with it.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  wine_ready() { :; }
  mkdir -p "$(dirname "$WINEPREFIX")"
  [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
  # A screen of another DPI (VEXL_WINDOW_DPI), as the display settings make it.
  if [ -n "${VEXL_WINDOW_DPI:-}" ]; then
    for key in "HKCU\\Control Panel\\Desktop" "HKCC\\Software\\Fonts"; do
      wine reg add "$key" /v LogPixels /t REG_DWORD /d "$VEXL_WINDOW_DPI" /f >/dev/null 2>&1 || true
    done
  fi
  status=0
  wine "$0" "$@" || status=$?
  wineserver -k >/dev/null 2>&1 || true
  exit $status' "$driver" "$@"
