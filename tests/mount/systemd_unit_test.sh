#!/bin/bash
# The example unit, with the server it starts taken from the build (the unit
# names the installed /usr/bin/quorletfs): systemd-analyze verify accepts
# it, and its commands, run in order as systemd runs them for an instance
# (in its state directory, with its mode and the unit's umask), refuse a
# volume with either backing file missing, name it and create none, serve
# one so that no other user can read its files, run without a failure on a
# clean start, leave a live volume mounted, start it again over the mount
# point of a server that was killed, and stop it. A server that was killed
# ends by a signal, which Restart=on-failure starts again; one that was
# stopped ends with 0, which it does not. Needs /dev/fuse for the second
# part, python3 to see how the server ended.
# Usage: systemd_unit_test.sh UNIT_FILE SERVER
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 UNIT_FILE SERVER" >&2; exit 2; }
command -v systemd-analyze >/dev/null || { echo "skipped: needs systemd-analyze"; exit 77; }
command -v python3 >/dev/null || { echo "skipped: needs python3"; exit 77; }
{ : <>/dev/fuse; } 2>/dev/null || { echo "skipped: needs /dev/fuse"; exit 77; }
scratch=$(mktemp -d /tmp/quorlet-unit-XXXXXX)
reapers=()
state="$scratch/state"
volume="$state/quorlet/test"
mnt="$volume/mnt"
cleanup() {
    local pid deadline=$((SECONDS + 10))
    while findmnt -M "$mnt" >/dev/null 2>&1; do fusermount -u "$mnt" 2>/dev/null || umount -l "$mnt"; done
    # A reaper ends with the server it reaps, which has nothing to serve now.
    for pid in "${reapers[@]}"; do
        while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
unit="$scratch/quorletfs@test.service"
sed "s|/usr/bin/quorletfs|$2|" "$1" >"$unit"
grep -q "^ExecStart=$2 " "$unit" || { echo "the unit does not start /usr/bin/quorletfs"; exit 1; }
# --man=no: the manual page is checked by the install test, and is not
# installed here.
systemd-analyze verify --man=no "$unit"
echo "systemd-analyze verify: no complaints"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# setting KEY DEFAULT: the unit's last KEY= value, or systemd's DEFAULT.
setting() {
    local value
    value=$(sed -n "s/^$1=//p" "$unit" | tail -n 1)
    echo "${value:-$2}"
}

# commands KEY: the unit's KEY= commands, one a line, for the instance
# "test" with the state directory in the scratch directory ($$ is systemd's
# $).
commands() {
    local line command
    while IFS= read -r line; do
        command=${line#"$1="}
        command=${command//%S/$state}
        command=${command//%i/test}
        echo "${command//\$\$/\$}"
    done < <(grep "^$1=" "$unit")
}

# in_unit COMMAND: runs COMMAND as systemd runs it, in WorkingDirectory and
# under UMask=.
in_unit() {
    (cd "$volume" && umask "$(setting UMask 0022)" && eval "$1")
}

# run KEY: the unit's KEY= commands in order. Each must succeed: systemd
# carries on past a failure of one that begins with '-', but logs it.
run() {
    local command
    while IFS= read -r command; do
        in_unit "${command#-}" || { fail "$1=$command"; return 1; }
    done < <(commands "$1")
}

# The server's PID: the process that holds its data file open.
server_pid() {
    local fd pid
    for fd in /proc/[0-9]*/fd/*; do
        if [ "$fd" -ef "$volume/quorlet.dat" ]; then
            pid=${fd#/proc/}
            echo "${pid%%/*}"
        fi
    done 2>/dev/null | head -n 1
}

# start: ExecStartPre, then ExecStart under a child subreaper, which reaps
# the server once it is in the background and writes its exit status
# (negative: the signal) to the file ended; the volume must then be served.
start() {
    run ExecStartPre || return 1
    rm -f "$scratch/started" "$scratch/ended"
    python3 - "$scratch" "$(declare -f setting in_unit); $(declare -p unit volume); in_unit $(printf %q "$(commands ExecStart)")" <<'REAPER' &
import ctypes, os, sys
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
scratch, script = sys.argv[1:]
command = os.fork()
if command == 0:
    os.execvp("bash", ["bash", "-c", script])
while True:
    try:
        pid, status = os.wait()
    except ChildProcessError:
        break
    name = "started" if pid == command else "ended"
    with open(f"{scratch}/{name}.new", "w") as out:
        out.write(f"{os.waitstatus_to_exitcode(status)}\n")
    os.rename(f"{scratch}/{name}.new", f"{scratch}/{name}")
REAPER
    reapers+=($!)
    local deadline=$((SECONDS + 10))
    until [ -e "$scratch/started" ]; do
        [ $SECONDS -lt $deadline ] || { fail "$1: ExecStart has not returned after 10 s"; return 1; }
        sleep 0.05
    done
    [ "$(cat "$scratch/started")" = 0 ] || { fail "$1: ExecStart failed"; return 1; }
    [ "$(stat -c %s "$mnt/quorlet.fs" 2>/dev/null)" = 1073741824 ] || { fail "$1: nothing served on $mnt"; return 1; }
}

# ended: waits (10 s at most) for the server to end, and prints its status.
ended() {
    local deadline=$((SECONDS + 10))
    until [ -e "$scratch/ended" ]; do
        [ $SECONDS -lt $deadline ] || { echo "still running"; return; }
        sleep 0.05
    done
    cat "$scratch/ended"
}

# on-failure: a server that fails is started again, one that was unmounted
# is not.
[ "$(setting Restart no)" = on-failure ] || fail "Restart=$(setting Restart no), not on-failure"

# systemd makes the state directory with StateDirectoryMode=, and gives an
# existing one that mode at every start.
mkdir -p "$volume"
chmod "$(setting StateDirectoryMode 0755)" "$volume"
# A backing file missing: refused, with the missing file and the command
# that creates a volume named, and nothing made. PRESENT|MESSAGE.
while IFS='|' read -r present message; do
    message=${message//VOLUME/$volume}
    [ "$present" = - ] || (umask "$(setting UMask 0022)" && : >"$volume/$present")
    status=0
    out=$(run ExecStartPre 2>&1) || status=$?
    [ $status -ne 0 ] && [[ "$out" == *"quorletfs@test: $message"* ]] ||
        fail "a start with only '$present' was not refused with '$message': $out"
    [ "$(ls -A "$volume")" = "${present#-}" ] || fail "a start with only '$present' left $(ls -A "$volume")"
    rm -f "$volume/$present"
done <<'CASES'
-|VOLUME/quorlet.idx and VOLUME/quorlet.dat do not exist: create a new volume with quorletfs-img create VOLUME/quorlet.idx VOLUME/quorlet.dat
quorlet.idx|VOLUME/quorlet.dat does not exist, while the index VOLUME/quorlet.idx does: a volume has both files, and this unit never creates one; quorletfs-img create makes both files of a new volume
quorlet.dat|VOLUME/quorlet.idx does not exist, while the data file VOLUME/quorlet.dat does: a volume has both files, and this unit never creates one; quorletfs-img create makes both files of a new volume
CASES

# A new volume, as quorletfs-img create leaves it: two empty files.
(umask "$(setting UMask 0022)" && : >"$volume/quorlet.idx" && : >"$volume/quorlet.dat")
if start "the first start"; then
    for path in "$volume" "$volume/quorlet.dat"; do
        mode=$(stat -c %a "$path")
        [ $((8#$mode & 8#077)) -eq 0 ] || fail "$path has mode $mode: other users can read the volume"
    done
    printf 'kept' | dd of="$mnt/quorlet.fs" bs=4096 seek=7 conv=notrunc,fsync status=none
    # ExecStartPre over a live volume, as a second start would run it.
    run ExecStartPre || true
    [ "$(dd if="$mnt/quorlet.fs" bs=4096 skip=7 count=1 status=none | head -c 4)" = kept ] ||
        fail "ExecStartPre took the live volume off $mnt"
    pid=$(server_pid)
    [ -n "$pid" ] && kill -KILL "$pid" || fail "no process serves $volume/quorlet.dat"
    status=$(ended)
    [ "$status" = -9 ] || fail "the killed server ended with $status, which Restart=on-failure does not restart"
    ls "$mnt" >/dev/null 2>&1 && fail "the mount point is not stale after kill -KILL"
    if start "a start after the server was killed"; then
        [ "$(dd if="$mnt/quorlet.fs" bs=4096 skip=7 count=1 status=none | head -c 4)" = kept ] ||
            fail "the block written before the kill is gone"
        run ExecStop || true
        status=$(ended)
        [ "$status" = 0 ] || fail "the stopped server ended with $status, which Restart=on-failure restarts"
        findmnt -M "$mnt" >/dev/null && fail "ExecStop left $mnt mounted"
        [ -z "$(server_pid)" ] || fail "the server still runs after ExecStop"
    fi
fi
[ $failures -eq 0 ] || exit 1
echo "the unit's commands refuse a volume with a file missing, start, restart after a kill, and stop the volume"
