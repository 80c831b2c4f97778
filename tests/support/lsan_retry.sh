#!/usr/bin/env bash
# Runs a sanitized test program. When it failed only because LeakSanitizer's own stop-the-world tracer
# crashed while it checked for leaks at exit ("Tracer caught signal ..."; a fault of the sanitizer
# runtime that a loaded machine brings out, not a leak and not a failed case), runs it once more.
# Only a run that shows it finished clean is run again: its cases all ended (GoogleTest's
# "[  PASSED  ] N tests." or Qt Test's "Totals: N passed, 0 failed"), none failed ("[  FAILED  ]",
# "FAIL!  :"), and no sanitizer reported anything but the tracer's crash. A leak report, a failed case,
# a crash or any other failure stands as it is.
set -u
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

# Whether the run in $out failed through the tracer's crash alone.
only_the_tracer_crashed() {
  grep -q "^Tracer caught signal" "$out" || return 1
  grep -q "LeakSanitizer has encountered a fatal error" "$out" || return 1
  # Anything that tells of a failure of the program's own.
  if grep -Eq '^\[  FAILED  \]|^FAIL!  :|ERROR: (AddressSanitizer|LeakSanitizer: detected)|runtime error:|^Totals: [0-9]+ passed, [1-9]' "$out"; then
    return 1
  fi
  # The cases ran to their end and passed (a run that died half-way never printed its summary).
  grep -Eq '^\[  PASSED  \] [0-9]+ tests?\.|^Totals: [0-9]+ passed, 0 failed' "$out"
}

status=0
for try in 1 2; do
  "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ] || ! only_the_tracer_crashed; then
    break
  fi
  [ "$try" -eq 1 ] && echo "lsan_retry: LeakSanitizer's tracer crashed at exit (the sanitizer's fault, not the test's); running the program once more"
done
exit "$status"
