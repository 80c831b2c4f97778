#!/usr/bin/env bash
# Renders chosen views of the desktop interface to PNG files under xvfb-run, to check their looks by
# eye (CJK text included). Usage:
#   scripts/render_views.sh [out_dir] [View[:lang] ...]     (default: WidgetGallery in en-US and zh-CN)
# A view named Window-<state> renders the whole window in that state (idle, stream, answer, error, overlay, menu,
# session-menu, session-focus, send-hover, session-delete, session-rename, model-delete, long-stream, long-answer, code-stream, code-answer,
# table-stream, table-answer, table-head-stream, table-rows-stream, quote-stream, quote-answer, step-table-stream, list-loose-stream,
# list-loose-answer, list-tight-stream, list-tight-answer, list-nested-stream, list-nested-answer, list-code-stream, list-code-answer,
# list-paren-stream, list-paren-answer, list-years-stream, list-years-answer, list-deep-stream, list-deep-answer, scrolled-up, opened, reopened,
# sent-after-scroll) over a temporary
# configuration and database with a scripted agent. Window-session-focus shows a session's card reached
# with the keyboard, Window-send-hover the pointer resting on the send button, Window-list-* numbered lists as
# models write them (items parted by blank lines, a tight list of ten, steps with sub-items, steps with code in
# their items, a list written "1)" in an answer with no other Markdown, lines that start with years, nesting
# 200 deep). Window-scrolled-up is a long conversation the user has
# scrolled up with the wheel while an answer streams below; Window-opened a stored conversation the window opens
# at its start; Window-reopened a conversation whose streaming answer was stopped, left for another session and
# chosen again; Window-sent-after-scroll a 200-message conversation scrolled far up, then a message sent. A window picture is what the screen shows; where
# it differs from the scene drawn afresh (a stale drawing, saved beside it as <view>_repainted.png) or the
# view left the place the user scrolled it to, the renderer says so and the script ends with status 1 after
# the other views. QT_QUICK_BACKEND=software renders with the software renderer (the screen is compared only
# there: an OpenGL window's pixels on Xvfb are not read back as drawn); WIDTH and HEIGHT set the window's size,
# DRAWER=open or DRAWER=closed the workspace drawer's state (by default as the window opens it: beside a
# readable chat column, not in a narrow window).
# DISPLAY_NUM=N runs the views on the virtual X display :N (it must be free), by default the first free one.
# Builds the renderer in the CI build tree first. Each view runs with a temporary home folder.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PRESET="${TOVALIN_PRESET:-ci}"
BUILD="$ROOT/build/$PRESET"
OUT="${1:-$ROOT/build/views}"
shift || true
VIEWS=("$@")
[ "${#VIEWS[@]}" -gt 0 ] || VIEWS=("WidgetGallery:en-US" "WidgetGallery:zh-CN")

xvfb_display=(-a)
if [ -n "${DISPLAY_NUM:-}" ]; then
  [[ "$DISPLAY_NUM" =~ ^[0-9]+$ ]] || { echo "render_views: DISPLAY_NUM must be a display number, not '$DISPLAY_NUM'" >&2; exit 2; }
  xvfb_display=(-n "$DISPLAY_NUM")
fi
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" -j "${TOVALIN_JOBS:-3}" --target tovalin_render_view tovalin_render_window >/dev/null
mkdir -p "$OUT"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
failed=0
for spec in "${VIEWS[@]}"; do
  view="${spec%%:*}"
  lang=""
  [ "$spec" != "$view" ] && lang="${spec#*:}"
  png="$OUT/${view}${lang:+_$lang}.png"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
  TOVALIN_RESOURCES_DIR="$BUILD/resources" ASAN_OPTIONS="detect_leaks=0" \
    xvfb-run "${xvfb_display[@]}" -s "-screen 0 1600x1800x24" \
    bash -c 'case "$1" in
               Window-*) exec "$2/tests/tovalin_render_window" "${1#Window-}" "${@:3}" --width "${WIDTH:-1200}" --height "${HEIGHT:-800}" ${DRAWER:+--drawer "$DRAWER"} ;;
               *) exec "$2/tests/tovalin_render_view" "$1" "${@:3}" --width "${WIDTH:-1000}" --height "${HEIGHT:-1700}" ;;
             esac' _ "$view" "$BUILD" "$png" ${lang:+--lang "$lang"} || { echo "$png: see the lines above" >&2; failed=1; }
  echo "$png"
done
exit "$failed"
