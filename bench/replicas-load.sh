#!/usr/bin/env bash
# Downloads through HAProxy in front of read replicas (scripts/replicas.sh),
# against the same downloads straight from one server: CLIENTS vexl get
# processes at once, ROUNDS times, each of a FILE_MIB file; every byte is
# checked with cmp. Prints, for the primary alone and for the balancer with
# REPLICAS replicas: the downloads correct out of those run, the wall time,
# the throughput, and how the balancer spread the sessions.
#
#   bench/replicas-load.sh                      (REPLICAS=1, then 3)
#   REPLICAS_LIST="1 3" CLIENTS=20 ROUNDS=3 FILE_MIB=8 bench/replicas-load.sh
#
# The balancer spreads every session by load here (KEEP=0): on loopback
# every client is one address, which the shipped configuration would keep
# on one replica.
# On one machine every replica shares its cores and disk: this shows that
# the balancer and the replicas serve every byte right and what HAProxy
# costs, not a speed-up.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
vexl=$root/build/linux/tools/vexl/vexl
clients=${CLIENTS:-20}
rounds=${ROUNDS:-3}
mib=${FILE_MIB:-8}
work=$(mktemp -d /tmp/vexl-replicas-load.XXXXXX)
set_pid=""
cleanup() {
  if [ -n "$set_pid" ]; then kill "$set_pid" 2>/dev/null || true; wait "$set_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((mib * 1048576)) /dev/urandom >"$work/file.bin"

# CLIENTS downloads at once from ADDRESS, ROUNDS times: "ok total seconds".
run_load() {  # ADDRESS
  local ok=0 total=0 start end
  start=$(date +%s.%N)
  for r in $(seq "$rounds"); do
    local pids=()
    for c in $(seq "$clients"); do
      "$vexl" --server "$1" --timeout 30000 get 'bench\file.bin' "$work/got-$r-$c.bin" >/dev/null 2>&1 &
      pids+=($!)
    done
    for c in $(seq "$clients"); do
      total=$((total + 1))
      if wait "${pids[c - 1]}" && cmp -s "$work/file.bin" "$work/got-$r-$c.bin"; then ok=$((ok + 1)); fi
      rm -f "$work/got-$r-$c.bin"
    done
  done
  end=$(date +%s.%N)
  echo "$ok $total $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')"
}

report() {  # LABEL OK TOTAL SECONDS
  local mibs
  mibs=$(awk -v n="$3" -v m="$mib" -v s="$4" 'BEGIN { printf "%.1f", n * m / s }')
  printf '%-28s %4s/%-4s correct  %6.2f s  %7s MiB/s\n' "$1" "$2" "$3" "$4" "$mibs"
}

echo "$clients clients at once, $rounds rounds, $mib MiB each"
for n in ${REPLICAS_LIST:-1 3}; do
  rm -rf "$work/set"
  KEEP=0 REPLICAS=$n EVERY=1 "$root/scripts/replicas.sh" "$work/set" >"$work/set.log" 2>&1 &
  set_pid=$!
  for _ in $(seq 300); do [ -f "$work/set/addresses" ] && break; sleep 0.1; done
  [ -f "$work/set/addresses" ] || { echo "replicas-load.sh: the replica set did not start:"; cat "$work/set.log"; exit 1; }
  # shellcheck disable=SC1091
  . "$work/set/addresses"
  VEXL_PASSWORD=${MAKER_PASSWORD:-maker pass} "$vexl" --server "$PRIMARY" --password-outside-tls --user maker \
    put "$work/file.bin" \
    'bench\file.bin' >/dev/null
  # Every replica has it (its mirror loop runs every second).
  for r in $(seq "$n"); do
    for _ in $(seq 600); do cmp -s "$work/file.bin" "$work/set/replica$r/bench/file.bin" && break; sleep 0.1; done
  done
  if [ "$n" = "$(echo "${REPLICAS_LIST:-1 3}" | awk '{print $1}')" ]; then
    read -r ok total secs < <(run_load "$PRIMARY")
    report "the primary alone" "$ok" "$total" "$secs"
  fi
  read -r ok total secs < <(run_load "$BALANCER")
  report "HAProxy, $n replica(s)" "$ok" "$total" "$secs"
  echo "show stat" | socat - "UNIX-CONNECT:$ADMIN" |
    awk -F, '$1 == "replicas" && $2 ~ /^r[0-9]+$/ { printf "  %s: %s sessions, %s\n", $2, $8, $18 }'
  kill "$set_pid"
  wait "$set_pid" 2>/dev/null || true
  set_pid=""
done
