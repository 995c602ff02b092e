#!/usr/bin/env bash
# Payload-stage benchmark on a mixed corpus of at least 256 MiB built from
# this machine's files (C headers as text, programs and libraries as
# binaries, gzip/xz/png/jar files as already-compressed data), each against
# its peer in the same run on the same input:
#   block compression at levels 3, 5, 7    against xz -T2 -3/-5/-7
#   decompression of those containers      against xz -d -T2
#   level 1 (one zlib stream)              against gzip -1
#   the stream cipher                      against a plain memory copy
#   peak memory of a 1 GiB compression (level 3; GiB=0 skips it)
# Speed ratio = peer seconds / our seconds (above 1: we are faster); size
# ratio = our bytes / peer bytes.
#
#   bench/stages.sh [VEXL_STAGE_BENCH]      (default: the build/linux binary)
#   LEVELS="3 5 7" GIB=1 bench/stages.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$root/build/linux/bench/vexl_stage_bench}
levels=${LEVELS:-3 5 7}
gib=${GIB:-1}
[ -x "$tool" ] || { echo "stages.sh: $tool is not built" >&2; exit 1; }
for peer in xz gzip; do
  command -v $peer >/dev/null || { echo "stages.sh: $peer is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vexl-stages.XXXXXX")
trap 'rm -rf "$work"' EXIT

# take MIB FILE... : appends files to the corpus until MIB more MiB are in it.
take() {
  local mib=$1; shift
  local want=$((mib * 1048576)) have=0 size
  for f in "$@"; do
    [ -f "$f" ] && [ -r "$f" ] || continue
    size=$(stat -c %s "$f")
    head -c $((want - have)) "$f" >> "$work/corpus"
    have=$((have + (size < want - have ? size : want - have)))
    [ "$have" -ge "$want" ] && return 0
  done
  echo "stages.sh: only $have of $want bytes found for a part of the corpus" >&2
  exit 1
}
echo "stages.sh: building the corpus"
: > "$work/corpus"
mapfile -t text < <(find /usr/include -type f \( -name '*.h' -o -name '*.hpp' \) | sort)
mapfile -t bins < <(find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +64k | sort)
mapfile -t packed < <(find /usr/share /usr/lib -type f \( -name '*.gz' -o -name '*.xz' -o -name '*.png' \
  -o -name '*.jar' -o -name '*.zip' -o -name '*.bz2' \) -size +16k 2>/dev/null | sort)
take 96 "${text[@]}"
take 96 "${bins[@]}"
take 64 "${packed[@]}"
bytes=$(stat -c %s "$work/corpus")
echo "corpus: $bytes bytes (96 MiB text, 96 MiB binaries, 64 MiB compressed data)"

now() { date +%s.%N; }
# run OUTFILE CMD... : seconds of CMD with stdout to OUTFILE; peak RSS in $work/rss
timed() {
  local out=$1; shift
  local t0 t1
  t0=$(now)
  /usr/bin/time -f %M -o "$work/rss" "$@" > "$out"
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
ratio() { echo "scale=3; $1 / $2" | bc -l; }
mbps() { echo "scale=1; $bytes / 1000000 / $1" | bc -l; }

printf '%-28s %10s %10s %12s %8s %8s %9s\n' "case" "ours s" "peer s" "ours bytes" "speed" "size" "ours KiB"
for level in $levels; do
  ours=$(timed "$work/log" "$tool" compress "$level" "$work/corpus" "$work/c$level")
  rss=$(cat "$work/rss")
  peer=$(timed "$work/x$level.xz" xz -T2 -"$level" -c "$work/corpus")
  osize=$(stat -c %s "$work/c$level"); psize=$(stat -c %s "$work/x$level.xz")
  printf '%-28s %10.2f %10.2f %12d %8s %8s %9d\n' "level $level vs xz -T2 -$level" "$ours" "$peer" "$osize" \
    "$(ratio "$peer" "$ours")" "$(ratio "$osize" "$psize")" "$rss"
  ours=$(timed "$work/log" "$tool" decompress "$work/c$level" "$work/d$level")
  rss=$(cat "$work/rss")
  cmp -s "$work/corpus" "$work/d$level" || { echo "stages.sh: level $level does not round-trip" >&2; exit 1; }
  peer=$(timed /dev/null xz -d -T2 -c "$work/x$level.xz")
  printf '%-28s %10.2f %10.2f %12s %8s %8s %9d\n' "  decompress vs xz -d -T2" "$ours" "$peer" "-" \
    "$(ratio "$peer" "$ours")" "-" "$rss"
  rm -f "$work/d$level"
done
ours=$(timed "$work/log" "$tool" compress 1 "$work/corpus" "$work/c1")
rss=$(cat "$work/rss")
peer=$(timed "$work/g1.gz" gzip -1 -c "$work/corpus")
osize=$(stat -c %s "$work/c1"); psize=$(stat -c %s "$work/g1.gz")
printf '%-28s %10.2f %10.2f %12d %8s %8s %9d\n' "level 1 vs gzip -1" "$ours" "$peer" "$osize" \
  "$(ratio "$peer" "$ours")" "$(ratio "$osize" "$psize")" "$rss"
echo "cipher vs memory copy (MB/s, best of 3): $("$tool" cipher "$work/corpus")"
if [ "$gib" != 0 ]; then
  for _ in 1 2 3 4; do cat "$work/corpus"; done > "$work/big"
  rm -f "$work"/c* "$work"/x* "$work"/g*
  secs=$(timed "$work/log" "$tool" compress 3 "$work/big" "$work/big.c")
  echo "1 GiB at level 3: $(printf %.1f "$secs") s, peak RSS $(cat "$work/rss") KiB," \
    "$(stat -c %s "$work/big.c") bytes"
fi
