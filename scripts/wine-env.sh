# Sourced by the scripts that run Windows programs: one Wine prefix inside the
# build folder, quiet, with no Mono or Gecko prompt.
_vexl_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$_vexl_root/build/windows/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset _vexl_root

# Creates the prefix once and keeps a wine server running, so that every
# program started afterwards starts fast.
wine_ready() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i >/dev/null 2>&1 || true

    fi
  ) 9>"$WINEPREFIX.lock"
  wineserver -p >/dev/null 2>&1 || true
}
