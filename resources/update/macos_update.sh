#!/bin/bash
# Replaces the application bundle with a downloaded one once the application has ended, checks its
# signature against the running bundle's team, starts it and puts the old bundle back when any step
# fails.
#
# The application writes a copy of this file for one installation, with each placeholder below (a
# name between at signs) replaced by its value as one quoted shell word, and runs that copy detached
# from itself.
unset _MEIPASS2 _PYI_SPLASH_IPC 2>/dev/null || true
set -u

CURRENT_APP=@CURRENT_APP@
BACKUP_APP=@BACKUP_APP@
NEW_APP=@NEW_APP@
EXTRACT_DIR=@EXTRACT_DIR@
DOWNLOAD_PKG=@DOWNLOAD_PKG@
CACHE_META=@CACHE_META@
SCRIPT_PATH=@SCRIPT_PATH@
LOG_PATH=@LOG_PATH@
PLIST_BUDDY=@PLIST_BUDDY@
APP_PID=@APP_PID@
# Waits: the pause between two looks, how many looks each wait takes at most, and the pause after
# the application ended.
POLL=@POLL@
EXIT_WAIT_POLLS=@EXIT_WAIT_POLLS@
START_WAIT_POLLS=@START_WAIT_POLLS@
SETTLE=@SETTLE@

log() {
    printf '%s [AutoUpdate] %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >>"$LOG_PATH" 2>/dev/null || true
}

clean_env_open() {
    env -i HOME="${HOME:-}" PATH="${PATH:-}" USER="${USER:-}" SHELL="${SHELL:-}" TMPDIR="${TMPDIR:-/tmp}" open -n "$1" >/dev/null 2>&1
}

remove_if_set() {
    if [ -n "$1" ]; then rm -rf -- "$1" 2>/dev/null || true; fi
}

cleanup_temp() {
    remove_if_set "$EXTRACT_DIR"
    remove_if_set "$DOWNLOAD_PKG"
    remove_if_set "$CACHE_META"
    remove_if_set "$SCRIPT_PATH"
}

BACKED_UP=0
rollback() {
    log "Update failed, starting rollback"
    if [ "$BACKED_UP" -eq 1 ] && [ -d "$BACKUP_APP" ]; then
        remove_if_set "$CURRENT_APP"
        if ! mv -f -- "$BACKUP_APP" "$CURRENT_APP"; then
            log "Rollback move failed: $BACKUP_APP -> $CURRENT_APP"
            exit 1
        fi
        log "Rollback complete"
        clean_env_open "$CURRENT_APP" || true
    fi
    cleanup_temp
    exit 1
}

fail() {
    log "$1"
    rollback
}

fix_permissions() {
    xattr -rd com.apple.quarantine "$1" >/dev/null 2>&1 || true
    if [ -d "$1/Contents/MacOS" ]; then
        for f in "$1"/Contents/MacOS/*; do
            if [ -f "$f" ]; then chmod 755 -- "$f" 2>/dev/null || true; fi
        done
    fi
}

team_id() {
    codesign -dv --verbose=2 "$1" 2>&1 | sed -n 's/^TeamIdentifier=//p' | head -n 1
}

log "Update script started"
log "CURRENT_APP=$CURRENT_APP"
log "NEW_APP=$NEW_APP"
log "APP_PID=$APP_PID"

waited=0
while kill -0 "$APP_PID" 2>/dev/null; do
    if [ "$waited" -ge "$EXIT_WAIT_POLLS" ]; then
        log "Timeout waiting for app process to exit, force killing app pid"
        kill -9 "$APP_PID" 2>/dev/null || true
        sleep "$SETTLE"
        break
    fi
    sleep "$POLL"
    waited=$((waited + 1))
done
log "All processes exited (waited ${waited}s)"
sleep "$SETTLE"

# This program is not unpacked into temporary folders when it starts, so there are no stale ones to
# remove here (a name pattern would risk other programs' folders).
if [ ! -d "$NEW_APP" ] || [ ! -d "$NEW_APP/Contents/MacOS" ]; then fail "New app bundle invalid"; fi
if ! codesign --verify --deep --strict "$NEW_APP" >/dev/null 2>&1; then
    fail "New app bundle signature invalid"
fi
CURRENT_TEAM="$(team_id "$CURRENT_APP")"
NEW_TEAM="$(team_id "$NEW_APP")"
if [ -z "$NEW_TEAM" ] || [ "$NEW_TEAM" != "$CURRENT_TEAM" ]; then
    fail "New app bundle team identifier mismatch: ${NEW_TEAM:-none} != ${CURRENT_TEAM:-none}"
fi
fix_permissions "$NEW_APP"
remove_if_set "$BACKUP_APP"

PARENT_DIR="$(dirname -- "$CURRENT_APP")"
if [ ! -w "$PARENT_DIR" ]; then fail "Current app parent directory is not writable: $PARENT_DIR"; fi

if [ -e "$CURRENT_APP" ]; then
    if ! mv -f -- "$CURRENT_APP" "$BACKUP_APP"; then
        fail "Failed to move current app to backup: $CURRENT_APP -> $BACKUP_APP"
    fi
    BACKED_UP=1
    log "Moved current app to backup"
fi
if ! mv -f -- "$NEW_APP" "$CURRENT_APP"; then
    fail "Failed to move new app into place: $NEW_APP -> $CURRENT_APP"
fi
log "Moved new app into place"
fix_permissions "$CURRENT_APP"

EXEC_NAME="$("$PLIST_BUDDY" -c 'Print :CFBundleExecutable' "$CURRENT_APP/Contents/Info.plist" 2>/dev/null || true)"
EXEC_PATH="$CURRENT_APP/Contents/MacOS/$EXEC_NAME"
if [ -z "$EXEC_NAME" ] || [ ! -x "$EXEC_PATH" ]; then fail "Executable not found: $EXEC_PATH"; fi
log "Executable: $EXEC_PATH"

log "Launching new app bundle via LaunchServices..."
unset _MEIPASS2 2>/dev/null || true
if ! clean_env_open "$CURRENT_APP"; then fail "Failed to launch app bundle with open -n"; fi
log "LaunchServices accepted app relaunch request"

found=0
tries=0
while [ "$tries" -lt "$START_WAIT_POLLS" ]; do
    sleep "$POLL"
    tries=$((tries + 1))
    if pgrep -f -- "$(printf '%s' "$EXEC_PATH" | sed 's/[][\\.^$|?*+(){}]/\\&/g')" >/dev/null 2>&1; then
        log "App process found after ${tries}s"
        found=1
        break
    fi
done
if [ "$found" -ne 1 ]; then fail "Timed out waiting for relaunched app process"; fi

log "New app launched successfully"
remove_if_set "$BACKUP_APP"
cleanup_temp
log "Update finished successfully"
exit 0
