#!/usr/bin/env bash
# Transfer benchmark: "vexl get" of a 1 GiB file from vexl-server on
# loopback against the same bytes moved by a raw TCP copy (socat), in the
# same run (socat with 1 MiB buffers, as vexl uses), each the best of
# ROUNDS tries. Prints both rates and the ratio
# (vexl / raw; 1.0 = as fast as the raw copy).
#
#   bench/transfer.sh [VEXL-SERVER VEXL]    (default: build/linux binaries)
#   SIZE_MIB=1024 ROUNDS=3 bench/transfer.sh
#   TLS=1 bench/transfer.sh
#
# With TLS=1 the same download is also measured inside TLS (a throw-away
# certificate authority and server certificate made with openssl, checked
# by vexl with --ca), against the same bytes moved inside TLS by
# "openssl s_server -WWW" and "openssl s_client", each the best of ROUNDS;
# it prints the TLS rate against the plain one and against openssl's
# (1.0 = as fast as openssl).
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
tls=${TLS:-0}
if [ "$tls" = 1 ]; then
  command -v openssl >/dev/null || { echo "transfer.sh: openssl is not installed" >&2; exit 1; }
fi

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
start_server() {  # BINARY NAME [OPTION...] -> prints the address
  local binary=$1 name=$2
  shift 2
  "$binary" --root "$work/root" --listen 127.0.0.1:0 --anonymous "$@" > "$work/$name.out" 2> "$work/$name.log" &
  echo $! > "$work/$name.pid"
  for _ in $(seq 100); do
    grep -q '^listening on ' "$work/$name.out" 2>/dev/null && break
    sleep 0.05
  done
  sed -n 's/^listening on \([^ ]*\).*/\1/p' "$work/$name.out"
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

get_round() {  # CLIENT ADDRESS LABEL ROUND [OPTION...] -> prints the seconds
  rm -f "$work/out/big.bin"
  local t0 t1
  t0=$(now)
  "$1" --server "$2" --timeout 30000 "${@:5}" get big.bin "$work/out/big.bin" --overwrite always >/dev/null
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

# A peer's listener on a free port: a port that another program holds ends
# the listener at once, and the next try takes another. The command's words
# hold PORT where the port goes; sets port and sender.
start_listener() {  # NAME COMMAND...
  local name=$1 try
  shift
  sender=
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    "${@//PORT/$port}" >/dev/null 2>&1 &
    sender=$!
    sleep 0.3  # the listener is up; the client retries briefly if not
    kill -0 "$sender" 2>/dev/null && return 0
    wait "$sender" 2>/dev/null || true
    sender=
  done
  echo "transfer.sh: $name found no free port to listen on" >&2
  exit 1
}

best_raw=
for round in $(seq "$rounds"); do
  rm -f "$work/out/raw.bin"
  start_listener socat socat -b 1048576 -u "FILE:$work/root/big.bin" "TCP-LISTEN:PORT,bind=127.0.0.1,reuseaddr"
  t0=$(now)
  socat -b 1048576 -u "TCP:127.0.0.1:$port,retry=20,interval=0.05" "CREATE:$work/out/raw.bin"
  t1=$(now)
  wait "$sender" || true
  cmp -s "$work/root/big.bin" "$work/out/raw.bin" || { echo "transfer.sh: raw copy differs" >&2; exit 1; }
  t=$(echo "$t1 - $t0" | bc -l)
  echo "  socat copy round $round: $t s"
  if [ -z "$best_raw" ] || [ "$(echo "$t < $best_raw" | bc -l)" = 1 ]; then best_raw=$t; fi
done

if [ "$tls" = 1 ]; then
  # The certificates: an authority, and a server certificate it signs.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Bench Authority" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$work/server.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
    -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
  tls_address=$(start_server "$server_bin" tls --tls-cert "$work/server.pem" --tls-key "$work/server.key")
  tls_pid=$(cat "$work/tls.pid")
  trap '[ -n "$base_pid" ] && kill "$base_pid" 2>/dev/null; kill "$tls_pid" 2>/dev/null; cleanup' EXIT
  [ -n "$tls_address" ] || { echo "transfer.sh: vexl-server with TLS did not start" >&2; cat "$work/tls.log" >&2; exit 1; }
  best_tls=
  for round in $(seq "$rounds"); do
    t=$(get_round "$client_bin" "vexls://$tls_address" vexls "$round" --ca "$work/ca.pem")
    echo "  vexl get inside TLS round $round: $t s"
    if [ -z "$best_tls" ] || [ "$(echo "$t < $best_tls" | bc -l)" = 1 ]; then best_tls=$t; fi
  done
  grep -m1 -o 'TLSv1[.0-9]* [A-Z0-9_-]*' "$work/tls.log" | sed 's/^/  vexl-server session: /' || true

  # openssl's own pair: s_server serves the file from its folder (-WWW),
  # s_client fetches it on one connection; the answer's head is cut off.
  best_ossl=
  for round in $(seq "$rounds"); do
    rm -f "$work/out/ossl.bin"
    start_listener "openssl s_server" sh -c 'cd "$0" && exec "$@"' "$work/root" openssl s_server -quiet -WWW \
      -naccept 1 -accept 127.0.0.1:PORT -cert "$work/server.pem" -key "$work/server.key"
    t0=$(now)
    printf 'GET /big.bin HTTP/1.0\r\n\r\n' |
      openssl s_client -quiet -ign_eof -connect "127.0.0.1:$port" -CAfile "$work/ca.pem" -verify_return_error \
        2>/dev/null > "$work/out/ossl.bin"
    t1=$(now)
    kill "$sender" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
    tail -c "$bytes" "$work/out/ossl.bin" | cmp -s "$work/root/big.bin" - ||
      { echo "transfer.sh: the openssl copy differs" >&2; exit 1; }
    t=$(echo "$t1 - $t0" | bc -l)
    echo "  openssl s_client round $round: $t s"
    if [ -z "$best_ossl" ] || [ "$(echo "$t < $best_ossl" | bc -l)" = 1 ]; then best_ossl=$t; fi
  done
fi

rate() { echo "scale=1; $bytes / 1048576 / $1" | bc -l; }
echo "vexl get:   $(rate "$best_vexl") MiB/s ($best_vexl s for $bytes bytes)"
echo "raw socat:  $(rate "$best_raw") MiB/s ($best_raw s)"
echo "ratio (vexl / raw): $(echo "scale=3; $best_raw / $best_vexl" | bc -l)"
if [ -n "$base_pid" ]; then
  echo "base get:   $(rate "$best_base") MiB/s ($best_base s)"
  echo "ratio (vexl / base): $(echo "scale=3; $best_base / $best_vexl" | bc -l)"
fi
if [ "$tls" = 1 ]; then
  echo "vexl get inside TLS: $(rate "$best_tls") MiB/s ($best_tls s)"
  echo "openssl s_client:    $(rate "$best_ossl") MiB/s ($best_ossl s)"
  echo "ratio (vexl TLS / vexl plain): $(echo "scale=3; $best_vexl / $best_tls" | bc -l)"
  echo "ratio (vexl TLS / openssl TLS): $(echo "scale=3; $best_ossl / $best_tls" | bc -l)"
fi
