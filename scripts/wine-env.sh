# Sourced by the scripts that run Windows programs: one Wine prefix inside the
# build folder, quiet, with no Mono or Gecko prompt, and no winemenubuilder:
# it writes menu entries into the host, and as it starts the desktop's shell
# early in a session, before the services the shell registers its list of
# windows with, that shell sometimes offers no list (programs started again
# "as the desktop's user" ask it for one).
_vexl_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$_vexl_root/build/windows/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
unset _vexl_root

# Keeps one persistent wine server (and Wine's own services) running, started
# with no inherited output: a test runner that waits for the end of a test's
# output would otherwise wait for the server. Creates the prefix once.
wine_ready() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    # What starts here lives on: it must not keep the lock (fd 9).
    wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
      # A freshly made prefix runs two service managers side by side until
      # its server restarts, each knowing only the services made through it.
      wineserver -k >/dev/null 2>&1 9>&- || true
      wineserver -w >/dev/null 2>&1 9>&- || true
      wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
      wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
    else
      wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
    fi
  ) 9>"$WINEPREFIX.lock"
}
