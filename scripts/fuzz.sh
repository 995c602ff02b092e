#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for the given time.
#
#   scripts/fuzz.sh [--no-build] [seconds] [target...]
#
# seconds   how long each target runs (default 30); 0 runs every input of
#           the kept corpus once and stops (the quick check of scripts/test.sh)
# target    names such as fuzz_lines (default: every target)
#
# The kept corpus fuzz/corpus/<target>/ seeds each run; new inputs go to
# build/fuzz/corpus/<target>/, anything that fails to
# build/fuzz/findings/<target>/, the whole output to build/fuzz/logs/<target>.log.
# Per target one line: executions, coverage (cov/ft of the last status line)
# and findings. The exit status is 1 when any target found something.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"

do_build=1
if [ "${1:-}" = "--no-build" ]; then do_build=0; shift; fi
seconds=${1:-30}
shift || true
case "$seconds" in ''|*[!0-9]*) echo "fuzz: seconds must be a whole number, not '$seconds'"; exit 2;; esac

if [ $do_build = 1 ]; then
  command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (scripts/setup.sh installs it)"; exit 1; }
  CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja >"$build.configure.log" 2>&1 \
    || { cat "$build.configure.log"; echo "fuzz: configure failed"; exit 1; }
  cmake --build "$build" -j2 >"$build.build.log" 2>&1 \
    || { grep -E "error|FAILED" "$build.build.log" | head -40; echo "fuzz: build failed"; exit 1; }
fi

targets=("$@")
if [ ${#targets[@]} = 0 ]; then
  for t in "$build"/fuzz_*; do [ -x "$t" ] && [ -f "$t" ] && targets+=("$(basename "$t")"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets in $build"; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
printf '%-22s %12s %8s %8s %9s\n' target executions cov ft findings
for name in "${targets[@]}"; do
  exe="$build/$name"
  [ -x "$exe" ] || { echo "fuzz: no target $name"; status=1; continue; }
  seeds="$root/fuzz/corpus/$name"
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  [ -d "$seeds" ] || { echo "fuzz: $name has no kept corpus in fuzz/corpus/$name"; status=1; continue; }
  before=$(find "$findings" -type f | wc -l)
  if [ "$seconds" = 0 ]; then
    # Each kept input once, nothing new written.
    "$exe" -runs=0 -timeout=60 -rss_limit_mb=2048 -artifact_prefix="$findings/" "$seeds" >"$log" 2>&1
  else
    "$exe" -max_total_time="$seconds" -max_len=20000 -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds" >"$log" 2>&1
  fi
  rc=$?
  found=$(( $(find "$findings" -type f | wc -l) - before ))
  [ $rc = 0 ] || [ $found -gt 0 ] || found=1   # a failure that left no file is still a finding
  stats=$(grep -aE '^#[0-9]+' "$log" | tail -1)
  execs=$(grep -aoE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1)
  [ -n "$execs" ] || execs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$stats")
  [ -n "$execs" ] || execs=$(sed -nE 's/^Done ([0-9]+) runs.*/\1/p' "$log" | tail -1)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$stats")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$stats")
  printf '%-22s %12s %8s %8s %9s\n' "$name" "${execs:--}" "${cov:--}" "${ft:--}" "$found"
  if [ $found -gt 0 ]; then
    status=1
    grep -aE 'ERROR: |runtime error|SUMMARY|Test unit written|deadly signal' "$log" | head -8 | sed 's/^/    /'
  fi
done
exit $status
