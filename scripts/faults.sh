#!/usr/bin/env bash
# The fault case that takes too long for the normal suite: a download
# beyond 2 GiB (8-byte block count) broken, damaged, resumed and completed
# through the fault proxy; then the whole matrix of the suite. Needs the
# native build (cmake --preset linux && cmake --build --preset linux) and
# about 8 GiB of free space in TMPDIR.
#
#   scripts/faults.sh [BUILD-DIR]     (default: build/linux)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/linux}
tests=$build/tests/server/vexl_fault_tests
[ -x "$tests" ] || { echo "faults.sh: $tests is not built" >&2; exit 1; }
free_kib=$(df -Pk "${TMPDIR:-/tmp}" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt $((8 * 1024 * 1024)) ]; then
  echo "faults.sh: fewer than 8 GiB free in ${TMPDIR:-/tmp}" >&2
  exit 1
fi
status=0
echo "== beyond 2 GiB"
"$tests" --gtest_also_run_disabled_tests --gtest_filter='FaultMatrixLarge.*' || status=1
echo "== the matrix of the suite"
"$tests" --gtest_filter='FaultProxy.*:Modes/*' || status=1
exit $status
