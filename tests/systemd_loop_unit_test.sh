#!/bin/bash
# The example loop unit beside the server unit it requires: systemd-analyze
# verify accepts it (so a misspelt dependency or a missing program fails),
# it runs as the server's user, the only one that can open quorlet.fs, and
# its commands, run as systemd runs them for an instance over a volume that
# the build's server serves, attach a loop device to quorlet.fs with direct
# I/O and detach it again. Needs root (loop devices) and /dev/fuse.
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
loop_user=$(sed -n 's/^User=//p' "$1")
server_user=$(sed -n 's/^User=//p' "$2")
[ "$loop_user" = "$server_user" ] || { echo "the loop unit runs as '$loop_user', the server as '$server_user'"; exit 1; }
# --man=no: the manual pages are checked by the install test.
systemd-analyze verify --man=no "$unit"
echo "systemd-analyze verify: no complaints"

# run KEY: the unit's KEY= command for the instance "test", with its state
# and runtime directories in the scratch directory ($$ is systemd's $).
run() {
    local command
    command=$(sed -n "s/^$1=//p" "$unit")
    command=${command//%S/$state}
    command=${command//%t/$runtime}
    command=${command//%i/test}
    command=${command//\$\$/\$}
    eval "$command"
}

mkdir -p "$mnt" "$runtime/quorlet-loop/test"
(cd "$volume" && "$3" quorlet.idx quorlet.dat mnt)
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
