#!/usr/bin/env bash
# Load benchmark: 200 clients downloading at once from vexl-server on
# loopback, first alone, then with /metrics scraped every second (the
# ratio against alone is the cost of being watched), and then beside 500
# idle sessions and 50 slow peers
# (a byte a second, half a line, a data block never taken). Every transfer
# is checked byte for byte. Prints the transfers completed and correct, the
# worst client time loaded against the same clients alone (the ratio), how
# the server closed the idle and slow peers, an idle session's memory, and
# the server's peak resident memory and thread count.
#
#   bench/load.sh [LOAD-DRIVER VEXL-SERVER]   (default: build/linux binaries)
#   CLIENTS=200 IDLE=500 SLOW=50 FILE_KIB=2048 ROUNDS=3 bench/load.sh
#   IDLE_S=30 LINE_S=5 BLOCK_S=5 bench/load.sh   (the server's time limits)
#   SCRAPE_MS=1000 bench/load.sh   (how often /metrics is scraped; 0: no such phase)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
driver=${1:-$root/build/linux/bench/vexl_load_bench}
server_bin=${2:-$root/build/linux/tools/vexl-server/vexl-server}
for tool in "$driver" "$server_bin"; do
  [ -x "$tool" ] || { echo "load.sh: $tool is not built" >&2; exit 1; }
done
# Over a thousand sockets on each side.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec "$driver" "$server_bin" "${CLIENTS:-200}" "${IDLE:-500}" "${SLOW:-50}"
