# What the end-to-end runs of the window share, sourced by each after it has set APP, RESOURCES, SHOT,
# HERE, SUPPORT and DEADLINE: the run under a virtual X server of its own, a temporary work folder and home,
# the clean-up that tells what went wrong, and the polls against the deadline.
# Every wait ends at its own deadline (DEADLINE seconds) or at the run's whole budget, whichever comes
# first: E2E_BUDGET seconds from the start (ctest gives it the test's time-out less a margin), so a run
# on a slow machine fails with its own account of what it waited for, never by ctest's kill.
# shellcheck shell=bash

if [ -z "${TOVALIN_E2E_INNER:-}" ]; then
  for tool in Xvfb xauth mcookie xdotool import python3; do
    command -v "$tool" >/dev/null || { echo "e2e: '$tool' is missing (scripts/setup.sh installs it)"; exit 1; }
  done
  TOVALIN_E2E_RUN_END=$(( $(date +%s) + ${E2E_BUDGET:-600} ))
  export TOVALIN_E2E_RUN_END
  # An X server of the run's own on the first display nobody holds: Xvfb takes it itself and writes its
  # number to -displayfd once it accepts connections. Only this run's clients may connect (a cookie
  # the server reads from its own file, and the clients from theirs under the number it took). Without
  # -noreset the server resets each time its last client leaves (an xdotool look, the first program's
  # end) and drops the connections it has just accepted: a program starting then "could not connect".
  XDIR="$(mktemp -d)"
  cookie="$(mcookie)"
  xauth -q -f "$XDIR/server-auth" add :0 . "$cookie" 2>/dev/null
  Xvfb -displayfd 3 -auth "$XDIR/server-auth" -screen 0 1280x860x24 -nolisten tcp -noreset \
    3>"$XDIR/display" >"$XDIR/xvfb.log" 2>&1 &
  XVFB_PID=$!
  trap 'kill "$XVFB_PID" 2>/dev/null; wait "$XVFB_PID" 2>/dev/null; rm -rf "$XDIR"' EXIT
  until grep -q '^[0-9][0-9]*$' "$XDIR/display" 2>/dev/null; do
    if ! kill -0 "$XVFB_PID" 2>/dev/null || [ "$(date +%s)" -ge "$TOVALIN_E2E_RUN_END" ]; then
      echo "e2e: the virtual X server did not start:"; cat "$XDIR/xvfb.log"; exit 1
    fi
    sleep 0.1
  done
  display=":$(cat "$XDIR/display")"
  xauth -q -f "$XDIR/client-auth" add "$display" . "$cookie" 2>/dev/null
  status=0
  TOVALIN_E2E_INNER=1 TOVALIN_E2E_XVFB_PID="$XVFB_PID" DISPLAY="$display" XAUTHORITY="$XDIR/client-auth" \
    bash "$0" "$@" || status=$?
  exit "$status"
fi

WORK="$(mktemp -d)"
HOME_DIR="$WORK/home"
mkdir -p "$HOME_DIR"
SERVER_PID=""
APP_PID=""
cleanup() {
  local status=$?
  if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then kill -KILL "$APP_PID" 2>/dev/null || true; fi
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then kill "$SERVER_PID" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "---- program output (last 60 lines) ----"; tail -n 60 "$WORK/app.log" 2>/dev/null || true
    echo "---- requests the fake server saw ----"; cat "$WORK/requests.jsonl" 2>/dev/null || true
    for f in "$HOME_DIR"/tovalin_r/logs/*; do
      [ -f "$f" ] && { echo "---- $f (last 40 lines) ----"; tail -n 40 "$f"; }
    done
  fi
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT

fail() {
  echo "e2e: FAIL: $*"
  if [ -n "$SHOT" ]; then
    mkdir -p "$(dirname "$SHOT")"
    import -window root "${SHOT%.png}_failure.png" 2>/dev/null && echo "e2e: screenshot ${SHOT%.png}_failure.png"
    cp "$WORK/app.log" "${SHOT%.png}_failure.log" 2>/dev/null && echo "e2e: program output ${SHOT%.png}_failure.log"
  fi
  exit 1
}
now() { date +%s; }
# wait_end SECONDS: when a wait of at most SECONDS begun now must end (never past the run's budget).
wait_end() {
  local end=$(( $(now) + $1 ))
  [ "$end" -le "$TOVALIN_E2E_RUN_END" ] || end="$TOVALIN_E2E_RUN_END"
  echo "$end"
}
# wait_limit_text SECONDS: which limit a wait of at most SECONDS ran into.
wait_limit_text() {
  if [ "$(now)" -ge "$TOVALIN_E2E_RUN_END" ]; then echo "the run's budget of ${E2E_BUDGET:-600}s is spent"
  else echo "after ${1}s"; fi
}
# wait_exit: waits for the program to end after its window was closed (30 s at most).
wait_exit() {
  local end
  end="$(wait_end 30)"
  while kill -0 "$APP_PID" 2>/dev/null; do
    [ "$(now)" -lt "$end" ] || fail "the program did not exit after its window was closed ($(wait_limit_text 30))"
    sleep 0.2
  done
}

# Polls "$@" every 0.2 s until it succeeds or the deadline passes.
poll() {
  local what="$1"; shift
  local end
  end="$(wait_end "$DEADLINE")"
  until "$@"; do
    [ "$(now)" -lt "$end" ] || fail "timed out waiting for $what ($(wait_limit_text "$DEADLINE"))"
    if [ -n "$APP_PID" ] && ! kill -0 "$APP_PID" 2>/dev/null; then
      wait "$APP_PID" && st=0 || st=$?
      APP_PID=""
      fail "the program ended (status $st) while waiting for $what ($(x_server_state))"
    fi
    sleep 0.2
  done
}

# compose_and_send TRACE MESSAGE: clicks into the composer of window $WIN ($WIDTH x $HEIGHT: left of the
# file drawer, above the send button row), types MESSAGE over what it holds and sends it with Ctrl+Enter,
# then waits up to 30 s for TRACE (a command) to see the send arrive. Fails only when it left no trace
# (the start-up overlay still fading out took the keys), so that poll repeats it: on a loaded machine the
# program may take seconds to read the keys, and a repeat typed behind them would be a second message.
compose_and_send() {
  local trace="$1" message="$2"
  xdotool mousemove --window "$WIN" $(( WIDTH / 3 )) $(( HEIGHT - 150 )) click 1
  xdotool windowfocus --sync "$WIN" 2>/dev/null || true
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 5 "$message"
  xdotool key ctrl+Return
  local end
  end="$(wait_end 30)"
  while [ "$(now)" -lt "$end" ]; do "$trace" && return 0; sleep 0.2; done
  return 1
}

# The X server of this run: its process (started by the outer run; a server that chose its display by
# -displayfd leaves no lock file) and whether it answers a client.
x_server_pid() { echo "${TOVALIN_E2E_XVFB_PID:-}"; }
x_server_answers() { xdotool getdisplaygeometry >/dev/null 2>&1; }
x_server_state() {
  local pid
  pid="$(x_server_pid)"
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "the X server of $DISPLAY is not running"
  elif x_server_answers; then
    echo "the X server of $DISPLAY (pid $pid) answers"
  else
    echo "the X server of $DISPLAY (pid $pid) runs but does not answer"
  fi
}
# Before each start of the program: the X server runs and answers, or the run says which it is not.
x_server_ready() {
  local pid
  pid="$(x_server_pid)"
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then fail "$(x_server_state) before the program's start"; fi
  poll "the X server of $DISPLAY to answer" x_server_answers
}

