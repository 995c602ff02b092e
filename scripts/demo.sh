#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds both
# builds and shows what the project does so far.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset linux >/dev/null && cmake --build --preset linux >/dev/null
cmake --preset windows >/dev/null && cmake --build --preset windows >/dev/null
. scripts/wine-env.sh
wine_ready

echo "== The line layer, the string cipher and the path information, natively:"
build/linux/tests/vexl/vexl_cipher_tests --gtest_brief=1 --gtest_filter='CipherVectors.*'
build/linux/tests/vexl/vexl_line_tests --gtest_brief=1 --gtest_filter='LineBytes.*'
echo "== The same under Wine, on Windows' own file system:"
wine build/windows/tests/vexl/vexl_pathinfo_tests.exe --gtest_brief=1 --gtest_filter='FileAge.*:FreeSpace.*'
echo "demo: the cipher vectors, the line bytes of every encoding and the file utilities passed"
