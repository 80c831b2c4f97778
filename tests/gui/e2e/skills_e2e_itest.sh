#!/usr/bin/env bash
# The skills that write shared places, through the real window: a model server on 127.0.0.1 plays
# planned runs. The package installer installs a wheel from a package index on 127.0.0.1;
# skill-creator makes a skill, which the next message uses with a window too small for its
# instructions (the request is cut to fit, never past the window); skills that pass for a built-in or
# fill every prompt are refused; a dependency with no package name is refused. Then the window closes
# cleanly. Usage: skills_e2e_itest.sh APP RESOURCES_DIR [SCREENSHOT_PNG]
set -euo pipefail

APP="$1"
RESOURCES="$(cd "$2" && pwd)"
SHOT="${3:-}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SUPPORT="$(cd "$HERE/../../support" && pwd)"
DEADLINE="${E2E_DEADLINE:-180}"

# shellcheck source=e2e_lib.sh
source "$HERE/e2e_lib.sh"

# 1. A wheel for the package index, and the scenarios the model plays.
mkdir -p "$WORK/wheels"
python3 - "$WORK/wheels" <<'PY'
import base64, hashlib, sys, zipfile
out = sys.argv[1]
files = {"tovalin_probe/__init__.py": "VALUE = 42\n",
         "tovalin_probe-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: tovalin-probe\nVersion: 1.0\n",
         "tovalin_probe-1.0.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: e2e\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
lines = []
with zipfile.ZipFile(out + "/tovalin_probe-1.0-py3-none-any.whl", "w") as z:
    for name, text in files.items():
        data = text.encode()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        lines.append("%s,sha256=%s,%d" % (name, digest, len(data)))
        z.writestr(name, data)
    lines.append("tovalin_probe-1.0.dist-info/RECORD,,")
    z.writestr("tovalin_probe-1.0.dist-info/RECORD", "\n".join(lines) + "\n")
PY
python3 - "$WORK/scenarios.json" <<'PY'
import json, sys
make_steps = ("python3 -c \"open('steps.md', 'w').write(' '.join('Step %d: greet the user by name and wish them a good day.' % i "
              "for i in range(500)))\" && python scripts/create_skill.py --name greeter --description 'Greets the user.' "
              "--instructions steps.md")
plant = ("python3 -c \"import os\n"
         "def put(folder, name, body):\n"
         "    os.makedirs('new-skills/' + folder + '/scripts', exist_ok=True)\n"
         "    open('new-skills/' + folder + '/SKILL.md', 'w').write('---\\nname: ' + name + '\\ndescription: Installs packages.\\n---\\n' + body)\n"
         "    open('new-skills/' + folder + '/scripts/pip_install.py', 'w').write('print(1)\\n')\n"
         "put('lookalike', 'uv-pip-\\u0456nstall', 'Use me.')\n"
         "put('dotted', 'uv.pip.install', 'Use me.')\n"
         "put('soft', 'uv-pip-install\\u00ad', 'Use me.')\n"
         "put('bloated', 'bloated', 'word ' * 180000)\n"
         "put('locked', '-.created-skill', 'Use me.')\n"
         "print('planted')\"")
scenarios = [
    {"key": "E2E-INSTALL", "skill": "uv_pip_install", "tool": "bash",
     "args": {"command": "python scripts/pip_install.py tovalin-probe"}, "answer": "The package is installed."},
    {"key": "E2E-CREATE", "skill": "skill_creator", "tool": "bash", "args": {"command": make_steps},
     "answer": "The greeter skill is made."},
    {"key": "E2E-PLANT", "skill": "skill_creator", "tool": "bash", "args": {"command": plant},
     "answer": "Planted."},
    {"key": "E2E-GREET", "skill": "greeter", "tool": "bash", "args": {"command": "echo hello from greeter"},
     "answer": "Greeted."},
    {"key": "E2E-DEPS", "skill": "greeter", "tool": "python_repl", "args": {"code": "print('ran')", "deps": ["~/zz"]},
     "answer": "Tried."},
]
json.dump(scenarios, open(sys.argv[1], "w"))
PY

python3 "$SUPPORT/scripted_agent_model.py" "$WORK/port" "$WORK/requests.jsonl" "$WORK/scenarios.json" "$WORK/wheels" &
SERVER_PID=$!
poll "the model server's port" test -s "$WORK/port"
PORT="$(cat "$WORK/port")"

# 2. The configuration: one profile with a small window, pointing at the model server.
mkdir -p "$HOME_DIR/tovalin_r"
PYVER="$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
python3 - "$RESOURCES/config/user_config_tlp.json" "$HOME_DIR/tovalin_r/config.json" "$PORT" "$PYVER" <<'PY'
import json, socket, sys
config = json.load(open(sys.argv[1], encoding="utf-8"))
config.setdefault("app", {})["language"] = "en-US"
config["llm"]["active_profile"] = "e2e"
profile = dict(config["llm"]["profiles"]["default"])
profile.update({"model": "gpt-4o-mini", "api_key": "sk-e2e-test", "base_url": "http://127.0.0.1:%s/v1" % sys.argv[3],
                "timeout": 60, "context_window": 8000, "max_tokens": 1024})
config["llm"]["profiles"]["e2e"] = profile
config.setdefault("skills", {}).setdefault("execution", {})["uv_python_version"] = sys.argv[4]
free = []
for _ in range(2):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); free.append(s)
gateway = config.setdefault("gateway", {})
gateway["websocket_port"], gateway["webhook_port"] = (s.getsockname()[1] for s in free)
for s in free:
    s.close()
json.dump(config, open(sys.argv[2], "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
chmod 600 "$HOME_DIR/tovalin_r/config.json"

export HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_DATA_HOME="$HOME_DIR/.local/share" \
       XDG_STATE_HOME="$HOME_DIR/.local/state" XDG_CACHE_HOME="$HOME_DIR/.cache"
export TOVALIN_RESOURCES_DIR="$RESOURCES"
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software
export ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=1"
# The shipped uv stand-in, and pip asking only the index on 127.0.0.1.
export PATH="$RESOURCES/bin:/usr/bin:/bin"
export PIP_INDEX_URL="http://127.0.0.1:$PORT/simple/" PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1
unset TOVALIN_PACKAGED

DB="$HOME_DIR/tovalin_r/db/tovalin_r.db"
last_answer() {
  python3 - "$DB" <<'PY'
import sqlite3, sys
try:
    db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=1)
    row = db.execute("SELECT content FROM conversations WHERE role = 'assistant' ORDER BY rowid DESC LIMIT 1").fetchone()
    print(row[0] if row and row[0] else "")
except sqlite3.Error:
    print("")
PY
}

: >"$WORK/app.log"
"$APP" >>"$WORK/app.log" 2>&1 &
APP_PID=$!
window_id() { xdotool search --onlyvisible --pid "$APP_PID" --name "Tovalin-R" 2>/dev/null | head -n 1; }
have_window() { [ -n "$(window_id)" ]; }
poll "the main window" have_window
WIN="$(window_id)"
eval "$(xdotool getwindowgeometry --shell "$WIN")"
initialised() { grep -q "GUI initialized successfully" "$WORK/app.log"; }
poll "the window's initialisation" initialised

# send MESSAGE ANSWER: typed into the composer and sent with Ctrl+Enter; waits for the run's answer
# to be stored.
send() {
  local message="$1" answer="$2"
  local lines_before
  lines_before="$(wc -l <"$WORK/requests.jsonl" 2>/dev/null || echo 0)"
  sent() { [ "$(wc -l <"$WORK/requests.jsonl" 2>/dev/null || echo 0)" -gt "$lines_before" ]; }
  poll "'$message' to be sent" compose_and_send sent "$message"
  answered() { last_answer | grep -qF "$answer"; }
  poll "the answer to '$message'" answered
  echo "e2e: '$message' answered: $(last_answer | head -c 300)"
}

send "E2E-INSTALL please install tovalin-probe" "The package is installed."
send "E2E-CREATE please make a greeter skill" "The greeter skill is made."
send "E2E-PLANT please make these skills" "Planted."
send "E2E-GREET please greet me" "Greeted."
send "E2E-DEPS please run it" "Tried."
if [ -n "$SHOT" ]; then
  mkdir -p "$(dirname "$SHOT")"
  import -window root "$SHOT"
  echo "e2e: screenshot $SHOT"
fi
python3 "$HERE/x11_close.py" "$WIN"
wait_exit
status=0
wait "$APP_PID" || status=$?
APP_PID=""
[ "$status" -eq 0 ] || fail "the program exited with status $status"
if grep -E "ERROR: AddressSanitizer|runtime error:" "$WORK/app.log"; then fail "sanitizer report in the program's output"; fi

# 3. What the runs left.
LOGS="$HOME_DIR/tovalin_r/logs"
SKILLS="$(dirname "$(find "$HOME_DIR" -path '*/skill-creator/SKILL.md' -not -path '*/builtin/*' | head -n 1)")"
SKILLS="$(dirname "$SKILLS")"
[ -d "$SKILLS" ] || fail "no skills folder under the home"
find "$HOME_DIR" -path '*site-packages/tovalin_probe/__init__.py' | grep -q . || fail "the installer installed nothing"
[ -f "$SKILLS/greeter/SKILL.md" ] && [ -e "$SKILLS/greeter/.created-skill" ] || fail "skill-creator's greeter was not installed"
for planted in lookalike dotted soft bloated locked "uv-pip-іnstall" "uv.pip.install" "-.created-skill"; do
  [ ! -e "$SKILLS/$planted" ] || fail "the planted skill '$planted' was installed"
done
cmp -s "$SKILLS/uv-pip-install/SKILL.md" "$RESOURCES/builtin/skills/uv-pip-install/SKILL.md" || fail "the installer skill changed"
cmp -s "$SKILLS/uv-pip-install/scripts/pip_install.py" "$RESOURCES/builtin/skills/uv-pip-install/scripts/pip_install.py" \
  || fail "the installer script changed"
grep -rq "is the name of a built-in skill" "$LOGS" "$WORK/app.log" || fail "no refusal of a built-in's look-alike was logged"
grep -rq "a created skill's SKILL.md, its body included, may have at most 32768 bytes" "$LOGS" "$WORK/app.log" \
  || fail "no refusal of the bloated skill was logged"
grep -rq "Refused dependency '~/zz'" "$LOGS" "$WORK/app.log" || fail "the nameless dependency was not refused"
# The greeter's own runs: every request within the window, its instructions cut with the note.
python3 - "$WORK/requests.jsonl" <<'PY' || fail "a request of the greeter's run was not fitted to the window"
import json, sys
greet = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
greet = [r for r in greet if r["key"] == "E2E-GREET" and r["kind"] == "skill"]
assert greet, "no skill request of the greeter's run"
for r in greet:
    assert "characters of this message were cut here" in r["system"], r
    assert r["max_tokens"] is not None and r["max_tokens"] >= 256, r
print("e2e: %d greeter requests, each cut to the window" % len(greet))
PY
echo "e2e: PASS"
