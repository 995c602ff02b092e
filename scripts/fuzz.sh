#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for the given seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
bash "$root/scripts/setup.sh"
command -v clang++ >/dev/null || apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$root/build/fuzz" -G Ninja >/dev/null
cmake --build "$root/build/fuzz"
for target in "$root"/build/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  corpus="$root/build/fuzz/corpus-$(basename "$target")"
  mkdir -p "$corpus"
  echo "== $(basename "$target") for ${seconds}s"
  "$target" -max_total_time="$seconds" -max_len=20000 "$corpus" 2>&1 | tail -2
done
