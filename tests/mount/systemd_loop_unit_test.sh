#!/bin/bash
# The example loop unit beside the server unit it binds to: systemd-analyze
# verify accepts it (so a misspelt dependency or a missing program fails),
# it runs as the server's user, the only one that can open quorlet.fs (as
# systemd reads User=, from the unit and its drop-ins), and its commands,
# run as systemd runs them for an instance, as its user, over a volume that
# the build's server serves as the server unit's user, attach a loop device
# to quorlet.fs with direct I/O and detach it again. Needs root (loop
# devices) and /dev/fuse.
# Usage: systemd_loop_unit_test.sh LOOP_UNIT SERVER_UNIT SERVER
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 LOOP_UNIT SERVER_UNIT SERVER" >&2; exit 2; }
command -v systemd-analyze >/dev/null || { echo "skipped: needs systemd-analyze"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to attach loop devices"; exit 77; }
{ : <>/dev/fuse; } 2>/dev/null || { echo "skipped: needs /dev/fuse"; exit 77; }
scratch=$(mktemp -d /tmp/quorlet-loop-unit-XXXXXX)
state="$scratch/state"
runtime="$scratch/run"
volume="$state/quorlet/test"
mnt="$volume/mnt"
device=""
# attached DEVICE: whether DEVICE is a loop device over this volume.
attached() {
    [ "$(cat "/sys/block/${1#/dev/}/loop/backing_file" 2>/dev/null)" = "$mnt/quorlet.fs" ]
}
cleanup() {
    if [ -n "$device" ] && attached "$device"; then losetup -d "$device"; fi
    while findmnt -M "$mnt" >/dev/null 2>&1; do fusermount -u "$mnt" 2>/dev/null || umount -l "$mnt"; done
    rm -rf "$scratch"
}
trap cleanup EXIT

unit="$scratch/quorletfs-loop@test.service"
cp "$1" "$unit"
sed "s|/usr/bin/quorletfs|$3|" "$2" >"$scratch/quorletfs@test.service"
# unit_user UNIT [DROP_IN...]: the user that systemd runs the unit as: the
# last User= of the unit and its drop-ins, where an empty one, like none,
# means root.
unit_user() {
    local user
    user=$(cat "$@" | sed -n 's/^User=//p' | tail -n 1)
    echo "${user:-root}"
}
# The loop unit's losetup opens quorlet.fs, which only the server's user
# can. A drop-in that gives the server another User= alone (as "As a systemd
# service" in the README does) must make the two disagree, and the one that
# the loop unit's header asks for beside it must make them agree again.
printf '[Service]\nUser=vm\n' >"$scratch/server-user.conf"
printf '[Service]\nUser=vm\nSupplementaryGroups=disk\n' >"$scratch/loop-user.conf"
while read -r loop_drop_in server_drop_in expected; do
    [ "$loop_drop_in" != - ] || loop_drop_in=""
    [ "$server_drop_in" != - ] || server_drop_in=""
    loop_user=$(unit_user "$1" ${loop_drop_in:+"$scratch/$loop_drop_in"})
    server_user=$(unit_user "$2" ${server_drop_in:+"$scratch/$server_drop_in"})
    [ "$loop_user" = "$server_user" ] && agree=agree || agree=differ
    [ "$agree" = "$expected" ] || {
        echo "FAIL: with drop-ins '$loop_drop_in' and '$server_drop_in' the loop unit runs as $loop_user" \
            "and the server as $server_user: expected the two to $expected"
        exit 1
    }
done <<'CASES'
- - agree
- server-user.conf differ
loop-user.conf server-user.conf agree
CASES
loop_user=$(unit_user "$1")
server_user=$(unit_user "$2")
[ "$loop_user" = "$server_user" ] || { echo "FAIL: the loop unit runs as $loop_user, the server as $server_user"; exit 1; }
# --man=no: the manual pages are checked by the install test.
systemd-analyze verify --man=no "$unit"
echo "systemd-analyze verify: no complaints"

# run KEY: the unit's KEY= command for the instance "test", as the unit's
# user, with its state and runtime directories in the scratch directory ($$
# is systemd's $).
run() {
    local command
    command=$(sed -n "s/^$1=//p" "$unit")
    command=${command//%S/$state}
    command=${command//%t/$runtime}
    command=${command//%i/test}
    command=${command//\$\$/\$}
    runuser -u "$loop_user" -- bash -c "$command"
}

mkdir -p "$mnt" "$runtime/quorlet-loop/test"
(cd "$volume" && runuser -u "$server_user" -- "$3" quorlet.idx quorlet.dat mnt)
deadline=$((SECONDS + 10))
until [ -e "$mnt/quorlet.fs" ]; do
    [ $SECONDS -lt $deadline ] || { echo "FAIL: nothing served on $mnt within 10 s"; exit 1; }
    sleep 0.05
done

run ExecStart
device=$(cat "$runtime/quorlet-loop/test/device")
attached "$device" || { echo "FAIL: ExecStart did not attach $device to $mnt/quorlet.fs"; exit 1; }
[ "$(cat "/sys/block/${device#/dev/}/loop/dio")" = 1 ] || { echo "FAIL: $device runs without direct I/O"; exit 1; }
printf 'through the loop device' | dd of="$device" bs=4096 seek=9 conv=sync,notrunc oflag=direct status=none
[ "$(dd if="$mnt/quorlet.fs" bs=4096 skip=9 count=1 status=none | head -c 23)" = "through the loop device" ] ||
    { echo "FAIL: a block written to $device is not in the volume"; exit 1; }
run ExecStop
! attached "$device" || { echo "FAIL: ExecStop left $device attached"; exit 1; }
echo "the unit's commands attach $device to the volume with direct I/O and detach it"
