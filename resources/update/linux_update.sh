#!/bin/bash
# Replaces the program with a downloaded version once the application has ended. The new version
# proves itself before it takes the program's name: a staged copy beside the program must tell the
# version it was signed as and pass its start check (--self-test), then runs from that copy until it
# confirms a healthy start, and only then is renamed over the program. Until that rename the
# program's name holds the old version, so a stop at any point (a kill, a power loss) leaves a program
# that starts and a record (HEALTH_PENDING) that the next start or installation finishes.
#
# The application writes a copy of this file for one installation, with each placeholder below (a
# name between at signs) replaced by its value as one quoted shell word, and runs that copy detached
# from itself.
#
# What it promises, whenever it is stopped: the program's own name holds a whole program (the new one
# is written under a fresh name of this run and renamed over it); it never writes through a name it
# did not make; one installation at a time works in the program's folder (a lock beside the program,
# held until the end); it puts back only the backup it made itself; it never puts an older or the same
# version over the one now in the folder (another home or another installation may have put a newer one
# there since this one was asked for); and it leaves none of its staged copies and backups behind, its
# own or those of an installation that was killed before.
#
# Every name it opens in the program's folder is opened without waiting on it and without following a
# link, and must be a regular file; anything else standing there stops the installation with a cause
# that names it. The folder is resolved once and worked in as the script's working folder, so the lock,
# the backup, the staged copy and the rename all land in that one folder; a folder moved or replaced
# under the program's path meanwhile stops the installation.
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
# Device and inode of the running application's own file ("<dev>:<ino>"): the program under that
# identity is the one that asked for this installation, and its version is known.
RUNNING_ID=@RUNNING_ID@
# Written (and synced) before the staged copy is made and rewritten at each step until the end: a
# record left behind tells the next start or installation how far this one came (see the application's
# finish_cut_off_health_check).
HEALTH_PENDING=@HEALTH_PENDING@
# Runs a query of a program (its version, its start check) so that every process it starts ends with
# it: "bwrap" (a PID namespace that dies with its parent), else a program that becomes the query's
# subreaper and ends what is left below it (the application's launcher), else nothing (a session of its
# own, ended as a whole).
QUERY_LAUNCHER=@QUERY_LAUNCHER@
# Waits: the pause between two looks, and how many looks each wait takes at most.
POLL=@POLL@
EXIT_WAIT_POLLS=@EXIT_WAIT_POLLS@
LOCK_WAIT_POLLS=@LOCK_WAIT_POLLS@
HEALTH_WAIT_POLLS=@HEALTH_WAIT_POLLS@
END_WAIT_POLLS=@END_WAIT_POLLS@
# Seconds the program now in the folder (and the staged copy) has to tell its version, and the staged
# copy has to pass its start check.
VERSION_WAIT=@VERSION_WAIT@
SELF_TEST_WAIT=@SELF_TEST_WAIT@

case "$CURRENT_EXE" in
    */*) FOLDER="${CURRENT_EXE%/*}" ;;
    *) FOLDER=. ;;
esac
[ -n "$FOLDER" ] || FOLDER=/
NAME="${CURRENT_EXE##*/}"
# The program as this script names it: by its path until the folder is entered, then relative to it.
PROGRAM="$CURRENT_EXE"
FOLDER_ID=""
LOCK_FILE="${CURRENT_EXE}.install-lock"
OPENING_LOCK=0
HEALTH_WAITING=0
STAGED_EXE=""
STAGED_ID=""
# Identity of what the program's name held when the staged copy was made (empty: nothing).
OLD_ID=""
LOCKED=0
LOCK_CAUSE=""
NEW_PID=0
WATCH_SESSION=0
# The record HEALTH_PENDING is this run's (written by it, not left by an earlier one).
RECORDED=0
# A download the new program was refused from stays for the user to look at.
KEEP_DOWNLOAD=0
QUERY_MODE=session

# Device and inode of the entry itself (a link is not followed).
entry_id() {
    stat -c '%d:%i' -- "$1" 2>/dev/null
}

# What stands at a name, the entry itself (a link is not followed); nothing when the name is free.
entry_kind() {
    if [ -L "$1" ]; then echo link
    elif [ -f "$1" ]; then echo file
    elif [ -d "$1" ]; then echo folder
    elif [ -p "$1" ]; then echo fifo
    elif [ -e "$1" ]; then echo other
    fi
}

# A numeral of any length without its leading zeros, in NUM.
strip_zeros() {
    NUM="${1#"${1%%[!0]*}"}"
    NUM="${NUM:-0}"
}

# Compares two numerals by value: -1, 0 or 1 in ORDER.
cmp_num() {
    strip_zeros "$1"
    local a="$NUM"
    strip_zeros "$2"
    local b="$NUM"
    if [ "${#a}" -ne "${#b}" ]; then
        if [ "${#a}" -lt "${#b}" ]; then ORDER=-1; else ORDER=1; fi
    elif [[ "$a" < "$b" ]]; then ORDER=-1
    elif [[ "$a" > "$b" ]]; then ORDER=1
    else ORDER=0
    fi
}

# Splits a release version into V_* fields (epoch; release numbers without trailing zeros; pre-release
# phase 0 a, 1 b, 2 rc, and number; post- and development numbers; local label segments); fails for a
# text that is not a version. The same grammar and order the application compares offers by.
parse_version() {
    local re='^[[:space:]]*v?(([0-9]+)!)?([0-9]+(\.[0-9]+)*)([-_.]?(alpha|a|beta|b|preview|pre|c|rc)[-_.]?([0-9]+)?)?((-([0-9]+))|([-_.]?(post|rev|r)[-_.]?([0-9]+)?))?([-_.]?(dev)[-_.]?([0-9]+)?)?(\+([a-z0-9]+([-_.][a-z0-9]+)*))?[[:space:]]*$'
    local matched=0 was_set=0
    if shopt -q nocasematch; then was_set=1; fi
    shopt -s nocasematch
    [[ "$1" =~ $re ]] || matched=1
    if [ "$was_set" = 0 ]; then shopt -u nocasematch; fi
    [ "$matched" = 0 ] || return 1
    V_EPOCH="${BASH_REMATCH[2]:-0}"
    local IFS=.
    # shellcheck disable=SC2206 # split on dots on purpose
    V_REL=(${BASH_REMATCH[3]})
    while [ "${#V_REL[@]}" -gt 1 ] && strip_zeros "${V_REL[-1]}" && [ "$NUM" = 0 ]; do unset 'V_REL[-1]'; done
    V_HAS_PRE=0 V_PRE_PHASE=0 V_PRE_N=0 V_HAS_POST=0 V_POST_N=0 V_HAS_DEV=0 V_DEV_N=0
    if [ -n "${BASH_REMATCH[5]}" ]; then
        V_HAS_PRE=1
        case "${BASH_REMATCH[6],,}" in
            a | alpha) V_PRE_PHASE=0 ;;
            b | beta) V_PRE_PHASE=1 ;;
            *) V_PRE_PHASE=2 ;;
        esac
        V_PRE_N="${BASH_REMATCH[7]:-0}"
    fi
    if [ -n "${BASH_REMATCH[8]}" ]; then
        V_HAS_POST=1
        V_POST_N="${BASH_REMATCH[10]:-${BASH_REMATCH[13]:-0}}"
    fi
    if [ -n "${BASH_REMATCH[14]}" ]; then
        V_HAS_DEV=1
        V_DEV_N="${BASH_REMATCH[16]:-0}"
    fi
    local local_label="${BASH_REMATCH[18],,}"
    IFS='-_.'
    # shellcheck disable=SC2206 # split on the separators on purpose
    V_LOCAL=(${local_label})
}

# Orders two versions: -1, 0 or 1 in ORDER; fails when either is not a version.
order_versions() {
    parse_version "$1" || return 1
    local a_epoch="$V_EPOCH" a_pre="$V_HAS_PRE" a_phase="$V_PRE_PHASE" a_pre_n="$V_PRE_N" a_post="$V_HAS_POST"
    local a_post_n="$V_POST_N" a_dev="$V_HAS_DEV" a_dev_n="$V_DEV_N"
    local -a a_rel=("${V_REL[@]}") a_local=("${V_LOCAL[@]}")
    parse_version "$2" || return 1
    local i x y
    cmp_num "$a_epoch" "$V_EPOCH"
    [ "$ORDER" = 0 ] || return 0
    local n="${#a_rel[@]}"
    [ "${#V_REL[@]}" -gt "$n" ] && n="${#V_REL[@]}"
    for ((i = 0; i < n; i++)); do
        cmp_num "${a_rel[i]:-0}" "${V_REL[i]:-0}"
        [ "$ORDER" = 0 ] || return 0
    done
    # A development release without pre- or post-release sorts before the pre-releases of its release;
    # no pre-release after them all.
    x=2 y=2
    if [ "$a_pre" = 1 ]; then x=1; elif [ "$a_post" = 0 ] && [ "$a_dev" = 1 ]; then x=0; fi
    if [ "$V_HAS_PRE" = 1 ]; then y=1; elif [ "$V_HAS_POST" = 0 ] && [ "$V_HAS_DEV" = 1 ]; then y=0; fi
    cmp_num "$x" "$y"
    [ "$ORDER" = 0 ] || return 0
    if [ "$a_pre" = 1 ] && [ "$V_HAS_PRE" = 1 ]; then
        cmp_num "$a_phase" "$V_PRE_PHASE"
        [ "$ORDER" = 0 ] || return 0
        cmp_num "$a_pre_n" "$V_PRE_N"
        [ "$ORDER" = 0 ] || return 0
    fi
    cmp_num "$a_post" "$V_HAS_POST"
    [ "$ORDER" = 0 ] || return 0
    if [ "$a_post" = 1 ]; then
        cmp_num "$a_post_n" "$V_POST_N"
        [ "$ORDER" = 0 ] || return 0
    fi
    cmp_num "$V_HAS_DEV" "$a_dev"
    [ "$ORDER" = 0 ] || return 0
    if [ "$a_dev" = 1 ]; then
        cmp_num "$a_dev_n" "$V_DEV_N"
        [ "$ORDER" = 0 ] || return 0
    fi
    # Local labels: none sorts first; numeric segments above alphanumeric ones and compared by value;
    # a longer label above its prefix.
    local an="${#a_local[@]}" bn="${#V_LOCAL[@]}"
    if [ "$an" = 0 ] || [ "$bn" = 0 ]; then
        cmp_num "$an" "$bn"
        return 0
    fi
    local LC_ALL=C
    for ((i = 0; i < an && i < bn; i++)); do
        x="${a_local[i]}" y="${V_LOCAL[i]}"
        if [[ "$x" =~ ^[0-9]+$ ]] && [[ "$y" =~ ^[0-9]+$ ]]; then
            cmp_num "$x" "$y"
        elif [[ "$x" =~ ^[0-9]+$ ]]; then ORDER=1
        elif [[ "$y" =~ ^[0-9]+$ ]]; then ORDER=-1
        elif [[ "$x" < "$y" ]]; then ORDER=-1
        elif [[ "$x" > "$y" ]]; then ORDER=1
        else ORDER=0
        fi
        [ "$ORDER" = 0 ] || return 0
    done
    cmp_num "$an" "$bn"
}

remove_if_set() {
    if [ -n "$1" ]; then rm -rf -- "$1" 2>/dev/null || true; fi
}

# Writes a record file ($1) whole or not at all: the text (printf's format $2 with the further
# arguments) goes to a fresh file beside it, is synced and renamed over the name, so that a full disk
# or a stop leaves the old record or the new one, never an empty or a cut one. Fails when it could
# not be written.
write_record() {
    [ -n "$1" ] || return 0
    local file="$1" format="$2" part="$1.part.$$"
    shift 2
    rm -f -- "$part" 2>/dev/null
    # shellcheck disable=SC2059 # the callers' formats are literal
    if printf -- "$format" "$@" >"$part" 2>/dev/null && [ -s "$part" ] && sync -- "$part" 2>/dev/null &&
        mv -fT -- "$part" "$file" 2>/dev/null; then
        sync -- "${file%/*}" 2>/dev/null || true
        return 0
    fi
    rm -f -- "$part" 2>/dev/null || true
    return 1
}

# The record of this installation, rewritten before each step that the next start or installation
# must be able to finish: the version, the program, the staged copy, the identities of what the
# program's name held and of the staged copy, and how far it came ($1): "staging" (nothing has run),
# "checking" (the staged copy runs as the new version to prove a healthy start), "confirmed" (it did;
# it is being renamed over the program).
record() {
    [ -n "$HEALTH_PENDING" ] || return 0
    local here staged=""
    here="$(pwd -P)" || return 1
    if [ -n "$STAGED_EXE" ]; then staged="$here/${STAGED_EXE#./}"; fi
    write_record "$HEALTH_PENDING" '%s\n%s\n%s\n%s\n%s\n%s\n' "$NEW_VERSION" "$here/$NAME" "$staged" "$OLD_ID" \
        "$STAGED_ID" "$1" || return 1
    RECORDED=1
}

# The record goes once what it stands for has ended and been told.
drop_record() {
    if [ "$RECORDED" -eq 1 ]; then remove_if_set "$HEALTH_PENDING"; fi
    RECORDED=0
}

# The files of this installation (a version that is not skipped is downloaded again when offered).
cleanup_temp() {
    remove_if_set "$STAGED_EXE"
    STAGED_EXE=""
    remove_if_set "$EXTRACT_DIR"
    if [ "$KEEP_DOWNLOAD" -eq 0 ]; then remove_if_set "$DOWNLOAD_PKG"; fi
    remove_if_set "$CACHE_META"
    remove_if_set "$SCRIPT_PATH"
}

# Every way out this script controls, a signal included: its staged copy goes, unless the new version
# runs from it for its health check (the record lets the next start finish that check).
# shellcheck disable=SC2317 # run by the trap below
on_exit() {
    if [ "$HEALTH_WAITING" -eq 0 ]; then
        remove_if_set "$STAGED_EXE"
        STAGED_EXE=""
    fi
}

# A signal while the lock is being opened read-only means that open waits on something that is not a
# file (a FIFO put there after the look): the installation stops with that cause.
# shellcheck disable=SC2317 # run by the trap below
on_signal() {
    if [ "$OPENING_LOCK" -eq 1 ]; then
        OPENING_LOCK=0
        LOCK_CAUSE=lock_fifo
        lock_open_cut
    fi
    exit 1
}
trap on_exit EXIT
trap on_signal HUP INT TERM

# The record for the version that runs next: this version, what stopped the installation, and for some
# causes a detail (the version found in the folder, or the one the new program told). Fails when it
# could not be written.
write_notice() {
    [ -n "$INSTALL_NOTICE" ] || return 0
    if [ -n "${2:-}" ]; then
        write_record "$INSTALL_NOTICE" '%s\n%s\n%s\n' "$NEW_VERSION" "$1" "$2"
    else
        write_record "$INSTALL_NOTICE" '%s\n%s\n' "$NEW_VERSION" "$1"
    fi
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

# The live processes of session $1: a program started in a session of its own and whatever it
# started, even once they outlive it, and nothing else (another copy of the program, under another
# home or user, runs in a session of its own).
pids_of_session() {
    [ "$1" -gt 0 ] || return 0
    for stat in /proc/[0-9]*/stat; do
        { read -r line <"$stat"; } 2>/dev/null || continue
        # shellcheck disable=SC2086 # the fields after the command name, split on purpose
        set -- "$1" ${line##*) }
        if [ "${5:-}" = "$1" ] && [ "${2:-Z}" != "Z" ]; then
            pid="${stat#/proc/}"
            echo "${pid%/stat}"
        fi
    done
}

session_pids() {
    [ "$WATCH_SESSION" -eq 1 ] && [ "$NEW_PID" -gt 0 ] || return 0
    pids_of_session "$NEW_PID"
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
    "$PROGRAM" "$1" </dev/null >/dev/null 2>&1 9>&- &
}

# The folder entered at the start still stands under the program's path.
folder_unchanged() {
    [ -n "$FOLDER_ID" ] && [ "$(stat -L -c '%d:%i' -- "$FOLDER" 2>/dev/null)" = "$FOLDER_ID" ]
}

# The installation stopped before the new version took the program's name: the name holds the program
# that was there. Start it again and leave the cause ($1, with its detail $2) for it to tell. A new
# program that failed its own checks (it did not pass its start check, or told another version than it
# was signed as) is no longer offered by itself, and its download stays for the user to look at; for
# any other cause the version stays on offer.
fail_before_start() {
    if [ "$HEALTH_WAITING" -eq 1 ]; then end_new; fi
    HEALTH_WAITING=0
    remove_if_set "$STAGED_EXE"
    STAGED_EXE=""
    case "$1" in
        self_test | mismatch | no_version)
            KEEP_DOWNLOAD=1
            write_record "$SKIPPED_VERSION" '%s\n' "$NEW_VERSION" || true
            ;;
    esac
    # Told by the notice, or else by the record, which the next start reads.
    if write_notice "$1" "${2:-}"; then drop_record; fi
    if [ -f "$PROGRAM" ] && [ -x "$PROGRAM" ]; then start_program --updated-rollback; fi
    cleanup_temp
    exit 1
}

# The health check has ended and been told: its record and the marker go.
health_ended() {
    HEALTH_WAITING=0
    remove_if_set "$HEALTH_MARKER"
    drop_record
}

# The new version ran from the staged copy and did not confirm a healthy start: it is ended and its
# copy removed; the program's name never left the old version, which is started again. It tells the
# user once and no longer offers this version by itself; should those records not be written (a full
# disk), the record of the check stays and the next start tells it.
rollback() {
    end_new
    remove_if_set "$STAGED_EXE"
    STAGED_EXE=""
    if write_record "$ROLLBACK_NOTICE" '%s\n' "$NEW_VERSION" && write_record "$SKIPPED_VERSION" '%s\n' "$NEW_VERSION"; then
        health_ended
    else
        HEALTH_WAITING=0
    fi
    if [ -f "$PROGRAM" ] && [ -x "$PROGRAM" ]; then start_program --updated-rollback; fi
    cleanup_temp
    exit 1
}

# Waits for the application to end; gives up (nothing replaced, the cause left for it) when it does not.
wait_for_app() {
    waited=0
    while app_running "$APP_PID"; do
        if [ "$waited" -ge "$EXIT_WAIT_POLLS" ]; then
            write_notice busy
            cleanup_temp
            exit 1
        fi
        sleep "$POLL"
        waited=$((waited + 1))
    done
}

# The read-only open of the lock waited (on a FIFO put there after the look) and was cut off.
# shellcheck disable=SC2317 # run from the signal handler
lock_open_cut() {
    exec 9>&- 2>/dev/null
    wait_for_app
    fail_before_start "$LOCK_CAUSE"
}

# Opens the lock on descriptor 9 and takes it when it is free; LOCK_CAUSE says why it cannot be opened.
# The name is made, when free, by an open that neither follows a link nor waits on a FIFO put there
# meanwhile, readable by every account (the lock is shared by all who install into the folder). It is
# then opened for reading only, which needs no write access to a lock another account made; a watch
# ends that open should it wait (a FIFO put there in between). The open file must be the regular file
# that stands under the name (not a link's target, not something put there in between).
open_lock() {
    kind="$(entry_kind "$LOCK_FILE")"
    if [ -z "$kind" ]; then
        (umask 022 && dd if=/dev/null of="$LOCK_FILE" oflag=nofollow,nonblock conv=notrunc status=none) 2>/dev/null || true
        kind="$(entry_kind "$LOCK_FILE")"
    fi
    if [ -z "$kind" ]; then
        LOCK_CAUSE=folder
        return 1
    elif [ "$kind" != file ]; then
        LOCK_CAUSE="lock_$kind"
        return 1
    fi
    if [ ! -r "$LOCK_FILE" ]; then
        LOCK_CAUSE=lock_access
        return 1
    fi
    OPENING_LOCK=1
    # The watch is no child of this shell (started from a command substitution), so that its end
    # never mixes with the shell's own children.
    watch="$( (sleep 2 && kill -TERM "$$") </dev/null >/dev/null 2>&1 & echo "$!")"
    if ! { exec 9<"$LOCK_FILE"; } 2>/dev/null; then
        OPENING_LOCK=0
        kill "$watch" 2>/dev/null || true
        if [ -e "$LOCK_FILE" ] && [ ! -r "$LOCK_FILE" ]; then LOCK_CAUSE=lock_access; else LOCK_CAUSE=folder; fi
        return 1
    fi
    OPENING_LOCK=0
    kill "$watch" 2>/dev/null || true
    if [ ! -f /dev/fd/9 ] || [ "$(stat -L -c '%d:%i' /dev/fd/9 2>/dev/null)" != "$(entry_id "$LOCK_FILE")" ]; then
        exec 9>&-
        kind="$(entry_kind "$LOCK_FILE")"
        case "$kind" in
            link | fifo | folder) LOCK_CAUSE="lock_$kind" ;;
            *) LOCK_CAUSE=lock_other ;;
        esac
        return 1
    fi
    # A lock this account made under a stricter umask is opened to the other accounts.
    if [ -O /dev/fd/9 ]; then chmod a+r /dev/fd/9 2>/dev/null || true; fi
    if flock -n 9 2>/dev/null; then LOCKED=1; fi
}

# Staged copies and backups that installations killed before their end left beside the program: regular
# files under this script's own names only (a link, a FIFO or a folder there is not ours), of this
# account, and not kept on purpose. Called with the lock held, so no running installation owns them.
remove_leftovers() {
    for f in "$PROGRAM".backup.[[:alnum:]][[:alnum:]][[:alnum:]][[:alnum:]][[:alnum:]][[:alnum:]][[:alnum:]][[:alnum:]] \
        "$PROGRAM".new.[[:alnum:]][[:alnum:]][[:alnum:]][[:alnum:]][[:alnum:]][[:alnum:]][[:alnum:]][[:alnum:]]; do
        [ "$(entry_kind "$f")" = file ] || continue
        [ -O "$f" ] || continue
        if [ -e "${f}.kept" ] || [ -L "${f}.kept" ]; then continue; fi
        rm -f -- "$f" 2>/dev/null || true
    done
}

# The version a program told, from its output in file $1 (its first 4 KiB, 64 lines): in the first line
# that names the program or holds a single word, else in the first line that has one, the first word
# that is a version (brackets and trailing punctuation around it aside), or failing that the first word
# that starts with a release number followed by a label the comparison does not know (that release
# stands for it). The same rule as the application's.
VERSION_FOUND=""
read_version_output() {
    VERSION_FOUND=""
    local - text line word bare lead lines found_any="" pass
    local lead_re='^([vV]?([0-9]+!)?[0-9]+(\.[0-9]+)*)[-_+.~][0-9A-Za-z]'
    set -f
    text="$(head -c 4096 -- "$1" 2>/dev/null | tr -d '\000\r')"
    for pass in named any; do
        lines=0
        while IFS= read -r line; do
            lines=$((lines + 1))
            [ "$lines" -le 64 ] || break
            if [ "$pass" = named ] && [[ "${line,,}" != *tovalin* ]] && [[ ! "$line" =~ ^[[:space:]]*[^[:space:]]+[[:space:]]*$ ]]; then
                continue
            fi
            for word in $line; do
                bare="$word"
                while [ -n "$bare" ] && [[ "${bare:0:1}" == [\(\[\{\'\"] ]]; do bare="${bare:1}"; done
                while [ -n "$bare" ] && [[ "${bare: -1}" == [\)\]\}\'\",\;:.] ]]; do bare="${bare:0:${#bare}-1}"; done
                if [ -z "$bare" ] || [ "${#bare}" -gt 256 ]; then continue; fi
                if parse_version "$bare"; then
                    VERSION_FOUND="$bare"
                    return 0
                fi
                if [ -z "$found_any" ] && [[ "$bare" =~ $lead_re ]]; then
                    lead="${BASH_REMATCH[1]}"
                    if parse_version "$lead"; then found_any="$lead"; fi
                fi
            done
            if [ -n "$found_any" ]; then
                VERSION_FOUND="$found_any"
                return 0
            fi
        done <<<"$text"
    done
    return 1
}

# How queries of a program are bounded: a PID namespace of bubblewrap's where one can be made (every
# process the query starts, one that made a session of its own included, ends when the query does),
# else the application's launcher, which becomes the query's subreaper and ends whatever is left
# below it, else a session of its own, ended as a whole.
if command -v bwrap >/dev/null 2>&1 &&
    bwrap --unshare-pid --die-with-parent --dev-bind / / -- /bin/sh -c : </dev/null >/dev/null 2>&1; then
    QUERY_MODE=bwrap
elif [ -n "$QUERY_LAUNCHER" ] && [ -f "$QUERY_LAUNCHER" ] && [ -x "$QUERY_LAUNCHER" ]; then
    QUERY_MODE=launcher
fi

# Runs a program's query ($4 and on: the program and its arguments) for at most $2 seconds with its
# output going to the file $3; nothing it starts outlives it, and nothing it leaves holds the answer
# open. $1 is the file size limit in KiB ("unlimited": none), set hard so the query cannot raise it: a
# longer write ends the writer. (Where it cannot be set, a lower one is already in force.) Answers the
# query's exit status.
run_query() {
    local limit="$1" wait="$2" out="$3" status=0 sid
    shift 3
    if [ "$QUERY_MODE" = bwrap ]; then
        (ulimit -f "$limit" 2>/dev/null; exec timeout -k 1 "$wait" bwrap --unshare-pid --die-with-parent --dev-bind / / -- "$@") \
            </dev/null >"$out" 2>/dev/null 9>&- || status=$?
    elif [ "$QUERY_MODE" = launcher ]; then
        (ulimit -f "$limit" 2>/dev/null; exec timeout -k 1 "$wait" "$QUERY_LAUNCHER" -- "$@") </dev/null >"$out" 2>/dev/null 9>&- ||
            status=$?
    else
        # setsid does not fork here (a background job is no process-group leader): its pid names the
        # session.
        (ulimit -f "$limit" 2>/dev/null; exec setsid timeout -k 1 "$wait" "$@") </dev/null >"$out" 2>/dev/null 9>&- &
        sid=$!
        wait "$sid" 2>/dev/null || status=$?
        for pid in $(pids_of_session "$sid"); do kill -KILL "$pid" 2>/dev/null || true; done
    fi
    return "$status"
}

# The version the program $1 tells within the time allowed, in QUERIED; fails when it does not (no
# answer, no version in it, not a program).
QUERIED=""
query_version() {
    QUERIED=""
    [ -f "$1" ] && [ -x "$1" ] || return 1
    command -v timeout >/dev/null 2>&1 || return 1
    local out found=1
    out="$(mktemp -- "${TMPDIR:-/tmp}/tovalin-r-version.XXXXXXXX" 2>/dev/null)" || return 1
    # Its answer is read from its first 4 KiB: no more is ever written.
    run_query 4 "$VERSION_WAIT" "$out" "$1" --version || true
    if read_version_output "$out"; then
        QUERIED="$VERSION_FOUND"
        found=0
    fi
    rm -f -- "$out" 2>/dev/null || true
    return "$found"
}

# The new program's start check: it loads what a start needs (its interface and the modules that
# draws on, off screen) and ends with status 0, within the time allowed. Its output is not kept, and it
# runs without a file size limit (the engine sizes memory files it maps, which the limit counts).
passes_self_test() {
    command -v timeout >/dev/null 2>&1 || return 1
    run_query unlimited "$SELF_TEST_WAIT" /dev/null "$1" --self-test
}

# Renaming over the program in a folder with the sticky bit set is allowed only to the owner of the
# program's file or of the folder (or to root).
sticky_refuses() {
    [ -e "$PROGRAM" ] || return 1
    [ -k . ] || return 1
    [ "$EUID" != 0 ] || return 1
    [ "$(stat -c '%u' -- "$PROGRAM" 2>/dev/null)" != "$EUID" ] && [ "$(stat -c '%u' -- . 2>/dev/null)" != "$EUID" ]
}

# The folder is entered once: from here on every name in it is taken relative to it.
if cd -P -- "$FOLDER" 2>/dev/null; then
    FOLDER_ID="$(stat -c '%d:%i' -- . 2>/dev/null)"
    PROGRAM="./$NAME"
    LOCK_FILE="./$NAME.install-lock"
    # The lock is taken at once when it is free, so that an installation asked for meanwhile sees it.
    open_lock || LOCKED=-1
else
    LOCK_CAUSE=folder
    LOCKED=-1
fi

wait_for_app

if [ "$LOCKED" -lt 0 ]; then fail_before_start "$LOCK_CAUSE"; fi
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
folder_unchanged || fail_before_start moved

remove_leftovers

if [ ! -f "$NEW_EXE" ] || [ -L "$NEW_EXE" ]; then fail_before_start missing; fi
# The program's name holds a program or nothing (a link to a program is replaced like a program).
case "$(entry_kind "$PROGRAM")" in
    "" | file) ;;
    link) [ ! -e "$PROGRAM" ] || [ -f "$PROGRAM" ] || fail_before_start program ;;
    *) fail_before_start program ;;
esac
if sticky_refuses; then fail_before_start sticky; fi

# What the folder holds now may be newer than what this installation was asked to replace: another
# home or another installation may have put it there. The application's own file needs no asking;
# any other program there must tell a version this one is newer than.
if [ -n "$NEW_VERSION" ] && [ -e "$PROGRAM" ] &&
    { [ -z "$RUNNING_ID" ] || [ "$(stat -L -c '%d:%i' -- "$PROGRAM" 2>/dev/null)" != "$RUNNING_ID" ]; }; then
    if ! query_version "$PROGRAM"; then
        fail_before_start unreadable
    elif order_versions "$NEW_VERSION" "$QUERIED"; then
        [ "$ORDER" -gt 0 ] || fail_before_start newer "$QUERIED"
    else
        fail_before_start unreadable
    fi
fi

folder_unchanged || fail_before_start moved
# The record comes before anything is made or run: a stop from here on leaves one.
OLD_ID="$(entry_id "$PROGRAM")"
record staging || fail_before_start record

# The new program goes to a fresh file of this run, made here: whatever stands under any other name
# is neither written through nor moved.
STAGED_EXE="$(mktemp -- "${PROGRAM}.new.XXXXXXXX" 2>/dev/null)" || { STAGED_EXE=""; fail_before_start folder; }
STAGED_ID="$(entry_id "$STAGED_EXE")"
record staging || fail_before_start record
cp -- "$NEW_EXE" "$STAGED_EXE" 2>/dev/null || fail_before_start copy
chmod 755 -- "$STAGED_EXE" 2>/dev/null || fail_before_start folder
sync -- "$STAGED_EXE" 2>/dev/null || true
# Still the regular file made above, with no second name.
staged_whole() {
    [ -f "$STAGED_EXE" ] && [ ! -L "$STAGED_EXE" ] && [ -x "$STAGED_EXE" ] &&
        [ "$(entry_id "$STAGED_EXE")" = "$STAGED_ID" ] && [ "$(stat -c '%h' -- "$STAGED_EXE" 2>/dev/null)" = 1 ]
}
staged_whole || fail_before_start staged

# The new program proves what it is before it runs as the application: it tells the version it was
# signed as, and passes its start check.
if [ -n "$NEW_VERSION" ]; then
    if ! query_version "$STAGED_EXE"; then
        fail_before_start no_version
    elif ! order_versions "$NEW_VERSION" "$QUERIED" || [ "$ORDER" != 0 ]; then
        fail_before_start mismatch "$QUERIED"
    fi
    passes_self_test "$STAGED_EXE" || fail_before_start self_test
fi
staged_whole || fail_before_start staged

# The new version runs from the staged copy until it confirms a healthy start; the program's name
# keeps the old version meanwhile.
remove_if_set "$HEALTH_MARKER"
record checking || fail_before_start record
HEALTH_WAITING=1
# In a session of its own (setsid does not fork here: a background job of this script is no
# process-group leader), so the new version's pid names its session.
if command -v setsid >/dev/null 2>&1; then
    setsid "$STAGED_EXE" --updated </dev/null >/dev/null 2>&1 9>&- &
    NEW_PID=$!
    WATCH_SESSION=1
else
    "$STAGED_EXE" --updated </dev/null >/dev/null 2>&1 9>&- &
    NEW_PID=$!
fi

# Started is not enough: the new version takes the program's name only once it confirms a healthy
# start. A version that ends before that, or has not confirmed within the bound (one that hangs before
# its first frame), is ended and its copy removed. Without a marker to wait for, being up after the
# first look is taken as a start.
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

# Confirmed: the staged copy takes the program's name, over the program that held it when the copy was
# made and nothing else (a program put there meanwhile is left alone; the new version, still running,
# is not ended). The record says so first: a stop before or during the rename is finished by the next
# start from the record and the marker.
record confirmed || true
if [ "$(entry_id "$PROGRAM")" != "$OLD_ID" ]; then
    HEALTH_WAITING=0
    remove_if_set "$STAGED_EXE"
    STAGED_EXE=""
    if write_notice replaced; then health_ended; fi
    cleanup_temp
    exit 1
fi
if ! staged_whole || ! mv -fT -- "$STAGED_EXE" "$PROGRAM" 2>/dev/null; then
    HEALTH_WAITING=0
    remove_if_set "$STAGED_EXE"
    STAGED_EXE=""
    if write_notice folder; then health_ended; fi
    cleanup_temp
    exit 1
fi
STAGED_EXE=""
sync -- . 2>/dev/null || true
health_ended
cleanup_temp
exit 0
