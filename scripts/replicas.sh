#!/usr/bin/env bash
# Read replicas on one machine, all on loopback: a primary vexl-server, an
# rsync daemon that serves its root read-only, REPLICAS read-only
# vexl-servers (default 2) each kept by its own "vexl-server mirror --every"
# loop, and HAProxy in front of the replicas (scripts/haproxy-replicas.cfg),
# which checks each replica's /healthz on its HTTP address. Publish and
# upload to the primary; install through the balancer. Runs until Ctrl-C (or
# SIGTERM), then stops what it started.
#
#   scripts/replicas.sh [WORKDIR]       (default: a new folder in /tmp)
#   REPLICAS=3 EVERY=5 GRACE=600 PORT=6950 scripts/replicas.sh
#   MAX_AGE=SECONDS: a replica whose mirror is further behind leaves the
#   balancer (default 3 * EVERY + 30)
#   KEEP=0: the balancer spreads every session by load instead of keeping
#   each client on the replica it first reached
#
# WORKDIR holds primary/, replica1/..., the logs, the accounts file (user
# "maker", password $MAKER_PASSWORD, default "maker pass") and, once every
# part answers, "addresses" (PRIMARY=, PRIMARY_HTTP=, REPLICA1_HTTP=, ...,
# BALANCER=, RSYNC=, ADMIN= lines for other scripts to source). The HTTP
# addresses serve /metrics, /healthz and the status page.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/linux/tools
if [ ! -x "$bin/vexl-server/vexl-server" ] || [ ! -x "$bin/vexl/vexl" ]; then
  echo "replicas.sh: building vexl-server and vexl" >&2
  (cd "$root" && cmake --preset linux >/dev/null && cmake --build --preset linux -j2 --target vexl-server vexl_cli >/dev/null)
fi
for tool in rsync haproxy; do
  command -v "$tool" >/dev/null || { echo "replicas.sh: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
done

replicas=${REPLICAS:-2}
every=${EVERY:-5}
grace=${GRACE:-600}
max_age=${MAX_AGE:-$((every * 3 + 30))}
work=${1:-$(mktemp -d /tmp/vexl-replicas.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)

pids=()
stop() {
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "replicas.sh: stopped; everything is in $work" >&2
}
trap stop EXIT
trap 'exit 0' INT TERM

# A port nobody answers on now (a daemon that cannot bind it is started
# again on another).
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "replicas.sh: no free port found" >&2
  exit 1
}
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# vexl-server on port 0 with its HTTP address on port 0: its address (from
# the first line it prints) in $address, the HTTP one in $http.
start_server() {  # NAME ROOT ARGS...
  local name=$1 dir=$2
  shift 2
  "$bin/vexl-server/vexl-server" --root "$dir" --listen 127.0.0.1:0 --http 127.0.0.1:0 "$@" \
    >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  for _ in $(seq 200); do
    if grep -q ' (HTTP)$' "$work/$name.out" 2>/dev/null; then
      address=$(sed -n 's/^listening on //p' "$work/$name.out" | head -1)
      http=$(sed -n 's/^listening on \(.*\) (HTTP)$/\1/p' "$work/$name.out")
      return
    fi
    sleep 0.05
  done
  echo "replicas.sh: $name did not start: $(tail -3 "$work/$name.log")" >&2
  exit 1
}

# A daemon on a fresh port, tried up to five times: COMMAND with @PORT@;
# the port in $port.
start_daemon() {  # NAME COMMAND...
  local name=$1 pid
  shift
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    "${@//@PORT@/$port}" >>"$work/$name.log" 2>&1 &
    pid=$!
    for _ in $(seq 200); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if answers "$port"; then pids+=("$pid"); return; fi
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
  done
  echo "replicas.sh: $name did not start: $(tail -3 "$work/$name.log")" >&2
  exit 1
}

# The primary, with the maker's account and an anonymous door for installers.
mkdir -p "$work/primary"
if [ ! -f "$work/accounts" ]; then
  printf '%s\n' "${MAKER_PASSWORD:-maker pass}" |
    "$bin/vexl-server/vexl-server" passwd --accounts "$work/accounts" maker ADMIN 2>/dev/null
fi
start_server primary "$work/primary" --anonymous --accounts "$work/accounts" --state "$work/primary-state"
primary=$address
https="PRIMARY_HTTP=$http"$'\n'

# The rsync daemon: the primary's root, read-only, as the user the server
# runs as (its meta folder is that user's only).
cat >"$work/rsyncd.conf" <<EOF
use chroot = no
uid = $(id -u)
gid = $(id -g)
[primary]
path = $work/primary
read only = yes
munge symlinks = yes
EOF
start_daemon rsyncd rsync --daemon --no-detach --address=127.0.0.1 --port=@PORT@ \
  --config="$work/rsyncd.conf" --log-file="$work/rsyncd.log"
from=rsync://127.0.0.1:$port/primary

# The replicas: one mirror pass, then the server, then its mirror loop.
servers=""
for n in $(seq "$replicas"); do
  mkdir -p "$work/replica$n"
  "$bin/vexl-server/vexl-server" mirror --from "$from" --root "$work/replica$n" --grace "$grace" \
    >>"$work/mirror$n.out" 2>>"$work/mirror$n.log"
  start_server "replica$n" "$work/replica$n" --anonymous --accounts "$work/accounts" \
    --read-only --primary "$primary" --state "$work/replica$n-state" --max-mirror-age "$max_age"
  https+="REPLICA${n}_HTTP=$http"$'\n'
  "$bin/vexl-server/vexl-server" mirror --from "$from" --root "$work/replica$n" --grace "$grace" \
    --every "$every" >>"$work/mirror$n.out" 2>>"$work/mirror$n.log" &
  pids+=($!)
  servers+="    server r$n $address check port ${http##*:}"$'\n'
done

# HAProxy in front of them: on PORT, or on a fresh port (tried again on
# another when it was taken meanwhile).
# One client stays on one replica (KEEP=0 spreads every session by load,
# as the load benchmark does: on loopback every client is one address).
keep=$'    stick-table type ip size 1m expire 30m\n    stick on src\n'
[ "${KEEP:-1}" = 0 ] && keep=""
make_config() {  # LISTEN-PORT
  awk -v listen="127.0.0.1:$1" -v stats="$work/haproxy.sock" -v servers="$servers" -v keep="$keep" '
    { gsub("@LISTEN@", listen); gsub("@STATS@", stats) }
    /^@KEEP@$/ { printf "%s", keep; next }
    /^@SERVERS@$/ { printf "%s", servers; next }
    { print }' "$root/scripts/haproxy-replicas.cfg" >"$work/haproxy.cfg"
}
started=""
for _ in 1 2 3 4 5; do
  port=${PORT:-$(free_port)}
  make_config "$port"
  haproxy -db -f "$work/haproxy.cfg" >>"$work/haproxy.log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    if answers "$port"; then started=1; break; fi
    sleep 0.05
  done
  if [ -n "$started" ]; then pids+=("$pid"); break; fi
  kill "$pid" 2>/dev/null || true
  [ -z "${PORT:-}" ] || break
done
[ -n "$started" ] || { echo "replicas.sh: haproxy did not start: $(tail -3 "$work/haproxy.log")" >&2; exit 1; }

cat >"$work/addresses" <<EOF
PRIMARY=$primary
${https}BALANCER=127.0.0.1:$port
RSYNC=$from
ADMIN=$work/haproxy.sock
EOF
cat <<EOF
replicas.sh: $replicas replicas of $primary behind HAProxy on 127.0.0.1:$port (folder $work)
  publish: VEXL_PASSWORD='${MAKER_PASSWORD:-maker pass}' $bin/vexl/vexl --server $primary --password-outside-tls --user maker publish DIR ...
  install: $bin/vexl/vexl --server 127.0.0.1:$port ls
  replicas catch up every $every s; files the primary dropped go after $grace s; a replica more
  than $max_age s behind leaves the balancer
  status pages (and /metrics, /healthz): $(echo "$https" | sed -n 's/^\([A-Z0-9]*\)_HTTP=\(.*\)/\1 http:\/\/\2\//p' | tr '\n' ' ')
  balancer state: echo 'show stat' | socat - UNIX-CONNECT:$work/haproxy.sock
Ctrl-C stops everything.
EOF
wait
