#!/usr/bin/env bash
# Sets the machine up, builds the application and starts the desktop window.
# Usage: scripts/run.sh            (release build in build/release)
#        TOVALIN_PRESET=dev scripts/run.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
PRESET="${TOVALIN_PRESET:-release}"
JOBS="${TOVALIN_JOBS:-$(nproc)}"
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" -j "$JOBS" --target tovalin-r tovalin_resources
BIN="$(find "$ROOT/build/$PRESET" -type f -name tovalin-r -perm -u+x | head -n 1)"
if [ -z "$BIN" ]; then
  echo "run: tovalin-r was not built" >&2
  exit 1
fi
# The build gathers the packaged files under build/<preset>/resources.
export TOVALIN_RESOURCES_DIR="${TOVALIN_RESOURCES_DIR:-$ROOT/build/$PRESET/resources}"
exec "$BIN" "$@"
