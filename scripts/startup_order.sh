#!/usr/bin/env bash
# Writes src/app/startup_order.txt: the functions of tovalin-r that a first start runs (the window up
# to its ready chat, the skill synchronisation and the IM gateway's start, then some seconds idle), as
# the linker's symbol ordering list. Release builds lay these functions out together, so that a start
# maps a few megabytes of the program's text rather than nearly all of it. A list that has grown stale
# only places less well; run this again after large changes.
# Usage: scripts/startup_order.sh [build dir]      (default build/release; needs valgrind and Xvfb)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build/release}" && pwd)"
BIN="$BUILD/src/gui/tovalin-r"
[ -x "$BIN" ] || { echo "startup_order: no program at $BIN" >&2; exit 1; }
WORK="$(mktemp -d)"
XVFB_PID=""
cleanup() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || { echo "startup_order: Xvfb did not start" >&2; exit 1; }
H="$WORK/home"
mkdir -p "$H"
# The start as the user's first: a fresh home, the software renderer, callgrind recording every
# function run until it is stopped.
(cd "$WORK" && env HOME="$H" XDG_CONFIG_HOME="$H/.config" XDG_DATA_HOME="$H/.local/share" \
  XDG_STATE_HOME="$H/.local/state" XDG_CACHE_HOME="$H/.cache" DISPLAY=":$(cat "$WORK/display")" \
  QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software TOVALIN_RESOURCES_DIR="${TOVALIN_RESOURCES_DIR:-$BUILD/resources}" \
  timeout -s INT 180 valgrind --tool=callgrind --demangle=no --callgrind-out-file="$WORK/cg.%p" "$BIN" \
  >"$WORK/app.log" 2>&1) || true
grep -q "Skills loaded" "$WORK/app.log" || { echo "startup_order: the start did not finish under callgrind:" >&2; tail -n 20 "$WORK/app.log" >&2; exit 1; }
python3 - "$ROOT/src/app/startup_order.txt" "$WORK"/cg.* <<'PY'
import re, sys
names = set()
for path in sys.argv[2:]:
    objects, functions, current = {}, {}, None
    for line in open(path, errors="replace"):
        m = re.match(r"^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not m:
            continue
        kind, index, name = m.groups()
        table = objects if kind in ("ob", "cob") else functions
        if name is not None:
            table[index] = name
        if kind == "ob":
            current = objects.get(index)
        elif kind == "fn" and current and current.endswith("/tovalin-r"):
            symbol = functions[index].split("'")[0]  # callgrind marks recursion levels as name'N
            if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.$]*", symbol):
                names.add(symbol)
with open(sys.argv[1], "w") as out:
    out.write("\n".join(sorted(names)) + "\n")
print("startup_order: %d functions in %s" % (len(names), sys.argv[1]))
PY
