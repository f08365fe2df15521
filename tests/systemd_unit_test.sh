#!/bin/bash
# The example unit, with the server it starts taken from the build (the unit
# names the installed /usr/bin/quorletfs): systemd-analyze verify accepts
# it, and its commands, run in order as systemd runs them for an instance,
# serve the volume, start it again over the mount point of a server that was
# killed, and stop it. Needs /dev/fuse for the second part.
# Usage: systemd_unit_test.sh UNIT_FILE SERVER
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 UNIT_FILE SERVER" >&2; exit 2; }
command -v systemd-analyze >/dev/null || { echo "skipped: needs systemd-analyze"; exit 77; }
{ : <>/dev/fuse; } 2>/dev/null || { echo "skipped: needs /dev/fuse"; exit 77; }
scratch=$(mktemp -d /tmp/quorlet-unit-XXXXXX)
state="$scratch/state"
volume="$state/quorlet/test"
mnt="$volume/mnt"
cleanup() {
    while findmnt -M "$mnt" >/dev/null 2>&1; do fusermount -u "$mnt" 2>/dev/null || umount -l "$mnt"; done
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

# run KEY: the unit's KEY= commands for the instance "test" with the state
# directory in the scratch directory, in WorkingDirectory; a failure ends the
# step unless the command begins with '-'.
run() {
    local line command
    while IFS= read -r line; do
        command=${line#"$1="}
        command=${command//%S/$state}
        command=${command//%i/test}
        if [[ "$command" == -* ]]; then
            (cd "$volume" && eval "${command#-}") >/dev/null 2>&1 || true
        else
            (cd "$volume" && eval "$command") || { fail "$1=$command"; return 1; }
        fi
    done < <(grep "^$1=" "$unit")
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

# start: ExecStartPre, then ExecStart; the volume must then be served.
start() {
    run ExecStartPre && run ExecStart || return 1
    [ "$(stat -c %s "$mnt/quorlet.fs" 2>/dev/null)" = 1073741824 ] || { fail "$1: nothing served on $mnt"; return 1; }
}

mkdir -p "$volume"
if start "the first start"; then
    printf 'kept' | dd of="$mnt/quorlet.fs" bs=4096 seek=7 conv=notrunc,fsync status=none
    pid=$(server_pid)
    [ -n "$pid" ] && kill -KILL "$pid" || fail "no process serves $volume/quorlet.dat"
    deadline=$((SECONDS + 10))
    while [ -n "$(server_pid)" ] && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
    stat "$mnt" >/dev/null 2>&1 && fail "the mount point is not stale after kill -KILL"
    if start "a start after the server was killed"; then
        [ "$(dd if="$mnt/quorlet.fs" bs=4096 skip=7 count=1 status=none | head -c 4)" = kept ] ||
            fail "the block written before the kill is gone"
        run ExecStop || true
        deadline=$((SECONDS + 10))
        while [ -n "$(server_pid)" ] && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
        findmnt -M "$mnt" >/dev/null && fail "ExecStop left $mnt mounted"
        [ -z "$(server_pid)" ] || fail "the server still runs after ExecStop"
    fi
fi
[ $failures -eq 0 ] || exit 1
echo "the unit's commands start, restart after a kill, and stop the volume"
