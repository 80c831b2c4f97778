#!/bin/bash
# Replaces the program with a downloaded version once the application has ended, starts it and keeps
# the old version until the new one confirms a healthy start; puts the old one back when it does not.
#
# The application writes a copy of this file for one installation, with each placeholder below (a
# name between at signs) replaced by its value as one quoted shell word, and runs that copy detached
# from itself.
#
# What it promises, whenever it is stopped: the program's own name holds a whole program (the new one
# is written under a fresh name of this run and renamed over it); it never writes through a name it
# did not make; one installation at a time works in the program's folder (a lock beside the program,
# held until the end); and it puts back only the backup it made itself.
set -u

CURRENT_EXE=@CURRENT_EXE@
NEW_EXE=@NEW_EXE@
EXTRACT_DIR=@EXTRACT_DIR@
DOWNLOAD_PKG=@DOWNLOAD_PKG@
CACHE_META=@CACHE_META@
SCRIPT_PATH=@SCRIPT_PATH@
APP_PID=@APP_PID@
# The new version writes this once it has run healthily; empty: being up after one look will do.
HEALTH_MARKER=@HEALTH_MARKER@
# Records for the version that runs next: the version that failed its start (told once, and no
# longer offered by itself), or the version and cause of an installation that stopped before it.
ROLLBACK_NOTICE=@ROLLBACK_NOTICE@
SKIPPED_VERSION=@SKIPPED_VERSION@
INSTALL_NOTICE=@INSTALL_NOTICE@
NEW_VERSION=@NEW_VERSION@
# Waits: the pause between two looks, and how many looks each wait takes at most.
POLL=@POLL@
EXIT_WAIT_POLLS=@EXIT_WAIT_POLLS@
LOCK_WAIT_POLLS=@LOCK_WAIT_POLLS@
HEALTH_WAIT_POLLS=@HEALTH_WAIT_POLLS@
END_WAIT_POLLS=@END_WAIT_POLLS@

LOCK_FILE="${CURRENT_EXE}.install-lock"
STAGED_EXE=""
STAGED_ID=""
BACKUP_EXE=""
BACKUP_ID=""
LOCKED=0
NEW_PID=0
WATCH_SESSION=0

# Device and inode of the entry itself (a link is not followed).
entry_id() {
    stat -c '%d:%i' -- "$1" 2>/dev/null
}

remove_if_set() {
    if [ -n "$1" ]; then rm -rf -- "$1" 2>/dev/null || true; fi
}

# The backup this run made, and nothing else that may stand under its name now.
backup_is_ours() {
    [ -n "$BACKUP_EXE" ] && [ -n "$BACKUP_ID" ] || return 1
    [ -f "$BACKUP_EXE" ] && [ ! -L "$BACKUP_EXE" ] || return 1
    [ "$(entry_id "$BACKUP_EXE")" = "$BACKUP_ID" ]
}

drop_own_backup() {
    if backup_is_ours; then rm -f -- "$BACKUP_EXE" 2>/dev/null || true; fi
    BACKUP_EXE=""
}

# The files of this installation (a version that is not skipped is downloaded again when offered).
cleanup_temp() {
    remove_if_set "$STAGED_EXE"
    remove_if_set "$EXTRACT_DIR"
    remove_if_set "$DOWNLOAD_PKG"
    remove_if_set "$CACHE_META"
    remove_if_set "$SCRIPT_PATH"
}

# An exited program whose parent has not reaped it still answers kill -0; where the init process does
# not reap orphans (containers), it would never count as gone.
app_running() {
    [ "$1" -gt 0 ] || return 1
    kill -0 "$1" 2>/dev/null || return 1
    { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 0
    state="${line##*) }"
    [ "${state%% *}" != "Z" ]
}

# The live processes of the session the new version was started in: the program and whatever it
# started, even once they outlive it, and nothing else (another copy of the program, under another
# home or user, runs in a session of its own).
session_pids() {
    [ "$WATCH_SESSION" -eq 1 ] && [ "$NEW_PID" -gt 0 ] || return 0
    for stat in /proc/[0-9]*/stat; do
        { read -r line <"$stat"; } 2>/dev/null || continue
        # shellcheck disable=SC2086 # the fields after the command name, split on purpose
        set -- ${line##*) }
        if [ "${4:-}" = "$NEW_PID" ] && [ "${1:-Z}" != "Z" ]; then
            pid="${stat#/proc/}"
            echo "${pid%/stat}"
        fi
    done
}

new_alive() {
    app_running "$NEW_PID" || [ -n "$(session_pids)" ]
}

# Ends the new version and everything it started: asked first, then forced.
end_new() {
    [ "$NEW_PID" -gt 0 ] || return 0
    for sig in TERM KILL; do
        kill -"$sig" -- "-$NEW_PID" 2>/dev/null || true
        kill -"$sig" "$NEW_PID" 2>/dev/null || true
        for pid in $(session_pids); do kill -"$sig" "$pid" 2>/dev/null || true; done
        n=0
        while new_alive && [ "$n" -lt "$END_WAIT_POLLS" ]; do
            sleep "$POLL"
            n=$((n + 1))
        done
        new_alive || return 0
    done
}

# The program under its own name, without the lock (it would hold the folder for as long as it runs).
start_program() {
    "$CURRENT_EXE" "$1" </dev/null >/dev/null 2>&1 9>&- &
}

# The installation stopped before the new version ran: the old program never left its name. Start it
# again and leave the cause ($1) for it to tell; the version is not skipped.
fail_before_start() {
    remove_if_set "$STAGED_EXE"
    STAGED_EXE=""
    drop_own_backup
    if [ -n "$INSTALL_NOTICE" ]; then
        printf '%s\n%s\n' "$NEW_VERSION" "$1" >"$INSTALL_NOTICE" 2>/dev/null || true
    fi
    if [ -f "$CURRENT_EXE" ] && [ -x "$CURRENT_EXE" ]; then start_program --updated-rollback; fi
    cleanup_temp
    exit 1
}

# The new version was started and did not confirm a healthy start: end it and put back the backup
# this run made, when it is still that file.
rollback() {
    end_new
    if backup_is_ours; then
        if [ "$CURRENT_EXE" -ef "$BACKUP_EXE" ]; then
            drop_own_backup
        elif ! mv -fT -- "$BACKUP_EXE" "$CURRENT_EXE"; then
            exit 1
        fi
        BACKUP_EXE=""
        chmod 755 -- "$CURRENT_EXE" 2>/dev/null || true
        # The restored version tells the user once and no longer offers this one by itself.
        if [ -n "$ROLLBACK_NOTICE" ]; then printf '%s\n' "$NEW_VERSION" >"$ROLLBACK_NOTICE" 2>/dev/null || true; fi
        if [ -n "$SKIPPED_VERSION" ]; then printf '%s\n' "$NEW_VERSION" >"$SKIPPED_VERSION" 2>/dev/null || true; fi
        start_program --updated-rollback
    fi
    cleanup_temp
    exit 1
}

# The lock is taken at once when it is free, so that an installation asked for meanwhile sees it.
if [ ! -L "$LOCK_FILE" ] && { exec 9>>"$LOCK_FILE"; } 2>/dev/null; then
    if flock -n 9 2>/dev/null; then LOCKED=1; fi
else
    LOCKED=-1
fi

waited=0
while app_running "$APP_PID"; do
    if [ "$waited" -ge "$EXIT_WAIT_POLLS" ]; then
        # The application is still there: nothing is replaced.
        if [ -n "$INSTALL_NOTICE" ]; then
            printf '%s\n%s\n' "$NEW_VERSION" busy >"$INSTALL_NOTICE" 2>/dev/null || true
        fi
        cleanup_temp
        exit 1
    fi
    sleep "$POLL"
    waited=$((waited + 1))
done

if [ "$LOCKED" -lt 0 ]; then fail_before_start folder; fi
waited=0
while [ "$LOCKED" -ne 1 ]; do
    if flock -n 9 2>/dev/null; then
        LOCKED=1
    elif [ "$waited" -ge "$LOCK_WAIT_POLLS" ]; then
        fail_before_start locked
    else
        sleep "$POLL"
        waited=$((waited + 1))
    fi
done

if [ ! -f "$NEW_EXE" ] || [ -L "$NEW_EXE" ]; then fail_before_start missing; fi

# The backup is a second name of the old program (a copy where the folder takes no links), under a
# name of this run; the old program keeps its own name until the rename below.
if [ -e "$CURRENT_EXE" ]; then
    BACKUP_EXE="$(mktemp -- "${CURRENT_EXE}.backup.XXXXXXXX" 2>/dev/null)" || { BACKUP_EXE=""; fail_before_start folder; }
    if ! ln -f -- "$CURRENT_EXE" "$BACKUP_EXE" 2>/dev/null; then
        cp -p -- "$CURRENT_EXE" "$BACKUP_EXE" 2>/dev/null || fail_before_start copy
    fi
    BACKUP_ID="$(entry_id "$BACKUP_EXE")"
fi

# The new program goes to a fresh file of this run, made here: whatever stands under any other name
# is neither written through nor moved.
STAGED_EXE="$(mktemp -- "${CURRENT_EXE}.new.XXXXXXXX" 2>/dev/null)" || { STAGED_EXE=""; fail_before_start folder; }
STAGED_ID="$(entry_id "$STAGED_EXE")"
cp -- "$NEW_EXE" "$STAGED_EXE" 2>/dev/null || fail_before_start copy
chmod 755 -- "$STAGED_EXE" 2>/dev/null || fail_before_start folder
sync -- "$STAGED_EXE" 2>/dev/null || true
# Still the regular file made above, with no second name, before it takes the program's name.
if [ ! -f "$STAGED_EXE" ] || [ -L "$STAGED_EXE" ] || [ ! -x "$STAGED_EXE" ] ||
    [ "$(entry_id "$STAGED_EXE")" != "$STAGED_ID" ] || [ "$(stat -c '%h' -- "$STAGED_EXE" 2>/dev/null)" != 1 ]; then
    fail_before_start staged
fi
mv -fT -- "$STAGED_EXE" "$CURRENT_EXE" 2>/dev/null || fail_before_start folder
STAGED_EXE=""

remove_if_set "$HEALTH_MARKER"
# In a session of its own (setsid does not fork here: a background job of this script is no
# process-group leader), so the new version's pid names its session.
if command -v setsid >/dev/null 2>&1; then
    setsid "$CURRENT_EXE" --updated </dev/null >/dev/null 2>&1 9>&- &
    NEW_PID=$!
    WATCH_SESSION=1
else
    "$CURRENT_EXE" --updated </dev/null >/dev/null 2>&1 9>&- &
    NEW_PID=$!
fi

# Started is not enough: the backup is kept until the new version confirms a healthy start. A version
# that ends before that, or has not confirmed within the bound (one that hangs before its first
# frame), is ended and replaced by the old one again. Without a marker to wait for, being up after
# the first look is taken as a start.
tries=0
while :; do
    sleep "$POLL"
    tries=$((tries + 1))
    if [ -n "$HEALTH_MARKER" ] && [ -e "$HEALTH_MARKER" ]; then break; fi
    if ! new_alive; then
        # It may have confirmed just before it ended.
        if [ -n "$HEALTH_MARKER" ] && [ -e "$HEALTH_MARKER" ]; then break; fi
        rollback
    fi
    if [ -z "$HEALTH_MARKER" ]; then break; fi
    if [ "$tries" -ge "$HEALTH_WAIT_POLLS" ]; then rollback; fi
done
remove_if_set "$HEALTH_MARKER"

drop_own_backup
cleanup_temp
exit 0
