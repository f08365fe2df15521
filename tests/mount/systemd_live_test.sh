#!/bin/bash
# The example units under a real systemd: the host's own system booted in a
# container (systemd-nspawn --volatile=yes: a fresh /etc and /var, the
# host's /usr read-only), with /dev/fuse and the loop devices, and the
# units, helper and server of `cmake --install`. In it:
#   - a start with a backing file missing is refused, names the file, and
#     creates none; the helper with nofail logs that case to the journal and
#     ends with 0;
#   - the enabled loop unit starts with the server; after kill -9 of the
#     server, Restart=on-failure brings the server back and the loop unit
#     with it, on a device that reads the new mount, and ext4 from before is
#     back after umount, e2fsck and mount; systemctl restart restarts both,
#     and systemctl stop stops both and leaves no device.
# Usage: systemd_live_test.sh CMAKE BUILD_DIR SERVER_UNIT LOOP_UNIT
# (and, inside the container, systemd_live_test.sh inner SCRATCH NAME).
set -euo pipefail

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# wait_for SECONDS COMMAND...: runs COMMAND until it succeeds, for SECONDS
# at most.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

if [ "${1:-}" = inner ]; then
    scratch=$2 name=$3
    exec >"$scratch/inner.log" 2>&1
    trap 'echo "FAIL: line $LINENO ended the test with status $?"' ERR
    prefix="$scratch/prefix"
    server="quorletfs@$name.service"
    loop="quorletfs-loop@$name.service"
    volume="/var/lib/quorlet/$name"
    fs="$volume/mnt/quorlet.fs"
    top=/mnt/top
    # The container's /dev holds only what was bound in: the nodes of the
    # loop devices that losetup --find may pick (a free one, or the next
    # new one) are made here.
    last=0
    for n in /sys/block/loop*; do
        [ -e "$n" ] || continue
        n=${n#/sys/block/loop}
        [ "$n" -le "$last" ] || last=$n
    done
    for ((n = 0; n <= last + 16; n++)); do [ -e "/dev/loop$n" ] || mknod "/dev/loop$n" b 7 "$n"; done
    cp "$scratch/units/quorletfs@.service" "$scratch/units/quorletfs-loop@.service" /etc/systemd/system/
    systemctl daemon-reload

    journal_has() {
        journalctl --no-pager -o cat "${@:2}" | grep -qF -- "$1"
    }
    # in_journal WHAT TEXT JOURNALCTL_ARGS...: TEXT reaches the journal
    # within 5 s.
    in_journal() {
        local what=$1
        shift
        wait_for 5 journal_has "$@" ||
            fail "$what: the journal lacks '$1': $(journalctl --no-pager -o cat "${@:2}" | tail -n 5)"
    }
    # device: the loop unit's device, if it is attached to the volume and
    # reads it.
    device() {
        local device
        device=$(cat "/run/quorlet-loop/$name/device" 2>/dev/null) || return 1
        [ "$(cat "/sys/block/${device#/dev/}/loop/backing_file" 2>/dev/null)" = "$fs" ] &&
            dd if="$device" of=/dev/null bs=4096 count=1 iflag=direct status=none 2>/dev/null &&
            echo "$device"
    }
    both_active() {
        systemctl -q is-active "$server" && systemctl -q is-active "$loop" && device >/dev/null
    }
    attached_to_volume() {
        grep -lxF "$fs" /sys/block/loop*/loop/backing_file 2>/dev/null
    }

    # A missing backing file: refused by the unit, named, and not created.
    mkdir -p "$volume"
    : >"$volume/quorlet.idx"
    systemctl start "$server" 2>/dev/null && fail "a start without quorlet.dat succeeded"
    in_journal "a start without quorlet.dat" \
        "quorletfs@$name: $volume/quorlet.dat does not exist, while the index $volume/quorlet.idx does" -u "$server"
    [ ! -e "$volume/quorlet.dat" ] || fail "a start without quorlet.dat made it"
    # Restart=on-failure would try again.
    systemctl stop "$server"
    systemctl reset-failed "$server" 2>/dev/null || true
    # The helper with nofail: status 0, nothing on the terminal, the reason
    # in the journal.
    mkdir -p "$top"
    status=0
    out=$("$prefix/sbin/mount.quorletfs" "$volume/quorlet.idx" "$top" -o nofail 2>&1) || status=$?
    [ $status -eq 0 ] && [ -z "$out" ] || fail "mount.quorletfs -o nofail without quorlet.dat: status $status: '$out'"
    in_journal "mount.quorletfs -o nofail" \
        "$volume/quorlet.dat does not exist, while the index $volume/quorlet.idx does: a mistyped path? Mounting never creates a backing file; quorletfs-img create makes both files of a new volume (nofail: nothing mounted on $top)" \
        -t mount.quorletfs
    [ ! -e "$volume/quorlet.dat" ] || fail "mount.quorletfs -o nofail made quorlet.dat"
    rm -f "$volume/quorlet.idx" "$volume/quorlet.dat"

    # The loop unit, enabled, comes with the server.
    "$prefix/bin/quorletfs-img" create -q "$volume/quorlet.idx" "$volume/quorlet.dat" || fail "quorletfs-img create"
    systemctl enable -q "$loop" || fail "systemctl enable $loop"
    systemctl start "$server" ||
        fail "systemctl start $server failed: $(journalctl --no-pager -o cat -u "$server" | tail -n 5)"
    if ! wait_for 10 both_active; then
        fail "the enabled loop unit did not start with the server"
        systemctl start "$loop" || fail "systemctl start $loop failed"
    fi
    first=$(device) || true
    if [ -n "$first" ]; then
        [ "$(cat "/sys/block/${first#/dev/}/loop/dio")" = 1 ] || fail "$first runs without direct I/O"
        mkfs.ext4 -q -E nodiscard "$first" && mount "$first" "$top" && echo kept >"$top/file" && sync ||
            fail "ext4 on $first"
    fi

    # kill -9: the server comes back by Restart=on-failure, the loop unit
    # with it on a device that reads the new mount.
    pid=$(systemctl show -p MainPID --value "$server")
    invocation=$(systemctl show -p InvocationID --value "$loop")
    [ "$pid" -gt 0 ] && kill -KILL "$pid" || fail "no MainPID for $server"
    # While the restart waits (RestartSec), the loop unit is stopped: it is
    # not left active over a device that gives only EIO.
    waits() { [ "$(systemctl show -p SubState --value "$server")" = auto-restart ]; }
    if wait_for 5 waits; then
        ! systemctl -q is-active "$loop" || fail "the loop unit is active while the killed server waits to restart"
    else
        fail "the killed server is $(systemctl show -p SubState --value "$server"), not waiting to restart"
    fi
    restarted() {
        [ "$(systemctl show -p MainPID --value "$server")" != "$pid" ] &&
            [ "$(systemctl show -p InvocationID --value "$loop")" != "$invocation" ] && both_active
    }
    wait_for 30 restarted || fail "after kill -9 of the server: server $(systemctl is-active "$server"), loop unit $(systemctl is-active "$loop"), device $(device || echo none)"
    [ "$(systemctl show -p NRestarts --value "$server")" = 1 ] ||
        fail "the server was restarted $(systemctl show -p NRestarts --value "$server") times, not once"
    second=$(device) || true
    # ext4 on the old device: unmounted (which frees that device), checked
    # and mounted again on the new one, with what it held.
    if [ -n "$first" ] && [ -n "$second" ] && mountpoint -q "$top"; then
        umount "$top" || fail "umount of ext4 on the ended server's device"
        if [ "$first" != "$second" ] && [ -e "/sys/block/${first#/dev/}/loop/backing_file" ]; then
            fail "$first still holds $(cat "/sys/block/${first#/dev/}/loop/backing_file") after its filesystem was unmounted"
        fi
        status=0
        e2fsck -f -y "$second" >/dev/null 2>&1 || status=$?
        [ $status -lt 4 ] || fail "e2fsck -f -y $second: status $status"
        mount "$second" "$top" && [ "$(cat "$top/file")" = kept ] || fail "ext4 again on $second: $(cat "$top/file" 2>&1)"
        umount "$top" || fail "umount of ext4 on $second"
    fi

    # systemctl restart of the server restarts the loop unit.
    pid=$(systemctl show -p MainPID --value "$server")
    invocation=$(systemctl show -p InvocationID --value "$loop")
    systemctl restart "$server" || fail "systemctl restart $server failed"
    wait_for 10 restarted || fail "after systemctl restart: server $(systemctl is-active "$server"), loop unit $(systemctl is-active "$loop"), device $(device || echo none)"

    # systemctl stop of the server stops the loop unit first.
    systemctl stop "$server" || fail "systemctl stop $server failed"
    ! systemctl -q is-active "$loop" || fail "the loop unit is still active after the server stopped"
    [ -z "$(attached_to_volume)" ] || fail "a loop device still holds $fs: $(attached_to_volume)"
    ! mountpoint -q "$volume/mnt" || fail "$volume/mnt is still mounted"
    [ $failures -eq 0 ] || exit 1
    exit 0
fi

[ $# -eq 4 ] || { echo "usage: $0 CMAKE BUILD_DIR SERVER_UNIT LOOP_UNIT" >&2; exit 2; }
cmake=$1 build=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to boot a container"; exit 77; }
{ : <>/dev/fuse; } 2>/dev/null || { echo "skipped: needs /dev/fuse"; exit 77; }
command -v systemd-nspawn >/dev/null || { echo "skipped: needs systemd-nspawn (Debian's systemd-container)"; exit 77; }
scratch=$(mktemp -d /tmp/quorlet-live-XXXXXX)
# The instance's name, which also names its loop devices' backing file.
name=live${scratch##*-}
cleanup() {
    local file
    # A container that was cut short leaves its devices attached.
    for file in /sys/block/loop*/loop/backing_file; do
        if [ "$(cat "$file" 2>/dev/null)" = "/var/lib/quorlet/$name/mnt/quorlet.fs" ]; then
            file=${file#/sys/block/}
            losetup -d "/dev/${file%%/*}" || true
        fi
    done
    rm -rf "$scratch"
}
trap cleanup EXIT

"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
mkdir "$scratch/units" "$scratch/system"
for unit in "$3" "$4"; do
    sed "s|/usr/bin/quorletfs|$scratch/prefix/bin/quorletfs|" "$unit" >"$scratch/units/${unit##*/}"
done
cp "${BASH_SOURCE[0]}" "$scratch/live_test.sh"
# The container's only job: the inner part, whose status ends the
# container and is its exit status.
cat >"$scratch/system/quorlet-live.service" <<UNIT
[Unit]
Description=quorletfs units under systemd
SuccessAction=exit-force
FailureAction=exit-force

[Service]
Type=oneshot
ExecStart=/bin/bash $scratch/live_test.sh inner $scratch $name
UNIT

# Within ctest's 120 s, so that the cleanup above still runs. LVM's units
# would reach the host's devices, which other tests may be using.
status=0
started=$SECONDS
timeout -k 5 100 systemd-nspawn --quiet --directory=/ --volatile=yes --register=no --keep-unit \
    --machine="quorlet-$name" --bind="$scratch" --bind="$scratch/system:/run/systemd/system" \
    --bind=/dev/fuse --bind=/dev/loop-control \
    --boot -- systemd.unit=quorlet-live.service systemd.firstboot=off systemd.mask=lvm2-monitor.service \
    systemd.mask=blk-availability.service </dev/null >"$scratch/nspawn.log" 2>&1 ||
    status=$?
cat "$scratch/inner.log" 2>/dev/null || true
if [ $status -ne 0 ]; then
    echo "FAIL: the container ended with status $status after $((SECONDS - started)) s; its console:"
    tail -n 30 "$scratch/nspawn.log"
    exit 1
fi
echo "under systemd in $((SECONDS - started)) s: a missing file refused, the loop unit follows the server's kill, restart and stop"
