#!/usr/bin/env bash
# End-to-end run of the desktop program: a temporary home whose active model profile points at a fake
# OpenAI-compatible server on 127.0.0.1, the real tovalin-r under a virtual X server, a message typed
# into the input and sent with Ctrl+Enter, the answer awaited in the SQLite history, a screenshot,
# and the window closed the way a window manager closes it; the program must then exit with status 0.
# Usage: app_e2e_itest.sh APP RESOURCES_DIR [SCREENSHOT_PNG]
# Every wait polls against a deadline (E2E_DEADLINE seconds each, default 120: a loaded machine with sanitizers
# starts slowly) and against the run's whole budget (E2E_BUDGET seconds, see e2e_lib.sh).
set -euo pipefail

APP="$1"
RESOURCES="$2"
SHOT="${3:-}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SUPPORT="$(cd "$HERE/../../support" && pwd)"
DEADLINE="${E2E_DEADLINE:-120}"

# shellcheck source=e2e_lib.sh
source "$HERE/e2e_lib.sh"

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
# The gateway listens on ports the system has free now, not the template's fixed ones: a second suite
# on the same machine would otherwise find them taken and the window would open on that error.
import socket
free = []
for _ in range(2):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    free.append(s)
gateway = config.setdefault("gateway", {})
gateway["websocket_port"], gateway["webhook_port"] = (s.getsockname()[1] for s in free)
for s in free:
    s.close()
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(config, f, ensure_ascii=False, indent=2)
PY
chmod 600 "$HOME_DIR/tovalin_r/config.json"

# 3. The program, started twice on the same home: the second start must reload the stored session and
#    add its new exchange to it.
export HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_DATA_HOME="$HOME_DIR/.local/share" \
       XDG_STATE_HOME="$HOME_DIR/.local/state" XDG_CACHE_HOME="$HOME_DIR/.cache"
export TOVALIN_RESOURCES_DIR="$RESOURCES"
# Xvfb offers no direct rendering, so the program draws its window in software by itself; the second
# start names the back end itself, as a user may, and the program then leaves the choice to Qt.
export QT_QPA_PLATFORM=xcb
unset QT_QUICK_BACKEND QSG_RHI_BACKEND
# Under AddressSanitizer: Qt's libraries keep some allocations for the life of the process (leaks are
# checked by the unit tests), and libxkbcommon reads its keymap names with strndup over buffers that
# are not NUL-terminated, which strict string checks report although the read stays in bounds.
export ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=1"
unset TOVALIN_PACKAGED

DB="$HOME_DIR/tovalin_r/db/tovalin_r.db"
ANSWER_MARK="the end-to-end answer arrived"
count_rows() {  # role -> number of rows of that role in the conversations table (0 before it exists)
  python3 - "$DB" "$1" "$ANSWER_MARK" <<'PY'
import sqlite3, sys
try:
    db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=1)
    sql = "SELECT count(*) FROM conversations WHERE role = ?"
    args = [sys.argv[2]]
    if sys.argv[2] == "assistant":
        sql += " AND instr(content, ?) > 0"
        args.append(sys.argv[3])
    print(db.execute(sql, args).fetchone()[0])
except sqlite3.Error:
    print(0)
PY
}
request_count() { [ -f "$WORK/requests.jsonl" ] && wc -l <"$WORK/requests.jsonl" || echo 0; }

# run_program MESSAGE SCREENSHOT: one start of the program, one message sent and answered, a
# screenshot, the window closed, a clean exit.
run_program() {
  local message="$1" shot="$2"
  local users_before answers_before requests_before
  users_before="$(count_rows user)"
  answers_before="$(count_rows assistant)"
  : >"$WORK/app.log"
  x_server_ready
  "$APP" >>"$WORK/app.log" 2>&1 &
  APP_PID=$!

  window_id() { xdotool search --onlyvisible --pid "$APP_PID" --name "Tovalin-R" 2>/dev/null | head -n 1; }
  have_window() { [ -n "$(window_id)" ]; }
  poll "the main window" have_window
  WIN="$(window_id)"
  eval "$(xdotool getwindowgeometry --shell "$WIN")"
  # The start-up overlay covers the composer until the window's initialisation has finished.
  initialised() { grep -q "GUI initialized successfully" "$WORK/app.log"; }
  poll "the window's initialisation" initialised

  # A send that reached the program shows as a stored message or a request at the fake server.
  requests_before="$(request_count)"
  sent() { [ "$(count_rows user)" -gt "$users_before" ] || [ "$(request_count)" -gt "$requests_before" ]; }
  poll "the message to be sent" compose_and_send sent "$message"
  answered() { [ "$(count_rows assistant)" -gt "$answers_before" ]; }
  poll "the answer to be stored" answered

  # The screenshot once the exchange has settled (no request arriving for half a second).
  settled() {
    local before after
    before="$(request_count)"; sleep 0.5; after="$(request_count)"
    [ "$before" = "$after" ]
  }
  poll "the requests to settle" settled
  if [ -n "$shot" ]; then
    mkdir -p "$(dirname "$shot")"
    import -window root "$shot"
    echo "e2e: screenshot $shot"
  fi

  # Close the window as a window manager would and expect a clean exit.
  python3 "$HERE/x11_close.py" "$WIN"
  wait_exit
  local status=0
  wait "$APP_PID" || status=$?
  APP_PID=""
  [ "$status" -eq 0 ] || fail "the program exited with status $status"
  if grep -E "ERROR: AddressSanitizer|runtime error:" "$WORK/app.log"; then fail "sanitizer report in the program's output"; fi
  # The close request went through the orderly shutdown (agent loop stopped, then the process ended).
  grep -q "Exit requested, starting async shutdown" "$WORK/app.log" || fail "the close request bypassed the shutdown"
  grep -q "主进程退出" "$WORK/app.log" || fail "the shutdown did not reach its end"
  return 0
}

# check_history MESSAGE...: one session holding each message once, each followed by an answer, in order.
check_history() {
  python3 - "$DB" "$ANSWER_MARK" "$@" <<'PY'
import sqlite3, sys
db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=5)
mark, messages = sys.argv[2], sys.argv[3:]
sessions = db.execute("SELECT id FROM sessions").fetchall()
rows = db.execute("SELECT session_id, role, content FROM conversations ORDER BY session_id, sequence").fetchall()
assert len(sessions) == 1, "expected one session, got %d: %r" % (len(sessions), rows)
roles = [(r[1], r[2]) for r in rows]
expected = []
for m in messages:
    expected.append(("user", m))
    expected.append(("assistant", None))
assert len(roles) == len(expected), "expected %d rows, got %r" % (len(expected), roles)
for (role, content), (want_role, want) in zip(roles, expected):
    assert role == want_role, "rows out of order: %r" % (roles,)
    if want is not None:
        assert content == want, "user message stored as %r" % (content,)
    else:
        assert mark in (content or ""), "answer not stored: %r" % (content,)
        assert "你好，世界。" in content, "non-ASCII text lost: %r" % (content,)
print("e2e: stored 1 session, %d conversation rows" % len(rows))
PY
}

FIRST="Hello from the end-to-end test"
# Long enough for the widest bubble: with the file drawer open it must still end inside the chat column.
SECOND="And a second question after a restart, long enough to fill the widest bubble the chat column allows while the workspace drawer stays open on the right"
run_program "$FIRST" "$SHOT"
check_history "$FIRST" || fail "the stored history after the first run is wrong"
grep -q '"stream": true' "$WORK/requests.jsonl" || fail "the fake server saw no streamed request"
grep -q "Drawing the window in software" "$WORK/app.log" || fail "on Xvfb the window was not drawn in software"
export QT_QUICK_BACKEND=software
run_program "$SECOND" "${SHOT:+${SHOT%.png}_restart.png}"
check_history "$FIRST" "$SECOND" || fail "the stored history after the restart is wrong"
if grep -q "Drawing the window in software" "$WORK/app.log"; then fail "the back end the user named was overridden"; fi
echo "e2e: PASS"
