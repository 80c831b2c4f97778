#!/usr/bin/env bash
# Checks lsan_retry.sh against stand-in test programs: it runs a program once more only when its first
# run passed every case and failed by LeakSanitizer's tracer crash alone; any other failure stands.
# Usage: lsan_retry_test.sh [path/to/lsan_retry.sh]
set -u
RETRY="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan_retry.sh}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0

TRACER='Tracer caught signal 11: addr=0x0 pc=0x4a1b2c sp=0x7f0000000000
==123==LeakSanitizer has encountered a fatal error.
==123==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1'
GTEST_PASS='[==========] 3 tests from 1 test suite ran. (12 ms total)
[  PASSED  ] 3 tests.'
GTEST_FAIL='[==========] 3 tests from 1 test suite ran. (12 ms total)
[  PASSED  ] 2 tests.
[  FAILED  ] 1 test, listed below:
[  FAILED  ] Suite.Case'
QTEST_PASS='Totals: 4 passed, 0 failed, 0 skipped, 0 blacklisted, 40ms
********* Finished testing of Some *********'
QTEST_FAIL='FAIL!  : Some::case() Compared values are not the same
Totals: 3 passed, 1 failed, 0 skipped, 0 blacklisted, 40ms'

# check NAME RUNS STATUS FIRST_OUTPUT [LATER_OUTPUT]: a program that prints FIRST_OUTPUT and ends with
# status 1 on its first run and prints LATER_OUTPUT on later ones (ending with 1 when it holds the
# tracer's crash, 0 otherwise) must be run RUNS times
# by the retry, which must end with STATUS.
check() {
  local name="$1" runs="$2" want="$3" first="$4" later="${5:-$GTEST_PASS}"
  local dir="$WORK/$name"
  mkdir -p "$dir"
  printf '%s\n' "$first" >"$dir/first"
  printf '%s\n' "$later" >"$dir/later"
  cat >"$dir/program" <<EOF
#!/usr/bin/env bash
echo run >>"$dir/runs"
if [ "\$(wc -l <"$dir/runs")" -eq 1 ]; then cat "$dir/first"; exit 1; fi
cat "$dir/later"
if grep -q "^Tracer caught" "$dir/later"; then exit 1; fi
EOF
  chmod +x "$dir/program"
  local status=0
  bash "$RETRY" "$dir/program" >"$dir/output" 2>&1 || status=$?
  local got_runs
  got_runs="$(wc -l <"$dir/runs")"
  if [ "$got_runs" -ne "$runs" ] || [ "$status" -ne "$want" ]; then
    echo "FAIL: $name: ran $got_runs times (expected $runs), ended with $status (expected $want)"
    sed 's/^/    /' "$dir/output"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

check passed-then-tracer-crash 2 0 "$GTEST_PASS
$TRACER"
check qt-passed-then-tracer-crash 2 0 "$QTEST_PASS
$TRACER" "$QTEST_PASS"
check tracer-crash-twice 2 1 "$GTEST_PASS
$TRACER" "$GTEST_PASS
$TRACER"
check failed-case-then-tracer-crash 1 1 "$GTEST_FAIL
$TRACER"
check qt-failed-case-then-tracer-crash 1 1 "$QTEST_FAIL
$TRACER"
check leak-and-tracer-crash 1 1 "$GTEST_PASS
==1==ERROR: LeakSanitizer: detected memory leaks
$TRACER"
check asan-report-and-tracer-crash 1 1 "==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x1
$GTEST_PASS
$TRACER"
check ubsan-report-and-tracer-crash 1 1 "x.cpp:3:5: runtime error: signed integer overflow
$GTEST_PASS
$TRACER"
check died-before-its-summary 1 1 "[ RUN      ] Suite.Case
$TRACER"
check failed-without-tracer-crash 1 1 "$GTEST_FAIL"

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "every case passed"
