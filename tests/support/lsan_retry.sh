#!/usr/bin/env bash
# Runs a sanitized test program. When it failed only because LeakSanitizer's own stop-the-world tracer
# crashed while it checked for leaks at exit ("Tracer caught signal ..."; a fault of the sanitizer
# runtime that a loaded machine brings out, not a leak and not a failed case), runs it once more. A
# leak report, a failed case or any other failure stands as it is.
set -u
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
status=0
for try in 1 2; do
  "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ] || ! grep -q "^Tracer caught signal" "$out" ||
     ! grep -q "LeakSanitizer has encountered a fatal error" "$out" ||
     grep -q "ERROR: LeakSanitizer: detected memory leaks" "$out"; then
    break
  fi
  [ "$try" -eq 1 ] && echo "lsan_retry: LeakSanitizer's tracer crashed at exit (the sanitizer's fault, not the test's); running the program once more"
done
exit "$status"
