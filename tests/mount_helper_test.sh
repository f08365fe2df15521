#!/bin/bash
# mount.quorletfs as installed by `cmake --install`.
#   mount_helper_test.sh CMAKE BUILD_DIR options
#       the options it accepts and refuses, run directly (no root needed)
#   mount_helper_test.sh CMAKE BUILD_DIR mount
#       a real `mount -t quorletfs` and an fstab line, with the helper linked
#       where mount(8) looks for it (/sbin); needs root and /dev/fuse
# Exits 77 (skipped) with the reason when it cannot run here.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 CMAKE BUILD_DIR options|mount" >&2; exit 2; }
cmake=$1 build=$2 mode=$3
case "$mode" in options | mount) ;; *) echo "$0: unknown mode $mode" >&2; exit 2 ;; esac

link=/sbin/mount.quorletfs
if [ "$mode" = mount ]; then
    [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to run mount(8) and to link $link"; exit 77; }
    { : <>/dev/fuse; } 2>/dev/null || { echo "skipped: needs /dev/fuse"; exit 77; }
    # A link left by a run that was killed points into a scratch directory
    # that is gone; anything else there is not ours to replace.
    if [ -L "$link" ] && [ ! -e "$link" ]; then rm -f "$link"; fi
    [ ! -e "$link" ] || { echo "$link exists already; not replacing it" >&2; exit 1; }
fi

scratch=$(mktemp -d /tmp/quorlet-helper-XXXXXX)
helper="$scratch/prefix/sbin/mount.quorletfs"
mnt="$scratch/mnt"
mkdir "$mnt"

# The processes that hold a file open.
holders() {
    local fd pid
    for fd in /proc/[0-9]*/fd/*; do
        if [ "$fd" -ef "$1" ]; then
            pid=${fd#/proc/}
            echo "${pid%%/*}"
        fi
    done 2>/dev/null | sort -u
}

cleanup() {
    if mountpoint -q "$mnt"; then fusermount -u "$mnt" 2>/dev/null || umount -l "$mnt"; fi
    if [ "$(readlink "$link" 2>/dev/null)" = "$helper" ]; then rm -f "$link"; fi
    rm -rf "$scratch"
}
trap cleanup EXIT

"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# check STATUS MESSAGE ARGS...: runs the helper with ARGS; its status must be
# STATUS and MESSAGE must be part of what it prints.
check() {
    local want=$1 message=$2 status=0 out
    shift 2
    out=$("$helper" "$@" 2>&1) || status=$?
    [ "$status" -eq "$want" ] || fail "mount.quorletfs $*: status $status, expected $want: $out"
    [[ "$out" == *"$message"* ]] || fail "mount.quorletfs $*: printed '$out', expected '$message'"
}

if [ "$mode" = options ]; then
    idx="$scratch/vm.idx"
    server="$scratch/prefix/sbin/../bin/quorletfs"
    check 0 "$server $idx $scratch/vm.dat $mnt" "$idx" "$mnt" -f -v -o rw
    check 0 "$server $idx $scratch/vm.dat $mnt" "$idx" "$mnt" -f -n -s -v -o defaults,auto,noauto,nofail,_netdev,x-systemd.device-timeout=5
    check 0 "$server $idx /srv/other.dat $mnt" "$idx" "$mnt" -f -v -o nofail -o data=/srv/other.dat
    check 0 "$server $idx $scratch/vm.dat $mnt" -f -v -t quorletfs "$idx" "$mnt"
    for option in ro allow_other default_permissions debug user data= rw,nofail,uid=0 'x,y'; do
        check 1 "option '" "$idx" "$mnt" -f -o "$option"
    done
    check 1 "does not end in .idx" "$scratch/vm.img" "$mnt" -f
    check 1 "needs a value" "$idx" "$mnt" -o
    check 1 "not supported" "$idx" "$mnt" -N 1234
    check 1 "not a quorletfs type" "$idx" "$mnt" -t ext4
    check 1 "unknown flag" "$idx" "$mnt" -d
    check 1 "usage:" "$idx"
    check 1 "usage:" "$idx" "$mnt" extra
    check 0 "usage:" --help
    check 32 "is not a directory" "$idx" "$scratch/missing" -f
    check 32 "is not a directory" "$idx" "$helper" -o data="$scratch/vm.dat"
    # Started from a directory without the server beside it.
    mkdir "$scratch/alone"
    cp "$helper" "$scratch/alone/"
    status=0
    out=$("$scratch/alone/mount.quorletfs" "$idx" "$mnt" 2>&1) || status=$?
    [ "$status" -eq 2 ] && [[ "$out" == *"server is missing"* ]] || fail "without the server: $status: $out"
    # Nothing above may have started a server or made a backing file.
    for file in vm.idx vm.dat other.dat; do [ ! -e "$scratch/$file" ] || fail "$file was created"; done
    mountpoint -q "$mnt" && fail "something was mounted"
else
    ln -s "$helper" "$link"
    # mount DESCRIPTION MOUNT_ARGS...: mounts, writes a block through the
    # volume, unmounts with umount(8) and waits for the server to end.
    mount_once() {
        local what=$1 status=0 out
        shift
        out=$(mount "$@" 2>&1) || status=$?
        [ "$status" -eq 0 ] || { fail "$what: mount $*: status $status: $out"; return; }
        grep -q " $mnt fuse.quorletfs " /proc/mounts || { fail "$what: not in /proc/mounts"; return; }
        [ "$(stat -c %s "$mnt/quorlet.fs")" -eq 1073741824 ] || fail "$what: quorlet.fs is not 1 GiB"
        printf 'through mount(8)' | dd of="$mnt/quorlet.fs" bs=4096 seek=3 conv=notrunc,fsync status=none
        umount "$mnt" || fail "$what: umount failed"
        local deadline=$((SECONDS + 10))
        while [ -n "$(holders "$data")" ] && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
        [ -z "$(holders "$data")" ] || fail "$what: the server is still running after umount"
        [ "$(dd if="$data" bs=4096 skip=1 count=1 status=none | head -c 16)" = "through mount(8)" ] ||
            fail "$what: the block is not in $data"
    }
    data="$scratch/disk.dat"
    mount_once "mount -t" -t quorletfs "$scratch/disk.idx" "$mnt"
    echo "$scratch/vm.idx $mnt quorletfs data=$scratch/other.dat,nofail 0 0" >"$scratch/fstab"
    data="$scratch/other.dat"
    LIBMOUNT_FSTAB="$scratch/fstab" mount_once "the fstab line" "$mnt"

    status=0
    out=$(mount -t quorletfs -o ro "$scratch/disk.idx" "$mnt" 2>&1) || status=$?
    [ "$status" -eq 1 ] && [[ "$out" == *"option 'ro' is not supported"* ]] || fail "mount -o ro: $status: $out"
    mountpoint -q "$mnt" && fail "mount -o ro mounted something"
fi
[ $failures -eq 0 ] || exit 1
echo "mount.quorletfs: all $mode checks passed"
