#!/usr/bin/env bash
# Sets the machine up, builds with sanitizers and runs every test. Usage: scripts/test.sh [ctest args...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
PRESET="${TOVALIN_PRESET:-ci}"
cmake --preset "$PRESET" >/dev/null
JOBS="${TOVALIN_JOBS:-$(nproc)}"
cmake --build --preset "$PRESET" -j "$JOBS"
# A selection that matches no test fails (ctest would say "No tests were found!!!" and pass).
ctest --preset "$PRESET" -j "$JOBS" --no-tests=error "$@"
