#!/usr/bin/env bash
# Shows Setup.exe with a real catalogue: the reference server serves a small
# catalogue on loopback, Setup.exe runs under Wine in a virtual X display and
# a screenshot of its window goes to docs/setup-window.png.
#
# Needs the native build (build/linux) for vexl-server and the Windows build
# (build/windows) for Setup.exe; VEXL_SERVER and VEXL_SETUP_EXE override them.
# VEXL_DEMO_DPI=192 shows the window on a screen of that DPI (a Wine prefix of
# its own, whose display settings say so):
#   VEXL_DEMO_DPI=192 scripts/demo-setup.sh docs/setup-window-192dpi.png
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
server=${VEXL_SERVER:-$root_dir/build/linux/tools/vexl-server/vexl-server}
setup_exe=${VEXL_SETUP_EXE:-$root_dir/build/windows/setup/Setup.exe}
out=${1:-$root_dir/docs/setup-window.png}
for f in "$server" "$setup_exe"; do
  [ -f "$f" ] || { echo "demo-setup: $f is not built" >&2; exit 1; }
done

served=$(mktemp -d)
log=$(mktemp)
cleanup() {
  [ -n "${spid:-}" ] && kill "$spid" 2>/dev/null && wait "$spid" 2>/dev/null
  rm -rf "$served" "$log"
}
trap cleanup EXIT

mkdir -p "$served/System/Setup"
cat >"$served/System/Setup/QXS.280.Setup.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Setup>
  <Captions>
    <English lang="0">
      <WordSpace>1</WordSpace>
      <Title>Maker Online Setup</Title>
      <Select>Select product and version</Select>
      <InstallPath>Install folder</InstallPath>
      <StartFolder>Start menu folder</StartFolder>
      <Install>Install</Install>
      <Cancel>Cancel</Cancel>
    </English>
    <German lang="1031">
      <Title>Maker Online-Installation</Title>
      <Select>Produkt und Version wählen</Select>
      <InstallPath>Zielordner</InstallPath>
      <StartFolder>Startmenü-Ordner</StartFolder>
      <Install>Installieren</Install>
      <Cancel>Abbrechen</Cancel>
    </German>
  </Captions>
  <Softwares>
    <Studio>
      <Description><Text lang="0">Maker Studio</Text><Text lang="1031">Maker Studio (Deutsch)</Text></Description>
      <Version>4.2.1</Version>
      <InstallPath>%ProgramPath%\Maker\Studio\</InstallPath>
      <StartFolder><Text lang="0">Maker\Studio</Text></StartFolder>
      <Shortcuts><Shortcut/></Shortcuts>
    </Studio>
    <Studio64>
      <Description><Text lang="0">Maker Studio</Text></Description>
      <Version>4.2.1</Version>
      <Architecture>x64</Architecture>
      <InstallPath>Maker\Studio\</InstallPath>
      <StartFolder><Text lang="0">Maker\Studio</Text></StartFolder>
      <Shortcuts><Shortcut/></Shortcuts>
    </Studio64>
    <Agent>
      <Description><Text lang="0">Maker Sync Agent</Text></Description>
      <Version>1.0</Version>
      <InstallPath>Maker\Agent\</InstallPath>
    </Agent>
  </Softwares>
</Setup>
XML

"$server" --root "$served" --listen 127.0.0.1:0 --anonymous >"$log" 2>&1 &
spid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "demo-setup: the server did not start" >&2; cat "$log" >&2; exit 1; }

dpi=${VEXL_DEMO_DPI:-96}
prefix_name=demo-wineprefix
[ "$dpi" = 96 ] || prefix_name=demo-${dpi}dpi-wineprefix
export WINEPREFIX=${VEXL_DEMO_WINEPREFIX:-$(dirname "$setup_exe")/../$prefix_name}
export VEXL_DEMO_DPI=$dpi
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$out")"
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  setup_exe=$1 address=$2 out=$3
  [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
  if [ "$VEXL_DEMO_DPI" != 96 ]; then
    for key in "HKCU\\Control Panel\\Desktop" "HKCC\\Software\\Fonts"; do
      wine reg add "$key" /v LogPixels /t REG_DWORD /d "$VEXL_DEMO_DPI" /f >/dev/null 2>&1 || true
    done
  fi
  # A Wine desktop of its own draws the window with its frame and title.
  wine explorer /desktop=VexlSetupDemo,$((560 * VEXL_DEMO_DPI / 96))x$((400 * VEXL_DEMO_DPI / 96)) "$setup_exe" "$address" &
  wpid=$!
  win=
  for _ in $(seq 1 300); do
    win=$(xdotool search --name "VexlSetupDemo" 2>/dev/null | head -n1) && [ -n "$win" ] && break
    sleep 0.2
  done
  sleep 3
  status=1
  if [ -n "$win" ]; then
    sleep 1
    eval "$(xdotool getwindowgeometry --shell "$win")"
    import -window root "$out.full.png"
    convert "$out.full.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out"
    rm -f "$out.full.png"
    status=0
  else
    echo "demo-setup: the window did not appear" >&2
  fi
  wineserver -k >/dev/null 2>&1 || true
  wait $wpid 2>/dev/null || true
  exit $status' _ "$setup_exe" "vexl://127.0.0.1:$port/System/Setup/QXS.280.Setup.xml" "$out"
echo "demo-setup: the window with the catalogue from vexl-server is in ${out#$root_dir/}"
