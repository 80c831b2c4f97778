#!/usr/bin/env bash
# End-to-end run of the desktop program: a temporary home whose active model profile points at a fake
# OpenAI-compatible server on 127.0.0.1, the real tovalin-r under a virtual X server, a message typed
# into the input and sent with Ctrl+Enter, the answer awaited in the SQLite history, a screenshot,
# and the window closed the way a window manager closes it; the program must then exit with status 0.
# Usage: app_e2e_itest.sh APP RESOURCES_DIR [SCREENSHOT_PNG]
# Every wait polls against a deadline (E2E_DEADLINE seconds each, default 60).
set -euo pipefail

APP="$1"
RESOURCES="$2"
SHOT="${3:-}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SUPPORT="$(cd "$HERE/../../support" && pwd)"
DEADLINE="${E2E_DEADLINE:-60}"

if [ -z "${TOVALIN_E2E_INNER:-}" ]; then
  for tool in xvfb-run xdotool import python3; do
    command -v "$tool" >/dev/null || { echo "e2e: '$tool' is missing (scripts/setup.sh installs it)"; exit 1; }
  done
  TOVALIN_E2E_INNER=1 exec xvfb-run -a -s "-screen 0 1280x860x24 -nolisten tcp" bash "${BASH_SOURCE[0]}" "$@"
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

# Polls "$@" every 0.2 s until it succeeds or the deadline passes.
poll() {
  local what="$1"; shift
  local end=$(( $(now) + DEADLINE ))
  until "$@"; do
    [ "$(now)" -lt "$end" ] || fail "timed out after ${DEADLINE}s waiting for $what"
    if [ -n "$APP_PID" ] && ! kill -0 "$APP_PID" 2>/dev/null; then
      wait "$APP_PID" && st=0 || st=$?
      APP_PID=""
      fail "the program ended (status $st) while waiting for $what"
    fi
    sleep 0.2
  done
}

# 1. The fake model server.
python3 "$SUPPORT/fake_openai_server.py" "$WORK/port" "$WORK/requests.jsonl" &
SERVER_PID=$!
poll "the fake server's port" test -s "$WORK/port"
PORT="$(cat "$WORK/port")"

# 2. The configuration: the shipped template with one profile, active, pointing at the fake server.
mkdir -p "$HOME_DIR/tovalin_r"
python3 - "$RESOURCES/config/user_config_tlp.json" "$HOME_DIR/tovalin_r/config.json" "$PORT" <<'PY'
import json, sys
config = json.load(open(sys.argv[1], encoding="utf-8"))
config.setdefault("app", {})["language"] = "en-US"
config["llm"]["active_profile"] = "e2e"
profile = dict(config["llm"]["profiles"]["default"])
profile.update({"model": "gpt-4o-mini", "api_key": "sk-e2e-test",
                "base_url": "http://127.0.0.1:%s/v1" % sys.argv[3], "timeout": 30})
config["llm"]["profiles"]["e2e"] = profile
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(config, f, ensure_ascii=False, indent=2)
PY
chmod 600 "$HOME_DIR/tovalin_r/config.json"

# 3. The program.
export HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_DATA_HOME="$HOME_DIR/.local/share" \
       XDG_STATE_HOME="$HOME_DIR/.local/state" XDG_CACHE_HOME="$HOME_DIR/.cache"
export TOVALIN_RESOURCES_DIR="$RESOURCES"
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software
# Under AddressSanitizer: Qt's libraries keep some allocations for the life of the process (leaks are
# checked by the unit tests), and libxkbcommon reads its keymap names with strndup over buffers that
# are not NUL-terminated, which strict string checks report although the read stays in bounds.
export ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=1"
unset TOVALIN_PACKAGED
"$APP" >"$WORK/app.log" 2>&1 &
APP_PID=$!

window_id() { xdotool search --onlyvisible --pid "$APP_PID" --name "Tovalin-R" 2>/dev/null | head -n 1; }
have_window() { [ -n "$(window_id)" ]; }
poll "the main window" have_window
WIN="$(window_id)"

# The start-up overlay covers the window until the agent is ready; the composer takes clicks after it.
eval "$(xdotool getwindowgeometry --shell "$WIN")"
xdotool windowfocus --sync "$WIN" 2>/dev/null || true

DB="$HOME_DIR/tovalin_r/db/tovalin_r.db"
MESSAGE="Hello from the end-to-end test"
count_rows() {  # role -> number of rows in the conversations table
  python3 - "$DB" "$1" <<'PY'
import sqlite3, sys
try:
    db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=1)
    print(db.execute("SELECT count(*) FROM conversations WHERE role = ?", (sys.argv[2],)).fetchone()[0])
except sqlite3.Error:
    print(0)
PY
}
user_stored() { [ "$(count_rows user)" -ge 1 ]; }

# Click into the input box (bottom of the window), type, send; repeat the click-and-send until the
# user's message is stored, since the overlay may still cover the composer during the first tries.
send_message() {
  xdotool mousemove --window "$WIN" $(( WIDTH / 2 )) $(( HEIGHT - 150 )) click 1
  xdotool windowfocus --sync "$WIN" 2>/dev/null || true
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 5 "$MESSAGE"
  xdotool key ctrl+Return
  local end=$(( $(now) + 3 ))
  while [ "$(now)" -lt "$end" ]; do user_stored && return 0; sleep 0.2; done
  return 1
}
poll "the user's message to be stored" send_message

answer_stored() {
  python3 - "$DB" <<'PY'
import sqlite3, sys
db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=1)
try:
    rows = db.execute("SELECT role, content FROM conversations ORDER BY sequence").fetchall()
except sqlite3.Error:
    sys.exit(1)
sys.exit(0 if any(r == "assistant" and "the end-to-end answer arrived" in (c or "") for r, c in rows) else 1)
PY
}
poll "the answer to be stored" answer_stored

# The stored history: one session holding the user's message followed by the model's answer.
python3 - "$DB" "$MESSAGE" <<'PY'
import sqlite3, sys
db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=5)
sessions = db.execute("SELECT id FROM sessions").fetchall()
rows = db.execute("SELECT session_id, role, content FROM conversations ORDER BY sequence").fetchall()
users = [r for r in rows if r[1] == "user"]
answers = [r for r in rows if r[1] == "assistant" and "the end-to-end answer arrived" in (r[2] or "")]
assert len(sessions) >= 1, "no session stored"
assert len(users) == 1, "expected one user message, got %r" % (users,)
assert users[0][2] == sys.argv[2], "user message stored as %r" % (users[0][2],)
assert answers and answers[0][0] == users[0][0], "answer not stored in the user's session: %r" % (rows,)
assert rows.index(users[0]) < rows.index(answers[0]), "answer stored before the question"
assert "你好，世界。" in answers[0][2], "non-ASCII text lost: %r" % (answers[0][2],)
print("e2e: stored %d session(s), %d conversation row(s)" % (len(sessions), len(rows)))
PY
grep -q '"stream": true' "$WORK/requests.jsonl" || fail "the fake server saw no streamed request"

# 4. A screenshot of the whole screen once the stream has settled into the chat (polled on the
#    program's idle state: no more requests arriving for a moment).
settled() {
  local before after
  before="$(wc -l <"$WORK/requests.jsonl")"; sleep 0.5; after="$(wc -l <"$WORK/requests.jsonl")"
  [ "$before" = "$after" ]
}
poll "the requests to settle" settled
if [ -n "$SHOT" ]; then
  mkdir -p "$(dirname "$SHOT")"
  import -window root "$SHOT"
  echo "e2e: screenshot $SHOT"
fi

# 5. Close the window as a window manager would and expect a clean exit.
python3 "$HERE/x11_close.py" "$WIN"
end=$(( $(now) + 30 ))
while kill -0 "$APP_PID" 2>/dev/null; do
  [ "$(now)" -lt "$end" ] || fail "the program did not exit within 30s of closing its window"
  sleep 0.2
done
wait "$APP_PID" && status=0 || status=$?
APP_PID=""
[ "$status" -eq 0 ] || fail "the program exited with status $status"
if grep -E "ERROR: AddressSanitizer|runtime error:" "$WORK/app.log"; then fail "sanitizer report in the program's output"; fi
echo "e2e: PASS"
