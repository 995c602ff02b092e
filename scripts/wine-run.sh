#!/usr/bin/env bash
# Runs one Windows program under Wine in the project's prefix: the emulator
# that CTest uses for the Windows build.
set -euo pipefail
. "$(dirname "$0")/wine-env.sh"
wine_ready
exec wine "$@"
