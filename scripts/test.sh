#!/usr/bin/env bash
# Sets the machine up, builds with sanitizers and runs every test. Usage: scripts/test.sh [ctest args...]
# Exit status: 0 when every selected test passed (some may have skipped cases: they are listed with
# their reasons); 77 when every selected test was skipped, so nothing was checked in full; ctest's own
# status (non-zero) when a test failed or the selection matched no test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
PRESET="${TOVALIN_PRESET:-ci}"
cmake --preset "$PRESET" >/dev/null
JOBS="${TOVALIN_JOBS:-$(nproc)}"
cmake --build --preset "$PRESET" -j "$JOBS"
OUT="$(mktemp)"
trap 'rm -f "$OUT"' EXIT
# ctest counts a skipped test among the passed ones ("100% tests passed"): its summary line is told
# again with the skipped ones apart, and below it each is named with the reasons its cases gave, taken
# from the tests' output in ctest's log.
summarise() {
  local line skipped=0 total failed
  while IFS= read -r line; do
    case "$line" in
      *' Test #'*'***Skipped'*) skipped=$((skipped + 1)) ;;
    esac
    if [ "$skipped" -gt 0 ] && [[ "$line" =~ ^[0-9]+%\ tests\ passed,\ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+)$ ]]; then
      failed="${BASH_REMATCH[1]}"
      total="${BASH_REMATCH[2]}"
      line="$((total - failed - skipped)) of $total tests passed, $skipped skipped (in whole or in part, listed below), $failed failed"
    fi
    printf '%s\n' "$line"
  done
}
# A selection that matches no test fails (ctest would say "No tests were found!!!" and pass).
set +e
ctest --preset "$PRESET" -j "$JOBS" --no-tests=error "$@" 2>&1 | summarise | tee "$OUT"
status="${PIPESTATUS[0]}"
set -e
[ "$status" -eq 0 ] || exit "$status"

mapfile -t skipped < <(sed -n '/^The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$OUT")
[ "${#skipped[@]}" -gt 0 ] || exit 0
total="$(sed -n 's/^[0-9]* of \([0-9][0-9]*\) tests passed, .*/\1/p' "$OUT" | tail -n 1)"
LOG="$ROOT/build/$PRESET/Testing/Temporary/LastTest.log"
echo
echo "test.sh: ${#skipped[@]} of ${total:-?} selected tests were skipped in whole or in part:"
for name in "${skipped[@]}"; do
  echo "  $name"
  [ -f "$LOG" ] || continue
  # GoogleTest: "<file>:<line>: Skipped", the reason's lines, "[  SKIPPED ] Suite.Case (N ms)"; the test
  # main's count of skipped cases; Qt Test: "SKIP   : Class::case() reason".
  awk -v name="$name" '
    /^[0-9]+\/[0-9]+ Testing: / { inside = (substr($0, index($0, "Testing: ") + 9) == name); next }
    !inside { next }
    /^<end of output>$/ { inside = 0; next }
    /: Skipped$/ { reason = 1; text = ""; next }
    reason && /^\[  SKIPPED \] / {
      sub(/^\[  SKIPPED \] /, ""); sub(/ \([0-9]+ ms\)$/, "")
      print "    " $0 ": " (text == "" ? "(no reason given)" : text); reason = 0; next
    }
    reason { if ($0 != "") text = text (text == "" ? "" : " ") $0; next }
    / cases skipped: / || /^SKIP +: / { print "    " $0 }
  ' "$LOG"
done
if [ -n "$total" ] && [ "${#skipped[@]}" -eq "$total" ]; then
  echo "test.sh: every selected test was skipped: nothing was checked in full (exit status 77)."
  exit 77
fi
