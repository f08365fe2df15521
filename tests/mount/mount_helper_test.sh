#!/bin/bash
# mount.quorletfs as installed by `cmake --install`.
#   mount_helper_test.sh CMAKE BUILD_DIR options
#       the options and paths it accepts and refuses, run directly (no root
#       needed), and that a failing server's messages reach the caller
#   mount_helper_test.sh CMAKE BUILD_DIR mount
#       a real `mount -t quorletfs`, fstab lines, the states of a mount point
#       (this volume, another, a stale one) and a table of slips (a mistyped
#       path, a remount, a quoted path, ro, ...), with the helper linked
#       where mount(8) looks for it (/sbin, as mount.quorletfs and, for a
#       remount, mount.fuse.quorletfs); needs root and /dev/fuse
# Exits 77 (skipped) with the reason when it cannot run here.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 CMAKE BUILD_DIR options|mount" >&2; exit 2; }
cmake=$1 build=$2 mode=$3
case "$mode" in options | mount) ;; *) echo "$0: unknown mode $mode" >&2; exit 2 ;; esac

links=(/sbin/mount.quorletfs /sbin/mount.fuse.quorletfs)
if [ "$mode" = mount ]; then
    [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to run mount(8) and to link ${links[*]}"; exit 77; }
    { : <>/dev/fuse; } 2>/dev/null || { echo "skipped: needs /dev/fuse"; exit 77; }
    # A link left by a run that was killed points into a scratch directory
    # that is gone; anything else there is not ours to replace.
    for link in "${links[@]}"; do
        if [ -L "$link" ] && [ ! -e "$link" ]; then rm -f "$link"; fi
        [ ! -e "$link" ] || { echo "$link exists already; not replacing it" >&2; exit 1; }
    done
fi

scratch=$(mktemp -d /tmp/quorlet-helper-XXXXXX)
helper="$scratch/prefix/sbin/mount.quorletfs"
server="$scratch/prefix/bin/quorletfs"
img="$scratch/prefix/bin/quorletfs-img"
mnt="$scratch/mnt"
stale="$scratch/stale"
mkdir "$mnt" "$stale"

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

# wait_unserved FILE: waits (10 s at most) until no process holds FILE open.
wait_unserved() {
    local deadline=$((SECONDS + 10))
    while [ -n "$(holders "$1")" ] && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
    [ -z "$(holders "$1")" ]
}

cleanup() {
    local dir
    for dir in "$mnt" "$stale"; do
        # A stale mount point is in the mount table but not a mountpoint(1).
        while findmnt -M "$dir" >/dev/null 2>&1; do fusermount -u "$dir" 2>/dev/null || umount -l "$dir"; done
    done
    for link in "${links[@]}"; do
        if [[ "$(readlink "$link" 2>/dev/null)" == "$scratch/"* ]]; then rm -f "$link"; fi
    done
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
    "$img" create -q "$idx" "$scratch/vm.dat"
    runs="$scratch/prefix/sbin/../bin/quorletfs $idx $scratch/vm.dat $mnt"
    check 0 "$runs" "$idx" "$mnt" -f -v -o rw
    check 0 "$runs" "$idx" "$mnt" -f -n -s -v -o defaults,auto,noauto,nofail,_netdev,x-systemd.device-timeout=5
    : >"$scratch/kept.dat"
    check 0 "${runs/vm.dat/kept.dat}" "$idx" "$mnt" -f -v -o nofail -o data="$scratch/kept.dat"
    check 0 "$runs" -f -v -t quorletfs "$idx" "$mnt"
    check 0 "$runs" -f -v -t fuse.quorletfs "$idx" "$mnt"
    # As libmount splits options: a comma between double quotes is part of
    # the value, and quotes around the whole value are not. -v quotes what it
    # prints as a shell would.
    : >"$scratch/a,b c.dat"
    check 0 "${runs/vm.dat/a\\,b\\ c.dat}" "$idx" "$mnt" -f -v -o "nofail,data=\"$scratch/a,b c.dat\",x-a=\"1,2\""
    check 1 "the options hold an unmatched '\"': data=\"$scratch/a,b.dat" "$idx" "$mnt" -f -o "data=\"$scratch/a,b.dat"
    # FLAGS...: as getopt takes them; each must check, say what it runs, and
    # start nothing.
    while read -r -a flags; do
        flags=("${flags[@]//IDX/$idx}")
        flags=("${flags[@]//MNT/$mnt}")
        check 0 "$runs" "${flags[@]}"
    done <<'CASES'
IDX MNT -fnv
IDX MNT -vf -orw
IDX MNT -fvo rw
-fv -o rw -- IDX MNT
-fvsn -tquorletfs IDX MNT
CASES
    # STATUS|MESSAGE|ARGS (IDX, MNT and SCRATCH replaced): slips of the
    # flags and of the options, each refused before anything is started.
    while IFS='|' read -r want message args; do
        message=${message//SCRATCH/$scratch}
        read -r -a args <<<"${args//SCRATCH/$scratch}"
        args=("${args[@]//IDX/$idx}")
        args=("${args[@]//MNT/$mnt}")
        check "$want" "$message" "${args[@]}"
    done <<'CASES'
1|unknown flag -x|IDX MNT -fxv
1|unknown option --fake|IDX MNT --fake
1|-o needs a value|IDX MNT -fo
1|usage:|-f -- IDX
1|usage:|-f -- IDX MNT -v
1|the option data="SCRATCH/a"x".dat" holds a '"' that does not enclose its whole value|IDX MNT -f -o data="SCRATCH/a"x".dat"
1|the option data=SCRATCH/a"x".dat holds a '"' that does not enclose its whole value|IDX MNT -f -o data=SCRATCH/a"x".dat
1|data= needs the path of the data file|IDX MNT -f -o data=""
1|data= is given twice, as SCRATCH/vm.dat and SCRATCH/kept.dat|IDX MNT -f -o rw,data=SCRATCH/vm.dat,data=SCRATCH/kept.dat,nofail
1|data= is given twice, as SCRATCH/vm.dat and SCRATCH/vm.dat|IDX MNT -f -o data=SCRATCH/vm.dat -o data="SCRATCH/vm.dat"
CASES
    # What mount(8) passes for fstab's user and users, and the rest of the
    # permission options.
    check 0 "$runs" "$idx" "$mnt" -f -v -o rw,noexec,nosuid,nodev,user,nofail
    check 0 "$runs" "$idx" "$mnt" -f -v -o users,owner,group,nosuid,nodev,noexec
    # OPTIONS WORD: the refusal names WORD, the first option refused.
    while read -r option word; do
        check 1 "option '$word' is not supported" "$idx" "$mnt" -f -o "$option"
    done <<'CASES'
ro ro
allow_other allow_other
default_permissions default_permissions
debug debug
user=someone user=someone
suid suid
nosuid,dev dev
user,exec exec
rw,nofail,uid=0 uid=0
x,y x
CASES
    check 1 "data= needs the path of the data file" "$idx" "$mnt" -f -o data=
    check 1 "does not end in .idx" "$scratch/vm.img" "$mnt" -f
    check 1 "the index file must be an absolute path, not vm.idx" vm.idx "$mnt" -f
    check 1 "the data file must be an absolute path, not ../vm.dat" "$idx" "$mnt" -f -o data=../vm.dat
    check 1 "the index file $(printf %q "$scratch/a"$'\n'"b.idx") holds a control character" \
        "$scratch/a"$'\n'"b.idx" "$mnt" -f
    check 1 "the data file $(printf %q /srv/a$'\t'b.dat) holds a control character" \
        "$idx" "$mnt" -f -o data=/srv/a$'\t'b.dat
    check 1 "the mount point $(printf %q "$mnt"$'\n') holds a control character" "$idx" "$mnt"$'\n' -f
    check 1 "needs a value" "$idx" "$mnt" -o
    check 1 "not supported" "$idx" "$mnt" -N 1234
    check 1 "not a quorletfs type" "$idx" "$mnt" -t ext4
    check 1 "unknown flag" "$idx" "$mnt" -d
    check 1 "usage:" "$idx"
    check 1 "usage:" "$idx" "$mnt" extra
    check 0 "usage:" --help
    check 32 "mount point $scratch/missing does not exist" "$idx" "$scratch/missing" -f
    check 32 "$scratch/new.idx and $scratch/new.dat do not exist: create a new volume with quorletfs-img create $scratch/new.idx $scratch/new.dat" \
        "$scratch/new.idx" "$mnt" -f
    check 32 "$scratch/a b.idx and $scratch/c.dat do not exist: create a new volume with quorletfs-img create $scratch/a\\ b.idx $scratch/c.dat" \
        "$scratch/a b.idx" "$mnt" -f -o data="$scratch/c.dat"
    # INDEX|DATA|MESSAGE (SCRATCH replaced): a backing file missing, or a
    # link to one, is refused and named, whatever the other holds; with
    # nofail the status is 0, nothing reaches the terminal, and the reason
    # goes to syslog (through logger, here a stand-in that keeps its
    # arguments).
    mkdir "$scratch/logger"
    printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>%q\n' "$scratch/syslog" >"$scratch/logger/logger"
    chmod +x "$scratch/logger/logger"
    : >"$scratch/only.idx"
    : >"$scratch/lone.dat"
    ln -s "$scratch/gone.dat" "$scratch/link.dat"
    while IFS='|' read -r index data message; do
        index=${index//SCRATCH/$scratch} data=${data//SCRATCH/$scratch} message=${message//SCRATCH/$scratch}
        check 32 "mount.quorletfs: $message" "$index" "$mnt" -f -o data="$data"
        rm -f "$scratch/syslog"
        status=0
        out=$(PATH="$scratch/logger:$PATH" "$helper" "$index" "$mnt" -f -o nofail,data="$data" 2>&1) || status=$?
        [ "$status" -eq 0 ] && [ -z "$out" ] || fail "nofail with $index and $data: status $status: '$out'"
        [ "$(cat "$scratch/syslog" 2>/dev/null)" = "-t mount.quorletfs -p daemon.warning -- $message (nofail: nothing mounted on $mnt)" ] ||
            fail "nofail with $index and $data logged '$(cat "$scratch/syslog" 2>/dev/null)'"
    done <<'CASES'
SCRATCH/only.idx|SCRATCH/only.dat|SCRATCH/only.dat does not exist, while the index SCRATCH/only.idx does: a mistyped path? Mounting never creates a backing file; quorletfs-img create makes both files of a new volume
SCRATCH/lone.idx|SCRATCH/lone.dat|SCRATCH/lone.idx does not exist, while the data file SCRATCH/lone.dat does: a mistyped path? Mounting never creates a backing file; quorletfs-img create makes both files of a new volume
SCRATCH/only.idx|SCRATCH/link.dat|SCRATCH/link.dat (a link to SCRATCH/gone.dat) does not exist, while the index SCRATCH/only.idx does: a mistyped path? Mounting never creates a backing file; quorletfs-img create makes both files of a new volume
SCRATCH/new.idx|SCRATCH/new.dat|SCRATCH/new.idx and SCRATCH/new.dat do not exist: create a new volume with quorletfs-img create SCRATCH/new.idx SCRATCH/new.dat
CASES
    check 32 "mount point $helper is not a directory" "$idx" "$helper" -o data="$scratch/vm.dat"
    # Started from a directory without the server beside it.
    mkdir "$scratch/alone"
    cp "$helper" "$scratch/alone/"
    status=0
    out=$("$scratch/alone/mount.quorletfs" "$idx" "$mnt" 2>&1) || status=$?
    [ "$status" -eq 2 ] && [[ "$out" == *"server is missing"* ]] || fail "without the server: $status: $out"
    # A server that cannot open a backing file says so on stdout and why on
    # stderr; both reach the caller where the server wrote them.
    mkdir -p "$scratch/failing/sbin" "$scratch/failing/bin"
    cp "$helper" "$scratch/failing/sbin/"
    cat >"$scratch/failing/bin/quorletfs" <<'SERVER'
#!/bin/sh
echo "cannot open file for writing"
echo "quorletfs: $2: Permission denied" >&2
exit 14
SERVER
    chmod +x "$scratch/failing/bin/quorletfs"
    status=0
    "$scratch/failing/sbin/mount.quorletfs" "$idx" "$mnt" >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
    [ "$status" -eq 32 ] || fail "a server ending with 14: status $status"
    [ "$(cat "$scratch/stdout")" = "cannot open file for writing" ] || fail "its stdout: $(cat "$scratch/stdout")"
    grep -qx "quorletfs: $scratch/vm.dat: Permission denied" "$scratch/stderr" &&
        grep -q "quorletfs ended with status 14; nothing is mounted on $mnt" "$scratch/stderr" ||
        fail "its stderr: $(cat "$scratch/stderr")"
    # Nothing above may have started a server or made a backing file.
    for file in vm.idx vm.dat; do [ ! -s "$scratch/$file" ] || fail "$file was written"; done
    for file in other.dat new.idx new.dat "a b.idx" c.dat only.dat lone.idx gone.dat; do
        [ ! -e "$scratch/$file" ] || fail "$file was created"
    done
    mountpoint -q "$mnt" && fail "something was mounted"
else
    ln -s "$helper" "${links[0]}"
    ln -s "$scratch/prefix/sbin/mount.fuse.quorletfs" "${links[1]}"
    for pair in "disk.idx disk.dat" "vm.idx other.dat" "ab.idx a,b.dat" 'q"x.idx q"x.dat'; do
        read -r index data <<<"$pair"
        "$img" create -q "$scratch/$index" "$scratch/$data"
    done
    # recorded: the options of each entry of /run/mount/utab for the mount
    # point, one a line (its path needs no escaping).
    recorded() {
        grep -F " TARGET=$mnt " /run/mount/utab 2>/dev/null | sed 's/.* OPTS=//' || true
    }
    # serves WHAT DATA_FILE: the volume on the mount point is served from
    # DATA_FILE: writes a block through it, unmounts with umount(8), waits for
    # the server to end and finds the block in DATA_FILE.
    serves() {
        local what=$1 data=$2
        grep -q " $mnt fuse.quorletfs " /proc/mounts || { fail "$what: not in /proc/mounts"; return; }
        [ "$(stat -c %s "$mnt/quorlet.fs")" -eq 1073741824 ] || fail "$what: quorlet.fs is not 1 GiB"
        printf 'through mount(8)' | dd of="$mnt/quorlet.fs" bs=4096 seek=3 conv=notrunc,fsync status=none
        umount "$mnt" || fail "$what: umount failed"
        wait_unserved "$data" || fail "$what: the server is still running after umount"
        [ "$(dd if="$data" bs=4096 skip=1 count=1 status=none | head -c 16)" = "through mount(8)" ] ||
            fail "$what: the block is not in $data"
        [ -z "$(recorded)" ] || fail "$what: umount left a record in /run/mount/utab: $(recorded)"
    }
    # mount_once DESCRIPTION DATA_FILE MOUNT_ARGS...: mounts, and the volume
    # must be served from DATA_FILE.
    mount_once() {
        local what=$1 data=$2 status=0 out
        shift 2
        out=$(mount "$@" 2>&1) || status=$?
        [ "$status" -eq 0 ] || { fail "$what: mount $*: status $status: $out"; return; }
        serves "$what" "$data"
    }
    mount_once "mount -t" "$scratch/disk.dat" -t quorletfs "$scratch/disk.idx" "$mnt"
    echo "$scratch/vm.idx $mnt quorletfs data=$scratch/other.dat,nofail 0 0" >"$scratch/fstab"
    LIBMOUNT_FSTAB="$scratch/fstab" mount_once "the fstab line" "$scratch/other.dat" "$mnt"

    # mount(8) and findmnt -m show the index that each volume is served from.
    status=0
    out=$(LIBMOUNT_FSTAB="$scratch/fstab" mount -a -t quorletfs 2>&1) || status=$?
    [ "$status" -eq 0 ] || fail "mount -a: status $status: $out"
    [[ "$(findmnt -m -n -r -o OPTIONS -M "$mnt")" == *"x-quorletfs.index=\"$scratch/vm.idx\""* ]] ||
        fail "findmnt -m does not name the index: $(findmnt -m -n -r -o OPTIONS -M "$mnt")"
    [[ "$(mount)" == *" on $mnt type fuse.quorletfs ("*"x-quorletfs.index=\"$scratch/vm.idx\")"* ]] ||
        fail "mount(8) does not name the index: $(mount | grep -F "$mnt")"
    # Another volume on a directory that is taken.
    check 32 "$mnt is already a mount point (fuse.quorletfs from quorletfs): unmount that first" \
        "$scratch/disk.idx" "$mnt"
    umount "$mnt" || fail "umount after mount -a failed"
    wait_unserved "$scratch/other.dat" || fail "the server of mount -a is still running after umount"

    # -n keeps the volume out of /run/mount/utab.
    mount -n -t quorletfs "$scratch/disk.idx" "$mnt" || fail "mount -n failed"
    [ -z "$(recorded)" ] || fail "mount -n recorded the volume: $(recorded)"
    umount "$mnt" || fail "umount after mount -n failed"
    wait_unserved "$scratch/disk.dat" || fail "the server of mount -n is still running after umount"

    # fusermount -u leaves the record behind; the next mount replaces it.
    mount -t quorletfs "$scratch/disk.idx" "$mnt" && fusermount -u "$mnt" && wait_unserved "$scratch/disk.dat" &&
        mount -t quorletfs -o data="$scratch/other.dat" "$scratch/vm.idx" "$mnt" ||
        fail "mount, fusermount -u, mount again failed"
    [ "$(recorded)" = "x-quorletfs.index=\"$scratch/vm.idx\"" ] || fail "records after a remount: $(recorded)"
    umount "$mnt" || fail "umount after the remount failed"
    wait_unserved "$scratch/other.dat" || fail "the server of the remount is still running after umount"

    # A server that was killed leaves its mount point stale.
    "$server" "$scratch/stale.idx" "$scratch/stale.dat" "$stale" || fail "the server did not start on $stale"
    read -r pid < <(holders "$scratch/stale.dat") || true
    if [ -n "${pid:-}" ]; then
        kill -KILL "$pid"
        wait_unserved "$scratch/stale.dat" || fail "the killed server still holds its data file"
        check 32 "a quorletfs that has ended still holds $stale: run fusermount -u $stale" \
            "$scratch/stale.idx" "$stale"
        fusermount -u "$stale" || fail "fusermount -u of the stale mount point failed"
    else
        fail "no process serves $scratch/stale.dat"
    fi

    # The server's own reason reaches the caller: a data file that is a
    # directory cannot be opened.
    status=0
    out=$(mount -t quorletfs -o data="$scratch" "$scratch/disk.idx" "$mnt" 2>&1) || status=$?
    [ "$status" -eq 32 ] && [[ "$out" == *"cannot open file for writing"* ]] &&
        grep -q "^quorletfs: .*$scratch" <<<"$out" || fail "a data file that is a directory: $status: $out"

    # The slips, each run by mount(8) (or with what mount(8) passes) in an
    # empty directory, which must stay empty. BEFORE is "mounted" for the
    # volume disk mounted on $mnt first; STATUS and OUTPUT (a pattern, or
    # "silent") are the command's; AFTER is "unmounted", "same" (the server
    # of BEFORE serves on) or "serves DATA_FILE"; ABSENT lists files that
    # must not exist then.
    printf '%s\n' "$scratch/disk.idx $mnt quorletfs data=$scratch/disk.dat,nofail 0 0" >"$scratch/fstab.disk"
    printf '%s\n' "$scratch/ab.idx $mnt quorletfs data=\"$scratch/a,b.dat\",nofail 0 0" >"$scratch/fstab.comma"
    # An fstab line whose files sit on a filesystem not mounted yet, on the
    # directory that it will be mounted on.
    mkdir "$scratch/later"
    printf '%s\n' "$scratch/later/disk.idx $mnt quorletfs nofail 0 0" >"$scratch/fstab.later"
    printf '%s\n' "$scratch/disk.idx $mnt quorletfs data=$scratch/disc.dat,nofail 0 0" >"$scratch/fstab.typo"
    mkdir "$scratch/cwd"
    while IFS='|' read -r name before command want output after absent; do
        for field in name before want after; do read -r "${field?}" <<<"${!field}"; done
        what="$name: $(eval echo "$command")"
        if [ "$before" = mounted ]; then
            mount -t quorletfs "$scratch/disk.idx" "$mnt" || { fail "$what: the volume did not mount"; continue; }
            read -r pid < <(holders "$scratch/disk.dat") || true
        fi
        status=0
        out=$(cd "$scratch/cwd" && eval "$command" 2>&1) || status=$?
        [ "$status" -eq "$want" ] || fail "$what: status $status, expected $want: $out"
        output=$(eval echo "$output")
        if [ "$output" = silent ]; then
            [ -z "$out" ] || fail "$what: printed '$out'"
        else
            # shellcheck disable=SC2053 # a pattern
            [[ "$out" == $output ]] || fail "$what: printed '$out', expected '$output'"
        fi
        [ -z "$(ls -A "$scratch/cwd")" ] || fail "$what: made $(ls -A "$scratch/cwd") in its directory"
        rm -rf "$scratch/cwd" && mkdir "$scratch/cwd"
        for file in $absent; do [ ! -e "$scratch/$file" ] || fail "$what: made $file"; done
        case "$after" in
            unmounted) ! findmnt -M "$mnt" >/dev/null || fail "$what: something is mounted on $mnt" ;;
            same) [ "$(holders "$scratch/disk.dat")" = "$pid" ] && [ -e "$mnt/quorlet.fs" ] ||
                fail "$what: the volume is no longer served as it was" ;;
            serves*) serves "$what" "$(eval echo "${after#serves }")" ;;
        esac
        while findmnt -M "$mnt" >/dev/null; do umount "$mnt" || break; done
        wait_unserved "$scratch/disk.dat" || fail "$what: the server of the volume is still running after umount"
    done <<'CASES'
a mistyped path | - | mount -t quorletfs $scratch/disc.idx $mnt | 32 | "*mount.quorletfs: $scratch/disc.idx and $scratch/disc.dat do not exist: create a new volume with quorletfs-img create $scratch/disc.idx $scratch/disc.dat" | unmounted | disc.idx disc.dat
fstab before its filesystem | - | mount -a -T $scratch/fstab.later | 0 | silent | unmounted | later/disk.idx later/disk.dat
a mistyped data path | - | mount -t quorletfs -o data=$scratch/disc.dat $scratch/disk.idx $mnt | 32 | "*mount.quorletfs: $scratch/disc.dat does not exist, while the index $scratch/disk.idx does: a mistyped path?*quorletfs-img create*" | unmounted | disc.dat
a mistyped data path in fstab | - | mount -a -T $scratch/fstab.typo | 0 | silent | unmounted | disc.dat
a data path given twice | - | mount -T $scratch/fstab.disk -o data=$scratch/other.dat $mnt | 1 | "*data= is given twice, as $scratch/disk.dat and $scratch/other.dat*" | unmounted |
mount -v of a path with a comma | - | mount -v -t quorletfs -o data=\"$scratch/a,b.dat\" $scratch/ab.idx $mnt | 0 | "mount.quorletfs: */bin/quorletfs $scratch/ab.idx $scratch/a\\\\,b.dat $mnt" | serves $scratch/a,b.dat |
remount | mounted | mount -o remount $mnt | 0 | silent | same |
remount of an fstab line | mounted | mount -T $scratch/fstab.disk -o remount $mnt | 0 | silent | same |
remount with -v | mounted | mount -v -o remount $mnt | 0 | "*$mnt stays mounted as it is*" | same |
remount ro | mounted | mount -o remount,ro $mnt | 32 | "*cannot remount $mnt read-only*quorletfs-img convert -U $scratch/disk.idx $scratch/disk.dat COPY.img*losetup -r --find --show $mnt/quorlet.fs" | same |
remount with an option it lacks | mounted | mount -o remount,noatime $mnt | 32 | "*option 'noatime' is not supported*" | same |
remount from another index | mounted | mount -o remount,data=$scratch/disk.dat -t quorletfs $scratch/vm.idx $mnt | 32 | "*cannot remount $mnt from $scratch/vm.idx: it is served from $scratch/disk.idx" | same |
remount of nothing | - | /sbin/mount.fuse.quorletfs quorletfs $mnt -o rw,nosuid,nodev,relatime,remount -t fuse.quorletfs | 32 | "*cannot remount $mnt: no quorletfs volume is mounted there" | unmounted |
remount of an fstab line not mounted | - | mount -T $scratch/fstab.disk -o remount $mnt | 32 | "*cannot remount $mnt: no quorletfs volume is mounted there" | unmounted |
a data path with a comma | - | mount -t quorletfs -o data=\"$scratch/a,b.dat\" $scratch/ab.idx $mnt | 0 | silent | serves $scratch/a,b.dat |
a data path with a comma in fstab | - | mount -a -T $scratch/fstab.comma | 0 | silent | serves $scratch/a,b.dat |
an index that utab cannot record | - | mount -t quorletfs $scratch/q\"x.idx $mnt | 1 | "*the index file $scratch/q\"x.idx holds a '\"', which /run/mount/utab cannot record*mount with -n*" | unmounted |
an index with a quote, unrecorded | - | mount -n -t quorletfs $scratch/q\"x.idx $mnt | 0 | silent | serves $scratch/q\"x.dat |
mount -a of a mounted line | mounted | mount -a -T $scratch/fstab.disk | 0 | silent | same |
mount -v of a mounted line | mounted | mount -v -T $scratch/fstab.disk $mnt | 0 | "mount.quorletfs: $scratch/disk.idx is already mounted on $mnt" | same |
ro | - | mount -t quorletfs -o ro $scratch/disk.idx $mnt | 1 | "*option 'ro' is not supported*quorletfs-img convert -U $scratch/disk.idx $scratch/disk.dat COPY.img*losetup -r --find --show $mnt/quorlet.fs" | unmounted |
CASES
fi
[ $failures -eq 0 ] || exit 1
echo "mount.quorletfs: all $mode checks passed"
