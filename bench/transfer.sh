#!/usr/bin/env bash
# Transfer benchmark: "vexl get" of a 1 GiB file from vexl-server on
# loopback against the same bytes moved by a raw TCP copy (socat), in the
# same run (socat with 1 MiB buffers, as vexl uses), each the best of
# ROUNDS tries. Prints both rates and the ratio
# (vexl / raw; 1.0 = as fast as the raw copy).
#
#   bench/transfer.sh [VEXL-SERVER VEXL]    (default: build/linux binaries)
#   SIZE_MIB=1024 ROUNDS=3 bench/transfer.sh
#
# With BASE_SERVER and BASE_CLIENT (another build's vexl-server and vexl,
# say the one before a change) that pair is measured too, its rounds
# taking turns with ours on the same file, and the ratio of the two rates
# is printed (ours / base; 1.0 = as fast). Every round is printed: the
# first download of a file may cost more than the later ones (the server
# reads a file once for its whole-payload digest and keeps it).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server_bin=${1:-$root/build/linux/tools/vexl-server/vexl-server}
client_bin=${2:-$root/build/linux/tools/vexl/vexl}
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-3}
for tool in "$server_bin" "$client_bin"; do
  [ -x "$tool" ] || { echo "transfer.sh: $tool is not built" >&2; exit 1; }
done
command -v socat >/dev/null || { echo "transfer.sh: socat is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vexl-bench.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/out"
echo "transfer.sh: writing a $size_mib MiB file of random bytes"
head -c $((size_mib * 1048576)) /dev/urandom > "$work/root/big.bin"
bytes=$(stat -c %s "$work/root/big.bin")

now() { date +%s.%N; }

# A vexl-server on a free port; its first line names it.
start_server() {  # BINARY NAME -> prints the address
  "$1" --root "$work/root" --listen 127.0.0.1:0 --anonymous > "$work/$2.out" 2> "$work/$2.log" &
  echo $! > "$work/$2.pid"
  for _ in $(seq 100); do
    grep -q '^listening on ' "$work/$2.out" 2>/dev/null && break
    sleep 0.05
  done
  sed -n 's/^listening on //p' "$work/$2.out"
}
address=$(start_server "$server_bin" server)
server_pid=$(cat "$work/server.pid")
[ -n "$address" ] || { echo "transfer.sh: vexl-server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
base_pid=
if [ -n "${BASE_SERVER:-}" ]; then
  base_address=$(start_server "$BASE_SERVER" base)
  base_pid=$(cat "$work/base.pid")
  [ -n "$base_address" ] || { echo "transfer.sh: the base vexl-server did not start" >&2; exit 1; }
fi
trap '[ -n "$base_pid" ] && kill "$base_pid" 2>/dev/null; cleanup' EXIT

get_round() {  # CLIENT ADDRESS LABEL ROUND -> prints the seconds
  rm -f "$work/out/big.bin"
  local t0 t1
  t0=$(now)
  "$1" --server "$2" --timeout 30000 get big.bin "$work/out/big.bin" --overwrite always >/dev/null
  t1=$(now)
  cmp -s "$work/root/big.bin" "$work/out/big.bin" || { echo "transfer.sh: $3 copy differs" >&2; exit 1; }
  echo "$t1 - $t0" | bc -l
}

best_vexl=
best_base=
for round in $(seq "$rounds"); do
  t=$(get_round "$client_bin" "$address" vexl "$round")
  echo "  vexl get   round $round: $t s"
  if [ -z "$best_vexl" ] || [ "$(echo "$t < $best_vexl" | bc -l)" = 1 ]; then best_vexl=$t; fi
  if [ -n "$base_pid" ]; then
    t=$(get_round "$BASE_CLIENT" "$base_address" base "$round")
    echo "  base get   round $round: $t s"
    if [ -z "$best_base" ] || [ "$(echo "$t < $best_base" | bc -l)" = 1 ]; then best_base=$t; fi
  fi
done

best_raw=
for round in $(seq "$rounds"); do
  rm -f "$work/out/raw.bin"
  # A listener on a free port: a port that another program holds ends the
  # listener at once, and the next try takes another.
  sender=
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    socat -b 1048576 -u "FILE:$work/root/big.bin" "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" 2>/dev/null &
    sender=$!
    sleep 0.3  # the listener is up; the client below retries briefly if not
    kill -0 "$sender" 2>/dev/null && break
    wait "$sender" 2>/dev/null || true
    sender=
  done
  [ -n "$sender" ] || { echo "transfer.sh: socat found no free port to listen on" >&2; exit 1; }
  t0=$(now)
  socat -b 1048576 -u "TCP:127.0.0.1:$port,retry=20,interval=0.05" "CREATE:$work/out/raw.bin"
  t1=$(now)
  wait "$sender" || true
  cmp -s "$work/root/big.bin" "$work/out/raw.bin" || { echo "transfer.sh: raw copy differs" >&2; exit 1; }
  t=$(echo "$t1 - $t0" | bc -l)
  echo "  socat copy round $round: $t s"
  if [ -z "$best_raw" ] || [ "$(echo "$t < $best_raw" | bc -l)" = 1 ]; then best_raw=$t; fi
done

rate() { echo "scale=1; $bytes / 1048576 / $1" | bc -l; }
echo "vexl get:   $(rate "$best_vexl") MiB/s ($best_vexl s for $bytes bytes)"
echo "raw socat:  $(rate "$best_raw") MiB/s ($best_raw s)"
echo "ratio (vexl / raw): $(echo "scale=3; $best_raw / $best_vexl" | bc -l)"
if [ -n "$base_pid" ]; then
  echo "base get:   $(rate "$best_base") MiB/s ($best_base s)"
  echo "ratio (vexl / base): $(echo "scale=3; $best_base / $best_vexl" | bc -l)"
fi
