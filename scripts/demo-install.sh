#!/usr/bin/env bash
# The installer's whole road, under Wine: a sample product (a catalogue in
# two languages, text and data files, an empty file, programs from samples/
# when they are built) is served by vexl-server on loopback; Setup.exe
# installs it through its window as a user would; a newer version is
# published; the installed product updates itself with its installer copy
# in "AUTO" mode. Prints what was installed, updated and registered, and
# saves the finished window in docs/setup-finished.png.
#
# Needs the native build (vexl-server, vexl-stamp) and the Windows build
# (Setup.exe, the demo driver).
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
server=${VEXL_SERVER:-$root_dir/build/linux/tools/vexl-server/vexl-server}
stamp=${VEXL_STAMP:-$root_dir/build/linux/tools/vexl-stamp/vexl-stamp}
setup_exe=${VEXL_SETUP_EXE:-$root_dir/build/windows/setup/Setup.exe}
driver=${VEXL_DEMO_DRIVER:-$root_dir/build/windows/tests/setup/vexl_setup_demo_driver.exe}
samples=$root_dir/build/windows/samples
out=${1:-$root_dir/docs/setup-finished.png}
for f in "$server" "$stamp" "$setup_exe" "$driver"; do
  [ -f "$f" ] || { echo "demo-install: $f is not built" >&2; exit 1; }
done

served=$(mktemp -d)
work=$(mktemp -d)
log=$work/server.log
cleanup() {
  [ -n "${spid:-}" ] && kill "$spid" 2>/dev/null && wait "$spid" 2>/dev/null
  rm -rf "$served" "$work"
}
trap cleanup EXIT

# --- the sample product, version 1 ---------------------------------------------
product=$served/Products/Notes
mkdir -p "$product/lang" "$product/bin" "$served/C"
printf 'Maker Notes 1.0\r\nA small product installed by the online installer.\r\n' >"$product/readme.txt"
head -c 200000 /dev/urandom >"$product/colors.dat"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$product/big.bin"
printf 'Notes\r\n' >"$product/lang/en.txt"
printf 'Notizen\r\n' >"$product/lang/de.txt"
# An empty file: it travels as a block with a count of 0 and is placed
# empty, with the server's age.
: >"$product/empty.txt"
# The sample programs (samples/): a window program that starts its own
# updater, and a service that registers itself.
programs= system=
if [ -f "$samples/SampleApp.exe" ] && [ -f "$samples/SampleService.exe" ]; then
  cp "$samples/SampleApp.exe" "$samples/SampleService.exe" "$product/bin/"
  programs=";bin\\*.exe|bin"
  system="<Registrys><R><Root>HKLM</Root><Path>Software\\Maker\\Notes</Path><Key>Home</Key><Type>REG_SZ</Type><Value>%Path%</Value></R>
        <V><Root>HKLM</Root><Path>Software\\Maker\\Notes</Path><Key>Version</Key><Type>REG_SZ</Type><Value>%Version%</Value></V></Registrys>
      <Shortcuts><S><Link>bin\\SampleApp.exe</Link><Caption><Text lang=\"0\">Maker Notes</Text></Caption><Desktop>1</Desktop></S></Shortcuts>
      <Services><S><Name>SampleService</Name><File>bin\\SampleService.exe</File></S></Services>"
fi
touch -d '2024-01-10 08:00' "$product"/*.* "$product"/lang/* "$product"/bin/* 2>/dev/null || true

catalogue() {  # catalogue VERSION
  cat >"$served/C/N.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Setup>
  <Captions>
    <English lang="0">
      <WordSpace>1</WordSpace><Title>Maker Online Setup</Title><Select>Select product and version</Select>
      <InstallPath>Install folder</InstallPath><StartFolder>Start menu folder</StartFolder>
      <Install>Install</Install><Update>Update</Update><Cancel>Cancel</Cancel><Exit>Exit</Exit>
    </English>
    <German lang="1031">
      <WordSpace>1</WordSpace><Title>Maker Online-Installation</Title><Select>Produkt und Version wählen</Select>
      <InstallPath>Zielordner</InstallPath><StartFolder>Startmenü-Ordner</StartFolder>
      <Install>Installieren</Install><Update>Aktualisieren</Update><Cancel>Abbrechen</Cancel><Exit>Beenden</Exit>
    </German>
  </Captions>
  <Packages>
    <Notes><Path>Products\\Notes\\</Path><Files>readme.txt;empty.txt;colors.dat|data;big.bin|data;lang\\*.txt|lang$programs</Files></Notes>
  </Packages>
  <Softwares>
    <Notes>
      <Description><Text lang="0">Maker Notes</Text><Text lang="1031">Maker Notizen</Text></Description>
      <Version>$1</Version><Uninstall>MakerNotes</Uninstall>
      <InstallPath>%ProgramPath%\\Maker\\Notes\\</InstallPath>
      <StartFolder><Text lang="0">Maker\\Notes</Text></StartFolder>
      <Files><Package>Notes</Package></Files>
      $system
    </Notes>
  </Softwares>
</Setup>
XML
}
catalogue 1.0

# The log exists before the server's own redirection makes it, so that
# the first look below never races the background start.
: >"$log"
# The log exists before the server's own redirection makes it, so that
# the first look below never races the background start.
: >"$log"
"$server" --root "$served" --listen 127.0.0.1:0 --anonymous >"$log" 2>&1 &
spid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "demo-install: the server did not start" >&2; cat "$log" >&2; exit 1; }
address="vexl://127.0.0.1:$port/C/N.xml"
echo "== vexl-server serves Maker Notes 1.0 on 127.0.0.1:$port"

export WINEPREFIX=${VEXL_DEMO_WINEPREFIX:-$root_dir/build/windows/demo-wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$out")"
winpath() { echo "Z:${1//\//\\}"; }

# Everything that shows a window runs in one virtual display.
export server stamp setup_exe driver out address served log work
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -euo pipefail
  winpath() { echo "Z:${1//\//\\}"; }
  [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
  # One Wine session for the whole demo, as one Windows machine: without a
  # persistent wineserver, the session and with it the running service end
  # whenever no Windows program is left between two steps.
  wineserver -p
  trap "wineserver -k >/dev/null 2>&1 || true" EXIT
  # Setup.exe is a 32-bit program: its program-files folder is the (x86) one
  # on a 64-bit Wine.
  if [ -d "$WINEPREFIX/drive_c/Program Files (x86)" ]; then
    folder_win="C:\\Program Files (x86)\\Maker\\Notes"
    folder="$WINEPREFIX/drive_c/Program Files (x86)/Maker/Notes"
  else
    folder_win="C:\\Program Files\\Maker\\Notes"
    folder="$WINEPREFIX/drive_c/Program Files/Maker/Notes"
  fi
  rm -rf "$folder"

  echo "== Setup.exe: installing through its window"
  # A Wine desktop of its own draws the window with its frame and title.
  wine explorer /desktop=VexlDemo,560x400 "$driver" "$(winpath "$setup_exe")" "$address" \
    "$(winpath "$work/ready")" "$(winpath "$work/done")" &
  dpid=$!
  for _ in $(seq 1 1200); do [ -e "$work/ready" ] && break; sleep 0.1; done
  [ -e "$work/ready" ] || { echo "demo-install: the install did not finish" >&2; exit 1; }
  win=$(xdotool search --name "VexlDemo" 2>/dev/null | head -n1)
  eval "$(xdotool getwindowgeometry --shell "$win")"
  import -window root "$out.full.png"
  convert "$out.full.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out"
  rm -f "$out.full.png"
  : >"$work/done"
  wait $dpid || true

  echo "== installed in $folder_win:"
  (cd "$folder" && find . -type f -printf "%-28p %9s bytes  %TY-%Tm-%Td %TH:%TM\n" | sort)

  echo "== Maker Notes 2.0 published: readme.txt and colors.dat changed, lang\\en.txt emptied, lang\\de.txt gone, lang\\fr.txt new"
  product=$served/Products/Notes
  printf "Maker Notes 2.0\r\nNow with French.\r\n" >"$product/readme.txt"
  head -c 250000 /dev/urandom >"$product/colors.dat"
  : >"$product/lang/en.txt"
  rm "$product/lang/de.txt"
  printf "Notes (fr)\r\n" >"$product/lang/fr.txt"
  sed -i "s/<Version>1.0</<Version>2.0</" "$served/C/N.xml"
  mark=$(wc -l <"$log")

  echo "== the installed product updates itself: its installer copy, AUTO"
  cp "$setup_exe" "$folder/Setup.exe"
  "$stamp" set "$folder/Setup.exe" "$address" >/dev/null
  if [ -f "$folder/bin/SampleApp.exe" ]; then
    # The product starts its updater itself, as a product does.
    wine "$folder_win\\bin\\SampleApp.exe" "/title:Maker Notes" "/run:\"$folder_win\\Setup.exe\" AUTO" &
    apid=$!
    for _ in $(seq 1 100); do grep -q "Update: Maker" "$folder/Setup.log" 2>/dev/null && break; sleep 0.2; done
  else
    wine "$folder_win\\Setup.exe" AUTO
  fi
  for _ in $(seq 1 600); do [ -e "$folder/Setup.exe" ] || break; sleep 0.1; done
  echo "   the installer copy removed itself: $([ -e "$folder/Setup.exe" ] && echo no || echo yes)"

  echo "== what the server sent for the update (0 bytes: the local copy was current):"
  tail -n +"$((mark + 1))" "$log" | sed -n "s/.*: download /   /p"
  echo "== Setup.log in the install folder:"
  sed "s/^\xEF\xBB\xBF//; s/^/   /" "$folder/Setup.log" | tr -d "\r"
  echo "== installed after the update:"
  (cd "$folder" && find . -type f -printf "%-28p %9s bytes  %TY-%Tm-%Td %TH:%TM\n" | sort)
  echo "== registered:"
  for key in "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MakerNotes" "HKLM\\Software\\Maker\\Notes"; do
    wine reg query "$key" /reg:32 2>/dev/null | tr -d "\r" | grep -v "^$" || echo "   $key: none"
  done
  # Setup.exe asks the service to start and does not wait for it to run.
  for _ in $(seq 1 50); do
    wine sc query SampleService 2>/dev/null | grep -q "RUNNING" && break
    sleep 0.1
  done
  wine sc query SampleService 2>/dev/null | tr -d "\r" | grep -E "SERVICE_NAME|STATE" || echo "   service SampleService: none"
  find "$WINEPREFIX/drive_c" -name "Maker Notes.lnk" -printf "   shortcut %p\n" 2>/dev/null
  [ -n "${apid:-}" ] && { kill $apid 2>/dev/null || true; }
  wineserver -k >/dev/null 2>&1 || true
'
echo "demo-install: the finished window is in ${out#$root_dir/}"
