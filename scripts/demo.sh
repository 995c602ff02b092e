#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds both
# builds, serves a folder with the reference server and works with it
# through the command-line client, shows Setup.exe with a catalogue from
# that server (docs/setup-window.png), then installs a sample product with
# Setup.exe through its window, publishes a newer version and lets the
# installed product update itself in "AUTO" mode, printing what was
# installed, updated and registered (the finished window in
# docs/setup-finished.png); at last the product's own Uninstall.exe removes
# it and the demo shows that nothing of it is left.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
echo "== building (native and Windows)"
cmake --preset linux >/dev/null && cmake --build --preset linux >/dev/null
cmake --preset windows >/dev/null && cmake --build --preset windows >/dev/null
. scripts/wine-env.sh
wine_ready

server=build/linux/tools/vexl-server/vexl-server
vexl=build/linux/tools/vexl/vexl
served=$(mktemp -d)
fetched=$(mktemp -d)
log=$(mktemp)
cleanup() {
  [ -n "${spid:-}" ] && kill "$spid" 2>/dev/null && wait "$spid" 2>/dev/null || true
  rm -rf "$served" "$fetched" "$log"
}
trap cleanup EXIT

mkdir -p "$served/Products/Studio"
printf 'Maker Studio read-me\r\n' >"$served/Products/Studio/readme.txt"
head -c $((6 * 1024 * 1024)) /dev/urandom >"$served/Products/Studio/studio.dat"
"$server" --root "$served" --listen 127.0.0.1:0 --anonymous >"$log" 2>&1 &
spid=$!
for _ in $(seq 1 100); do
  grep -q '^listening on ' "$log" && break
  sleep 0.1
done
address=$(sed -n '1s/^listening on //p' "$log")
echo "== vexl-server serves $served on $address"

echo "== vexl info"
"$vexl" --server "$address" info
echo "== vexl search 'Products\\*'"
"$vexl" --server "$address" search 'Products\*'
echo "== vexl get in UTF-16 lines, twice (the second time only when newer)"
"$vexl" --server "$address" --encoding Unicode get 'Products\Studio\studio.dat' "$fetched/studio.dat"
cmp "$served/Products/Studio/studio.dat" "$fetched/studio.dat" && echo "studio.dat arrived whole"
if "$vexl" --server "$address" get 'Products\Studio\studio.dat' "$fetched/studio.dat" --overwrite new; then
  echo "unexpected: an unchanged file was fetched again"
else
  echo "not fetched again: the local copy is as new as the server's"
fi
echo "== vexl cat"
"$vexl" --server "$address" cat 'Products\Studio\readme.txt'
kill "$spid" && wait "$spid" 2>/dev/null || true
spid=

echo "== Setup.exe under Wine, with its catalogue from vexl-server"
bash scripts/demo-setup.sh
echo "== Setup.exe installs and updates a product"
bash scripts/demo-install.sh
echo "== the installed product uninstalls itself"
bash scripts/demo-uninstall.sh
echo "demo: done; the windows are in docs/setup-window.png and docs/setup-finished.png"
