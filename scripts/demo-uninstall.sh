#!/usr/bin/env bash
# The end of the demo: the sample product that demo-install.sh installed and
# updated is removed by its own Uninstall.exe, started as Windows' list of
# programs starts it, with Uninstall pressed in its window. Prints the
# window's lines, the run's log in the temporary folder, and what is left
# of the product afterwards (nothing: no folder, no entry, no Start-menu
# folder).
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
driver=${VEXL_DEMO_UNINSTALL:-$root_dir/build/windows/tests/setup/vexl_setup_demo_uninstall.exe}
[ -f "$driver" ] || { echo "demo-uninstall: $driver is not built" >&2; exit 1; }
export WINEPREFIX=${VEXL_DEMO_WINEPREFIX:-$root_dir/build/windows/demo-wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export driver
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -euo pipefail
  winpath() { echo "Z:${1//\//\\}"; }
  if [ -d "$WINEPREFIX/drive_c/Program Files (x86)/Maker/Notes" ]; then
    folder="$WINEPREFIX/drive_c/Program Files (x86)/Maker/Notes"
  else
    folder="$WINEPREFIX/drive_c/Program Files/Maker/Notes"
  fi
  [ -f "$folder/Uninstall.exe" ] || { echo "demo-uninstall: no installed product in $folder" >&2; exit 1; }
  key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MakerNotes"
  command=$(wine reg query "$key" /v UninstallString /reg:32 2>/dev/null | tr -d "\r" | sed -n "s/.*REG_SZ *//p")
  if [ -z "$command" ]; then
    echo "   no uninstall entry: starting the Uninstall.exe of the install folder"
    command="$(wine winepath -w "$folder/Uninstall.exe" 2>/dev/null | tr -d "\r")"
  fi
  echo "== $command: Uninstall pressed"
  temp=$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d "\r")
  wine "$driver" "$command"
  for _ in $(seq 1 300); do [ -e "$folder" ] || break; sleep 0.1; done
  echo "== the run'"'"'s log, $temp\\Uninstall.log (its last lines):"
  log=$(wine winepath -u "$temp\\Uninstall.log" 2>/dev/null | tr -d "\r")
  [ -f "$log" ] && tail -n 12 "$log" | sed "s/^\xEF\xBB\xBF//; s/^/   /" | tr -d "\r"
  echo "== what is left of Maker Notes:"
  left=0
  if [ -e "$folder" ]; then echo "   the folder $folder:"; find "$folder" | sed "s/^/     /"; left=1; fi
  if wine reg query "$key" /reg:32 >/dev/null 2>&1; then echo "   the uninstall entry $key"; left=1; fi
  values=$(wine reg query "HKLM\\Software\\Maker\\Notes" /reg:32 2>/dev/null | tr -d "\r" | grep "REG_" || true)
  if [ -n "$values" ]; then echo "   registry values:"; echo "$values" | sed "s/^/     /"; left=1; fi
  if wine sc query SampleService 2>/dev/null | tr -d "\r" | grep -q "SERVICE_NAME"; then
    echo "   the service SampleService"; left=1
  fi
  links=$(find "$WINEPREFIX/drive_c" -name "Maker Notes.lnk" 2>/dev/null || true)
  if [ -n "$links" ]; then echo "   shortcuts:"; echo "$links" | sed "s/^/     /"; left=1; fi
  if [ -d "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Maker/Notes" ]; then
    echo "   the Start-menu folder Maker\\Notes"; left=1
  fi
  [ "$left" = 0 ] && echo "   nothing: no file or folder, no uninstall entry, registry value, service or shortcut"
  # What the removal keeps by its rules: a Start-menu folder directly below
  # Programs that is not the product'"'"'s own folder, and a key whose values
  # the record names (the record names no key of its own to delete).
  kept=
  [ -d "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Maker" ] &&
    kept="$kept the Start-menu folder Maker (directly below Programs);"
  wine reg query "HKLM\\Software\\Maker\\Notes" /reg:32 >/dev/null 2>&1 &&
    kept="$kept the key HKLM\\Software\\Maker\\Notes without values;"
  [ -n "$kept" ] && echo "   kept by the removal'"'"'s rules:$kept"
  wineserver -k >/dev/null 2>&1 || true
  exit "$left"
'
