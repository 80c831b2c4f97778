#!/usr/bin/env bash
# Sets the machine up, builds the application and starts the desktop window.
# Usage: scripts/run.sh            (release build in build/release)
#        TOVALIN_PRESET=dev scripts/run.sh
# Set-up and the configure step run only when something they read changed since they last succeeded:
# the set-up script, or a CMake input (the CMakeLists.txt files, cmake/, CMakePresets.json); the
# stamp of that state is build/<preset>/run.stamp. TOVALIN_SETUP=1 runs both whatever the stamp says.
# The build step always runs (nothing to do on a finished build: a second or two).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
PRESET="${TOVALIN_PRESET:-release}"
JOBS="${TOVALIN_JOBS:-$(nproc)}"
BUILD="$ROOT/build/$PRESET"
STAMP="$BUILD/run.stamp"

# What set-up and configure depend on: the preset, the checkout's folder, what set-up installed into it,
# and a digest of each file they read.
inputs_state() {
  {
    echo "preset $PRESET"
    echo "folder $ROOT"
    # What set-up installed into the checkout (the headers and npm packages): gone, it runs again.
    echo "deps $(find .deps -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | LC_ALL=C sort | tr '\n' ' ')"
    { echo scripts/setup.sh; echo CMakePresets.json; find cmake -type f
      find . \( -path ./build -o -path ./.git -o -path ./.deps \) -prune -o -name CMakeLists.txt -print; } |
      LC_ALL=C sort | xargs -d '\n' sha256sum
  }
}
state="$(inputs_state)"
if [ "${TOVALIN_SETUP:-}" != 1 ] && [ -f "$BUILD/CMakeCache.txt" ] && [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$state" ]; then
  echo "run: set-up and configure skipped (nothing they read changed; TOVALIN_SETUP=1 runs them)"
else
  bash scripts/setup.sh
  cmake --preset "$PRESET" >/dev/null
  printf '%s\n' "$state" >"$STAMP"
fi
cmake --build --preset "$PRESET" -j "$JOBS" --target tovalin-r tovalin_resources
BIN="$(find "$BUILD" -type f -name tovalin-r -perm -u+x | head -n 1)"
if [ -z "$BIN" ]; then
  echo "run: tovalin-r was not built" >&2
  exit 1
fi
# The build gathers the packaged files under build/<preset>/resources.
export TOVALIN_RESOURCES_DIR="${TOVALIN_RESOURCES_DIR:-$BUILD/resources}"
exec "$BIN" "$@"
